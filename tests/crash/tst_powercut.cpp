// A power cut at any moment of an update, and system calls that fail where the updater makes
// its changes durable. A power cut keeps what the file system had sent to the device and loses
// the rest: the test runs the updater on a file system in an image file mounted through a loop
// device, stops it after a chosen change, and takes a copy of the image at that moment as the
// disk after the cut. The copy, mounted again, must recover to exactly the old or exactly the
// new client, with nothing of the updater's left, and the next run must work.
#include "crashscenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using CrashScenario::Tree;

struct Outcome
{
    int status = -1;
    bool killed = false;
    long points = -1;
    QByteArray output;
};

QString probePath()
{
    return QCoreApplication::applicationDirPath() + "/velk-install-probe";
}

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output != nullptr) {
        *output = process.readAll();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The trees of one sandbox: the client installation app and the plug-in directory, below
// base, with the working directories in base/tmp.
struct Sandbox
{
    QString base;
    QString app() const { return base + "/app"; }
    QString home() const { return base + "/home"; }
    QString plugins() const { return home() + "/.Velk/plugins"; }
    QString tmp() const { return base + "/tmp"; }

    Tree trees() const
    {
        Tree all = CrashScenario::treeOf(app(), true);
        const Tree p = CrashScenario::treeOf(plugins(), true);
        for (auto it = p.cbegin(); it != p.cend(); ++it) {
            all.insert("plugins/" + it.key(), it.value());
        }
        return all;
    }

    // The hashes the records of installed files name, the plug-in directory's under "plugins/".
    QMap<QString, QByteArray> records(bool* sound) const
    {
        QMap<QString, QByteArray> all = CrashScenario::recordOf(app(), sound);
        const QMap<QString, QByteArray> p = CrashScenario::recordOf(plugins(), sound);
        for (auto it = p.cbegin(); it != p.cend(); ++it) {
            all.insert("plugins/" + it.key(), it.value());
        }
        return all;
    }

    QProcess* start(const QStringList& extra, const QByteArray& variable = {}, long value = 0,
                    const QStringList& tracer = {}) const
    {
        auto* process = new QProcess;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmp());
        environment.remove("VELK_PROBE_KILL_AT");
        environment.remove("VELK_PROBE_PAUSE_AT");
        if (!variable.isEmpty()) {
            environment.insert(QString::fromLatin1(variable), QString::number(value));
        }
        if (!tracer.isEmpty()) {
            // LeakSanitizer cannot run under ptrace; in a sanitized build it would end the
            // traced probe with an error of its own. The leak check stays on for every run
            // without the tracer.
            const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                                              : asan + QStringLiteral(":detect_leaks=0"));
        }
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        const QStringList arguments = QStringList{app(), home()} + extra;
        if (tracer.isEmpty()) {
            process->start(probePath(), arguments);
        } else {
            process->start(tracer.first(),
                           tracer.mid(1) + QStringList{"--", probePath()} + arguments);
        }
        return process;
    }

    Outcome probe(const QStringList& extra, const QByteArray& variable = {}, long value = 0,
                  const QStringList& tracer = {}) const
    {
        std::unique_ptr<QProcess> process(start(extra, variable, value, tracer));
        Outcome outcome;
        if (!process->waitForFinished(120000)) {
            process->kill();
            process->waitForFinished();
            return outcome;
        }
        outcome.output = process->readAllStandardOutput() + process->readAllStandardError();
        outcome.killed = process->exitStatus() == QProcess::CrashExit;
        outcome.status = outcome.killed ? -1 : process->exitCode();
        const qsizetype at = outcome.output.lastIndexOf("points ");
        if (at >= 0) {
            outcome.points = outcome.output.mid(at + 7, 12).split('\n').first().toLong();
        }
        return outcome;
    }

    // The trees without what the updater keeps in its state directories.
    Tree clientTrees() const
    {
        Tree all = trees();
        for (auto it = all.begin(); it != all.end();) {
            it = it.key().contains(".velk-update") ? all.erase(it) : std::next(it);
        }
        return all;
    }

    bool hasJournal() const { return QFileInfo::exists(app() + "/.velk-update/journal"); }
};

// The disks of one machine: file systems in image files, each mounted through a loop device,
// the first at the mount point and each further one at a directory inside the first. A state
// names one set of images ("pristine", "running", "cut"): copying a state while the updater is
// stopped is the power cut.
class Disks
{
public:
    Disks(const QString& dir, const QString& mountPoint, const QStringList& options,
          const QStringList& nested)
        : dir(dir), mountPoint(mountPoint), options(options), nested(nested)
    {
    }
    ~Disks() { unmount(); }

    int count() const { return int(nested.size()) + 1; }
    QString image(const QString& state, int i) const
    {
        return dir + "/" + state + "-" + QString::number(i) + ".img";
    }
    QString mountPointOf(int i) const
    {
        return i == 0 ? mountPoint : mountPoint + "/" + nested.at(i - 1);
    }

    bool copy(const QString& from, const QString& to) const
    {
        for (int i = 0; i < count(); ++i) {
            QFile::remove(image(to, i));
            if (!run("cp", {"--sparse=always", image(from, i), image(to, i)})) {
                return false;
            }
        }
        return true;
    }
    // Mounts the images of state, as many as are given (all by default).
    bool mount(const QString& state, int upTo = -1)
    {
        const int last = upTo < 0 ? count() : upTo;
        for (int i = int(mounted.size()); i < last; ++i) {
            const QStringList arguments{"-o", (QStringList{"loop"} + options).join(',')};
            if (!QDir().mkpath(mountPointOf(i)) ||
                !run("mount", arguments + QStringList{image(state, i), mountPointOf(i)})) {
                return false;
            }
            mounted.append(mountPointOf(i));
        }
        return true;
    }
    bool unmount()
    {
        while (!mounted.isEmpty()) {
            if (!run("umount", {mounted.last()})) {
                return false;
            }
            mounted.removeLast();
        }
        return true;
    }

private:
    const QString dir;
    const QString mountPoint;
    const QStringList options;
    const QStringList nested;
    QStringList mounted;
};

// The strace command that fails the system call with EIO in every thread from its
// when-th call on (counted per thread), among those calls that touch one of paths.
QStringList failing(const QByteArray& call, int when, const QStringList& paths)
{
    QStringList tracer{QStandardPaths::findExecutable("strace"), "-f", "-qq", "-o", "/dev/null"};
    for (const QString& path : paths) {
        tracer << "-P" << path;
    }
    tracer << "-e"
           << "trace=" + call << "-e"
           << QString("inject=%1:error=EIO:when=%2+").arg(QString::fromLatin1(call)).arg(when);
    return tracer;
}

} // namespace

class TestPowerCut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cutAtEveryStep_data();
    void cutAtEveryStep();
    void commitDirectorySyncFails();
    void syncFailureKeepsJournal_data();
    void syncFailureKeepsJournal();
    void mountInsideInstallationSynced();
    void fixScriptRunsAgainAfterCut();

private:
    // A sandbox with the old trees below dir.
    static Sandbox oldSandbox(const QString& dir);
    // Checks, on the mounted image, that the recovery of what a cut left ends exactly old or
    // exactly new, and that the next run works; *wasNew tells which.
    void recoverAndRerun(const Sandbox& box, const QString& what, const Tree& before,
                         const Tree& after, bool* wasNew);

    Tree oldTree;
    Tree newTree;
    // What the records of installed files name before and after the run.
    QMap<QString, QByteArray> oldRecords;
    QMap<QString, QByteArray> newRecords;
};

Sandbox TestPowerCut::oldSandbox(const QString& dir)
{
    Sandbox box{dir};
    CrashScenario::writeOldTrees(box.app(), box.plugins());
    // As an earlier run left them: the run replaces the record, and a cut may fall while it does.
    CrashScenario::recordTree(box.app());
    CrashScenario::recordTree(box.plugins());
    QDir().mkpath(box.tmp());
    return box;
}

void TestPowerCut::initTestCase()
{
    QVERIFY(QFileInfo::exists(probePath()));
    QTemporaryDir dir;
    const Sandbox box = oldSandbox(dir.path());
    oldTree = box.trees();
    bool sound = true;
    oldRecords = box.records(&sound);
    const Outcome full = box.probe({"--two"});
    QCOMPARE(full.status, 0);
    newTree = box.trees();
    newRecords = box.records(&sound);
    QVERIFY(oldTree != newTree);
    QVERIFY(sound);
    // The files the run replaced or removed leave the record; the rest stay in it.
    QVERIFY(oldRecords.contains("a.txt") && oldRecords.contains("plugins/smile.png"));
    QCOMPARE(newRecords.keys(), QStringList{"velk"});
}

void TestPowerCut::recoverAndRerun(const Sandbox& box, const QString& what, const Tree& before,
                                   const Tree& after, bool* wasNew)
{
    const Outcome recovery = box.probe({"--recover-only", "--two"});
    QVERIFY2(recovery.status == 0,
             qPrintable(what + ": recovery failed: " + QString::fromLocal8Bit(recovery.output)));
    const Tree recovered = box.trees();
    QVERIFY2(recovered == before || recovered == after, qPrintable(what + " left a mixed tree"));
    QVERIFY2(!box.hasJournal(), qPrintable(what + ": the journal is left"));
    // Each root's record is replaced on its own: either may be the old one or the new one.
    bool sound = true;
    const QMap<QString, QByteArray> records = box.records(&sound);
    QVERIFY2(sound, qPrintable(what + ": a record of installed files does not hold"));
    for (const bool plugins : {false, true}) {
        const auto part = [plugins](QMap<QString, QByteArray> all) {
            for (auto it = all.begin(); it != all.end();) {
                it = it.key().startsWith("plugins/") != plugins ? all.erase(it) : std::next(it);
            }
            return all;
        };
        QVERIFY2(part(records) == part(oldRecords) || part(records) == part(newRecords),
                 qPrintable(what + ": a record of installed files is neither the old nor the new"));
    }
    *wasNew = recovered == after;
    const Outcome rerun = box.probe({"--two"});
    QVERIFY2(rerun.status == 0,
             qPrintable(what + ": the next run failed: " + QString::fromLocal8Bit(rerun.output)));
    QVERIFY2(box.trees() == after, qPrintable(what + ": the next run did not install"));
    // What the next run replaced is kept for an undo; nothing else of the updater's stays.
    QCOMPARE(QDir(box.app() + "/.velk-update")
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"installed", "lock", "previous"}));
}

void TestPowerCut::cutAtEveryStep_data()
{
    QTest::addColumn<QString>("mkfs");
    QTest::addColumn<QStringList>("mkfsArguments");
    QTest::addColumn<int>("sizeMiB");
    QTest::addColumn<QStringList>("mountOptions");
    QTest::addColumn<QStringList>(
        "nested"); // directories of the installation on disks of their own
    QTest::newRow("ext4") << "mkfs.ext4" << QStringList{"-q", "-F"} << 32 << QStringList{}
                          << QStringList{};
    // A copy has the UUID of its original, which XFS refuses to mount twice.
    QTest::newRow("xfs") << "mkfs.xfs" << QStringList{"-q", "-f"} << 320 << QStringList{"nouuid"}
                         << QStringList{};
    QTest::newRow("btrfs") << "mkfs.btrfs" << QStringList{"-q", "-f"} << 128 << QStringList{}
                           << QStringList{};
    // The new library directory lies on a file system of its own, mounted in the installation.
    QTest::newRow("ext4, lib on an ext4 of its own")
        << "mkfs.ext4" << QStringList{"-q", "-F"} << 32 << QStringList{} << QStringList{"app/lib"};
}

// The update is stopped after each of its changes to the file system (each rename, link,
// removal, new directory, sync and journal write), and the images taken at that moment are the
// disks after a power cut. Then, for the last cut before the commit, the recovery itself is
// cut after each of its steps.
void TestPowerCut::cutAtEveryStep()
{
    QFETCH(QString, mkfs);
    QFETCH(QStringList, mkfsArguments);
    QFETCH(int, sizeMiB);
    QFETCH(QStringList, mountOptions);
    QFETCH(QStringList, nested);
    if (::geteuid() != 0) {
        QSKIP("needs root to mount a file system image");
    }
    const QString mkfsProgram =
        QStandardPaths::findExecutable(mkfs, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (mkfsProgram.isEmpty()) {
        QSKIP(qPrintable(mkfs + " is not installed"));
    }
    QElapsedTimer timer;
    timer.start();

    QTemporaryDir work;
    const QString mnt = work.filePath("mnt");
    Disks disks(work.path(), mnt, mountOptions, nested);
    for (int i = 0; i < disks.count(); ++i) {
        QFile image(disks.image("pristine", i));
        QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(qint64(sizeMiB) << 20));
        image.close();
        QByteArray output;
        QVERIFY2(run(mkfsProgram, mkfsArguments + QStringList{image.fileName()}, &output),
                 output.constData());
    }
    if (!disks.mount("pristine", 1)) {
        QSKIP(qPrintable("cannot mount a " + mkfs + " image through a loop device here"));
    }
    const Sandbox box = oldSandbox(mnt);
    QVERIFY(disks.mount("pristine"));
    QVERIFY(disks.unmount());

    // The whole run, to count its steps and to see the trees before and after it.
    long points = 0;
    Tree before;
    Tree after;
    QVERIFY(disks.copy("pristine", "running"));
    {
        QVERIFY(disks.mount("running"));
        before = box.trees();
        const Outcome full = box.probe({"--two"});
        QCOMPARE(full.status, 0);
        after = box.trees();
        points = full.points;
        QVERIFY(points > 20);
        QVERIFY(disks.unmount());
    }
    QVERIFY(before != after);

    long firstNew = -1;
    // n = points + 1: the run has ended, and the disks are cut before anything else syncs them.
    for (long n = 1; n <= points + 1; ++n) {
        QVERIFY(disks.copy("pristine", "running"));
        {
            QVERIFY(disks.mount("running"));
            std::unique_ptr<QProcess> process(box.start({"--two"}, "VELK_PROBE_PAUSE_AT", n));
            if (n <= points) {
                QVERIFY2(process->waitForReadyRead(60000),
                         qPrintable(QString("cut point %1 was not reached").arg(n)));
                QCOMPARE(process->readLine(), QByteArray("paused\n"));
            } else {
                QVERIFY(process->waitForFinished(60000));
                QCOMPARE(process->exitCode(), 0);
            }
            QVERIFY(disks.copy("running", "cut"));
            process->kill();
            process->waitForFinished();
            QVERIFY(disks.unmount());
        }
        if (firstNew < 0) {
            // Kept as they were cut, for cutting their recovery below.
            QVERIFY(disks.copy("cut", "last-old"));
        }
        QVERIFY2(disks.mount("cut"),
                 qPrintable(QString("the images cut at %1 cannot be mounted").arg(n)));
        const QString what = QString("%1: cut at point %2 of %3").arg(mkfs).arg(n).arg(points);
        bool wasNew = false;
        recoverAndRerun(box, what, before, after, &wasNew);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY(disks.unmount());
        if (wasNew && firstNew < 0) {
            firstNew = n;
        } else if (!wasNew) {
            QVERIFY2(firstNew < 0, qPrintable(what + ": old tree after the new one"));
            QVERIFY(disks.copy("last-old", "before-commit"));
        }
    }
    QVERIFY(firstNew > 1);

    // The recovery of the last cut before the commit, cut after each of its own steps.
    long steps = 0;
    QVERIFY(disks.copy("before-commit", "running"));
    {
        QVERIFY(disks.mount("running"));
        steps = box.probe({"--recover-only", "--two"}).points;
        QCOMPARE(box.trees(), before);
        QVERIFY(disks.unmount());
    }
    QVERIFY(steps > 3);
    for (long m = 1; m <= steps; ++m) {
        QVERIFY(disks.copy("before-commit", "running"));
        {
            QVERIFY(disks.mount("running"));
            std::unique_ptr<QProcess> process(
                box.start({"--recover-only", "--two"}, "VELK_PROBE_PAUSE_AT", m));
            QVERIFY(process->waitForReadyRead(60000));
            QCOMPARE(process->readLine(), QByteArray("paused\n"));
            QVERIFY(disks.copy("running", "cut"));
            process->kill();
            process->waitForFinished();
            QVERIFY(disks.unmount());
        }
        QVERIFY(disks.mount("cut"));
        bool wasNew = true;
        recoverAndRerun(box,
                        QString("%1: recovery cut at step %2 of %3").arg(mkfs).arg(m).arg(steps),
                        before, after, &wasNew);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(!wasNew, qPrintable(QString("recovery cut at %1 ended new").arg(m)));
        QVERIFY(disks.unmount());
    }
    qInfo("%s%s: %ld cut points in the run (new from %ld on), %ld in its recovery; %.1f s",
          qPrintable(mkfs), nested.isEmpty() ? "" : " with a nested file system", points + 1,
          firstNew, steps, timer.elapsed() / 1000.0);
}

// The sync of the journal's directory fails after the record that says "committed" has taken
// the place of the open one. The run may not roll back any more: it counts as installed, keeps
// its backups and record, and the next start finishes it.
void TestPowerCut::commitDirectorySyncFails()
{
    if (QStandardPaths::findExecutable("strace").isEmpty()) {
        QSKIP("strace is not installed");
    }
    QTemporaryDir dir;
    const Sandbox box = oldSandbox(dir.path());
    const QString state = box.app() + "/.velk-update";
    QVERIFY(QDir().mkpath(state));
    // Which sync of the state directory by the installing thread follows the commit's rename:
    // the number of its syncs before the last rename onto the journal, plus one.
    const QString trace = dir.filePath("trace.log");
    const Outcome traced = box.probe({"--two"}, {}, 0,
                                     {QStandardPaths::findExecutable("strace"), "-f", "-qq", "-y",
                                      "-o", trace, "-e", "trace=fsync,rename"});
    QCOMPARE(traced.status, 0);
    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QMap<QByteArray, int> syncs;
    int when = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QByteArray tid = line.split(' ').first();
        if (line.contains("fsync(") && line.contains("<" + QFile::encodeName(state) + ">")) {
            ++syncs[tid];
        } else if (line.contains("rename(") &&
                   line.contains("\"" + QFile::encodeName(state) + "/journal\"")) {
            when = syncs.value(tid) + 1;
        }
    }
    QVERIFY(when > 1);

    QVERIFY(QDir(box.app()).removeRecursively() && QDir(box.plugins()).removeRecursively());
    CrashScenario::writeOldTrees(box.app(), box.plugins());
    QVERIFY(QDir().mkpath(state));
    QCOMPARE(box.trees(), oldTree);
    const Outcome failed = box.probe({"--two"}, {}, 0, failing("fsync", when, {state}));
    QVERIFY2(failed.status == 0, failed.output.constData());
    QVERIFY2(failed.output.contains("Input/output error"), failed.output.constData());
    QCOMPARE(box.clientTrees(), newTree);
    QVERIFY(box.hasJournal());

    const Outcome next = box.probe({"--recover-only", "--two"});
    QCOMPARE(next.status, 0);
    QCOMPARE(box.trees(), newTree);
    QVERIFY(!box.hasJournal());
    QCOMPARE(QDir(state).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"lock"});
}

void TestPowerCut::syncFailureKeepsJournal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status"); // of the run whose sync fails
    // A run killed before its commit, then a start whose recovery cannot sync what it put
    // back.
    QTest::newRow("recovery") << QStringList{"--recover-only", "--two"} << 6;
    // A run whose second package fails and whose rollback cannot sync what it put back.
    QTest::newRow("rollback") << QStringList{"--two", "--fail-last"} << 5;
}

// What was put back may not be on disk when a sync fails: the journal and backups stay, and
// the next start finishes the work.
void TestPowerCut::syncFailureKeepsJournal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    if (QStandardPaths::findExecutable("strace").isEmpty()) {
        QSKIP("strace is not installed");
    }
    QTemporaryDir dir;
    const Sandbox box = oldSandbox(dir.path());
    if (arguments.contains("--recover-only")) {
        // Killed in the middle of the installation, long before its commit.
        const long points = box.probe({"--two"}).points;
        QVERIFY(QDir(box.app()).removeRecursively() && QDir(box.plugins()).removeRecursively());
        CrashScenario::writeOldTrees(box.app(), box.plugins());
        QVERIFY(box.probe({"--two"}, "VELK_PROBE_KILL_AT", points / 2).killed);
        QVERIFY(box.hasJournal());
        QVERIFY(box.trees() != oldTree);
    }

    const Outcome failed = box.probe(arguments, {}, 0, failing("syncfs", 1, {}));
    QVERIFY2(failed.status == status, failed.output.constData());
    QVERIFY2(failed.output.contains("Input/output error"), failed.output.constData());
    QVERIFY(box.hasJournal());

    const Outcome next = box.probe({"--recover-only", "--two"});
    QVERIFY2(next.status == 0, next.output.constData());
    QCOMPARE(box.trees(), oldTree);
    QVERIFY(!box.hasJournal());
}

// Part of the installation lies on another file system, mounted inside it: the commit syncs
// that file system too, and so does the recovery.
void TestPowerCut::mountInsideInstallationSynced()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to mount a file system inside the installation");
    }
    if (QStandardPaths::findExecutable("strace").isEmpty()) {
        QSKIP("strace is not installed");
    }
    QTemporaryDir dir;
    const Sandbox box = oldSandbox(dir.path());
    const QString deep = box.app() + "/lib";
    QVERIFY(QDir().mkpath(deep));
    if (!run("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", deep})) {
        QSKIP("cannot mount a tmpfs here");
    }
    struct Unmount
    {
        QString dir;
        ~Unmount() { run("umount", {dir}); }
    } unmount{deep};

    const QString trace = dir.filePath("trace.log");
    const QStringList tracer{QStandardPaths::findExecutable("strace"),
                             "-f",
                             "-qq",
                             "-y",
                             "-o",
                             trace,
                             "-e",
                             "trace=syncfs"};
    QCOMPARE(box.probe({"--two"}, {}, 0, tracer).status, 0);
    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray calls = log.readAll();
    // One sync per file system: the installation's and the tmpfs inside it.
    QVERIFY2(calls.contains("syncfs(") && calls.contains(QFile::encodeName(deep)),
             calls.constData());
    QCOMPARE(calls.count("syncfs("), 2);
}

// The fix script runs after the commit; a run that dies while it runs has it run again at the
// next start, and only then is the record of the run removed.
void TestPowerCut::fixScriptRunsAgainAfterCut()
{
    QTemporaryDir dir;
    const Sandbox box = oldSandbox(dir.path());
    QFile script(box.app() + "/fix.sh");
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The first time, the script records its run and kills the updater that started it.
    script.write("echo run >> \"$1/../fix.log\"\n"
                 "if [ ! -e \"$1/../fix.once\" ]; then : > \"$1/../fix.once\"; kill -9 $PPID; "
                 "fi\n");
    script.close();
    const Outcome killed = box.probe({"--two"});
    QVERIFY(killed.killed);
    QVERIFY(box.hasJournal());

    const Outcome next = box.probe({"--recover-only", "--two"});
    QCOMPARE(next.status, 0);
    QFile log(dir.filePath("fix.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("run\nrun\n"));
    QVERIFY(!box.hasJournal());
    Tree expected = newTree;
    expected.insert("fix.sh", box.trees().value("fix.sh"));
    QCOMPARE(box.trees(), expected);
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
