/*
 * Checks that VelkUpdatePackage::unwind puts the target directory back as it stood before install,
 * whether the install succeeded, failed or changed a file more than once. Each case fills the
 * target, writes an archive whose manifest decides the work, installs, unwinds and compares
 * snapshots of the target. Further cases check that only the object that installed can unwind, and
 * that files planted in the archive or target cannot stand in for a backup. They also check that
 * one lost backup does not stop the rest, and that a file reached through a linked directory is
 * restored with the link intact.
 */
#include "packagefixture.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

namespace {

using Files = QMap<QString, QByteArray>;

// An unreadable or absent file reads as the marker <missing>, so a comparison can expect a removed
// file.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Parent directories are made first, and success needs every byte to be written.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// The target before every row: a file at the top, one alone in a subdirectory, one spare.
void fillTarget(PackageFixture& f)
{
    f.sandbox.writeAppFile("a.txt", "old a");
    f.sandbox.writeAppFile("sub/b.txt", "old b");
    f.sandbox.writeAppFile("c.txt", "old c");
}

// Every row's archive holds the same files; the manifest decides what happens.
ZipBuilder archive(const QByteArray& fileElements)
{
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(fileElements));
    zip.addFile("a.txt", "new a");
    zip.addFile("new.txt", "new");
    // Manifest entries join path and name, so x.so under lib reaches this lib/x.so.
    zip.addFile("lib/x.so", "x");
    zip.addFile("sub/b.txt", "new b");
    return zip;
}

QByteArray entry(const QByteArray& name, const QByteArray& path, const QByteArray& action)
{
    return PackageFixture::fileElement(name, path, action);
}

} // namespace

class TestPackageUnwind : public QObject
{
    Q_OBJECT

private slots:
    void restoresTargetBeforeInstall_data();
    void restoresTargetBeforeInstall();
    void freshPackageTouchesNothing();
    void backupCannotBePlanted();
    void keepsGoingPastAFailure();
    void fileReachedThroughLinkedDirectory_data();
    void fileReachedThroughLinkedDirectory();
};

void TestPackageUnwind::restoresTargetBeforeInstall_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("installSucceeds");
    QTest::addColumn<bool>("deleteSubAfterInstall");

    QTest::newRow("replace") << entry("a.txt", "", "add") << true << false;
    QTest::newRow("add where nothing stood")
        << entry("new.txt", "", "add") + entry("x.so", "lib", "add") << true << false;
    QTest::newRow("remove") << entry("b.txt", "sub", "remove") << true << false;
    // An unknown action makes the whole install fail; the unwind must still leave the target as
    // before.
    QTest::newRow("unknown action, refused whole")
        << entry("a.txt", "", "add") + entry("c.txt", "", "touch") << false << false;
    // missing.txt is named but absent from the archive, so this install fails whatever the entries
    // before it would do.
    QTest::newRow("partial install")
        << entry("a.txt", "", "add") + entry("b.txt", "sub", "remove") +
               entry("new.txt", "", "add") + entry("missing.txt", "", "add") +
               entry("c.txt", "", "add")
        << false << false;
    // The same file is named three times, the last time through the path ., and the unwind must
    // still bring back old a rather than an intermediate copy.
    QTest::newRow("double entry") << entry("a.txt", "", "add") + entry("a.txt", "", "add") +
                                         entry("a.txt", ".", "add")
                                  << true << false;
    QTest::newRow("remove, then add the same file")
        << entry("a.txt", "", "remove") + entry("a.txt", "", "add") << true << false;
    QTest::newRow("add a new file, then replace it")
        << entry("new.txt", "", "add") + entry("new.txt", "", "add") << true << false;
    QTest::newRow("add a new file, then remove it")
        << entry("new.txt", "", "add") + entry("new.txt", "", "remove") << true << false;
    // Removing sub after the install means the unwind must recreate that directory to put
    // sub/b.txt back.
    QTest::newRow("backed-up directory deleted after install")
        << entry("b.txt", "sub", "remove") << true << true;
}

void TestPackageUnwind::restoresTargetBeforeInstall()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, installSucceeds);
    QFETCH(bool, deleteSubAfterInstall);

    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(update, archive(manifest)));

    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    QCOMPARE(package->install(f.workDir(), errorText, fileList), installSucceeds);
    if (deleteSubAfterInstall) {
        QVERIFY(QDir(f.target() + "/sub").removeRecursively());
    }

    QVERIFY(package->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
    // A second unwind finds the same backups and gives the same result.
    QVERIFY(package->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
}

void TestPackageUnwind::freshPackageTouchesNothing()
{
    PackageFixture f;
    fillTarget(f);
    Update update = PackageFixture::makeUpdate();
    QVERIFY(f.writeArchive(update, archive(entry("a.txt", "", "add"))));
    auto installed = f.package(update);
    QString errorText;
    QStringList fileList;
    QVERIFY(installed->install(f.workDir(), errorText, fileList));
    const Files after = f.targetFiles();

    // Only the object whose install made the backups can put them back.
    auto fresh = f.package(update);
    // A package built afresh from the same update has recorded no operations, so its unwind
    // succeeds and leaves the installed a.txt as it is.
    QVERIFY(fresh->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), after);
}

void TestPackageUnwind::backupCannotBePlanted()
{
    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip = archive(entry("a.txt", "", "add"));
    // An archive entry under "unwind/" and a leftover of an earlier run where the backup goes.
    zip.addFile("unwind/a.txt", "planted");
    // The doubled slash is a second spelling of the same path.
    zip.addFile("unwind//a.txt", "planted");
    QVERIFY(f.writeArchive(update, zip));
    QVERIFY(writeFile(f.target() + "/.velk-update/a.txt", "stale"));

    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    QVERIFY(package->install(f.workDir(), errorText, fileList));
    QCOMPARE(readFile(f.target() + "/a.txt"), QByteArray("new a"));
    QVERIFY(package->unwind(f.workDir()));
    // Getting old a back shows that the restore read neither the planted entries nor the stale
    // file.
    QCOMPARE(f.targetFiles(), before);
}

void TestPackageUnwind::keepsGoingPastAFailure()
{
    PackageFixture f;
    fillTarget(f);
    const Files before = f.targetFiles();
    Update update = PackageFixture::makeUpdate();
    QVERIFY(
        f.writeArchive(update, archive(entry("a.txt", "", "add") + entry("c.txt", "", "remove") +
                                       entry("new.txt", "", "add"))));
    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    QVERIFY(package->install(f.workDir(), errorText, fileList));

    // The backup of the first file is lost; the rest must still be put back.
    QCOMPARE(package->getOperations().at(0).relative, QStringLiteral("a.txt"));
    QVERIFY(QFile::remove(package->getOperations().at(0).backupPath()));
    // Only a.txt stays as installed: c.txt returns and new.txt goes, although unwind reports
    // failure.
    QVERIFY(!package->unwind(f.workDir()));
    Files expected = before;
    expected["a.txt"] = "new a";
    QCOMPARE(f.targetFiles(), expected);
}

// Both names reach one file, so whichever entry comes last decides what real/x holds after the
// install, and a final remove leaves <missing>.
void TestPackageUnwind::fileReachedThroughLinkedDirectory_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("installSucceeds");
    QTest::addColumn<QByteArray>("installed"); // real/x after the install

    QTest::newRow("add through the link, then directly")
        << entry("x", "dirlink", "add") + entry("x", "real", "add") << true
        << QByteArray("new x, directly");
    QTest::newRow("add directly, then through the link")
        << entry("x", "real", "add") + entry("x", "dirlink", "add") << true
        << QByteArray("new x, through the link");
    QTest::newRow("add through the link, then remove directly")
        << entry("x", "dirlink", "add") + entry("x", "real", "remove") << true
        << QByteArray("<missing>");
    // Refused before the first change: the manifest names a file the archive lacks.
    QTest::newRow("add by both names, then fail")
        << entry("x", "dirlink", "add") + entry("x", "real", "add") +
               entry("missing.txt", "", "add")
        << false << QByteArray("old x");
}

// One file reached under two names, through a linked directory inside the target: the
// rollback brings back the original, and the link stays a link.
void TestPackageUnwind::fileReachedThroughLinkedDirectory()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, installSucceeds);
    QFETCH(QByteArray, installed);

    PackageFixture f;
    f.sandbox.writeAppFile("real/x", "old x");
    // The relative link inside the target makes dirlink/x and real/x the same file.
    QCOMPARE(::symlink("real", QFile::encodeName(f.target() + "/dirlink").constData()), 0);
    const Files before = f.targetFiles();
    // The snapshot does not follow the link: the file shows once, under its real name.
    QVERIFY(before.contains("real/x") && !before.contains("dirlink/x"));

    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml", PackageFixture::manifest(manifest));
    zip.addFile("dirlink/x", "new x, through the link");
    zip.addFile("real/x", "new x, directly");
    QVERIFY(f.writeArchive(update, zip));

    auto package = f.package(update);
    QString errorText;
    QStringList fileList;
    QCOMPARE(package->install(f.workDir(), errorText, fileList), installSucceeds);
    QCOMPARE(readFile(f.target() + "/real/x"), installed);

    QVERIFY(package->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
    // The unwind restored the file without replacing the link by a real directory.
    QCOMPARE(QFileInfo(f.target() + "/dirlink").symLinkTarget(), f.target() + "/real");
}

QTEST_GUILESS_MAIN(TestPackageUnwind)
#include "tst_packageunwind.moc"
