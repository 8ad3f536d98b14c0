#pragma once

#include <QHash>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QStringList>
#include <QUrl>

// The proxy settings of the environment, read as curl reads them: http_proxy (lower case
// only, since HTTP_PROXY can be set by a web request in CGI programs), https_proxy, all_proxy
// and no_proxy (lower case first, then upper case). Both the update check and the download
// take their proxy from here, so that they never disagree.
class ProxyEnvironment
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

    // From the process environment.
    static ProxyEnvironment fromProcess();
    // From given variables (name to value), for tests and tools.
    static ProxyEnvironment fromVariables(const QHash<QString, QString>& variables);

    // For an HTTP transfer of url: http_proxy for http, https_proxy for https, else all_proxy.
    Choice forUrl(const QUrl& url) const;
    // For the update check's plain TCP stream to host: https_proxy, else all_proxy. It needs
    // a tunnel (CONNECT) or SOCKS5.
    Choice forStream(const QString& host) const;

    // True when no_proxy exempts host: "*", an exact name, or a domain given with or without
    // its leading dot ("example.com" and ".example.com" both cover "a.example.com").
    bool exempts(const QString& host) const;

    // "http://proxy:3128": scheme, host and port, never the credentials.
    static QString describe(const QNetworkProxy& proxy);
    // The proxy as libcurl takes it, with its credentials; empty for none.
    static QString address(const QNetworkProxy& proxy);

private:
    Choice parse(const QString& variable, const QString& value) const;
    QString value(const char* lower, const char* upper) const;

    QHash<QString, QString> variables;
};

// Hands QNetworkAccessManager the proxy that ProxyEnvironment chooses for each request.
class EnvironmentProxyFactory : public QNetworkProxyFactory
{
public:
    explicit EnvironmentProxyFactory(const ProxyEnvironment& environment);
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    ProxyEnvironment environment;
};
