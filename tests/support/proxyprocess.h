#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real proxy on 127.0.0.1 for the network tests: tinyproxy (HTTP and CONNECT) or
// microsocks (SOCKS5), started on a free port with a generated configuration and stopped
// with the object. Tests skip, naming the reason, when the program is not installed.
class ProxyProcess
{
public:
    enum class Kind { Http, Socks5 };

    explicit ProxyProcess(Kind kind);
    ~ProxyProcess();

    // Where the program lies; empty when it is not installed.
    static QString program(Kind kind);

    // Starts the proxy (with these credentials when user is not empty) and waits until it
    // accepts connections. False with the reason in *error otherwise.
    bool start(QString* error, const QString& user = QString(),
               const QString& password = QString());
    quint16 port() const { return listenPort; }
    // "http://127.0.0.1:port" or "socks5://127.0.0.1:port", with credentials when given.
    QString url(const QString& scheme = QString(), const QString& user = QString(),
                const QString& password = QString()) const;

    // Everything the proxy has logged so far; mark() remembers the end, since() returns what
    // came after it.
    QString log();
    void mark();
    QString since();

private:
    Kind kind;
    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString output;
    int marked = 0;
};
