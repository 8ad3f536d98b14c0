#include "consoleprompt.h"
#include "exitstatus.h"
#include "httptestserver.h"
#include "journal.h"
#include "runlock.h"
#include "startupfixture.h"
#include "statedir.h"
#include "velkresources.h"
#include "velkupdatepackage.h"
#include "velkupdaterengine.h"
#include "zipbuilder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A package for the update "name": its manifest replaces lib/a.txt in the client directory.
QByteArray packageArchive(const QString& dir, const QByteArray& name, const QByteArray& content)
{
    ZipBuilder zip;
    zip.addFile(name + ".xml", "<?xml version=\"1.0\"?><package project=\"velk\" name=\"" + name +
                                   "\" type=\"app\"><file name=\"a.txt\" path=\"lib\" "
                                   "action=\"add\"/></package>");
    zip.addFile("lib/a.txt", content);
    const QString path = dir + "/" + QString::fromLatin1(name) + ".zip";
    QString error;
    if (!zip.write(path, &error)) {
        return QByteArray();
    }
    return readFile(path);
}

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void consolePrompt();
    void run_data();
    void run();
    void outsideTexts_data();
    void outsideTexts();
    void anotherUpdaterRunning();
    void withoutRootIsABadCommandLine();
    void interruptedUpdateUndoneFirst();
};

void TestHeadless::initTestCase()
{
    initVelkResources();
}

void TestHeadless::consolePrompt()
{
    QStringList lines;
    ConsolePrompt prompt([&lines](const QString& line) { lines << line; });
    prompt.showMessage(UserPrompt::Kind::Critical, "Update",
                       "Failed installing package core\nCannot create file x (denied)\n");
    prompt.showMessage(UserPrompt::Kind::Information, "Update", "No updates available.");
    prompt.showMessage(UserPrompt::Kind::Warning, "Update", "name\x1b[2Jcleared");
    QCOMPARE(prompt.askRetry("Update", "Failed installing package core"), false);
    QCOMPARE(lines, (QStringList{
                        "error: Update: Failed installing package core / Cannot create file x "
                        "(denied)",
                        "info: Update: No updates available.",
                        "warning: Update: name?[2Jcleared",
                        "question: Update: Failed installing package core [Abort/Retry] -> Abort",
                    }));
}

void TestHeadless::run_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("fileAfter"); // null: whatever a failed rollback left
    QTest::addColumn<QStringList>("messages"); // prefixes, in order
    QTest::addColumn<int>("fixRuns");

    // The sandbox has no publisher key file: every run warns once before it downloads.
    const QString unverified = QStringLiteral("warning|Update|Packages are not verified");
    QTest::newRow("updated") << "updated" << 0 << QByteArray("new core") << QStringList{unverified}
                             << 1;
    QTest::newRow("updated after a dropped connection")
        << "resumed" << 0 << QByteArray("new core") << QStringList{unverified} << 1;
    QTest::newRow("download failed") << "download failed" << 4 << QByteArray("old")
                                     << QStringList{unverified, "critical|Update|"} << 0;
    QTest::newRow("installation failed, rolled back")
        << "install failed" << 5 << QByteArray("old")
        << QStringList{unverified, "question|Update|Failed installing package broken\nUnable to "
                                   "open update archive"}
        << 0;
    QTest::newRow("rollback failed")
        << "rollback failed" << 6 << QByteArray()
        << QStringList{unverified, "question|Update|Failed installing package broken\nUnable to "
                                   "open update archive\nAn error occurred while rolling back"}
        << 0;
}

void TestHeadless::run()
{
    QFETCH(QString, scenario);
    QFETCH(int, status);
    QFETCH(QByteArray, fileAfter);
    QFETCH(QStringList, messages);
    QFETCH(int, fixRuns);

    StartupFixture f;
    HttpTestServer http;
    QVERIFY(http.listen());
    const QString target = f.sandbox.writeAppFile("lib/a.txt", "old");

    const QByteArray core = packageArchive(f.sandbox.root(), "core", "new core");
    QVERIFY(!core.isEmpty());
    http.setFile("/core.zip", core);
    if (scenario == "resumed") {
        HttpTestServer::Resource dropsOnce;
        dropsOnce.body = core;
        dropsOnce.etag = "\"core-2\"";
        dropsOnce.cutAfter = core.size() / 2;
        dropsOnce.cutTimes = 1;
        http.setResource("/core.zip", dropsOnce);
    }
    http.setFile("/broken.zip", "this is not a ZIP archive");

    QByteArray requests = StartupFixture::offer("core", http.url("/core.zip").toUtf8());
    if (scenario == "download failed") {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closed = probe.serverPort();
        probe.close();
        requests = StartupFixture::offer(
            "core", QStringLiteral("http://127.0.0.1:%1/core.zip").arg(closed).toUtf8());
    } else if (scenario != "updated" && scenario != "resumed") {
        requests += StartupFixture::offer("broken", http.url("/broken.zip").toUtf8());
    }
    f.answerWith(requests);

    if (scenario == "rollback failed") {
        // Losing the backups between the failure and the rollback leaves nothing to restore.
        const auto prepare = f.hooks.prepareEngine;
        f.hooks.prepareEngine = [&f, prepare](VelkUpdaterEngine& engine) {
            prepare(engine);
            QObject::connect(&engine, &VelkUpdaterEngine::packageFailed, [&f] {
                const QDir state(f.sandbox.appDir() + "/.velk-update");
                for (const QString& run : state.entryList({"run-*"}, QDir::Dirs)) {
                    QDir(state.filePath(run)).removeRecursively();
                }
            });
        };
    }

    QCOMPARE(f.run({"-headless"}), status);
    if (!fileAfter.isNull()) {
        QCOMPARE(readFile(target), fileAfter);
    }
    QCOMPARE(f.sandbox.fixRuns().size(), fixRuns);
    const QStringList log = f.promptLog();
    QCOMPARE(log.size(), messages.size());
    for (int i = 0; i < log.size(); ++i) {
        QVERIFY2(log.at(i).startsWith(messages.at(i)), qPrintable(log.at(i)));
    }
    // The offer, with the size of its download when the server told it.
    QVERIFY2(f.lines.contains("Offered: core 2") ||
                 !f.lines.filter(QRegularExpression("^Offered: core 2, .* to download$")).isEmpty(),
             qPrintable(f.lines.join('\n')));
    if (status != 4) {
        QVERIFY2(f.lines.contains("Downloading core") && f.lines.contains("Download: 100%") &&
                     f.lines.contains("Installing core"),
                 qPrintable(f.lines.join('\n')));
    }
    const QStringList resumed = f.lines.filter("Connection lost");
    if (scenario == "resumed") {
        QCOMPARE(resumed.size(), 1);
        QVERIFY2(resumed.first().contains("resuming core: try 1 of 3"),
                 qPrintable(resumed.first()));
        QCOMPARE(http.rangeHeaders().size(), 2);
        QCOMPARE(http.rangeHeaders().at(1), QStringLiteral("bytes=%1-").arg(core.size() / 2));
    } else {
        QVERIFY(resumed.isEmpty());
    }
}

// Texts that come from outside reach every place where the user reads: the headless lines,
// the messages (a window's or the terminal's), the run's log and the history. A terminal
// takes a control character as a command (retitle, clear) and a bidirectional control
// reverses what follows, so none of them arrives there as it came; each shows as a sign.
void TestHeadless::outsideTexts_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown"); // what one of the texts holds instead

    // ESC, BEL and the C1 control CSI, in the server's own reason phrase.
    const QString reason = QStringLiteral("404 Not Found\u241b]0;owned\u2407\u241b[2J\ufffd");
    QTest::newRow("reason phrase of a missing entry index")
        << "index reason" << 0 << reason;
    QTest::newRow("reason phrase of a missing package") << "package reason" << 4 << reason;
    QTest::newRow("entry name in the package")
        << "entry name" << 0 << QStringLiteral("lib/\u241b[2Jb\ufffdtxt.exe");
}

void TestHeadless::outsideTexts()
{
    QFETCH(QString, scenario);
    QFETCH(int, status);
    QFETCH(QString, shown);

    StartupFixture f;
    QTemporaryDir state;
    QVERIFY(state.isValid());
    f.stateDir = state.filePath("velk-updater");
    HttpTestServer http;
    QVERIFY(http.listen());
    f.sandbox.writeAppFile("lib/a.txt", "old");

    const QByteArray hostileReason = "Not Found\x1b]0;owned\x07\x1b[2J\x9b";
    ZipBuilder zip;
    zip.addFile("core.xml", "<?xml version=\"1.0\"?><package project=\"velk\" name=\"core\" "
                            "type=\"app\"><file name=\"a.txt\" path=\"lib\" action=\"add\"/>"
                            "</package>");
    zip.addFile("lib/a.txt", "new core");
    if (scenario == "entry name") {
        // Right-to-left override: "lib/b<RLO>txt.exe" reads as "lib/bexe.txt".
        zip.addFile("lib/\x1b[2Jb\xe2\x80\xaetxt.exe", "unlisted");
    }
    const QString archive = f.sandbox.root() + "/core.zip";
    QVERIFY(zip.write(archive));
    QFile archiveFile(archive);
    QVERIFY(archiveFile.open(QIODevice::ReadOnly));
    http.setFile("/core.zip", archiveFile.readAll());
    HttpTestServer::Resource missing;
    missing.status = 404;
    missing.reason = hostileReason;
    missing.body = "gone";
    http.setResource(scenario == "package reason" ? "/core.zip" : "/core.zip.index", missing);
    f.answerWith(StartupFixture::offer("core", http.url("/core.zip").toUtf8()));

    QCOMPARE(f.run({"-headless"}), status);

    QStringList texts{f.lines.join('\n'), f.promptLog().join('\n')};
    const QDir logs(f.stateDir + "/logs");
    for (const QString& name : logs.entryList({"run-*.log"}, QDir::Files)) {
        texts << QString::fromUtf8(readFile(logs.filePath(name)));
    }
    texts << QString::fromUtf8(readFile(f.stateDir + "/history"));
    if (status == 0) {
        QCOMPARE(texts.size(), 4); // a log was written
    }
    // Line feeds and tabs are the only controls any of them may hold.
    static const QRegularExpression unsafe(QStringLiteral(
        "[\\x{0}-\\x{8}\\x{b}-\\x{1f}\\x{7f}-\\x{9f}\\x{61c}\\x{200e}\\x{200f}\\x{202a}-\\x{202e}"
        "\\x{2066}-\\x{2069}]"));
    bool seen = false;
    for (const QString& text : std::as_const(texts)) {
        const QRegularExpressionMatch found = unsafe.match(text);
        // Reported percent-encoded: the test's own output goes to a terminal too.
        QVERIFY2(!found.hasMatch(),
                 text.mid(qMax(0, found.capturedStart() - 60), 120)
                     .toUtf8()
                     .toPercentEncoding(" /:()[],;'\"")
                     .constData());
        seen = seen || text.contains(shown);
    }
    QVERIFY2(seen, qPrintable(texts.join("\n----\n")));
}

// A second updater on the same installation says so and ends with its own status, before it
// asks the update server anything.
// An offered client package with nowhere to go is a matter of the command line, found before
// the download: a script learns that -root is missing, not that the network failed.
void TestHeadless::withoutRootIsABadCommandLine()
{
    StartupFixture f;
    HttpTestServer http;
    QVERIFY(http.listen());
    http.setFile("/core.zip", "never fetched");
    f.answerWith(StartupFixture::offer("core", http.url("/core.zip").toUtf8()));
    RunEnvironment env = f.sandbox.environment(&f.prompt);
    env.arguments = QStringList{env.applicationFilePath, QStringLiteral("-server"),
                                QStringLiteral("127.0.0.1:%1").arg(f.server.port()),
                                QStringLiteral("-headless")};
    env.installationDir = RunEnvironment::installationDirIn(env.arguments);

    QCOMPARE(runStartup(env, f.hooks), int(ExitStatus::BadCommandLine));
    const QStringList log = f.promptLog();
    QVERIFY2(!log.filter("Cannot run update!\nThe updater was started without -root").isEmpty(),
             qPrintable(log.join('\n')));
    QVERIFY(http.targets("GET").isEmpty());
    QVERIFY(http.targets("HEAD").isEmpty());
}

void TestHeadless::anotherUpdaterRunning()
{
    StartupFixture f;
    f.markClientRuns();
    RunLock first;
    QString error;
    QCOMPARE(first.acquire(StateDir::of(f.sandbox.appDir()), &error), RunLock::Result::Held);

    QCOMPARE(f.run({"-headless"}), int(ExitStatus::AnotherRunning));
    QCOMPARE(f.promptLog(), QStringList{"critical|Update|Another update of Velk is running."});
    QVERIFY(!f.clientRan());
}

// A journal that an interrupted run left is undone before the update check, with one line,
// and the run goes on.
void TestHeadless::interruptedUpdateUndoneFirst()
{
    StartupFixture f;
    const QString state = StateDir::of(f.sandbox.appDir());
    const QString added = f.sandbox.writeAppFile("lib/added.so", "from the killed run");
    Journal journal(state);
    FileOperation op;
    op.kind = FileOperation::Kind::Add;
    op.root = f.sandbox.appDir();
    op.relative = "lib/added.so";
    QString error;
    QVERIFY(journal.prepare(&op, &error));
    QVERIFY2(journal.record({op}, &error), qPrintable(error));
    f.answerWith(QByteArray());

    QCOMPARE(f.run({"-headless"}), int(ExitStatus::Ok));
    QCOMPARE(f.promptLog().value(0), QStringLiteral("information|Update|An interrupted update of "
                                                    "Velk was found and undone."));
    QCOMPARE(f.promptLog().value(1), QStringLiteral("information|Update|No updates available."));
    QVERIFY(!QFileInfo::exists(added));
    QCOMPARE(QDir(state).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"lock"});
}

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
