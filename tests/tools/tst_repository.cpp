// The update server's start-up check of its repository: every package must hold the manifest
// the installer will take, found and named as the installer finds and names it.
#include "repository.h"
#include "zipbuilder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray description(const QString& name, const QString& package)
{
    return "project: velk\nname: " + name.toUtf8() +
           "\ntype: plugin\nversion: 2.0\npackage: " + package.toUtf8() + "\n";
}

} // namespace

class TestRepository : public QObject
{
    Q_OBJECT

private slots:
    void madeByMkPackage_data();
    void madeByMkPackage();
    void manifestPlace_data();
    void manifestPlace();
};

void TestRepository::madeByMkPackage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("archivePath");
    QTest::newRow("ascii") << QString("smileys") << QString("smileys.zip");
    QTest::newRow("polish") << QString::fromUtf8("emotki-żółć") << QString("emotki.zip");
    QTest::newRow("polish, served from a subdirectory")
        << QString::fromUtf8("emotki-żółć") << QString("plugins/emotki-2.0.zip");
    QTest::newRow("cyrillic") << QString::fromUtf8("смайлики") << QString("smajliki.zip");
    QTest::newRow("cjk") << QString::fromUtf8("表情包") << QString("biaoqing.zip");
}

// A package velk-mkpackage made for a name in any script passes the server's check, as it
// passes the installer's: the manifest's entry name is UTF-8, marked so in the archive.
void TestRepository::madeByMkPackage()
{
    QFETCH(QString, name);
    QFETCH(QString, archivePath);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(writeFile(scratch.filePath("rel/a.txt"), "a"));
    const QString repo = scratch.filePath("repo");
    QVERIFY(QDir().mkpath(QFileInfo(repo + '/' + archivePath).absolutePath()));

    QProcess mkpackage;
    mkpackage.setWorkingDirectory(scratch.path());
    mkpackage.start(VELK_MKPACKAGE,
                    {"--project", "velk", "--name", name, "--type", "plugin", "--output",
                     "repo/" + archivePath, "--archive-path", archivePath, "rel"});
    mkpackage.closeWriteChannel();
    QVERIFY(mkpackage.waitForFinished(30000));
    QVERIFY2(mkpackage.exitCode() == 0, mkpackage.readAllStandardError().constData());
    QVERIFY(writeFile(repo + "/p.component", description(name, archivePath)));

    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo, &components, &error), qPrintable(error));
    QCOMPARE(components.size(), 1);
    QCOMPARE(components.at(0).name, name);
}

void TestRepository::manifestPlace_data()
{
    QTest::addColumn<QString>("package");       // below the repository
    QTest::addColumn<QByteArray>("entry");      // the manifest's entry; empty: none
    QTest::addColumn<QByteArray>("attributes"); // of its package element; "-": none
    QTest::addColumn<QString>("refusal");       // empty: accepted

    QTest::newRow("at the package's path")
        << "pkg/plugins/emoticons.zip" << QByteArray("pkg/plugins/emoticons.xml")
        << QByteArray("project=\"velk\" name=\"emoticons\" type=\"plugin\"") << QString();
    QTest::newRow("at the package's path, without a package element")
        << "pkg/plugins/emoticons.zip" << QByteArray("pkg/plugins/emoticons.xml") << QByteArray("-")
        << QString();
    QTest::newRow("named after the package, at the root")
        << "pkg/plugins/emoticons-2.0.zip" << QByteArray("emoticons.xml")
        << QByteArray("name=\"emoticons\"") << QString();
    QTest::newRow("at the package's path, for another component")
        << "pkg/emoticons.zip" << QByteArray("pkg/emoticons.xml") << QByteArray("name=\"skins\"")
        << "is for name \"skins\", not \"emoticons\"";
    QTest::newRow("elsewhere in the archive")
        << "pkg/emoticons.zip" << QByteArray("emoticons/emoticons.xml") << QByteArray("-")
        << "holds no manifest \"pkg/emoticons.xml\" or \"emoticons.xml\"";
    QTest::newRow("none") << "emoticons.zip" << QByteArray() << QByteArray("-")
                          << "holds no manifest \"emoticons.xml\"";
}

// Publishers' packages hold the manifest at the package's path; velk-mkpackage writes it
// under the package's name. The server takes the one the installer takes, and refuses a
// package in which the installer would find none.
void TestRepository::manifestPlace()
{
    QFETCH(QString, package);
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, attributes);
    QFETCH(QString, refusal);

    QTemporaryDir repo;
    QVERIFY(repo.isValid());
    const QByteArray file = "<file name=\"e.png\" path=\"\" action=\"add\"/>";
    ZipBuilder zip;
    zip.addFile("e.png", "png");
    if (!entry.isEmpty()) {
        zip.addFile(entry, attributes == "-"
                               ? "<manifest>" + file + "</manifest>"
                               : "<package " + attributes + ">" + file + "</package>");
    }
    QVERIFY(QDir().mkpath(QFileInfo(repo.filePath(package)).absolutePath()));
    QVERIFY(zip.write(repo.filePath(package)));
    QVERIFY(writeFile(repo.filePath("e.component"), description("emoticons", package)));

    QList<RepositoryComponent> components;
    QString error;
    QCOMPARE(Repository::load(repo.path(), &components, &error), refusal.isEmpty());
    if (!refusal.isEmpty()) {
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QVERIFY2(error.contains(repo.filePath(package)), qPrintable(error));
    }
}

QTEST_GUILESS_MAIN(TestRepository)
#include "tst_repository.moc"
