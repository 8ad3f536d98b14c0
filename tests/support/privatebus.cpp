/*
 * Runs a private dbus-daemon from a generated config in a temporary directory, reads the address
 * it prints, and opens a named Qt connection to that address. python-dbusmock templates are then
 * started as child processes whose environment points both the session and the system bus at that
 * address, and startTemplate waits until each one owns its bus name. start must succeed before
 * startTemplate, connection or calls, since all of them use busAddress. The mock processes are
 * kept in a list by bus name, so stopTemplate and the destructor can end them. The destructor
 * drops the connection first, then the mocks, then the daemon.
 */
#include "privatebus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

namespace {

// Milliseconds allowed for the daemon to print its address, for a template to take its name, and
// for each Python probe.
const int startMs = 15000;

// The Python that has python-dbusmock: the system's, which the Debian package serves, before
// whatever stands first on PATH.
QString pythonWithDbusmock()
{
    // The system interpreter is tried first and the one on PATH second, which may be the same
    // file. Each candidate runs "import dbusmock", and the first that exits normally with code 0
    // wins.
    for (const QString& candidate :
         {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable("python3")}) {
        // findExecutable gives an empty string when python3 is not on PATH.
        if (candidate.isEmpty() || !QFile::exists(candidate)) {
            continue;
        }
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import dbusmock")});
        if (probe.waitForFinished(startMs) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0) {
            return candidate;
        }
    }
    // Empty means neither interpreter has the module; missingTools reports this as the cause.
    return QString();
}

// Any user may connect (a test's updater may run as another user); the socket's own
// directory decides who reaches it.
const char* const busConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// Gives the process five seconds after terminate, then kills it and waits up to five more; a
// process that is not running is left alone.
void stop(QProcess* process)
{
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

} // namespace

PrivateBus::PrivateBus() = default;

PrivateBus::~PrivateBus()
{
    // connectionName stays empty until start got an address, so a bus that never started leaves
    // Qt's connection registry untouched.
    if (!connectionName.isEmpty()) {
        QDBusConnection::disconnectFromBus(connectionName);
    }
    // The mocks end before the daemon they are connected to.
    for (auto& mock : mocks) {
        stop(mock.second);
        delete mock.second;
    }
    if (daemon) {
        stop(daemon.get());
    }
}

// Each tool is checked in turn and only the first one missing is reported.
QString PrivateBus::missingTools()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
    }
    if (pythonWithDbusmock().isEmpty()) {
        return QStringLiteral("python-dbusmock is not installed (Debian package python3-dbusmock)");
    }
    return QString();
}

bool PrivateBus::start(QString* error)
{
    // The QTemporaryDir is created with the object and is invalid when that failed.
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary directory for the bus");
        return false;
    }
    // Reachable, not listable, by other users.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ExeGroup | QFile::ExeOther);
    // The %1 in busConfig becomes a socket inside dir, so each object gets its own address.
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    // write returns -1 on failure, which ends start with the file's error text.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QString::fromLatin1(busConfig).arg(dir.filePath("socket")).toUtf8()) < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(config, file.errorString());
        return false;
    }
    file.close();
    daemon = std::make_unique<QProcess>();
    // Its complaints (an fd limit it may not raise) are no test's business; they are shown
    // only when it fails.
    daemon->start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")});
    // Waits until a whole line is ready (the printed address ends with a newline), the daemon
    // exits, or 15 s pass. qMax keeps the timeout at least 1, because a remaining time of 0 or -1
    // passed to waitForReadyRead would mean no wait or a wait forever.
    const QDeadlineTimer deadline(startMs);
    while (!daemon->canReadLine() && !deadline.hasExpired() &&
           daemon->state() != QProcess::NotRunning) {
        daemon->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // If no full line came, readLine gives a partial line or nothing, and an empty result turns
    // into an error carrying the daemon's stderr.
    busAddress = QString::fromUtf8(daemon->readLine().trimmed());
    if (busAddress.isEmpty()) {
        *error = QStringLiteral("dbus-daemon printed no address: %1")
                     .arg(QString::fromUtf8(daemon->readAllStandardError()));
        return false;
    }
    // The object's address goes into the name, so two buses alive at once get separate connections
    // in Qt's registry.
    connectionName = QStringLiteral("velk-test-bus-%1").arg(quintptr(this));
    if (!connection().isConnected()) {
        *error = QStringLiteral("cannot connect to %1: %2")
                     .arg(busAddress, connection().lastError().message());
        return false;
    }
    return true;
}

// Qt hands back the connection already open under connectionName, so every call returns the same
// connection rather than a new one.
QDBusConnection PrivateBus::connection() const
{
    return QDBusConnection::connectToBus(busAddress, connectionName);
}

bool PrivateBus::startTemplate(const QString& templateName, const QString& busName,
                               QString* error, const QString& parameters)
{
    // The process is stored before it starts, so a failed start still leaves it in mocks, where
    // stopTemplate or the destructor ends and frees it.
    auto* mock = new QProcess;
    mocks.append({busName, mock});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The template picks its bus; both are this one.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    mock->setProcessEnvironment(environment);
    // Output and errors are merged, so one readAll shows everything the template said when it
    // fails.
    mock->setProcessChannelMode(QProcess::MergedChannels);
    QDBusConnection bus = connection();
    // The watcher and spy only wake the wait early when the name appears; each round still asks
    // the bus directly.
    QDBusServiceWatcher watcher(busName, bus, QDBusServiceWatcher::WatchForRegistration);
    QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"),
                          QStringLiteral("--template"), templateName};
    if (!parameters.isEmpty()) {
        arguments << QStringLiteral("--parameters") << parameters;
    }
    mock->start(pythonWithDbusmock(), arguments);
    const QDeadlineTimer deadline(startMs);
    // Polls the bus for the name, sleeping up to 200 ms or until the registration signal between
    // polls; it gives up after 15 s or when Python has exited.
    while (!bus.interface()->isServiceRegistered(busName).value()) {
        if (deadline.hasExpired() || mock->state() == QProcess::NotRunning) {
            *error = QStringLiteral("python-dbusmock's %1 did not start: %2")
                         .arg(templateName, QString::fromUtf8(mock->readAll()));
            return false;
        }
        registered.wait(200);
    }
    return true;
}

// Only the first entry for busName is stopped and removed; an unknown name does nothing.
void PrivateBus::stopTemplate(const QString& busName)
{
    for (int i = 0; i < mocks.size(); ++i) {
        if (mocks.at(i).first == busName) {
            stop(mocks.at(i).second);
            delete mocks.takeAt(i).second;
            return;
        }
    }
}

// Asks the mock over the test's connection for its whole call log and keeps the argument lists
// whose method name matches exactly, in log order.
QList<QVariantList> PrivateBus::calls(const QString& busName, const QString& objectPath,
                                      const QString& method) const
{
    // GetCalls answers a(tsav): when, which method, its arguments.
    const QDBusMessage reply = connection().call(QDBusMessage::createMethodCall(
        busName, objectPath, QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("GetCalls")));
    QList<QVariantList> found;
    // An error reply, such as no such service or object, gives an empty list, the same as no
    // matching call.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return found;
    }
    // The a(tsav) array arrives as a QDBusArgument; each struct is read in order as timestamp,
    // name and arguments, and the timestamp is dropped.
    const QDBusArgument all = reply.arguments().constFirst().value<QDBusArgument>();
    all.beginArray();
    while (!all.atEnd()) {
        quint64 when = 0;
        QString name;
        QVariantList arguments;
        all.beginStructure();
        all >> when >> name >> arguments;
        all.endStructure();
        if (name == method) {
            found.append(arguments);
        }
    }
    all.endArray();
    return found;
}
