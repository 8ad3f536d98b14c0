#include "sandbox.h"
#include "treeremover.h"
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
    // The removals of one tree run on several threads; however they interleave, a directory
    // goes only after everything in it, so the result is the same as with one thread.
    void emptiesEveryDepth_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("one worker") << 1;
        QTest::newRow("three workers") << 3;
        QTest::newRow("more workers than directories at any depth") << 64;
    }

    void emptiesEveryDepth()
    {
        QFETCH(int, workers);
        QTemporaryDir tmp;
        const QString root = tmp.path() + QStringLiteral("/work");
        write(root + QStringLiteral("/top.zip"));
        write(root + QStringLiteral("/.hidden"));
        write(root + QStringLiteral("/core/a/b/c/deep.txt"));
        write(root + QStringLiteral("/core/.unwind/.dot/file"));
        QDir().mkpath(root + QStringLiteral("/empty/inner"));
        QString chain = root + QStringLiteral("/chain");
        for (int depth = 0; depth < 60; ++depth) {
            chain += QStringLiteral("/d%1").arg(depth);
            write(chain + QStringLiteral("/f"));
        }
        for (int i = 0; i < 40; ++i) {
            write(root + QStringLiteral("/wide/w%1/x/file").arg(i));
        }

        QString error;
        QVERIFY2(TreeRemover::clearBelow(root, workers, &error), qPrintable(error));

        QVERIFY(Sandbox::snapshot(root).isEmpty());
        QCOMPARE(dirsBelow(root), QStringList());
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
        QCOMPARE(dirsBelow(root), QStringList());
        QVERIFY(QFileInfo(root).isDir());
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
