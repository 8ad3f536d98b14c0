// Packages of the same name in one installation run: each keeps its unpacked files and its
// backups to itself, so that none can apply another's manifest and a rollback always ends
// with what stood in the target before the run.
#include "packagefixture.h"
#include "packagepaths.h"
#include "velkupdatepackage.h"
#include "velkupdaterengine.h"

#include <QFile>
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
bool writeInto(const QString& workDir, const Update& update, const ZipBuilder& zip)
{
    QString path;
    return PackagePaths::archivePath(workDir, QString::fromStdString(update.getLink()), &path) &&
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
    QVERIFY(writeInto(workDir, *first, firstZip));

    auto* second = new Update(
        PackageFixture::makeUpdate("core", "app", link.toStdString(), project.toStdString()));
    const QString stem = QUrl(QString::fromLatin1(link)).path().mid(1).chopped(4);
    ZipBuilder secondZip;
    secondZip.addFile(
        stem.toLatin1() + ".xml",
        PackageFixture::manifest(entry("a.txt", "", "add") + entry("keep.txt", "", "add") +
                                     entry("c.txt", "", "add") + entry("missing.txt", "", "add"),
                                 "project=\"" + project + "\""));
    secondZip.addFile("a.txt", "second a");
    secondZip.addFile("keep.txt", "second keep");
    secondZip.addFile("c.txt", "second c");
    QVERIFY(writeInto(workDir, *second, secondZip));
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

QTEST_GUILESS_MAIN(TestPackageRun)
#include "tst_packagerun.moc"
