#pragma once

#include <QByteArray>
#include <QtGlobal>

struct stat;

// What identifies a file's state: it did not change while these stay the same.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    // Type and permission bits, and the owner's user id: not part of the comparison (a
    // change of either changes changedNs).
    quint32 mode = 0;
    quint32 owner = 0;
    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
    // Of an open file; size -1 when it cannot be had.
    static FileStamp of(int descriptor);
    // Of what name stands for in the directory open as dir (AT_FDCWD: name is a path),
    // a symbolic link itself rather than what it points to; size -1 when there is nothing.
    static FileStamp ofName(int dir, const char* name);
    // Of what a stat call found.
    static FileStamp ofStat(const struct stat& info);
    // A regular file of the user running this program with a plain mode (no set-id or
    // sticky bit, not 0): replacing it with a copy of itself would change nothing of it.
    bool isPlainOwnFile() const;
};

// An installed file's content known without reading it: its hash, for as long as the file
// stays in the state given.
struct KnownFile
{
    FileStamp stamp;
    QByteArray hash;
};
