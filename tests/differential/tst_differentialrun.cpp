// Whole download runs of the engine against a release pair served on loopback with its entry
// index: the package assembled from installed files, patches and fetched ranges installs
// exactly what the whole package installs, and whatever does not fit ends in the whole
// package, never in a wrong file.

#include "contenthash.h"
#include "downloadcost.h"
#include "entryindex.h"
#include "httptestserver.h"
#include "indexbuilder.h"
#include "installedrecord.h"
#include "keptpackages.h"
#include "packagebuilder.h"
#include "recordingprompt.h"
#include "releasedata.h"
#include "sandbox.h"
#include "statedir.h"
#include "testsigner.h"
#include "update.h"
#include "updateserver.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using ReleaseData::edited;
using ReleaseData::lines;
using ReleaseData::noise;

using Tree = QMap<QString, QByteArray>;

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

// Each file's permissions below dir, for comparing two installed trees.
QMap<QString, int> modes(const QString& dir)
{
    QMap<QString, int> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(dir).relativeFilePath(path), int(QFileInfo(path).permissions()));
    }
    return out;
}

// Each file's inode and change time below dir: a file the installation left as it stood keeps
// both (an inode that a replaced file freed may be taken by a new file, with a time of its own).
QMap<QString, QPair<quint64, qint64>> inodes(const QString& dir)
{
    QMap<QString, QPair<quint64, qint64>> out;
    QDirIterator it(dir, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            out.insert(QDir(dir).relativeFilePath(path),
                       {quint64(st.st_ino),
                        qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec});
        }
    }
    return out;
}

// Only what the package touches: the updater's own directory differs from run to run.
Tree packageTree(const QString& dir)
{
    Tree tree = Sandbox::snapshot(dir);
    for (auto it = tree.begin(); it != tree.end();) {
        it = it.key().startsWith(QLatin1String(".velk-update")) ? tree.erase(it) : std::next(it);
    }
    return tree;
}

const QByteArray bigBase = noise(256 * 1024, 1);

// The release installed before the update; every row starts from it.
Tree firstRelease()
{
    return {
        {"velk-data/unchanged.bin", noise(300 * 1024, 2)},
        {"lib/libcore.so", noise(100 * 1024, 3)},
        {"readme.txt", lines(2000, "readme")},
        {"share/big.bin", bigBase},
        {"old/name.bin", noise(50 * 1024, 4)},
    };
}

void installFirstRelease(Sandbox& sandbox)
{
    const Tree first = firstRelease();
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        sandbox.writeAppFile(it.key(), it.value());
    }
}

// The client package that every run is offered, as the update server lists it.
RepositoryComponent coreComponent()
{
    RepositoryComponent component;
    component.project = QStringLiteral("velk");
    component.name = QStringLiteral("core");
    component.type = QStringLiteral("app");
    component.version = QStringLiteral("2.4");
    component.package = QStringLiteral("core.zip");
    return component;
}

enum class Mutation {
    None,
    NoIndex,
    OtherVersion,
    SignedByOtherKey,
    Unsigned,
    LyingHash,
    IgnoresRange,
    PatchForOtherBase,
    NameLeadingOut,
    AbsoluteName,
    DirectoryChanged,
    ManifestAtLinkPath, // served as velk.zip, its manifest velk.xml, none named after "core"
};

// The file the package is served as, below the repository.
QString servedName(Mutation mutation)
{
    return mutation == Mutation::ManifestAtLinkPath ? QStringLiteral("velk.zip")
                                                    : QStringLiteral("core.zip");
}

} // namespace

Q_DECLARE_METATYPE(Tree)
Q_DECLARE_METATYPE(Mutation)
Q_DECLARE_METATYPE(std::function<void(const QString&)>)

class TestDifferentialRun : public QObject
{
    Q_OBJECT

private slots:
    void installsWhatTheWholePackageInstalls_data();
    void installsWhatTheWholePackageInstalls();
    void fallsBackToTheWholePackage_data();
    void fallsBackToTheWholePackage();
    void refusesAFileChangedBeforeTheInstall_data();
    void refusesAFileChangedBeforeTheInstall();
    void recordedHashThatLiesIsCaught_data();
    void recordedHashThatLiesIsCaught();
    void estimateIsWhatIsFetched_data();
    void estimateIsWhatIsFetched();
    void findsTheManifestAtTheLinksPath();
    void cancelLeavesNothingBehind();
    void retryAssemblesThePackageAgain();
    void cancelledPiecesServeTheNextRun_data();
    void cancelledPiecesServeTheNextRun();

private:
    struct Outcome
    {
        Tree tree;
        QMap<QString, int> modes;
        bool rebuilt = false;
        qint64 fetched = 0;
        qint64 whole = 0;
        QString fallback;
        QString error;
        QStringList leftInPlace; // files of the package that the installation did not replace
        // Files of the package that the record of installed files names in a state they are no
        // longer in, and files it does not name although their state could tell.
        QStringList staleInRecord;
        QStringList missingFromRecord;
        qint64 packageBytes = 0; // the package file as served
        QString report;          // the installation's report, as the summary shows it
        // The download's bar and figures as the engine reported them.
        QList<int> percents;
        qint64 lastReceived = -1;
        qint64 lastTotal = -1;
    };
    using BeforeDownload = std::function<void(VelkUpdaterEngine& engine, const QString& repo)>;

    // Builds the package of next (with its index and patches against the installed first
    // release) into repo, lets mutation spoil it, and runs a download and installation in
    // a fresh sandbox where first is installed and then userEdits applied.
    // beforeInstall, when set, is called between the download and the installation.
    // prepare, when set, is called with the installation once the sandbox is ready;
    // beforeDownload with the engine and the repository before the download begins.
    Outcome run(const Tree& next, const Tree& userEdits, Mutation mutation, bool withIndex,
                const std::function<void(const QString& appDir)>& beforeInstall = {},
                const std::function<void(const QString& appDir)>& prepare = {},
                const BeforeDownload& beforeDownload = {});
    bool build(const QString& repo, const Tree& next, Mutation mutation, bool withIndex);
    static void recordAgainst(const QString& appDir, const Tree& next, Outcome* outcome);

    QTemporaryDir scratch;
    TestSigner::Key publisher = TestSigner::makeKey();
    TestSigner::Key stranger = TestSigner::makeKey();
    EntryIndex lastIndex;
};

bool TestDifferentialRun::build(const QString& repo, const Tree& next, Mutation mutation,
                                bool withIndex)
{
    const QString base = scratch.filePath(QStringLiteral("r1"));
    const QString other = scratch.filePath(QStringLiteral("r0"));
    const QString release = repo + QStringLiteral("/../r2");
    QDir(base).removeRecursively();
    QDir(other).removeRecursively();
    QDir(release).removeRecursively();
    const Tree first = firstRelease();
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        writeFile(base + '/' + it.key(), it.value());
    }
    // An earlier release that no installation holds: its file is the installed one with its
    // halves swapped, so a patch made from it copies every block from the wrong place.
    const int half = bigBase.size() / 2;
    writeFile(other + QStringLiteral("/share/big.bin"), bigBase.mid(half) + bigBase.left(half));
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        writeFile(release + '/' + it.key(), it.value());
    }
    QFile::setPermissions(release + QStringLiteral("/lib/libcore.so"),
                          QFile::permissions(release + QStringLiteral("/lib/libcore.so")) |
                              QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);

    const QString package = repo + QLatin1Char('/') + servedName(mutation);
    PackageBuilder::Options o;
    o.project = QStringLiteral("velk");
    o.name = QStringLiteral("core");
    o.type = QStringLiteral("app");
    o.sourceDir = release;
    o.previousDir = base;
    o.outputPath = package;
    PackageBuilder::Summary summary;
    QString error;
    if (!PackageBuilder::build(o, &summary, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    if (mutation == Mutation::ManifestAtLinkPath) {
        // The manifest moves to the link's path (a name of the same length, in the local
        // header and in the package's directory).
        QByteArray bytes = readFile(package);
        if (bytes.count("core.xml") != 2) {
            qWarning("the manifest's name is not where it was expected");
            return false;
        }
        writeFile(package, bytes.replace("core.xml", "velk.xml"));
    }
    if (!withIndex || mutation == Mutation::NoIndex) {
        return true;
    }
    IndexBuilder::Options io;
    io.archive = package;
    io.sourceDir = release;
    io.project = QStringLiteral("velk");
    io.name = QStringLiteral("core");
    io.type = QStringLiteral("app");
    io.version = mutation == Mutation::OtherVersion ? QStringLiteral("2.3") : QStringLiteral("2.4");
    io.deltaFrom = {mutation == Mutation::PatchForOtherBase ? other : base};
    io.patchMinSize = 64 * 1024;
    io.patchLevel = 3;
    IndexBuilder::Summary indexed;
    if (!IndexBuilder::build(io, &indexed, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    const QString indexPath = IndexBuilder::indexPathFor(package);
    QByteArray text = readFile(indexPath);
    if (!EntryIndex::parse(text, &lastIndex, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    if (mutation == Mutation::LyingHash) {
        // The publisher's index (signed as it stands) names content the package does not hold.
        const int at = lastIndex.find("readme.txt");
        lastIndex.entries[at].hash = ContentHash::of("something else");
        text = lastIndex.toText();
    }
    if (mutation == Mutation::PatchForOtherBase) {
        // The patch is listed as one for the installed file, though made from another.
        if (lastIndex.patches.isEmpty()) {
            qWarning("no patch was made");
            return false;
        }
        lastIndex.patches[0].baseSize = quint64(bigBase.size());
        lastIndex.patches[0].baseHash = ContentHash::of(bigBase);
        text = lastIndex.toText();
    }
    if (mutation == Mutation::NameLeadingOut || mutation == Mutation::AbsoluteName) {
        const int at = lastIndex.find("readme.txt");
        lastIndex.entries[at].name =
            mutation == Mutation::NameLeadingOut ? "lib/../../readme.txt" : "/tmp/readme.txt";
        text = lastIndex.toText();
    }
    writeFile(indexPath, text);
    if (mutation == Mutation::DirectoryChanged) {
        // On the way, the package's directory loses an executable's mode bits: its entries'
        // data, which the index hashes, stay as they were.
        QByteArray bytes = readFile(package);
        const QByteArray record = QByteArray("PK\x01\x02", 4);
        for (qsizetype at = bytes.indexOf(record); at >= 0; at = bytes.indexOf(record, at + 4)) {
            const int nameLength = quint8(bytes[at + 28]) | quint8(bytes[at + 29]) << 8;
            if (bytes.mid(at + 46, nameLength) == "lib/libcore.so") {
                const quint32 mode = 0100644u << 16;
                for (int i = 0; i < 4; ++i) {
                    bytes[at + 38 + i] = char(mode >> (8 * i));
                }
            }
        }
        writeFile(package, bytes);
    }
    writeFile(package + QStringLiteral(".minisig"),
              TestSigner::sign(publisher, readFile(package),
                               TestSigner::packageComment("velk", "core", "app", "2.4")));
    if (mutation != Mutation::Unsigned) {
        writeFile(indexPath + QStringLiteral(".minisig"),
                  TestSigner::sign(mutation == Mutation::SignedByOtherKey ? stranger : publisher,
                                   text, lastIndex.trustedComment()));
    }
    return true;
}

// A file changed within the clock tick in which the record was begun is rightly left out of it;
// ten milliseconds before the record was written is well before that tick.
void TestDifferentialRun::recordAgainst(const QString& appDir, const Tree& next, Outcome* outcome)
{
    const InstalledRecord record = InstalledRecord::load(appDir);
    struct stat written;
    if (::stat(QFile::encodeName(InstalledRecord::fileIn(StateDir::of(appDir))).constData(),
               &written) != 0) {
        outcome->missingFromRecord = next.keys();
        return;
    }
    const qint64 writtenNs = qint64(written.st_mtim.tv_sec) * 1000000000 + written.st_mtim.tv_nsec;
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        const FileStamp now =
            FileStamp::ofName(AT_FDCWD, QFile::encodeName(appDir + '/' + it.key()));
        const auto known = record.entries().constFind(it.key());
        if (known == record.entries().cend()) {
            if (now.changedNs < writtenNs - 10000000) {
                outcome->missingFromRecord.append(it.key());
            }
        } else if (!(known->stamp == now) || known->hash != ContentHash::of(it.value())) {
            outcome->staleInRecord.append(it.key());
        }
    }
}

TestDifferentialRun::Outcome TestDifferentialRun::run(const Tree& next, const Tree& userEdits,
                                        Mutation mutation, bool withIndex,
                                        const std::function<void(const QString&)>& beforeInstall,
                                        const std::function<void(const QString&)>& prepare,
                                        const BeforeDownload& beforeDownload)
{
    Outcome outcome;
    QTemporaryDir place(scratch.filePath(QStringLiteral("run-XXXXXX")));
    const QString repo = place.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    if (!build(repo, next, mutation, withIndex)) {
        outcome.error = QStringLiteral("the package could not be built");
        return outcome;
    }

    Sandbox sandbox;
    installFirstRelease(sandbox);
    for (auto it = userEdits.cbegin(); it != userEdits.cend(); ++it) {
        sandbox.writeAppFile(it.key(), it.value());
    }
    const bool keyed = mutation == Mutation::SignedByOtherKey || mutation == Mutation::Unsigned ||
                       mutation == Mutation::LyingHash;
    if (keyed) {
        sandbox.writeAppFile(QStringLiteral("velk-update.pub"),
                             TestSigner::publicKeyFile({publisher}));
    }

    RepositoryComponent component = coreComponent();
    component.package = servedName(mutation);
    UpdateServer server(repo, {component});
    HttpTestServer plain; // answers every closed range with the whole file
    QString link;
    if (mutation == Mutation::IgnoresRange) {
        plain.listen();
        plain.setFile(QStringLiteral("/core.zip"), readFile(repo + QStringLiteral("/core.zip")));
        plain.setFile(QStringLiteral("/core.zip.index"),
                      readFile(repo + QStringLiteral("/core.zip.index")));
        link = plain.url(QStringLiteral("/core.zip"));
    } else {
        QString error;
        if (!server.listen(UpdateServer::Settings(), &error)) {
            outcome.error = error;
            return outcome;
        }
        link = server.linkFor(component);
    }

    if (prepare) {
        prepare(sandbox.appDir());
    }
    const QMap<QString, QPair<quint64, qint64>> before = inodes(sandbox.appDir());
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.adoptUpdates({new Update("velk", "core", "app", "2.4", "", "", "", "", "", "",
                                    link.toStdString(), false, 0)});
    outcome.packageBytes = QFileInfo(repo + QLatin1Char('/') + servedName(mutation)).size();
    if (beforeDownload) {
        beforeDownload(engine, repo);
    }
    QObject::connect(&engine, &VelkUpdaterEngine::downloadProgress,
                     [&outcome](int percent) { outcome.percents.append(percent); });
    QObject::connect(&engine, &VelkUpdaterEngine::downloadStatus,
                     [&outcome](qint64 received, qint64 total) {
                         outcome.lastReceived = received;
                         outcome.lastTotal = total;
                     });
    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    QSignalSpy rebuilt(&engine, &VelkUpdaterEngine::packageDifferential);
    QSignalSpy whole(&engine, &VelkUpdaterEngine::packageWhole);
    engine.beginDownload();
    if (!QTest::qWaitFor([&] { return !finished.isEmpty() || !errors.isEmpty(); }, 60000)) {
        outcome.error = QStringLiteral("the download did not end");
        return outcome;
    }
    if (!errors.isEmpty()) {
        outcome.error = errors.last().at(0).toString();
        return outcome;
    }
    if (!rebuilt.isEmpty()) {
        outcome.rebuilt = true;
        outcome.fetched = rebuilt.last().at(1).toLongLong();
        outcome.whole = rebuilt.last().at(2).toLongLong();
    }
    if (!whole.isEmpty()) {
        outcome.fallback = whole.last().at(1).toString();
    }
    if (beforeInstall) {
        beforeInstall(sandbox.appDir());
    }
    engine.installUpdates();
    outcome.report = engine.getLog();
    outcome.tree = packageTree(sandbox.appDir());
    if (!engine.isInstallSucceeded()) {
        outcome.error = QStringLiteral("the installation failed: ") + engine.getFailure();
        return outcome;
    }
    recordAgainst(sandbox.appDir(), next, &outcome);
    const QMap<QString, QPair<quint64, qint64>> after = inodes(sandbox.appDir());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (after.value(it.key()) == it.value() && next.contains(it.key())) {
            outcome.leftInPlace.append(it.key());
        }
    }
    outcome.modes = modes(sandbox.appDir());
    for (auto it = outcome.modes.begin(); it != outcome.modes.end();) {
        it = it.key().startsWith(QLatin1String(".velk-update")) ? outcome.modes.erase(it)
                                                                : std::next(it);
    }
    return outcome;
}

void TestDifferentialRun::installsWhatTheWholePackageInstalls_data()
{
    QTest::addColumn<Tree>("next");
    QTest::addColumn<Tree>("userEdits");
    // Files whose packed data must be fetched, and files rebuilt from a patch.
    QTest::addColumn<QStringList>("fetchedFiles");
    QTest::addColumn<QStringList>("patchedFiles");

    const Tree first = firstRelease();
    Tree next = first;
    QTest::newRow("unchanged") << next << Tree() << QStringList() << QStringList();

    next = first;
    next["readme.txt"] = lines(2000, "changed");
    QTest::newRow("changed") << next << Tree() << QStringList{"readme.txt"} << QStringList();

    next = first;
    next["share/big.bin"] = edited(bigBase, 5, 7);
    QTest::newRow("patched") << next << Tree() << QStringList() << QStringList{"share/big.bin"};

    next = first;
    next["share/new.txt"] = lines(300, "new");
    QTest::newRow("new") << next << Tree() << QStringList{"share/new.txt"} << QStringList();

    next = first;
    next.remove("readme.txt");
    QTest::newRow("removed") << next << Tree() << QStringList() << QStringList();

    next = first;
    QTest::newRow("user-modified")
        << next << Tree{{"lib/libcore.so", edited(first["lib/libcore.so"], 1, 8)}}
        << QStringList{"lib/libcore.so"} << QStringList();

    next = first;
    next["share/big.bin"] = edited(bigBase, 5, 7);
    QTest::newRow("user-modified base of a patch")
        << next << Tree{{"share/big.bin", edited(bigBase, 1, 8)}}
        << QStringList{"share/big.bin"} << QStringList();

    next = first;
    next["new/name.bin"] = next.take("old/name.bin");
    QTest::newRow("renamed") << next << Tree() << QStringList() << QStringList();
}

void TestDifferentialRun::installsWhatTheWholePackageInstalls()
{
    QFETCH(Tree, next);
    QFETCH(Tree, userEdits);
    QFETCH(QStringList, fetchedFiles);
    QFETCH(QStringList, patchedFiles);

    const Outcome whole = run(next, userEdits, Mutation::None, false);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    QVERIFY(!whole.rebuilt);
    const Outcome differential = run(next, userEdits, Mutation::None, true);
    QVERIFY2(differential.error.isEmpty(), qPrintable(differential.error));
    QVERIFY2(differential.rebuilt, qPrintable(differential.fallback));

    QCOMPARE(differential.tree, whole.tree);
    QCOMPARE(differential.modes, whole.modes);
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(differential.tree.value(it.key()), it.value());
    }
    // The whole package replaces every file; the assembled one leaves each file that holds
    // its new content already where it stands, and only those.
    const Tree first = firstRelease();
    QStringList same;
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        if (first.value(it.key()) == it.value() && !userEdits.contains(it.key())) {
            same.append(it.key());
        }
    }
    QCOMPARE(whole.leftInPlace, QStringList());
    QCOMPARE(differential.leftInPlace, same);
    // The next run trusts what this one put in place as much as what it left there.
    QCOMPARE(differential.staleInRecord, QStringList());
    QCOMPARE(differential.missingFromRecord, QStringList());

    // What crossed the network: the changed entries' packed data or their patches, and
    // beside them only the index, the manifest and the package's directory.
    quint64 floor = 0;
    for (const QString& file : fetchedFiles) {
        floor += lastIndex.entries.at(lastIndex.find(file.toUtf8())).packedSize;
    }
    for (const QString& file : patchedFiles) {
        const QVector<IndexPatch> patches = lastIndex.patchesFor(file.toUtf8());
        QCOMPARE(patches.size(), 1);
        floor += patches.first().length;
    }
    const quint64 overhead =
        quint64(lastIndex.toText().size()) + 2048 +
        lastIndex.entries.at(lastIndex.find("core.xml")).packedSize +
        (lastIndex.packageSize - (lastIndex.entries.last().dataOffset +
                                  lastIndex.entries.last().packedSize)) +
        8192;
    QVERIFY2(quint64(differential.fetched) >= floor,
             qPrintable(QStringLiteral("%1 < %2").arg(differential.fetched).arg(floor)));
    QVERIFY2(
        quint64(differential.fetched) <= floor + overhead,
        qPrintable(
            QStringLiteral("%1 > %2 + %3").arg(differential.fetched).arg(floor).arg(overhead)));
    QCOMPARE(quint64(differential.whole), lastIndex.packageSize);
}

// Worked out while the offer is read, the size of an update is what its download then fetches,
// and the download's bar and figures count that, not the whole package. The download goes on
// from what the estimate fetched: the entry index is gone from the server by then.
void TestDifferentialRun::estimateIsWhatIsFetched_data()
{
    QTest::addColumn<Tree>("next");
    QTest::addColumn<bool>("withIndex");

    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    QTest::newRow("changed entry fetched") << next << true;
    next = firstRelease();
    next["share/big.bin"] = edited(bigBase, 5, 7);
    QTest::newRow("entry patched") << next << true;
    QTest::newRow("whole package") << next << false;
}

void TestDifferentialRun::estimateIsWhatIsFetched()
{
    QFETCH(Tree, next);
    QFETCH(bool, withIndex);

    bool complete = false;
    bool figureBeforeEnd = false;
    DownloadCost cost;
    const Outcome outcome =
        run(next, Tree(), Mutation::None, withIndex, {}, {},
            [&](VelkUpdaterEngine& engine, const QString& repo) {
                QObject::connect(&engine, &VelkUpdaterEngine::downloadEstimated, [&] {
                    figureBeforeEnd =
                        figureBeforeEnd || (!engine.isEstimateComplete() &&
                                            engine.getDownloadCosts().value(0).whole >= 0);
                });
                engine.estimateDownload();
                complete = QTest::qWaitFor([&] { return engine.isEstimateComplete(); }, 30000);
                cost = engine.getDownloadCosts().value(0);
                QFile::remove(repo + QStringLiteral("/core.zip.index"));
                QFile::remove(repo + QStringLiteral("/core.zip.index.minisig"));
            });
    QVERIFY(complete);
    QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
    QCOMPARE(outcome.rebuilt, withIndex);
    // "about" the whole package came first, while the plan was being made.
    QVERIFY(figureBeforeEnd);
    QCOMPARE(cost.whole, outcome.packageBytes);
    if (withIndex) {
        QCOMPARE(cost.fetch, outcome.fetched);
        QVERIFY2(cost.fetch < cost.whole / 4,
                 qPrintable(QStringLiteral("%1 of %2").arg(cost.fetch).arg(cost.whole)));
        QCOMPARE(outcome.lastTotal, cost.fetch);
        // The summary says what was saved.
        QVERIFY2(outcome.report.contains(QStringLiteral("core: ") +
                                         DownloadCost::savedText(cost.fetch, cost.whole)),
                 qPrintable(outcome.report));
    } else {
        QCOMPARE(cost.fetch, cost.whole);
        // Beside the package, only the server's answer that it has no index.
        QVERIFY(outcome.lastTotal >= cost.fetch && outcome.lastTotal < cost.fetch + 1024);
    }
    QCOMPARE(outcome.lastReceived, outcome.lastTotal);
    QVERIFY(!outcome.percents.isEmpty());
    QCOMPARE(outcome.percents.last(), 100);
    QVERIFY(std::is_sorted(outcome.percents.cbegin(), outcome.percents.cend()));
}

void TestDifferentialRun::fallsBackToTheWholePackage_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("because");

    QTest::newRow("no index") << Mutation::NoIndex << QStringLiteral("404");
    QTest::newRow("index for another version")
        << Mutation::OtherVersion << QStringLiteral("entry index cannot be used");
    QTest::newRow("index signed by another key")
        << Mutation::SignedByOtherKey << QStringLiteral("entry index cannot be used");
    QTest::newRow("unsigned index with a key file")
        << Mutation::Unsigned << QStringLiteral("no signature of the entry index (404");
    QTest::newRow("lying hash in a signed index")
        << Mutation::LyingHash << QStringLiteral("readme.txt");
    QTest::newRow("server ignoring ranges")
        << Mutation::IgnoresRange << QStringLiteral("whole file");
    QTest::newRow("patch for another base")
        << Mutation::PatchForOtherBase << QStringLiteral("share/big.bin");
    QTest::newRow("entry name leading out")
        << Mutation::NameLeadingOut << QStringLiteral("leads out of the package");
    QTest::newRow("absolute entry name")
        << Mutation::AbsoluteName << QStringLiteral("leads out of the package");
    QTest::newRow("package directory changed on the way")
        << Mutation::DirectoryChanged << QStringLiteral("directory is not the one");
}

void TestDifferentialRun::fallsBackToTheWholePackage()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, because);

    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    next["share/big.bin"] = edited(bigBase, 5, 7);
    next["share/new.txt"] = lines(300, "new");

    const Outcome outcome = run(next, Tree(), mutation, true);
    QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
    QVERIFY(!outcome.rebuilt);
    QVERIFY2(outcome.fallback.contains(because), qPrintable(outcome.fallback));
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(outcome.tree.value(it.key()), it.value());
    }
    for (auto it = outcome.tree.cbegin(); it != outcome.tree.cend(); ++it) {
        QVERIFY2(next.contains(it.key()) || !firstRelease().contains(it.key()), qPrintable(it.key()));
    }
}

void TestDifferentialRun::recordedHashThatLiesIsCaught_data()
{
    QTest::addColumn<Tree>("next");
    QTest::addColumn<QString>("lyingFile");

    const Tree first = firstRelease();
    Tree next = first;
    next["share/big.bin"] = edited(bigBase, 5, 7);
    QTest::newRow("base of a patch") << next << "share/big.bin";
    next = first;
    next["new/name.bin"] = next.take("old/name.bin");
    QTest::newRow("source of a renamed file") << next << "old/name.bin";
}

// The record of installed files says that a file the user has changed still holds the release's
// content, in the file's present state. The planner believes it; what it builds from that file
// is checked against the index, and the package is downloaded whole before anything changes.
void TestDifferentialRun::recordedHashThatLiesIsCaught()
{
    QFETCH(Tree, next);
    QFETCH(QString, lyingFile);

    const Tree first = firstRelease();
    const QByteArray edit = edited(first.value(lyingFile), 1, 8);
    const Outcome outcome =
        run(next, Tree{{lyingFile, edit}}, Mutation::None, true, {}, [&](const QString& app) {
            InstalledRecord record(app);
            for (auto it = first.cbegin(); it != first.cend(); ++it) {
                const QString path = app + '/' + it.key();
                record.set(it.key(), {FileStamp::ofName(AT_FDCWD, QFile::encodeName(path)),
                                      ContentHash::of(it.value())});
            }
            QString error;
            QVERIFY2(record.save(&error), qPrintable(error));
        });
    QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
    QVERIFY(!outcome.rebuilt);
    QVERIFY2(outcome.fallback.contains(lyingFile), qPrintable(outcome.fallback));
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(outcome.tree.value(it.key()), it.value());
    }
}

// A package that holds its manifest at its link's path, and none named after the package, is
// assembled from its entries as any other, and installs what the whole package installs.
void TestDifferentialRun::findsTheManifestAtTheLinksPath()
{
    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    next.remove("old/name.bin");

    const Outcome whole = run(next, Tree(), Mutation::ManifestAtLinkPath, false);
    QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(whole.tree.value(it.key()), it.value());
    }
    QVERIFY(!whole.tree.contains("old/name.bin"));
    const Outcome differential = run(next, Tree(), Mutation::ManifestAtLinkPath, true);
    QVERIFY2(differential.error.isEmpty(), qPrintable(differential.error));
    QVERIFY2(differential.rebuilt, qPrintable(differential.fallback));
    QVERIFY(lastIndex.find("velk.xml") >= 0);
    QCOMPARE(differential.tree, whole.tree);
}

// Cancelled as soon as the package is being assembled (from the receiver of the signal that
// says so), the run leaves neither an archive nor fetched ranges in its working directory,
// and the installation as it was.
// A file that the assembled package leaves as it stands, because it held the new content when
// it was hashed, is changed before the installation: the installation must not leave it so,
// and having no copy of its content, it refuses before its first change.
void TestDifferentialRun::refusesAFileChangedBeforeTheInstall_data()
{
    using Change = std::function<void(const QString&)>;
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("leftThere"); // what the file holds afterwards

    const QByteArray other = noise(300 * 1024, 9);
    QTest::newRow("rewritten") << Change([other](const QString& file) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(other) == other.size());
    }) << other;
    const QByteArray same = firstRelease().value("velk-data/unchanged.bin");
    QTest::newRow("written again with the same content") << Change([same](const QString& file) {
        QVERIFY(QFile::remove(file));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(same) == same.size());
    }) << same;
    QTest::newRow("replaced by a link to a copy") << Change([same](const QString& file) {
        QVERIFY(writeFile(file + QStringLiteral(".copy"), same));
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::link(file + QStringLiteral(".copy"), file));
    }) << same;
}

void TestDifferentialRun::refusesAFileChangedBeforeTheInstall()
{
    using Change = std::function<void(const QString&)>;
    QFETCH(Change, change);
    QFETCH(QByteArray, leftThere);

    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    const QString changed = QStringLiteral("velk-data/unchanged.bin");
    const Outcome differential =
        run(next, Tree(), Mutation::None, true,
            [&](const QString& appDir) { change(appDir + QLatin1Char('/') + changed); });
    QVERIFY(differential.rebuilt);
    QVERIFY2(
        differential.error.contains(QStringLiteral("unchanged.bin changed after the update was "
                                                   "prepared from it")),
        qPrintable(differential.error));
    // Rolled back: the first release, with the change made meanwhile.
    Tree expected = firstRelease();
    expected[changed] = leftThere;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QCOMPARE(differential.tree.value(it.key()), it.value());
    }
}

void TestDifferentialRun::cancelLeavesNothingBehind()
{
    QTemporaryDir place(scratch.filePath(QStringLiteral("run-XXXXXX")));
    const QString repo = place.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    QVERIFY(build(repo, next, Mutation::None, true));

    Sandbox sandbox;
    installFirstRelease(sandbox);
    const Tree before = Sandbox::snapshot(sandbox.appDir());
    const RepositoryComponent component = coreComponent();
    UpdateServer server(repo, {component});
    QString error;
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));

    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.adoptUpdates({new Update("velk", "core", "app", "2.4", "", "", "", "", "", "",
                                    server.linkFor(component).toStdString(), false, 0)});
    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    QSignalSpy ended(&engine, &VelkUpdaterEngine::packageWhole);
    connect(&engine, &VelkUpdaterEngine::downloadFile, &engine, &VelkUpdaterEngine::abortDownload);
    engine.beginDownload();
    QTRY_COMPARE_WITH_TIMEOUT(engine.getState(), VelkUpdaterEngine::Aborted, 20000);
    QTest::qWait(200);
    QVERIFY(finished.isEmpty());
    QVERIFY(errors.isEmpty());
    QVERIFY(ended.isEmpty());
    QDirIterator left(engine.getWorkDir(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
    QCOMPARE(Sandbox::snapshot(sandbox.appDir()), before);
}

// A signed package assembled from its entries whose installation fails is kept apart for the
// run that Retry starts, never installed as it stands (its publisher's signature covers the
// package, not the local archive): that run assembles the package again, takes the changed
// entries from what was kept instead of fetching them again, and installs it.
void TestDifferentialRun::retryAssemblesThePackageAgain()
{
    QTemporaryDir place(scratch.filePath(QStringLiteral("run-XXXXXX")));
    const QString repo = place.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    next["share/new.txt"] = lines(300, "new");
    QVERIFY(build(repo, next, Mutation::None, true));

    Sandbox sandbox;
    installFirstRelease(sandbox);
    sandbox.writeAppFile(QStringLiteral("velk-update.pub"), TestSigner::publicKeyFile({publisher}));
    RecordingPrompt prompt;
    prompt.retryAnswers = {true};
    RunEnvironment env = sandbox.environment(&prompt);
    int restarts = 0;
    env.quit = [] {};
    env.startDetached = [&restarts](const QString&, const QStringList&) {
        ++restarts;
        return true;
    };
    env.userStateDir = place.filePath(QStringLiteral("state"));
    const RepositoryComponent component = coreComponent();
    UpdateServer server(repo, {component});
    QString error;
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));

    qint64 fetched = 0;
    const auto runOnce = [&](bool* installed, bool* rebuilt) {
        VelkUpdaterEngine engine(env);
        engine.adoptUpdates({new Update("velk", "core", "app", "2.4", "", "", "", "", "", "",
                                        server.linkFor(component).toStdString(), false, 0)});
        QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
        QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
        QSignalSpy assembled(&engine, &VelkUpdaterEngine::packageDifferential);
        engine.beginDownload();
        QVERIFY2(finished.wait(30000), errors.isEmpty()
                                           ? "no end of the download"
                                           : qPrintable(errors.first().first().toString()));
        *rebuilt = !assembled.isEmpty();
        fetched = *rebuilt ? assembled.last().at(1).toLongLong() : 0;
        engine.installUpdates();
        *installed = engine.isInstallSucceeded();
    };

    // A directory stands where the new file goes: the run fails, and the user answers Retry.
    const QString blocker = sandbox.appDir() + QStringLiteral("/share/new.txt");
    QVERIFY(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
    bool installed = true;
    bool rebuilt = false;
    runOnce(&installed, &rebuilt);
    QVERIFY(rebuilt);
    QVERIFY(!installed);
    QCOMPARE(restarts, 1);
    const KeptPackages kept(env.userStateDir + QStringLiteral("/kept"));
    QCOMPARE(kept.kept().size(), 1);
    QVERIFY(kept.kept().first().endsWith(QLatin1String(".assembled.zip")));
    const qint64 firstFetched = fetched;

    QVERIFY(QDir(blocker).removeRecursively());
    runOnce(&installed, &rebuilt);
    QVERIFY(rebuilt);
    QVERIFY(installed);
    // Only the index, the manifest and the package's directory came again.
    const qint64 changedEntries =
        qint64(lastIndex.entries.at(lastIndex.find("readme.txt")).packedSize +
               lastIndex.entries.at(lastIndex.find("share/new.txt")).packedSize);
    QVERIFY2(fetched <= firstFetched - changedEntries,
             qPrintable(QStringLiteral("%1 then %2").arg(firstFetched).arg(fetched)));
    QVERIFY(kept.kept().isEmpty());
    const Tree after = packageTree(sandbox.appDir());
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(after.value(it.key()), it.value());
    }
}

enum class Resume {
    CancelledAtPlan,  // once the plan is known, before any changed entry comes
    CancelledInBody,  // while the changed entries come
    Republished,      // the same offer, with another package and index behind it
    OfferChanged      // the next run is offered another version
};
Q_DECLARE_METATYPE(Resume)

void TestDifferentialRun::cancelledPiecesServeTheNextRun_data()
{
    QTest::addColumn<Resume>("resume");
    QTest::newRow("cancelled once planned") << Resume::CancelledAtPlan;
    QTest::newRow("cancelled while the entries come") << Resume::CancelledInBody;
    QTest::newRow("republished under the same offer") << Resume::Republished;
    QTest::newRow("another offer") << Resume::OfferChanged;
}

// What a cancelled differential download fetched is kept with the signed index it belongs to:
// the next run of the same offer under the same index fetches only the rest (counted at the
// server) and installs what a fresh run installs; another index or another offer leaves
// nothing of it behind.
void TestDifferentialRun::cancelledPiecesServeTheNextRun()
{
    QFETCH(Resume, resume);
    QTemporaryDir place(scratch.filePath(QStringLiteral("run-XXXXXX")));
    const QString repo = place.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    Tree next = firstRelease();
    next["readme.txt"] = lines(2000, "changed");
    next["share/new.bin"] = noise(200 * 1024, 11);
    next["lib/libcore.so"] = noise(120 * 1024, 12);
    QVERIFY(build(repo, next, Mutation::None, true));

    const RepositoryComponent component = coreComponent();
    UpdateServer server(repo, {component});
    QString error;
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));
    // The package's bytes the server answers with (its entry index and signatures apart).
    qint64 served = 0;
    static const QRegularExpression answered(
        QStringLiteral("^http \\S+ \"GET (\\S+) [^\"]*\" 20[06] (\\d+)$"));
    connect(&server, &UpdateServer::logLine, this, [&served](const QString& line) {
        const QRegularExpressionMatch match = answered.match(line);
        if (match.hasMatch() && match.captured(1).endsWith(QLatin1String(".zip"))) {
            served += match.captured(2).toLongLong();
        }
    });
    const auto offer = [&server, &component](const char* version) {
        return new Update("velk", "core", "app", version, "", "", "", "", "", "",
                          server.linkFor(component).toStdString(), false, 0);
    };
    // A download to its end and the installation: what the server sent for it.
    const auto download = [&](Sandbox& sandbox, const RunEnvironment& env, qint64* bytes) {
        VelkUpdaterEngine engine(env);
        engine.adoptUpdates({offer("2.4")});
        QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
        QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
        QSignalSpy assembled(&engine, &VelkUpdaterEngine::packageDifferential);
        const qint64 before = served;
        engine.beginDownload();
        QVERIFY2(finished.wait(30000), errors.isEmpty()
                                           ? "no end of the download"
                                           : qPrintable(errors.first().first().toString()));
        QCOMPARE(assembled.size(), 1);
        *bytes = served - before;
        engine.installUpdates();
        QVERIFY2(engine.isInstallSucceeded(), qPrintable(engine.getFailure()));
        QCOMPARE(packageTree(sandbox.appDir()).value(QStringLiteral("share/new.bin")),
                 next.value(QStringLiteral("share/new.bin")));
    };
    const QByteArray publicKey = TestSigner::publicKeyFile({publisher});

    // What a run from scratch fetches and installs.
    Sandbox fresh;
    installFirstRelease(fresh);
    fresh.writeAppFile(QStringLiteral("velk-update.pub"), publicKey);
    RecordingPrompt freshPrompt;
    qint64 freshBytes = 0;
    download(fresh, fresh.environment(&freshPrompt), &freshBytes);
    if (QTest::currentTestFailed()) {
        return;
    }

    Sandbox sandbox;
    installFirstRelease(sandbox);
    sandbox.writeAppFile(QStringLiteral("velk-update.pub"), publicKey);
    RecordingPrompt prompt;
    RunEnvironment env = sandbox.environment(&prompt);
    env.userStateDir = place.filePath(QStringLiteral("state"));
    const QString keptDir = env.userStateDir + QStringLiteral("/kept");
    qint64 firstBytes = 0;
    {
        VelkUpdaterEngine engine(env);
        engine.adoptUpdates({offer("2.4")});
        qint64 planned = -1;
        // Cancelled from the progress report, as the window's Cancel comes between two.
        connect(&engine, &VelkUpdaterEngine::downloadStatus, &engine,
                [&](qint64 received, qint64 total) {
                    if (total <= 0 || engine.getState() == VelkUpdaterEngine::Aborted) {
                        return;
                    }
                    if (planned < 0) {
                        planned = received;
                    }
                    if (resume != Resume::CancelledInBody ||
                        received >= planned + (total - planned) / 2) {
                        engine.abortDownload();
                    }
                });
        const qint64 before = served;
        engine.beginDownload();
        QTRY_COMPARE_WITH_TIMEOUT(engine.getState(), VelkUpdaterEngine::Aborted, 20000);
        firstBytes = served - before;
    }
    const QStringList pieces = QDir(keptDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(pieces.size(), 1);
    QVERIFY(pieces.first().endsWith(QLatin1String(".pieces")));
    // Owner-only, as everything kept.
    QCOMPARE(QFileInfo(keptDir).permissions() & ~(QFile::ReadUser | QFile::WriteUser |
                                                    QFile::ExeUser | QFile::ReadOwner |
                                                    QFile::WriteOwner | QFile::ExeOwner),
             QFileDevice::Permissions());

    if (resume == Resume::OfferChanged) {
        VelkUpdaterEngine engine(env);
        engine.adoptUpdates({offer("2.5")});
        engine.beginDownload();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(keptDir + QLatin1Char('/') + pieces.first()),
                                 20000);
        engine.abortDownload();
        return;
    }
    if (resume == Resume::Republished) {
        // The same offer, now with other content and another signed index behind it.
        next["share/new.bin"] = noise(200 * 1024, 13);
        QVERIFY(build(repo, next, Mutation::None, true));
    }
    qint64 secondBytes = 0;
    download(sandbox, env, &secondBytes);
    if (QTest::currentTestFailed()) {
        return;
    }
    if (resume != Resume::Republished) {
        // Byte for byte what a fresh run installs.
        QCOMPARE(packageTree(sandbox.appDir()), packageTree(fresh.appDir()));
    }
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        QCOMPARE(packageTree(sandbox.appDir()).value(it.key()), it.value());
    }
    QCOMPARE(QDir(keptDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    const QString figures = QStringLiteral("fresh %1, cancelled %2, then %3")
                                .arg(freshBytes)
                                .arg(firstBytes)
                                .arg(secondBytes);
    switch (resume) {
    case Resume::CancelledAtPlan:
        // The manifest and the directory came before the cancel, and only the rest after.
        QVERIFY2(firstBytes > 0 && secondBytes == freshBytes - firstBytes, qPrintable(figures));
        break;
    case Resume::CancelledInBody:
        QVERIFY2(secondBytes < freshBytes && secondBytes + firstBytes >= freshBytes,
                 qPrintable(figures));
        break;
    case Resume::Republished:
    case Resume::OfferChanged:
        break;
    }
}

QTEST_GUILESS_MAIN(TestDifferentialRun)
#include "tst_differentialrun.moc"
