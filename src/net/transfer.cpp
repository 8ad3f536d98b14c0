#include "transfer.h"

#include "outsidetext.h"
#include "transferpool.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Larger reads mean fewer trips through the event loop on a fast link (1 MiB measured
// best against 100 KiB and 512 KiB on loopback).
const long receiveBufferBytes = 1024 * 1024;

bool hasCredentials(const QByteArray& proxy)
{
    CURLU* url = curl_url();
    char* user = nullptr;
    const bool found =
        url != nullptr &&
        curl_url_set(url, CURLUPART_URL, proxy.constData(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_USER, &user, 0) == CURLUE_OK;
    curl_free(user);
    curl_url_cleanup(url);
    return found;
}

bool isTransientCode(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// A proxy that asked for credentials and then answers 401 (as tinyproxy does) refused
// them; the server behind it was never asked.
bool proxyRefusedCredentials(bool viaProxy, CURLcode code, long connectCode, int statusCode,
                             long proxyAsked)
{
    return viaProxy && (connectCode == 407 || (code == CURLE_OK && statusCode == 407) ||
                        (code == CURLE_OK && statusCode == 401 && proxyAsked != 0));
}

// Why a move from from to target is not followed after redirects moves; empty when it is.
QString redirectRefusal(const QUrl& from, const QUrl& target, int redirects, int maxRedirects)
{
    const QString scheme = target.scheme();
    QString refused;
    if (!target.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        refused = QCoreApplication::translate("translation",
                                              "the server moved it to \"%1\", which is not an http "
                                              "or https address",
                                              "nc")
                      .arg(OutsideText::line(target.toDisplayString()));
    } else if (from.scheme() == QLatin1String("https") && scheme == QLatin1String("http")) {
        refused =
            QCoreApplication::translate(
                "translation", "the server moved it from https to the unprotected address %1", "nc")
                .arg(OutsideText::line(target.toDisplayString()));
    } else if (redirects >= maxRedirects) {
        refused = QCoreApplication::translate("translation",
                                              "the server moved it more than %1 times", "nc")
                      .arg(maxRedirects);
    }
    return refused;
}

struct FailureVerdict
{
    Transfer::Failure kind;
    QString text;
    bool mayRetry;
};

// What a transfer that libcurl ended with code failed at, in words for the user, and whether
// trying again may help.
FailureVerdict classifyFailure(CURLcode code, const QByteArray& errorBuffer, int statusCode,
                               bool viaProxy, long connectCode)
{
    QString text = OutsideText::line(errorBuffer.trimmed());
    if (text.isEmpty()) {
        text = QString::fromUtf8(curl_easy_strerror(code));
    }
    // libcurl takes an answer without a status line for HTTP/0.9, which it does not accept,
    // and says so in words the user cannot act on.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && statusCode == 0 && text.contains("HTTP/0.9")) {
        text = QCoreApplication::translate("translation", "the server's answer is not HTTP",
                                           "nc");
    }
    const bool proxyFault =
        viaProxy && (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
                     code == CURLE_COULDNT_CONNECT || (connectCode >= 300));
    return {proxyFault ? Transfer::Failure::Proxy : Transfer::Failure::Network, text,
            isTransientCode(code)};
}

} // namespace

bool Transfer::isSendable(const QByteArray& value)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

Transfer::Transfer(TransferPool& pool, const Request& request, QObject* parent)
    : QObject(parent), pool(pool), asked(request), current(request.url)
{
}

Transfer::~Transfer()
{
    release();
    if (connection >= 0) {
        ::close(connection);
    }
}

int Transfer::takeConnection()
{
    const int taken = connection;
    connection = -1;
    return taken;
}

QByteArray Transfer::header(const QByteArray& name) const
{
    for (auto it = headers.crbegin(); it != headers.crend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) {
            return it->second;
        }
    }
    return QByteArray();
}

qint64 Transfer::contentLength() const
{
    const QByteArray value = header("Content-Length");
    if (value.isEmpty()) {
        return -1;
    }
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return -1;
        }
    }
    bool ok = false;
    const qint64 length = value.toLongLong(&ok);
    return ok ? length : -1;
}

void Transfer::start()
{
    if (easy != nullptr || done) {
        return;
    }
    QString problem;
    if (!setUp(&problem) || !pool.add(this, &problem)) {
        release();
        // Reported from the event loop, as every other end, never before start() returns.
        QTimer::singleShot(0, this, [this, problem] { finish(Failure::Network, problem, false); });
        return;
    }
    added = true;
}

void Transfer::cancel()
{
    done = true;
    stopped = true;
    if (pool.depth > 0) {
        return; // inside libcurl: the callbacks now say stop, the pool removes it afterwards
    }
    release();
}

void Transfer::discard(const QObject* receiver)
{
    disconnect(receiver);
    cancel();
    deleteLater();
}

void Transfer::release()
{
    if (added) {
        pool.remove(this);
        added = false;
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    curl_slist_free_all(extraHeaders);
    extraHeaders = nullptr;
}

bool Transfer::setUp(QString* problem)
{
    easy = curl_easy_init();
    if (easy == nullptr) {
        *problem = QStringLiteral("libcurl could not start a transfer");
        return false;
    }
    const QByteArray address = current.toEncoded(QUrl::RemoveFragment);
    curl_easy_setopt(easy, CURLOPT_URL, address.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(asked.connectTimeoutMs));
    if (!asked.caFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, QFile::encodeName(asked.caFile).constData());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (asked.timeoutMs > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(asked.timeoutMs));
    }
    if (asked.headOnly) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    if (asked.connectOnly) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
        // Through an HTTP proxy only a CONNECT tunnel carries bytes that are not HTTP.
        curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    // The proxy is always ours to choose: an empty one means direct, whatever the
    // environment says, so that the message about a failure names the right party.
    const QByteArray proxy = asked.proxy.toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    if (!proxy.isEmpty()) {
        // Always set, so that libcurl never reads a no_proxy of its own beside ours.
        const QByteArray exempt = asked.noProxy.toUtf8();
        curl_easy_setopt(easy, CURLOPT_NOPROXY, exempt.constData());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Credentials come from the URL; without any, Negotiate may still use a Kerberos
        // ticket, which libcurl tries only when a (blank) user is set.
        if (!hasCredentials(proxy)) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
        }
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    // The stored length is the length on disk, and a range counts bytes of the file.
    extraHeaders = curl_slist_append(extraHeaders, "Accept-Encoding: identity");
    if (!asked.ranges.isEmpty() && isSendable(asked.ranges)) {
        const QByteArray range = "Range: bytes=" + asked.ranges;
        extraHeaders = curl_slist_append(extraHeaders, range.constData());
    } else if (asked.rangeFrom >= 0) {
        const QByteArray range = "Range: bytes=" + QByteArray::number(asked.rangeFrom) + '-';
        extraHeaders = curl_slist_append(extraHeaders, range.constData());
        // A validator with control characters would put the server's text into our request.
        if (!asked.ifRange.isEmpty() && isSendable(asked.ifRange)) {
            const QByteArray guard = "If-Range: " + asked.ifRange;
            extraHeaders = curl_slist_append(extraHeaders, guard.constData());
        }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, extraHeaders);
    return true;
}

void Transfer::rawLine(const char* data, size_t size)
{
    QByteArray line(data, int(size));
    if (line.endsWith("\r\n")) {
        line.chop(2);
    } else if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // A new answer (after an interim one or a move): its headers replace the last ones.
        headers.clear();
        tainted.clear();
        isMove = false;
        headersDone = false;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        statusCode = int(code);
        // libcurl keeps the status and the fields, but not the reason phrase, which our
        // messages repeat: "404 Not Found".
        const int first = line.indexOf(' ');
        const int second = first > 0 ? line.indexOf(' ', first + 1) : -1;
        reason = second > 0 ? OutsideText::line(QString::fromLatin1(line.mid(second + 1).trimmed()))
                            : QString();
        return;
    }
    // A field whose line holds a control character (a bare CR, say) may read differently to
    // libcurl and to whoever gets its value back from us: it counts as not sent.
    const int colon = line.indexOf(':');
    if (!isSendable(line.trimmed()) && colon > 0) {
        tainted.append(line.left(colon).trimmed().toLower());
    }
    // libcurl passes a line without a field name over; we do not guess what it meant.
    if (colon <= 0 && !line.isEmpty() && line.at(0) != ' ' && line.at(0) != '\t' &&
        fault.isEmpty()) {
        fault = QCoreApplication::translate("translation",
                                            "the server sent a header line without a name", "nc");
    }
}

bool Transfer::headersEnded()
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    statusCode = int(code);
    if (statusCode < 200) {
        return true; // an interim answer; the real one follows
    }
    headersDone = true;
    // The fields as libcurl read them, kept for after the handle is gone.
    headers.clear();
    curl_header* next = nullptr;
    while ((next = curl_easy_nextheader(easy, CURLH_HEADER, -1, next)) != nullptr) {
        const QByteArray name(next->name);
        if (!tainted.contains(name.toLower())) {
            headers.append({name, QByteArray(next->value)});
        }
    }
    // libcurl takes some answers that we do not: the length decides what a package is.
    QByteArray length;
    for (const auto& field : qAsConst(headers)) {
        if (field.first.compare("Content-Length", Qt::CaseInsensitive) != 0) {
            continue;
        }
        bool number = !field.second.isEmpty();
        for (const char c : field.second) {
            number = number && c >= '0' && c <= '9';
        }
        if (!number || (!length.isNull() && length != field.second)) {
            fault = QCoreApplication::translate(
                        "translation", "the server sent the length \"%1\", which is not one number",
                        "nc")
                        .arg(OutsideText::line(QString::fromLatin1(field.second.left(100))));
            break;
        }
        length = field.second;
    }
    if (!fault.isEmpty()) {
        stopped = true;
        return false;
    }
    long proxyAsked = 0;
    curl_easy_getinfo(easy, CURLINFO_PROXYAUTH_AVAIL, &proxyAsked);
    if (!asked.proxy.isEmpty() && (statusCode == 407 || (statusCode == 401 && proxyAsked != 0))) {
        isMove = true; // the proxy's page, not the server's answer
        return true;
    }
    if (statusCode >= 300 && statusCode < 400 && !header("Location").isEmpty()) {
        isMove = true; // judged when it ends; its body is not ours
        return true;
    }
    if (headerCheck && !headerCheck()) {
        stopped = true;
        return false;
    }
    return true;
}

size_t Transfer::headerCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    if (transfer->stopped) {
        return 0;
    }
    if (bytes == 2 && data[0] == '\r' && data[1] == '\n') {
        return transfer->headersEnded() ? bytes : 0;
    }
    if (bytes == 1 && data[0] == '\n') {
        return transfer->headersEnded() ? bytes : 0;
    }
    transfer->rawLine(data, bytes);
    return bytes;
}

size_t Transfer::writeCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    if (transfer->stopped) {
        return 0;
    }
    if (transfer->isMove || bytes == 0) {
        return bytes;
    }
    if (transfer->sink && !transfer->sink(data, qint64(bytes))) {
        transfer->stopped = true;
        return 0;
    }
    transfer->received += qint64(bytes);
    transfer->moved = true;
    return bytes;
}

void Transfer::completed(CURLcode code)
{
    result = code;
    int copyError = 0;
    if (code == CURLE_OK && asked.connectOnly && !done) {
        // Taken before the handle leaves the pool, which closes a connect-only connection; a
        // copy outlives the handle, whose clean-up closes libcurl's own descriptor.
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
        connection = socket != CURL_SOCKET_BAD ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
        copyError = socket != CURL_SOCKET_BAD ? errno : ENOTCONN;
    }
    if (added) {
        pool.remove(this);
        added = false;
    }
    if (done) {
        release(); // cancelled from inside libcurl
        return;
    }
    if (!fault.isEmpty()) {
        finish(Failure::Network, fault, false);
        return;
    }
    if (stopped) {
        finish(Failure::Stopped, QString(), false);
        return;
    }
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool viaProxy = !asked.proxy.isEmpty();
    long proxyAsked = 0;
    curl_easy_getinfo(easy, CURLINFO_PROXYAUTH_AVAIL, &proxyAsked);
    if (proxyRefusedCredentials(viaProxy, code, connectCode, statusCode, proxyAsked)) {
        const int refusal = connectCode == 407 ? 407 : statusCode;
        finish(Failure::Proxy,
               QCoreApplication::translate(
                   "translation", "the proxy did not accept the credentials (answer %1)", "nc")
                   .arg(refusal),
               false);
        return;
    }
    if (code == CURLE_OK && isMove) {
        followRedirect();
        return;
    }
    if (code == CURLE_OK && asked.connectOnly) {
        if (connection < 0) {
            finish(Failure::Network, QString::fromLocal8Bit(::strerror(copyError)), true);
            return;
        }
        finish(Failure::None, QString(), false);
        return;
    }
    if (code == CURLE_OK && !headersDone) {
        finish(Failure::Network,
               QCoreApplication::translate(
                   "translation", "the connection closed before the answer's headers ended", "nc"),
               true);
        return;
    }
    if (code == CURLE_OK) {
        finish(Failure::None, QString(), false);
        return;
    }
    const FailureVerdict verdict =
        classifyFailure(code, QByteArray(errorBuffer), statusCode, viaProxy, connectCode);
    finish(verdict.kind, verdict.text, verdict.mayRetry);
}

// The answer moved the resource: the move is followed if our rules allow it, on the same
// handle, or the transfer ends refused.
void Transfer::followRedirect()
{
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    const QUrl target = next != nullptr ? QUrl::fromEncoded(QByteArray(next)) : QUrl();
    const QString refused = redirectRefusal(current, target, redirects, asked.maxRedirects);
    if (!refused.isEmpty()) {
        finish(Failure::Redirect, refused, false);
        return;
    }
    ++redirects;
    current = target;
    headers.clear();
    statusCode = 0;
    reason.clear();
    isMove = false;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    opened += int(connects);
    const QByteArray address = current.toEncoded(QUrl::RemoveFragment);
    curl_easy_setopt(easy, CURLOPT_URL, address.constData());
    QString problem;
    if (!pool.add(this, &problem)) {
        finish(Failure::Network, problem, false);
        return;
    }
    added = true;
}

void Transfer::finish(Failure kind, const QString& text, bool mayRetry)
{
    if (easy != nullptr) {
        long version = CURL_HTTP_VERSION_NONE;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        switch (version) {
        case CURL_HTTP_VERSION_NONE:
            major = 0;
            break;
        case CURL_HTTP_VERSION_2_0:
            major = 2;
            break;
        case CURL_HTTP_VERSION_3:
            major = 3;
            break;
        default:
            major = 1;
            break;
        }
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        opened += int(connects);
    }
    release();
    done = true;
    failed = kind;
    error = text;
    transient = mayRetry;
    emit finished();
}
