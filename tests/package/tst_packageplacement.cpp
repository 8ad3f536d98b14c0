// How installed files are put in place: as second names of the unpacked files where the
// working directory and the target share a file system, as copies where they do not, and in
// both cases with backups that nothing done to a live file can reach.
#include "packagefixture.h"
#include "packagepaths.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

using Files = QMap<QString, QByteArray>;

struct Node
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};

Node node(const QString& path)
{
    struct stat st;
    Node n;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        n = {true, st.st_dev, st.st_ino, st.st_nlink};
    }
    return n;
}

bool sameFile(const Node& x, const Node& y)
{
    return x.exists && y.exists && x.device == y.device && x.inode == y.inode;
}

const char* const placedNames[] = {"a.txt", "sub/new.txt"};

// Notes the unpacked files of placedNames as the package asks whether to stop before its
// first change, when every entry is unpacked and none is in place yet.
void noteUnpacked(VelkUpdatePackage& package, QMap<QString, Node>* unpacked)
{
    package.setStopCheck([&package, unpacked] {
        for (const char* name : placedNames) {
            if (!unpacked->contains(name)) {
                unpacked->insert(name, node(package.unpackedPath(name)));
            }
        }
        return false;
    });
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes into the file that is there, as an editor saving in place would.
bool overwriteInPlace(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Truncate) &&
           f.write(content) == content.size();
}

QByteArray entry(const QByteArray& name, const QByteArray& path, const QByteArray& action)
{
    return PackageFixture::fileElement(name, path, action);
}

void fillTarget(PackageFixture& f)
{
    f.sandbox.writeAppFile("a.txt", "old a");
    f.sandbox.writeAppFile("c.txt", "old c");
    f.sandbox.writeAppFile("keep.txt", "keep");
}

// Replaces a.txt (named by three entries), adds sub/new.txt, removes c.txt.
ZipBuilder mixedPackage()
{
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(
                                entry("a.txt", "", "add") + entry("new.txt", "sub", "add") +
                                entry("a.txt", "", "add") + entry("a.txt", ".", "add") +
                                entry("c.txt", "", "remove")));
    zip.addFile("a.txt", "new a");
    zip.addFile("sub/new.txt", "new file");
    return zip;
}

Files afterMixedPackage(Files before)
{
    before["a.txt"] = "new a";
    before["sub/new.txt"] = "new file";
    before.remove("c.txt");
    return before;
}

bool install(VelkUpdatePackage& package, const QString& workDir)
{
    QString errorText;
    QStringList fileList;
    return package.install(workDir, errorText, fileList);
}

} // namespace

class TestPackagePlacement : public QObject
{
    Q_OBJECT

private slots:
    void linksUnpackedFilesIntoPlace();
    void backupsAreApartFromLiveFiles();
    void samePackageNameAgainKeepsInstalledFiles();
    void copiesAcrossFileSystems();
};

void TestPackagePlacement::linksUnpackedFilesIntoPlace()
{
    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    const QFile::Permissions oldMode = QFileInfo(f.target() + "/a.txt").permissions();
    Update update = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(update, mixedPackage()));

    auto package = f.package(update);
    QMap<QString, Node> unpacked;
    noteUnpacked(*package, &unpacked);
    QVERIFY2(install(*package, f.workDir()), qPrintable(f.prompt.texts().join('\n')));
    QCOMPARE(f.targetFiles(), afterMixedPackage(before));

    // Not a byte written twice: the installed files are the unpacked ones, with the package's
    // permissions, and a file named by three entries leaves no temporary name behind. Their
    // names in the working directory are gone, so that removing it later leaves the installed
    // files in the state the run saw them in.
    const QFile::Permissions newMode =
        package->getPermissions() & ~(QFile::WriteGroup | QFile::WriteOther);
    for (const char* name : placedNames) {
        QVERIFY2(sameFile(node(f.target() + '/' + name), unpacked.value(name)), name);
        QVERIFY2(!node(package->unpackedPath(name)).exists, name);
    }
    QCOMPARE(QFileInfo(f.target() + "/a.txt").permissions(), oldMode);
    QCOMPARE(QFileInfo(f.target() + "/sub/new.txt").permissions(), newMode);
    QCOMPARE(PackageFixture::temporaryLeftovers(f.target()), QStringList());

    QVERIFY(package->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
    QCOMPARE(QFileInfo(f.target() + "/a.txt").permissions(), oldMode);
    QCOMPARE(PackageFixture::temporaryLeftovers(f.target()), QStringList());
}

void TestPackagePlacement::backupsAreApartFromLiveFiles()
{
    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(update, mixedPackage()));
    auto package = f.package(update);
    QVERIFY2(install(*package, f.workDir()), qPrintable(f.prompt.texts().join('\n')));

    // Whatever is done to the live file in place (a.txt is the new file), the rollback brings
    // back what stood there before the install.
    QVERIFY(overwriteInPlace(f.target() + "/a.txt", "changed in place"));
    QCOMPARE(readFile(package->getOperations().at(0).backupPath()), QByteArray("old a"));

    QVERIFY(package->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
}

void TestPackagePlacement::samePackageNameAgainKeepsInstalledFiles()
{
    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    Update first = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(first, mixedPackage()));
    auto firstPackage = f.package(first);
    QVERIFY(install(*firstPackage, f.workDir()));
    const Files installed = f.targetFiles();

    // A second package of the same name, with files of the same names as the installed ones,
    // fails its identity check: what the first package installed stays as it is.
    Update second = PackageFixture::makeUpdate("core", "app", "http://updates.invalid/core2.zip");
    ZipBuilder zip;
    zip.addFile("a.txt", "from the second package");
    zip.addFile("sub/new.txt", "from the second package");
    zip.addFile("core.xml",
                PackageFixture::manifest("", "project=\"other\" name=\"core\" type=\"app\""));
    QVERIFY(f.writeArchive(second, zip));
    auto secondPackage = f.package(second);
    QVERIFY(!install(*secondPackage, f.workDir()));
    QCOMPARE(f.prompt.texts(), QStringList{"Wrong project!"});
    QCOMPARE(f.targetFiles(), installed);

    QVERIFY(secondPackage->unwind(f.workDir()));
    QVERIFY(firstPackage->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
}

void TestPackagePlacement::copiesAcrossFileSystems()
{
    PackageFixture f;
    fillTarget(f);
    // A working directory on another file system, where no link into the target can be made.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/velk-test-XXXXXX"));
    if (!elsewhere.isValid() || node(elsewhere.path()).device == node(f.target()).device) {
        QSKIP("no second file system to work on");
    }
    const QString workDir = elsewhere.path();
    const Files before = f.targetFiles();
    const QFile::Permissions oldMode = QFileInfo(f.target() + "/a.txt").permissions();
    Update update = PackageFixture::makeUpdate();
    QString archive;
    QVERIFY(PackagePaths::archivePath(workDir, "http://updates.invalid/core.zip", 0, &archive));
    QVERIFY(mixedPackage().write(archive));

    auto package = f.package(update);
    QMap<QString, Node> unpacked;
    noteUnpacked(*package, &unpacked);
    QVERIFY2(install(*package, workDir), qPrintable(f.prompt.texts().join('\n')));
    QCOMPARE(f.targetFiles(), afterMixedPackage(before));
    for (const char* name : placedNames) {
        QVERIFY2(unpacked.value(name).exists, name);
        QVERIFY2(!sameFile(node(f.target() + '/' + name), unpacked.value(name)), name);
    }
    QCOMPARE(QFileInfo(f.target() + "/a.txt").permissions(), oldMode);
    QCOMPARE(QFileInfo(f.target() + "/sub/new.txt").permissions(),
             package->getPermissions() & ~(QFile::WriteGroup | QFile::WriteOther));
    QCOMPARE(PackageFixture::temporaryLeftovers(f.target()), QStringList());

    QVERIFY(package->unwind(workDir));
    QCOMPARE(f.targetFiles(), before);
    QCOMPARE(PackageFixture::temporaryLeftovers(f.target()), QStringList());
}

QTEST_GUILESS_MAIN(TestPackagePlacement)
#include "tst_packageplacement.moc"
