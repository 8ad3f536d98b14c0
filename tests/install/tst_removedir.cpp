#include "sandbox.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestRemoveDir : public QObject
{
    Q_OBJECT

private:
    static void write(const QString& path, const QByteArray& content = "x")
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    static QStringList dirsBelow(const QString& root)
    {
        QStringList dirs;
        QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            dirs << QDir(root).relativeFilePath(it.next());
        }
        dirs.sort();
        return dirs;
    }

private slots:
    void emptiesEveryDepthAndKeepsDirectories()
    {
        QTemporaryDir tmp;
        const QString root = tmp.path() + QStringLiteral("/work");
        write(root + QStringLiteral("/top.zip"));
        write(root + QStringLiteral("/.hidden"));
        write(root + QStringLiteral("/core/a/b/c/deep.txt"));
        write(root + QStringLiteral("/core/.unwind/.dot/file"));
        QDir().mkpath(root + QStringLiteral("/empty/inner"));

        removeDir(root);

        QVERIFY(Sandbox::snapshot(root).isEmpty());
        const QStringList dirs{"core",   "core/.unwind", "core/.unwind/.dot",
                               "core/a", "core/a/b",     "core/a/b/c",
                               "empty",  "empty/inner"};
        QCOMPARE(dirsBelow(root), dirs);
        QVERIFY(QFileInfo(root).isDir());
    }

    // A link inside the tree is deleted as a link; what it points to, outside the tree, is
    // left alone, whether a directory, a file or nothing at all.
    void removesLinksWithoutFollowingThem()
    {
        QTemporaryDir tmp;
        const QString root = tmp.path() + QStringLiteral("/work");
        const QString outside = tmp.path() + QStringLiteral("/outside");
        write(outside + QStringLiteral("/keep.txt"), "precious");
        write(outside + QStringLiteral("/sub/.keep"), "also precious");
        write(root + QStringLiteral("/own.txt"));
        QDir().mkpath(root + QStringLiteral("/nested"));
        QVERIFY(QFile::link(outside, root + QStringLiteral("/dirlink")));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep.txt"),
                            root + QStringLiteral("/nested/filelink")));
        QVERIFY(QFile::link(tmp.path() + QStringLiteral("/nowhere"),
                            root + QStringLiteral("/dangling")));
        const auto before = Sandbox::snapshot(outside);

        removeDir(root);

        QCOMPARE(Sandbox::snapshot(outside), before);
        for (const char* link : {"/dirlink", "/nested/filelink", "/dangling", "/own.txt"}) {
            const QFileInfo info(root + QLatin1String(link));
            QVERIFY2(!info.exists() && !info.isSymLink(), link);
        }
        QVERIFY(QFileInfo(root + QStringLiteral("/nested")).isDir());
    }

    // The run passes a directory of its own; a top that is a link or names nothing (an empty
    // path would mean the current directory) is not touched.
    void leavesLinkedOrEmptyTopAlone()
    {
        QTemporaryDir tmp;
        const QString target = tmp.path() + QStringLiteral("/target");
        write(target + QStringLiteral("/keep.txt"));
        QVERIFY(QFile::link(target, tmp.path() + QStringLiteral("/top")));

        removeDir(tmp.path() + QStringLiteral("/top/"));
        QVERIFY(QFile::exists(target + QStringLiteral("/keep.txt")));

        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(target));
        removeDir(QString());
        QVERIFY(QDir::setCurrent(previous));
        QVERIFY(QFile::exists(target + QStringLiteral("/keep.txt")));
    }
};

QTEST_GUILESS_MAIN(TestRemoveDir)
#include "tst_removedir.moc"
