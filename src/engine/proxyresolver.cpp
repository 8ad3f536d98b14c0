/*
 * Chooses the proxy for each connection. The environment variables come first, read through value,
 * which prefers the lower-case spelling. Next, no_proxy exemptions are checked. Last, libproxy is
 * asked for the desktop's answer, cached per scheme, host and port. parse turns a setting into a
 * QNetworkProxy, or into an error that names only where the setting came from. describe and
 * address write a proxy back out as text. Copies of a resolver share one cache of desktop answers
 * through the shared pointer, so an answer found through one copy serves them all.
 */
#include "proxyresolver.h"

#include <proxy.h>

#include <QCoreApplication>
#include <QMutex>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace {

// fromProcess copies only these names, so a variable missing from this list is never seen, even
// where value asks for it.
const char* const knownVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// curl's port for a proxy address that names none.
const quint16 defaultProxyPort = 1080;

// Makes hosts comparable: "[::1]" becomes "::1", and "Example.COM." becomes "example.com".
QString normalisedHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    while (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    return host;
}

// libproxy's factory loads its plug-ins once; it may be asked from any thread.
pxProxyFactory* desktopFactory()
{
    // Created on the first call; the static's initialisation runs once, even when first calls
    // race. It may be null, and fromDesktop allows for that.
    static pxProxyFactory* factory = px_proxy_factory_new();
    return factory;
}

} // namespace

ProxyResolver ProxyResolver::fromProcess()
{
    const QProcessEnvironment process = QProcessEnvironment::systemEnvironment();
    QHash<QString, QString> found;
    for (const char* name : knownVariables) {
        const QString key = QString::fromLatin1(name);
        // A variable set but empty is still copied, and value later treats it as unset, because it
        // trims and tests for empty.
        if (process.contains(key)) {
            found.insert(key, process.value(key));
        }
    }
    ProxyResolver result = fromVariables(found);
    // Only a resolver built from the process asks the desktop. fromVariables leaves this false, so
    // its lookups never reach libproxy.
    result.askDesktop = true;
    return result;
}

ProxyResolver ProxyResolver::fromVariables(const QHash<QString, QString>& variables)
{
    ProxyResolver result;
    result.variables = variables;
    // The cache is created even though a resolver built here never asks the desktop, so
    // fromProcess's copy starts with an empty cache of its own.
    result.desktopAnswers.reset(new QHash<QString, Choice>);
    return result;
}

QString ProxyResolver::value(const char* lower, const char* upper) const
{
    const QString low = variables.value(QString::fromLatin1(lower)).trimmed();
    // With https_proxy set to "  " and HTTPS_PROXY set to "p:8080", the lower case trims to empty
    // and "p:8080" is returned. A null upper means only the lower-case spelling is read.
    if (!low.isEmpty() || upper == nullptr) {
        return low;
    }
    return variables.value(QString::fromLatin1(upper)).trimmed();
}

bool ProxyResolver::exempts(const QString& rawHost) const
{
    const QString list = value("no_proxy", "NO_PROXY");
    if (list.isEmpty()) {
        return false;
    }
    const QString host = normalisedHost(rawHost);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = list.split(separators, Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry == QLatin1String("*")) {
            return true;
        }
        entry = normalisedHost(entry);
        // Leading dots go, so ".example.com" and "example.com" are the same entry. The
        // dot-prefixed suffix test below then matches "a.example.com" but not "badexample.com".
        while (entry.startsWith(QLatin1Char('.'))) {
            entry.remove(0, 1);
        }
        if (entry.isEmpty()) {
            continue;
        }
        if (host == entry || host.endsWith(QLatin1Char('.') + entry)) {
            return true;
        }
    }
    return false;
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
        // The variable named in errors follows the same choice value made, so the message names
        // the spelling actually read.
        variable = variables.value(QStringLiteral("https_proxy")).trimmed().isEmpty()
                       ? QStringLiteral("HTTPS_PROXY")
                       : QStringLiteral("https_proxy");
    }
    // A scheme other than http or https reaches this point with nothing chosen, and takes
    // all_proxy.
    if (setting.isEmpty()) {
        setting = value("all_proxy", "ALL_PROXY");
        variable = variables.value(QStringLiteral("all_proxy")).trimmed().isEmpty()
                       ? QStringLiteral("ALL_PROXY")
                       : QStringLiteral("all_proxy");
    }
    // An exempt host goes direct even when the chosen setting could not be parsed, as parse is
    // never reached.
    if (exempts(url.host())) {
        return Choice();
    }
    if (setting.isEmpty()) {
        // Any proxy variable, even one for another scheme, keeps the desktop out. With only
        // http_proxy set, an https url finds no setting here and goes direct.
        return environmentNamesProxy() ? Choice() : fromDesktop(url);
    }
    return parse(variable, setting);
}

ProxyResolver::Choice ProxyResolver::forStream(const QString& host, quint16 port) const
{
    QString variable = QStringLiteral("https_proxy");
    QString setting = value("https_proxy", "HTTPS_PROXY");
    if (setting.isEmpty()) {
        variable = QStringLiteral("all_proxy");
        setting = value("all_proxy", "ALL_PROXY");
    }
    if (exempts(host)) {
        return Choice();
    }
    if (setting.isEmpty()) {
        if (environmentNamesProxy()) {
            return Choice();
        }
        // The desktop is asked as for an https transfer to host and port, the same question forUrl
        // asks for https.
        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setHost(host);
        url.setPort(port);
        return fromDesktop(url);
    }
    return parse(variable, setting);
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

ProxyResolver::Choice ProxyResolver::fromDesktop(const QUrl& url) const
{
    if (!askDesktop || desktopAnswers.isNull()) {
        return Choice();
    }
    const QString key =
        url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') +
        QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    const auto known = desktopAnswers->constFind(key);
    if (known != desktopAnswers->constEnd()) {
        return *known;
    }
    Choice choice;
    pxProxyFactory* factory = desktopFactory();
    // With no factory, the loop below is skipped and a direct choice is cached.
    char** proxies = factory != nullptr
                         ? px_proxy_factory_get_proxies(factory, url.toEncoded().constData())
                         : nullptr;
    // libproxy lists the proxies to try in order; the first that we can use is taken.
    for (int i = 0; proxies != nullptr && proxies[i] != nullptr; ++i) {
        QString entry = QString::fromUtf8(proxies[i]);
        // Entries after a direct one are never tried. If an unusable entry came before it, that
        // entry's error is what is returned.
        if (entry.startsWith(QLatin1String("direct://"))) {
            break;
        }
        // A desktop's "SOCKS host" means SOCKS5, with the proxy resolving names.
        if (entry.startsWith(QLatin1String("socks://"))) {
            entry.replace(0, 5, QStringLiteral("socks5h"));
        }
        choice =
            parse(QCoreApplication::translate("translation", "the desktop's proxy settings", "nc"),
                  entry);
        // An unusable entry moves on to the next. When none can be used, the last entry's error is
        // kept.
        if (choice.error.isEmpty()) {
            break;
        }
    }
    if (proxies != nullptr) {
        px_proxy_factory_free_proxies(proxies);
    }
    // Errors and direct answers are cached as well. The const method can insert because the cache
    // sits behind a pointer.
    desktopAnswers->insert(key, choice);
    return choice;
}

ProxyResolver::Choice ProxyResolver::parse(const QString& variable, const QString& value) const
{
    // As curl does, an address without a scheme is an HTTP proxy.
    const QString text =
        value.contains(QLatin1String("://")) ? value : QStringLiteral("http://") + value;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    Choice choice;
    if (!url.isValid() || url.host().isEmpty()) {
        // The value itself may hold a password, so only the variable is named.
        choice.error = QCoreApplication::translate(
                           "translation", "The proxy setting %1 is not a proxy address.", "nc")
                           .arg(variable);
        return choice;
    }
    QNetworkProxy proxy;
    if (scheme == QLatin1String("http")) {
        proxy.setType(QNetworkProxy::HttpProxy);
    } else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        proxy.setType(QNetworkProxy::Socks5Proxy);
        // describe reads this capability back to tell socks5 from socks5h.
        if (scheme == QLatin1String("socks5")) {
            // socks5:// resolves names here; socks5h:// lets the proxy resolve them.
            proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
        }
    } else {
        // The text names the scheme and host only, leaving out any credentials in the value.
        choice.error = QCoreApplication::translate(
                           "translation",
                           "The proxy %1 given in %2 cannot be used: only http://, socks5:// "
                           "and socks5h:// proxies are supported.",
                           "nc")
                           .arg(QStringLiteral("%1://%2").arg(scheme, url.host()), variable);
        return choice;
    }
    proxy.setHostName(url.host());
    proxy.setPort(static_cast<quint16>(url.port(defaultProxyPort)));
    // Credentials are stored decoded, and address encodes them again.
    proxy.setUser(url.userName(QUrl::FullyDecoded));
    proxy.setPassword(url.password(QUrl::FullyDecoded));
    choice.proxy = proxy;
    return choice;
}

QString ProxyResolver::describe(const QNetworkProxy& proxy)
{
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::Socks5Proxy:
        scheme = proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability)
                     ? QStringLiteral("socks5h")
                     : QStringLiteral("socks5");
        break;
    case QNetworkProxy::NoProxy:
        return QString();
    // An HTTP proxy, and any other type, is written as http.
    default:
        scheme = QStringLiteral("http");
        break;
    }
    QString host = proxy.hostName();
    if (host.contains(QLatin1Char(':'))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    return QStringLiteral("%1://%2:%3").arg(scheme, host).arg(proxy.port());
}

QString ProxyResolver::address(const QNetworkProxy& proxy)
{
    const QString plain = describe(proxy);
    // Without a user, no credentials are written, even if a password is set.
    if (plain.isEmpty() || proxy.user().isEmpty()) {
        return plain;
    }
    // Encoded so that characters such as '@' or ':' in a name cannot end the credentials early,
    // e.g. user "a@b" becomes "a%40b".
    const QString credentials =
        QString::fromLatin1(QUrl::toPercentEncoding(proxy.user()) + ':' +
                            QUrl::toPercentEncoding(proxy.password()) + '@');
    const int afterScheme = plain.indexOf(QLatin1String("://")) + 3;
    return plain.left(afterScheme) + credentials + plain.mid(afterScheme);
}
