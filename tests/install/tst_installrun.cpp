/*
 * Tests the engine's installation run over a sandbox installation, with packages written straight
 * into its working directory as if they had been downloaded. Run builds the engine with quit and
 * startDetached replaced by recorders and notes when installFinished fires. Its offer pairs each
 * recipe's Update record with its archive at the same index before adoptUpdates. Tests then call
 * installUpdates and compare snapshots, progress and label signals, prompt entries, logs and
 * events. Others drive beginDownload against an HttpTestServer, or check RunHistory, KeptPackages,
 * RunLock and the fix script.
 */
#include "faultpoint.h"
#include "httptestserver.h"
#include "installedversions.h"
#include "keptpackages.h"
#include "packagemaker.h"
#include "recordingprompt.h"
#include "runhistory.h"
#include "runlock.h"
#include "sandbox.h"
#include "update.h"
#include "velkupdatepackage.h"
#include "velkupdaterengine.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The first line of the log when an install fails; the failure text follows after a newline.
const QString errorLine = QStringLiteral("An error occurred while installing updates");

QString reportBlock(const PackageRecipe& package)
{
    // Same shape as the summary's report. An empty package gives "Installing package nothing:\n"
    // followed by "\n\n", the three newlines expected for it.
    return QStringLiteral("Installing package %1:\n").arg(QString::fromLatin1(package.name)) +
           package.reportLines().join(QLatin1Char('\n')) + QStringLiteral("\n\n");
}

QList<int> ints(const QSignalSpy& spy)
{
    // The first argument of each emission, in the order emitted.
    QList<int> values;
    for (const QList<QVariant>& args : spy) {
        values << args.at(0).toInt();
    }
    return values;
}

QStringList strings(const QSignalSpy& spy)
{
    QStringList values;
    for (const QList<QVariant>& args : spy) {
        values << args.at(0).toString();
    }
    return values;
}

// The thread that made the last change to the user's files.
std::atomic<QThread*> changingThread{nullptr};

void noteChangingThread()
{
    // Set as FaultPoint::hook for one test. It keeps the thread that called the hook last.
    changingThread = QThread::currentThread();
}

int filesBelow(const QString& dir)
{
    // The number of entries Sandbox::snapshot reports below dir; 0 once the run has emptied the
    // working directory.
    return Sandbox::snapshot(dir).size();
}

// One installation run over a sandbox: the engine, its packages already "downloaded" into its
// working directory, and a record of everything the run did to the world around it.
struct Run
{
    Sandbox sandbox;
    RecordingPrompt prompt;
    QStringList events; // "finished", "start <program> | <args>", "quit"
    // -1 until installFinished fires. It then holds the working directory's count at that moment.
    int filesAtFinish = -1;
    // Built in the constructor only after the environment has been adjusted.
    std::unique_ptr<VelkUpdaterEngine> engine;

    explicit Run(const QStringList& extraArguments = {}, bool withRoot = true)
    {
        RunEnvironment env = sandbox.environment(&prompt, extraArguments);
        if (!withRoot) {
            // Without -root: the program path plus extras only, and the installation directory
            // recomputed from those arguments.
            env.arguments = QStringList{env.applicationFilePath} + extraArguments;
            env.installationDir = RunEnvironment::installationDirIn(env.arguments);
        }
        // Records instead of quitting or launching, so events shows the order of finished, start
        // and quit.
        env.quit = [this] { events << QStringLiteral("quit"); };
        env.startDetached = [this](const QString& program, const QStringList& arguments) {
            events << QStringLiteral("start ") + program + QStringLiteral(" | ") +
                          arguments.join(QLatin1Char(' '));
            return true;
        };
        engine = std::make_unique<VelkUpdaterEngine>(env);
        QObject::connect(engine.get(), &VelkUpdaterEngine::installFinished, [this] {
            events << QStringLiteral("finished");
            // Counted when the signal comes, which shows whether the archives are still there
            // while the summary is up.
            filesAtFinish = filesBelow(engine->getWorkDir());
        });
    }

    bool offer(const QList<PackageRecipe>& packages)
    {
        QVector<Update*> updates;
        bool ok = true;
        for (const PackageRecipe& package : packages) {
            // The index is the package's position in the adopted list, which writeIntoWorkDir
            // needs to place its archive. After one failed write the && skips the remaining
            // writes, but every Update is still made and adopted.
            const int index = int(updates.size());
            updates << package.makeUpdate();
            ok = ok && package.writeIntoWorkDir(engine->getWorkDir(), index);
        }
        engine->adoptUpdates(updates);
        return ok;
    }
};

// Marks a directory immutable (chattr +i), which refuses every change in it even to root, and
// lifts the mark again when it goes, so that the test's directory can be removed.
class ImmutableMark
{
public:
    // marked records whether the flag was set, so the destructor clears only a mark this object
    // made.
    explicit ImmutableMark(const QString& dir) : path(dir) { marked = setFlag(true); }
    ~ImmutableMark()
    {
        if (marked) {
            setFlag(false);
        }
    }
    // Not copyable, so the mark is cleared exactly once.
    ImmutableMark(const ImmutableMark&) = delete;
    ImmutableMark& operator=(const ImmutableMark&) = delete;
    bool isMarked() const { return marked; }

private:
    bool setFlag(bool on) const
    {
        // Opens the directory read-only, reads its inode flags and writes them back with
        // FS_IMMUTABLE_FL set or cleared. It returns false if the open or either ioctl fails;
        // setting the flag needs a privilege many test machines lack.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    QString path;
    bool marked = false;
};

} // namespace

class TestInstallRun : public QObject
{
    Q_OBJECT

private slots:
    void installsEveryPackageInOrder()
    {
        Run run;
        run.sandbox.writeAppFile(QStringLiteral("lib/old.so"), "old library");
        run.sandbox.writeAppFile(QStringLiteral("readme.txt"), "version 1");
        run.sandbox.writeAppFile(QStringLiteral("obsolete.txt"), "gone in 2");
        const PackageRecipe core = PackageRecipe::make("core")
                                       .add("lib", "new.so", "new library")
                                       .add("", "readme.txt", "version 2")
                                       .remove("", "obsolete.txt");
        const PackageRecipe plugin =
            PackageRecipe::make("emoticons", "plugin").add("emoticons", "smile.png", "png");
        // A package with no files: it still gets its own progress step, label and report block.
        const PackageRecipe empty = PackageRecipe::make("nothing");
        QVERIFY(run.offer({core, plugin, empty}));

        QSignalSpy progress(run.engine.get(), &VelkUpdaterEngine::installProgress);
        QSignalSpy labels(run.engine.get(), &VelkUpdaterEngine::installFile);
        run.engine->installUpdates();

        // One value per package of three: 33, 66, then 100.
        QCOMPARE(ints(progress), (QList<int>{33, 66, 100}));
        QCOMPARE(strings(labels), (QStringList{"core", "emoticons", "nothing"}));
        QCOMPARE(run.engine->getLog(), reportBlock(core) + reportBlock(plugin) +
                                           QStringLiteral("Installing package nothing:\n\n\n"));
        QVERIFY(run.engine->isInstallSucceeded());
        QVERIFY(!run.engine->isRollbackFailed());
        QCOMPARE(run.prompt.entries.size(), 0);

        auto expected = Sandbox::snapshot(run.sandbox.appDir());
        QCOMPARE(expected.value(QStringLiteral("lib/new.so")), QByteArray("new library"));
        QCOMPARE(expected.value(QStringLiteral("readme.txt")), QByteArray("version 2"));
        QVERIFY(!expected.contains(QStringLiteral("obsolete.txt")));
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()).value("emoticons/smile.png"),
                 QByteArray("png"));

        // The fix script runs once, with the installation directory.
        QCOMPARE(run.sandbox.fixRuns(), QStringList{run.sandbox.appDir()});
        // The summary is shown while the packages are still there; then they go.
        QCOMPARE(run.events, QStringList{"finished"});
        // Above zero: the archives were still in the working directory when installFinished was
        // emitted.
        QVERIFY(run.filesAtFinish > 0);
        // Directories too: the working directory itself is all that stays until the end.
        const QDir workDir(run.engine->getWorkDir());
        QVERIFY(workDir.exists());
        QVERIFY(
            workDir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    void failedPackageRollsBackEverything_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("abort") << false;
        QTest::newRow("retry") << true;
    }

    void failedPackageRollsBackEverything()
    {
        QFETCH(bool, retry);
        // "x y" is one argument. The restart line joins the arguments with spaces, so it reads "-q
        // x y".
        Run run({QStringLiteral("-q"), QStringLiteral("x y")});
        run.prompt.retryAnswers = {retry};
        run.sandbox.writeAppFile(QStringLiteral("readme.txt"), "version 1");
        run.sandbox.writeAppFile(QStringLiteral("lib/old.so"), "old library");
        const auto before = Sandbox::snapshot(run.sandbox.root());
        const PackageRecipe first = PackageRecipe::make("core")
                                        .add("", "readme.txt", "version 2")
                                        .add("lib", "added.so", "added")
                                        .remove("lib", "old.so");
        // Adds one file and removes another before reaching the missing entry, so the rollback
        // must undo changes from both packages.
        const PackageRecipe second = PackageRecipe::make("ui")
                                         .add("ui", "main.qml", "new ui")
                                         .remove("", "readme.txt")
                                         .addMissing("ui", "missing.png");
        const PackageRecipe third = PackageRecipe::make("never").add("", "never.txt", "no");
        QVERIFY(run.offer({first, second, third}));

        QSignalSpy progress(run.engine.get(), &VelkUpdaterEngine::installProgress);
        QSignalSpy labels(run.engine.get(), &VelkUpdaterEngine::installFile);
        run.engine->installUpdates();

        // 33 after core, then 0 as the rollback begins, climbing back to 100. The labels show the
        // third package was never started.
        QCOMPARE(ints(progress), (QList<int>{33, 0, 33, 66, 100}));
        QCOMPARE(strings(labels), (QStringList{"core", "ui", "Rollback update"}));
        // The whole root matches, so the backup state is gone too after a good rollback.
        QCOMPARE(Sandbox::snapshot(run.sandbox.root()), before);
        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY(!run.engine->isRollbackFailed());
        QVERIFY(run.sandbox.fixRuns().isEmpty());
        // The third package was never unpacked.
        QVERIFY(!QFileInfo::exists(run.engine->getWorkDir() + QStringLiteral("/never")));
        QCOMPARE(filesBelow(run.engine->getWorkDir()), 0);

        // Told once, in the question: the package by its description, the file and the cause,
        // and that the changes were undone. The report and the summary hold the same.
        QCOMPARE(run.prompt.entries.size(), 1);
        const RecordingPrompt::Entry& question = run.prompt.entries.at(0);
        QVERIFY(question.question);
        QCOMPARE(question.title, QStringLiteral("Update"));
        // The package is named by its description, the cause names the entry by path and package,
        // and the last line says the update was undone.
        const QString told = "Failed installing package The ui package\n"
                             "ui/missing.png is missing from package ui\n"
                             "The update was undone and the client is unchanged.";
        QCOMPARE(question.text, told);
        QCOMPARE(run.engine->getFailure(), told);
        QCOMPARE(run.engine->getLog(), errorLine + QLatin1Char('\n') + told);

        const QString updater = run.sandbox.appDir() + QStringLiteral("/velk-updater");
        // On Retry, the restart keeps the original arguments after "-root <appDir>" and is
        // followed by quit. On Abort, only finished is recorded.
        const QStringList expected = retry
                                         ? QStringList{"finished",
                                                       QStringLiteral("start %1 | -root %2 -q x y")
                                                           .arg(updater, run.sandbox.appDir()),
                                                       "quit"}
                                         : QStringList{"finished"};
        QCOMPARE(run.events, expected);
    }

    // The files change on a worker thread; every report, message and question reaches the
    // engine's thread in the order it happened, and the Retry answer goes back to the run,
    // even after the application was told to quit (which ends any event loop at once).
    void runReportsToEngineThreadInOrder()
    {
        Run run;
        run.prompt.retryAnswers = {true};
        const PackageRecipe first = PackageRecipe::make("core").add("", "a.txt", "a");
        const PackageRecipe second =
            PackageRecipe::make("ui").add("", "b.txt", "b").failAfterEntries();
        QVERIFY(run.offer({first, second}));
        QStringList seen;
        bool elsewhere = false;
        // Records each report in order and flags any that was delivered on a thread other than the
        // test's.
        auto note = [&](const QString& what) {
            seen << what;
            elsewhere = elsewhere || QThread::currentThread() != thread();
        };
        connect(run.engine.get(), &VelkUpdaterEngine::installFile,
                [&](const QString& name) { note(QStringLiteral("file ") + name); });
        connect(run.engine.get(), &VelkUpdaterEngine::installProgress,
                [&](int done) { note(QString::number(done)); });
        connect(run.engine.get(), &VelkUpdaterEngine::installFinished,
                [&] { note(QStringLiteral("finished")); });
        run.prompt.onEntry = [&](const RecordingPrompt::Entry& entry) {
            note(entry.question ? QStringLiteral("question") : QStringLiteral("message"));
        };
        changingThread = nullptr;
        // The hook shows which thread actually changed the files.
        FaultPoint::hook = noteChangingThread;

        // From the application's event loop, just after something asked it to quit.
        QTimer::singleShot(0, [&] {
            QCoreApplication::quit();
            run.engine->installUpdates();
        });
        QCoreApplication::exec();
        // Cleared so no later test calls into this test's function.
        FaultPoint::hook = nullptr;

        // The question comes before finished, and the rollback's label and progress come after the
        // failed package.
        QCOMPARE(seen, (QStringList{"file core", "50", "file ui", "file Rollback update", "0", "50",
                                    "100", "question", "finished"}));
        QVERIFY(!elsewhere);
        QVERIFY(changingThread.load() != nullptr);
        QVERIFY(changingThread.load() != QThread::currentThread());
        // finished, the restarted updater and quit: Retry reached the run even though quit had
        // been requested before it started.
        QCOMPARE(run.events.size(), 3);
        QVERIFY(run.events.at(1).startsWith(QStringLiteral("start ")));
    }

    // Every run that installs, or fails to, leaves one line per component in the user's
    // history and its details as a log; only the last few logs stay, all owner-only.
    void historyRecordsEveryRun()
    {
        QTemporaryDir state;
        Sandbox sandbox;
        RecordingPrompt prompt;
        RunEnvironment env = sandbox.environment(&prompt);
        env.quit = [] {};
        env.userStateDir = state.filePath(QStringLiteral("velk-updater"));
        const RunHistory history(env.userStateDir);
        // One run more than the logs that are kept, so exactly one log must have been dropped.
        const int runs = RunHistory::keptLogs + 1;
        for (int i = 0; i < runs; ++i) {
            const bool fails = i == runs - 1;
            VelkUpdaterEngine engine(env);
            // core is installed at 1.0 and smileys is not installed, which is why their lines read
            // "1.0 -> 2.0" and "- -> 2.0".
            engine.setInstalledVersions(InstalledVersions::fromQuery(
                "<s><update><component project='velk' name='core' type='app' version='1.0' />"
                "</update></s>"));
            PackageRecipe core = PackageRecipe::make("core").add("", "a.txt", "a");
            PackageRecipe smileys =
                PackageRecipe::make("smileys", "plugin").add("", "grin.txt", "grin");
            if (fails) {
                smileys.failAfterEntries();
            }
            QVERIFY(core.writeIntoWorkDir(engine.getWorkDir(), 0) &&
                    smileys.writeIntoWorkDir(engine.getWorkDir(), 1));
            engine.adoptUpdates({core.makeUpdate(), smileys.makeUpdate()});
            engine.installUpdates();
            QCOMPARE(engine.isInstallSucceeded(), !fails);
        }

        const QStringList lines = history.lines();
        // Two components per run, so two history lines per run.
        QCOMPARE(lines.size(), 2 * runs);
        // Each line starts with a UTC time ending in "Z" and two spaces.
        const QRegularExpression time(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ  "));
        for (const QString& line : lines) {
            QVERIFY2(time.match(line).hasMatch(), qPrintable(line));
        }
        QVERIFY(lines.at(0).endsWith(QStringLiteral("  core  1.0 -> 2.0  installed")));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("  smileys  - -> 2.0  installed")));
        QVERIFY2(lines.at(2 * runs - 1)
                     .endsWith(QStringLiteral("  smileys  - -> 2.0  failed, rolled back: Wrong "
                                              "project!")),
                 qPrintable(lines.at(2 * runs - 1)));

        QDir logs(history.logDirectory());
        // Sorted by name; the test takes the last one as the failed run's log.
        const QStringList kept = logs.entryList(QDir::Files, QDir::Name);
        QCOMPARE(kept.size(), RunHistory::keptLogs);
        QFile last(logs.filePath(kept.last()));
        QVERIFY(last.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(last.readAll());
        // The summary's details: the unverified warning, the error line and the failure.
        QVERIFY2(text.contains(QStringLiteral("failed, rolled back: Wrong project!\n\nPackages are "
                                              "not verified")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Failed installing package The smileys package\n"
                                              "Wrong project!")),
                 qPrintable(text));
        // No group or other permission bit may be set on the state directory.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(env.userStateDir).permissions() & others, QFileDevice::Permissions());
    }

    // A run refused before it installed anything (a package its set-up cannot place, a
    // downgrade, a bad signature) is recorded as a failed installation is: a line per
    // component with the reason, and the run's log.
    void refusedRunIsRecorded_data()
    {
        QTest::addColumn<bool>("withRoot");
        QTest::addColumn<QByteArray>("installedVersion");
        QTest::addColumn<QString>("line"); // the history line after its time
        QTest::newRow("started without -root")
            << false << QByteArray("1.0")
            << "core  1.0 -> 2.0  refused: Cannot run update! The updater was started without "
               "-root, which names the client installation that package core belongs in.";
        QTest::newRow("a downgrade")
            << true << QByteArray("3.0")
            << "core  3.0 -> 2.0  refused: Package core is refused: its version 2.0 is older "
               "than the installed version 3.0";
    }

    void refusedRunIsRecorded()
    {
        QFETCH(bool, withRoot);
        QFETCH(QByteArray, installedVersion);
        QFETCH(QString, line);

        QTemporaryDir state;
        Sandbox sandbox;
        RecordingPrompt prompt;
        RunEnvironment env = sandbox.environment(&prompt);
        if (!withRoot) {
            env.arguments = QStringList{env.applicationFilePath};
            env.installationDir = RunEnvironment::installationDirIn(env.arguments);
        }
        env.userStateDir = state.filePath(QStringLiteral("velk-updater"));
        VelkUpdaterEngine engine(env);
        engine.setInstalledVersions(InstalledVersions::fromQuery(
            "<s><update><component project='velk' name='core' type='app' version='" +
            installedVersion + "' /></update></s>"));
        const PackageRecipe core = PackageRecipe::make("core").add("", "a.txt", "a");
        engine.adoptUpdates({core.makeUpdate()});
        QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
        // The refusal arrives as an error signal, within 5 s.
        engine.beginDownload();
        QVERIFY(errors.wait(5000));

        const RunHistory history(env.userStateDir);
        const QStringList lines = history.lines();
        QCOMPARE(lines.size(), 1);
        // The history line shows the installed version, the offered version and the error text
        // after "refused: ".
        QVERIFY2(lines.first().endsWith(QStringLiteral("  ") + line), qPrintable(lines.first()));
        const QStringList logs = QDir(history.logDirectory()).entryList(QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(QDir(history.logDirectory()).filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The run's log holds the same text the error signal carried.
        QVERIFY(QString::fromUtf8(log.readAll()).contains(errors.first().first().toString()));
    }

    // The history file keeps UTC; what the user reads is the local time with its zone.
    void historyIsReadInLocalTime()
    {
        const QByteArray zoneBefore = qgetenv("TZ");
        qputenv("TZ", "Europe/Warsaw");
        ::tzset();
        QTemporaryDir state;
        const RunHistory history(state.path());
        QString error;
        const QList<RunHistory::Component> core{{"core", "1.0", "2.0"}};
        QVERIFY(history.record(QDateTime(QDate(2026, 7, 1), QTime(10, 0, 5), Qt::UTC), core,
                               "installed", QString(), &error));
        QVERIFY(history.record(QDateTime(QDate(2026, 12, 1), QTime(23, 30), Qt::UTC), core,
                               "failed, rolled back: Cannot put x in place (No space left on "
                               "device)",
                               QString(), &error));
        const QStringList shown = history.localLines();
        const QStringList stored = history.lines();
        if (zoneBefore.isNull()) {
            qunsetenv("TZ");
        } else {
            qputenv("TZ", zoneBefore);
        }
        ::tzset();

        QCOMPARE(stored.first(), QStringLiteral("2026-07-01T10:00:05Z  core  1.0 -> 2.0  installed"));
        // The summer time is shown two hours later as CEST. The winter time, one hour later as
        // CET, rolls into the next day.
        QCOMPARE(shown, (QStringList{
                            "2026-07-01 12:00:05 CEST  core  1.0 -> 2.0  installed",
                            "2026-12-02 00:30:00 CET  core  1.0 -> 2.0  failed, rolled back: "
                            "Cannot put x in place (No space left on device)"}));
    }

    // Retry keeps the packages of the failed run for the updater it starts, which installs
    // them without fetching them again (the test server sees no second request), unless the
    // offer has changed since: then only what changed is fetched, and nothing is left kept.
    void retryReusesKeptPackages_data()
    {
        QTest::addColumn<bool>("offerChanged");
        QTest::newRow("same offer") << false;
        QTest::newRow("new version of one package") << true;
    }

    void retryReusesKeptPackages()
    {
        QFETCH(bool, offerChanged);
        HttpTestServer http;
        QVERIFY(http.listen());
        QTemporaryDir state;
        QTemporaryDir staging;
        Sandbox sandbox;
        RecordingPrompt prompt;
        prompt.retryAnswers = {true};
        RunEnvironment env = sandbox.environment(&prompt);
        QStringList started;
        env.quit = [] {};
        // Only the program is recorded; the test counts restarts.
        env.startDetached = [&started](const QString& program, const QStringList&) {
            started << program;
            return true;
        };
        env.userStateDir = state.filePath(QStringLiteral("velk-updater"));
        // The store Retry fills; the test reads it directly.
        const KeptPackages kept(env.userStateDir + QStringLiteral("/kept"));
        PackageRecipe core = PackageRecipe::make("core").add("", "a.txt", "new a");
        PackageRecipe ui = PackageRecipe::make("ui").add("", "b.txt", "new b");
        for (const PackageRecipe* package : {&core, &ui}) {
            const QString archive = staging.path() + package->linkPath();
            QVERIFY(package->writeArchive(archive));
            QFile file(archive);
            QVERIFY(file.open(QIODevice::ReadOnly));
            http.setFile(package->linkPath(), file.readAll());
        }
        const QString base = http.url(QString());
        // A fresh engine each time stands for a new updater process. It downloads over HTTP, then
        // installs.
        const auto runOnce = [&](bool* installed) {
            VelkUpdaterEngine engine(env);
            engine.adoptUpdates({core.makeUpdate(base), ui.makeUpdate(base)});
            QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
            QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
            engine.beginDownload();
            QVERIFY2(finished.wait(20000), errors.isEmpty()
                                               ? "no end of the download"
                                               : qPrintable(errors.first().first().toString()));
            engine.installUpdates();
            *installed = engine.isInstallSucceeded();
        };

        // A directory stands where a file of the second package goes: the run fails, and the
        // user answers Retry.
        const QString blocker = sandbox.appDir() + QStringLiteral("/b.txt");
        // The directory has a child, so it cannot simply be replaced by the file; this is what
        // makes the first run fail.
        QVERIFY(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
        bool installed = true;
        runOnce(&installed);
        QVERIFY(!installed);
        // One restart, both archives fetched, both kept, and the kept directory owner-only.
        QCOMPARE(started.size(), 1);
        QCOMPARE(http.targets(QStringLiteral("GET")), (QStringList{"/core.zip", "/ui.zip"}));
        QCOMPARE(kept.kept().size(), 2);
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(env.userStateDir + QStringLiteral("/kept")).permissions() & others,
                 QFileDevice::Permissions());

        // The updater that Retry started, with the way cleared.
        QVERIFY(QDir(blocker).removeRecursively());
        // Only the second run's requests count from here on.
        http.clearLog();
        if (offerChanged) {
            // With the new version the kept ui archive no longer matches, so only /ui.zip is
            // fetched again; core still comes from the kept copy.
            ui.version = "2.1";
        }
        runOnce(&installed);
        QVERIFY(installed);
        QCOMPARE(http.targets(QStringLiteral("GET")),
                 offerChanged ? QStringList{"/ui.zip"} : QStringList());
        // Nothing stays kept after the successful install.
        QCOMPARE(kept.kept(), QStringList());
        QCOMPARE(Sandbox::snapshot(sandbox.appDir()).value(QStringLiteral("b.txt")),
                 QByteArray("new b"));
    }

    // The lock on the installation ends with the installation run, whatever its outcome: a
    // second updater started while the summary is still open finds the installation free.
    void lockEndsWithTheRun_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("installed") << false;
        QTest::newRow("failed") << true;
    }

    void lockEndsWithTheRun()
    {
        QFETCH(bool, fails);
        Sandbox sandbox;
        RecordingPrompt prompt;
        RunEnvironment env = sandbox.environment(&prompt);
        env.quit = [] {};
        env.startDetached = [](const QString&, const QStringList&) { return true; };
        // The lock is shared with the engine through env. The test takes it as the updater's
        // start-up would, so a second lock sees Busy while the run holds it.
        env.lock = std::make_shared<RunLock>();
        const QString state = env.stateDirs().first();
        QString error;
        QCOMPARE(env.lock->acquire(state, &error), RunLock::Result::Held);
        VelkUpdaterEngine engine(env);
        PackageRecipe core = PackageRecipe::make("core").add("", "a.txt", "a");
        if (fails) {
            core.failAfterEntries();
        }
        QVERIFY(core.writeIntoWorkDir(engine.getWorkDir(), 0));
        engine.adoptUpdates({core.makeUpdate()});
        RunLock second;
        QCOMPARE(second.acquire(state, &error), RunLock::Result::Busy);

        engine.installUpdates();

        QCOMPARE(engine.isInstallSucceeded(), !fails);
        // Held again: the engine gave up the lock before installUpdates returned, whether the
        // package installed or not.
        QCOMPARE(second.acquire(state, &error), RunLock::Result::Held);
    }

    // Two packages replace the same file and the second fails: the first package's backup
    // holds the original, so it must be the last one put back.
    void rollbackRestoresOriginalOfFileTouchedTwice()
    {
        Run run;
        run.sandbox.writeAppFile(QStringLiteral("shared.txt"), "original");
        const auto before = Sandbox::snapshot(run.sandbox.appDir());
        const PackageRecipe first = PackageRecipe::make("core").add("", "shared.txt", "first");
        // The second package replaces the same file and then fails, so the first package's backup
        // holds "original".
        const PackageRecipe second =
            PackageRecipe::make("extra").add("", "shared.txt", "second").failAfterEntries();
        QVERIFY(run.offer({first, second}));

        run.engine->installUpdates();

        QCOMPARE(Sandbox::snapshot(run.sandbox.appDir()), before);
        QVERIFY(run.engine->getLog().startsWith(errorLine + QLatin1Char('\n')));
    }

    // Without "-root" the set-up refuses an "app" package; it is then a failed package: never
    // installed, and the plug-in installed before it is rolled back.
    void refusedPackageCountsAsFailed()
    {
        // Without -root, the set-up refuses the "app" package.
        Run run({}, false);
        run.sandbox.writePluginFile(QStringLiteral("old.txt"), "old plugin");
        const auto pluginsBefore = Sandbox::snapshot(run.sandbox.pluginDir());
        const auto appBefore = Sandbox::snapshot(run.sandbox.appDir());
        // Replaces one plug-in file and adds another, both of which must be undone after the
        // client package is refused.
        const PackageRecipe plugin = PackageRecipe::make("emoticons", "plugin")
                                         .add("", "old.txt", "new plugin")
                                         .add("", "more.txt", "more");
        const PackageRecipe core = PackageRecipe::make("core").add("", "velk", "new client");
        QVERIFY(run.offer({plugin, core}));

        run.engine->installUpdates();

        QCOMPARE(run.prompt.texts().size(), 1);
        QVERIFY(run.prompt.texts().at(0).startsWith("Failed installing package The core package\n"
                                                    "Cannot run update!\nThe updater was started "
                                                    "without -root"));
        QCOMPARE(run.events, QStringList{"finished"}); // the set-up never quits on its own
        QCOMPARE(Sandbox::snapshot(run.sandbox.pluginDir()), pluginsBefore);
        QCOMPARE(Sandbox::snapshot(run.sandbox.appDir()), appBefore);
        // The refused package was never unpacked into the working directory.
        QVERIFY(!QFileInfo::exists(run.engine->getWorkDir() + QStringLiteral("/core/velk")));
        QVERIFY(run.engine->getLog().startsWith(errorLine + QLatin1Char('\n')));
        QVERIFY(!run.engine->isInstallSucceeded());
    }

    // What stood in the way on disk is told with the step that clears it, in the question
    // and in the summary, as the last line; a failure whose cause cannot be told on disk
    // gets no guess. %1: the installation as -root names it, %2: its real path.
    void failureNamesTheNextStep_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("nextStep"); // empty: none is given
        QTest::newRow("a directory where a file must go")
            << "directory"
            << "A directory stands where the file %1/lib/a.txt must go: move it away or remove "
               "it, then try again.";
        QTest::newRow("a file where a directory must go")
            << "file"
            << "A file stands at %1/lib, where the update needs a directory: move it away or "
               "remove it, then try again.";
        QTest::newRow("a read-only directory")
            << "read-only"
            << "You may not change %1/lib/a.txt: give your user write permission to it and to "
               "its directory (or update as the user who installed Velk), then try again.";
        QTest::newRow("an immutable directory")
            << "immutable"
            << "%1/lib is marked immutable: an administrator can lift the mark with \"chattr "
               "-i\", then try again.";
        QTest::newRow("a directory linked out of the installation")
            << "link"
            << "%2/lib is a symbolic link that leads out of the installation: put the directory "
               "it stands for in its place, then try again.";
        QTest::newRow("a package of another project") << "other project" << QString();
    }

    void failureNamesTheNextStep()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, nextStep);

        Run run;
        const QString appDir = run.sandbox.appDir();
        // The target of the "link" fixture. The last check makes sure nothing was written through
        // the link.
        QTemporaryDir outside;
        std::unique_ptr<ImmutableMark> mark;
        PackageRecipe core = PackageRecipe::make("core").add("lib", "a.txt", "new");
        if (fixture == "directory") {
            QVERIFY(QDir().mkpath(appDir + "/lib/a.txt"));
        } else if (fixture == "file") {
            run.sandbox.writeAppFile("lib", "a file, not a directory");
        } else if (fixture == "read-only") {
            // Root ignores the missing write bit, so this case cannot fail as root.
            if (::geteuid() == 0) {
                QSKIP("root writes into a read-only directory all the same");
            }
            QVERIFY(QDir().mkpath(appDir + "/lib"));
            // Owner may read and enter the directory but not write in it.
            QVERIFY(QFile::setPermissions(appDir + "/lib", QFileDevice::ReadOwner |
                                                               QFileDevice::ExeOwner));
        } else if (fixture == "immutable") {
            QVERIFY(QDir().mkpath(appDir + "/lib"));
            // The mark is lifted when mark goes out of scope at the end of the test.
            mark = std::make_unique<ImmutableMark>(appDir + "/lib");
            if (!mark->isMarked()) {
                QSKIP("the immutable mark cannot be set here");
            }
        } else if (fixture == "link") {
            QVERIFY(QFile::link(outside.path(), appDir + "/lib"));
        } else {
            core.failAfterEntries();
        }
        QVERIFY(run.offer({core}));

        run.engine->installUpdates();
        // Restores write permission on lib right after the run, so the sandbox can be removed
        // afterwards.
        QFile::setPermissions(appDir + "/lib", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);

        QVERIFY(!run.engine->isInstallSucceeded());
        const QStringList texts = run.prompt.texts();
        QVERIFY(!texts.isEmpty());
        const QString question = texts.last();
        const QString summary = run.engine->getLog();
        const QString undone = QStringLiteral("The update was undone and the client is unchanged.");
        if (nextStep.isEmpty()) {
            QVERIFY2(question.endsWith(undone), qPrintable(question));
            QVERIFY2(summary.endsWith(undone), qPrintable(summary));
        } else {
            // %2 becomes the resolved installation path, as the link case names it, and %1 the
            // path as given.
            const QString expected =
                QString(nextStep)
                    .replace(QLatin1String("%2"), QFileInfo(appDir).canonicalFilePath())
                    .replace(QLatin1String("%1"), appDir);
            // In the question the step follows the "undone" line as the last line; the summary
            // also ends with it.
            QVERIFY2(question.endsWith(undone + QLatin1Char('\n') + expected), qPrintable(question));
            QVERIFY2(summary.endsWith(expected), qPrintable(summary));
        }
        QVERIFY(!QFileInfo::exists(outside.filePath("a.txt")));
    }

    // A package that can never be installed is refused before anything is downloaded, and
    // the message says why.
    void refusedBeforeDownload()
    {
        Run run({}, false);
        QVERIFY(run.offer({PackageRecipe::make("core").add("", "a.txt", "a")}));
        QSignalSpy errors(run.engine.get(), &VelkUpdaterEngine::error);
        // No size report means the refusal came before any download started.
        QSignalSpy sizes(run.engine.get(), &VelkUpdaterEngine::downloadStatus);
        run.engine->beginDownload();
        QVERIFY(errors.wait(5000));
        QVERIFY(errors.at(0).at(0).toString().startsWith(
            QStringLiteral("Cannot run update!\nThe updater was started without -root")));
        QCOMPARE(sizes.count(), 0);
    }

    // When an unpacked file cannot be created, the question carries the system's reason on a
    // line of its own.
    void questionCarriesErrorText()
    {
        Run run;
        const PackageRecipe core = PackageRecipe::make("core").add("", "blocked.txt", "x");
        QVERIFY(run.offer({core}));
        // A directory stands where the first entry is unpacked in the working directory, so
        // creating that file fails.
        QVERIFY(QDir().mkpath(run.engine->getWorkDir() + QStringLiteral("/core/") +
                              VelkUpdatePackage::unpackedName(0))); // blocked.txt, the first entry

        run.engine->installUpdates();

        const QStringList texts = run.prompt.texts();
        QVERIFY(!texts.isEmpty());
        const QStringList lines = texts.last().split(QLatin1Char('\n'));
        // Three lines: the package, the system's reason in the middle, and the "undone" line.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("Failed installing package The core package"));
        QVERIFY(!lines.at(1).isEmpty());
        QCOMPARE(lines.at(2), QStringLiteral("The update was undone and the client is unchanged."));
    }

    // Backups lost before the rollback: every package is still tried, newest first, each
    // failure is reported, the program is told to quit, and the bar still reaches 100.
    void failedRollbackIsReportedAndQuits()
    {
        Run run;
        run.sandbox.writeAppFile(QStringLiteral("a.txt"), "a1");
        run.sandbox.writeAppFile(QStringLiteral("b.txt"), "b1");
        const PackageRecipe first = PackageRecipe::make("core").add("", "a.txt", "a2");
        const PackageRecipe second =
            PackageRecipe::make("ui").add("", "b.txt", "b2").failAfterEntries();
        QVERIFY(run.offer({first, second}));
        // The backups go when the package has failed, before the rollback starts.
        const QDir state(run.sandbox.appDir() + QStringLiteral("/.velk-update"));
        QString failed;
        connect(run.engine.get(), &VelkUpdaterEngine::packageFailed,
                [&](const QString& package, const QString& cause) {
                    failed = package + QStringLiteral(": ") + cause;
                    for (const QString& dir :
                         state.entryList({QStringLiteral("run-*")}, QDir::Dirs)) {
                        QDir(state.filePath(dir)).removeRecursively();
                    }
                });

        QSignalSpy progress(run.engine.get(), &VelkUpdaterEngine::installProgress);
        run.engine->installUpdates();

        QCOMPARE(failed, QStringLiteral("The ui package: Wrong project!"));
        // 50 after core, then 0 as the rollback begins; the bar still reaches 100 although
        // restoring fails.
        QCOMPARE(ints(progress), (QList<int>{50, 0, 50, 100}));
        // One question tells it all: the package, the cause, that the rollback failed, the
        // kept directory and what was not restored.
        QCOMPARE(run.prompt.entries.size(), 1);
        const QStringList told = run.prompt.texts().at(0).split(QLatin1Char('\n'));
        QVERIFY2(told.size() >= 4, qPrintable(told.join('\n')));
        QCOMPARE(told.at(0), QStringLiteral("Failed installing package The ui package"));
        QCOMPARE(told.at(1), QStringLiteral("Wrong project!"));
        QCOMPARE(told.at(2),
                 QStringLiteral("An error occurred while rolling back update progress. Software "
                                "may not work properly. Try reinstalling whole application"));
        QVERIFY(told.at(3).startsWith(
            QStringLiteral("The backups and the journal of the update are kept in %1. Not "
                           "restored: ")
                .arg(state.path())));
        QVERIFY(told.at(3).contains(run.sandbox.appDir() + QStringLiteral("/a.txt")));
        QCOMPARE(run.engine->getFailure(), told.join(QLatin1Char('\n')));
        QVERIFY(run.engine->isRollbackFailed());
        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY(run.engine->getLog().startsWith(errorLine + QLatin1Char('\n')));
        QVERIFY(run.engine->getLog().contains(run.sandbox.appDir() + QStringLiteral("/a.txt")));
        // The journal stays for the next start.
        QVERIFY(QFileInfo::exists(state.filePath(QStringLiteral("journal"))));
        // After a failed rollback the engine asks the program to quit on its own, after finished.
        QCOMPARE(run.events, (QStringList{"finished", "quit"}));
    }

    // The fix script gets the installation directory as one argument, whatever it holds.
    void fixScriptGetsDirectoryAsOneArgument_data()
    {
        QTest::addColumn<QString>("dirName");
        QTest::newRow("plain") << QStringLiteral("velk");
        QTest::newRow("blanks") << QStringLiteral("Velk IM  client");
        QTest::newRow("shell characters")
            << QStringLiteral("a;touch injected $(touch injected) `touch injected` 'q\" &|");
    }

    void fixScriptGetsDirectoryAsOneArgument()
    {
        QFETCH(QString, dirName);
        QTemporaryDir tmp;
        const QString appDir = tmp.path() + QLatin1Char('/') + dirName;
        QVERIFY(QDir().mkpath(appDir));
        QFile script(appDir + QStringLiteral("/fix.sh"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script appends "<argument count>|<first argument>" to a log in the parent of the
        // directory it is given. The expected "1|<appDir>" proves the path arrived as one
        // argument.
        script.write("printf '%s|%s\\n' \"$#\" \"$1\" >> \"$1/../fix.log\"\n");
        script.close();

        RecordingPrompt prompt;
        // An environment built by hand, with no -root and no packages adopted; installUpdates
        // still runs the fix script in appDir.
        RunEnvironment env;
        env.arguments = QStringList{appDir + QStringLiteral("/velk-updater")};
        env.applicationDirPath = appDir;
        env.applicationFilePath = appDir + QStringLiteral("/velk-updater");
        env.homePath = tmp.path();
        env.prompt = &prompt;
        VelkUpdaterEngine engine(env);
        engine.installUpdates();

        QFile log(tmp.path() + QStringLiteral("/fix.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(log.readAll()), QStringLiteral("1|%1\n").arg(appDir));
        QVERIFY(!QFileInfo::exists(tmp.path() + QStringLiteral("/injected")));
        QVERIFY(!QFileInfo::exists(appDir + QStringLiteral("/injected")));
        QVERIFY(engine.isInstallSucceeded());
    }

    // A script that never ends is ended, with what it started, and the report says so.
    void hangingFixScriptIsEnded()
    {
        Run run;
        QFile script(run.sandbox.appDir() + QStringLiteral("/fix.sh"));
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write("sleep 30\necho late >> \"$1/late.txt\"\n");
        script.close();
        VelkUpdaterEngine::Limits limits;
        // 300 ms against a 30 s sleep, so the script is always ended.
        limits.fixScriptMs = 300;
        run.engine->setLimits(limits);
        const PackageRecipe core = PackageRecipe::make("core").add("", "new.txt", "new");
        QVERIFY(run.offer({core}));
        QSignalSpy finished(run.engine.get(), &VelkUpdaterEngine::installFinished);

        run.engine->installUpdates();

        QCOMPARE(finished.count(), 1);
        QVERIFY(run.engine->isInstallSucceeded());
        QVERIFY(run.engine->getLog().startsWith(reportBlock(core)));
        QVERIFY2(run.engine->getLog().contains(QStringLiteral("did not end")),
                 qPrintable(run.engine->getLog()));
        // The echo after the sleep never ran, so nothing the script started outlived the limit.
        QVERIFY(!QFileInfo::exists(run.sandbox.appDir() + QStringLiteral("/late.txt")));
    }
};

// No QApplication is needed here, unlike the whole-run tests that show windows.
QTEST_GUILESS_MAIN(TestInstallRun)
#include "tst_installrun.moc"
