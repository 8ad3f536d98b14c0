// Whole runs with publisher signatures, from start-up to the end: a sandbox installation with
// the publisher's key file, an update server and an HTTP server on loopback, real packages
// signed here, headless and with the windows.

#include "../install/packagemaker.h"
#include "httptestserver.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "showrecorder.h"
#include "testsigner.h"
#include "updatetestserver.h"
#include "velkresources.h"
#include "velkstartup.h"
#include "velkupdaterengine.h"

#include <QApplication>
#include <QMessageBox>
#include <QSet>
#include <QTimer>
#include <QtTest>

namespace {

using Tree = QMap<QString, QByteArray>;

// One whole run's setup: installed core 1 and smile 1, the publisher's key file holding only key,
// both servers listening, and hooks that capture output and answer message boxes.
struct SignedRun
{
    Sandbox sandbox;
    RecordingPrompt prompt;
    UpdateTestServer updateServer;
    HttpTestServer http;
    StartupHooks hooks = StartupHooks::defaults();
    TestSigner::Key key = TestSigner::makeKey();
    QStringList lines;
    QStringList boxes;
    QSet<QString> windowsSeen;

    PackageRecipe core = PackageRecipe::make("core").add("lib", "libvelkcore.so", "core 2");
    PackageRecipe emoticons =
        PackageRecipe::make("emoticons", "plugin").add("classic", "smile.png", "smile 2");

    SignedRun()
    {
        // The client reports core 1.0 as installed, so the offered packages count as updates.
        sandbox.setClientOutput("<s><update><component project='velk' name='core' type='app' "
                                "version='1.0' /></update></s>");
        sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "core 1");
        sandbox.writePluginFile(QStringLiteral("classic/smile.png"), "smile 1");
        // Only this run's key is in the file, so only packages it signed can verify.
        sandbox.writeAppFile(QStringLiteral("velk-update.pub"), TestSigner::publicKeyFile({key}));
        updateServer.startServer();
        http.listen();
        // Console lines are kept for checks, and the locale is fixed so messages come out in the
        // English the tests expect.
        hooks.consoleLine = [this](const QString& line) { lines << line; };
        hooks.systemLocale = QLocale(QLocale::English, QLocale::UnitedStates);
        hooks.exec = [this] { return watchedExec(); };
    }

    // Serves both packages, each signed for what it is; tamper changes one byte of the
    // emoticons package after signing.
    void serve(bool tamper)
    {
        // Each signature is made over the untouched archive; with tamper, the middle byte of
        // emoticons is changed afterwards, so its signature no longer matches what is served.
        for (PackageRecipe* package : {&core, &emoticons}) {
            QTemporaryDir tmp;
            const QString path = tmp.path() + package->linkPath();
            QFile file(path);
            QVERIFY(package->writeArchive(path) && file.open(QIODevice::ReadOnly));
            QByteArray bytes = file.readAll();
            http.setFile(
                package->linkPath() + ".minisig",
                TestSigner::sign(key, bytes,
                                 TestSigner::packageComment(package->project, package->name,
                                                            package->type, package->version)));
            if (tamper && package == &emoticons) {
                bytes[bytes.size() / 2] = static_cast<char>(bytes.at(bytes.size() / 2) ^ 0x20);
            }
            http.setFile(package->linkPath(), bytes);
        }
        // The update answer points both packages at the HTTP server's base URL.
        updateServer.setAnswer(updateAnswer({core, emoticons}, http.url(QString())));
    }

    int run(const QString& mode)
    {
        const RunEnvironment env = sandbox.environment(
            &prompt, {QStringLiteral("-server"),
                      QStringLiteral("127.0.0.1:%1").arg(updateServer.port()), mode});
        ShowRecorder recorder(&windowsSeen);
        // The filter records the windows shown during this run only.
        qApp->installEventFilter(&recorder);
        const int status = runStartup(env, hooks);
        qApp->removeEventFilter(&recorder);
        // Closes the windows left open and delivers their deferred deletions, so no widget carries
        // over into the next run.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            widget->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return status;
    }

    int watchedExec()
    {
        QTimer tick;
        // Every 5 ms any visible message box has its text recorded and is accepted; after 60 s the
        // loop exits with 99, so a hung run ends instead of blocking the test.
        QObject::connect(&tick, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    boxes << box->text();
                    box->accept();
                }
            }
        });
        tick.start(5);
        QTimer::singleShot(60000, &tick, [] { QCoreApplication::exit(99); });
        return QApplication::exec();
    }

    Tree installation() const
    {
        // Plugin files are merged under "plugins/", so a single map covers both directories in
        // comparisons.
        Tree tree = Sandbox::snapshot(sandbox.appDir());
        const Tree plugins = Sandbox::snapshot(sandbox.pluginDir());
        for (auto it = plugins.begin(); it != plugins.end(); ++it) {
            tree.insert("plugins/" + it.key(), it.value());
        }
        return tree;
    }
};

} // namespace

class TestTrustedRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initVelkResources(); }
    void run_data();
    void run();
    void downgradeRefused();
};

void TestTrustedRun::run_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<int>("status");

    QTest::newRow("headless, signed") << "-headless" << false << 0;
    // A headless run with a refused package ends with 7, while with windows the refusal is shown
    // in a box and the run still ends with 0.
    QTest::newRow("headless, second package tampered") << "-headless" << true << 7;
    QTest::newRow("windows, signed") << "-q" << false << 0;
    QTest::newRow("windows, second package tampered") << "-q" << true << 0;
}

void TestTrustedRun::run()
{
    QFETCH(QString, mode);
    QFETCH(bool, tamper);
    QFETCH(int, status);
    const bool headless = mode == QLatin1String("-headless");

    SignedRun run;
    run.serve(tamper);
    const Tree before = run.installation();
    // The summary window waits for the user; close it when it comes.
    QTimer closer;
    // Checks every 10 ms and closes the summary window once it is visible.
    connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "Updater_Summary_MainWindow" && w->isVisible()) {
                w->close();
            }
        }
    });
    closer.start(10);
    QCOMPARE(run.run(mode), status);

    const QString refusal = QStringLiteral(
        "Package emoticons is not what the publisher signed: its content does not match the "
        "signature");
    // All four files are fetched, both packages and then both signatures, even when one package is
    // tampered.
    QCOMPARE(run.http.targets("GET"), (QStringList{"/core.zip", "/emoticons.zip",
                                                   "/core.zip.minisig", "/emoticons.zip.minisig"}));
    if (!tamper) {
        Tree after = before;
        after["lib/libvelkcore.so"] = "core 2";
        after["plugins/classic/smile.png"] = "smile 2";
        QCOMPARE(run.installation(), after);
        // After a verified install the sandbox records exactly one fix run.
        QCOMPARE(run.sandbox.fixRuns().size(), 1);
        QVERIFY(run.prompt.entries.isEmpty()); // no warning: the packages were verified
        if (headless) {
            QVERIFY(run.lines.contains("Verified core: signed by the publisher"));
            QVERIFY(run.lines.contains("Verified emoticons: signed by the publisher"));
        }
        return;
    }
    // Refused as a whole: the good first package is not installed either.
    QCOMPARE(run.installation(), before);
    QVERIFY(run.sandbox.fixRuns().isEmpty());
    // The install window never opens once a package is refused.
    QVERIFY(!run.windowsSeen.contains("Updater_Install_MainWindow"));
    if (headless) {
        QCOMPARE(run.prompt.texts(), QStringList{refusal});
        QVERIFY(!run.lines.contains("Installing core"));
    } else {
        QCOMPARE(run.boxes, QStringList{refusal});
    }
}

// The client's query names core 3.0; an offer of 2.0 is refused before anything is fetched.
void TestTrustedRun::downgradeRefused()
{
    SignedRun run;
    // The client now reports core 3.0 installed, which is newer than the 2.0 offered.
    run.sandbox.setClientOutput("<s><update><component project='velk' name='core' type='app' "
                                "version='3.0' /></update></s>");
    run.serve(false);
    const Tree before = run.installation();

    QCOMPARE(run.run("-headless"), 7);

    QCOMPARE(run.prompt.texts(),
             QStringList{"Package core is refused: its version 2.0 is older than the installed "
                         "version 3.0"});
    // No HTTP request is made at all: the refusal comes before any download.
    QVERIFY(run.http.log().isEmpty());
    QCOMPARE(run.installation(), before);
}

QTEST_MAIN(TestTrustedRun)
#include "tst_trustedrun.moc"
