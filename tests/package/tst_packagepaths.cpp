/*
 * Tests the path checks of ContainedPath and PackagePaths with Qt Test's data-driven rows. Four
 * areas are covered: cleaning a name relative to a root, deciding whether a path lies inside a
 * directory, deriving an archive's location from a download link, and resolving a path below a
 * real root through symbolic links. Each slot ending in _data builds a table of columns and rows,
 * and the slot of the same name without it fetches one row per run and compares the call's result
 * against that row. The link test builds a temporary tree, may add one symlink, and identifies the
 * directory reached by device and inode.
 */
#include "containedpath.h"
#include "packagepaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Qt Test runs each private slot as a test, and feeds the rows of a slot ending in _data to the
// slot of the same name without that suffix.
class TestPackagePaths : public QObject
{
    Q_OBJECT

private slots:
    void insideDir_data();
    void insideDir();
    void insideDirRelativeDirectory();
    void archivePath_data();
    void archivePath();
    void cleanRelative_data();
    void cleanRelative();
    void resolvesThroughLinks_data();
    void resolvesThroughLinks();
};

// The names of a package, of the record of installed files and of a manifest below a root:
// names already clean are taken as they are, the rest cleaned, and none may climb out.
void TestPackagePaths::cleanRelative_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("clean"); // empty: refused

    QTest::newRow("plain") << "lib/x.so" << "lib/x.so";
    QTest::newRow("dot names") << ".hidden/..x/x.." << ".hidden/..x/x..";
    QTest::newRow("doubled slash") << "lib//x.so" << "lib/x.so";
    QTest::newRow("leading slash") << "/lib/x.so" << "lib/x.so";
    QTest::newRow("trailing slash") << "lib/" << "lib";
    QTest::newRow("dot segment") << "./lib/./x.so" << "lib/x.so";
    QTest::newRow("climbs and returns") << "lib/../share/x" << "share/x";
    QTest::newRow("climbs out") << "../x" << QString();
    QTest::newRow("climbs out later") << "lib/../../x" << QString();
    QTest::newRow("only a climb") << ".." << QString();
    // Climbing back to the root leaves an empty name, which is refused just as "." and "" are.
    QTest::newRow("the root itself") << "lib/.." << QString();
    QTest::newRow("a dot") << "." << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("only slashes") << "//" << QString();
    // The row is built by concatenation because a narrow literal holding a zero would be cut off
    // at that character when turned into a QString.
    QTest::newRow("NUL") << QString("lib/x") + QChar(0) + "y" << QString();
}

void TestPackagePaths::cleanRelative()
{
    QFETCH(QString, name);
    QFETCH(QString, clean);
    QString result;
    // The return value must be true exactly when the row expects a cleaned name; result is
    // compared only in that case, since what a refused call leaves in it is not checked.
    QCOMPARE(ContainedPath::cleanRelative(name, &result), !clean.isEmpty());
    if (!clean.isEmpty()) {
        QCOMPARE(result, clean);
    }
}

void TestPackagePaths::insideDir_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("inside");

    QTest::newRow("the directory itself") << "/opt/app"
                                          << "/opt/app" << true;
    QTest::newRow("with trailing slash") << "/opt/app/"
                                         << "/opt/app/" << true;
    QTest::newRow("below") << "/opt/app/lib/x.so"
                           << "/opt/app" << true;
    // A plain string prefix test would accept this path, so the row requires the directory to end
    // at a separator boundary.
    QTest::newRow("sibling with same prefix") << "/opt/app2/x"
                                              << "/opt/app" << false;
    QTest::newRow("sibling, dir with slash") << "/opt/app2"
                                             << "/opt/app/" << false;
    QTest::newRow("climbs to sibling") << "/opt/app/../app2/x"
                                       << "/opt/app" << false;
    QTest::newRow("climbs and returns") << "/opt/app/a/../b"
                                        << "/opt/app" << true;
    QTest::newRow("doubled separators") << "/opt//app///x"
                                        << "/opt/app" << true;
    QTest::newRow("parent") << "/opt"
                            << "/opt/app" << false;
    // A relative path is taken below dir, so it is inside unless its ".." segments climb past dir.
    QTest::newRow("relative path is taken below dir") << "lib/x"
                                                      << "/opt/app" << true;
    QTest::newRow("relative path climbing out") << "../x"
                                                << "/opt/app" << false;
    QTest::newRow("root holds everything") << "/etc/passwd"
                                           << "/" << true;
    // An empty path and an empty dir are both answered false rather than being read as the current
    // directory.
    QTest::newRow("empty path") << ""
                                << "/opt/app" << false;
    QTest::newRow("empty dir") << "/opt/app"
                               << "" << false;
}

void TestPackagePaths::insideDir()
{
    QFETCH(QString, path);
    QFETCH(QString, dir);
    QFETCH(bool, inside);
    QCOMPARE(PackagePaths::isInsideDir(path, dir), inside);
}

// A relative dir such as "app" is taken against the current working directory, which is why the
// test moves into the temporary directory first.
void TestPackagePaths::insideDirRelativeDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    const bool below =
        PackagePaths::isInsideDir(tmp.path() + QStringLiteral("/app/x"), QStringLiteral("app"));
    const bool sibling =
        PackagePaths::isInsideDir(tmp.path() + QStringLiteral("/app2/x"), QStringLiteral("app"));
    // The old working directory is restored before the checks, because a failing QVERIFY returns
    // from the slot and would otherwise leave the process in a directory that is removed when tmp
    // goes out of scope.
    QDir::setCurrent(before);
    QVERIFY(below);
    QVERIFY(!sibling);
}

void TestPackagePaths::archivePath_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("relative"); // the result less the working directory

    // Whatever the link, the archive gets the name of its index, in a directory of its own.
    QTest::newRow("file at the root") << "http://h.invalid/core.zip" << true << "/.archives/3.zip";
    QTest::newRow("nested") << "http://h.invalid/pkg/v2/core.zip?x=1#f" << true
                            << "/.archives/3.zip";
    QTest::newRow("decoded") << "http://h.invalid/a%20b.zip" << true << "/.archives/3.zip";
    QTest::newRow("without scheme") << "core.zip" << true << "/.archives/3.zip";
    QTest::newRow("an extraction directory's entry")
        << "http://h.invalid/core/entry-1" << true << "/.archives/3.zip";
    // Every refused row has a path that is empty, ends in a directory, holds a zero byte, or
    // climbs with "..", whether written plainly or percent-encoded.
    QTest::newRow("dot-dot") << "http://h.invalid/../x.zip" << false << "";
    QTest::newRow("encoded dot-dot") << "http://h.invalid/a/%2e%2e/%2E%2E/x.zip" << false << "";
    QTest::newRow("encoded slash and dot-dot") << "http://h.invalid/..%2Fx.zip" << false << "";
    QTest::newRow("no path") << "http://h.invalid" << false << "";
    QTest::newRow("root only") << "http://h.invalid/" << false << "";
    QTest::newRow("directory") << "http://h.invalid/pkg/" << false << "";
    QTest::newRow("zero byte") << "http://h.invalid/core.zip%00.txt" << false << "";
}

void TestPackagePaths::archivePath()
{
    QFETCH(QString, link);
    QFETCH(bool, ok);
    QFETCH(QString, relative);

    // The working directory does not exist, so the passing rows show the archive's path can be
    // derived without it being there.
    const QString workDir = QStringLiteral("/nonexistent/vupdates");
    // The result is seeded so that a refused call can be shown to leave its output untouched.
    QString result = QStringLiteral("untouched");
    QString error;
    // With index 3, every accepted link gives workDir + "/.archives/3.zip"; the link's own file
    // name is not used.
    QCOMPARE(PackagePaths::archivePath(workDir, link, 3, &result, &error), ok);
    if (ok) {
        QCOMPARE(result, workDir + relative);
        QVERIFY(error.isEmpty());
    } else {
        QCOMPARE(result, QStringLiteral("untouched"));
        // On refusal, the error text must quote the offending link.
        QVERIFY2(error.contains(link), qPrintable(error));
    }
}

void TestPackagePaths::resolvesThroughLinks_data()
{
    // The tree below the root: "real/" holds x; link is made at "lead" and points to target
    // (@ROOT: the root's path, @OUT: a directory outside it).
    QTest::addColumn<QString>("lead");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("relative");
    // An empty "reaches" means resolve must fail and set an error, unless "missing" is not empty.
    QTest::addColumn<QString>("reaches"); // the directory it ends in; empty: refused
    // Directories that do not exist yet along the path, in order from the root down, as reported
    // by missingDirs.
    QTest::addColumn<QStringList>("missing");

    QTest::newRow("plain directories") << "" << "" << "real/x" << "real" << QStringList();
    QTest::newRow("deeper") << "" << "" << "real/sub/y" << "real/sub" << QStringList();
    QTest::newRow("relative link inside") << "lead" << "real" << "lead/x" << "real"
                                          << QStringList();
    QTest::newRow("absolute link inside") << "lead" << "@ROOT/real" << "lead/x" << "real"
                                          << QStringList();
    QTest::newRow("link climbing and staying inside")
        << "real/sub/up" << "../../real" << "real/sub/up/x" << "real" << QStringList();
    QTest::newRow("link leading out") << "lead" << "@OUT" << "lead/x" << "" << QStringList();
    QTest::newRow("absolute link leading out") << "lead" << "/" << "lead/etc/passwd" << ""
                                               << QStringList();
    // The relative target "nowhere" lies inside the root, so the dangling link is accepted and its
    // target reported as a directory still to make.
    QTest::newRow("dangling link inside, its target to make")
        << "lead" << "nowhere" << "lead/x" << "" << QStringList{"nowhere"};
    QTest::newRow("dangling link leading out")
        << "lead" << "@OUT/nowhere" << "lead/x" << "" << QStringList();
    // "real/x" is a regular file, so it cannot serve as a directory on the way to y.
    QTest::newRow("a file where a directory is needed")
        << "" << "" << "real/x/y" << "" << QStringList();
    QTest::newRow("directories still to make")
        << "" << "" << "real/new/newer/z" << "" << QStringList{"real/new", "real/new/newer"};
}

// Where a path below a root ends, followed the way the kernel can in one call or walked a
// directory at a time: the same place, with or without the directories kept from earlier.
void TestPackagePaths::resolvesThroughLinks()
{
    QFETCH(QString, lead);
    QFETCH(QString, target);
    QFETCH(QString, relative);
    QFETCH(QString, reaches);
    QFETCH(QStringList, missing);

    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY(root.isValid() && outside.isValid());
    QVERIFY(QDir(root.path()).mkpath("real/sub"));
    QFile x(root.filePath("real/x"));
    QVERIFY(x.open(QIODevice::WriteOnly) && x.write("x") == 1);
    x.close();
    if (!lead.isEmpty()) {
        QString to = target;
        // The placeholders are replaced with the temporary directories' paths, which are only
        // known at run time.
        to.replace("@ROOT", root.path()).replace("@OUT", outside.path());
        QCOMPARE(::symlink(QFile::encodeName(to).constData(),
                           QFile::encodeName(root.filePath(lead)).constData()),
                 0);
    }
    // The expected directory is taken with stat only when the row names one; otherwise it stays
    // zeroed and unused.
    struct stat expected = {};
    if (!reaches.isEmpty()) {
        QCOMPARE(::stat(QFile::encodeName(root.filePath(reaches)).constData(), &expected), 0);
    }

    ContainedPath::Walked walked;
    // resolve runs three times: with no Walked, with a fresh one, and with the same one again
    // after a run has used it; all three must give the same result.
    for (ContainedPath::Walked* known : {static_cast<ContainedPath::Walked*>(nullptr), &walked,
                                         &walked}) {
        ContainedPath place;
        QString error;
        const bool resolved = place.resolve(root.path(), relative, &error, known);
        if (!missing.isEmpty()) {
            QVERIFY2(resolved, qPrintable(error));
            QCOMPARE(place.missingDirs(), missing);
            // When directories are missing, the result lists them and holds no directory open.
            QVERIFY(!place.isOpen());
            continue;
        }
        QCOMPARE(resolved, !reaches.isEmpty());
        if (!resolved) {
            QVERIFY(!error.isEmpty());
            continue;
        }
        struct stat dir = {};
        // The directory is held as a descriptor, so it is identified by device and inode rather
        // than by a path that links could make differ.
        QCOMPARE(::fstat(place.dir(), &dir), 0);
        QCOMPARE(dir.st_ino, expected.st_ino);
        QCOMPARE(dir.st_dev, expected.st_dev);
        // The leaf is the last segment of the relative path in the file system's encoding; for
        // example, "real/sub/up/x" gives "x".
        QCOMPARE(place.leaf(), QFile::encodeName(relative.section('/', -1)));
    }
}

// The macro gives a main built on QCoreApplication, and the moc include is needed because a
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestPackagePaths)
#include "tst_packagepaths.moc"
