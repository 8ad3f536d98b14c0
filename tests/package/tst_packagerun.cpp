// Packages of the same name in one installation run: each keeps its unpacked files and its
// backups to itself, so that none can apply another's manifest and a rollback always ends
// with what stood in the target before the run.
#include "packagefixture.h"
#include "packagepaths.h"
#include "velkupdatepackage.h"
#include "velkupdaterengine.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

using Files = QMap<QString, QByteArray>;

QByteArray entry(const QByteArray& name, const QByteArray& path, const QByteArray& action)
{
    return PackageFixture::fileElement(name, path, action);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool install(VelkUpdatePackage& package, const QString& workDir)
{
    QString errorText;
    QStringList fileList;
    return package.install(workDir, errorText, fileList);
}

// Stores zip where the download would have put the archive of update.
bool writeInto(const QString& workDir, const Update& update, const ZipBuilder& zip, int index)
{
    QString path;
    return PackagePaths::archivePath(workDir, QString::fromStdString(update.getLink()), index,
                                     &path) &&
           zip.write(path);
}

} // namespace

class TestPackageRun : public QObject
{
    Q_OBJECT

private slots:
    void sameNameRollsBackToOriginal_data();
    void sameNameRollsBackToOriginal();
    void sameNameFindsOnlyItsOwnFiles();
    void linkCannotReachAnotherPackagesFiles();
};

void TestPackageRun::sameNameRollsBackToOriginal_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("link");

    QTest::newRow("another project")
        << QByteArray("other") << QByteArray("http://updates.invalid/other.zip");
    // The same stem, so the same manifest name in the extraction directory.
    QTest::newRow("same project, same stem")
        << QByteArray("velk") << QByteArray("http://updates.invalid/core.xyz");
}

// The whole run: both packages replace a.txt, the second fails, the engine unwinds them.
void TestPackageRun::sameNameRollsBackToOriginal()
{
    QFETCH(QByteArray, project);
    QFETCH(QByteArray, link);

    PackageFixture f;
    f.sandbox.writeAppFile("a.txt", "original a");
    f.sandbox.writeAppFile("c.txt", "original c");
    f.sandbox.writeAppFile("keep.txt", "original keep");
    const Files before = f.targetFiles();
    VelkUpdaterEngine engine(f.environment());
    const QString workDir = engine.getWorkDir();
    QVERIFY(!workDir.isEmpty());

    auto* first = new Update(PackageFixture::makeUpdate());
    ZipBuilder firstZip;
    firstZip.addFile("core.xml", PackageFixture::manifest(
                                     entry("a.txt", "", "add") + entry("c.txt", "", "remove") +
                                     entry("keep.txt", "", "") + entry("new.txt", "sub", "add")));
    firstZip.addFile("a.txt", "first a");
    firstZip.addFile("sub/new.txt", "first new");
    QVERIFY(writeInto(workDir, *first, firstZip, 0));

    auto* second = new Update(
        PackageFixture::makeUpdate("core", "app", link.toStdString(), project.toStdString()));
    ZipBuilder secondZip;
    secondZip.addFile(
        "core.xml",
        PackageFixture::manifest(entry("a.txt", "", "add") + entry("keep.txt", "", "add") +
                                     entry("c.txt", "", "add") + entry("missing.txt", "", "add"),
                                 "project=\"" + project + "\" name=\"core\" type=\"app\""));
    secondZip.addFile("a.txt", "second a");
    secondZip.addFile("keep.txt", "second keep");
    secondZip.addFile("c.txt", "second c");
    QVERIFY(writeInto(workDir, *second, secondZip, 1));
    engine.adoptUpdates({first, second});

    engine.installUpdates();

    QVERIFY(!engine.isInstallSucceeded());
    QVERIFY(!engine.isRollbackFailed());
    // One question, which tells the second package's failure.
    QCOMPARE(f.prompt.texts().size(), 1);
    QCOMPARE(f.targetFiles(), before);
}

// A second package of the same name whose archive has no manifest: the first package's
// manifest lies where the second one's would be unpacked, and must not be applied again.
void TestPackageRun::sameNameFindsOnlyItsOwnFiles()
{
    PackageFixture f;
    f.sandbox.writeAppFile("a.txt", "original a");
    const Files before = f.targetFiles();

    Update firstUpdate = PackageFixture::makeUpdate();
    ZipBuilder firstZip;
    firstZip.addFile("core.xml", PackageFixture::manifest(entry("a.txt", "", "add")));
    firstZip.addFile("a.txt", "first a");
    QVERIFY(f.writeArchive(firstUpdate, firstZip));
    auto first = f.package(firstUpdate);
    QVERIFY(install(*first, f.workDir()));
    const Files installed = f.targetFiles();
    QCOMPARE(installed.value("a.txt"), QByteArray("first a"));

    Update secondUpdate =
        PackageFixture::makeUpdate("core", "app", "http://updates.invalid/core.xyz");
    ZipBuilder secondZip;
    secondZip.addFile("core.xml", PackageFixture::manifest(""));
    secondZip.addFile("a.txt", "second a");
    QVERIFY(f.writeArchive(secondUpdate, secondZip));
    auto second = f.package(secondUpdate);
    QVERIFY(install(*second, f.workDir()));
    QCOMPARE(f.targetFiles(), installed);
    QVERIFY(second->getOperations().isEmpty());

    // The first package keeps the usual directories, the second has fresh ones of its own,
    // and the first one's backup still holds the original.
    QCOMPARE(first->getExtractionDir(), VelkUpdatePackage::extractionDirFor(f.workDir(), "core"));
    QVERIFY(second->getExtractionDir() != first->getExtractionDir());
    QCOMPARE(readFile(first->getOperations().at(0).backupPath()), QByteArray("original a"));
    QCOMPARE(readFile(second->unpackedPath("a.txt")), QByteArray("second a"));

    QVERIFY(second->unwind(f.workDir()));
    QVERIFY(first->unwind(f.workDir()));
    QCOMPARE(f.targetFiles(), before);
}

// The link of the second package names the place where the first package unpacks an entry
// of its own, a package archive made to look like the second one. The second package still
// installs from its own archive, which the first cannot reach.
void TestPackageRun::linkCannotReachAnotherPackagesFiles()
{
    PackageFixture f;
    const Files before = f.targetFiles();
    VelkUpdaterEngine engine(f.environment());
    const QString workDir = engine.getWorkDir();
    QVERIFY(!workDir.isEmpty());

    auto* first = new Update(PackageFixture::makeUpdate());
    auto* second =
        new Update(PackageFixture::makeUpdate("b", "app", "http://updates.invalid/core/entry-2"));
    const QByteArray bManifest = PackageFixture::manifest(
        entry("b.txt", "", "add"), "project=\"velk\" name=\"b\" type=\"app\"");
    // The forgery carries its manifest under every name a link could have chosen.
    ZipBuilder forged;
    forged.addFile("b.xml", bManifest);
    forged.addFile("core/ent.xml", bManifest);
    forged.addFile("b.txt", "forged b");
    QTemporaryDir scratch;
    QVERIFY(forged.write(scratch.filePath("forged.zip")));
    ZipBuilder firstZip;
    firstZip.addFile("core.xml", PackageFixture::manifest(entry("a.txt", "", "add")));
    firstZip.addFile("a.txt", "core a");
    firstZip.addFile("nested.zip", readFile(scratch.filePath("forged.zip")));
    QVERIFY(writeInto(workDir, *first, firstZip, 0));
    ZipBuilder genuine;
    genuine.addFile("b.xml", bManifest);
    genuine.addFile("b.txt", "genuine b");
    QVERIFY(writeInto(workDir, *second, genuine, 1));
    engine.adoptUpdates({first, second});

    engine.installUpdates();

    QVERIFY2(engine.isInstallSucceeded(), qPrintable(f.prompt.texts().join('\n')));
    Files expected = before;
    expected["a.txt"] = "core a";
    expected["b.txt"] = "genuine b";
    QCOMPARE(f.targetFiles(), expected);
}

QTEST_GUILESS_MAIN(TestPackageRun)
#include "tst_packagerun.moc"
