#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QObject;

// The one place that decides which proxy a connection of the updater takes, downloads and
// the update check's TCP stream alike, so that they never disagree.
//
// The environment comes first, chosen as curl chooses: http_proxy (lower case only, since
// HTTP_PROXY can be set by a web request in CGI programs) for http, https_proxy for https,
// all_proxy for the rest (lower case first, then upper case). When it names no proxy, the
// desktop decides through libproxy: GNOME's and KDE's proxy settings, a PAC file or WPAD,
// where libproxy's plug-ins for them are installed. (libproxy's own reading of the variables
// differs from curl's: it takes http_proxy for https and ignores all_proxy, so the variables
// are not left to it.)
//
// The proxy's address and no_proxy are handed to libcurl as they were set: libcurl parses
// them, applies no_proxy and speaks to the proxy. Here an address is only checked, with
// libcurl's own URL parser, for a scheme that the connection can use, so that a setting that
// cannot work is named before anything is sent.
class ProxyResolver
{
public:
    // What one connection is to use.
    struct Choice
    {
        QString address; // the proxy as set, credentials included; empty: direct
        QString noProxy; // the hosts that go direct, as no_proxy lists them
        QString source;  // where it was set: a variable's name, or the desktop
        QString error;   // non-empty: the setting cannot be used, and why
        bool isDirect() const { return address.isEmpty(); }
    };

    // From the process environment, and from the desktop where the environment names none.
    static ProxyResolver fromProcess();
    // From given variables (name to value) only, for tests and tools.
    static ProxyResolver fromVariables(const QHash<QString, QString>& variables);

    // For an HTTP transfer of url: http_proxy for http, https_proxy for https, else all_proxy;
    // else the desktop's proxy for url.
    Choice forUrl(const QUrl& url) const;
    // For the update check's plain TCP stream to host: https_proxy, else all_proxy, else the
    // desktop's proxy for https to host. It needs a tunnel (CONNECT) or SOCKS5, and bytes
    // that reach the socket as the server sent them, so a proxy spoken to over TLS is refused.
    Choice forStream(const QString& host, quint16 port) const;

    // Asks the desktop about every url on a worker thread, so that a PAC script or WPAD never
    // holds up the windows, then calls ready in context's thread (never before returning, and
    // not at all once context is gone). forUrl() and forStream() for these URLs then answer
    // at once.
    void prepare(const QList<QUrl>& urls, QObject* context, std::function<void()> ready) const;

    // "http://proxy:3128": scheme, host and port, never the credentials; empty when address
    // is not a URL.
    static QString describe(const QString& address);

private:
    struct DesktopAnswers;

    QString value(const char* lower, const char* upper) const;
    bool environmentNamesProxy() const;
    Choice fromDesktop(const QUrl& url) const;
    Choice askDesktopFor(const QUrl& url) const;
    Choice checked(const QString& source, const QString& address, bool forStream) const;

    QHash<QString, QString> variables;
    bool askDesktop = false;
    // One answer per scheme, host and port for the whole run: libproxy may run a PAC script
    // or a helper for each question, and one run should not change its mind.
    // Shared by the copies of one resolver, and filled from a worker thread by prepare().
    QSharedPointer<DesktopAnswers> desktopAnswers;
};
