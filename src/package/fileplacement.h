#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

// How files are put into the target and kept for a rollback. A file put in place is never
// missing or half-written at its name, whatever fails on the way; it becomes a second name of
// the file it comes from wherever that is possible, so that not a byte is copied; and no
// backup shares anything with a file that stays live.
class FilePlacement
{
public:
    // What stands at a path: the entry itself, not followed, and for a symbolic link also what
    // it leads to, so that in the usual case one call answers every question about it.
    struct PathState
    {
        QByteArray native;
        bool present = false; // something has this name, a dangling link included
        int error = 0;        // why not, when nothing has
        struct stat entry = {};
        bool isFile = false; // following links, as QFileInfo::isFile
        bool isDir = false;
    };

    static PathState inspect(const QString& path);

    // Puts source (whose state is from) in place at dest (whose state is to) without ever
    // leaving dest missing or half-written, by a hard link when source and dest share a file
    // system and by a copy otherwise. Without mode the file keeps the mode of source. Only
    // files that are never written again may be handed over like this: the caller's unpacked
    // files and backups are such files.
    static bool placeFile(const QString& source, const PathState& from, const QString& dest,
                          const PathState& to, const QFile::Permissions* mode, QByteArray& buffer,
                          QString* errorText);

    // Keeps what stands at live in backup (where nothing stands yet). When the caller is about
    // to take the file out of the target (rename over it or delete it) and the target's name
    // is its only one, a second name for it is as good as a copy: nothing here writes into a
    // file in place, and once the target's name is gone the backup is the only way to the
    // original. A file that stays in the target, or has names elsewhere, is copied, so that no
    // backup shares anything with a live file.
    static bool backUp(const QString& live, const QString& backup, bool leavesTarget);

    // The mode bits that QFile::setPermissions would give a file.
    static mode_t toMode(QFile::Permissions p);

private:
    enum class Linked { Done, Failed, Unavailable };

    static Linked linkIntoPlace(const PathState& from, const PathState& to, const QString& dest,
                                const QFile::Permissions* mode, QString* errorText);
    static bool copyIntoPlace(const QString& source, const QString& dest,
                              QFile::Permissions permissions, QByteArray& buffer,
                              QString* errorText);
    static QByteArray temporaryNameBeside(const QString& dest);
    static bool sameFile(const struct stat& a, const struct stat& b);
};
