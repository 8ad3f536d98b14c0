/*
 * Starts tinyproxy or microsocks as a child process on a loopback port that was found free just
 * before. tinyproxy gets a config file written into a temporary directory, while microsocks gets
 * its options on the command line. The loopback port is then polled until it accepts a TCP
 * connection. url builds the address tests hand to clients, and log, mark and since read what the
 * proxy wrote, so a test can look at only the lines one step produced. port and url mean something
 * only after start succeeds; the destructor ends the process.
 */
#include "proxyprocess.h"

#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// Listening on port 0 lets the system pick a port, which is read and then released when probe goes
// out of scope; the result is 0 if listening fails.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

} // namespace

ProxyProcess::ProxyProcess(Kind kind) : kind(kind) {}

ProxyProcess::~ProxyProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

// PATH is searched first, then /usr/sbin and /usr/bin, which a test's PATH may lack.
QString ProxyProcess::program(Kind kind)
{
    const QString name =
        kind == Kind::Http ? QStringLiteral("tinyproxy") : QStringLiteral("microsocks");
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    }
    return found;
}

bool ProxyProcess::start(QString* error, const QString& user, const QString& password)
{
    const QString path = program(kind);
    if (path.isEmpty()) {
        *error = kind == Kind::Http ? QStringLiteral("tinyproxy is not installed")
                                    : QStringLiteral("microsocks is not installed");
        return false;
    }
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary directory for the proxy");
        return false;
    }
    // The port is free a moment before the proxy takes it; another taker is unlikely on a
    // test machine, and the wait below notices it.
    listenPort = freePort();
    QStringList arguments;
    if (kind == Kind::Http) {
        // tinyproxy takes its port, listen address, allowed client and log file from this text;
        // the log goes into dir so log() can read it back.
        QByteArray config = "Port " + QByteArray::number(listenPort) +
                            "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 50\n"
                            "Allow 127.0.0.1\nLogFile \"" +
                            dir.filePath(QStringLiteral("proxy.log")).toLocal8Bit() + "\"\n";
        if (!user.isEmpty()) {
            // The user and password are written as given, separated by one space.
            config += "BasicAuth " + user.toLocal8Bit() + ' ' + password.toLocal8Bit() + '\n';
        }
        QFile file(dir.filePath(QStringLiteral("tinyproxy.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
            *error = QStringLiteral("cannot write %1").arg(file.fileName());
            return false;
        }
        file.close();
        // -d keeps tinyproxy in the foreground, so QProcess tracks the proxy itself.
        arguments << QStringLiteral("-d") << QStringLiteral("-c") << file.fileName();
    } else {
        // microsocks takes its listen address, port and optional credentials as arguments.
        arguments << QStringLiteral("-i") << QStringLiteral("127.0.0.1") << QStringLiteral("-p")
                  << QString::number(listenPort);
        if (!user.isEmpty()) {
            arguments << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
        }
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, arguments);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("%1 could not be started: %2").arg(path, process.errorString());
        return false;
    }
    // The lambda also returns true when the process has died, so the wait ends at once; the state
    // check afterwards tells this apart from success. Each round tries a TCP connect for up to 200
    // ms, and qWaitFor gives up after 10 s.
    const bool accepting = QTest::qWaitFor(
        [this] {
            if (process.state() != QProcess::Running) {
                return true;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, listenPort);
            return probe.waitForConnected(200);
        },
        10000);
    if (!accepting || process.state() != QProcess::Running) {
        *error = QStringLiteral("%1 does not accept connections on port %2: %3")
                     .arg(path)
                     .arg(listenPort)
                     .arg(QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    // Sets the baseline, so since() called after start leaves out the startup lines.
    mark();
    return true;
}

QString ProxyProcess::url(const QString& scheme, const QString& user, const QString& password) const
{
    const QString prefix = !scheme.isEmpty()    ? scheme
                           : kind == Kind::Http ? QStringLiteral("http")
                                                : QStringLiteral("socks5");
    const QString credentials = user.isEmpty() ? QString() : user + ':' + password + '@';
    return prefix + QStringLiteral("://") + credentials +
           QStringLiteral("127.0.0.1:%1").arg(listenPort);
}

// The process output is drained into output on every call; for HTTP the whole log file is read
// back each time instead, and for SOCKS5 the collected output is returned.
QString ProxyProcess::log()
{
    output += QString::fromLocal8Bit(process.readAll());
    if (kind == Kind::Http) {
        QFile file(dir.filePath(QStringLiteral("proxy.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }
    return output;
}

void ProxyProcess::mark()
{
    // Counts the characters logged so far; since() returns the text from that offset, which relies
    // on the log only growing.
    marked = log().size();
}

QString ProxyProcess::since()
{
    return log().mid(marked);
}
