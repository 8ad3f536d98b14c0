// The record of installed files between two runs: a file whose state still matches its entry is
// planned from the recorded hash without being read; anything that may have changed it, and a
// record that cannot be trusted as a whole, sends the planner back to reading the file.
#include "contenthash.h"
#include "filestamp.h"
#include "differentialplanner.h"
#include "entryindex.h"
#include "installedrecord.h"
#include "journal.h"
#include "releasedata.h"
#include "statedir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ReleaseData::noise;

enum class Between {
    Untouched,
    RewrittenOtherBytes,
    RewrittenSameBytes,
    ReplacedByRename,
    ModeChanged,
    HardLinked,
    TouchedTimeRestored,
    RecordedInItsTick,
    ChangedBeforeRecorded,
    RecordDamaged,
    InstallationMoved,
};

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

qint64 changedNs(const QString& path)
{
    return FileStamp::ofName(AT_FDCWD, QFile::encodeName(path)).changedNs;
}

const QByteArray coreContent = noise(64 * 1024, 1);
const QByteArray keptContent = noise(32 * 1024, 2);

} // namespace

Q_DECLARE_METATYPE(Between)

class TestInstalledRecord : public QObject
{
    Q_OBJECT

private slots:
    void hashesWhatItCannotTrust_data();
    void hashesWhatItCannotTrust();
    void refusesABodyThatDoesNotParse_data();
    void refusesABodyThatDoesNotParse();
};

void TestInstalledRecord::hashesWhatItCannotTrust_data()
{
    QTest::addColumn<Between>("between");
    QTest::addColumn<QStringList>("hashedAgain");

    const QStringList core{"lib/core.so"};
    const QStringList both{"keep.txt", "lib/core.so"};
    QTest::newRow("untouched") << Between::Untouched << QStringList();
    QTest::newRow("rewritten with other bytes") << Between::RewrittenOtherBytes << core;
    QTest::newRow("rewritten with the same bytes") << Between::RewrittenSameBytes << core;
    QTest::newRow("replaced by rename") << Between::ReplacedByRename << core;
    QTest::newRow("mode changed") << Between::ModeChanged << core;
    QTest::newRow("hard-linked") << Between::HardLinked << core;
    QTest::newRow("touched, old times restored") << Between::TouchedTimeRestored << core;
    // Changed within the clock tick it was recorded in: its times could not tell a later change.
    QTest::newRow("recorded in the tick of its change") << Between::RecordedInItsTick << core;
    // Changed by someone else after the run put it in place, before the record was written.
    QTest::newRow("changed before it was recorded") << Between::ChangedBeforeRecorded << core;
    QTest::newRow("record damaged") << Between::RecordDamaged << both;
    // Moved with its state directory: the record names the installation where it was written.
    QTest::newRow("installation moved") << Between::InstallationMoved << both;
}

void TestInstalledRecord::hashesWhatItCannotTrust()
{
    QFETCH(Between, between);
    QFETCH(QStringList, hashedAgain);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString root = dir.filePath("app");
    const QString core = "lib/core.so";
    QVERIFY(writeFile(root + "/" + core, coreContent));
    QVERIFY(writeFile(root + "/keep.txt", keptContent));
    // The first run records its files once their last change lies in an earlier clock tick.
    QTRY_VERIFY(InstalledRecord::clockNs() > changedNs(root + "/" + core));
    const FileStamp placed =
        FileStamp::ofName(AT_FDCWD, QFile::encodeName(root + "/" + core));
    if (between == Between::ChangedBeforeRecorded) {
        QVERIFY(writeFile(root + "/" + core, noise(coreContent.size(), 3)));
        QTRY_VERIFY(InstalledRecord::clockNs() > changedNs(root + "/" + core));
    }
    InstalledRecord first(root);
    first.note("keep.txt", ContentHash::of(keptContent), InstalledRecord::clockNs());
    first.note(core, ContentHash::of(coreContent),
               between == Between::RecordedInItsTick ? changedNs(root + "/" + core)
                                                     : InstalledRecord::clockNs(),
               &placed);
    QString error;
    QVERIFY2(first.save(&error), qPrintable(error));
    struct stat recorded;
    QCOMPARE(::stat(QFile::encodeName(InstalledRecord::fileIn(StateDir::of(root))).constData(),
                    &recorded),
             0);
    QCOMPARE(recorded.st_mode & 0777, 0600u);

    const QString path = root + "/" + core;
    const QByteArray native = QFile::encodeName(path);
    struct stat before;
    QCOMPARE(::stat(native.constData(), &before), 0);
    switch (between) {
    case Between::Untouched:
    case Between::RecordedInItsTick:
    case Between::ChangedBeforeRecorded:
        break;
    case Between::RewrittenOtherBytes:
        QVERIFY(writeFile(path, noise(coreContent.size(), 3)));
        break;
    case Between::RewrittenSameBytes:
        QVERIFY(writeFile(path, coreContent));
        break;
    case Between::ReplacedByRename:
        QVERIFY(writeFile(path + ".new", coreContent));
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), native.constData()), 0);
        break;
    case Between::ModeChanged:
        QCOMPARE(::chmod(native.constData(), 0600), 0);
        break;
    case Between::HardLinked:
        QCOMPARE(::link(native.constData(), QFile::encodeName(root + "/core.link").constData()), 0);
        break;
    case Between::TouchedTimeRestored: {
        QCOMPARE(::utimensat(AT_FDCWD, native.constData(), nullptr, 0), 0);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        break;
    }
    case Between::RecordDamaged: {
        QFile record(InstalledRecord::fileIn(StateDir::of(root)));
        QVERIFY(record.open(QIODevice::ReadWrite));
        QByteArray text = record.readAll();
        const qsizetype at = text.indexOf("keep.txt") - 2;
        text[at] = text.at(at) == 'a' ? 'b' : 'a'; // a digit of a hash
        QVERIFY(record.seek(0) && record.write(text) == text.size());
        break;
    }
    case Between::InstallationMoved: {
        const QString moved = dir.filePath("moved");
        QVERIFY(QDir().rename(root, moved));
        root = moved;
        break;
    }
    }

    EntryIndex index;
    for (const auto& [name, content] : {std::pair<QByteArray, QByteArray>{"keep.txt", keptContent},
                                        {core.toUtf8(), coreContent}}) {
        IndexEntry entry;
        entry.name = name;
        entry.size = quint64(content.size());
        entry.packedSize = entry.size;
        entry.dataOffset = quint64(index.entries.size()) * 100000;
        entry.hash = ContentHash::of(content);
        index.entries.append(entry);
    }
    index.packageSize = 1000000;
    DifferentialPlanner::Settings settings;
    settings.known = InstalledRecord::load(root).byPath();
    const DifferentialPlan plan = DifferentialPlanner::plan(
        index, {{"keep.txt", root + "/keep.txt"}, {core.toUtf8(), root + "/" + core}}, {},
        settings);

    QStringList hashed;
    for (const QString& file : plan.hashed) {
        hashed.append(QDir(root).relativeFilePath(file));
    }
    hashed.sort();
    QCOMPARE(hashed, hashedAgain);
    QCOMPARE(plan.knownHashes, 2 - int(hashedAgain.size()));
    // Whatever it was hashed from, each step is taken from disk exactly when the file holds
    // the entry's content, and a step from a known hash is checked as it is used.
    const bool stillSame =
        between != Between::RewrittenOtherBytes && between != Between::ChangedBeforeRecorded;
    QCOMPARE(plan.steps.at(1).source,
             stillSame ? DifferentialPlan::Source::Disk : DifferentialPlan::Source::Fetch);
    QCOMPARE(plan.steps.at(0).known, !hashedAgain.contains("keep.txt"));
}

// A record whose sum fits its text but whose lines are not what the updater writes (a fault, or
// somebody's hand) is refused whole, and the run hashes the files as without one; one that is
// written right loads.
void TestInstalledRecord::refusesABodyThatDoesNotParse_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("loads");

    const QByteArray hash = ContentHash::of("content").toHex();
    const QByteArray file = "file 1 2 7 10 20 " + hash + " lib/a.so\n";
    QTest::newRow("written right") << file + "end\n" << true;
    QTest::newRow("no file at all") << QByteArray("end\n") << true;
    QTest::newRow("no end") << file << false;
    QTest::newRow("a line after the end") << file + "end\n" + file << false;
    QTest::newRow("an empty line") << file + "\nend\n" << false;
    QTest::newRow("a field missing") << "file 1 2 7 10 " + hash + " lib/a.so\nend\n" << false;
    QTest::newRow("a field too many") << "file 1 2 7 10 20 " + hash + " lib/a.so x\nend\n" << false;
    QTest::newRow("two spaces") << "file 1 2 7 10  20 " + hash + " lib/a.so\nend\n" << false;
    QTest::newRow("not a number") << "file 1 2 seven 10 20 " + hash + " lib/a.so\nend\n" << false;
    QTest::newRow("a short hash") << "file 1 2 7 10 20 " + hash.left(62) + " lib/a.so\nend\n"
                                  << false;
    QTest::newRow("a hash that is not hex") << "file 1 2 7 10 20 " + QByteArray(64, 'z') +
                                                   " lib/a.so\nend\n"
                                            << false;
    QTest::newRow("a negative size") << "file 1 2 -7 10 20 " + hash + " lib/a.so\nend\n" << false;
    QTest::newRow("a name that climbs out") << "file 1 2 7 10 20 " + hash + " ../a.so\nend\n"
                                            << false;
    QTest::newRow("an empty name") << "file 1 2 7 10 20 " + hash + " \nend\n" << false;
    QTest::newRow("another kind of line") << "dir 1 2 7 10 20 " + hash + " lib\nend\n" << false;
}

void TestInstalledRecord::refusesABodyThatDoesNotParse()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, loads);

    QTemporaryDir dir;
    const QString root = dir.filePath("app");
    QVERIFY(QDir().mkpath(StateDir::of(root)));
    // Written as the updater writes it around the body, with the sum of what precedes it.
    const QByteArray text = "velk-update installed 1\nroot " + QFile::encodeName(root) + '\n' + body;
    QVERIFY(writeFile(InstalledRecord::fileIn(StateDir::of(root)),
                      text + "sum " + ContentHash::of(text).toHex() + '\n'));

    bool usable = false;
    const InstalledRecord record = InstalledRecord::load(root, &usable);
    QCOMPARE(usable, loads);
    QCOMPARE(record.isEmpty(), !(loads && body.startsWith("file")));
}

QTEST_GUILESS_MAIN(TestInstalledRecord)
#include "tst_installedrecord.moc"
