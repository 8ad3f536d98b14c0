// velk-update-server: answers update checks and serves packages; runs as a service.

#include "repository.h"
#include "updateserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#ifdef VELK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Tells systemd how the service stands; nothing without it.
void notifySystemd(const char* state)
{
#ifdef VELK_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    Q_UNUSED(state);
#endif
}

// Every check is a connection: the soft limit of open files (often 1024) would cap the
// server far below what it can take.
void raiseOpenFileLimit()
{
    // Raising the soft limit up to the hard limit needs no privilege. A failing getrlimit or
    // setrlimit is ignored, and the server runs with the limit it already had.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Accepts only a whole number from min to max inclusive; for example, with min 1, "0" fails. On
// failure *value is left untouched, so callers must not rely on it.
bool parseCount(const QString& text, int min, int max, int* value)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < min || n > max) {
        return false;
    }
    *value = n;
    return true;
}

// toUInt refuses a sign, so "-1" fails here just as "65536" does; 0 passes and means any free port
// for the listening ports.
bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535) {
        return false;
    }
    *port = static_cast<quint16>(value);
    return true;
}

// The options of the command line, in the order --help lists them.
struct ServerOptions
{
    // The default binds only the loopback address, so other hosts cannot reach the server unless
    // --listen names another address.
    const QCommandLineOption listen{QStringLiteral("listen"),
                                    QStringLiteral("address to bind (default 127.0.0.1)"),
                                    QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1")};
    const QCommandLineOption queryPort{QStringLiteral("query-port"),
                                       QStringLiteral("TCP port for queries, 0 = any free one "
                                                      "(default 0)"),
                                       QStringLiteral("PORT"), QStringLiteral("0")};
    const QCommandLineOption httpPort{QStringLiteral("http-port"),
                                      QStringLiteral("HTTP port for packages, 0 = any free one "
                                                     "(default 0)"),
                                      QStringLiteral("PORT"), QStringLiteral("0")};
    const QCommandLineOption linkHost{QStringLiteral("link-host"),
                                      QStringLiteral("host written into package links (default: "
                                                     "the listen address)"),
                                      QStringLiteral("HOST")};
    // The value handed to the server defaults to 0, which the help text describes as falling back
    // to the HTTP port.
    const QCommandLineOption linkPort{QStringLiteral("link-port"),
                                      QStringLiteral("port written into package links, for "
                                                     "packages served by another web server "
                                                     "from the same directory (default: the "
                                                     "HTTP port)"),
                                      QStringLiteral("PORT"), QStringLiteral("0")};
    const QCommandLineOption portFile{QStringLiteral("port-file"),
                                      QStringLiteral("also write \"ports QUERY HTTP\" to FILE"),
                                      QStringLiteral("FILE")};
    const QCommandLineOption workers{QStringLiteral("workers"),
                                     QStringLiteral("threads answering checks, 0 = one per core "
                                                    "(default 0)"),
                                     QStringLiteral("N"), QStringLiteral("0")};
    const QCommandLineOption accessLog{QStringLiteral("access-log"),
                                       QStringLiteral("append one line per check to FILE (\"-\": "
                                                      "standard error): time, peer, each "
                                                      "component with its version and what was "
                                                      "offered, seconds taken"),
                                       QStringLiteral("FILE")};
    const QCommandLineOption drainDelay{QStringLiteral("drain-delay"),
                                        QStringLiteral("on SIGTERM, answer checks this long "
                                                       "while /health says \"draining\", so a "
                                                       "balancer moves away first (default 0)"),
                                        QStringLiteral("MS"), QStringLiteral("0")};
    const QCommandLineOption timeout{QStringLiteral("timeout"),
                                     QStringLiteral("a check connection is closed this long after "
                                                    "it opened, answered or not; at most 60000 "
                                                    "(default 10000)"),
                                     QStringLiteral("MS"), QStringLiteral("10000")};
    const QCommandLineOption watch{QStringLiteral("watch"),
                                   QStringLiteral("also read the repository again by itself a "
                                                  "second after its directory last changed")};
    const QCommandLineOption maxConnections{QStringLiteral("max-connections"),
                                            QStringLiteral("check connections open at once; "
                                                           "more wait in the listen queue "
                                                           "(default 20000)"),
                                            QStringLiteral("N"), QStringLiteral("20000")};
};

void describe(QCommandLineParser& parser, const ServerOptions& o)
{
    parser.setApplicationDescription(QStringLiteral(
        "Answers update queries for the components described in REPOSITORY (*.component files) "
        "and serves their package files over HTTP, with /health and /metrics beside them. "
        "Prints \"ports QUERY HTTP\" on standard output once listening; logs refused checks "
        "and HTTP requests on standard error. SIGHUP reads the repository again (a broken one "
        "leaves the old one serving); SIGTERM stops taking checks, finishes those taken and "
        "exits."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("REPOSITORY"),
                                 QStringLiteral("directory of descriptions and packages"));
    // Every option declared in ServerOptions is registered here. An option left out of this list
    // would make parser.value and isSet reject it.
    parser.addOptions({o.listen, o.queryPort, o.httpPort, o.linkHost, o.linkPort, o.portFile,
                       o.workers, o.accessLog, o.drainDelay, o.timeout, o.maxConnections, o.watch});
}

bool readSettings(const QCommandLineParser& parser, const ServerOptions& o, QTextStream& err,
                  UpdateServer::Settings* settings, int* drainMs)
{
    // QHostAddress takes only IPv4 or IPv6 literals, so a host name such as "localhost" is refused
    // here.
    if (!settings->address.setAddress(parser.value(o.listen))) {
        err << "velk-update-server: --listen " << parser.value(o.listen) << ": not an address\n";
        return false;
    }
    // The three ports are parsed in turn, and the first bad one stops the chain. Any ports already
    // stored don't matter, because main exits with status 2.
    if (!parsePort(parser.value(o.queryPort), &settings->queryPort) ||
        !parsePort(parser.value(o.httpPort), &settings->httpPort) ||
        !parsePort(parser.value(o.linkPort), &settings->linkPort)) {
        err << "velk-update-server: ports must be numbers from 0 to 65535\n";
        return false;
    }
    // With no --link-host given, this stores an empty string and leaves the choice of link host to
    // the server.
    settings->linkHost = parser.value(o.linkHost);
    // Each value must fall in its inclusive range: workers 0–1024, drain delay 0–3600000 ms,
    // timeout 1–60000 ms, connections 1–10000000. For example, "--timeout 60000" passes and
    // "--timeout 60001" fails.
    if (!parseCount(parser.value(o.workers), 0, 1024, &settings->workers) ||
        !parseCount(parser.value(o.drainDelay), 0, 3600000, drainMs) ||
        !parseCount(parser.value(o.timeout), 1, 60000, &settings->idleMs) ||
        !parseCount(parser.value(o.maxConnections), 1, 10000000, &settings->maxConnections)) {
        err << "velk-update-server: --workers, --drain-delay, --timeout and --max-connections "
               "take whole numbers in their ranges (see --help)\n";
        return false;
    }
    return true;
}

bool openAccessLog(const QCommandLineParser& parser, const ServerOptions& o, QTextStream& err,
                   UpdateServer::Settings* settings)
{
    if (!parser.isSet(o.accessLog)) {
        return true;
    }
    const QString path = parser.value(o.accessLog);
    // "-" reuses standard error without opening anything. Any other path is opened for appending,
    // so lines from successive runs accumulate. The file is created with mode 0640 as reduced by
    // the umask.
    settings->accessLogFd = path == QLatin1String("-")
                                ? STDERR_FILENO
                                : ::open(QFile::encodeName(path).constData(),
                                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (settings->accessLogFd < 0) {
        err << "velk-update-server: --access-log " << path << ": cannot open ("
            << QString::fromLocal8Bit(strerror(errno)) << ")\n";
        return false;
    }
    return true;
}

// The signals are taken through a descriptor in the event loop; blocked before any
// thread starts, so no worker takes one. -1 when there is no descriptor.
int takeSignals(QTextStream& err)
{
    // SIGTERM and SIGINT both lead to draining, and SIGHUP leads to a reload; see the handler in
    // main.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    // New threads inherit the signal mask of the thread that creates them. Blocking here, before
    // the server starts anything, keeps all three signals pending for the descriptor instead of
    // running their default action, which would end the process at once.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Non-blocking, so the read loop in main stops with EAGAIN as soon as the queue is empty
    // rather than stalling the event loop.
    const int signalFd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) {
        err << "velk-update-server: cannot take signalFd (" << strerror(errno) << ")\n";
        return -1;
    }
    return signalFd;
}

// Tells where the server listens: the port file, the log and standard output.
bool announce(const UpdateServer& server, const QCommandLineParser& parser, const ServerOptions& o,
              const QString& repository, qsizetype componentCount,
              const UpdateServer::Settings& settings, QTextStream& err)
{
    // This uses the ports the server actually bound, so a requested 0 appears as the chosen
    // number, e.g. "ports 40123 8080".
    const QByteArray ports = "ports " + QByteArray::number(server.queryPort()) + ' ' +
                             QByteArray::number(server.httpPort()) + '\n';
    if (parser.isSet(o.portFile)) {
        // QSaveFile writes to a temporary file and renames it on commit, so a process watching
        // FILE never sees a partial line. On any failure the temporary file is discarded.
        QSaveFile file(parser.value(o.portFile));
        if (!file.open(QIODevice::WriteOnly) || file.write(ports) != ports.size() ||
            !file.commit()) {
            err << "velk-update-server: " << parser.value(o.portFile) << ": cannot write ("
                << file.errorString() << ")\n";
            return false;
        }
    }
    err << QDateTime::currentDateTime().toString(Qt::ISODate) << " serving " << repository << " ("
        << componentCount << " components) on " << settings.address.toString()
        << ": queries on port " << server.queryPort() << " (" << server.workerCount()
        << " workers), HTTP on port " << server.httpPort() << Qt::endl;
    // Standard output carries only this line and is flushed at once, so a parent reading it
    // through a pipe gets it without waiting for buffering.
    QTextStream out(stdout);
    out << ports;
    out.flush();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before parser.process, QSocketNotifier and app.exec.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velk-update-server"));
    QTextStream err(stderr);

    QCommandLineParser parser;
    const ServerOptions o;
    describe(parser, o);
    // process() handles --help itself, and it also handles unknown options, ending the program
    // before the checks below.
    parser.process(app);

    // Exit status 2 marks a usage error and 1 a failure at run time, as in the returns below.
    if (parser.positionalArguments().size() != 1) {
        err << "velk-update-server: give exactly one repository directory (see --help)\n";
        return 2;
    }
    const QString repository = parser.positionalArguments().first();

    UpdateServer::Settings settings;
    int drainMs = 0;
    if (!readSettings(parser, o, err, &settings, &drainMs)) {
        return 2;
    }
    if (!openAccessLog(parser, o, err, &settings)) {
        return 1;
    }
    // Raised before the server starts listening, so the higher limit already applies to its first
    // connection.
    raiseOpenFileLimit();

    // Signals are blocked before the repository loads and the server is built, so no thread it
    // creates can receive them.
    const int signalFd = takeSignals(err);
    if (signalFd < 0) {
        return 1;
    }

    QList<RepositoryComponent> components;
    QString error;
    // A repository that fails to load ends the program before any socket is opened.
    if (!Repository::load(repository, &components, &error)) {
        err << "velk-update-server: " << error << "\n";
        return 1;
    }

    UpdateServer server(repository, components);
    const auto say = [](const QString& line) {
        QTextStream log(stderr);
        log << QDateTime::currentDateTime().toString(Qt::ISODate) << ' ' << line << Qt::endl;
    };
    // With the server as context, a line emitted from another thread is queued and written from
    // the server's thread. Each call builds its own stream and flushes it with endl.
    QObject::connect(&server, &UpdateServer::logLine, &server, say);
    // The exit code 0 given here becomes the return value of app.exec() below, and so the process
    // status.
    QObject::connect(&server, &UpdateServer::drained, &app, [&] {
        say(QStringLiteral("every accepted check answered; exiting"));
        QCoreApplication::exit(0);
    });
    // The notifier fires only once app.exec() runs its loop. A signal that arrives earlier stays
    // queued in the descriptor and is read then.
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &server, [&] {
        signalfd_siginfo info{};
        // Each read takes one whole signalfd_siginfo record, and the loop drains every queued
        // record in one activation. Two SIGHUPs that arrive before a read are merged by the kernel
        // into one.
        while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            // Only SIGHUP reloads; SIGTERM and SIGINT both go to the drain branch.
            if (info.ssi_signo == SIGHUP) {
                // The systemd state stays at reloading until reloadAndLog returns, and is then set
                // back to ready.
                notifySystemd("RELOADING=1");
                server.reloadAndLog();
                notifySystemd("READY=1");
            } else {
                // With drainMs 5000 the line reads "draining: no new checks after 5000 ms,
                // finishing those taken". With 0, the delay clause is left out.
                say(QStringLiteral("draining: no new checks%1, finishing those taken")
                        .arg(drainMs > 0 ? QStringLiteral(" after %1 ms").arg(drainMs)
                                         : QString()));
                notifySystemd("STOPPING=1");
                server.drain(drainMs);
            }
        }
    });
    // Signal handling is wired up before listening, so a signal that comes during startup is
    // handled once the loop runs.
    if (!server.listen(settings, &error)) {
        err << "velk-update-server: " << error << "\n";
        return 1;
    }

    // 1000 ms is the one-second quiet period that the --watch help text promises.
    if (parser.isSet(o.watch)) {
        server.watchRepository(1000);
    }

    // announce runs after listen so it can report the bound ports. If it fails, main returns and
    // the server is torn down.
    if (!announce(server, parser, o, repository, components.size(), settings, err)) {
        return 1;
    }
    // Readiness is reported only after the ports are bound and announced, so systemd counts the
    // service as started only once it can be reached.
    notifySystemd("READY=1");

    return app.exec();
}
