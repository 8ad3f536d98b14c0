/*
 * Runs the updater and its desktop-notification code against private D-Bus buses that host mock
 * services, and checks how NetworkManager's metered state, the notification service's capabilities
 * and a quiet run's outcome change what happens. initTestCase starts one private session bus with
 * a notification mock and points this process's DBUS_SESSION_BUS_ADDRESS at it, so it must finish
 * before anything here connects to the session bus. quietRunNotice uses that shared bus and clears
 * its recorded calls for each row. meteredConnection instead runs the updater binary as a child
 * process with its own private system bus, and notificationText drives DesktopNotification
 * directly on a fresh bus for each row.
 */
#include "desktopnotification.h"
#include "exitstatus.h"
#include "httptestserver.h"
#include "packagemaker.h"
#include "privatebus.h"
#include "sandbox.h"
#include "startupfixture.h"
#include "updatetestserver.h"
#include "velkupdaterengine.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

namespace {

// Used both as the bus name of the mock and as the interface that owns the added Metered property.
const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString notifications = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// NetworkManager's stand-in has no "Metered" property of its own; it is added as the real
// service has it.
bool setMetered(const PrivateBus& bus, uint metered, QString* error)
{
    // AddProperty on the mock interface takes the interface name, the property name and the value;
    // the value is wrapped in a QDBusVariant so it goes over the bus as a variant holding an
    // unsigned 32-bit number.
    QDBusMessage add = QDBusMessage::createMethodCall(
        networkManager, QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddProperty"));
    add << networkManager << QStringLiteral("Metered")
        << QVariant::fromValue(QDBusVariant(QVariant::fromValue(metered)));
    const QDBusMessage reply = bus.connection().call(add);
    *error = reply.errorMessage();
    // Succeeds only when a method reply came back; an error reply leaves its text in *error for
    // the caller's QVERIFY2.
    return reply.type() == QDBusMessage::ReplyMessage;
}

QByteArray offer(const QString& link, bool critical)
{
    // The critical element is written only for a critical offer, so a non-critical offer lacks it
    // rather than saying false.
    return "<?xml version=\"1.0\"?><answer><request project=\"velk\" name=\"core\" "
           "type=\"app\"><version>2.0</version><link>" +
           link.toUtf8() + "</link>" + (critical ? "<critical>true</critical>" : "") +
           "</request></answer>";
}

// The notifications the stand-in was asked to show, each as "summary|body".
QStringList shown(const PrivateBus& bus)
{
    QStringList texts;
    for (const QVariantList& call : bus.calls(notifications, notificationsPath,
                                              QStringLiteral("Notify"))) {
        // Per the notification specification, Notify's argument 3 is the summary and 4 the body;
        // notificationText also reads argument 1, the replaces_id. Entries follow the order the
        // mock recorded the calls in.
        texts << call.value(3).toString() + QLatin1Char('|') + call.value(4).toString();
    }
    return texts;
}

} // namespace

class TestDesktopServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void meteredConnection_data();
    void meteredConnection();
    void notificationText_data();
    void notificationText();
    void quietRunNotice_data();
    void quietRunNotice();

private:
    // The notification service of this process's session bus, for the in-process runs.
    std::unique_ptr<PrivateBus> session;
};

void TestDesktopServices::initTestCase()
{
    // A non-empty text names what the private buses need but cannot find; QSKIP in initTestCase
    // skips every test of the class instead of failing them.
    const QString missing = PrivateBus::missingTools();
    if (!missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    // Before anything in this process asks for its session bus.
    session = std::make_unique<PrivateBus>();
    QString error;
    QVERIFY2(session->start(&error), qPrintable(error));
    QVERIFY2(session->startTemplate(QStringLiteral("notification_daemon"), notifications, &error),
             qPrintable(error));
    // Set only after the bus is up; because systemEnvironment reads this process's environment,
    // the updater children started in meteredConnection get this session bus too.
    qputenv("DBUS_SESSION_BUS_ADDRESS", session->address().toUtf8());
}

// What NetworkManager says, as a real run of the updater sees it. A quiet run on a metered
// connection downloads nothing and ends with its own status, unless the update is critical;
// everything else goes on to the download, which here fails (status 4) on an empty server.
void TestDesktopServices::meteredConnection_data()
{
    QTest::addColumn<QString>("desktop"); // "bus": a private bus; "none": no bus at all
    QTest::addColumn<int>("metered");     // NMMetered; -1: no NetworkManager on the bus
    QTest::addColumn<bool>("critical");
    QTest::addColumn<QStringList>("mode");
    // The exit code the updater must end with.
    QTest::addColumn<int>("status");

    const QStringList quietHeadless{QStringLiteral("-headless"), QStringLiteral("-q")};
    // skipped: the updater stopped before downloading; downloaded: it went on to fetch from the
    // HTTP server, which has no files, so the download fails.
    const int skipped = ExitStatus::Metered;
    const int downloaded = ExitStatus::DownloadFailed;
    QTest::newRow("metered, quiet headless") << "bus" << 1 << false << quietHeadless << skipped;
    // NMMetered 3 is the guessed-yes value and counts as metered just like 1.
    QTest::newRow("guessed metered") << "bus" << 3 << false << quietHeadless << skipped;
    QTest::newRow("metered, quiet windowed")
        << "bus" << 1 << false << QStringList{QStringLiteral("-q")} << skipped;
    QTest::newRow("metered, but critical") << "bus" << 1 << true << quietHeadless << downloaded;
    QTest::newRow("metered, headless not quiet")
        << "bus" << 1 << false << QStringList{QStringLiteral("-headless")} << downloaded;
    QTest::newRow("not metered") << "bus" << 2 << false << quietHeadless << downloaded;
    QTest::newRow("guessed not metered") << "bus" << 4 << false << quietHeadless << downloaded;
    QTest::newRow("unknown") << "bus" << 0 << false << quietHeadless << downloaded;
    // A system bus exists but nothing owns the NetworkManager name; like the "none" row, this must
    // not count as metered.
    QTest::newRow("no NetworkManager") << "bus" << -1 << false << quietHeadless << downloaded;
    // No private system bus is started and the test does not set DBUS_SYSTEM_BUS_ADDRESS for the
    // child.
    QTest::newRow("no system bus") << "none" << -1 << false << quietHeadless << downloaded;
}

void TestDesktopServices::meteredConnection()
{
    QFETCH(QString, desktop);
    QFETCH(int, metered);
    QFETCH(bool, critical);
    QFETCH(QStringList, mode);
    QFETCH(int, status);

    PrivateBus system;
    QString error;
    if (desktop == QLatin1String("bus")) {
        QVERIFY2(system.start(&error), qPrintable(error));
        // With -1 the bus stays empty, so the updater's query for the metered state gets no
        // answer.
        if (metered >= 0) {
            QVERIFY2(system.startTemplate(QStringLiteral("networkmanager"), networkManager,
                                          &error),
                     qPrintable(error));
            QVERIFY2(setMetered(system, uint(metered), &error), qPrintable(error));
        }
    }
    Sandbox sandbox;
    sandbox.setClientOutput("<s><query/></s>");
    // The updater asks the client that lies beside it.
    const QString updater = sandbox.appDir() + QStringLiteral("/velk-updater");
    // link returns 0 on success; when a hard link is impossible, e.g. across file systems, the
    // binary is copied instead.
    QVERIFY(::link(VELK_UPDATER, QFile::encodeName(updater).constData()) == 0 ||
            QFile::copy(QStringLiteral(VELK_UPDATER), updater));
    HttpTestServer http;
    QVERIFY(http.listen());
    UpdateTestServer server;
    QVERIFY(server.startServer());
    UpdateTestServer::Script script;
    // The link points at the HTTP server, which serves nothing, so any download attempt shows up
    // in http.log and then fails.
    script.answer = offer(http.url(QStringLiteral("/core.zip")), critical);
    server.setScript(script);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // HOME, XDG_STATE_HOME and TMPDIR all point into the sandbox, so the run writes nowhere else.
    environment.insert(QStringLiteral("HOME"), sandbox.homeDir());
    environment.insert(QStringLiteral("XDG_STATE_HOME"), sandbox.homeDir() + "/state");
    environment.insert(QStringLiteral("TMPDIR"), sandbox.root());
    // Lets the windowed rows (-q without -headless) run without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (desktop == QLatin1String("bus")) {
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), system.address());
    }
    process.setProcessEnvironment(environment);
    // The spy exists before start, so a process that finishes quickly cannot emit finished unseen.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(updater,
                  mode + QStringList{QStringLiteral("-server"),
                                     QStringLiteral("127.0.0.1:%1").arg(server.port()),
                                     QStringLiteral("-root"), sandbox.appDir()});
    // A hung updater fails the row after 30 seconds instead of blocking the suite.
    QVERIFY(finished.wait(30000));
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // A crash counts as a failure even if the exit code happened to match; the message carries the
    // code and stderr.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == status,
             qPrintable(QStringLiteral("status %1: %2").arg(process.exitCode()).arg(errors)));
    if (status == ExitStatus::Metered) {
        // Not a single request may have reached the HTTP server; on failure the message lists the
        // requests it logged.
        QVERIFY2(http.log().isEmpty(), qPrintable(http.log().join(QLatin1Char(','))));
        QVERIFY2(errors.contains(QLatin1String("The connection is metered, so the update is "
                                               "not downloaded now")),
                 qPrintable(errors));
    } else {
        // Every other row must at least have tried the download. For example, "metered, but
        // critical" (metered 1, -headless) must also print the metered message, while "not
        // metered" (2) must not.
        QVERIFY(!http.log().isEmpty());
        // A headless run that downloads on a metered connection anyway says so.
        QCOMPARE(errors.contains(QLatin1String("The connection is metered")),
                 metered == 1 && mode.contains(QLatin1String("-headless")));
    }
}

// The service reads the body as markup or as plain text, or is not there at all; a second
// notification replaces the first.
void TestDesktopServices::notificationText_data()
{
    // The text is passed to the mock template as its capabilities parameter.
    QTest::addColumn<QString>("capabilities"); // "-": no service
    QTest::addColumn<QString>("body");
    // The markup-capable service gets &, < and > escaped as entities; the slashes stay as they
    // are.
    QTest::newRow("markup") << "body body-markup" << "a &amp; &lt;b&gt; in /tmp/x&amp;y";
    QTest::newRow("plain text") << "body" << "a & <b> in /tmp/x&y";
    QTest::newRow("no service") << "-" << QString();
}

void TestDesktopServices::notificationText()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, body);
    PrivateBus bus;
    QString error;
    QVERIFY2(bus.start(&error), qPrintable(error));
    // Without a service, show must return false for both calls and nothing else is checked.
    const bool service = capabilities != QLatin1String("-");
    if (service) {
        QVERIFY2(bus.startTemplate(QStringLiteral("notification_daemon"), notifications, &error,
                                   QStringLiteral("{\"capabilities\": \"%1\"}").arg(capabilities)),
                 qPrintable(error));
    }
    DesktopNotification notification(bus.connection());
    // The body holds all three characters that markup escapes, and a path, so the test can see
    // whether it was escaped.
    QCOMPARE(notification.show(QStringLiteral("first"), QStringLiteral("a & <b> in /tmp/x&y")),
             service);
    QCOMPARE(notification.show(QStringLiteral("second"), QStringLiteral("b")), service);
    if (!service) {
        return;
    }
    const QList<QVariantList> calls =
        bus.calls(notifications, notificationsPath, QStringLiteral("Notify"));
    QCOMPARE(calls.size(), 2);
    // Only the first body is compared; the second, "b", reads the same either way.
    QCOMPARE(calls.at(0).value(4).toString(), body);
    // replaces_id: none at first, then the first one's.
    QCOMPARE(calls.at(0).value(1).toUInt(), 0u);
    // Only non-zero is checked here, not equality with an id the service returned.
    QVERIFY(calls.at(1).value(1).toUInt() != 0);
}

// Whole runs in this process, whose session bus is the private one: only a quiet windowed run
// that installed or failed says so on the desktop.
void TestDesktopServices::quietRunNotice_data()
{
    QTest::addColumn<QString>("outcome"); // installed, install failed, download failed, nothing
    QTest::addColumn<QStringList>("mode");
    // The summary must match exactly; the part after '|' only has to appear somewhere in the shown
    // text.
    QTest::addColumn<QStringList>("expected"); // "summary|body part"

    const QStringList quiet{QStringLiteral("-q")};
    QTest::newRow("quiet, installed")
        << "installed" << quiet
        << QStringList{QStringLiteral("Velk was updated|Installed: core 2. Restart Velk")};
    QTest::newRow("quiet, installation failed")
        << "install failed" << quiet
        << QStringList{QStringLiteral("The update of Velk failed|/velk-updater/history")};
    QTest::newRow("quiet, download failed")
        << "download failed" << quiet
        << QStringList{QStringLiteral(
               "The update of Velk failed|The details are in the update window.")};
    // An empty list means no notification may be shown at all.
    QTest::newRow("quiet, nothing to update") << "nothing" << quiet << QStringList();
    // A run without -q shows no notice even when it installed.
    QTest::newRow("windowed, installed") << "installed" << QStringList() << QStringList();
    // A headless quiet run shows no notice even after a failure.
    QTest::newRow("headless quiet, download failed")
        << "download failed" << QStringList{QStringLiteral("-headless"), QStringLiteral("-q")}
        << QStringList();
}

void TestDesktopServices::quietRunNotice()
{
    QFETCH(QString, outcome);
    QFETCH(QStringList, mode);
    QFETCH(QStringList, expected);
    // Null only if initTestCase did not get as far as creating the bus.
    QVERIFY(session);
    // The rows share one session bus, so ClearCalls on the mock empties its record and each row
    // counts only its own notices.
    const QDBusMessage clear = session->connection().call(QDBusMessage::createMethodCall(
        notifications, notificationsPath, QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("ClearCalls")));
    QCOMPARE(clear.type(), QDBusMessage::ReplyMessage);

    StartupFixture f;
    QTemporaryDir state;
    // Keeps the run's state, and so its history, in a temporary directory that is removed after
    // the row.
    f.stateDir = state.filePath(QStringLiteral("velk-updater"));
    HttpTestServer http;
    QVERIFY(http.listen());
    // With no answer set, the "nothing" row is offered no update.
    if (outcome != QLatin1String("nothing")) {
        f.answerWith(StartupFixture::offer("core", http.url(QStringLiteral("/core.zip")).toUtf8()));
    }
    // Stands in for opening the first window: for "download failed" it starts a download from the
    // empty HTTP server; otherwise it writes a core package into the engine's work directory and
    // installs it, and failAfterEntries makes that installation fail.
    f.hooks.openFirstWindow = [&](VelkUpdaterEngine* e, bool) {
        if (outcome == QLatin1String("download failed")) {
            e->beginDownload();
            return;
        }
        PackageRecipe core = PackageRecipe::make("core").add("", "readme.txt", "version 2");
        if (outcome == QLatin1String("install failed")) {
            core.failAfterEntries();
        }
        core.writeIntoWorkDir(e->getWorkDir(), 0);
        e->installUpdates();
    };
    // For "download failed" this waits up to 20 seconds for the engine's error signal, so the
    // failure happens before run returns; the other rows return at once, so their notice must
    // already have been sent by then.
    f.hooks.exec = [&] {
        if (outcome == QLatin1String("download failed")) {
            QSignalSpy failed(f.engine, &VelkUpdaterEngine::error);
            failed.wait(20000);
        }
        return 0;
    };
    f.run(mode);

    const QStringList notices = shown(*session);
    // Notices are compared in the order they were shown, so an extra or missing notice fails here
    // first.
    QCOMPARE(notices.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // section(…, 0, 0) is the text before the first '|'; section(…, 1) below keeps everything
        // after it, including any further '|'.
        const QString summary = expected.at(i).section(QLatin1Char('|'), 0, 0);
        QCOMPARE(notices.at(i).section(QLatin1Char('|'), 0, 0), summary);
        QVERIFY2(notices.at(i).contains(expected.at(i).section(QLatin1Char('|'), 1)),
                 qPrintable(notices.at(i)));
    }
}

QTEST_GUILESS_MAIN(TestDesktopServices)
#include "tst_desktopservices.moc"
