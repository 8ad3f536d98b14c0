/*
 * Checks how VelkUpdatePackage installs an update package from its zip archive. Each case builds
 * an archive with ZipBuilder and stores it in PackageFixture's working directory with
 * writeArchive. It then constructs the package and calls install, and compares the target's files,
 * the prompt's messages, the error text, the returned file list and the recorded operations.
 * Refused packages must leave the target, and everything in the sandbox outside work/, as it was.
 * ArchiveEdit patches the stored archive's bytes to produce wrong sizes, wrong checksums, damaged
 * data and cut-off archives. checksumAsZlib compares ArchiveReader::checksum with zlib's crc32.
 */
#include "archivereader.h"
#include "manifestreader.h"
#include "packagefixture.h"
#include "packagepaths.h"
#include "runpackage.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

#include <zlib.h>

#include <csignal>

#include <sys/resource.h>

namespace {

using Files = QMap<QString, QByteArray>;

// Gathers install's three outputs so that each test can inspect them after a single call.
struct InstallResult
{
    bool ok = false;
    QString errorText;
    QStringList fileList;
};

// errorBefore is placed in errorText before the call, so a test can tell whether install wrote to
// it; many rows pass "unchanged" and expect it back.
InstallResult install(PackageFixture& f, VelkUpdatePackage& package,
                      const QString& errorBefore = QString())
{
    InstallResult r;
    r.errorText = errorBefore;
    r.ok = package.install(f.workDir(), r.errorText, r.fileList);
    return r;
}

// Everything the sandbox holds apart from the working directory: the target, its siblings
// and files beside them.
Files outsideWork(const PackageFixture& f)
{
    // Snapshot keys are relative to the sandbox root, so the working directory's files all begin
    // with "work/".
    Files all = Sandbox::snapshot(f.sandbox.root());
    for (auto it = all.begin(); it != all.end();) {
        // erase returns the iterator after the removed one, so the loop advances only when it
        // keeps an entry.
        it = it.key().startsWith(QLatin1String("work/")) ? all.erase(it) : std::next(it);
    }
    return all;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A marker for a missing file, so that an absent file never compares equal to expected
    // content, not even to empty content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Bytes that no deflate can shrink, the same on every run.
QByteArray noise(qsizetype size, quint32 seed)
{
    // Seeded, so a row's bytes are the same on every run and every failure can be reproduced.
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        c = char(generator.bounded(256));
    }
    return bytes;
}

// Edits an archive after it was written: the fields of one entry in its local header and in
// the central directory, or the packed data itself.
class ArchiveEdit
{
public:
    // Offsets relative to the entry's CRC-32 field, which in the zip format is followed by the
    // compressed size and then the uncompressed size, 4 bytes each.
    static constexpr int crc = 0;
    static constexpr int packedSize = 4;
    static constexpr int size = 8;

    explicit ArchiveEdit(const QString& path) : path(path)
    {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            bytes = f.readAll();
        }
    }

    // Sets a field (crc, packedSize or size) of the entry in both of its headers.
    bool set(const QByteArray& name, int field, quint32 value)
    {
        // The local header's name length lies at byte 26 and its name starts at 30; the central
        // directory header's name length lies at byte 28 and its name starts at 46.
        const int local = header("PK\x03\x04", 26, 30, name);
        const int central = header("PK\x01\x02", 28, 46, name);
        if (local < 0 || central < 0) {
            return false;
        }
        // The CRC-32 field lies at byte 14 of the local header and at byte 16 of the central
        // directory header; field then selects the CRC, the packed size or the size.
        put(local + 14 + field, value);
        put(central + 16 + field, value);
        return true;
    }

    // Reads only the local header; returns 0 when no entry has that name, which a caller cannot
    // tell apart from a real zero.
    quint32 get(const QByteArray& name, int field) const
    {
        const int local = header("PK\x03\x04", 26, 30, name);
        return local < 0 ? 0 : word(local + 14 + field, 4);
    }

    // Inverts count bytes in the middle of the entry's packed data.
    bool damage(const QByteArray& name, int count)
    {
        const int local = header("PK\x03\x04", 26, 30, name);
        if (local < 0) {
            return false;
        }
        // The data starts after the 30-byte fixed local header, the name (length at 26) and the
        // extra field (length at 28).
        const int data = local + 30 + int(word(local + 26, 2)) + int(word(local + 28, 2));
        // The packed size lies at byte 18. With 1000 packed bytes and count 64, bytes 500 to 563
        // of the data are inverted, which leaves the headers intact.
        const int middle = data + int(word(local + 18, 4)) / 2;
        for (int i = 0; i < count; ++i) {
            bytes[middle + i] = char(~bytes[middle + i]);
        }
        return true;
    }

    // Cuts the archive off in the middle of the entry's packed data.
    bool cut(const QByteArray& name)
    {
        const int local = header("PK\x03\x04", 26, 30, name);
        if (local < 0) {
            return false;
        }
        const int data = local + 30 + int(word(local + 26, 2)) + int(word(local + 28, 2));
        // Keeps half of the entry's packed data and drops everything after it, including the
        // central directory.
        bytes.truncate(data + int(word(local + 18, 4)) / 2);
        return true;
    }

    bool save() const
    {
        QFile f(path);
        // True only when the file opened and every byte was written.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }

private:
    // Reads a little-endian value of width bytes starting from its highest byte: the bytes 0x34
    // 0x12 give 0x1234.
    quint32 word(int at, int width) const
    {
        quint32 value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value = (value << 8) | quint8(bytes.at(at + i));
        }
        return value;
    }

    // Writes all four bytes little-endian, so it suits only the 32-bit fields.
    void put(int at, quint32 value)
    {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = char((value >> (8 * i)) & 0xFF);
        }
    }

    // Tries every occurrence of the signature, because the same bytes may appear inside names or
    // data. A match needs the exact name length as well as the name, so "a" does not match the
    // header of "a/b". Returns the first match, or -1.
    int header(const QByteArray& signature, int nameLengthAt, int nameAt,
               const QByteArray& name) const
    {
        for (qsizetype at = bytes.indexOf(signature); at >= 0;
             at = bytes.indexOf(signature, at + 1)) {
            if (word(int(at) + nameLengthAt, 2) == quint32(name.size()) &&
                bytes.mid(at + nameAt, name.size()) == name) {
                return int(at);
            }
        }
        return -1;
    }

    QString path;
    QByteArray bytes;
};

} // namespace

// Each slot makes its own PackageFixture, so no case sees another's files.
class TestPackageInstall : public QObject
{
    Q_OBJECT

private slots:
    void installsManifestEntries();
    void manifestOptional_data();
    void manifestOptional();
    void identityChecks_data();
    void identityChecks();
    void manifestPlace_data();
    void manifestPlace();
    void prefixedFileIsOnlyRemoved();
    void copyFailureKeepsOldFile_data();
    void copyFailureKeepsOldFile();
    void containment_data();
    void containment();
    void relativeRootInstalls();
    void pluginIntoNewDirectory();
    void archiveFailures_data();
    void archiveFailures();
    void checksumAsZlib();
    void entryData_data();
    void entryData();
    void longNameReadWhole();
    void emptyArchive();
    void refusedPackages_data();
    void refusedPackages();
    void fileAndDirectoryOfOneName_data();
    void fileAndDirectoryOfOneName();
    void preparedEntryTakenAsItIs_data();
    void preparedEntryTakenAsItIs();
};

// Covers a mixed manifest: actions in any letter case, a replaced file, a new file in an existing
// directory, a new file in new nested directories, a removal, and the removal of a file that is
// not there.
void TestPackageInstall::installsManifestEntries()
{
    PackageFixture f;
    f.sandbox.writeAppFile("a.txt", "old a");
    f.sandbox.writeAppFile("sub/b.txt", "old b");
    f.sandbox.writeAppFile("keep.txt", "keep");
    // Gives the target a known mode (0750), so the mode expected for new files does not depend on
    // how the sandbox was made.
    QVERIFY(QFile::setPermissions(f.target(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadGroup |
                                                  QFile::ExeGroup));
    const Files before = f.targetFiles();

    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("a.txt", "", "add") +
                                         PackageFixture::fileElement("new.txt", "sub", "ADD") +
                                         PackageFixture::fileElement("b.txt", "sub", "Remove") +
                                         PackageFixture::fileElement("c.so", "lib/deep", "add") +
                                         PackageFixture::fileElement("absent.txt", "", "remove")));
    zip.addFile("a.txt", "new a");
    zip.addDir("sub/");
    zip.addFile("sub/new.txt", "new file");
    zip.addFile("lib/deep/c.so", "c");
    QVERIFY(f.writeArchive(update, zip));

    // Taken before install, so the check afterwards shows that the replaced file kept its old
    // mode.
    const QFile::Permissions replacedMode = QFileInfo(f.target() + "/a.txt").permissions();
    auto package = f.package(update);
    InstallResult r;
    // A line already in the list must stay first: install appends its " - " lines and does not
    // clear the list.
    r.fileList << QStringLiteral("earlier line");
    r.ok = package->install(f.workDir(), r.errorText, r.fileList);

    QVERIFY2(r.ok, qPrintable(f.prompt.texts().join('\n')));
    QVERIFY(f.prompt.entries.isEmpty());
    QVERIFY(r.errorText.isEmpty());
    // Only added files are listed, in manifest order; removals, the manifest itself and the absent
    // file do not appear.
    QCOMPARE(r.fileList,
             (QStringList{"earlier line", " - a.txt", " - sub/new.txt", " - lib/deep/c.so"}));

    Files expected = before;
    expected["a.txt"] = "new a";
    expected["sub/new.txt"] = "new file";
    expected["lib/deep/c.so"] = "c";
    expected.remove("sub/b.txt");
    QCOMPARE(f.targetFiles(), expected);

    // A replaced file keeps its mode; a new one, for which the archive records none, takes
    // the directory's without write permission for group and others.
    QCOMPARE(QFileInfo(f.target() + "/a.txt").permissions(), replacedMode);
    const QFile::Permissions dirPermissions =
        QFileInfo(f.target()).permissions() & ~(QFile::WriteGroup | QFile::WriteOther);
    for (const char* installed : {"sub/new.txt", "lib/deep/c.so"}) {
        QCOMPARE(QFileInfo(f.target() + '/' + installed).permissions(), dirPermissions);
    }
    QVERIFY(PackageFixture::temporaryLeftovers(f.target()).isEmpty());

    // A mkdir is recorded for each missing directory level, just before the add that needs it; sub
    // already existed and gets none, and removing absent.txt records nothing.
    QCOMPARE(PackageFixture::describe(package->getOperations()),
             (QStringList{"replace a.txt", "add sub/new.txt", "remove sub/b.txt", "mkdir lib",
                          "mkdir lib/deep", "add lib/deep/c.so"}));
    QCOMPARE(package->getRemovedFiles(), QStringList{"sub/b.txt"});
    // The backups lie beside the files they protect, not among the unpacked files.
    for (const FileOperation& op : package->getOperations()) {
        if (op.hasBackup()) {
            QVERIFY(op.backupPath().startsWith(f.target() + "/.velk-update/"));
        }
    }
    // Operation 0 replaced a.txt and operation 2 removed sub/b.txt; their backups hold the old
    // contents.
    QCOMPARE(readFile(package->getOperations().at(0).backupPath()), QByteArray("old a"));
    QCOMPARE(readFile(package->getOperations().at(2).backupPath()), QByteArray("old b"));
}

void TestPackageInstall::manifestOptional_data()
{
    // Every row writes one.txt and d/two.txt into the archive, so in the rows that list only those
    // entries the manifest alone is wrong.
    QTest::addColumn<QByteArray>("manifest"); // empty: the archive has none
    QTest::addColumn<QString>("cause");       // a part of the one message

    const QByteArray whole =
        PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                 PackageFixture::fileElement("two.txt", "d", "add"));
    QTest::newRow("missing") << QByteArray()
                             << "The manifest core.xml is missing from package core";
    // Cut 10 bytes before "two.txt", inside the second file element, so the document ends
    // unclosed.
    QTest::newRow("cut short") << whole.left(whole.indexOf("two.txt") - 10)
                               << "The manifest of package core cannot be used: it is cut short";
    // The unquoted attribute value makes the XML ill-formed; only the start of the parser's "line
    // " position is matched.
    QTest::newRow("ill-formed after the first entry")
        << QByteArray("<package>" + PackageFixture::fileElement("one.txt", "", "add") +
                      "<file name=\"two.txt\" action=add/></package>")
        << "The manifest of package core cannot be used: line ";
    QTest::newRow("unknown action")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                    PackageFixture::fileElement("two.txt", "d", "keep"))
        << "unknown action \"keep\" for file two.txt";
    QTest::newRow("file element without a name")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                    "<file path=\"d\" action=\"add\"/>")
        << "a file entry has no name";
    // A file name is installed as it stands, never changed to be shown: one that would read
    // differently on a terminal or in a window is refused, and shown harmlessly.
    QTest::newRow("right-to-left override in a file name")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                    PackageFixture::fileElement("two\xe2\x80\xaetxt.exe", "d", "add"))
        << QStringLiteral("line 4: the file name \"d/two\ufffdtxt.exe\" holds a control or "
                          "bidirectional character");
    // The character reference &#10; becomes a line feed in the path after XML decoding; the
    // message shows it as the visible U+240A symbol.
    QTest::newRow("line feed in a path")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                    PackageFixture::fileElement("two.txt", "d&#10;x", "add"))
        << QStringLiteral("line 4: the file name \"d\u240ax/two.txt\" holds a control or "
                          "bidirectional character");
    // The manifest parses but names d/three.txt, which the archive does not hold; the whole
    // package is refused before one.txt is installed.
    QTest::newRow("file missing from the archive")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "add") +
                                    PackageFixture::fileElement("three.txt", "d", "add"))
        << "d/three.txt is missing from package core";
    // Bounds: a manifest no client installation needs is refused before it costs anything.
    QTest::newRow("nested too deep")
        << PackageFixture::manifest(QByteArray("<x>").repeated(ManifestReader::maxDepth) +
                                    QByteArray("</x>").repeated(ManifestReader::maxDepth))
        << "elements are nested more than 64 deep";
    // One more file element than maxFiles allows; remove actions are used so that no archive entry
    // is needed.
    QTest::newRow("too many files")
        << PackageFixture::manifest(PackageFixture::fileElement("one.txt", "", "remove")
                                        .repeated(ManifestReader::maxFiles + 1))
        << "it names more than 100000 files";
    // A comment holding maxBytes spaces makes the manifest exceed the byte limit whatever the
    // wrapper adds.
    QTest::newRow("too large") << PackageFixture::manifest(
                                      QByteArray("<!--") +
                                      QByteArray(ManifestReader::maxBytes, ' ') + "-->")
                               << "it is larger than 16777216 bytes";
}

// A manifest is read and checked whole before the first change: whatever is wrong with it,
// nothing of the package is applied, and the message names the package and the cause.
void TestPackageInstall::manifestOptional()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, cause);

    PackageFixture f;
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    // An empty row value means the archive holds no core.xml at all.
    if (!manifest.isEmpty()) {
        zip.addFile("core.xml", manifest);
    }
    zip.addFile("one.txt", "1");
    zip.addFile("d/two.txt", "2");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY(!r.ok);
    // Exactly one message, and it contains the row's cause.
    QCOMPARE(f.prompt.texts().size(), 1);
    QVERIFY2(f.prompt.texts().at(0).contains(cause), qPrintable(f.prompt.texts().at(0)));
    QCOMPARE(f.targetFiles(), before);
    // No operation recorded: the refusal came before the first change.
    QVERIFY(package->getOperations().isEmpty());
}

void TestPackageInstall::identityChecks_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("message"); // empty: accepted
    QTest::addColumn<bool>("entryCarriedOut");

    const QByteArray entry = PackageFixture::fileElement("new.txt", "", "add");
    // The row's message is empty when the package is accepted, and entryCarriedOut says whether
    // new.txt ends up in the target.
    QTest::newRow("all three match") << PackageFixture::manifest(entry) << QString() << true;
    // Only the attributes that are there are checked; a manifest need not say whose it is.
    QTest::newRow("no attributes") << PackageFixture::manifest(entry, "") << QString() << true;
    QTest::newRow("other attributes only")
        << PackageFixture::manifest(entry, "version=\"2\"") << QString() << true;
    QTest::newRow("name and type without project")
        << PackageFixture::manifest(entry, "name=\"core\" type=\"app\"") << QString() << true;
    // With no package element at all there is nothing to check, and the entry is installed.
    QTest::newRow("no package element")
        << QByteArray("<files>" + entry + "</files>") << QString() << true;
    // Every package element is checked, but only for the attributes it holds, so a second one that
    // names only "core" passes.
    QTest::newRow("a second package element with fewer attributes")
        << QByteArray("<root><package project=\"velk\" name=\"core\" type=\"app\"/>" + entry +
                      "<package name=\"core\"/></root>")
        << QString() << true;
    // The second package element names another package, so the package is refused even though the
    // first one matched.
    QTest::newRow("a second package element naming another")
        << QByteArray("<root><package project=\"velk\" name=\"core\" type=\"app\"/>" + entry +
                      "<package name=\"other\"/></root>")
        << "Wrong name!" << false;
    QTest::newRow("wrong project")
        << PackageFixture::manifest(entry, "project=\"other\"") << "Wrong project!" << false;
    // The project is compared case-sensitively: "Velk" does not match.
    QTest::newRow("project in another case")
        << PackageFixture::manifest(entry, "project=\"Velk\"") << "Wrong project!" << false;
    QTest::newRow("wrong name") << PackageFixture::manifest(entry, "project=\"velk\" name=\"x\"")
                                << "Wrong name!" << false;
    QTest::newRow("wrong type") << PackageFixture::manifest(entry, "type=\"plugin\"")
                                << "Wrong type!" << false;
    QTest::newRow("checked in attribute order")
        << PackageFixture::manifest(entry, "type=\"plugin\" project=\"other\"") << "Wrong type!"
        << false;
    // Read whole first: a package element after the entries guards them too.
    QTest::newRow("file entry before the package element")
        << QByteArray("<root>" + entry + "<package project=\"other\"/></root>") << "Wrong project!"
        << false;
}

void TestPackageInstall::identityChecks()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, message);
    QFETCH(bool, entryCarriedOut);

    PackageFixture f;
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml", manifest);
    zip.addFile("new.txt", "new");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    // The install fails exactly when a message is expected.
    QCOMPARE(r.ok, message.isEmpty());
    if (message.isEmpty()) {
        QVERIFY(f.prompt.entries.isEmpty());
    } else {
        // A refusal shows one Critical prompt titled "Update" that holds only the row's message.
        QCOMPARE(f.prompt.entries.size(), 1);
        QCOMPARE(f.prompt.entries.at(0).kind, UserPrompt::Kind::Critical);
        QCOMPARE(f.prompt.entries.at(0).title, QStringLiteral("Update"));
        QCOMPARE(f.prompt.entries.at(0).text, message);
    }
    Files expected = before;
    // A refused manifest carries out none of its entries, so new.txt appears only for accepted
    // rows.
    if (entryCarriedOut) {
        expected["new.txt"] = "new";
    }
    QCOMPARE(f.targetFiles(), expected);
}

void TestPackageInstall::manifestPlace_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QByteArrayList>("manifests"); // entries, each adding a file of its name
    QTest::addColumn<QString>("installed");        // the file added; empty: refused
    QTest::addColumn<QString>("message");          // of a refusal

    // The manifest sits at the link's path, less the leading "/", with ".xml" for ".zip";
    // velk-mkpackage's manifest, named after the package at the archive's root, counts when
    // there is none there.
    const QByteArray link = "http://updates.invalid/pkg/plugins/core.zip";
    // The link's path pkg/plugins/core.zip, with ".zip" replaced by ".xml", names the entry
    // pkg/plugins/core.xml.
    QTest::newRow("at the link's path")
        << link << QByteArrayList{"pkg/plugins/core.xml"} << "pkg/plugins/core.xml" << QString();
    QTest::newRow("at the link's path, without a package element")
        << link << QByteArrayList{"@pkg/plugins/core.xml"} << "pkg/plugins/core.xml" << QString();
    QTest::newRow("velk-mkpackage's, named after the package")
        << link << QByteArrayList{"core.xml"} << "core.xml" << QString();
    // Both places hold a manifest; the one at the link's path is used, and core.xml's entry is not
    // carried out.
    QTest::newRow("both: the link's path first")
        << link << QByteArrayList{"core.xml", "pkg/plugins/core.xml"} << "pkg/plugins/core.xml"
        << QString();
    QTest::newRow("the link's path at the root")
        << QByteArray("http://updates.invalid/core.zip") << QByteArrayList{"@core.xml"}
        << "core.xml" << QString();
    // The port, the query and the fragment play no part; only the path counts, so other.xml from
    // the query is ignored.
    QTest::newRow("link with a port, a query and a fragment")
        << QByteArray("http://updates.invalid:8080/pkg/core.zip?file=other.zip#x")
        << QByteArrayList{"pkg/core.xml", "other.xml"} << "pkg/core.xml" << QString();
    // The percent-encoded path is decoded into the UTF-8 bytes of the archive's entry name.
    QTest::newRow("link's path percent-encoded")
        << QByteArray("http://updates.invalid/pkg/emotki%20%C5%BC%C3%B3%C5%82%C4%87.zip")
        << QByteArrayList{"pkg/emotki \xC5\xBC\xC3\xB3\xC5\x82\xC4\x87.xml"}
        << QString::fromUtf8("pkg/emotki żółć.xml") << QString();
    // A link whose path is not a plain ".zip" path names no entry; only the package's name
    // is looked for.
    QTest::newRow("link served by a script with a query")
        << QByteArray("http://updates.invalid/get?file=pkg/core.zip")
        << QByteArrayList{"pkg/core.xml", "get.xml", "core.xml"} << "core.xml" << QString();
    // "pkg//core.zip" has an empty segment and names no entry, so only core.xml is looked for, and
    // the message names just that.
    QTest::newRow("link with an empty segment")
        << QByteArray("http://updates.invalid/pkg//core.zip") << QByteArrayList{"pkg/core.xml"}
        << QString() << "The manifest core.xml is missing from package core";
    // Only the archive's own entries are looked at, by their whole name.
    QTest::newRow("none at either place")
        << link << QByteArrayList{"plugins/core.xml", "other/core.xml", "pkg/plugins/core.xml/"}
        << QString()
        << "Package core holds no manifest: neither pkg/plugins/core.xml nor core.xml is in it";
    // At the root both places are core.xml, so the message names one place only.
    QTest::newRow("no manifest, link at the root")
        << QByteArray("http://updates.invalid/core.zip") << QByteArrayList{} << QString()
        << "The manifest core.xml is missing from package core";
}

// Which entry is the manifest: the one that adds the file "installed" (each manifest entry,
// "@" before its name for one without a package element, adds a file named after the
// entry). A package without a manifest would change nothing: it is refused, naming where the
// manifest was looked for.
void TestPackageInstall::manifestPlace()
{
    QFETCH(QByteArray, link);
    QFETCH(QByteArrayList, manifests);
    QFETCH(QString, installed);
    QFETCH(QString, message);

    PackageFixture f;
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate("core", "app", link.toStdString());
    ZipBuilder zip;
    // entry is a copy for each iteration, so stripping the "@" leaves the row data untouched.
    for (QByteArray entry : std::as_const(manifests)) {
        // "@" asks for a manifest wrapped in <manifest> instead of PackageFixture::manifest's
        // package element.
        const bool bare = entry.startsWith('@');
        entry = entry.mid(bare ? 1 : 0);
        if (entry.endsWith('/')) {
            zip.addDir(entry);
            continue;
        }
        // The file a manifest adds is named after it, with its "/" as "_".
        const QByteArray added = QByteArray(entry).replace('/', '_') + ".txt";
        const QByteArray element = PackageFixture::fileElement(added, "", "add");
        zip.addFile(entry, bare ? "<manifest>" + element + "</manifest>"
                                : PackageFixture::manifest(element));
        // The added file holds the manifest's entry name; pkg/plugins/core.xml adds
        // pkg_plugins_core.xml.txt containing "pkg/plugins/core.xml", which is what
        // expected[added] checks.
        zip.addFile(added, entry);
    }
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY2(r.ok == !installed.isEmpty(), qPrintable(f.prompt.texts().join('\n')));
    Files expected = before;
    if (installed.isEmpty()) {
        // A refusal shows exactly one message, the one naming where the manifest was looked for.
        QCOMPARE(f.prompt.texts(), QStringList{message});
    } else {
        QVERIFY2(f.prompt.entries.isEmpty(), qPrintable(f.prompt.texts().join('\n')));
        const QString added = QString(installed).replace('/', '_') + ".txt";
        expected[added] = installed.toUtf8();
        // The manifest is not one of the package's files.
        QVERIFY(!r.fileList.contains(" - " + installed));
    }
    QCOMPARE(f.targetFiles(), expected);
}

// An entry whose name begins with velk_core_app is only ever removed, never installed. The
// existing velk_core_app.txt goes away, velk_core_apps.so is neither written nor recorded, and
// velk_core.txt, which lacks the prefix, is added.
void TestPackageInstall::prefixedFileIsOnlyRemoved()
{
    PackageFixture f;
    f.sandbox.writeAppFile("velk_core_app.txt", "old prefixed");
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(
                                PackageFixture::fileElement("velk_core_app.txt", "", "add") +
                                PackageFixture::fileElement("velk_core_apps.so", "", "add") +
                                PackageFixture::fileElement("velk_core.txt", "", "add")));
    zip.addFile("velk_core_app.txt", "new prefixed");
    zip.addFile("velk_core_apps.so", "new prefixed 2");
    zip.addFile("velk_core.txt", "not prefixed");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY(r.ok);
    Files expected = before;
    expected.remove("velk_core_app.txt");
    expected["velk_core.txt"] = "not prefixed";
    QCOMPARE(f.targetFiles(), expected);
    // velk_core_apps.so has no operation at all, because there was no file of that name to remove.
    QCOMPARE(PackageFixture::describe(package->getOperations()),
             (QStringList{"remove velk_core_app.txt", "add velk_core.txt"}));
}

void TestPackageInstall::copyFailureKeepsOldFile_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("inArchive");
    QTest::addColumn<bool>("unreadableSource");
    QTest::addColumn<QString>("message");

    // Each row's entry fails to copy, so install stops before z.txt, which comes later in the
    // manifest.
    QTest::newRow("source not in the archive") << QByteArray("a.txt") << QByteArray("") << false
                                               << false << "a.txt is missing from package core";
    // The archive holds only a directory entry "a.txt/", which does not count as the file a.txt.
    QTest::newRow("source is a directory of the archive")
        << QByteArray("a.txt") << QByteArray("") << true << false
        << "a.txt is missing from package core";
    // The expected message says the target path qt_libs is a directory; the archive holds a plain
    // file of that name, so the copy fails at the target and not at the source.
    QTest::newRow("target is a directory")
        << QByteArray("qt_libs") << QByteArray("") << false << false << "@TARGET is a directory";
    // The unpacked file is a link (to memory that is not mapped): not a file of the package.
    QTest::newRow("source is a link") << QByteArray("a.txt") << QByteArray("") << false << true
                                      << "a.txt is missing from package core";
}

void TestPackageInstall::copyFailureKeepsOldFile()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(bool, inArchive);
    QFETCH(bool, unreadableSource);
    QFETCH(QString, message);

    PackageFixture f;
    f.sandbox.writeAppFile("a.txt", "old a");
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement(name, path, "add") +
                                         PackageFixture::fileElement("z.txt", "", "add")));
    // Adds the directory entry for the "source is a directory" row.
    if (inArchive) {
        zip.addDir(name + "/");
    }
    zip.addFile("z.txt", "z");
    if (name == "qt_libs") {
        zip.addFile("qt_libs", "not a directory");
    }
    QVERIFY(f.writeArchive(update, zip));
    if (unreadableSource) {
        // The link is made in the extraction directory before install runs, under the name the
        // entry would be unpacked to.
        const QString extractionDir = VelkUpdatePackage::extractionDirFor(f.workDir(), "core");
        QVERIFY(QDir().mkpath(extractionDir));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), extractionDir + name));
    }

    auto package = f.package(update);
    // These failures reach the user only through the prompt: errorText must come back as
    // "unchanged".
    const InstallResult r = install(f, *package, QStringLiteral("unchanged"));
    QVERIFY(!r.ok);
    QCOMPARE(r.errorText, QStringLiteral("unchanged"));
    const QString target = f.target() + '/' + QString::fromLatin1(name);
    // @TARGET stands for the full target path of the failing entry.
    QCOMPARE(f.prompt.texts(), QStringList{QString(message).replace("@TARGET", target)});
    // The old file stays, nothing half-written is left, and the later entry never ran.
    QCOMPARE(f.targetFiles(), before);
    QVERIFY(PackageFixture::temporaryLeftovers(f.target()).isEmpty());
}

void TestPackageInstall::containment_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QString>("installedAt"); // relative to the target; empty: skipped

    // app2 is a sibling whose name starts with the target's name "app"; reaching into it must
    // still count as leaving the target.
    QTest::newRow("add into sibling with same prefix")
        << QByteArray("x.txt") << QByteArray("../app2") << QByteArray("add") << QString();
    QTest::newRow("remove from sibling")
        << QByteArray("y.txt") << QByteArray("../app2") << QByteArray("remove") << QString();
    // "sub/../.." climbs one level above the target, so removing outside.txt there is skipped.
    QTest::newRow("dot-dot in path") << QByteArray("outside.txt") << QByteArray("sub/../..")
                                     << QByteArray("remove") << QString();
    QTest::newRow("dot-dot in name")
        << QByteArray("../outside.txt") << QByteArray("") << QByteArray("add") << QString();
    // Leaving the target and coming back in is refused as well: the path is not reduced to sub.
    QTest::newRow("out and back in")
        << QByteArray("in.txt") << QByteArray("../app/sub") << QByteArray("add") << QString();
    // A leading "/" is taken relative to the target, so the file is installed at sub/in.txt.
    QTest::newRow("leading slash stays inside")
        << QByteArray("in.txt") << QByteArray("/sub") << QByteArray("add") << "sub/in.txt";
}

void TestPackageInstall::containment()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, action);
    QFETCH(QString, installedAt);

    PackageFixture f;
    // A sibling file and a file beside the target, both of which must survive every row.
    QVERIFY(QDir().mkpath(f.sandbox.root() + "/app2"));
    QFile y(f.sandbox.root() + "/app2/y.txt");
    QVERIFY(y.open(QIODevice::WriteOnly));
    y.write("sibling");
    y.close();
    QFile outside(f.sandbox.root() + "/outside.txt");
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.write("outside");
    outside.close();
    const Files before = outsideWork(f);

    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement(name, path, action)));
    // The archive holds a source for every row, so a skip can only come from the containment rule,
    // never from a missing entry.
    zip.addFile("x.txt", "x");
    zip.addFile("sub/in.txt", "in");
    zip.addFile("app/sub/in.txt", "in");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    // Entries outside the target are skipped without a message and without failing the install.
    QVERIFY(r.ok);
    QVERIFY(f.prompt.entries.isEmpty());
    Files expected = before;
    if (!installedAt.isEmpty()) {
        // Snapshot keys are relative to the sandbox root, where the target is the directory "app".
        expected["app/" + installedAt] = "in";
    }
    QCOMPARE(outsideWork(f), expected);
    // No backup is ever made: nothing outside the target was touched, and the file installed
    // inside it was new.
    for (const FileOperation& op : package->getOperations()) {
        QVERIFY(!op.hasBackup());
    }
}

void TestPackageInstall::relativeRootInstalls()
{
    PackageFixture f;
    f.sandbox.writeAppFile("old.txt", "old");
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("new.txt", "", "add") +
                                         PackageFixture::fileElement("old.txt", "", "remove")));
    zip.addFile("new.txt", "new");
    QVERIFY(f.writeArchive(update, zip));

    RunEnvironment env = f.environment();
    // A relative root "app"; installationDirIn takes it from the arguments as given.
    env.arguments = QStringList{"velk-updater", "-root", "app"};
    env.installationDir = RunEnvironment::installationDirIn(env.arguments);
    const QString cwd = QDir::currentPath();
    // The relative root is resolved against the sandbox root while the package is constructed,
    // where "app" is the target.
    QVERIFY(QDir::setCurrent(f.sandbox.root()));
    VelkUpdatePackage package(&update, env);
    // The directory was fixed at set-up; where the process stands later does not matter.
    QVERIFY(QDir::setCurrent(f.sandbox.homeDir()));
    QString errorText;
    QStringList fileList;
    const bool ok = package.install(f.workDir(), errorText, fileList);
    // The old current directory is restored before any check, so a failing check does not leave
    // the process in the sandbox.
    QVERIFY(QDir::setCurrent(cwd));

    QVERIFY(ok);
    QCOMPARE(package.getTargetDir(), f.target());
    QCOMPARE(readFile(f.target() + "/new.txt"), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(f.target() + "/old.txt"));
    // Had the root been resolved at install time, an app directory would have appeared under the
    // home directory.
    QVERIFY(!QFileInfo::exists(f.sandbox.homeDir() + "/app"));
}

void TestPackageInstall::pluginIntoNewDirectory()
{
    PackageFixture f;
    // The plugin directory does not exist yet, so install has to create it.
    QVERIFY(!QFileInfo::exists(f.sandbox.pluginDir()));
    Update update =
        PackageFixture::makeUpdate("spell", "plugin", "http://updates.invalid/spell.zip");
    ZipBuilder zip;
    zip.addFile("spell.xml",
                PackageFixture::manifest(PackageFixture::fileElement("spell.so", "", "add"),
                                         "project=\"velk\" name=\"spell\" type=\"plugin\""));
    zip.addFile("spell.so", "plugin");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    // While the plugin directory does not exist, the package reports no permissions at all.
    QCOMPARE(package->getPermissions(), QFile::Permissions());
    const InstallResult r = install(f, *package);
    QVERIFY(r.ok);
    QCOMPARE(r.fileList, QStringList{" - spell.so"}); // the manifest is named like the package
    const QString installed = f.sandbox.pluginDir() + "/spell.so";
    QCOMPARE(readFile(installed), QByteArray("plugin"));
    // A file with no permission bit could not even be loaded by its owner.
    QVERIFY(QFileInfo(installed).permissions() & QFile::ReadOwner);
    QVERIFY(QFileInfo(installed).permissions() & QFile::WriteOwner);
    // It takes the permissions of the directory made for it, not those it was unpacked with.
    QCOMPARE(QFileInfo(installed).permissions(), QFileInfo(f.sandbox.pluginDir()).permissions());
    QCOMPARE(PackageFixture::describe(package->getOperations()), QStringList{"add spell.so"});
}

void TestPackageInstall::archiveFailures_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("message");

    const QString extract = QStringLiteral("Cannot extract update file (%1)!");
    // Each name is absolute or contains a ".." component. Even "a/../inside.txt", which would stay
    // inside, is refused, and so is ".." on its own and a ".." directory entry.
    for (const char* name : {"../evil.txt", "/evil.txt", "a/../../evil.txt", "a/../inside.txt",
                             "a/b/../../../evil.txt", "..", "../evil-dir/"}) {
        QTest::addRow("zip slip %s", name)
            << QByteArray("plain") << QByteArray(name) << extract.arg(QLatin1String(name));
    }
    QTest::newRow("encrypted")
        << QByteArray("encrypted") << QByteArray("secret.txt")
        << "Cannot read file secret.txt from archive (it is encrypted, which is "
           "not supported here)!";
    QTest::newRow("checksum error")
        << QByteArray("badcrc") << QByteArray("bad.txt")
        << "Cannot read file bad.txt from archive (its CRC-32 checksum does not match)!";
    // The message of these two rows is built in the test from install's error text, so the row
    // carries none.
    QTest::newRow("unpacked file cannot be created")
        << QByteArray("blocked") << QByteArray("blocked.txt") << QString();
    QTest::newRow("unpacked file cannot be written to its end")
        << QByteArray("too large") << QByteArray("large.bin") << QString();
}

void TestPackageInstall::archiveFailures()
{
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, entry);
    QFETCH(QString, message);

    PackageFixture f;
    const Files before = outsideWork(f);
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("ok.txt", "", "add")));
    zip.addFile("ok.txt", "ok");
    // A "./" directory entry in every row, which must not be what makes the install fail, since
    // each row's own entry decides the message.
    zip.addDir("./");
    if (kind == "encrypted") {
        zip.addEncryptedFile(entry, "secret");
    } else if (kind == "badcrc") {
        zip.addFileWithBadCrc(entry, "damaged");
    } else if (kind == "too large") {
        // Larger than the bound for entries inflated whole, so written block by block.
        zip.addFile(entry, QByteArray(qsizetype(ArchiveReader::wholeEntryLimit) + (1 << 20), 'v'));
    } else {
        zip.addFile(entry, "evil");
    }
    QVERIFY(f.writeArchive(update, zip));
    const QString extractionDir = VelkUpdatePackage::extractionDirFor(f.workDir(), "core");
    if (kind == "blocked") {
        // A directory where the file would go: after core.xml and ok.txt, the third file entry.
        QVERIFY(QDir().mkpath(extractionDir + VelkUpdatePackage::unpackedName(2)));
    }

    auto package = f.package(update);
    InstallResult r;
    if (kind == "too large") {
        // The file system takes the first MiBs of the file and refuses the rest.
        struct rlimit before;
        // The file size limit is set to 3 MiB (3 << 20 bytes) for this call only.
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit limited = before;
        limited.rlim_cur = 3 << 20;
        // SIGXFSZ is ignored before the limit is set, so a write past the limit fails with an
        // error instead of ending the test process; both settings are put back right after
        // install.
        const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        r = install(f, *package, QStringLiteral("unchanged"));
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    } else {
        r = install(f, *package, QStringLiteral("unchanged"));
    }
    QVERIFY(!r.ok);
    QCOMPARE(f.prompt.entries.size(), 1);
    QCOMPARE(f.prompt.entries.at(0).title, QStringLiteral("Update"));
    if (kind == "blocked" || kind == "too large") {
        // errorText carries the system's cause, and the prompt quotes it after the entry's name.
        QVERIFY(r.errorText != QStringLiteral("unchanged") && !r.errorText.isEmpty());
        QCOMPARE(f.prompt.entries.at(0).text, QStringLiteral("Cannot create file %1 (%2)")
                                                  .arg(QString::fromLatin1(entry), r.errorText));
    } else {
        QCOMPARE(r.errorText, QStringLiteral("unchanged"));
        QCOMPARE(f.prompt.entries.at(0).text, message);
    }
    // The refused entry leaves no unpacked file; in the blocked row only the directory placed in
    // its way remains.
    QVERIFY(!QFileInfo::exists(extractionDir + entry) || QFileInfo(extractionDir + entry).isDir());
    // Earlier entries were unpacked and listed; nothing was written outside the working
    // directory, and the manifest was never reached.
    QCOMPARE(r.fileList, QStringList{" - ok.txt"});
    QCOMPARE(outsideWork(f), before);
    const Files work = Sandbox::snapshot(f.workDir());
    for (auto it = work.cbegin(); it != work.cend(); ++it) {
        // The working directory holds only the archive, stored as .archives/0.zip, and what was
        // unpacked under core/, and no file anywhere holds the evil content.
        QVERIFY2(it.key() == ".archives/0.zip" || it.key().startsWith("core/"),
                 qPrintable(it.key()));
        QVERIFY2(it.value() != "evil", qPrintable(it.key()));
    }
}

void TestPackageInstall::checksumAsZlib()
{
    // 1 MiB plus 64 bytes of noise, so that the unaligned reads below stay inside the buffer.
    const QByteArray bytes = noise(1024 * 1024 + 64, 11);
    const auto* raw = reinterpret_cast<const Bytef*>(bytes.constData());
    QRandomGenerator generator(12);
    // Every short length, from every alignment, from any running value.
    for (int size = 0; size <= 300; ++size) {
        for (int offset = 0; offset < 16; ++offset) {
            // A random running value each time, so the checksum is also checked when it continues
            // from an earlier one.
            const quint32 start = generator.generate();
            QCOMPARE(ArchiveReader::checksum(start, bytes.constData() + offset, size_t(size)),
                     quint32(crc32(start, raw + offset, uInt(size))));
        }
    }
    // Pieces of any size continue one another as one long run does.
    quint32 running = 0;
    for (qsizetype at = 0; at < bytes.size();) {
        // Pieces of up to 69999 bytes, with the last one clipped to what is left of the buffer.
        const qsizetype piece = qMin<qsizetype>(generator.bounded(70000), bytes.size() - at);
        running = ArchiveReader::checksum(running, bytes.constData() + at, size_t(piece));
        at += piece;
    }
    // Chained over all the pieces, the result must equal zlib's checksum of the whole buffer in
    // one call.
    QCOMPARE(running, quint32(crc32(0, raw, uInt(bytes.size()))));
}

void TestPackageInstall::entryData_data()
{
    QTest::addColumn<QByteArray>("edit");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("message"); // empty: the package installs

    // Builds the prompt text for a failure reading big.bin with the given cause.
    const auto because = [](const char* cause) {
        return QStringLiteral("Cannot read file big.bin from archive (%1)!")
            .arg(QLatin1String(cause));
    };
    const QString crc = because("its CRC-32 checksum does not match");
    const QString more = because("it unpacks to more than its declared size");
    const QString less = because("it unpacks to less than its declared size");
    const QString damaged = because("its packed data is damaged");
    const QString endsEarly = because("the archive ends early");
    // Repeats the 31-byte line size/31 + 1 times and cuts the result to size: size 100 takes 4
    // copies (124 bytes) and keeps 100.
    const auto text = [](qsizetype size) {
        return QByteArray("a line of text that packs well\n").repeated(size / 31 + 1).left(size);
    };
    // Deflated entries up to the limit are inflated whole, larger ones streamed in blocks:
    // every check has to hold on both ways. Large enough that input and output each take
    // several blocks.
    const qsizetype limit = qsizetype(ArchiveReader::wholeEntryLimit);
    // 600 KiB of noise followed by 930000 bytes of text, which stays under the limit and is
    // inflated whole.
    const QByteArray mixed = noise(600 * 1024, 7) + text(30000 * 31);
    // The same noise followed by limit bytes of text, which exceeds the limit, so the entry is
    // streamed.
    const QByteArray large = noise(600 * 1024, 7) + text(limit);
    const QList<std::pair<const char*, QByteArray>> ways = {{"whole", mixed}, {"streamed", large}};
    for (const auto& [way, content] : ways) {
        QTest::addRow("deflated %s", way) << QByteArray() << content << false << QString();
        QTest::addRow("deflated %s, damaged", way)
            << QByteArray("damage") << content << false << crc;
        // The declared size is made one byte smaller than the content, so inflating yields more
        // than declared.
        QTest::addRow("deflated %s, more data than declared", way)
            << QByteArray("size-1") << content << false << more;
        QTest::addRow("deflated %s, less data than declared", way)
            << QByteArray("size+1") << content << false << less;
        // Halving the packed size ends the deflate stream before its end, so it reads as damaged.
        QTest::addRow("deflated %s, packed data ends early", way)
            << QByteArray("packed/2") << content << false << damaged;
        QTest::addRow("deflated %s, packed data beyond the archive's end", way)
            << QByteArray("packed past end") << content
            << false
            // Read whole, the data runs out; streamed, the stream ends before the declared data.
            << (qstrcmp(way, "whole") == 0 ? endsEarly : damaged);
        QTest::addRow("deflated %s, wrong checksum", way)
            << QByteArray("crc") << content << false << crc;
    }
    // Sizes one below, at and one above the limit, each starting with 64 KiB of noise so the
    // packed data is more than a few bytes.
    for (const qsizetype size : {limit - 1, limit, limit + 1}) {
        QTest::addRow("deflated, limit %+lld bytes", static_cast<long long>(size - limit))
            << QByteArray() << noise(64 * 1024, 5) + text(size - 64 * 1024) << false << QString();
    }
    QTest::newRow("deflated, empty") << QByteArray() << QByteArray() << false << QString();
    QTest::newRow("damaged incompressible data")
        << QByteArray("damage") << noise(600 * 1024, 9) << false << crc;
    QTest::newRow("stored, several blocks")
        << QByteArray() << noise(700 * 1024, 8) << true << QString();
    QTest::newRow("stored, empty") << QByteArray() << QByteArray() << true << QString();
    QTest::newRow("damaged stored data")
        << QByteArray("damage") << noise(600 * 1024, 9) << true << crc;
    QTest::newRow("stored, more data than declared")
        << QByteArray("size-1") << mixed << true << more;
    QTest::newRow("stored, less data than declared")
        << QByteArray("size+1") << mixed << true << less;
    // For stored data the size is halved along with the packed size, so the shorter data matches
    // its sizes and only the checksum catches it.
    QTest::newRow("stored data ends early") << QByteArray("packed/2") << mixed << true << crc;
    QTest::newRow("stored, wrong checksum") << QByteArray("crc") << mixed << true << crc;
    // Large entries reach their file through a writer thread, stored or deflated: the checks
    // hold there too, and nothing of a refused entry is left.
    QTest::newRow("stored, large") << QByteArray() << large << true << QString();
    QTest::newRow("stored, large, damaged") << QByteArray("damage") << large << true << crc;
    QTest::newRow("stored, large, more data than declared")
        << QByteArray("size-1") << large << true << more;
    QTest::newRow("stored, large, less data than declared")
        << QByteArray("size+1") << large << true << less;
    QTest::newRow("stored, large, wrong checksum") << QByteArray("crc") << large << true << crc;
    // Cut in the middle of the entry's data, the archive loses its directory.
    QTest::newRow("truncated archive")
        << QByteArray("truncate") << mixed << false << "Unable to open update archive";
}

void TestPackageInstall::entryData()
{
    QFETCH(QByteArray, edit);
    QFETCH(QByteArray, content);
    QFETCH(bool, stored);
    QFETCH(QString, message);

    PackageFixture f;
    const Files before = outsideWork(f);
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    // first.txt comes before big.bin, so a failure at big.bin still leaves first.txt unpacked and
    // listed.
    zip.addFile("first.txt", "first");
    if (stored) {
        // The stored rows take the entry from addFileWithBadCrc; its CRC is then set to the
        // content's true CRC-32 below, so only the row's own edit is wrong.
        zip.addFileWithBadCrc("big.bin", content);
    } else {
        zip.addFile("big.bin", content);
    }
    // The manifest comes after big.bin, so the manifest is never read when big.bin fails.
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("big.bin", "", "add")));
    QVERIFY(f.writeArchive(update, zip));

    QString archive;
    // The path of the archive for this link at index 0, where writeArchive placed it.
    QVERIFY(PackagePaths::archivePath(f.workDir(), "http://updates.invalid/core.zip", 0, &archive));
    ArchiveEdit editor(archive);
    // zlib's CRC-32 of the content, starting from the initial value crc32(0, Z_NULL, 0).
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.constData()),
              uInt(content.size()));
    if (stored) {
        QVERIFY(editor.set("big.bin", ArchiveEdit::crc, quint32(crc)));
    }
    // The sizes are read before any edit, so the size and packed-size edits are made relative to
    // the true values.
    const quint32 size = editor.get("big.bin", ArchiveEdit::size);
    const quint32 packed = editor.get("big.bin", ArchiveEdit::packedSize);
    if (edit == "damage") {
        QVERIFY(editor.damage("big.bin", 64));
    } else if (edit == "size-1") {
        QVERIFY(editor.set("big.bin", ArchiveEdit::size, size - 1));
    } else if (edit == "size+1") {
        QVERIFY(editor.set("big.bin", ArchiveEdit::size, size + 1));
    } else if (edit == "packed/2") {
        QVERIFY(editor.set("big.bin", ArchiveEdit::packedSize, packed / 2));
        if (stored) {
            // For stored data both sizes must stay equal, so the size is halved too.
            QVERIFY(editor.set("big.bin", ArchiveEdit::size, packed / 2));
        }
    } else if (edit == "packed past end") {
        // The packed size reaches 1000 bytes past the end of the archive file.
        QVERIFY(editor.set("big.bin", ArchiveEdit::packedSize,
                           quint32(QFileInfo(archive).size()) + 1000));
    } else if (edit == "crc") {
        // Flipping one bit (0x100) of the correct CRC is enough to make the checksum fail.
        QVERIFY(editor.set("big.bin", ArchiveEdit::crc, quint32(crc) ^ 0x100u));
    } else if (edit == "truncate") {
        QVERIFY(editor.cut("big.bin"));
    }
    QVERIFY(editor.save());

    auto package = f.package(update);
    const InstallResult r = install(f, *package, QStringLiteral("unchanged"));
    // Taken before any check, so a failed entry can be shown to have left no unpacked file.
    const QString unpacked = package->unpackedPath("big.bin"); // empty: never unpacked
    if (message.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(f.prompt.texts().join('\n')));
        QVERIFY(readFile(f.target() + "/big.bin") == content);
        return;
    }
    // Bytes that are not the ones packed are neither kept nor installed.
    QVERIFY(!r.ok);
    QCOMPARE(f.prompt.texts(), QStringList{message});
    QCOMPARE(r.errorText, QStringLiteral("unchanged"));
    // A truncated archive fails when it is opened, before any entry is read, so not even first.txt
    // is listed.
    QCOMPARE(r.fileList, edit == "truncate" ? QStringList() : QStringList{" - first.txt"});
    QVERIFY(unpacked.isEmpty() || !QFileInfo::exists(unpacked));
    QCOMPARE(outsideWork(f), before);
}

void TestPackageInstall::longNameReadWhole()
{
    PackageFixture f;
    // Each name component is at most 255 bytes, but the whole entry name is over 300 bytes.
    const QByteArray dir = "d/" + QByteArray(200, 'a');
    const QByteArray file = QByteArray(100, 'b') + ".txt";
    const QByteArray longName = dir + '/' + file;
    QVERIFY(longName.size() >= 300);
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile(longName, "long");
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement(file, dir, "add")));
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY(r.ok);
    QCOMPARE(r.fileList, QStringList{" - " + QString::fromLatin1(longName)});
    const QString extractionDir = VelkUpdatePackage::extractionDirFor(f.workDir(), "core");
    // No file was made under the first 255 bytes of the name: the full name was read and used.
    QVERIFY(!QFileInfo::exists(extractionDir + QString::fromLatin1(longName.left(255))));
    QCOMPARE(readFile(f.target() + '/' + QString::fromLatin1(longName)), QByteArray("long"));
}

void TestPackageInstall::emptyArchive()
{
    PackageFixture f;
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(update, ZipBuilder()));

    // Without a single entry there is no manifest either: refused, nothing changed.
    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY(!r.ok);
    QCOMPARE(f.prompt.texts(),
             QStringList{QStringLiteral("The manifest core.xml is missing from package core")});
    QVERIFY(r.fileList.isEmpty());
    QCOMPARE(f.targetFiles(), before);
}

void TestPackageInstall::refusedPackages_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QString>("message");

    const QByteArray link = "http://updates.invalid/core.zip";
    QTest::newRow("unknown type") << QByteArray("core") << QByteArray("theme") << link
                                  << "Cannot install package core: unknown package type \"theme\"!";
    QTest::newRow("type in another case")
        << QByteArray("core") << QByteArray("App") << link
        << "Cannot install package core: unknown package type \"App\"!";
    // Refused names: empty, "." and "..", names holding "/", and the working directory's own
    // ".unwind" and ".archives".
    for (const char* name : {"", ".", "..", "a/b", "../core", ".unwind", ".archives"}) {
        QTest::addRow("name \"%s\"", name)
            << QByteArray(name) << QByteArray("app") << link
            << QStringLiteral("Invalid package name \"%1\"!").arg(QLatin1String(name));
    }
    // The name is 6 bytes long with a zero byte inside; the length is given explicitly so the name
    // is not cut at the zero.
    QTest::newRow("name with zero byte")
        << QByteArray("core\0x", 6) << QByteArray("app") << link
        << QStringLiteral("Invalid package name \"%1\"!").arg(QString::fromLatin1("core\0x", 6));
    // A link ending in "/" names a directory, so no package file name can be taken from it.
    QTest::newRow("link names a directory")
        << QByteArray("core") << QByteArray("app") << QByteArray("http://updates.invalid/pkg/")
        << "The link http://updates.invalid/pkg/ names no package file";
    // No archive is written for missing.zip, so opening it fails.
    QTest::newRow("archive missing")
        << QByteArray("core") << QByteArray("app")
        << QByteArray("http://updates.invalid/missing.zip") << "Unable to open update archive";
}

void TestPackageInstall::refusedPackages()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, link);
    QFETCH(QString, message);

    PackageFixture f;
    // The plugin directory exists before the snapshot, so a plugin-type refusal has nothing there
    // to create.
    QVERIFY(QDir().mkpath(f.sandbox.pluginDir()));
    const Files before = outsideWork(f);
    Update update(PackageFixture::makeUpdate(std::string(name.constData(), name.size()),
                                             type.toStdString(), link.toStdString()));
    Update carrier = PackageFixture::makeUpdate("core", "app", "http://updates.invalid/core.zip");
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("x.txt", "", "add"), ""));
    zip.addFile("x.txt", "x");
    // Another package's archive, never the one this package looks for.
    QVERIFY(f.writeArchive(carrier, zip, 1));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    QVERIFY(!r.ok);
    QCOMPARE(f.prompt.texts(), QStringList{message});
    // A refused package does not ask the application to quit.
    QCOMPARE(f.quitRequests, 0);
    QCOMPARE(outsideWork(f), before);
    // "Unable to open" comes after the working directory has been used; every other refusal leaves
    // nothing in it but .archives.
    if (!message.startsWith("Unable")) {
        // Refused before anything was made in the working directory.
        QCOMPARE(
            QDir(f.workDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{".archives"});
    }
}

// An archive may hold a file "a" and a file "a/b": both are unpacked, and the manifest decides.
// Installing both cannot be done; the install stops at the directory, and unwinding it leaves
// the target as it was.
void TestPackageInstall::fileAndDirectoryOfOneName_data()
{
    QTest::addColumn<QByteArray>("elements");
    QTest::addColumn<QString>("message"); // empty: installed

    // Installing file a first leaves no room for directory a, so creating it fails with EEXIST and
    // the install stops there.
    QTest::newRow("both installed") << PackageFixture::fileElement("a", "", "add") +
                                           PackageFixture::fileElement("b", "a", "add")
                                    << "Cannot create directory @TARGET/a (File exists)";
    QTest::newRow("only the one below")
        << PackageFixture::fileElement("b", "a", "add") << QString();
}

void TestPackageInstall::fileAndDirectoryOfOneName()
{
    QFETCH(QByteArray, elements);
    QFETCH(QString, message);

    PackageFixture f;
    f.sandbox.writeAppFile("keep.txt", "keep");
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(elements));
    zip.addFile("a", "file a");
    zip.addFile("a/b", "file b");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    const InstallResult r = install(f, *package);
    if (message.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(f.prompt.texts().join('\n')));
        QCOMPARE(readFile(f.target() + "/a/b"), QByteArray("file b"));
        return;
    }
    QVERIFY(!r.ok);
    QCOMPARE(f.prompt.texts(), QStringList{QString(message).replace("@TARGET", f.target())});
    // On failure the unrestored paths are printed; a successful unwind removes the installed file
    // a.
    QVERIFY2(package->unwind(f.workDir()), qPrintable(package->getUnrestored().join('\n')));
    QCOMPARE(f.targetFiles(), before);
}

// An assembled package names entries made into files of their own: the installation takes each
// such file as it is, never the entry's place in the archive (which holds nothing), and
// refuses one that is not there or not of the entry's size before anything changes.
void TestPackageInstall::preparedEntryTakenAsItIs_data()
{
    QTest::addColumn<QByteArray>("prepared"); // "<none>": no file was made
    QTest::addColumn<QString>("message");     // empty: installed

    QTest::newRow("taken") << QByteArray("made a") << QString();
    QTest::newRow("not there") << QByteArray("<none>")
                               << "Cannot read file a.txt from archive (No such file or directory)!";
    // "made a" has the same 6 bytes as the archive's "hole a", while "made a, longer" has 14, so
    // only this row fails the size check.
    QTest::newRow("another size")
        << QByteArray("made a, longer")
        << "Cannot read file a.txt from archive (@FILE does not hold the entry it was made for)!";
}

void TestPackageInstall::preparedEntryTakenAsItIs()
{
    QFETCH(QByteArray, prepared);
    QFETCH(QString, message);

    PackageFixture f;
    f.sandbox.writeAppFile("a.txt", "old a");
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(PackageFixture::fileElement("a.txt", "",
                                                                                   "add") +
                                                     PackageFixture::fileElement("b.txt", "",
                                                                                   "add")));
    zip.addFile("a.txt", "hole a"); // what the archive's place holds is never used
    zip.addFile("b.txt", "new b");
    QVERIFY(f.writeArchive(update, zip));

    // The prepared file lies in the working directory, outside the archive.
    const QString file = f.workDir() + "/prepared-a";
    if (prepared != "<none>") {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(prepared) == prepared.size());
    }
    // A run for offer index 0 of this update, whose prepared map then points a.txt at the file
    // made here.
    RunPackage run = RunPackage::ofOffer(update, 0, f.workDir());
    run.prepared.insert("a.txt", {file, 0});
    VelkUpdatePackage package(run, f.environment());
    const InstallResult r = install(f, package);
    if (message.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(f.prompt.texts().join('\n')));
        QCOMPARE(readFile(f.target() + "/a.txt"), prepared);
        QCOMPARE(readFile(f.target() + "/b.txt"), QByteArray("new b"));
        // Placed, its name in the working directory is gone.
        QVERIFY(!QFileInfo::exists(file));
        return;
    }
    QVERIFY(!r.ok);
    // @FILE stands for the prepared file's path in the message.
    QCOMPARE(f.prompt.texts(), QStringList{QString(message).replace("@FILE", file)});
    QCOMPARE(f.targetFiles(), before);
    // A file that is the wrong one stays for whoever made it.
    QCOMPARE(QFileInfo::exists(file), prepared != "<none>");
}

QTEST_GUILESS_MAIN(TestPackageInstall)
#include "tst_packageinstall.moc"
