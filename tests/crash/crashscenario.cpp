/*
 * Builds and inspects the crash tests' scenario. writeOldTrees lays out the client installation
 * and plug-in trees before a run, and packages describes the three packages run over them. treeOf
 * snapshots a directory so runs can be compared against the old and new states. recordTree and
 * recordOf write and read the InstalledRecord of a root. checkUndoKilledEverywhere drives an undo,
 * through the callbacks it is given, once whole and then killed at each fault point.
 */
#include "crashscenario.h"

#include "contenthash.h"
#include "installedrecord.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An empty mode keeps the bits the file got on creation; any other mode replaces them all, so the
// listed bits are exactly the file's.
void write(const QString& path, const QByteArray& content, QFile::Permissions mode = {})
{
    // Parent directories are made first, so "sub/c.txt" gets app/sub.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(content);
        file.close();
    }
    if (mode != QFile::Permissions()) {
        file.setPermissions(mode);
    }
}

} // namespace

namespace CrashScenario {

void writeOldTrees(const QString& app, const QString& plugins)
{
    write(app + "/velk", "#!/bin/sh\n",
          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
              QFile::WriteUser | QFile::ExeUser);
    write(app + "/a.txt", "old a");
    // Only owner read and write, so a restore of the removed b.txt that loses its bits shows in a
    // tree taken with modes (as "600 old b").
    write(app + "/b.txt", "old b",
          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    write(app + "/sub/c.txt", "old c");
    // Replaced twice in one run: core writes "shared 1", then extra writes "shared 2".
    write(app + "/shared.txt", "shared 0");
    ::symlink("a.txt", QFile::encodeName(app + "/old.lnk").constData());
    ::symlink("sub/c.txt", QFile::encodeName(app + "/keep.lnk").constData());
    write(plugins + "/smile.png", "old smile");
    write(plugins + "/old.png", "old png");
}

QList<PackageRecipe> packages()
{
    // keep.lnk, now a link to sub/c.txt, becomes a regular file, and lib/deep does not exist yet,
    // so both directories are made.
    PackageRecipe core = PackageRecipe::make("core")
                             .add("", "a.txt", "new a")
                             .remove("", "b.txt")
                             .add("sub", "c.txt", "new c")
                             .add("lib/deep", "new.so", "new so")
                             .add("", "shared.txt", "shared 1")
                             .remove("", "old.lnk")
                             .add("", "keep.lnk", "a file now");
    // The "plugin" type sends this package into the plug-in tree rather than the client
    // installation.
    PackageRecipe emoticons = PackageRecipe::make("emoticons", "plugin")
                                  .add("", "smile.png", "new smile")
                                  .remove("", "old.png")
                                  .add("set", "x.png", "x");
    // Comes after core, so its shared.txt replaces core's and its file lands in the directory core
    // made.
    PackageRecipe extra = PackageRecipe::make("extra")
                              .add("", "shared.txt", "shared 2")
                              .add("lib/deep", "extra.so", "extra");
    return {core, emoticons, extra};
}

Tree treeOf(const QString& dir, bool withModes)
{
    Tree result;
    // Hidden and System are needed to list dot entries and links, dangling ones included; with no
    // FollowSymlinks flag, linked directories are not descended.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // The lock, the record of installed files and the files an update replaced, kept for
        // an undo, are meant to stay.
        if (relative == ".velk-update" || relative == ".velk-update/lock" ||
            relative == ".velk-update/installed" || relative == ".velk-update/previous" ||
            relative.startsWith(".velk-update/previous/")) {
            continue;
        }
        struct stat st;
        // lstat looks at a link itself, not at what it points to.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink writes no terminating NUL, so exactly n bytes are used; a failure (-1) is
            // clamped to 0, giving "link -> ".
            const ssize_t n =
                ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            result.insert(relative, "link -> " + QByteArray(target, int(qMax<ssize_t>(n, 0))));
        } else if (S_ISDIR(st.st_mode)) {
            result.insert(relative, "directory");
        } else {
            QFile f(path);
            // A file that cannot be opened shows as empty content.
            f.open(QIODevice::ReadOnly);
            // Permission bits in octal, with no leading zero: 0600 gives "600 ".
            const QByteArray mode =
                withModes ? QByteArray::number(st.st_mode & 07777, 8) + ' ' : QByteArray();
            result.insert(relative, mode + f.readAll());
        }
    }
    return result;
}

void recordTree(const QString& root)
{
    InstalledRecord record(root);
    // NoSymLinks leaves links out of the record, so it only ever names regular files.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        QFile file(path);
        // The updater's own state directory is never recorded.
        if (relative.startsWith(".velk-update/") || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        record.set(relative, {FileStamp::ofName(AT_FDCWD, QFile::encodeName(path)),
                              ContentHash::of(file.readAll())});
    }
    QString error;
    // A record that cannot be saved only warns; the caller sees no failure.
    if (!record.save(&error)) {
        qWarning("%s", qPrintable(error));
    }
}

QMap<QString, QByteArray> recordOf(const QString& root, bool* sound)
{
    // load sets sound first; the loop below can only lower it, and sound must not be null.
    const InstalledRecord record = InstalledRecord::load(root, sound);
    QMap<QString, QByteArray> out;
    const QHash<QString, InstalledRecord::File>& entries = record.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        out.insert(it.key(), it.value().hash);
        const QString path = root + '/' + it.key();
        QFile file(path);
        // Only a file whose stamp is unchanged since recording is checked; a changed one counts as
        // rewritten since and cannot contradict the record.
        if (FileStamp::ofName(AT_FDCWD, QFile::encodeName(path)) == it.value().stamp &&
            (!file.open(QIODevice::ReadOnly) ||
             ContentHash::of(file.readAll()) != it.value().hash)) {
            *sound = false;
        }
    }
    return out;
}

QString checkUndoKilledEverywhere(const std::function<void()>& reset,
                                  const std::function<ProbeRun(const QStringList&, long)>& run,
                                  const std::function<Tree()>& tree, const Tree& oldTree,
                                  const Tree& newTree)
{
    reset();
    // Kill point 0 means no kill; this whole run counts the fault points the undo passes.
    const ProbeRun whole = run({QStringLiteral("--undo")}, 0);
    if (whole.status != 0 || tree() != oldTree) {
        return QStringLiteral("the undo did not lead back to the old tree (status %1)")
            .arg(whole.status);
    }
    // Status 1 means nothing was left to undo.
    if (run({QStringLiteral("--undo")}, 0).status != 1) {
        return QStringLiteral("a second undo found something to undo");
    }
    bool sawOld = false;
    long lastNew = 0;
    // Across n = 1 to points, results must run new…new then old…old: with 5 points, new, new, old,
    // old, old passes and sets lastNew to 2.
    for (long n = 1; n <= whole.points; ++n) {
        reset();
        if (run({QStringLiteral("--undo")}, n).status != -1) {
            return QStringLiteral("kill point %1 was not reached").arg(n);
        }
        if (run({QStringLiteral("--recover-only")}, 0).status != 0) {
            return QStringLiteral("recovery after kill point %1 failed").arg(n);
        }
        const Tree after = tree();
        if (after == oldTree) {
            sawOld = true;
            continue;
        }
        if (after != newTree) {
            return QStringLiteral("kill point %1 left a mixed tree").arg(n);
        }
        if (sawOld) {
            return QStringLiteral("new tree at kill point %1 after an old one").arg(n);
        }
        lastNew = n;
    }
    // Both states must occur, or the point where the undo commits was never seen.
    if (!sawOld || lastNew == 0) {
        return QStringLiteral("the kills never left the %1 tree").arg(sawOld ? "new" : "old");
    }
    // Killed just before its commit, with every file already back: what is kept of the old
    // version survived, and the next undo leads back.
    reset();
    // The last kill that still left the new tree is repeated, recovered, then undone again to exit
    // 0 and the exact old tree.
    if (run({QStringLiteral("--undo")}, lastNew).status != -1 ||
        run({QStringLiteral("--recover-only")}, 0).status != 0 ||
        run({QStringLiteral("--undo")}, 0).status != 0 || tree() != oldTree) {
        return QStringLiteral("the undo after kill point %1 did not lead back").arg(lastNew);
    }
    // An empty string means every check passed.
    return QString();
}

} // namespace CrashScenario
