// Faults on the way through an installation, and symbolic links inside the target: each ends
// rolled back (or refused before the first change) with a message that names the file and
// the cause, nothing outside the target changes, and links come back as links.
#include "crashscenario.h"
#include "faultpoint.h"
#include "journal.h"
#include "packagemaker.h"
#include "recordingprompt.h"
#include "recovery.h"
#include "sandbox.h"
#include "statedir.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <zlib.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using CrashScenario::Tree;

Tree tree(const QString& dir)
{
    return CrashScenario::treeOf(dir, false);
}

std::function<void()> onFaultPoint;

void callFaultHandler()
{
    if (onFaultPoint) {
        onFaultPoint();
    }
}

// Where the backup with the given number of the run in progress lies, if it exists yet.
QString backupNumbered(const QString& root, int number)
{
    const QDir state(root + "/.velk-update");
    for (const QString& run : state.entryList({"run-*"}, QDir::Dirs)) {
        const QString path = state.filePath(run) + '/' + QString::number(number);
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            return path;
        }
    }
    return QString();
}

struct Run
{
    Sandbox sandbox;
    QTemporaryDir outside; // a place no package may touch
    RecordingPrompt prompt;
    std::unique_ptr<VelkUpdaterEngine> engine;

    Run()
    {
        RunEnvironment env = sandbox.environment(&prompt);
        engine = std::make_unique<VelkUpdaterEngine>(env);
        QDir().mkpath(sandbox.pluginDir());
    }

    bool install(const QList<PackageRecipe>& packages)
    {
        QVector<Update*> updates;
        bool ok = true;
        for (const PackageRecipe& package : packages) {
            const int index = int(updates.size());
            updates << package.makeUpdate();
            ok = ok && package.writeIntoWorkDir(engine->getWorkDir(), index);
        }
        engine->adoptUpdates(updates);
        engine->installUpdates();
        return ok;
    }

    Tree all() const
    {
        Tree t = tree(sandbox.appDir());
        const Tree plugins = tree(sandbox.pluginDir());
        for (auto it = plugins.cbegin(); it != plugins.cend(); ++it) {
            t.insert("plugins/" + it.key(), it.value());
        }
        const Tree out = tree(outside.path());
        for (auto it = out.cbegin(); it != out.cend(); ++it) {
            t.insert("outside/" + it.key(), it.value());
        }
        return t;
    }
};

// Leaves the plug-in "smile.png" as a run that died while replacing it would: the replacement
// recorded in a journal in stateDir and backed up, the new file half written in its place.
// The recorded operation goes to recorded. Fails the current test where a step fails.
void halfReplaceSmile(Run& run, const QString& stateDir, FileOperation* recorded = nullptr)
{
    run.sandbox.writePluginFile("smile.png", "old smile");
    Journal journal(stateDir);
    FileOperation op;
    op.kind = FileOperation::Kind::Replace;
    op.root = run.sandbox.pluginDir();
    op.relative = "smile.png";
    QString error;
    QVERIFY(journal.prepare(&op, &error));
    QVERIFY2(journal.record({op}, &error), qPrintable(error));
    QVERIFY2(op.backUp(&error), qPrintable(error));
    QVERIFY(QFile::remove(op.target()));
    run.sandbox.writePluginFile("smile.png", "half-installed smile");
    if (recorded != nullptr) {
        *recorded = op;
    }
}

} // namespace

class TestCrashFaults : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        FaultPoint::hook = callFaultHandler;
        onFaultPoint = nullptr;
    }
    void cleanup()
    {
        onFaultPoint = nullptr;
        FaultPoint::hook = nullptr;
    }

    void links_data()
    {
        QTest::addColumn<QString>("link");   // below the root: app/... or plugins/...
        QTest::addColumn<QString>("target"); // @OUT: the outside directory
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QString>("refusal"); // empty: installed, then rolled back

        QTest::newRow("plug-in directory linked outside, add")
            << "plugins/emoticons"
            << "@OUT" << QByteArray("plugin") << QByteArray("emoticons") << QByteArray("smile.png")
            << QByteArray("add") << "plugins/emoticons is a symbolic link that leads out of";
        QTest::newRow("plug-in directory linked outside, remove")
            << "plugins/emoticons"
            << "@OUT" << QByteArray("plugin") << QByteArray("emoticons") << QByteArray("victim.txt")
            << QByteArray("remove") << "plugins/emoticons is a symbolic link that leads out of";
        QTest::newRow("directory linked outside, deeper add")
            << "app/lib"
            << "@OUT" << QByteArray("app") << QByteArray("lib/deep") << QByteArray("x.so")
            << QByteArray("add") << "app/lib is a symbolic link that leads out of";
        QTest::newRow("dangling directory link")
            << "app/lib"
            << "@OUT/nowhere" << QByteArray("app") << QByteArray("lib") << QByteArray("x.so")
            << QByteArray("add") << "app/lib is a symbolic link that leads out of";
        QTest::newRow("file linked outside, replaced")
            << "app/a.txt"
            << "@OUT/victim.txt" << QByteArray("app") << QByteArray("") << QByteArray("a.txt")
            << QByteArray("add") << QString();
        QTest::newRow("file linked outside, removed")
            << "app/a.txt"
            << "@OUT/victim.txt" << QByteArray("app") << QByteArray("") << QByteArray("a.txt")
            << QByteArray("remove") << QString();
        QTest::newRow("dangling file link, replaced")
            << "plugins/a.png"
            << "@OUT/nowhere.png" << QByteArray("plugin") << QByteArray("") << QByteArray("a.png")
            << QByteArray("add") << QString();
        QTest::newRow("dangling file link, removed")
            << "plugins/a.png"
            << "@OUT/nowhere.png" << QByteArray("plugin") << QByteArray("") << QByteArray("a.png")
            << QByteArray("remove") << QString();
    }

    // A link leading out of the root is refused with a message naming it; a file that is a
    // link is replaced or removed as a link, and the rollback after a later failure puts the
    // link back as a link. Nothing outside ever changes.
    void links()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, action);
        QFETCH(QString, refusal);

        Run run;
        QVERIFY(run.outside.isValid());
        QFile victim(run.outside.path() + "/victim.txt");
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("outside");
        victim.close();
        QString linkPath = link;
        linkPath.replace(QRegularExpression("^app"), run.sandbox.appDir());
        linkPath.replace(QRegularExpression("^plugins"), run.sandbox.pluginDir());
        QCOMPARE(
            ::symlink(
                QFile::encodeName(QString(target).replace("@OUT", run.outside.path())).constData(),
                QFile::encodeName(linkPath).constData()),
            0);
        const Tree before = run.all();

        PackageRecipe package = PackageRecipe::make("first", type);
        if (action == "add") {
            package.add(path, file, "new");
        } else {
            package.remove(path, file);
        }
        const PackageRecipe failing =
            PackageRecipe::make("second").add("", "z.txt", "z").failAfterEntries();
        QVERIFY(run.install({package, failing}));

        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY(!run.engine->isRollbackFailed());
        QCOMPARE(run.all(), before);
        QVERIFY(QFileInfo(linkPath).isSymLink());
        const QStringList texts = run.prompt.texts();
        if (!refusal.isEmpty()) {
            QVERIFY2(texts.at(0).contains(refusal.section(' ', 1)) &&
                         texts.at(0).contains(QFileInfo(linkPath).fileName()),
                     qPrintable(texts.join('\n')));
        } else {
            // The first went in: the second's cause is told.
            QCOMPARE(texts.at(0).section('\n', 1, 1), QStringLiteral("Wrong project!"));
        }
    }

    // A replaced file turns into a directory between its backup and its replacement: the
    // failure names it, the rollback cannot put the file back and keeps journal and backups
    // (named in the message and the report), and the next start restores the tree.
    void fileTurnsIntoDirectory()
    {
        Run run;
        run.sandbox.writeAppFile("a.txt", "old a");
        run.sandbox.writeAppFile("b.txt", "old b");
        const Tree before = run.all();
        const QString a = run.sandbox.appDir() + "/a.txt";
        onFaultPoint = [&] {
            if (!backupNumbered(run.sandbox.appDir(), 2).isEmpty() && QFileInfo(a).isFile()) {
                QVERIFY(QFile::remove(a));
                QVERIFY(QDir().mkdir(a));
                onFaultPoint = nullptr;
            }
        };
        QVERIFY(run.install(
            {PackageRecipe::make("core").add("", "b.txt", "new b").add("", "a.txt", "new a")}));

        QVERIFY(run.engine->isRollbackFailed());
        const QStringList texts = run.prompt.texts();
        QVERIFY2(texts.at(0).section('\n', 1, 1) == a + " is a directory",
                 qPrintable(texts.join('\n')));
        const QString state = run.sandbox.appDir() + "/.velk-update";
        const QString kept = texts.at(0).section('\n', 2);
        QVERIFY2(kept.contains(state) && kept.contains(a), qPrintable(texts.at(0)));
        QVERIFY(run.engine->getLog().contains(state));
        QVERIFY(QFileInfo::exists(Journal::fileIn(state)));
        QCOMPARE(tree(run.sandbox.appDir()).value("b.txt"), QByteArray("old b"));

        // Still a directory: the recovery fails the same way and keeps everything.
        QString message;
        QCOMPARE(Recovery::run({state}, &message), Recovery::Outcome::Failed);
        QVERIFY2(message.contains(state), qPrintable(message));
        QVERIFY(QFileInfo::exists(Journal::fileIn(state)));

        QVERIFY(QDir().rmdir(a));
        QCOMPARE(Recovery::run({state}, &message), Recovery::Outcome::Undone);
        QCOMPARE(run.all(), before);
    }

    // A replaced program is running (busy): it is replaced under its name while the running
    // process keeps its own file, and the rollback puts the original back byte for byte.
    void busyFileReplacedAndRestored()
    {
        Run run;
        const QString helper = run.sandbox.appDir() + "/bin/helper";
        QVERIFY(QDir().mkpath(run.sandbox.appDir() + "/bin"));
        QVERIFY(QFile::copy("/bin/sleep", helper));
        const Tree before = run.all();
        QProcess busy;
        busy.start(helper, {"60"});
        QVERIFY(busy.waitForStarted());

        const PackageRecipe core = PackageRecipe::make("core").add("bin", "helper", "new helper");
        const PackageRecipe failing =
            PackageRecipe::make("second").add("", "z.txt", "z").failAfterEntries();
        QVERIFY(run.install({core, failing}));

        QVERIFY(!run.engine->isRollbackFailed());
        QCOMPARE(run.prompt.texts().at(0).section('\n', 1, 1), QStringLiteral("Wrong project!"));
        QCOMPARE(run.all(), before);
        QCOMPARE(busy.state(), QProcess::Running);
        busy.kill();
        busy.waitForFinished();
    }

    // A run that installed into both roots keeps its journal in the client installation. A
    // start without that installation must not take the plug-in backups for leftovers, nor
    // install over them; with it, everything is undone.
    void pluginBackupsWaitForTheirJournal()
    {
        Run run;
        const QString appState = StateDir::of(run.sandbox.appDir());
        const QString pluginState = StateDir::of(run.sandbox.pluginDir());
        halfReplaceSmile(run, appState);
        if (QTest::currentTestFailed()) {
            return;
        }

        QString message;
        QCOMPARE(Recovery::run({pluginState}, &message), Recovery::Outcome::Failed);
        QVERIFY2(message.contains(pluginState), qPrintable(message));
        QCOMPARE(tree(run.sandbox.pluginDir()).value("smile.png"),
                 QByteArray("half-installed smile"));

        QCOMPARE(Recovery::run({appState, pluginState}, &message), Recovery::Outcome::Undone);
        QCOMPARE(tree(run.sandbox.pluginDir()).value("smile.png"), QByteArray("old smile"));
        QCOMPARE(QDir(pluginState).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
        QVERIFY(!QFileInfo::exists(Journal::fileIn(appState)));
    }

    // A directory of the target becomes read-only in the middle of the installation.
    void directoryBecomesReadOnly()
    {
        if (::geteuid() == 0) {
            QSKIP("permission bits do not stop root, so a read-only directory cannot be made");
        }
        Run run;
        run.sandbox.writeAppFile("a.txt", "old a");
        run.sandbox.writeAppFile("sub/c.txt", "old c");
        const Tree before = run.all();
        const QString sub = run.sandbox.appDir() + "/sub";
        onFaultPoint = [&] {
            if (!backupNumbered(run.sandbox.appDir(), 1).isEmpty()) {
                QFile::setPermissions(sub, QFile::ReadOwner | QFile::ExeOwner);
                onFaultPoint = nullptr;
            }
        };
        QVERIFY(run.install(
            {PackageRecipe::make("core").add("", "a.txt", "new a").add("sub", "c.txt", "new c")}));
        QFile::setPermissions(sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY(!run.engine->isRollbackFailed());
        const QString message = run.prompt.texts().at(0);
        QVERIFY2(message.contains(sub + "/c.txt") && message.contains("Permission denied"),
                 qPrintable(message));
        QCOMPARE(run.all(), before);
    }

    void damagedJournal_data()
    {
        QTest::addColumn<bool>("earlier");    // rewritten first as the previous release wrote it
        QTest::addColumn<QByteArray>("from"); // replaced in the record; empty: untouched
        QTest::addColumn<QByteArray>("to");   // empty: the record is cut off where from stands
        QTest::addColumn<bool>("resum");      // a sum line added or made to match again
        QTest::addColumn<int>("outcomeNumber"); // a Recovery::Outcome
        const int undone = int(Recovery::Outcome::Undone);
        const int failed = int(Recovery::Outcome::Failed);
        QTest::newRow("intact") << false << QByteArray() << QByteArray() << false << undone;
        QTest::newRow("one byte of a path changed")
            << false << QByteArray(" smile.png") << QByteArray(" smilf.png") << false << failed;
        QTest::newRow("state neither open nor committed, sum matching")
            << false << QByteArray("state open") << QByteArray("state done") << true << failed;
        QTest::newRow("without its sum")
            << false << QByteArray("end\nsum ") << QByteArray("end\n#") << false << failed;
        // Cut right after its "end" line, it reads like a record of the previous release but
        // for its first line.
        QTest::newRow("sum line lost")
            << false << QByteArray("sum ") << QByteArray() << false << failed;
        QTest::newRow("cut short, sum matching")
            << false << QByteArray("op ") << QByteArray() << true << failed;
        QTest::newRow("first line of the previous release")
            << false << QByteArray("journal 2") << QByteArray("journal 1") << false << failed;

        // The previous release wrote no sum: its record is read as it was written, and only
        // what is not whole is refused.
        QTest::newRow("earlier, open") << true << QByteArray() << QByteArray() << false << undone;
        QTest::newRow("earlier, committed")
            << true << QByteArray("state open") << QByteArray("state committed") << false
            << int(Recovery::Outcome::Finished);
        QTest::newRow("earlier, with a matching sum")
            << true << QByteArray() << QByteArray() << true << undone;
        QTest::newRow("earlier, cut before its end")
            << true << QByteArray("end\n") << QByteArray() << false << failed;
        QTest::newRow("earlier, cut in an operation")
            << true << QByteArray("smile.png") << QByteArray() << false << failed;
        QTest::newRow("earlier, state neither open nor committed")
            << true << QByteArray("state open") << QByteArray("state done") << false << failed;
        QTest::newRow("earlier, more after its end")
            << true << QByteArray("end\n") << QByteArray("end\nop remove 9 %2F x\n") << false
            << failed;
        QTest::newRow("earlier, a sum that does not match")
            << true << QByteArray("end\n") << QByteArray("end\nsum 00000000\n") << false << failed;
        QTest::newRow("earlier, unknown first line")
            << true << QByteArray("journal 1") << QByteArray("journal 0") << false << failed;
    }

    // A record that is not exactly what was written, or whose state is neither "open" nor
    // "committed", is never acted on: the recovery fails, naming it, and changes nothing. A
    // record of the previous release, which had no sum, is recovered as before.
    void damagedJournal()
    {
        QFETCH(bool, earlier);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, resum);
        QFETCH(int, outcomeNumber);
        const auto outcome = Recovery::Outcome(outcomeNumber);

        Run run;
        const QString state = StateDir::of(run.sandbox.pluginDir());
        FileOperation op;
        halfReplaceSmile(run, state, &op);
        if (QTest::currentTestFailed()) {
            return;
        }

        QFile file(Journal::fileIn(state));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray text = file.readAll();
        if (earlier) {
            const auto encode = [](const QString& t) { return QUrl::toPercentEncoding(t, "/"); };
            text = "velk-update journal 1\n"
                   "id " +
                   encode(QFileInfo(op.backupDir).fileName()) +
                   "\n"
                   "state open\n"
                   "root " +
                   encode(op.root) + "\nop replace " + QByteArray::number(op.sequence) + ' ' +
                   encode(op.root) + ' ' + encode(op.relative) + "\nend\n";
        }
        if (!from.isEmpty()) {
            QVERIFY(text.contains(from));
            if (to.isEmpty()) {
                text.truncate(text.indexOf(from));
            } else {
                text.replace(from, to);
            }
        }
        if (resum) {
            const qsizetype at = text.lastIndexOf("sum ");
            const QByteArray body = at > 0 ? text.left(at) : text;
            const uLong crc =
                crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
            text =
                body + "sum " + QByteArray::number(quint32(crc), 16).rightJustified(8, '0') + '\n';
        }
        QVERIFY(file.resize(0) && file.write(text) == text.size());
        file.close();

        QString message;
        QCOMPARE(Recovery::run({state}, &message), outcome);
        const QByteArray smile = tree(run.sandbox.pluginDir()).value("smile.png");
        if (outcome == Recovery::Outcome::Failed) {
            QVERIFY2(message.contains(Journal::fileIn(state) + " is damaged"), qPrintable(message));
            QCOMPARE(smile, QByteArray("half-installed smile"));
            QVERIFY(QFileInfo::exists(op.backupPath()));
            return;
        }
        // Undone: the old file is back; finished: the new one stays. Either way the record
        // and the backups are gone.
        QCOMPARE(smile, outcome == Recovery::Outcome::Undone ? QByteArray("old smile")
                                                             : QByteArray("half-installed smile"));
        QVERIFY(!QFileInfo::exists(Journal::fileIn(state)));
        QVERIFY(!QFileInfo::exists(op.backupDir));
    }

    // Part of the installation lies on a file system of its own, which turns read-only in the
    // middle of the installation, after a file on it was backed up (a copy: the backups lie on
    // the installation's own file system) and before its replacement. The rollback finds the
    // original still in place and has nothing to put back there.
    void mountTurnsReadOnly()
    {
        if (::geteuid() != 0) {
            QSKIP("needs root to mount a tmpfs inside the installation");
        }
        Run run;
        run.sandbox.writeAppFile("a.txt", "old a");
        const QString sub = run.sandbox.appDir() + "/sub";
        QVERIFY(QDir().mkpath(sub));
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", sub}) != 0) {
            QSKIP("cannot mount a tmpfs here");
        }
        struct Unmount
        {
            QString dir;
            ~Unmount() { QProcess::execute("umount", {dir}); }
        } unmount{sub};
        run.sandbox.writeAppFile("sub/c.txt", "old c");
        const Tree before = run.all();
        onFaultPoint = [&] {
            if (!backupNumbered(run.sandbox.appDir(), 2).isEmpty()) {
                QCOMPARE(QProcess::execute("mount", {"-o", "remount,ro", sub}), 0);
                onFaultPoint = nullptr;
            }
        };
        QVERIFY(run.install(
            {PackageRecipe::make("core").add("", "a.txt", "new a").add("sub", "c.txt", "new c")}));
        QProcess::execute("mount", {"-o", "remount,rw", sub});

        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY2(!run.engine->isRollbackFailed(), qPrintable(run.prompt.texts().join('\n')));
        const QString message = run.prompt.texts().at(0);
        QVERIFY2(message.contains(sub + "/c.txt") && message.contains("Read-only file system"),
                 qPrintable(message));
        QCOMPARE(run.all(), before);
        QVERIFY(!QFileInfo::exists(Journal::fileIn(StateDir::of(run.sandbox.appDir()))));
    }

    // The file system of the installation fills up in the middle of the installation.
    void diskFills()
    {
        if (::geteuid() != 0) {
            QSKIP("needs root to mount a small tmpfs as the installation directory");
        }
        Run run;
        const QString app = run.sandbox.appDir();
        const Tree appBefore = tree(app);
        QTemporaryDir saved;
        QCOMPARE(QProcess::execute("cp", {"-a", app + "/.", saved.path()}), 0);
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=512k", "tmpfs", app}) != 0) {
            QSKIP("cannot mount a tmpfs here");
        }
        struct Unmount
        {
            QString dir;
            ~Unmount() { QProcess::execute("umount", {dir}); }
        } unmount{app};
        QCOMPARE(QProcess::execute("cp", {"-a", saved.path() + "/.", app}), 0);
        QFile big(app + "/big.dat");
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.write(QByteArray(384 * 1024, 'x'));
        big.close();
        const Tree before = tree(app);

        QVERIFY(run.install({PackageRecipe::make("core")
                                 .add("", "small.txt", "fits")
                                 .add("", "huge.bin", QByteArray(256 * 1024, 'y'))}));
        QVERIFY(!run.engine->isInstallSucceeded());
        QVERIFY(!run.engine->isRollbackFailed());
        const QString message = run.prompt.texts().at(0);
        QVERIFY2(message.contains("No space left on device") && message.contains(app),
                 qPrintable(message));
        QCOMPARE(tree(app), before);
        Q_UNUSED(appBefore);
    }
};

QTEST_GUILESS_MAIN(TestCrashFaults)
#include "tst_crashfaults.moc"
