#include "archivereader.h"
#include "freespace.h"
#include "packagefixture.h"
#include "packagepaths.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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

    // What the ZIP64 extra field of the directory holds in place of the 32-bit fields (then
    // 0xFFFFFFFF): the sizes, as "zip -fz" writes them, and the offset of the local header, as
    // writers do for archives beyond 4 GiB. Any of them comes with the ZIP64 end records.
    enum Zip64 { None = 0, Sizes = 1, Offset = 2 };
    // An offset recorded in the ZIP64 field that points elsewhere, by this many bytes.
    qint64 offsetSkew = 0;
    // The method the headers name for the entry called methodOf; its data stays stored.
    QByteArray methodOf;
    quint16 method = 0;

    QByteArray bytes(int form) const
    {
        const bool zip64 = form != None;
        const bool sizes64 = (form & Sizes) != 0;
        const bool offset64 = (form & Offset) != 0;
        const quint16 centralExtra = quint16((sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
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
                put(out, e.name == methodOf ? method : 0, 2);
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
            put(central, e.name == methodOf ? method : 0, 2);
            put(central, 0, 4);
            put(central, crc, 4);
            put(central, sizes64 ? 0xFFFFFFFFu : quint32(e.data.size()), 4);
            put(central, sizes64 ? 0xFFFFFFFFu : quint32(e.declaredSize), 4);
            put(central, quint64(e.name.size()), 2);
            put(central, centralExtra > 0 ? centralExtra + 4 : 0, 2);
            put(central, 0, 2); // comment
            put(central, 0, 2); // disk
            put(central, 0, 2); // internal attributes
            put(central, 0, 4); // external attributes
            put(central, offset64 ? 0xFFFFFFFFu : offset, 4);
            central += e.name;
            if (centralExtra > 0) {
                put(central, 1, 2);
                put(central, centralExtra, 2);
                if (sizes64) {
                    put(central, e.declaredSize, 8);
                    put(central, quint64(e.data.size()), 8);
                }
                if (offset64) {
                    put(central, quint64(qint64(offset) + offsetSkew), 8);
                }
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
    // form: a RawZip::Zip64 value, or the program that writes the archive (skipped when it
    // is not installed).
    QTest::addColumn<QString>("form");
    QTest::addColumn<qint64>("offsetSkew");
    QTest::addColumn<QString>("refusal"); // empty: installs
    QTest::newRow("plain") << "0" << qint64(0) << QString();
    QTest::newRow("ZIP64 records and sizes") << "1" << qint64(0) << QString();
    QTest::newRow("ZIP64 sizes and local header offset") << "3" << qint64(0) << QString();
    QTest::newRow("ZIP64 local header offset alone") << "2" << qint64(0) << QString();
    QTest::newRow("ZIP64 offset that misses the local header")
        << "3" << qint64(7)
        << "Cannot read file core.xml from archive (its local header is "
           "missing or damaged)!";
    QTest::newRow("ZIP64 offset beyond the archive")
        << "2" << qint64(1)
        << "Cannot read file a.txt from archive (its local header is missing "
           "or damaged)!";
    QTest::newRow("Python zipfile, force_zip64") << "python3" << qint64(0) << QString();
    QTest::newRow("Info-ZIP zip -fz") << "zip" << qint64(0) << QString();
    QTest::newRow("libarchive bsdtar, zip64") << "bsdtar" << qint64(0) << QString();
}

void TestArchiveBounds::zip64ArchiveInstalls()
{
    QFETCH(QString, form);
    QFETCH(qint64, offsetSkew);
    QFETCH(QString, refusal);
    PackageFixture f;
    Update update = PackageFixture::makeUpdate();
    QString archive;
    QVERIFY(PackagePaths::archivePath(f.workDir(), "http://updates.invalid/core.zip", 0, &archive));
    QVERIFY(QDir().mkpath(QFileInfo(archive).absolutePath()));
    bool isNumber = false;
    const int zip64 = form.toInt(&isNumber);
    if (isNumber) {
        RawZip zip;
        zip.add("core.xml", manifest);
        zip.add("a.txt", "first file");
        zip.add("b.txt", QByteArray(70000, 'b'));
        // A skew of 1 stands for an offset past the end, in the second entry only.
        zip.offsetSkew = offsetSkew == 1 ? 0 : offsetSkew;
        QVERIFY(writeFile(archive, zip.bytes(zip64)));
        if (offsetSkew == 1) {
            // Only the second entry's offset points past the end of the archive.
            QByteArray bytes = readFile(archive);
            const qsizetype second = bytes.indexOf("PK\x01\x02", bytes.indexOf("PK\x01\x02") + 1);
            const qsizetype field = second + 46 + qsizetype(strlen("a.txt")) + 4;
            for (int i = 0; i < 8; ++i) {
                bytes[field + i] = char(i < 4 ? 0xFF : 0);
            }
            QVERIFY(writeFile(archive, bytes));
        }
    } else {
        if (QStandardPaths::findExecutable(form).isEmpty()) {
            QSKIP(qPrintable(form + " is not installed"));
        }
        QTemporaryDir files;
        QVERIFY(writeFile(files.filePath("core.xml"), manifest));
        QVERIFY(writeFile(files.filePath("a.txt"), "first file"));
        QVERIFY(writeFile(files.filePath("b.txt"), QByteArray(70000, 'b')));
        const QStringList names{"core.xml", "a.txt", "b.txt"};
        QStringList arguments;
        if (form == "python3") {
            arguments << "-c"
                      << "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    for n in sys.argv[2:]:\n"
                         "        with z.open(n, 'w', force_zip64=True) as f:\n"
                         "            f.write(open(n, 'rb').read())\n"
                      << archive;
        } else if (form == "zip") {
            arguments << "-q"
                      << "-fz" << archive;
        } else {
            arguments << "--format"
                      << "zip"
                      << "--options"
                      << "zip:zip64"
                      << "-cf" << archive;
        }
        QProcess tool;
        tool.setWorkingDirectory(files.path());
        tool.start(form, arguments + names);
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
                 tool.readAllStandardError().constData());
    }

    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    const bool installed = package->install(f.workDir(), errorText, fileList);
    if (!refusal.isEmpty()) {
        QVERIFY(!installed);
        QCOMPARE(f.prompt.texts(), QStringList{refusal});
        return;
    }
    QVERIFY2(installed, qPrintable(f.prompt.texts().join('\n')));
    QCOMPARE(readFile(f.target() + "/a.txt"), QByteArray("first file"));
    QCOMPARE(readFile(f.target() + "/b.txt"), QByteArray(70000, 'b'));
    fileList.sort();
    QCOMPARE(fileList, (QStringList{" - a.txt", " - b.txt"}));
}

// What the archive's directory declares is judged before a single byte is unpacked.
void TestArchiveBounds::directoryBounds_data()
{
    QTest::addColumn<QList<quint64>>("declared");
    QTest::addColumn<quint64>("maxEntries");
    QTest::addColumn<quint64>("maxTotal");
    QTest::addColumn<quint64>("present"); // bytes of entries already in files of their own
    QTest::addColumn<QString>("problem"); // the start of the message; empty: accepted

    const quint64 unbounded = ~quint64(0);
    QTest::newRow("within every bound")
        << QList<quint64>{5, 5, 5} << quint64(3) << quint64(15) << quint64(0) << QString();
    QTest::newRow("one entry too many") << QList<quint64>{5, 5, 5, 5} << quint64(3) << unbounded
                                        << quint64(0)
                                        << "The update archive holds more than 3 files!";
    QTest::newRow("sum over the bound") << QList<quint64>{8, 8} << unbounded << quint64(15)
                                        << quint64(0) << "The update archive unpacks to more than";
    // A petabyte fits no disk: four entries of a quarter each.
    QTest::newRow("declared sizes beyond the free space")
        << QList<quint64>(4, quint64(1) << 48) << unbounded << unbounded << quint64(0)
        << "Not enough free space in";
    // Sums that wrap around 64 bits must not look small.
    QTest::newRow("sum that overflows") << QList<quint64>{unbounded - 1, 5} << unbounded
                                        << unbounded << quint64(0) << "Not enough free space in";
    // Entries that lie in files of their own already need no room, the rest does: a gigabyte
    // more than the disk holds, of which two are on disk already.
    FreeSpace::Figures room;
    QString unknown;
    if (FreeSpace::of(QDir::tempPath(), &room, &unknown) && room.available > (qint64(1) << 30)) {
        const quint64 gigabyte = quint64(1) << 30;
        const QList<quint64> overfull{quint64(room.available), gigabyte};
        QTest::newRow("beyond the free space") << overfull << unbounded << unbounded << quint64(0)
                                               << "Not enough free space in";
        QTest::newRow("beyond it only by what is on disk already")
            << overfull << unbounded << unbounded << 2 * gigabyte << QString();
        QTest::newRow("beyond it by more than what is on disk already")
            << QList<quint64>{quint64(room.available), 3 * gigabyte} << unbounded << unbounded
            << gigabyte << "Not enough free space in";
    }
}

void TestArchiveBounds::directoryBounds()
{
    QFETCH(QList<quint64>, declared);
    QFETCH(quint64, maxEntries);
    QFETCH(quint64, maxTotal);
    QFETCH(quint64, present);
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
    const bool ok = reader.checkSpace(dir.path(), &text, present);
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
    // An entry that cannot be opened says why.
    QTest::newRow("packed by a method not supported")
        << QByteArray("bzip2")
        << "Cannot read file b.txt from archive (it is packed by method 12, "
           "which is not supported here)!"
        << 1;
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
    } else if (kind == "bzip2") {
        zip.add("b.txt", QByteArray(1000, 'b'));
        zip.methodOf = "b.txt";
        zip.method = 12;
    } else {
        for (int i = 0; i < 4; ++i) {
            zip.declare("bomb" + QByteArray::number(i), "x", quint64(1) << 48);
        }
    }
    QString archive;
    QVERIFY(PackagePaths::archivePath(f.workDir(), "http://updates.invalid/core.zip", 0, &archive));
    QVERIFY(QDir().mkpath(QFileInfo(archive).absolutePath()));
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
