// An update whose package is assembled from installed files, patches and fetched ranges, killed
// while it fetches, while it assembles and at each change of its installation: the next start
// leaves the client exactly at the old release or exactly at the new one, the run after it
// installs the new one (assembling it again), and nothing of the updater's is left behind.
#include "crashscenario.h"
#include "entryindex.h"
#include "indexbuilder.h"
#include "packagebuilder.h"
#include "releasedata.h"
#include "testsigner.h"
#include "updateserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

namespace {

using ReleaseData::lines;
using ReleaseData::noise;

using CrashScenario::Tree;

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The installed release: unchanged files, one that changes, one large enough for a patch,
// one renamed and one removed by the next.
Tree firstRelease()
{
    return {
        {"velk", "#!/bin/sh\n"},
        {"data/unchanged.bin", noise(160 * 1024, 1)},
        {"readme.txt", lines(800, "readme")},
        {"share/big.bin", noise(128 * 1024, 2)},
        {"old/name.bin", noise(24 * 1024, 3)},
        {"gone.txt", "removed by the next release\n"},
    };
}

Tree nextRelease()
{
    Tree next = firstRelease();
    next["readme.txt"] = lines(800, "changed");
    QByteArray big = next["share/big.bin"];
    for (int at = 1000; at < big.size(); at += 30000) {
        big.replace(at, 8, "EDITED!!");
    }
    next["share/big.bin"] = big;
    next["new/name.bin"] = next.take("old/name.bin");
    next.remove("gone.txt");
    next["share/new.txt"] = lines(200, "new");
    return next;
}

bool writeTree(const QString& dir, const Tree& tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(dir + '/' + it.key(), it.value())) {
            return false;
        }
    }
    return QFile::setPermissions(dir + "/velk", QFile::permissions(dir + "/velk") |
                                                    QFile::ExeOwner | QFile::ExeUser);
}

struct Outcome
{
    int status = -1;
    bool killed = false;
    long points = -1;
    qint64 fetched = -1; // bytes fetched for the assembled package; -1: not assembled
    qint64 whole = -1;
    QByteArray output;
    QByteArray errors;
};

} // namespace

class TestDifferentialCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killDuringDownload_data();
    void killDuringDownload();
    void killAtEveryInstallStep();
    void undoKilledAtEveryStep();

private:
    bool buildRelease(QString* error);
    void reset();
    QProcess* startProbe(const QStringList& arguments, const QByteArray& env,
                         const QByteArray& value);
    // Waits with the event loop running, so that the server answers meanwhile.
    Outcome finish(QProcess* process);
    Outcome probe(const QStringList& arguments, const QByteArray& env = {},
                  const QByteArray& value = {});
    Outcome update(const QByteArray& env = {}, const QByteArray& value = {})
    {
        return probe({"--download", offer}, env, value);
    }
    // After a killed run: a start with recovery leaves the old tree, and the next run
    // assembles the package again and installs the new one.
    void recoverAndRerun(const QString& what, bool mayBeNew);
    QString app() const { return work.path() + "/sandbox/app"; }
    QString home() const { return work.path() + "/sandbox/home"; }
    QStringList leftInTmp() const
    {
        return QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir templ;
    QTemporaryDir work;
    QTemporaryDir tmp; // TMPDIR of the probes: their working directories
    QTemporaryDir repo;
    std::unique_ptr<UpdateServer> server;
    QString offer;
    Tree oldTree;
    Tree newTree;
    long points = 0;
    bool wasNew = false; // the last recovery left the new tree
};

bool TestDifferentialCrash::buildRelease(QString* error)
{
    const QString base = repo.filePath("r1");
    const QString release = repo.filePath("r2");
    if (!writeTree(base, firstRelease()) || !writeTree(release, nextRelease())) {
        *error = "cannot write the releases";
        return false;
    }
    const QString package = repo.filePath("serve/core.zip");
    QDir().mkpath(repo.filePath("serve"));
    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = release;
    o.previousDir = base;
    o.outputPath = package;
    PackageBuilder::Summary summary;
    if (!PackageBuilder::build(o, &summary, error)) {
        return false;
    }
    IndexBuilder::Options io;
    io.archive = package;
    io.sourceDir = release;
    io.project = "velk";
    io.name = "core";
    io.type = "app";
    io.version = "2.4";
    io.deltaFrom = {base};
    io.patchMinSize = 64 * 1024;
    io.patchLevel = 3;
    IndexBuilder::Summary indexed;
    if (!IndexBuilder::build(io, &indexed, error)) {
        return false;
    }
    const TestSigner::Key publisher = TestSigner::makeKey();
    const QString indexPath = IndexBuilder::indexPathFor(package);
    const QByteArray indexText = readFile(indexPath);
    EntryIndex parsed;
    if (!EntryIndex::parse(indexText, &parsed, error)) {
        return false;
    }
    if (!QFileInfo(package + ".patch").size()) {
        *error = "no patch was made";
        return false;
    }
    if (!writeFile(package + ".minisig",
                   TestSigner::sign(publisher, readFile(package),
                                    TestSigner::packageComment("velk", "core", "app", "2.4"))) ||
        !writeFile(indexPath + ".minisig",
                   TestSigner::sign(publisher, indexText, parsed.trustedComment())) ||
        !writeFile(templ.filePath("app/velk-update.pub"), TestSigner::publicKeyFile({publisher}))) {
        *error = "cannot write the signatures";
        return false;
    }
    RepositoryComponent component;
    component.project = "velk";
    component.name = "core";
    component.type = "app";
    component.version = "2.4";
    component.package = "core.zip";
    server = std::make_unique<UpdateServer>(repo.filePath("serve"),
                                            QList<RepositoryComponent>{component});
    if (!server->listen(UpdateServer::Settings(), error)) {
        return false;
    }
    offer = "velk:core:app:2.4:" + server->linkFor(component);
    return true;
}

void TestDifferentialCrash::initTestCase()
{
    QVERIFY(templ.isValid() && work.isValid() && tmp.isValid() && repo.isValid());
    QVERIFY(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/velk-install-probe"));
    QVERIFY(writeTree(templ.filePath("app"), firstRelease()));
    QVERIFY(QDir().mkpath(templ.filePath("home")));
    QString error;
    QVERIFY2(buildRelease(&error), qPrintable(error));

    reset();
    oldTree = CrashScenario::treeOf(app(), true);
    const Outcome full = update();
    QVERIFY2(full.status == 0, full.errors.constData());
    newTree = CrashScenario::treeOf(app(), true);
    points = full.points;
    QVERIFY(points > 10);
    // The package really was assembled: a fraction of it crossed the network.
    QVERIFY2(full.fetched > 0, full.output.constData());
    QVERIFY2(full.fetched * 3 < full.whole,
             qPrintable(QString("%1 of %2 bytes fetched").arg(full.fetched).arg(full.whole)));
    const Tree next = nextRelease();
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QVERIFY2(newTree.value(it.key()).endsWith(it.value()), qPrintable(it.key()));
    }
    QVERIFY(!newTree.contains("gone.txt") && !newTree.contains("old/name.bin"));
    QCOMPARE(CrashScenario::treeOf(home(), true), Tree());
    QCOMPARE(leftInTmp(), QStringList());
}

void TestDifferentialCrash::reset()
{
    QDir(work.path() + "/sandbox").removeRecursively();
    QCOMPARE(QProcess::execute("cp", {"-a", templ.path(), work.path() + "/sandbox"}), 0);
    // As an earlier run left it: the planner takes the hashes of unchanged files from it, and
    // the run replaces it once it has committed.
    CrashScenario::recordTree(app());
}

QProcess* TestDifferentialCrash::startProbe(const QStringList& arguments, const QByteArray& env,
                                     const QByteArray& value)
{
    auto* process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tmp.path());
    for (const char* name : {"VELK_PROBE_KILL_AT", "VELK_PROBE_PAUSE_AT", "VELK_PROBE_KILL_ON",
                             "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        environment.remove(name);
    }
    if (!env.isEmpty()) {
        environment.insert(QString::fromLatin1(env), QString::fromLatin1(value));
    }
    process->setProcessEnvironment(environment);
    process->start(QCoreApplication::applicationDirPath() + "/velk-install-probe",
                   QStringList{app(), home()} + arguments);
    return process;
}

Outcome TestDifferentialCrash::finish(QProcess* process)
{
    Outcome outcome;
    if (!QTest::qWaitFor([process] { return process->state() == QProcess::NotRunning; }, 60000)) {
        process->kill();
        process->waitForFinished();
        return outcome;
    }
    outcome.output = process->readAllStandardOutput();
    outcome.errors = process->readAllStandardError();
    outcome.killed = process->exitStatus() == QProcess::CrashExit;
    outcome.status = outcome.killed ? -1 : process->exitCode();
    for (const QByteArray& line : outcome.output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.first() == "points" && words.size() == 2) {
            outcome.points = words.at(1).toLong();
        } else if (words.first() == "rebuilt" && words.size() == 3) {
            outcome.fetched = words.at(1).toLongLong();
            outcome.whole = words.at(2).toLongLong();
        }
    }
    return outcome;
}

Outcome TestDifferentialCrash::probe(const QStringList& arguments, const QByteArray& env,
                              const QByteArray& value)
{
    std::unique_ptr<QProcess> process(startProbe(arguments, env, value));
    return finish(process.get());
}

void TestDifferentialCrash::recoverAndRerun(const QString& what, bool mayBeNew)
{
    wasNew = false;
    const Outcome recovery = probe({"--recover-only"});
    QVERIFY2(recovery.status == 0, qPrintable("recovery after " + what));
    const Tree after = CrashScenario::treeOf(app(), true);
    wasNew = mayBeNew && after == newTree;
    QVERIFY2(after == oldTree || wasNew, qPrintable(what + " left a mixed tree"));
    bool sound = true;
    CrashScenario::recordOf(app(), &sound);
    QVERIFY2(sound, qPrintable(what + " left a record of installed files that does not hold"));

    const Outcome rerun = update();
    QVERIFY2(rerun.status == 0, qPrintable("rerun after " + what + ": " + rerun.errors));
    if (!wasNew) {
        QVERIFY2(rerun.fetched > 0 && rerun.fetched * 3 < rerun.whole,
                 qPrintable("rerun after " + what + " not assembled: " + rerun.output));
    }
    QVERIFY2(CrashScenario::treeOf(app(), true) == newTree, qPrintable("rerun after " + what));
    QCOMPARE(CrashScenario::treeOf(home(), true), Tree());
    QVERIFY2(!CrashScenario::recordOf(app(), &sound).isEmpty() && sound,
             qPrintable("rerun after " + what + " recorded nothing that holds"));
    // The killed run's working directory, its fetched ranges and partial archive with it,
    // went with the rerun.
    QCOMPARE(leftInTmp(), QStringList());
}

void TestDifferentialCrash::killDuringDownload_data()
{
    // Either a request of the run's and the count of that request at which the run is killed
    // with it unanswered, or an event of the probe's at which it kills itself; and a file the
    // killed run leaves in its working directory, which shows how far it came.
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("nth");
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QString>("left");

    QTest::newRow("fetching the directory and manifest")
        << "GET /core.zip " << 1 << QByteArray() << "delta-0/package";
    QTest::newRow("fetching the changed entries")
        << "GET /core.zip " << 2 << QByteArray() << "delta-0/manifest";
    QTest::newRow("fetching the patches")
        << "GET /core.zip.patch " << 1 << QByteArray() << "delta-0/patches";
    QTest::newRow("index accepted") << QString() << 0 << QByteArray("underway") << "delta-0";
    // Killed from another thread while the archive is written: where exactly depends on the
    // scheduler, so nothing is asked of what is left.
    QTest::newRow("writing the archive") << QString() << 0 << QByteArray("assembling") << QString();
    QTest::newRow("archive complete") << QString() << 0 << QByteArray("rebuilt") << "0.zip";
    QTest::newRow("verified, before the installation")
        << QString() << 0 << QByteArray("downloaded") << "0.zip";
}

void TestDifferentialCrash::killDuringDownload()
{
    QFETCH(QString, request);
    QFETCH(int, nth);
    QFETCH(QByteArray, event);
    QFETCH(QString, left);

    reset();
    std::unique_ptr<QProcess> process(startProbe(
        {"--download", offer}, event.isEmpty() ? QByteArray() : "VELK_PROBE_KILL_ON", event));
    int seen = 0;
    QStringList requests;
    // The server logs a request before the first byte of its answer leaves: the probe is
    // dead before that byte could reach it.
    const QMetaObject::Connection watch =
        connect(server.get(), &UpdateServer::logLine, this, [&](const QString& line) {
            requests << line;
            if (!request.isEmpty() && line.contains('"' + request) && ++seen == nth) {
                ::kill(pid_t(process->processId()), SIGKILL);
                process->waitForFinished(30000);
            }
        });
    const Outcome killed = finish(process.get());
    disconnect(watch);
    QVERIFY2(killed.killed, qPrintable("not killed: " + killed.output + killed.errors + '\n' +
                                       requests.join('\n')));
    // A kill before the installation began leaves the old tree as it was, even before any
    // recovery.
    QCOMPARE(CrashScenario::treeOf(app(), true), oldTree);
    const QStringList workDirs = leftInTmp();
    QCOMPARE(workDirs.size(), 1);
    if (!left.isEmpty()) {
        QVERIFY2(QFileInfo::exists(tmp.filePath(workDirs.first() + "/.archives/" + left)),
                 qPrintable(left));
    }

    recoverAndRerun(QString::fromLatin1(QTest::currentDataTag()), false);
}

// The run is killed at each of its changes to the file system: those of the lock before the
// download, then those of the installation of the assembled package.
void TestDifferentialCrash::killAtEveryInstallStep()
{
    bool sawOld = false;
    long firstNew = -1;
    long firstInstalling = -1;
    for (long n = 1; n <= points; ++n) {
        reset();
        const Outcome killed = update("VELK_PROBE_KILL_AT", QByteArray::number(n));
        QVERIFY2(killed.killed, qPrintable(QString("kill point %1 was not reached").arg(n)));
        const bool installing = killed.output.contains("\ndownloaded\n");
        if (installing) {
            QVERIFY2(killed.fetched > 0, killed.output.constData());
            if (firstInstalling < 0) {
                firstInstalling = n;
            }
        } else {
            QVERIFY2(firstInstalling < 0,
                     qPrintable(QString("kill point %1 stopped the download, after an earlier "
                                        "one stopped the installation")
                                    .arg(n)));
        }
        recoverAndRerun(QString("kill point %1 of %2").arg(n).arg(points), installing);
        if (QTest::currentTestFailed()) {
            return;
        }
        if (wasNew) {
            if (firstNew < 0) {
                firstNew = n;
            }
        } else {
            QVERIFY2(firstNew < 0, qPrintable(QString("old tree after new at %1").arg(n)));
            sawOld = true;
        }
    }
    QVERIFY(firstInstalling > 0);
    QVERIFY(sawOld);
    QVERIFY(firstNew > firstInstalling);
    qInfo("%ld kill points, the installation's from %ld on; the new tree stays from point %ld on",
          points, firstInstalling, firstNew);
}

// The differential update undone: the files it left in place stay, those it assembled go back
// to the installed release's, at every kill exactly old or exactly new.
void TestDifferentialCrash::undoKilledAtEveryStep()
{
    reset();
    QCOMPARE(update().status, 0);
    QCOMPARE(CrashScenario::treeOf(app(), true), newTree);
    QTemporaryDir updated;
    QCOMPARE(QProcess::execute("cp", {"-a", work.path() + "/sandbox", updated.filePath("box")}), 0);
    const auto resetToUpdated = [&] {
        QDir(work.path() + "/sandbox").removeRecursively();
        QProcess::execute("cp", {"-a", updated.filePath("box"), work.path() + "/sandbox"});
    };
    const auto run = [&](const QStringList& arguments, long killAt) {
        const Outcome o = killAt > 0 ? probe(arguments, "VELK_PROBE_KILL_AT",
                                             QByteArray::number(qint64(killAt)))
                                     : probe(arguments);
        return CrashScenario::ProbeRun{o.killed ? -1 : o.status, o.points};
    };
    const QString error = CrashScenario::checkUndoKilledEverywhere(
        resetToUpdated, run, [this] { return CrashScenario::treeOf(app(), true); }, oldTree,
        newTree);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestDifferentialCrash)
#include "tst_differentialcrash.moc"
