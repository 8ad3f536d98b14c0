/*
 * Builds FileStamp values from stat results, for an open descriptor or for a name whose link is
 * not followed. It also tells whether the file is a plain regular file of the effective user.
 */
#include "filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileStamp FileStamp::ofStat(const struct stat& info)
{
    FileStamp stamp;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    // Times are counted in nanoseconds as one 64-bit number, so 2 s and 5 ns give 2000000005.
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    stamp.mode = quint32(info.st_mode);
    stamp.owner = quint32(info.st_uid);
    return stamp;
}

FileStamp FileStamp::of(int descriptor)
{
    struct stat info;
    // A negative descriptor or a failed fstat gives the default stamp, whose size of -1 means
    // nothing was found.
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0) {
        return FileStamp();
    }
    return ofStat(info);
}

FileStamp FileStamp::ofName(int dir, const char* name)
{
    struct stat info;
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return FileStamp();
    }
    return ofStat(info);
}

bool FileStamp::isPlainOwnFile() const
{
    return size >= 0 && S_ISREG(mode) && (mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0 &&
           (mode & 0777) != 0 && owner == quint32(::geteuid());
}
