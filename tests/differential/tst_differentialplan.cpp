// A release pair packed with its index and patches; the installed tree of the earlier release
// is planned against the index and every entry rebuilt from where the plan takes it.

#include "contenthash.h"
#include "differentialplanner.h"
#include "entryindex.h"
#include "entryrebuilder.h"
#include "indexbuilder.h"
#include "packagebuilder.h"
#include "releasedata.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Registers the enum so it can be a QTest data column and a QFETCH type.
Q_DECLARE_METATYPE(DifferentialPlan::Source)

namespace {

using ReleaseData::edited;
using ReleaseData::lines;
using ReleaseData::noise;

// Creates the parent directories first. A failed check records the failure and returns from this
// helper only.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(content), qint64(content.size()));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A marker instead of empty data, so an unreadable file never compares equal to empty expected
    // content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Passed to IndexBuilder: files smaller than this get no patch. The 2 MiB big.so and the 512 KiB
// edited.so are above it; changed.txt, at 3000 short lines, is expected to be fetched rather than
// patched.
const quint64 patchMinSize = 64 * 1024;

} // namespace

class TestDifferentialPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void takesEachEntryFromTheRightSource_data();
    void takesEachEntryFromTheRightSource();
    void rebuildsThePackageByteForByte();
    void patchesOnlyLargeChangedFilesWithinTheBound();
    void mergesNeighbouringRanges_data();
    void mergesNeighbouringRanges();
    void refusesWhatIsNotTheEntry_data();
    void refusesWhatIsNotTheEntry();

private:
    // r1 and r2 under the scratch directory hold the two releases; installed holds the user's copy
    // of release 1.
    QString release(int n) const { return scratch.filePath(QStringLiteral("r%1").arg(n)); }
    QString installed() const { return scratch.filePath("installed"); }
    QString package() const { return scratch.filePath("core.zip"); }
    DifferentialPlan
    planFor(const QString& root,
            const DifferentialPlanner::Settings& settings = DifferentialPlanner::Settings()) const;
    const IndexEntry& entry(const QByteArray& name) const
    {
        // Callers pass only names present in the index: release 2's files or the manifest.
        return index.entries.at(index.find(name));
    }

    QTemporaryDir scratch;
    EntryIndex index;
    // Filled from the package builder's summary and reused by planFor.
    QStringList removed; // relative to the installation
};

void TestDifferentialPlan::initTestCase()
{
    QVERIFY(scratch.isValid());
    // The second argument differs for each file, so the blobs differ and a content match cannot
    // pair the wrong files.
    const QByteArray big = noise(2 * 1024 * 1024, 1);
    const QByteArray userEdited = noise(512 * 1024, 2);
    const QByteArray renamed = noise(200 * 1024, 3);
    const QMap<QString, QByteArray> r1 = {
        {"same.txt", lines(5000, "same")},      {"lib/big.so", big},
        {"changed.txt", lines(3000, "before")}, {"gone.txt", "removed in release 2\n"},
        {"plugins/edited.so", userEdited},     {"old name.bin", renamed},
    };
    // Against r1: same.txt is unchanged, big.so and edited.so are edited in place, changed.txt is
    // rewritten, a file with a non-ASCII name is new, and old name.bin keeps its bytes under a new
    // path.
    const QMap<QString, QByteArray> r2 = {
        {"same.txt", lines(5000, "same")},
        {"lib/big.so", edited(big, 20, 4)},
        {"changed.txt", lines(3000, "after")},
        {"new ł.txt", lines(100, "new")},
        {"plugins/edited.so", edited(userEdited, 5, 5)},
        {"moved/new name.bin", renamed},
    };
    // The installation starts as an exact copy of release 1.
    for (auto it = r1.cbegin(); it != r1.cend(); ++it) {
        writeFile(release(1) + "/" + it.key(), it.value());
        writeFile(installed() + "/" + it.key(), it.value());
    }
    for (auto it = r2.cbegin(); it != r2.cend(); ++it) {
        writeFile(release(2) + "/" + it.key(), it.value());
    }
    // The user changed the installed copy: the publisher's patch no longer applies to it.
    writeFile(installed() + "/plugins/edited.so", edited(userEdited, 1, 6));

    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = release(2);
    o.previousDir = release(1);
    o.outputPath = package();
    PackageBuilder::Summary summary;
    QString error;
    QVERIFY2(PackageBuilder::build(o, &summary, &error), qPrintable(error));
    // By path, a rename counts as a removal, so old name.bin is listed beside gone.txt.
    removed = summary.removed;
    QCOMPARE(removed, QStringList({"gone.txt", "old name.bin"}));

    IndexBuilder::Options io;
    io.archive = package();
    io.sourceDir = release(2);
    io.project = "velk";
    io.name = "core";
    io.type = "app";
    io.version = "2.0";
    // Patches are made against release 1's files, not against the installation, which later
    // differs in edited.so.
    io.deltaFrom = {release(1)};
    io.patchMinSize = patchMinSize;
    io.patchLevel = 3;
    IndexBuilder::Summary indexed;
    QVERIFY2(IndexBuilder::build(io, &indexed, &error), qPrintable(error));
    QVERIFY2(EntryIndex::parse(readFile(IndexBuilder::indexPathFor(package())), &index, &error),
             qPrintable(error));
    // One entry for each file of release 2 plus the manifest, core.xml.
    QCOMPARE(index.entries.size(), r2.size() + 1); // and the manifest
    // The index records the package's size and hash, which ties it to this exact archive.
    QCOMPARE(index.packageSize, quint64(QFileInfo(package()).size()));
    QByteArray packageHash;
    QVERIFY(ContentHash::ofFile(package(), &packageHash, nullptr, &error));
    QCOMPARE(index.packageHash, packageHash);
}

DifferentialPlan TestDifferentialPlan::planFor(const QString& root,
                                               const DifferentialPlanner::Settings& settings) const
{
    // What the manifest says: each file of the new release replaces the file at its path,
    // and the removed files go.
    QVector<PlanTarget> targets;
    for (const IndexEntry& e : index.entries) {
        if (e.name != "core.xml") {
            // The manifest is skipped: it has no file in the installation to replace.
            targets.append({e.name, root + "/" + QString::fromUtf8(e.name)});
        }
    }
    QStringList others;
    for (const QString& file : removed) {
        // Removed files are passed as further local sources; only through them can the renamed
        // file be found on disk, under its old name.
        others.append(root + "/" + file);
    }
    return DifferentialPlanner::plan(index, targets, others, settings);
}

void TestDifferentialPlan::takesEachEntryFromTheRightSource_data()
{
    QTest::addColumn<QByteArray>("entryName");
    QTest::addColumn<DifferentialPlan::Source>("source");
    QTest::addColumn<QString>("localFile"); // relative to the installation

    using S = DifferentialPlan::Source;
    QTest::newRow("unchanged") << QByteArray("same.txt") << S::Disk << "same.txt";
    QTest::newRow("large, changed, patched")
        << QByteArray("lib/big.so") << S::Patch << "lib/big.so";
    QTest::newRow("small, changed") << QByteArray("changed.txt") << S::Fetch << "";
    QTest::newRow("new") << QByteArray("new ł.txt") << S::Fetch << "";
    // The installed bytes match neither release 2 nor the patch base, so neither disk nor patch
    // can serve it.
    QTest::newRow("modified by the user") << QByteArray("plugins/edited.so") << S::Fetch << "";
    // localFile names the removed file whose bytes equal the new entry.
    QTest::newRow("renamed") << QByteArray("moved/new name.bin") << S::Disk << "old name.bin";
    QTest::newRow("the manifest") << QByteArray("core.xml") << S::Fetch << "";
}

void TestDifferentialPlan::takesEachEntryFromTheRightSource()
{
    QFETCH(QByteArray, entryName);
    QFETCH(DifferentialPlan::Source, source);
    QFETCH(QString, localFile);

    // Without merging, so that the spans show exactly what is fetched.
    DifferentialPlanner::Settings exact;
    // With merging, a bridged gap could cover an entry that is not fetched and spoil the coverage
    // check below; with 0 only touching or overlapping spans join.
    exact.mergeGap = 0;
    const DifferentialPlan plan = planFor(installed(), exact);
    // One step per entry, in index order, so step i belongs to entry i.
    QCOMPARE(plan.steps.size(), index.entries.size());
    const int at = index.find(entryName);
    QVERIFY(at >= 0);
    const DifferentialPlan::Step& step = plan.steps.at(at);
    QCOMPARE(step.entry, at);
    QCOMPARE(step.source, source);
    QCOMPARE(step.localPath, localFile.isEmpty() ? QString() : installed() + "/" + localFile);
    if (source == DifferentialPlan::Source::Patch) {
        QCOMPARE(index.patches.at(step.patch).entryName, entryName);
    }
    // A fetched entry's data lies within one fetched span, and no other entry's does.
    const IndexEntry& e = index.entries.at(at);
    bool covered = false;
    for (const DifferentialPlan::Span& s : plan.packageSpans) {
        // A span [offset, offset+length) must hold the whole range [dataOffset,
        // dataOffset+packedSize); two spans that each hold part of it do not count.
        covered = covered ||
                  (s.offset <= e.dataOffset && e.dataOffset + e.packedSize <= s.offset + s.length);
    }
    QCOMPARE(covered, source == DifferentialPlan::Source::Fetch);
}

void TestDifferentialPlan::rebuildsThePackageByteForByte()
{
    // Default settings, so the merged spans are used, as a real download would use them.
    const DifferentialPlan plan = planFor(installed());
    // What a server would send for the plan's ranges: the bytes of the package and patch
    // file there, and nothing more.
    const QByteArray packageBytes = readFile(package());
    const QByteArray patchBytes = readFile(IndexBuilder::patchPathFor(package()));
    // Returns the slice only when one span holds it whole, else a marker the rebuilder must
    // reject; a plan that failed to request needed bytes therefore fails the rebuild.
    const auto fetched = [](const QVector<DifferentialPlan::Span>& spans, const QByteArray& file,
                            quint64 offset, quint64 length) {
        for (const DifferentialPlan::Span& s : spans) {
            if (s.offset <= offset && offset + length <= s.offset + s.length) {
                return file.mid(int(offset), int(length));
            }
        }
        return QByteArray("<not fetched>");
    };

    QTemporaryDir out;
    for (const DifferentialPlan::Step& step : plan.steps) {
        const IndexEntry& e = index.entries.at(step.entry);
        // Flattened into one directory: "lib/big.so" becomes "lib_big.so".
        const QString destination = out.filePath(QString::fromUtf8(e.name).replace('/', '_'));
        QString error;
        bool made = false;
        switch (step.source) {
        case DifferentialPlan::Source::Disk:
            made = EntryRebuilder::fromInstalled(step.localPath, e, destination, &error);
            break;
        case DifferentialPlan::Source::Patch: {
            const IndexPatch& p = index.patches.at(step.patch);
            made = EntryRebuilder::fromPatch(
                step.localPath, p, e, fetched(plan.patchSpans, patchBytes, p.offset, p.length),
                destination, &error);
            break;
        }
        case DifferentialPlan::Source::Fetch: {
            QByteArray data = fetched(plan.packageSpans, packageBytes, e.dataOffset, e.packedSize);
            QBuffer device(&data);
            QVERIFY(device.open(QIODevice::ReadOnly));
            made = EntryRebuilder::fromPackageData(device, e, destination, &error);
            break;
        }
        }
        QVERIFY2(made, qPrintable(QString::fromUtf8(e.name) + ": " + error));
        // Release 2 has no core.xml on disk to compare with; the manifest is checked only through
        // made.
        if (e.name != "core.xml") {
            QVERIFY2(readFile(destination) ==
                         readFile(release(2) + "/" + QString::fromUtf8(e.name)),
                     e.name.constData());
        }
    }

    // Fetched: the entries that are neither installed nor patchable, the manifest and one
    // patch; a fraction of the package.
    quint64 floor = 0;
    for (const char* name : {"changed.txt", "new ł.txt", "plugins/edited.so", "core.xml"}) {
        // The floor is the packed size of every entry that has to be fetched whole.
        floor += entry(name).packedSize;
    }
    const quint64 patches = index.patchesFor("lib/big.so").value(0).length;
    // The patch for big.so must be under a twentieth of that entry's packed size.
    QVERIFY(patches > 0 && patches < entry("lib/big.so").packedSize / 20);
    QVERIFY(plan.bytesToFetch() >= floor + patches);
    // The upper bound allows for bytes that merging pulls in, up to four default merge gaps.
    QVERIFY2(plan.bytesToFetch() <= floor + patches + 4 * DifferentialPlanner::Settings().mergeGap,
             qPrintable(QString::number(plan.bytesToFetch())));
    QVERIFY(plan.bytesToFetch() < plan.packageSize / 4);

    // The installation of the new release itself needs nothing from the server but the
    // manifest.
    const DifferentialPlan again = planFor(release(2));
    // Every file of release 2 matches by content, so the manifest is the only entry fetched.
    QCOMPARE(again.bytesToFetch(), entry("core.xml").packedSize);
}

void TestDifferentialPlan::patchesOnlyLargeChangedFilesWithinTheBound()
{
    // big.so changed and is large: one patch, for the earlier release's content. Files below
    // the size for patches, and changed ones with a user's edit are the publisher's view:
    // edited.so gets a patch from release 1's content, which the installation lacks.
    QStringList patched;
    for (const IndexPatch& p : index.patches) {
        patched.append(QString::fromUtf8(p.entryName));
        // Each patched entry is at least the patch size, and its patch is smaller than the packed
        // entry.
        QVERIFY(entry(p.entryName).size >= patchMinSize);
        QVERIFY(p.length < entry(p.entryName).packedSize);
    }
    // edited.so is patched too: the publisher only compares releases, whatever the installation
    // holds.
    QCOMPARE(patched, QStringList({"lib/big.so", "plugins/edited.so"}));

    // A file above the bound gets no patch, and the index refuses one that claims it.
    EntryIndex tooLarge = index;
    const int big = tooLarge.find("lib/big.so");
    // big.so still has its patch; toText writes the altered index and parse must reject the size
    // above the bound.
    tooLarge.entries[big].size = EntryIndex::maxPatchedFileSize + 1;
    EntryIndex parsed;
    QString error;
    QVERIFY(!EntryIndex::parse(tooLarge.toText(), &parsed, &error));
    QVERIFY2(error.contains("exceeds the size for patches"), qPrintable(error));
}

void TestDifferentialPlan::mergesNeighbouringRanges_data()
{
    using Spans = QVector<DifferentialPlan::Span>;
    QTest::addColumn<Spans>("spans");
    QTest::addColumn<quint64>("gap");
    QTest::addColumn<Spans>("merged");
    QTest::addColumn<QByteArray>("header");

    // Range headers use inclusive ends: {0, 15} becomes bytes=0-14.
    QTest::newRow("touching") << Spans{{0, 10}, {10, 5}} << quint64(0) << Spans{{0, 15}}
                              << QByteArray("bytes=0-14");
    // The gap between 10 and 20 is 10 bytes, one more than the allowed 9, so the spans stay apart;
    // the next row allows 10 and joins them.
    QTest::newRow("gap just too wide") << Spans{{0, 10}, {20, 5}} << quint64(9)
                                       << Spans{{0, 10}, {20, 5}} << QByteArray("bytes=0-9,20-24");
    QTest::newRow("gap bridged") << Spans{{0, 10}, {20, 5}} << quint64(10) << Spans{{0, 25}}
                                 << QByteArray("bytes=0-24");
    QTest::newRow("out of order and overlapping")
        << Spans{{100, 50}, {0, 10}, {120, 10}, {5, 10}} << quint64(0) << Spans{{0, 15}, {100, 50}}
        << QByteArray("bytes=0-14,100-149");
    // Zero-length spans vanish even with a gap wide enough to join everything.
    QTest::newRow("empty ranges dropped") << Spans{{7, 0}, {50, 1}, {3, 0}} << quint64(100)
                                          << Spans{{50, 1}} << QByteArray("bytes=50-50");
}

void TestDifferentialPlan::mergesNeighbouringRanges()
{
    using Spans = QVector<DifferentialPlan::Span>;
    QFETCH(Spans, spans);
    QFETCH(quint64, gap);
    QFETCH(Spans, merged);
    QFETCH(QByteArray, header);
    const Spans result = ByteRange::merge(spans, gap);
    QCOMPARE(result, merged);
    QCOMPARE(ByteRange::rangeHeader(result), header);
    // With 1 as the second argument, one request per merged span is expected.
    const QVector<Spans> requests = ByteRange::requests(result, 1);
    QCOMPARE(requests.size(), result.size());
}

void TestDifferentialPlan::refusesWhatIsNotTheEntry_data()
{
    QTest::addColumn<QString>("fault");
    for (const char* fault : {"installed file changed after planning", "index lies about the hash",
                              "index lies about the size", "packed data cut short",
                              "packed data damaged", "patch for another base", "patch damaged",
                              "patch cut short", "patch for a file above the bound"}) {
        QTest::newRow(fault) << QString(fault);
    }
}

void TestDifferentialPlan::refusesWhatIsNotTheEntry()
{
    QFETCH(QString, fault);
    QTemporaryDir out;
    const QString destination = out.filePath("result");
    // Filled in advance, so the test can prove that a refused rebuild leaves the earlier content.
    writeFile(destination, "what was there before");

    // Copies, so the faults below never touch the shared index.
    IndexEntry big = entry("lib/big.so");
    IndexEntry small = entry("changed.txt");
    IndexPatch patch = index.patchesFor("lib/big.so").value(0);
    const QByteArray patchFile = readFile(IndexBuilder::patchPathFor(package()));
    QByteArray patchBytes = patchFile.mid(int(patch.offset), int(patch.length));
    QByteArray packed = readFile(package()).mid(int(small.dataOffset), int(small.packedSize));
    QString base = release(1) + "/lib/big.so";

    // Most faults alter changed.txt's entry or its packed data and are rebuilt from package data.
    enum { Installed, Packed, Patched } kind = Packed;
    QString source;
    if (fault == "installed file changed after planning") {
        kind = Installed;
        source = out.filePath("same.txt");
        QByteArray content = readFile(release(2) + "/same.txt");
        // The copy differs from release 2's same.txt in byte 10 only, yet it is checked against
        // that entry, whose hash it no longer matches.
        content[10] = 'X';
        writeFile(source, content);
        small = entry("same.txt");
    } else if (fault == "index lies about the hash") {
        // Flips the lowest bit of the first hash byte.
        small.hash[0] = char(small.hash[0] ^ 1);
    } else if (fault == "index lies about the size") {
        small.size += 1;
    } else if (fault == "packed data cut short") {
        packed.chop(3);
        // Data and recorded packed size are both cut by 3, so the lengths still agree and the
        // rebuilder has to detect the loss itself.
        small.packedSize -= 3;
    } else if (fault == "packed data damaged") {
        // Damages the middle byte, leaving the length intact.
        packed[packed.size() / 2] = char(packed[packed.size() / 2] ^ 0x55);
    } else {
        kind = Patched;
        if (fault == "patch for another base") {
            base = out.filePath("other base");
            // A base of the expected size but with different content.
            writeFile(base, noise(int(patch.baseSize), 9));
        } else if (fault == "patch damaged") {
            patchBytes[patchBytes.size() / 2] = char(patchBytes[patchBytes.size() / 2] ^ 0x55);
        } else if (fault == "patch cut short") {
            patchBytes.chop(5);
            // As for the packed data: bytes and recorded length shrink together.
            patch.length -= 5;
        } else if (fault == "patch for a file above the bound") {
            // Only the entry's size changes; the patch and its base are the real ones.
            big.size = EntryIndex::maxPatchedFileSize + 1;
        }
    }

    QString error;
    bool made = true;
    if (kind == Installed) {
        made = EntryRebuilder::fromInstalled(source, small, destination, &error);
    } else if (kind == Packed) {
        QBuffer device(&packed);
        QVERIFY(device.open(QIODevice::ReadOnly));
        made = EntryRebuilder::fromPackageData(device, small, destination, &error);
    } else {
        made = EntryRebuilder::fromPatch(base, patch, big, patchBytes, destination, &error);
    }
    QVERIFY(!made);
    QVERIFY(!error.isEmpty());
    // Never a wrong file: the destination is as it was, and nothing half-made lies beside it.
    QCOMPARE(readFile(destination), QByteArray("what was there before"));
    // Hidden files are listed too, so a leftover temporary file would be caught; only the files
    // this test wrote may remain.
    QStringList left = QDir(out.path()).entryList(QDir::Files | QDir::Hidden);
    left.removeAll("result");
    left.removeAll("same.txt");
    left.removeAll("other base");
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
}

QTEST_GUILESS_MAIN(TestDifferentialPlan)
#include "tst_differentialplan.moc"
