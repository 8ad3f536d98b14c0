#include "archivereader.h"
#include "packagefixture.h"
#include "packagepaths.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

namespace {

// Writes archives byte by byte, for what the zip library will not write: ZIP64 records,
// sizes that lie, and directory records that share one entry's data. Entries are stored.
class RawZip
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        quint64 declaredSize; // what the directory says the unpacked size is
        int dataOf;           // -1, or the earlier entry whose header and data this one reuses
    };

    void add(const QByteArray& name, const QByteArray& data, int dataOf = -1)
    {
        entries.append({name, data, quint64(data.size()), dataOf});
    }
    void declare(const QByteArray& name, const QByteArray& data, quint64 size)
    {
        entries.append({name, data, size, -1});
    }

    // zip64: every size in the ZIP64 extra field (0xFFFFFFFF in the old fields) and the
    // ZIP64 end records, as "zip -fz" writes them.
    QByteArray bytes(bool zip64) const
    {
        QByteArray out;
        QByteArray central;
        QList<quint32> offsets;
        for (const Entry& e : entries) {
            const quint32 crc = quint32(
                crc32(0, reinterpret_cast<const Bytef*>(e.data.constData()), uInt(e.data.size())));
            quint32 offset = quint32(out.size());
            if (e.dataOf >= 0) {
                offset = offsets.at(e.dataOf);
            } else {
                out += "PK\x03\x04";
                put(out, zip64 ? 45 : 20, 2);
                put(out, 0, 2); // flags
                put(out, 0, 2); // stored
                put(out, 0, 4); // time, date
                put(out, crc, 4);
                put(out, zip64 ? 0xFFFFFFFFu : quint32(e.data.size()), 4);
                put(out, zip64 ? 0xFFFFFFFFu : quint32(e.declaredSize), 4);
                put(out, quint64(e.name.size()), 2);
                put(out, zip64 ? 20 : 0, 2);
                out += e.name;
                if (zip64) {
                    put(out, 1, 2);
                    put(out, 16, 2);
                    put(out, e.declaredSize, 8);
                    put(out, quint64(e.data.size()), 8);
                }
                out += e.data;
            }
            offsets.append(offset);
            central += "PK\x01\x02";
            put(central, zip64 ? 45 : 20, 2);
            put(central, zip64 ? 45 : 20, 2);
            put(central, 0, 2);
            put(central, 0, 2);
            put(central, 0, 4);
            put(central, crc, 4);
            put(central, zip64 ? 0xFFFFFFFFu : quint32(e.data.size()), 4);
            put(central, zip64 ? 0xFFFFFFFFu : quint32(e.declaredSize), 4);
            put(central, quint64(e.name.size()), 2);
            put(central, zip64 ? 20 : 0, 2);
            put(central, 0, 2); // comment
            put(central, 0, 2); // disk
            put(central, 0, 2); // internal attributes
            put(central, 0, 4); // external attributes
            put(central, offset, 4);
            central += e.name;
            if (zip64) {
                put(central, 1, 2);
                put(central, 16, 2);
                put(central, e.declaredSize, 8);
                put(central, quint64(e.data.size()), 8);
            }
        }
        const quint64 centralAt = quint64(out.size());
        out += central;
        const quint64 count = quint64(entries.size());
        if (zip64) {
            const quint64 recordAt = quint64(out.size());
            out += "PK\x06\x06";
            put(out, 44, 8);
            put(out, 45, 2);
            put(out, 45, 2);
            put(out, 0, 4);
            put(out, 0, 4);
            put(out, count, 8);
            put(out, count, 8);
            put(out, quint64(central.size()), 8);
            put(out, centralAt, 8);
            out += "PK\x06\x07";
            put(out, 0, 4);
            put(out, recordAt, 8);
            put(out, 1, 4);
        }
        out += "PK\x05\x06";
        put(out, 0, 4);
        put(out, zip64 ? 0xFFFF : count, 2);
        put(out, zip64 ? 0xFFFF : count, 2);
        put(out, zip64 ? 0xFFFFFFFFu : quint64(central.size()), 4);
        put(out, zip64 ? 0xFFFFFFFFu : centralAt, 4);
        put(out, 0, 2);
        return out;
    }

private:
    static void put(QByteArray& to, quint64 value, int bytes)
    {
        for (int i = 0; i < bytes; ++i) {
            to += char((value >> (8 * i)) & 0xFF);
        }
    }
    QList<Entry> entries;
};

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

const QByteArray manifest =
    PackageFixture::manifest(PackageFixture::fileElement("a.txt", "", "add") +
                             PackageFixture::fileElement("b.txt", "", "add"));

} // namespace

class TestArchiveBounds : public QObject
{
    Q_OBJECT

private slots:
    void zip64ArchiveInstalls_data();
    void zip64ArchiveInstalls();
    void directoryBounds_data();
    void directoryBounds();
    void hostileArchives_data();
    void hostileArchives();
};

void TestArchiveBounds::zip64ArchiveInstalls_data()
{
    QTest::addColumn<bool>("zip64");
    QTest::newRow("plain") << false;
    QTest::newRow("ZIP64 records and sizes") << true;
}

void TestArchiveBounds::zip64ArchiveInstalls()
{
    QFETCH(bool, zip64);
    PackageFixture f;
    Update update = PackageFixture::makeUpdate();
    RawZip zip;
    zip.add("core.xml", manifest);
    zip.add("a.txt", "first file");
    zip.add("b.txt", QByteArray(70000, 'b'));
    QString archive;
    QVERIFY(PackagePaths::archivePath(f.workDir(), "http://updates.invalid/core.zip", &archive));
    QVERIFY(QDir().mkpath(f.workDir()));
    QVERIFY(writeFile(archive, zip.bytes(zip64)));

    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    QVERIFY2(package->install(f.workDir(), errorText, fileList),
             qPrintable(f.prompt.texts().join('\n')));
    QCOMPARE(readFile(f.target() + "/a.txt"), QByteArray("first file"));
    QCOMPARE(readFile(f.target() + "/b.txt"), QByteArray(70000, 'b'));
    QCOMPARE(fileList, (QStringList{" - a.txt", " - b.txt"}));
}

// What the archive's directory declares is judged before a single byte is unpacked.
void TestArchiveBounds::directoryBounds_data()
{
    QTest::addColumn<QList<quint64>>("declared");
    QTest::addColumn<quint64>("maxEntries");
    QTest::addColumn<quint64>("maxTotal");
    QTest::addColumn<QString>("problem"); // the start of the message; empty: accepted

    const quint64 unbounded = ~quint64(0);
    QTest::newRow("within every bound")
        << QList<quint64>{5, 5, 5} << quint64(3) << quint64(15) << QString();
    QTest::newRow("one entry too many") << QList<quint64>{5, 5, 5, 5} << quint64(3) << unbounded
                                        << "The update archive holds more than 3 files!";
    QTest::newRow("sum over the bound") << QList<quint64>{8, 8} << unbounded << quint64(15)
                                        << "The update archive unpacks to more than";
    // A petabyte fits no disk: four entries of a quarter each.
    QTest::newRow("declared sizes beyond the free space")
        << QList<quint64>(4, quint64(1) << 48) << unbounded << unbounded
        << "Not enough free space in";
    // Sums that wrap around 64 bits must not look small.
    QTest::newRow("sum that overflows")
        << QList<quint64>{unbounded - 1, 5} << unbounded << unbounded << "Not enough free space in";
}

void TestArchiveBounds::directoryBounds()
{
    QFETCH(QList<quint64>, declared);
    QFETCH(quint64, maxEntries);
    QFETCH(quint64, maxTotal);
    QFETCH(QString, problem);

    QTemporaryDir dir;
    RawZip zip;
    for (int i = 0; i < declared.size(); ++i) {
        zip.declare("f" + QByteArray::number(i), "x", declared.at(i));
    }
    const QString path = dir.filePath("a.zip");
    QVERIFY(writeFile(path, zip.bytes(true)));

    ArchiveReader reader;
    QCOMPARE(reader.open(path), ArchiveReader::Opened::Ok);
    ArchiveReader::Bounds bounds;
    bounds.maxEntries = maxEntries;
    bounds.maxTotalSize = maxTotal;
    reader.setBounds(bounds);
    QString text;
    const bool ok = reader.checkSpace(dir.path(), &text);
    QCOMPARE(ok, problem.isEmpty());
    QVERIFY2(text.startsWith(problem), qPrintable(text));
    // The walk leaves the reader before the first entry, ready to unpack.
    QCOMPARE(reader.first(), ArchiveReader::Step::AtEntry);
}

// Archives that would fill the disk or unpack something other than what was packed are
// refused with a message that names the cause, and nothing outside the working directory
// changes.
void TestArchiveBounds::hostileArchives_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("workers");

    // Entries that share data are refused however the entries are spread over the workers.
    for (int workers : {1, 4}) {
        const QByteArray with = " (" + QByteArray::number(workers) + " unpacking)";
        QTest::newRow(("two entries share one entry's data" + with).constData())
            << QByteArray("overlap")
            << "Cannot read file b.txt from archive (the entry shares its data with another "
               "entry)!"
            << workers;
        QTest::newRow(("declared smaller than it unpacks" + with).constData())
            << QByteArray("short")
            << "Cannot read file b.txt from archive (it unpacks to more than its declared size)!"
            << workers;
        QTest::newRow(("declared larger than it unpacks" + with).constData())
            << QByteArray("long")
            << "Cannot read file b.txt from archive (it unpacks to less than its declared size)!"
            << workers;
    }
    QTest::newRow("declared sizes beyond what a package may hold")
        << QByteArray("bomb") << "The update archive unpacks to more than 4.00 GiB!" << 0;
}

void TestArchiveBounds::hostileArchives()
{
    QFETCH(QByteArray, kind);
    QFETCH(QString, message);
    QFETCH(int, workers);

    PackageFixture f;
    const QMap<QString, QByteArray> before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    RawZip zip;
    zip.add("core.xml", manifest);
    zip.add("a.txt", QByteArray(1000, 'a'));
    if (kind == "overlap") {
        zip.add("b.txt", QByteArray(1000, 'a'), 1);
    } else if (kind == "short") {
        zip.declare("b.txt", QByteArray(1000, 'b'), 999);
    } else if (kind == "long") {
        zip.declare("b.txt", QByteArray(1000, 'b'), 1001);
    } else {
        for (int i = 0; i < 4; ++i) {
            zip.declare("bomb" + QByteArray::number(i), "x", quint64(1) << 48);
        }
    }
    QString archive;
    QVERIFY(PackagePaths::archivePath(f.workDir(), "http://updates.invalid/core.zip", &archive));
    QVERIFY(QDir().mkpath(f.workDir()));
    QVERIFY(writeFile(archive, zip.bytes(kind == "bomb")));

    auto package = f.package(update);
    package->setUnpackWorkers(workers);
    QString errorText;
    QStringList fileList;
    QVERIFY(!package->install(f.workDir(), errorText, fileList));
    QCOMPARE(f.prompt.texts().size(), 1);
    QVERIFY2(f.prompt.texts().first().startsWith(message), qPrintable(f.prompt.texts().first()));
    QCOMPARE(f.targetFiles(), before);
    const QString unpacked = package->unpackedPath("b.txt"); // empty: never unpacked
    QVERIFY(unpacked.isEmpty() || !QFileInfo::exists(unpacked));
}

QTEST_GUILESS_MAIN(TestArchiveBounds)
#include "tst_archivebounds.moc"
