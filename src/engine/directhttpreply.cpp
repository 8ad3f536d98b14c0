/*
 * Fetches one HTTP GET over a raw non-blocking socket, with QSocketNotifiers and the Qt event loop
 * driving each step. The constructor builds the full request text and starts resolution;
 * resolved() hands the addresses to connectNext(), which tries them in turn, then connected() and
 * sendRequest() write the request while readable() gathers the head for parseHeaders() to choose a
 * framing. After that the reader pulls the body itself through readData() (readBody() or
 * readChunked()) or moveTo(), all sharing input, phase and a per-wakeup budget that readable()
 * refills. Every ending goes through finishWith(), either directly or through the zero-delay timer
 * of finishLater(), and closes the socket.
 */
#include "directhttpreply.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTimer>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Headers larger than this are no file server's answer.
const int maxHeaderBytes = 64 * 1024;
// What the reader may take from the socket before the event loop runs again, so that timers,
// progress and a Cancel button keep their turn on a fast link.
const qint64 readBudget = 4 * 1024 * 1024;
// Bytes asked of the socket at once while the headers or chunk sizes are read.
const int smallRead = 16 * 1024;
// The pipe that carries the body from the socket into the file without a copy in between.
const int pipeBytes = 1024 * 1024;

// Every user-visible message of this file goes through the one translation context "translation".
QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

// Wraps a cause in the common "cannot be read" message that each protocol failure of the head or
// the chunk framing reports.
QString unreadable(const QString& cause)
{
    return QCoreApplication::translate("translation", "The server's answer cannot be read: %1",
                                       "nc")
        .arg(cause);
}

// The error a manager's reply carries for an answer with this status.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    // Callers use this only for a status of 400 or more. Example: 404 gives ContentNotFoundError,
    // 502 is not listed and gives UnknownServerError, 418 gives UnknownContentError.
    switch (status) {
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status >= 500 ? QNetworkReply::UnknownServerError
                             : QNetworkReply::UnknownContentError;
    }
}

// Rejects an empty name, control bytes, space, DEL and above, and the listed separators, so a
// field name such as "Content Type" fails and parseHeaders() ends the reply.
bool isToken(const QByteArray& name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) {
            return false;
        }
    }
    return true;
}

// A non-negative decimal number without sign or spaces inside.
bool parseLength(const QByteArray& text, qint64* value)
{
    // At most 18 digits keeps result * 10 + digit inside qint64, since any 18-digit number is
    // below 10^18. "+5", " 5" and "10, 10" are all refused.
    if (text.isEmpty() || text.size() > 18) {
        return false;
    }
    qint64 result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

} // namespace

// User info in the URL is refused because the request text built here carries no credentials; such
// a URL, https or a proxy leaves the GET to the manager.
bool DirectHttpReply::suits(const QUrl& url, const QNetworkProxy& proxy)
{
    return url.scheme() == QLatin1String("http") && !url.host().isEmpty() &&
           proxy.type() == QNetworkProxy::NoProxy && url.userInfo().isEmpty();
}

DirectHttpReply::DirectHttpReply(const QNetworkRequest& request, QObject* parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered leaves QIODevice without a buffer of its own, so each read() reaches readData()
    // and the body is copied only once.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const QUrl url = request.url();
    // The URL's own port, or 80 when it names none.
    port = static_cast<quint16>(url.port(80));
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal has colons and goes into the Host field in brackets, e.g. ::1 as [::1].
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    // The port appears in Host only when given and not 80, e.g. "h:8080".
    if (url.port() != -1 && url.port() != 80) {
        host += ':' + QByteArray::number(url.port());
    }
    requestBytes = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool agent = false;
    // The request's raw headers are copied as they are; the User-Agent check ignores case, so any
    // spelling of it stops the default from being added.
    for (const QByteArray& name : request.rawHeaderList()) {
        agent = agent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        requestBytes += name + ": " + request.rawHeader(name) + "\r\n";
    }
    if (!agent) {
        requestBytes += "User-Agent: Mozilla/5.0\r\n"; // what the manager sends
    }
    // Asking the server to close keeps one answer per connection, which the until-close framing
    // relies on.
    requestBytes += "Connection: close\r\n\r\n";

    // Started from the event loop, as the manager does, so that a caller connects first.
    const QString name = url.host();
    QHostAddress literal;
    // A literal address needs no lookup; the zero timer still delays resolved() until after the
    // constructor has returned.
    if (literal.setAddress(name)) {
        QTimer::singleShot(0, this, [this, literal] { resolved({literal}, QString()); });
    } else {
        // lookupId lets the destructor abort a lookup still running; the callback resets it so a
        // finished lookup is not aborted.
        lookupId = QHostInfo::lookupHost(name, this, [this](const QHostInfo& info) {
            lookupId = -1;
            resolved(info.addresses(),
                     info.error() == QHostInfo::NoError ? QString() : info.errorString());
        });
    }
}

DirectHttpReply::~DirectHttpReply()
{
    if (lookupId != -1) {
        QHostInfo::abortHostLookup(lookupId);
    }
    closeSocket();
}

void DirectHttpReply::resolved(const QList<QHostAddress>& found, const QString& lookupError)
{
    // Once the reply has been aborted, phase is Done and a late result is ignored.
    if (phase != Phase::Resolving) {
        return;
    }
    addresses = found;
    // An empty result finishes as HostNotFoundError, with the lookup's own error appended in
    // parentheses when it gave one.
    if (addresses.isEmpty()) {
        finishWith(
            QNetworkReply::HostNotFoundError,
            QCoreApplication::translate("translation", "Host %1 not found", "nc")
                    .arg(url().host()) +
                (lookupError.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(lookupError)));
        return;
    }
    phase = Phase::Connecting;
    connectNext();
}

// Addresses are used in the order the lookup gave them; each failure is kept in lastConnectError
// and the next address is tried.
void DirectHttpReply::connectNext()
{
    while (!addresses.isEmpty()) {
        const QHostAddress address = addresses.takeFirst();
        sockaddr_storage storage{};
        socklen_t length = 0;
        int family = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
            family = AF_INET;
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
            // The scope id matters for link-local addresses; a scope that is not a number converts
            // to 0.
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof(sockaddr_in6);
            family = AF_INET6;
        } else {
            continue;
        }
        // Non-blocking, so a slow connect returns EINPROGRESS instead of holding up the thread.
        fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastConnectError = qt_error_string(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A connect can complete immediately, for example to a local address.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
            connected();
            return;
        }
        // The write notifier fires when the connect ends and SO_ERROR tells how. The same notifier
        // later resumes sending, which is why connected() creates one only when none exists.
        if (errno == EINPROGRESS) {
            writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            connect(writeNotifier.get(), &QSocketNotifier::activated, this, [this] {
                if (phase == Phase::Connecting) {
                    int failure = 0;
                    socklen_t size = sizeof(failure);
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
                        failure = errno;
                    }
                    if (failure == 0) {
                        connected();
                        return;
                    }
                    // A refusal is stored as the translated text, because the check after the loop
                    // compares the text to pick ConnectionRefusedError.
                    lastConnectError = failure == ECONNREFUSED
                                           ? translated("Connection refused", "nc")
                                           : qt_error_string(failure);
                    closeSocket();
                    connectNext();
                } else if (phase == Phase::Sending) {
                    sendRequest();
                }
            });
            return;
        }
        lastConnectError =
            errno == ECONNREFUSED ? translated("Connection refused", "nc") : qt_error_string(errno);
        closeSocket();
    }
    // With every address used up, the last error decides the code. If no address had a usable
    // protocol, lastConnectError is still empty and UnknownNetworkError is reported with empty
    // text.
    finishWith(lastConnectError == translated("Connection refused", "nc")
                   ? QNetworkReply::ConnectionRefusedError
                   : QNetworkReply::UnknownNetworkError,
               lastConnectError);
}

void DirectHttpReply::connected()
{
    phase = Phase::Sending;
    // After an immediate connect there is no write notifier yet; this one resumes sending once an
    // EAGAIN has enabled it.
    if (!writeNotifier) {
        writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(writeNotifier.get(), &QSocketNotifier::activated, this, [this] {
            if (phase == Phase::Sending) {
                sendRequest();
            }
        });
    }
    // Reading starts together with sending, because an answer may arrive before the request is
    // fully written.
    readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(readNotifier.get(), &QSocketNotifier::activated, this, &DirectHttpReply::readable);
    sendRequest();
}

void DirectHttpReply::sendRequest()
{
    // requestSent carries progress across wakeups. EINTR retries, and EAGAIN waits for the write
    // notifier.
    while (requestSent < requestBytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE in the process.
        const ssize_t sent =
            ::send(fd, requestBytes.constData() + requestSent,
                   static_cast<size_t>(requestBytes.size() - requestSent), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writeNotifier->setEnabled(true);
                return;
            }
            finishWith(errno == EPIPE || errno == ECONNRESET ? QNetworkReply::RemoteHostClosedError
                                                             : QNetworkReply::UnknownNetworkError,
                       qt_error_string(errno));
            return;
        }
        requestSent += sent;
    }
    // A socket with room in its send buffer is always writable, so the notifier would keep firing
    // if it stayed enabled.
    writeNotifier->setEnabled(false);
    // readable() may already have parsed the head and set Body while sending was still under way;
    // that phase is kept.
    if (phase == Phase::Sending) {
        phase = Phase::Headers;
    }
}

void DirectHttpReply::readable()
{
    // In the body phase the reader does its own recv() from readData() or moveTo(); this refills
    // the budget and signals it.
    if (phase == Phase::Body) {
        // The reader takes the bytes from the socket itself; this only tells it they are there.
        budget = readBudget;
        // The budget is unchanged after the signal only if no receiver read. Example: 4 MiB before
        // and 64 KiB taken leaves the budget lower, so the notifier stays on.
        const qint64 before = budget;
        emit readyRead();
        // readData() and moveTo() switch the notifier back on when they find nothing to take.
        if (phase == Phase::Body && budget == before && readNotifier) {
            // Nobody read: wait for the reader's next read instead of waking up again and again.
            readNotifier->setEnabled(false);
        }
        return;
    }
    // An answer may begin before the whole request is sent; it is read all the same.
    if (phase != Phase::Headers && phase != Phase::Sending) {
        return;
    }
    char piece[smallRead];
    // The head is read in small pieces. Body bytes that come with it stay in input for the reader.
    const ssize_t got = ::recv(fd, piece, sizeof(piece), 0);
    if (got < 0) {
        // EAGAIN, EWOULDBLOCK and EINTR only wait for the next wakeup.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            finishWith(errno == ECONNRESET ? QNetworkReply::RemoteHostClosedError
                                           : QNetworkReply::UnknownNetworkError,
                       qt_error_string(errno));
        }
        return;
    }
    if (got == 0) {
        finishWith(QNetworkReply::RemoteHostClosedError, translated("Connection closed", "nc"));
        return;
    }
    // Only the new bytes, and the three before them, can complete the end of the head.
    int from = qMax(0, input.size() - 3);
    input.append(piece, static_cast<int>(got));
    for (;;) {
        int end = input.indexOf("\r\n\r\n", from);
        int skip = 4;
        // Bare LF line ends are accepted too. Whichever terminator comes first wins, with 2 or 4
        // bytes to skip.
        const int bare = input.indexOf("\n\n", from);
        if (bare >= 0 && (end < 0 || bare < end)) {
            end = bare;
            skip = 2;
        }
        if (end < 0) {
            // Without an end, more bytes are awaited until the input passes 64 KiB.
            if (input.size() > maxHeaderBytes) {
                finishWith(QNetworkReply::ProtocolFailure,
                           unreadable(translated("its header is larger than 64 KiB", "nc")));
            }
            return;
        }
        if (end + skip > maxHeaderBytes) {
            finishWith(QNetworkReply::ProtocolFailure,
                       unreadable(translated("its header is larger than 64 KiB", "nc")));
            return;
        }
        // An interim answer loops back with from at 0, since what is left of input may already
        // hold the next head whole.
        if (parseHeaders(end + skip) == Parsed::Stop) {
            return;
        }
        from = 0; // after an interim answer, what is left is the start of the next head
    }
}

DirectHttpReply::Parsed DirectHttpReply::parseHeaders(qint64 end)
{
    // Removing the head leaves input beginning at the body or at the next head.
    const QByteArray head = input.left(static_cast<int>(end));
    input.remove(0, static_cast<int>(end));
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    // The terminator leaves empty lines at the end of the split, and these would otherwise fail
    // the token check.
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    // "HTTP/1.1 200 OK"
    const QByteArray statusLine = lines.value(0);
    int status = 0;
    QByteArray reason;
    {
        // Example: "HTTP/1.1 200 OK" gives version "HTTP/1.1", rest "200 OK", code 200 and reason
        // "OK". "HTTP/1.1 2000" fails because the fourth byte of rest is not a space, and "HTTP/2
        // 200" fails the version check.
        const int firstSpace = statusLine.indexOf(' ');
        const QByteArray version = statusLine.left(firstSpace);
        const QByteArray rest = firstSpace < 0 ? QByteArray() : statusLine.mid(firstSpace + 1);
        const QByteArray code = rest.left(3);
        bool ok = code.size() == 3 && (rest.size() == 3 || rest.at(3) == ' ');
        status = ok ? code.toInt(&ok) : 0;
        if (!ok || !version.startsWith("HTTP/1.") || status < 100 || status > 599) {
            finishWith(QNetworkReply::ProtocolFailure,
                       unreadable(translated("its status line is not HTTP/1.x", "nc")));
            return Parsed::Stop;
        }
        reason = rest.mid(4).trimmed();
    }
    // A 1xx answer other than 101 has no body, and the real answer follows on the same connection.
    if (status >= 100 && status < 200) {
        if (status == 101) {
            finishWith(QNetworkReply::ProtocolFailure,
                       unreadable(translated("the server switched to another protocol", "nc")));
            return Parsed::Stop;
        }
        return Parsed::Interim; // 100 Continue, 103 Early Hints: the real answer follows
    }

    QList<QPair<QByteArray, QByteArray>> fields;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        // A line that starts with white space continues the previous field, joined with one space.
        // If no field came before it, the name check below refuses it.
        if (!line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t') && !fields.isEmpty()) {
            fields.last().second += ' ' + line.trimmed(); // a folded line continues the field
            continue;
        }
        const int colon = line.indexOf(':');
        const QByteArray name = colon < 0 ? QByteArray() : line.left(colon);
        if (!isToken(name)) {
            finishWith(QNetworkReply::ProtocolFailure,
                       unreadable(translated("a header line is malformed", "nc")));
            return Parsed::Stop;
        }
        fields.append({name, line.mid(colon + 1).trimmed()});
    }

    qint64 length = -1;
    QByteArray codings;
    for (const auto& field : fields) {
        if (field.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            qint64 value = -1;
            // Repeated Content-Length fields must agree: "10" twice is accepted, "10" then "12"
            // fails.
            if (!parseLength(field.second, &value) || (length >= 0 && value != length)) {
                finishWith(QNetworkReply::ProtocolFailure,
                           unreadable(translated("its Content-Length is not one number", "nc")));
                return Parsed::Stop;
            }
            length = value;
        } else if (field.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Transfer-Encoding values are joined with commas, e.g. "gzip" and "chunked" give
            // "gzip,chunked", which is not plain chunked and is handed back.
            codings += (codings.isEmpty() ? "" : ",") + field.second;
        }
    }
    // The order of these tests sets precedence: moves first, then Transfer-Encoding over
    // Content-Length, then 204 and 304 as empty bodies, then the length, and otherwise reading
    // until the connection closes.
    if (status >= 300 && status < 400) {
        handBack = true; // moves follow the manager's rules
    } else if (!codings.isEmpty()) {
        if (codings.trimmed().compare("chunked", Qt::CaseInsensitive) != 0) {
            handBack = true;
        }
        framing = Framing::Chunked;
    } else if (status == 204 || status == 304) {
        framing = Framing::Length;
        bodyLeft = 0;
    } else if (length >= 0) {
        framing = Framing::Length;
        bodyLeft = length;
    } else {
        framing = Framing::UntilClose;
    }
    // A handed-back answer finishes with no error and no body; the caller tells it apart by
    // handedBack().
    if (handBack) {
        finishWith(QNetworkReply::NoError, QString());
        return Parsed::Stop;
    }

    // Repeated fields are joined, as the manager does.
    QList<QByteArray> seen;
    for (const auto& field : fields) {
        if (framing == Framing::Chunked &&
            field.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            continue; // a chunked body tells its own length
        }
        // A field name seen before gets the stored value and the new one joined, e.g. "X: a" and
        // "X: b" give "a, b".
        const QByteArray known = rawHeader(field.first);
        bool again = false;
        for (const QByteArray& name : qAsConst(seen)) {
            again = again || name.compare(field.first, Qt::CaseInsensitive) == 0;
        }
        setRawHeader(field.first, again ? known + ", " + field.second : field.second);
        if (!again) {
            seen.append(field.first);
        }
    }
    // The attributes are set before metaDataChanged so that its receivers can read the status.
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    // Body is set before the signal; a receiver that aborts changes it to Done, which the next
    // check detects.
    phase = Phase::Body;
    emit metaDataChanged();
    if (phase != Phase::Body) {
        return Parsed::Stop; // the receiver stopped us
    }
    // An empty body finishes at once, but through finishLater, so finished() comes from the event
    // loop after the receivers of metaDataChanged have returned.
    if (framing == Framing::Length && bodyLeft == 0) {
        finishLater(status >= 400 ? errorOfStatus(status) : QNetworkReply::NoError, QString());
        return Parsed::Stop;
    }
    // Body bytes that came with the head are announced straight away, since the socket may not
    // fire again for them.
    if (!input.isEmpty()) {
        budget = readBudget;
        emit readyRead();
    }
    return Parsed::Stop;
}

qint64 DirectHttpReply::readData(char* data, qint64 maxSize)
{
    // Before the body, or with a zero size, nothing is read. -1, the end of the stream, comes only
    // once the reply is Done and input is empty.
    if (phase != Phase::Body || maxSize <= 0) {
        return phase == Phase::Done && input.isEmpty() ? -1 : 0;
    }
    const qint64 got =
        framing == Framing::Chunked ? readChunked(data, maxSize) : readBody(data, maxSize);
    // A read that found nothing turns the read notifier back on, after readable() switched it off
    // when nobody read.
    if (got == 0 && phase == Phase::Body && readNotifier && !readNotifier->isEnabled()) {
        readNotifier->setEnabled(true);
    }
    return got;
}

qint64 DirectHttpReply::readBody(char* data, qint64 maxSize)
{
    // With a known length the read stops at the body's end. Example: bodyLeft 10 and maxSize 4096
    // give want 10.
    qint64 want = maxSize;
    if (framing == Framing::Length) {
        want = qMin(want, bodyLeft);
    }
    qint64 served = 0;
    // Buffered bytes come first so the body stays in order; the socket is read only after them.
    if (!input.isEmpty()) {
        served = qMin<qint64>(want, input.size());
        std::memcpy(data, input.constData(), static_cast<size_t>(served));
        input.remove(0, static_cast<int>(served));
    }
    // Socket reads are bounded by the budget and stop at EAGAIN, a close or a failure, which
    // judge() reports.
    while (served < want && budget > 0 && !peerClosed) {
        const qint64 ask = qMin(want - served, budget);
        const ssize_t got = ::recv(fd, data + served, static_cast<size_t>(ask), 0);
        const Taken taken = judge(got);
        if (taken == Taken::Again) {
            continue;
        }
        if (taken != Taken::Bytes) {
            break;
        }
        served += got;
        budget -= got;
    }
    bodyTaken(served);
    return served;
}

void DirectHttpReply::bodyTaken(qint64 bytes)
{
    // With a known length the body ends when bodyLeft reaches 0. Example: a length of 100, 60
    // bytes read, then a close leaves 40 and gives RemoteHostClosedError. Without a length, the
    // close is the normal end.
    if (framing == Framing::Length) {
        bodyLeft -= bytes;
        if (bodyLeft == 0) {
            const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            finishLater(status >= 400 ? errorOfStatus(status) : QNetworkReply::NoError, QString());
        } else if (peerClosed) {
            finishLater(QNetworkReply::RemoteHostClosedError,
                        translated("Connection closed", "nc"));
        }
    } else if (peerClosed) {
        const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        finishLater(status >= 400 ? errorOfStatus(status) : QNetworkReply::NoError, QString());
    }
}

DirectHttpReply::Taken DirectHttpReply::judge(ssize_t got)
{
    if (got > 0) {
        return Taken::Bytes;
    }
    if (got == 0) {
        // peerClosed stops the read loops and lets bodyTaken() or readChunked() finish the reply.
        peerClosed = true;
        return Taken::Closed;
    }
    if (errno == EINTR) {
        return Taken::Again;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Taken::Later;
    }
    // A hard error finishes the reply later. Done stops readData() from reading the socket again.
    finishLater(errno == ECONNRESET ? QNetworkReply::RemoteHostClosedError
                                    : QNetworkReply::UnknownNetworkError,
                qt_error_string(errno));
    phase = Phase::Done;
    return Taken::Failed;
}

bool DirectHttpReply::canMove() const
{
    // splice takes only bytes still in the socket, so anything buffered in input must be read()
    // first. A chunked body needs its framing parsed, and noSplice, once set, keeps moves off.
    return phase == Phase::Body && framing != Framing::Chunked && input.isEmpty() && !noSplice;
}

qint64 DirectHttpReply::moveTo(int out, qint64 maxSize, int* writeError)
{
    *writeError = 0;
    if (!canMove()) {
        return 0;
    }
    // The pipe is made on the first move and closed with the socket. If it cannot be made,
    // noSplice sends the reader back to read().
    if (pipeIn < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            noSplice = true;
            return 0;
        }
        pipeOut = ends[0];
        pipeIn = ends[1];
        // A larger pipe moves more per call; the default is fine where this is refused.
        ::fcntl(pipeIn, F_SETPIPE_SZ, pipeBytes);
        pipeSize = qMax(::fcntl(pipeIn, F_GETPIPE_SZ), 4096);
    }
    qint64 want = maxSize;
    if (framing == Framing::Length) {
        want = qMin(want, bodyLeft);
    }
    qint64 moved = 0;
    while (moved < want && budget > 0 && !peerClosed) {
        // Each splice is capped by the pipe size, so the pipe is emptied fully before the next
        // one. Example: 10 MiB wanted, a 4 MiB budget and a 1 MiB pipe give 1 MiB per splice.
        const qint64 ask = qMin(qMin(want - moved, budget), qint64(pipeSize));
        const ssize_t got = ::splice(fd, nullptr, pipeIn, nullptr, static_cast<size_t>(ask),
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        const Taken taken = judge(got);
        if (taken == Taken::Again) {
            continue;
        }
        if (taken != Taken::Bytes) {
            break;
        }
        // Out of the pipe into the file; a file system that takes no splice gets a write.
        ssize_t left = got;
        while (left > 0) {
            const ssize_t put = noSplice ? -1
                                         : ::splice(pipeOut, nullptr, out, nullptr,
                                                    static_cast<size_t>(left), SPLICE_F_MOVE);
            if (put > 0) {
                left -= put;
                continue;
            }
            if (put < 0 && errno == EINTR) {
                continue;
            }
            // EINVAL or ENOSYS mean out takes no splice; the bytes already in the pipe are then
            // read and written, and noSplice makes later calls use read().
            if (put < 0 && !noSplice && errno != EINVAL && errno != ENOSYS) {
                *writeError = errno;
                return -1;
            }
            noSplice = true;
            char piece[smallRead];
            const ssize_t back =
                ::read(pipeOut, piece, static_cast<size_t>(qMin<ssize_t>(left, sizeof(piece))));
            // Read from the pipe, whose bytes came in from the socket just before, so 0 or an
            // error here counts as a write failure: EIO or errno.
            if (back <= 0) {
                *writeError = back < 0 ? errno : EIO;
                return -1;
            }
            // write() may take only part of the piece, so it is repeated until the whole piece is
            // in the file.
            for (ssize_t written = 0; written < back;) {
                const ssize_t w =
                    ::write(out, piece + written, static_cast<size_t>(back - written));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    *writeError = w < 0 ? errno : EIO;
                    return -1;
                }
                written += w;
            }
            left -= back;
        }
        moved += got;
        budget -= got;
    }
    bodyTaken(moved);
    // Nothing moved, so the read notifier is enabled again to wake the reader when bytes arrive.
    if (moved == 0 && phase == Phase::Body && readNotifier && !readNotifier->isEnabled()) {
        readNotifier->setEnabled(true);
    }
    return moved;
}

bool DirectHttpReply::fillChunkInput()
{
    // Reads one piece into input for line parsing. False means nothing more can be had now,
    // because the peer closed, the budget is used up or there is nothing to read.
    if (peerClosed || budget <= 0) {
        return false;
    }
    char piece[smallRead];
    for (;;) {
        const ssize_t got = ::recv(fd, piece, sizeof(piece), 0);
        const Taken taken = judge(got);
        if (taken == Taken::Again) {
            continue;
        }
        if (taken != Taken::Bytes) {
            return false;
        }
        budget -= got;
        input.append(piece, static_cast<int>(got));
        return true;
    }
}

qint64 DirectHttpReply::readChunked(char* data, qint64 maxSize)
{
    qint64 served = 0;
    while (served < maxSize && phase == Phase::Body) {
        // Chunk data comes first from input, then straight from the socket into the caller's
        // buffer, bounded by chunkLeft and the budget.
        if (chunkState == ChunkState::Data) {
            const qint64 want = qMin(maxSize - served, chunkLeft);
            if (!input.isEmpty()) {
                const qint64 take = qMin<qint64>(want, input.size());
                std::memcpy(data + served, input.constData(), static_cast<size_t>(take));
                input.remove(0, static_cast<int>(take));
                served += take;
                chunkLeft -= take;
            } else if (budget > 0 && !peerClosed) {
                const ssize_t got =
                    ::recv(fd, data + served, static_cast<size_t>(qMin(want, budget)), 0);
                const Taken taken = judge(got);
                if (taken == Taken::Bytes) {
                    served += got;
                    chunkLeft -= got;
                    budget -= got;
                } else if (taken == Taken::Later || taken == Taken::Failed) {
                    break;
                }
            } else {
                break;
            }
            if (chunkLeft == 0) {
                chunkState = ChunkState::DataEnd;
            }
            if (peerClosed) {
                break;
            }
            continue;
        }
        // Size lines, the line end after the data and the trailer are read line by line.
        const int lineEnd = input.indexOf('\n');
        if (lineEnd < 0) {
            // More than 16 KiB with no line end is treated as malformed framing.
            if (input.size() > smallRead) {
                finishLater(QNetworkReply::ProtocolFailure,
                            unreadable(translated("a chunk of its body is malformed", "nc")));
                phase = Phase::Done;
                break;
            }
            if (!fillChunkInput()) {
                break;
            }
            continue;
        }
        QByteArray line = input.left(lineEnd);
        input.remove(0, lineEnd + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        // After the data only an empty line (CRLF) may come before the next size.
        if (chunkState == ChunkState::DataEnd) {
            if (!line.isEmpty()) {
                finishLater(QNetworkReply::ProtocolFailure,
                            unreadable(translated("a chunk of its body is malformed", "nc")));
                phase = Phase::Done;
                break;
            }
            chunkState = ChunkState::Size;
        } else if (chunkState == ChunkState::Size) {
            // Extensions after ';' are dropped. At most 15 hex digits, 2^60 at most, keeps the
            // size inside qint64. Example: "1a;name=x" gives 26 bytes.
            const int semicolon = line.indexOf(';');
            const QByteArray hex = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
            bool ok = !hex.isEmpty() && hex.size() <= 15;
            for (const char c : hex) {
                ok = ok && std::isxdigit(static_cast<unsigned char>(c));
            }
            const qint64 size = ok ? hex.toLongLong(&ok, 16) : -1;
            if (!ok) {
                finishLater(QNetworkReply::ProtocolFailure,
                            unreadable(translated("a chunk of its body is malformed", "nc")));
                phase = Phase::Done;
                break;
            }
            chunkLeft = size;
            // A size of 0 starts the trailer. Trailer lines that are not empty are read and
            // ignored.
            chunkState = size == 0 ? ChunkState::Trailer : ChunkState::Data;
        } else if (line.isEmpty()) { // the end of the trailer: the body is complete
            const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            finishLater(status >= 400 ? errorOfStatus(status) : QNetworkReply::NoError, QString());
            phase = Phase::Done;
            input.clear();
            break;
        }
    }
    // A close before the end of the last chunk is an error even when data was served.
    if (peerClosed && phase == Phase::Body) {
        finishLater(QNetworkReply::RemoteHostClosedError, translated("Connection closed", "nc"));
        phase = Phase::Done;
    }
    return served;
}

qint64 DirectHttpReply::bytesAvailable() const
{
    // For a chunked body input still holds framing bytes, so they are not counted as available.
    const qint64 buffered = framing == Framing::Chunked ? 0 : input.size();
    return buffered + QNetworkReply::bytesAvailable();
}

void DirectHttpReply::abort()
{
    if (isFinished()) {
        return;
    }
    // Clearing finishing makes a pending finishLater() timer do nothing, so the cancel error wins.
    finishing = false;
    finishWith(QNetworkReply::OperationCanceledError, translated("Operation canceled", "nc"));
}

void DirectHttpReply::close()
{
    abort();
    QNetworkReply::close();
}

// Only the first call counts. The read notifier is switched off so readable() stops while the
// finish waits, and the zero timer keeps finished() out of the reader's read() call.
void DirectHttpReply::finishLater(QNetworkReply::NetworkError code, const QString& text)
{
    if (finishing) {
        return;
    }
    finishing = true;
    if (readNotifier) {
        readNotifier->setEnabled(false);
    }
    QTimer::singleShot(0, this, [this, code, text] {
        if (!finishing) {
            return; // aborted meanwhile
        }
        finishing = false;
        finishWith(code, text);
    });
}

// isFinished() makes every call after the first do nothing. The error is set before setFinished,
// so receivers of errorOccurred and finished see it.
void DirectHttpReply::finishWith(QNetworkReply::NetworkError code, const QString& text)
{
    if (isFinished()) {
        return;
    }
    phase = Phase::Done;
    closeSocket();
    if (code != QNetworkReply::NoError) {
        setError(code, text);
    }
    setFinished(true);
    if (code != QNetworkReply::NoError) {
        emit errorOccurred(code);
    }
    emit finished();
}

void DirectHttpReply::closeSocket()
{
    // A notifier may be the sender of the signal we are in: it goes when the event loop runs.
    if (readNotifier) {
        readNotifier->setEnabled(false);
        // release() gives up ownership without deleting, and deleteLater() deletes once control
        // returns to the event loop.
        readNotifier.release()->deleteLater();
    }
    if (writeNotifier) {
        writeNotifier->setEnabled(false);
        writeNotifier.release()->deleteLater();
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Both ends of the pipe are made together, so both are closed together.
    if (pipeIn >= 0) {
        ::close(pipeIn);
        ::close(pipeOut);
        pipeIn = pipeOut = -1;
    }
}
