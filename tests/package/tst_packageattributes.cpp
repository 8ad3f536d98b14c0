/*
 * Checks two things about installed files: their names and their permission bits. Names with
 * non-ASCII bytes must come out as the manifest's UTF-8 name, whether the zip entry name is
 * flagged as UTF-8, is unflagged valid UTF-8, or is one byte per character. Permissions come from
 * the archive's recorded mode, the target directory's mode, or the mode of the file being
 * replaced. Each row builds a zip, writes it through PackageFixture, installs it and then calls
 * unwind. The rollback must bring the target back to its snapshot, and for a replaced file also
 * back to its old mode.
 */
#include "packagefixture.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

using Files = QMap<QString, QByteArray>;

// Returns the permission and special bits (07777 mask) of path, or 07777 when stat fails; no row
// expects that value, so a missing file fails the comparison rather than matching.
mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Wraps chmod so callers can QVERIFY it: true only when the call returned 0.
bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Discards install's error text and file list; a failure shows through the fixture's prompt texts
// instead.
bool install(VelkUpdatePackage& package, const QString& workDir)
{
    QString errorText;
    QStringList fileList;
    return package.install(workDir, errorText, fileList);
}

} // namespace

// What an installed file is called and which permissions it gets, and that the rollback
// brings back what stood before.
class TestPackageAttributes : public QObject
{
    Q_OBJECT

private slots:
    void nonAsciiNamesInstallAndRollBack_data()
    {
        QTest::addColumn<QByteArray>("component"); // the update's and the manifest's name
        QTest::addColumn<QByteArray>("path");      // the manifest's path, UTF-8
        QTest::addColumn<QByteArray>("file");      // the manifest's file name, UTF-8
        QTest::addColumn<QByteArray>("entryName"); // the archive's raw entry name
        QTest::addColumn<bool>("utf8Flag");

        const QByteArray zazolc = "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.png"; // zażółć.png
        // The entry carries the UTF-8 flag, so its raw name is decoded as UTF-8 and matches the
        // manifest's name byte for byte.
        QTest::newRow("entry name marked UTF-8")
            << QByteArray("core") << QByteArray("") << zazolc << zazolc << true;
        // The same bytes without the flag must still be taken as UTF-8, because they form valid
        // UTF-8.
        QTest::newRow("entry name valid UTF-8, not marked")
            << QByteArray("core") << QByteArray("") << zazolc << zazolc << false;
        // The entry name is path plus "/" plus file, so the non-ASCII part sits in a directory
        // that the install has to create.
        QTest::newRow("directory")
            << QByteArray("core") << QByteArray("ikony/\xc5\xbc\xc3\xb3\xc5\x82w")
            << QByteArray("a.txt") << QByteArray("ikony/\xc5\xbc\xc3\xb3\xc5\x82w/a.txt") << true;
        // A non-ASCII component name: the manifest entry is named component + ".xml" and the
        // package element carries the same name, while the installed file is plain a.txt.
        QTest::newRow("component name") << QByteArray("rdze\xc5\x84") << QByteArray("")
                                        << QByteArray("a.txt") << QByteArray("a.txt") << false;
        // Bytes that are not UTF-8 and no mark: an old writer's one byte a character.
        QTest::newRow("Latin-1 entry name")
            << QByteArray("core") << QByteArray("") << QByteArray("caf\xc3\xa9.txt")
            << QByteArray("caf\xe9.txt") << false;
    }

    void nonAsciiNamesInstallAndRollBack()
    {
        QFETCH(QByteArray, component);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, entryName);
        QFETCH(bool, utf8Flag);

        PackageFixture f;
        // An existing a.txt gives the snapshot content, and the row that installs a.txt replaces
        // it, so that rollback has a file to bring back.
        f.sandbox.writeAppFile(QStringLiteral("a.txt"), "old a");
        const Files before = f.targetFiles();

        Update update = PackageFixture::makeUpdate(component.toStdString());
        ZipBuilder zip;
        // The manifest is named by the package's name, whatever the link.
        zip.addFile(
            component + ".xml",
            PackageFixture::manifest(PackageFixture::fileElement(file, path, "add"),
                                     "project=\"velk\" name=\"" + component + "\" type=\"app\""));
        // -1 records no mode, so only the name handling is under test here.
        zip.addFileWithAttributes(entryName, "new", -1, utf8Flag);
        QVERIFY(f.writeArchive(update, zip));

        auto package = f.package(update);
        QVERIFY2(install(*package, f.workDir()), qPrintable(f.prompt.texts().join('\n')));
        // The installed path relative to the target: file alone when path is empty, otherwise
        // path/file, decoded from the manifest's UTF-8.
        const QString relative = QString::fromUtf8(path.isEmpty() ? file : path + '/' + file);
        Files expected = before;
        expected[relative] = "new";
        QCOMPARE(f.targetFiles(), expected);

        // Unwinding after a successful install must restore exactly the earlier snapshot, which
        // removes new files and restores replaced ones.
        QVERIFY(package->unwind(f.workDir()));
        QCOMPARE(f.targetFiles(), before);
    }

    void installedFileModes_data()
    {
        QTest::addColumn<long>("archiveMode"); // -1: the entry records none
        QTest::addColumn<uint>("dirMode");
        QTest::addColumn<long>("existingMode"); // -1: a new file
        QTest::addColumn<uint>("expected");

        // No recorded mode: a new file takes the directory's mode without write permission for
        // group and others, so 0777 gives 0755.
        QTest::newRow("no mode recorded, directory 0755") << -1L << 0755u << -1L << 0755u;
        QTest::newRow("no mode recorded, directory 0777") << -1L << 0777u << -1L << 0755u;
        // A recorded mode wins over the directory's, again without group and other write: a 0777
        // directory does not widen 0644.
        QTest::newRow("recorded 0644, directory 0777") << 0100644L << 0777u << -1L << 0644u;
        QTest::newRow("recorded 0755, directory 0755") << 0100755L << 0755u << -1L << 0755u;
        // Setuid, setgid and sticky bits are dropped, leaving only the rwx bits: 04755 and 03775
        // both become 0755.
        QTest::newRow("recorded setuid 04755") << 0104755L << 0755u << -1L << 0755u;
        QTest::newRow("recorded setgid and sticky 03775") << 0103775L << 0755u << -1L << 0755u;
        QTest::newRow("recorded 0666") << 0100666L << 0755u << -1L << 0644u;
        // 0644 lacks the regular-file type bits (0100000), so it counts as no mode at all, and the
        // 0700 directory decides instead.
        QTest::newRow("recorded without file type") << 0644L << 0700u << -1L << 0700u;
        // Owner read is always added, so write-only 0200 becomes 0600.
        QTest::newRow("recorded 0200: the owner may read") << 0100200L << 0755u << -1L << 0600u;
        // A replaced file keeps its own mode whatever the archive records or the directory allows.
        QTest::newRow("replaced file keeps 0640") << 0100755L << 0777u << 0640L << 0640u;
        QTest::newRow("replaced file keeps 0600") << -1L << 0777u << 0600L << 0600u;
    }

    void installedFileModes()
    {
        QFETCH(long, archiveMode);
        QFETCH(uint, dirMode);
        QFETCH(long, existingMode);
        QFETCH(uint, expected);

        PackageFixture f;
        const QString target = f.target() + QStringLiteral("/tool");
        if (existingMode >= 0) {
            f.sandbox.writeAppFile(QStringLiteral("tool"), "old");
            QVERIFY(setMode(target, mode_t(existingMode)));
        }
        const Files before = f.targetFiles();
        // The directory's mode is changed only after the snapshot has been taken.
        QVERIFY(setMode(f.target(), mode_t(dirMode)));

        Update update = PackageFixture::makeUpdate();
        ZipBuilder zip;
        zip.addFile("core.xml",
                    PackageFixture::manifest(PackageFixture::fileElement("tool", "", "add")));
        zip.addFileWithAttributes("tool", "new", archiveMode, false);
        QVERIFY(f.writeArchive(update, zip));

        auto package = f.package(update);
        const bool installed = install(*package, f.workDir());
        // Mode, unwind result and mode after rollback are all gathered before any check runs. A
        // failing QVERIFY returns from the slot and would leave the target at dirMode; the reset
        // below brings it back to 0755.
        const mode_t mode = modeOf(target);
        const bool unwound = package->unwind(f.workDir());
        const mode_t modeAfterRollback = modeOf(target);
        QVERIFY(setMode(f.target(), 0755));

        QVERIFY2(installed, qPrintable(f.prompt.texts().join('\n')));
        // Compared as octal strings, so a failure prints readable modes such as 755 against 644.
        QCOMPARE(QString::number(mode, 8), QString::number(expected, 8));
        QVERIFY(unwound);
        QCOMPARE(f.targetFiles(), before);
        if (existingMode >= 0) {
            QCOMPARE(QString::number(modeAfterRollback, 8), QString::number(existingMode, 8));
        }
    }
};

QTEST_GUILESS_MAIN(TestPackageAttributes)
#include "tst_packageattributes.moc"
