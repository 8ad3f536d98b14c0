// Whatever moment the updater dies at, the next start leaves the client exactly at the old
// version or exactly at the new one, and nothing of the updater's is left but its lock.
#include "crashscenario.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using CrashScenario::Tree;

Tree tree(const QString& dir)
{
    return CrashScenario::treeOf(dir, true);
}

struct Outcome
{
    int status = -1;
    bool killed = false;
    long points = -1;
    QByteArray output;
};

} // namespace

class TestCrashSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAtEveryStep_data();
    void killAtEveryStep();
    void killDuringRecovery();
    void undoKilledAtEveryStep();
    void stopSignalRollsBack();
    void secondUpdaterWaitsItsTurn();
    void updatersStartedTogether();

private:
    // A fresh copy of the old trees in work.
    void reset();
    Outcome probe(const QStringList& extra = {}, const QByteArray& env = {}, long value = 0);
    QString app() const { return work.path() + "/sandbox/app"; }
    QString home() const { return work.path() + "/sandbox/home"; }
    QString plugins() const { return home() + "/.Velk/plugins"; }
    Tree both() const
    {
        Tree all = tree(app());
        all.insert(prefixed(tree(plugins())));
        return all;
    }
    static Tree prefixed(const Tree& t)
    {
        Tree r;
        for (auto it = t.cbegin(); it != t.cend(); ++it) {
            r.insert("plugins/" + it.key(), it.value());
        }
        return r;
    }
    QProcess* startProbe(const QStringList& extra, const QByteArray& env, long value);

    QTemporaryDir templ;
    QTemporaryDir work;
    QTemporaryDir tmp; // TMPDIR of the probes: their working directories
    QString tmpDir;    // another one in place of tmp, when set
    Tree oldTree;
    Tree newTree;
    long points = 0;
    long firstNew = -1; // the first kill point after which the new tree stays
};

void TestCrashSafety::initTestCase()
{
    QVERIFY(templ.isValid() && work.isValid() && tmp.isValid());
    QVERIFY(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/velk-install-probe"));
    CrashScenario::writeOldTrees(templ.path() + "/app", templ.path() + "/home/.Velk/plugins");
    reset();
    oldTree = both();
    const Outcome full = probe();
    QCOMPARE(full.status, 0);
    newTree = both();
    points = full.points;
    QVERIFY(points > 20);
    QVERIFY(oldTree != newTree);
    QVERIFY(newTree.value("keep.lnk").endsWith(" a file now"));
    QVERIFY(!newTree.contains("old.lnk") && !newTree.contains("b.txt"));
    QCOMPARE(newTree.value("shared.txt").split(' ').last(), QByteArray("2"));
}

void TestCrashSafety::reset()
{
    QDir(work.path() + "/sandbox").removeRecursively();
    QCOMPARE(QProcess::execute("cp", {"-a", templ.path(), work.path() + "/sandbox"}), 0);
}

QProcess* TestCrashSafety::startProbe(const QStringList& extra, const QByteArray& env, long value)
{
    auto* process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tmpDir.isEmpty() ? tmp.path() : tmpDir);
    environment.remove("VELK_PROBE_KILL_AT");
    environment.remove("VELK_PROBE_PAUSE_AT");
    if (!env.isEmpty()) {
        environment.insert(QString::fromLatin1(env), QString::number(value));
    }
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QCoreApplication::applicationDirPath() + "/velk-install-probe",
                   QStringList{app(), home()} + extra);
    return process;
}

Outcome TestCrashSafety::probe(const QStringList& extra, const QByteArray& env, long value)
{
    std::unique_ptr<QProcess> process(startProbe(extra, env, value));
    Outcome outcome;
    if (!process->waitForFinished(60000)) {
        process->kill();
        process->waitForFinished();
        return outcome;
    }
    outcome.output = process->readAllStandardOutput();
    outcome.killed = process->exitStatus() == QProcess::CrashExit;
    outcome.status = outcome.killed ? -1 : process->exitCode();
    const qsizetype at = outcome.output.lastIndexOf("points ");
    if (at >= 0) {
        outcome.points = outcome.output.mid(at + 7).trimmed().toLong();
    }
    return outcome;
}

void TestCrashSafety::killAtEveryStep_data()
{
    QTest::addColumn<bool>("otherFileSystem");
    // Unpacked files become the installed files as second names.
    QTest::newRow("working directory beside the installation") << false;
    // Unpacked files are copied into place.
    QTest::newRow("working directory on another file system") << true;
}

// The run is killed at its n-th change to the file system, for every n. The next start
// leaves exactly the old trees or, once the commit has passed, exactly the new ones, with no
// journal, backup or temporary file left; and its own update then works.
void TestCrashSafety::killAtEveryStep()
{
    QFETCH(bool, otherFileSystem);
    QTemporaryDir other;
    struct Unmount
    {
        QString dir;
        QString* tmpDir;
        ~Unmount()
        {
            if (!dir.isEmpty()) {
                QProcess::execute("umount", {dir});
            }
            tmpDir->clear();
        }
    } unmount{QString(), &tmpDir};
    long total = points;
    if (otherFileSystem) {
        if (::geteuid() != 0) {
            QSKIP("needs root to mount a tmpfs for the working directory");
        }
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=16m", "tmpfs", other.path()}) !=
            0) {
            QSKIP("cannot mount a tmpfs here");
        }
        unmount.dir = other.path();
        tmpDir = other.path();
        reset();
        const Outcome full = probe();
        QCOMPARE(full.status, 0);
        QCOMPARE(both(), newTree);
        total = full.points;
    }

    bool sawOld = false;
    long firstNewHere = -1;
    for (long n = 1; n <= total; ++n) {
        reset();
        const Outcome killed = probe({}, "VELK_PROBE_KILL_AT", n);
        QVERIFY2(killed.killed, qPrintable(QString("kill point %1 was not reached").arg(n)));

        const Outcome recovery = probe({"--recover-only"});
        QVERIFY2(recovery.status == 0, qPrintable(QString("recovery after kill point %1").arg(n)));
        const Tree after = both();
        if (after == oldTree) {
            QVERIFY2(firstNewHere < 0, qPrintable(QString("old tree after new at %1").arg(n)));
            sawOld = true;
        } else {
            QVERIFY2(
                after == newTree,
                qPrintable(QString("kill point %1 of %2 left a mixed tree").arg(n).arg(total)));
            if (firstNewHere < 0) {
                firstNewHere = n;
            }
        }

        const Outcome rerun = probe();
        QVERIFY2(rerun.status == 0, qPrintable(QString("rerun after kill point %1").arg(n)));
        QCOMPARE(both(), newTree);
        // The killed run's working directory went with the rerun.
        QCOMPARE(QDir(tmpDir.isEmpty() ? tmp.path() : tmpDir)
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }
    QVERIFY(sawOld);
    QVERIFY(firstNewHere > 0);
    if (!otherFileSystem) {
        firstNew = firstNewHere;
    }
    qInfo("%ld kill points; the new tree stays from point %ld on", total, firstNewHere);
}

// The update undone from what it kept of the old version (files replaced, removed, links
// among them, new directories), killed at each change: exactly old or exactly new.
void TestCrashSafety::undoKilledAtEveryStep()
{
    reset();
    QCOMPARE(probe().status, 0);
    QTemporaryDir updated;
    QCOMPARE(QProcess::execute("cp", {"-a", work.path() + "/sandbox", updated.filePath("box")}), 0);
    const auto resetToUpdated = [&] {
        QDir(work.path() + "/sandbox").removeRecursively();
        QProcess::execute("cp", {"-a", updated.filePath("box"), work.path() + "/sandbox"});
    };
    const auto run = [&](const QStringList& arguments, long killAt) {
        const Outcome o = probe(arguments, killAt > 0 ? "VELK_PROBE_KILL_AT" : "", killAt);
        return CrashScenario::ProbeRun{o.killed ? -1 : o.status, o.points};
    };
    const QString error = CrashScenario::checkUndoKilledEverywhere(
        resetToUpdated, run, [this] { return both(); }, oldTree, newTree);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Recovery itself is killed at each of its steps: running it again finishes it.
void TestCrashSafety::killDuringRecovery()
{
    QVERIFY2(firstNew > 1, "needs killAtEveryStep first");
    // The last point before the commit leaves the most to undo.
    const long before = firstNew - 1;
    reset();
    QVERIFY(probe({}, "VELK_PROBE_KILL_AT", before).killed);
    QCOMPARE(QProcess::execute("cp", {"-a", work.path() + "/sandbox", work.path() + "/killed"}), 0);
    const long steps = probe({"--recover-only"}).points;
    QVERIFY(steps > 5);
    QCOMPARE(both(), oldTree);

    for (long m = 1; m <= steps; ++m) {
        QDir(work.path() + "/sandbox").removeRecursively();
        QCOMPARE(QProcess::execute("cp", {"-a", work.path() + "/killed", work.path() + "/sandbox"}),
                 0);
        QVERIFY(probe({"--recover-only"}, "VELK_PROBE_KILL_AT", m).killed);
        const Outcome again = probe({"--recover-only"});
        QCOMPARE(again.status, 0);
        QVERIFY2(both() == oldTree, qPrintable(QString("recovery killed at %1").arg(m)));
    }
    QDir(work.path() + "/killed").removeRecursively();
    qInfo("recovery killed at each of its %ld steps", steps);
}

// SIGTERM in the middle of the installation: the old trees are back before the program
// exits, with the status of a rolled-back installation.
void TestCrashSafety::stopSignalRollsBack()
{
    reset();
    std::unique_ptr<QProcess> process(startProbe({}, "VELK_PROBE_PAUSE_AT", points / 2));
    QVERIFY(process->waitForReadyRead(30000));
    QCOMPARE(process->readLine(), QByteArray("paused\n"));
    QVERIFY(both() != oldTree); // caught in the middle
    ::kill(pid_t(process->processId()), SIGTERM);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 5);
    QCOMPARE(both(), oldTree);
}

// A second updater started while the first installs changes nothing and ends with 8; the
// first then finishes.
void TestCrashSafety::secondUpdaterWaitsItsTurn()
{
    reset();
    std::unique_ptr<QProcess> first(startProbe({}, "VELK_PROBE_PAUSE_AT", points / 2));
    QVERIFY(first->waitForReadyRead(30000));
    QCOMPARE(first->readLine(), QByteArray("paused\n"));
    const Tree during = both();

    const Outcome second = probe();
    QCOMPARE(second.status, 8);
    QCOMPARE(both(), during);

    first->write("\n");
    first->closeWriteChannel();
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);
    QCOMPARE(both(), newTree);
}

// Two updaters started at once: each either installs or ends with 8, an exit status 0 only
// ever comes with the new trees, and the installation is never mixed.
void TestCrashSafety::updatersStartedTogether()
{
    for (int round = 0; round < 5; ++round) {
        reset();
        std::unique_ptr<QProcess> a(startProbe({}, {}, 0));
        std::unique_ptr<QProcess> b(startProbe({}, {}, 0));
        QVERIFY(a->waitForFinished(60000) && b->waitForFinished(60000));
        const QList<int> statuses{a->exitCode(), b->exitCode()};
        for (int status : statuses) {
            QVERIFY2(status == 0 || status == 8, qPrintable(QString::number(status)));
        }
        QVERIFY(statuses.contains(0));
        QCOMPARE(both(), newTree);
    }
}

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
