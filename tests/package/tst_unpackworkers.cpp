/*
 * Checks that unpacking an update package with several workers leaves exactly what one worker
 * leaves. Each data row builds a ZIP archive with ZipBuilder and adds a core.xml manifest that
 * lists each distinct entry name once. installWith installs that archive through its own
 * PackageFixture, once with one worker and then with two and five, and gathers a Result from each
 * run. The several-worker Results must equal the one-worker Result. Rows without a damaged entry
 * also check the installed bytes. The damaged row checks for a single failure message, an
 * unchanged target, and unpacked files only for the entries before the damaged one.
 */
#include "archivereader.h"
#include "packagefixture.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// Bytes that deflate a little but not to nothing, the same for every seed.
QByteArray content(quint32 seed, qsizetype size)
{
    // Seeded by the entry's index, so every install and every worker count sees the same bytes;
    // each byte is one of 16 letters starting at 'a'.
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        c = char('a' + random.bounded(16));
    }
    return bytes;
}

// What one install left behind: its result, what the user was told, the installed and the
// unpacked files.
struct Result
{
    bool installed = false;
    QStringList messages;
    QStringList fileList;
    QMap<QString, QByteArray> target;
    QMap<QString, QByteArray> unpacked;
    QMap<QString, QByteArray> targetBefore;
};

// names: the archive's file entries whose unpacked files are kept in the result.
Result installWith(int workers, const ZipBuilder& zip, const QList<QByteArray>& names)
{
    // A fresh fixture per call, so runs with different worker counts start from the same state and
    // never see each other's files.
    PackageFixture f;
    Result r;
    // Taken before the install, so the damaged row can show that a failed install changed nothing
    // in the target.
    r.targetBefore = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    // When the archive cannot be written, install is never called: installed stays false and the
    // message names the cause.
    if (!f.writeArchive(update, zip)) {
        r.messages << QStringLiteral("the archive could not be written");
        return r;
    }
    auto package = f.package(update);
    package->setUnpackWorkers(workers);
    QString errorText;
    r.installed = package->install(f.workDir(), errorText, r.fileList);
    r.messages = f.prompt.texts();
    r.target = f.targetFiles();
    // Read after install has returned. A name whose unpacked file cannot be opened is left out of
    // the map, which is how the damaged row tells what remained.
    for (const QByteArray& name : names) {
        QFile unpacked(package->unpackedPath(QString::fromUtf8(name)));
        if (unpacked.open(QIODevice::ReadOnly)) {
            r.unpacked.insert(QString::fromUtf8(name), unpacked.readAll());
        }
    }
    return r;
}

} // namespace

class TestUnpackWorkers : public QObject
{
    Q_OBJECT

private slots:
    void sameFilesWhateverTheWorkers_data();
    void sameFilesWhateverTheWorkers();
};

// Several workers unpack exactly what one does, in the same order, and fail the same way at
// the same entry, leaving the same files behind.
void TestUnpackWorkers::sameFilesWhateverTheWorkers_data()
{
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<QList<qsizetype>>("sizes");
    QTest::addColumn<int>("damaged"); // index of the entry with a wrong CRC-32, or -1

    QByteArrayList many;
    QList<qsizetype> small;
    // 300 entries spread over directories d0 to d6 with sizes (i * 337) % 5000; for example i = 15
    // gives 5055 % 5000 = 55 bytes, and i = 0 gives an empty entry.
    for (int i = 0; i < 300; ++i) {
        many << QByteArray("d") + QByteArray::number(i % 7) + "/f" + QByteArray::number(i);
        small << qsizetype((i * 337) % 5000);
    }
    QTest::newRow("many small entries") << many << small << -1;

    // 4099 bytes past the limit, so it cannot be read whole; "exact" sits right on the limit,
    // "big2" is twice as large, and "s2" is empty.
    const qsizetype large = qsizetype(ArchiveReader::wholeEntryLimit) + 4099;
    QTest::newRow("entries above the whole-entry bound")
        << QByteArrayList{"big1", "s1", "big2", "s2", "s3", "exact", "big3"}
        << QList<qsizetype>{large, 10,    large * 2,
                            0,     70000, qsizetype(ArchiveReader::wholeEntryLimit),
                            large}
        << -1;

    QByteArrayList sixty;
    QList<qsizetype> sizes;
    for (int i = 0; i < 60; ++i) {
        sixty << "e" + QByteArray::number(100 + i);
        sizes << qsizetype(1000 + i * 40);
    }
    // Entry 30 of 60, so workers may already be busy with later entries when this one fails.
    QTest::newRow("damaged entry in the middle") << sixty << sizes << 30;

    // "same" comes twice: the manifest lists it once, and the later 800 bytes are the ones
    // expected.
    QTest::newRow("a later entry of one name replaces the earlier")
        << QByteArrayList{"same", "other", "same", "last"} << QList<qsizetype>{500, 20, 800, 3}
        << -1;
}

void TestUnpackWorkers::sameFilesWhateverTheWorkers()
{
    QFETCH(QByteArrayList, names);
    QFETCH(QList<qsizetype>, sizes);
    QFETCH(int, damaged);

    ZipBuilder zip;
    QByteArray files;
    QSet<QByteArray> listed;
    QMap<QString, QByteArray> expected;
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray bytes = content(quint32(i), sizes.at(i));
        if (i == damaged) {
            zip.addFileWithBadCrc(names.at(i), bytes);
        } else {
            zip.addFile(names.at(i), bytes);
        }
        // insert overwrites, so a repeated name keeps the bytes of its last entry.
        expected.insert(QString::fromUtf8(names.at(i)), bytes);
        const qsizetype slash = names.at(i).lastIndexOf('/');
        if (!listed.contains(names.at(i))) {
            listed.insert(names.at(i));
            // The part after the last slash is the file name and the part before it is the
            // directory. With no slash, lastIndexOf gives -1, so mid(0) yields the whole name and
            // the directory is empty.
            files += PackageFixture::fileElement(names.at(i).mid(slash + 1),
                                                 slash < 0 ? QByteArray() : names.at(i).left(slash),
                                                 "add");
        }
    }
    zip.addFile("core.xml", PackageFixture::manifest(files));

    // The one-worker run is the reference that every other count must match field by field.
    const Result one = installWith(1, zip, names);
    for (int workers : {2, 5}) {
        const Result several = installWith(workers, zip, names);
        QCOMPARE(several.installed, one.installed);
        QCOMPARE(several.messages, one.messages);
        QCOMPARE(several.fileList, one.fileList);
        QCOMPARE(several.target, one.target);
        QCOMPARE(several.unpacked, one.unpacked);
    }

    if (damaged < 0) {
        QVERIFY2(one.installed, qPrintable(one.messages.join('\n')));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(one.target.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        // The list has one line per archive entry, duplicates included, so its first and last
        // lines name the archive's first and last entries.
        QCOMPARE(one.fileList.size(), names.size());
        QCOMPARE(one.fileList.first(), " - " + QString::fromUtf8(names.first()));
        QCOMPARE(one.fileList.last(), " - " + QString::fromUtf8(names.last()));
        return;
    }
    QVERIFY(!one.installed);
    QCOMPARE(one.messages.size(), 1);
    const QString entry = QString::fromUtf8(names.at(damaged));
    QVERIFY2(one.messages.first().startsWith("Cannot read file " + entry + " from archive ("),
             qPrintable(one.messages.first()));
    QCOMPARE(one.target, one.targetBefore);
    // What came before the damaged entry is unpacked whole; nothing of it or after it is left.
    for (int i = 0; i < names.size(); ++i) {
        const QString name = QString::fromUtf8(names.at(i));
        // Entries after the damaged one and the damaged one itself must have no unpacked file at
        // all, not even a partial one.
        QCOMPARE(one.unpacked.contains(name), i < damaged);
        if (i < damaged) {
            QCOMPARE(one.unpacked.value(name), expected.value(name));
        }
    }
}

QTEST_GUILESS_MAIN(TestUnpackWorkers)
#include "tst_unpackworkers.moc"
