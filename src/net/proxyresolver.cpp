/*
 * Chooses the proxy for a transfer or a stream. Proxy variables come first, with lower-case names
 * before upper-case ones, and only when none names a proxy is the desktop asked through libproxy.
 * Desktop answers are kept in a mutex-guarded hash keyed by scheme, host and port, so each target
 * is asked once per run; prepare can fill that hash on a worker thread ahead of time. Every
 * address, whatever its source, passes through checked, which parses it with libcurl's URL parser
 * and rejects schemes and credentials that cannot be used.
 */
#include "proxyresolver.h"

#include "outsidetext.h"
#include "transfer.h"

#include <proxy.h>

#include <QCoreApplication>
#include <QMutex>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <curl/curl.h>

namespace {

// Only these names are read from the process; there is no upper-case http variable, so an http URL
// can fall back only on all_proxy.
const char* const knownVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// What libcurl can speak to; the check's stream also needs the tunnel's bytes as they came.
const QStringList transferSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
const QStringList streamSchemes = {"http", "socks4", "socks4a", "socks5", "socks5h"};

struct ProxyParts
{
    QString scheme;
    QString host;
    int port = 0;
    // The user name and password hold no control character once decoded. libcurl refuses
    // such credentials by leaving the proxy out, and the connection would go direct.
    bool plainCredentials = true;
};

// The address read by libcurl's URL parser, as libcurl will read it when it connects: no
// scheme means http, no port means 1080 (443 for a proxy spoken to over TLS).
bool proxyParts(const QString& address, ProxyParts* parts)
{
    // The URL handle is released on every path, parsed or not, before returning.
    CURLU* url = curl_url();
    const auto part = [url](CURLUPart which) {
        char* text = nullptr;
        QString value;
        if (curl_url_get(url, which, &text, 0) == CURLUE_OK) {
            value = QString::fromUtf8(text);
        }
        curl_free(text);
        return value;
    };
    const bool parsed =
        url != nullptr && curl_url_set(url, CURLUPART_URL, address.trimmed().toUtf8().constData(),
                                       CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (parsed) {
        parts->scheme = part(CURLUPART_SCHEME).toLower();
        parts->host = part(CURLUPART_HOST);
        const QString port = part(CURLUPART_PORT);
        parts->port = !port.isEmpty() ? port.toInt()
                      : parts->scheme == QLatin1String("https") ? 443
                                                                 : 1080;
        for (const CURLUPart credential : {CURLUPART_USER, CURLUPART_PASSWORD}) {
            // Credentials are percent-decoded before the check, so an encoded byte is judged as
            // the byte it stands for.
            const QByteArray decoded = QByteArray::fromPercentEncoding(part(credential).toUtf8());
            parts->plainCredentials = parts->plainCredentials && Transfer::isSendable(decoded);
        }
    }
    curl_url_cleanup(url);
    return parsed && !parts->host.isEmpty();
}

QString desktopKey(const QUrl& url)
{
    return url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

// libproxy's factory loads its plug-ins once; it may be asked from any thread.
pxProxyFactory* desktopFactory()
{
    // The static is initialised once, even when several threads reach it at the same moment.
    static pxProxyFactory* factory = px_proxy_factory_new();
    return factory;
}

} // namespace

// Desktop answers keyed by desktopKey; the mutex guards byTarget, because prepare's worker and
// other callers may fill it at the same time.
struct ProxyResolver::DesktopAnswers
{
    QMutex mutex;
    QHash<QString, Choice> byTarget;
};

ProxyResolver ProxyResolver::fromProcess()
{
    const QProcessEnvironment process = QProcessEnvironment::systemEnvironment();
    QHash<QString, QString> found;
    for (const char* name : knownVariables) {
        const QString key = QString::fromLatin1(name);
        if (process.contains(key)) {
            found.insert(key, process.value(key));
        }
    }
    ProxyResolver result = fromVariables(found);
    // Only this factory turns on asking the desktop; fromVariables does not set askDesktop.
    result.askDesktop = true;
    return result;
}

ProxyResolver ProxyResolver::fromVariables(const QHash<QString, QString>& variables)
{
    ProxyResolver result;
    result.variables = variables;
    // Each resolver made here starts with a new, empty answer cache.
    result.desktopAnswers.reset(new DesktopAnswers);
    return result;
}

QString ProxyResolver::value(const char* lower, const char* upper) const
{
    // A blank lower-case value counts as unset: with https_proxy holding only spaces and
    // HTTPS_PROXY set, HTTPS_PROXY's value is used.
    const QString low = variables.value(QString::fromLatin1(lower)).trimmed();
    if (!low.isEmpty() || upper == nullptr) {
        return low;
    }
    return variables.value(QString::fromLatin1(upper)).trimmed();
}

ProxyResolver::Choice ProxyResolver::forUrl(const QUrl& url) const
{
    const QString scheme = url.scheme().toLower();
    QString variable;
    QString setting;
    if (scheme == QLatin1String("http")) {
        variable = QStringLiteral("http_proxy");
        setting = value("http_proxy", nullptr);
    } else if (scheme == QLatin1String("https")) {
        setting = value("https_proxy", "HTTPS_PROXY");
        // variable names the setting that supplied the value, for messages; it is the upper-case
        // name only when the lower-case one is blank.
        variable = variables.value(QStringLiteral("https_proxy")).trimmed().isEmpty()
                       ? QStringLiteral("HTTPS_PROXY")
                       : QStringLiteral("https_proxy");
    }
    // Any scheme other than http and https starts here, with all_proxy as its only variable.
    if (setting.isEmpty()) {
        setting = value("all_proxy", "ALL_PROXY");
        variable = variables.value(QStringLiteral("all_proxy")).trimmed().isEmpty()
                       ? QStringLiteral("ALL_PROXY")
                       : QStringLiteral("all_proxy");
    }
    if (setting.isEmpty()) {
        // A variable that names a proxy for another scheme still rules out the desktop: with only
        // https_proxy set, an http URL gets an empty Choice and the desktop is not asked.
        return environmentNamesProxy() ? Choice() : fromDesktop(url);
    }
    return checked(variable, setting, false);
}

ProxyResolver::Choice ProxyResolver::forStream(const QString& host, quint16 port) const
{
    // Streams read https_proxy, then all_proxy, and are checked against streamSchemes, which
    // leaves out https.
    QString variable = variables.value(QStringLiteral("https_proxy")).trimmed().isEmpty()
                           ? QStringLiteral("HTTPS_PROXY")
                           : QStringLiteral("https_proxy");
    QString setting = value("https_proxy", "HTTPS_PROXY");
    if (setting.isEmpty()) {
        variable = variables.value(QStringLiteral("all_proxy")).trimmed().isEmpty()
                       ? QStringLiteral("ALL_PROXY")
                       : QStringLiteral("all_proxy");
        setting = value("all_proxy", "ALL_PROXY");
    }
    if (!setting.isEmpty()) {
        return checked(variable, setting, true);
    }
    if (environmentNamesProxy()) {
        return Choice();
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(port);
    Choice choice = fromDesktop(url);
    if (!choice.isDirect()) {
        // A cached desktop answer passed the transfer check only, so it is checked again for a
        // stream, where an https proxy fails.
        choice = checked(choice.source, choice.address, true);
    }
    return choice;
}

bool ProxyResolver::environmentNamesProxy() const
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (!variables.value(QString::fromLatin1(name)).trimmed().isEmpty()) {
            return true;
        }
    }
    return false;
}

void ProxyResolver::prepare(const QList<QUrl>& urls, QObject* context,
                            std::function<void()> ready) const
{
    QList<QUrl> open;
    // Only targets not yet cached are collected, each key once. When nothing is left, ready is
    // still called, later, from context's event loop.
    if (askDesktop && !desktopAnswers.isNull() && !environmentNamesProxy()) {
        QStringList keys;
        const QMutexLocker lock(&desktopAnswers->mutex);
        for (const QUrl& url : urls) {
            const QString key = desktopKey(url);
            if (!desktopAnswers->byTarget.contains(key) && !keys.contains(key)) {
                keys << key;
                open << url;
            }
        }
    }
    if (open.isEmpty()) {
        QTimer::singleShot(0, context, std::move(ready));
        return;
    }
    // The worker captures a copy of the resolver and of the open list, so it reads nothing from
    // this object while it runs.
    const ProxyResolver resolver = *this;
    QThread* worker = QThread::create([resolver, open] {
        for (const QUrl& url : open) {
            resolver.fromDesktop(url);
        }
    });
    // ready runs in context's thread once the worker finishes, and not at all if context is gone
    // by then; the thread object then deletes itself.
    QObject::connect(worker, &QThread::finished, context, std::move(ready));
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

ProxyResolver::Choice ProxyResolver::fromDesktop(const QUrl& url) const
{
    if (!askDesktop || desktopAnswers.isNull()) {
        return Choice();
    }
    // A cached answer is returned as it stands, error included.
    const QString key = desktopKey(url);
    {
        const QMutexLocker lock(&desktopAnswers->mutex);
        const auto known = desktopAnswers->byTarget.constFind(key);
        if (known != desktopAnswers->byTarget.constEnd()) {
            return *known;
        }
    }
    // libproxy is asked outside the lock, so a slow query does not hold up threads reading other
    // answers.
    const Choice choice = askDesktopFor(url);
    const QMutexLocker lock(&desktopAnswers->mutex);
    // Asked twice at once, the first answer stays: one run never changes its mind.
    auto stored = desktopAnswers->byTarget.find(key);
    if (stored == desktopAnswers->byTarget.end()) {
        stored = desktopAnswers->byTarget.insert(key, choice);
    }
    return *stored;
}

ProxyResolver::Choice ProxyResolver::askDesktopFor(const QUrl& url) const
{
    Choice choice;
    pxProxyFactory* factory = desktopFactory();
    // Without a factory there is no list, and the empty Choice is returned.
    char** proxies = factory != nullptr
                         ? px_proxy_factory_get_proxies(factory, url.toEncoded().constData())
                         : nullptr;
    // libproxy lists the proxies to try in order; the first that we can use is taken.
    for (int i = 0; proxies != nullptr && proxies[i] != nullptr; ++i) {
        QString entry = QString::fromUtf8(proxies[i]);
        if (entry.startsWith(QLatin1String("direct://"))) {
            break;
        }
        // A desktop's "SOCKS host" means SOCKS5, with the proxy resolving names.
        if (entry.startsWith(QLatin1String("socks://"))) {
            entry.replace(0, 5, QStringLiteral("socks5h"));
        }
        choice =
            checked(QCoreApplication::translate("translation", "the desktop's proxy settings", "nc"),
                    entry, false);
        // A failing entry leaves its error in choice, so when no entry passes, the last entry's
        // error is returned.
        if (choice.error.isEmpty()) {
            break;
        }
    }
    if (proxies != nullptr) {
        px_proxy_factory_free_proxies(proxies);
    }
    return choice;
}

ProxyResolver::Choice ProxyResolver::checked(const QString& source, const QString& address,
                                             bool forStream) const
{
    Choice choice;
    choice.source = source;
    ProxyParts parts;
    if (!proxyParts(address, &parts)) {
        // The value itself may hold a password, so only the setting is named.
        choice.error = QCoreApplication::translate(
                           "translation", "The proxy setting %1 is not a proxy address.", "nc")
                           .arg(source);
        return choice;
    }
    // Transfers accept https proxies and streams do not. The checks run in this order (parse,
    // scheme, credentials) and stop at the first failure.
    const QStringList& usable = forStream ? streamSchemes : transferSchemes;
    if (!usable.contains(parts.scheme)) {
        QStringList names;
        for (const QString& scheme : usable) {
            names << scheme + QStringLiteral("://");
        }
        // The setting is named, as above; the scheme, which curl's parser keeps to letters,
        // digits, "+", "-" and ".", tells what is wrong with it.
        choice.error =
            QCoreApplication::translate(
                "translation",
                "The proxy setting %1 cannot be used: it names a %2:// proxy, and only %3 proxies "
                "are supported.",
                "nc")
                .arg(source, parts.scheme, names.join(QStringLiteral(", ")));
        return choice;
    }
    if (!parts.plainCredentials) {
        choice.error = QCoreApplication::translate("translation",
                                                   "The proxy setting %1 cannot be used: its user "
                                                   "name or password holds a control character.",
                                                   "nc")
                           .arg(source);
        return choice;
    }
    // The no_proxy list is attached to every accepted choice, desktop answers included.
    choice.address = address.trimmed();
    choice.noProxy = value("no_proxy", "NO_PROXY");
    return choice;
}

QString ProxyResolver::describe(const QString& address)
{
    // The text holds the scheme, the host and the port, with the default port filled in; any user
    // name or password is left out.
    ProxyParts parts;
    if (address.isEmpty() || !proxyParts(address, &parts)) {
        return QString();
    }
    QString host = parts.host;
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    // The address may come from a PAC script that the network handed out.
    return OutsideText::line(QStringLiteral("%1://%2:%3").arg(parts.scheme, host).arg(parts.port));
}
