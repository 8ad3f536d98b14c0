#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

// A path below a root directory, reached without following any symbolic link that leads out
// of the root: in one call that the kernel holds below the root (openat2), or, where it will
// not, one component at a time with openat(), which tells what is missing or leads out. The
// text of a path says nothing about where it ends up once links are followed; this does, and
// every change to the user's files is made through the directory descriptor it holds.
class ContainedPath
{
public:
    // The root and the directories that earlier walks below it reached, held open so that the
    // next path costs one call or a short walk instead of a walk from the root. Only
    // for a series of resolves during which nothing changes the tree (a plan that looks and
    // does not touch): a directory renamed or replaced meanwhile would still be found here.
    // Directories reached through a link are not kept. At most a few dozen are held open.
    class Walked
    {
    public:
        Walked() = default;
        ~Walked();
        Walked(const Walked&) = delete;
        Walked& operator=(const Walked&) = delete;

    private:
        friend class ContainedPath;
        void clear();
        // path's real path, from here when it is the root kept (which is then forgotten
        // when path is another root).
        QString realRoot(const QString& path);
        // A new descriptor of the deepest kept directory on queue's way (queue then holds
        // the rest and below that directory's path), or -1 when none is kept.
        int deepest(QStringList* queue, QString* below) const;
        void keep(const QString& relativeDir, int fd);
        // The root's descriptor when it is kept, else -1.
        int rootDir() const;

        QString root;
        QString rootReal;
        QHash<QString, int> dirs; // by the path below the root ("" is the root itself)
    };

    ContainedPath() = default;
    ~ContainedPath();
    ContainedPath(const ContainedPath&) = delete;
    ContainedPath& operator=(const ContainedPath&) = delete;
    ContainedPath(ContainedPath&& other) noexcept;
    ContainedPath& operator=(ContainedPath&& other) noexcept;

    // Resolves the directories of relative (a cleaned path below root, '/'-separated, without
    // "..") and looks at its last component without following it. Directories that do not
    // exist yet are listed in missingDirs (relative paths, outermost first) and leave the
    // path unopened. False, with errorText naming the link or directory, when a component is a
    // link that leaves the root, a dangling link, or not a directory.
    // walked, when given, holds what earlier resolves below the same root reached.
    bool resolve(const QString& root, const QString& relative, QString* errorText,
                 Walked* walked = nullptr);

    bool isOpen() const { return dirFd >= 0; }
    int dir() const { return dirFd; }
    const QByteArray& leaf() const { return leafName; }
    const QStringList& missingDirs() const { return missing; }
    // After a failed resolve: the component (relative to the root) that stands where a
    // directory is needed but is not one; empty for other failures.
    const QString& notDirectory() const { return blocked; }
    // After a failed resolve: the link (its full path) that leads out of the root or nowhere;
    // empty for other failures.
    const QString& linkLeadingOut() const { return outsideLink; }

    // What stands at the last component (not followed): present, and its lstat().
    bool present() const { return leafPresent; }
    const struct stat& leafStat() const { return leafInfo; }
    bool leafIsDir() const { return leafPresent && S_ISDIR(leafInfo.st_mode); }

    // Looks at the last component again.
    void refresh();

    // True when relative, cleaned, stays below the root by its text ("a/../b" is "b", "../x"
    // is not); result gets the cleaned text.
    static bool cleanRelative(const QString& relative, QString* result);

private:
    void reset();
    bool resolveBeneath(const QString& rootReal, const QString& root, const QString& clean,
                        qsizetype lastSlash, Walked* known);

    int dirFd = -1;
    QByteArray leafName;
    QStringList missing;
    QString blocked;
    QString outsideLink;
    bool leafPresent = false;
    struct stat leafInfo = {};
};
