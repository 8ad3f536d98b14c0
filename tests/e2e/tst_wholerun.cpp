// Whole runs of the updater in this process, from start-up to the last window: a sandbox
// client installation, an update server and an HTTP server on loopback, real packages, and
// the real windows driven through their widgets.

#include "../install/packagemaker.h"
#include "downloadcost.h"
#include "httptestserver.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "showrecorder.h"
#include "updatetestserver.h"
#include "velkresources.h"
#include "velkstartup.h"
#include "velkupdaterengine.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

using Tree = QMap<QString, QByteArray>;

// Returns the first top-level widget with this object name that is currently shown, or null.
// Drivers call it on every tick and act only once it is non-null. A window that is hidden but not
// yet deleted is skipped, so a replaced window is never matched again.
QWidget* visibleWindow(const QString& name)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

template <typename T> T* find(QWidget* window, const char* name)
{
    // A null window gives null instead of a lookup, so callers can chain this on visibleWindow's
    // result. The child is found by object name at any depth below the window.
    return window == nullptr ? nullptr : window->findChild<T*>(QLatin1String(name));
}

// The client installation before the update, and the two packages that update it: the client
// package adds, replaces and removes files, the plug-in package adds a plug-in.
struct Offer
{
    // Checked against prepare's tree, this replaces two files, adds a file in share/sounds, a
    // directory that did not exist before, and removes lib/libcompat.so. The archive holds only
    // the three added files; the removal lives only in the manifest.
    PackageRecipe core = PackageRecipe::make("core")
                             .add("lib", "libvelkcore.so", "core 2")
                             .add("", "readme.txt", "readme 2")
                             .add("share/sounds", "new.wav", "sound")
                             .remove("lib", "libcompat.so");
    // A "plugin" package, so its entry lands under the sandbox's plug-in directory and replaces
    // the file that prepare wrote there.
    PackageRecipe emoticons =
        PackageRecipe::make("emoticons", "plugin").add("classic", "smile.png", "smile 2");

    // Writes the state the two recipes expect: every replaced file exists with its old content,
    // and the removed library exists. classic/.keep is touched by neither package, so the
    // after-snapshots must still hold it unchanged.
    void prepare(Sandbox& sandbox) const
    {
        sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "core 1");
        sandbox.writeAppFile(QStringLiteral("lib/libcompat.so"), "compat");
        sandbox.writeAppFile(QStringLiteral("readme.txt"), "readme 1");
        sandbox.writePluginFile(QStringLiteral("classic/smile.png"), "smile 1");
        sandbox.writePluginFile(QStringLiteral("classic/.keep"), "");
    }

    // Applies the two recipes by hand to copies of the before-snapshots. It returns the expected
    // client tree and writes the expected plug-in tree through pluginsAfter, which must point
    // somewhere. The trees come in by value, so the callers' before-snapshots stay as they were
    // for the failure case.
    static Tree applied(Tree app, Tree plugins, Tree* pluginsAfter)
    {
        app[QStringLiteral("lib/libvelkcore.so")] = "core 2";
        app[QStringLiteral("readme.txt")] = "readme 2";
        app[QStringLiteral("share/sounds/new.wav")] = "sound";
        app.remove(QStringLiteral("lib/libcompat.so"));
        plugins[QStringLiteral("classic/smile.png")] = "smile 2";
        *pluginsAfter = plugins;
        return app;
    }

    // The summary's expected report: one block per package in offer order, made of its header, its
    // sorted report lines and a blank line. For core the lines run " - lib/libcompat.so
    // (removed)", " - lib/libvelkcore.so", " - readme.txt", " - share/sounds/new.wav".
    QString report() const
    {
        QString text;
        for (const PackageRecipe* package : {&core, &emoticons}) {
            text +=
                QStringLiteral("Installing package %1:\n").arg(QString::fromLatin1(package->name)) +
                package->reportLines().join(QLatin1Char('\n')) + QStringLiteral("\n\n");
        }
        return text;
    }
};

// One run of the updater through start-up, with what it showed and what it asked for.
struct WholeRun
{
    // Every run builds its own sandbox and servers, so nothing on disk or on a port carries over
    // between tests.
    Sandbox sandbox;
    RecordingPrompt prompt;
    UpdateTestServer updateServer;
    HttpTestServer http;
    QHash<QString, qint64> servedBytes; // by link path: the package files as served
    // The defaults, with the console, locale, engine limits and event loop replaced by the
    // constructor.
    StartupHooks hooks = StartupHooks::defaults();

    QStringList started; // "<program> | <arguments>" per restart
    int quits = 0;
    QStringList lines;         // headless progress lines
    QSet<QString> windowsSeen; // object names of the windows that were on screen
    QStringList boxes;         // texts of message boxes (closed at once)
    // Empty until the first tick that finds the summary shown. watch uses the empty status as its
    // flag for "not read yet", so the three summary fields are read exactly once.
    QString summaryStatus;
    QString summaryInstruction;
    QString summaryDetails;
    // When true, watch clicks the summary's Restart button right after reading it. When false, the
    // summary is left as it is.
    bool closeSummary = true;
    // Called on every turn of the event loop of a windowed run; drives the windows.
    std::function<void()> driver;

    // Both servers are started here, before any test calls serve or run. serve needs the HTTP
    // server's URL and run needs the update server's port.
    WholeRun()
    {
        // A client answer listing no components. nonAsciiNamesRun replaces it with one that lists
        // an installed version.
        sandbox.setClientOutput("<s><components/></s>");
        updateServer.startServer();
        http.listen();
        // Headless progress text lands in lines instead of on the console, so tests can search it.
        hooks.consoleLine = [this](const QString& line) { lines << line; };
        // Fixes the locale so the English texts and DownloadCost output the tests compare do not
        // follow the machine's settings.
        hooks.systemLocale = QLocale(QLocale::English, QLocale::UnitedStates);
        // Every wait the engine has gets a 10 s or 20 s bound, so a stalled step ends the run
        // instead of the test hanging.
        hooks.prepareEngine = [](VelkUpdaterEngine& engine) {
            VelkUpdaterEngine::Limits limits;
            limits.clientMs = limits.connectMs = limits.writeMs = limits.readMs = 10000;
            limits.answerTotalMs = 20000;
            limits.fixScriptMs = 10000;
            engine.setLimits(limits);
        };
        // The event loop of a windowed run goes through this hook, so the polling timer runs
        // whenever windows can be shown.
        hooks.exec = [this] { return watchedExec(); };
    }

    // For each package, writes the archive into a temporary directory, records its size and hands
    // the bytes to the HTTP server under linkPath. It then points the update server's answer at
    // the HTTP server's base URL, in the order given. The temporary directory goes at the end of
    // each iteration, after its bytes were read.
    void serve(const QList<PackageRecipe>& packages)
    {
        const QString base = http.url(QString());
        for (const PackageRecipe& package : packages) {
            QTemporaryDir tmp;
            const QString path = tmp.path() + package.linkPath();
            QFile file(path);
            QVERIFY(package.writeArchive(path) && file.open(QIODevice::ReadOnly));
            servedBytes.insert(package.linkPath(), file.size());
            http.setFile(package.linkPath(), file.readAll());
        }
        updateServer.setAnswer(updateAnswer(packages, base));
    }

    int run(const QStringList& arguments)
    {
        RunEnvironment env = sandbox.environment(
            &prompt, QStringList{QStringLiteral("-server"),
                                 QStringLiteral("127.0.0.1:%1").arg(updateServer.port())} +
                         arguments);
        env.quit = [this] {
            ++quits;
            QCoreApplication::quit();
        };
        env.startDetached = [this](const QString& program, const QStringList& args) {
            started << program + QStringLiteral(" | ") + args.join(QLatin1Char(' '));
            return true;
        };
        // The recorder watches the whole application only while runStartup runs, so windowsSeen
        // holds this run's windows only.
        ShowRecorder recorder(&windowsSeen);
        qApp->installEventFilter(&recorder);
        const int status = runStartup(env, hooks);
        qApp->removeEventFilter(&recorder);
        // Closes whatever the run left open and deletes what was scheduled for deletion. This
        // keeps this run's windows out of topLevelWidgets for the next test.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            widget->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return status;
    }

    // Polls every 5 ms. The single-shot's context is tick, so it is dropped once this function
    // returns and cannot end a later run. Status 99 is expected by no test, so a hung run fails
    // its status comparison.
    int watchedExec()
    {
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [this] { watch(); });
        tick.start(5);
        // Only a failure gets here: the run would never have ended.
        QTimer::singleShot(60000, &tick, [] { QCoreApplication::exit(99); });
        return QApplication::exec();
    }

    // On each tick, every visible message box has its text recorded and is accepted, then the
    // test's driver runs. After that the summary is read once, as soon as it is visible.
    void watch()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) {
                continue;
            }
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                boxes << box->text();
                box->accept();
            }
        }
        if (driver) {
            driver();
        }
        // The summary fields are captured before Restart is clicked, since the click can take the
        // window away.
        QWidget* summary = visibleWindow(QStringLiteral("Updater_Summary_MainWindow"));
        if (summary != nullptr && summaryStatus.isEmpty()) {
            summaryStatus = find<QLabel>(summary, "Updater_Summary_Status")->text();
            summaryInstruction = find<QLabel>(summary, "Updater_Summary_Instruction")->text();
            summaryDetails =
                find<QPlainTextEdit>(summary, "Updater_Summary_Details")->toPlainText();
            if (closeSummary) {
                find<QPushButton>(summary, "Updater_Summary_Restart")->click();
            }
        }
    }
};

// The sandbox holds no publisher key file: the summary's details say so first.
QString unverified(const WholeRun& run)
{
    return QStringLiteral("Packages are not verified: there is no publisher key file "
                          "%1/velk-update.pub\n\n")
        .arg(run.sandbox.appDir());
}

} // namespace

// Each slot builds its own WholeRun, so the servers, sandbox and recorded state are fresh per
// test.
class TestWholeRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initVelkResources(); }

    // The same offer, run quietly with windows and headless, installed or failing at its
    // second package (answered with Abort; headless always aborts).
    void wholeRun_data()
    {
        // mode is the one extra argument, fails makes the second package (emoticons) fail, and
        // status is run's expected return value.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("status");
        QTest::newRow("-q, installed") << "-q" << false << 0;
        QTest::newRow("-q, second package fails") << "-q" << true << 0;
        QTest::newRow("-headless, installed") << "-headless" << false << 0;
        // Only a failed headless run returns non-zero (5). The -q failure still ends with status
        // 0.
        QTest::newRow("-headless, second package fails") << "-headless" << true << 5;
    }

    // The failure is in emoticons, which comes after core, so core is installed first and must be
    // undone. The after-snapshots then equal the before-snapshots, and the fix script is not run.
    void wholeRun()
    {
        QFETCH(QString, mode);
        QFETCH(bool, fails);
        QFETCH(int, status);
        WholeRun run;
        Offer offer;
        if (fails) {
            offer.emoticons.failAfterEntries();
        }
        offer.prepare(run.sandbox);
        run.serve({offer.core, offer.emoticons});
        const Tree appBefore = Sandbox::snapshot(run.sandbox.appDir());
        const Tree pluginsBefore = Sandbox::snapshot(run.sandbox.pluginDir());

        QCOMPARE(run.run({mode}), status);

        Tree pluginsAfter;
        // Computed in both cases but compared only when the run succeeds.
        const Tree appAfter = Offer::applied(appBefore, pluginsBefore, &pluginsAfter);
        QCOMPARE(Sandbox::snapshot(run.sandbox.appDir()), fails ? appBefore : appAfter);
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()), fails ? pluginsBefore : pluginsAfter);
        QCOMPARE(run.sandbox.fixRuns(), fails ? QStringList() : QStringList{run.sandbox.appDir()});
        // Both archives are fetched, in offer order, even when the second one later fails to
        // install.
        QCOMPARE(run.http.targets(QStringLiteral("GET")),
                 (QStringList{"/core.zip", "/emoticons.zip"}));
        QVERIFY(run.boxes.isEmpty());
        QVERIFY(run.started.isEmpty());
        if (mode == QLatin1String("-headless")) {
            // No publisher key file in the sandbox: one warning first.
            QVERIFY(!run.prompt.entries.isEmpty());
            // takeFirst removes the warning, so the checks below count only the failure message.
            QVERIFY(run.prompt.entries.takeFirst().text.startsWith("Packages are not verified"));
        }
        // Told once, whole: the package, the cause, and that the changes were undone.
        const QString failure = "Failed installing package The emoticons package\n"
                                "Wrong project!\n"
                                "The update was undone and the client is unchanged.";
        if (fails) {
            QCOMPARE(run.prompt.entries.size(), 1);
            QCOMPARE(run.prompt.entries.last().text, failure);
        } else {
            QVERIFY(run.prompt.entries.isEmpty());
        }
        if (mode == QLatin1String("-headless")) {
            // A headless run shows no window at all, so nothing below applies to it.
            QVERIFY(run.windowsSeen.isEmpty());
            return;
        }
        // With -q the download window appears but the offer window (with the changelog) is never
        // shown.
        QVERIFY(run.windowsSeen.contains(QStringLiteral("Updater_Download_MainWindow")));
        QVERIFY(!run.windowsSeen.contains(QStringLiteral("Updater_Changelog_MainWindow")));
        if (fails) {
            QCOMPARE(run.summaryStatus, QStringLiteral("Installation failed"));
            // The rollback worked: nothing to reinstall.
            QCOMPARE(run.summaryInstruction, failure);
            // Under the unverified paragraph come the error line and then the same failure text
            // that was shown in the question.
            QCOMPARE(run.summaryDetails,
                     unverified(run) + "An error occurred while installing updates\n" + failure);
        } else {
            QCOMPARE(run.summaryStatus, QStringLiteral("Installation complete"));
            QCOMPARE(run.summaryDetails, unverified(run) + offer.report());
        }
    }

    // A component, a directory and a file named in Polish go all the way: offered, fetched,
    // installed and reported under their own names.
    void nonAsciiNamesRun()
    {
        WholeRun run;
        // The name, directory and file are non-ASCII UTF-8 bytes. Setting linkName keeps the URL
        // "/zolw.zip" in ASCII, while the manifest, answer and report carry the name itself.
        PackageRecipe turtle = PackageRecipe::make("\xc5\xbc\xc3\xb3\xc5\x82w", "plugin")
                                   .add("ikony/\xc5\xbc\xc3\xb3\xc5\x82w",
                                        "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.png", "png");
        turtle.linkName = "zolw";
        // The client reports this component at version 1.0, which becomes "(installed 1.0)" in the
        // offer line. The package's version is 2.0.
        run.sandbox.setClientOutput("<s><update><component project='velk' "
                                    "name='\xc5\xbc\xc3\xb3\xc5\x82w' type='plugin' "
                                    "version='1.0' /></update></s>");
        run.serve({turtle});
        const Tree before = Sandbox::snapshot(run.sandbox.pluginDir());

        QCOMPARE(run.run({QStringLiteral("-headless")}), 0);

        Tree after = before;
        // Snapshot keys are decoded paths, so the expected key is built from the same UTF-8 bytes.
        after[QString::fromUtf8(
            "ikony/\xc5\xbc\xc3\xb3\xc5\x82w/za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.png")] = "png";
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()), after);
        // The offer says too how much its download takes.
        const qint64 size = run.servedBytes.value(turtle.linkPath());
        QVERIFY2(run.lines.contains(
                     QString::fromUtf8("Offered: \xc5\xbc\xc3\xb3\xc5\x82w 2.0 (installed 1.0), ") +
                     DownloadCost::packageText({size, size})),
                 qPrintable(run.lines.join('\n')));
        QVERIFY2(run.lines.contains(QString::fromUtf8("Installing \xc5\xbc\xc3\xb3\xc5\x82w")),
                 qPrintable(run.lines.join('\n')));
        // The sandbox has no publisher key file: the one warning is all that is said.
        QCOMPARE(run.prompt.entries.size(), 1);
        QVERIFY(run.prompt.entries.first().text.startsWith("Packages are not verified"));
    }

    // The user reads the changelog, downloads now, and closes the summary.
    void interactiveRun()
    {
        WholeRun run;
        Offer offer;
        offer.prepare(run.sandbox);
        run.serve({offer.core, offer.emoticons});
        const Tree appBefore = Sandbox::snapshot(run.sandbox.appDir());
        const Tree pluginsBefore = Sandbox::snapshot(run.sandbox.pluginDir());
        // Filled by the driver the first time the offer window is shown. The non-empty check turns
        // every later tick into a no-op.
        QStringList steps;
        run.driver = [&] {
            QWidget* offerWindow = visibleWindow(QStringLiteral("Updater_Changelog_MainWindow"));
            if (offerWindow == nullptr || !steps.isEmpty()) {
                return;
            }
            auto* link = find<QPushButton>(offerWindow, "Updater_Changelog_ViewChangelog");
            auto* details = find<QPlainTextEdit>(offerWindow, "Updater_Changelog_Details");
            // Pairs whether the details are shown with the button's text. Two clicks go hidden,
            // then shown, then hidden again.
            const auto state = [&] {
                return (details->isVisible() ? QStringLiteral("shown ")
                                             : QStringLiteral("hidden ")) +
                       link->text();
            };
            steps << state();
            link->click();
            steps << state();
            link->click();
            steps << state();
            // The details list each package's description, "Changes in version 2.0" and its
            // changelog, with a blank line between packages.
            steps << details->toPlainText();
            find<QPushButton>(offerWindow, "Updater_Changelog_DownloadNow")->click();
            // Replaced in the same step: the program never finds itself without a window.
            steps << QString::number(
                         visibleWindow(QStringLiteral("Updater_Changelog_MainWindow")) == nullptr) +
                         QString::number(visibleWindow(QStringLiteral(
                                             "Updater_Download_MainWindow")) != nullptr);
        };

        // No mode argument, so the offer window is shown and the driver decides.
        QCOMPARE(run.run({}), 0);

        QCOMPARE(steps, (QStringList{"hidden Show changelog", "shown Hide changelog",
                                     "hidden Show changelog",
                                     "The core package\nChanges in version 2.0\nFixes for core\n\n"
                                     "The emoticons package\nChanges in version 2.0\nFixes for "
                                     "emoticons",
                                     "11"}));
        Tree pluginsAfter;
        QCOMPARE(Sandbox::snapshot(run.sandbox.appDir()),
                 Offer::applied(appBefore, pluginsBefore, &pluginsAfter));
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()), pluginsAfter);
        QCOMPARE(run.summaryStatus, QStringLiteral("Installation complete"));
        QCOMPARE(run.summaryDetails, unverified(run) + offer.report());
        QVERIFY(run.windowsSeen.contains(QStringLiteral("Updater_Install_MainWindow")));
    }

    void downloadLaterTouchesNothing()
    {
        WholeRun run;
        Offer offer;
        offer.prepare(run.sandbox);
        run.serve({offer.core, offer.emoticons});
        // The whole sandbox root, so any file written anywhere in it would show.
        const Tree before = Sandbox::snapshot(run.sandbox.root());
        // Clicks Download later on every tick the offer window is visible. Once it is gone the
        // driver does nothing.
        run.driver = [] {
            if (QWidget* w = visibleWindow(QStringLiteral("Updater_Changelog_MainWindow"))) {
                find<QPushButton>(w, "Updater_Changelog_DownloadLater")->click();
            }
        };

        QCOMPARE(run.run({}), 0);

        // The offer may have asked for the packages' sizes; nothing was downloaded.
        QVERIFY2(run.http.targets(QStringLiteral("GET")).isEmpty(),
                 qPrintable(run.http.log().join(QLatin1Char('\n'))));
        QCOMPARE(Sandbox::snapshot(run.sandbox.root()), before);
        // The check's own "Checking for updates" window comes first.
        QCOMPARE(run.windowsSeen, QSet<QString>({QStringLiteral("Updater_Check_MainWindow"),
                                                 QStringLiteral("Updater_Changelog_MainWindow")}));
    }

    // Retry rolls back, then asks for a new updater with the same command line and quits.
    void retryRestartsUpdater()
    {
        WholeRun run;
        // The prompt answers the failure question with Retry.
        run.prompt.retryAnswers = {true};
        Offer offer;
        offer.emoticons.failAfterEntries();
        offer.prepare(run.sandbox);
        run.serve({offer.core, offer.emoticons});
        const Tree appBefore = Sandbox::snapshot(run.sandbox.appDir());
        const Tree pluginsBefore = Sandbox::snapshot(run.sandbox.pluginDir());

        QCOMPARE(run.run({QStringLiteral("-q")}), 0);

        const QString updater = run.sandbox.appDir() + QStringLiteral("/velk-updater");
        // The restarted updater gets "-root <appDir>" first, then the original "-server ... -q"
        // unchanged.
        QCOMPARE(run.started, QStringList{QStringLiteral("%1 | -root %2 -server 127.0.0.1:%3 -q")
                                              .arg(updater, run.sandbox.appDir())
                                              .arg(run.updateServer.port())});
        // At least one quit, since the run ends through the replaced quit.
        QVERIFY(run.quits >= 1);
        QCOMPARE(Sandbox::snapshot(run.sandbox.appDir()), appBefore);
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()), pluginsBefore);
        // The fix script does not run after a failed, rolled-back install.
        QVERIFY(run.sandbox.fixRuns().isEmpty());
    }

    // Cancel while a package is on its way: the program ends, nothing is installed and no
    // error is reported.
    void cancelDuringDownload()
    {
        WholeRun run;
        Offer offer;
        offer.prepare(run.sandbox);
        run.serve({offer.core, offer.emoticons});
        QTemporaryDir tmp;
        // Builds a second copy of core's archive, to serve it through a custom resource in place
        // of the plain file that serve set.
        QVERIFY(offer.core.writeArchive(tmp.path() + QStringLiteral("/core.zip")));
        QFile archive(tmp.path() + QStringLiteral("/core.zip"));
        QVERIFY(archive.open(QIODevice::ReadOnly));
        HttpTestServer::Resource slow;
        slow.body = archive.readAll();
        // Sent in 16-byte pieces with pauseMs -1. The driver waits until the server reports held
        // pieces, so the cancel comes while /core.zip is still being sent.
        slow.pieceSize = 16;
        slow.pauseMs = -1;
        run.http.setResource(QStringLiteral("/core.zip"), slow);
        const Tree before = Sandbox::snapshot(run.sandbox.root());
        // Makes sure Cancel is clicked once only.
        bool cancelled = false;
        run.driver = [&] {
            QWidget* w = visibleWindow(QStringLiteral("Updater_Download_MainWindow"));
            if (w != nullptr && !cancelled && run.http.heldPieces() > 0) {
                cancelled = true;
                find<QPushButton>(w, "Updater_Download_Cancel")->click();
            }
        };

        QCOMPARE(run.run({QStringLiteral("-q")}), 0);

        QVERIFY(cancelled);
        QVERIFY(run.boxes.isEmpty());
        QVERIFY(run.prompt.entries.isEmpty());
        QVERIFY(!run.windowsSeen.contains(QStringLiteral("Updater_Install_MainWindow")));
        QCOMPARE(Sandbox::snapshot(run.sandbox.root()), before);
        // Only core was requested: after the cancel the second package is never fetched.
        QCOMPARE(run.http.targets(QStringLiteral("GET")), QStringList{"/core.zip"});
    }
};

QTEST_MAIN(TestWholeRun)
#include "tst_wholerun.moc"
