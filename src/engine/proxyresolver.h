#pragma once

#include <QHash>
#include <QNetworkProxy>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

// The one place that decides which proxy a connection of the updater takes, downloads and
// the update check's TCP stream alike, so that they never disagree.
//
// The environment comes first, read as curl reads it: http_proxy (lower case only, since
// HTTP_PROXY can be set by a web request in CGI programs), https_proxy, all_proxy and
// no_proxy (lower case first, then upper case). When it names no proxy, the desktop decides
// through libproxy: GNOME's and KDE's proxy settings, a PAC file or WPAD, where libproxy's
// plug-ins for them are installed. (libproxy's own reading of the variables differs from
// curl's: it takes http_proxy for https and ignores all_proxy, so the variables are not left
// to it.)
class ProxyResolver
{
public:
    // What one connection is to use. A setting that cannot be used (an unknown scheme, no
    // host) is kept as an error instead of being passed over silently.
    struct Choice
    {
        QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        QString error; // non-empty: the setting named in it cannot be used
        bool isDirect() const { return proxy.type() == QNetworkProxy::NoProxy; }
    };

    // From the process environment, and from the desktop where the environment names none.
    static ProxyResolver fromProcess();
    // From given variables (name to value) only, for tests and tools.
    static ProxyResolver fromVariables(const QHash<QString, QString>& variables);

    // For an HTTP transfer of url: http_proxy for http, https_proxy for https, else all_proxy;
    // else the desktop's proxy for url.
    Choice forUrl(const QUrl& url) const;
    // For the update check's plain TCP stream to host: https_proxy, else all_proxy, else the
    // desktop's proxy for https to host. It needs a tunnel (CONNECT) or SOCKS5.
    Choice forStream(const QString& host, quint16 port) const;

    // True when no_proxy exempts host: "*", an exact name, or a domain given with or without
    // its leading dot ("example.com" and ".example.com" both cover "a.example.com").
    bool exempts(const QString& host) const;

    // "http://proxy:3128": scheme, host and port, never the credentials.
    static QString describe(const QNetworkProxy& proxy);
    // The proxy as libcurl takes it, with its credentials; empty for none.
    static QString address(const QNetworkProxy& proxy);

private:
    Choice parse(const QString& setting, const QString& value) const;
    QString value(const char* lower, const char* upper) const;
    bool environmentNamesProxy() const;
    Choice fromDesktop(const QUrl& url) const;

    QHash<QString, QString> variables;
    bool askDesktop = false;
    // One answer per scheme, host and port for the whole run: libproxy may run a PAC script
    // or a helper for each question, and one run should not change its mind.
    QSharedPointer<QHash<QString, Choice>> desktopAnswers;
};
