/*
 * Turns the errno of a failed change to a path into a FailureCause kind, and that kind into a
 * translated sentence with the path that tells the user what to do next. For EPERM, fromError
 * looks at the file system for an immutable or append-only mark on the path and its directory.
 * That look is only meaningful while the state that caused the failure remains.
 */
#include "failurecause.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// True when path, opened without following a link, carries the immutable or append-only flag. Any
// failure of the open or of the ioctl counts as unmarked.
bool markedImmutable(const QString& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO or a device node, and read-only access is
    // enough to read the flags.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    ::close(fd);
    return marked;
}

} // namespace

FailureCause FailureCause::fromError(int error, const QString& path)
{
    FailureCause cause;
    cause.path = path;
    switch (error) {
    case EISDIR:
        cause.kind = Kind::DirectoryInTheWay;
        break;
    case ENOTDIR:
    // Both errors are taken to mean that something other than a directory stands where a directory
    // was needed.
    case EEXIST:
        cause.kind = Kind::FileInTheWay;
        break;
    case EACCES:
        cause.kind = Kind::NoPermission;
        break;
    case EPERM: {
        // Root is refused too where a file or its directory carries the immutable mark.
        const QString dir = QFileInfo(path).absolutePath();
        if (markedImmutable(path) || markedImmutable(dir)) {
            cause.kind = Kind::Immutable;
            // The mark on the file is named first, and the directory only when the file has none.
            // This looks a second time rather than keeping the first result.
            cause.path = markedImmutable(path) ? path : dir;
        } else {
            // Without a mark, EPERM is read as a plain refusal of permission.
            cause.kind = Kind::NoPermission;
        }
        break;
    }
    case EROFS:
        cause.kind = Kind::ReadOnlyFileSystem;
        break;
    case ENOSPC:
        cause.kind = Kind::DiskFull;
        break;
    case EDQUOT:
        cause.kind = Kind::QuotaExceeded;
        break;
    case EBUSY:
        cause.kind = Kind::Busy;
        break;
    // ELOOP is taken to mean that a symbolic link was met where none may be followed.
    case ELOOP:
        cause.kind = Kind::LinkLeadsOut;
        break;
    // Any other value, 0 included, gives Unknown.
    default:
        cause.kind = Kind::Unknown;
        break;
    }
    return cause;
}

QString FailureCause::nextStep() const
{
    QString step;
    switch (kind) {
    case Kind::Unknown:
        // Unknown has no step, so an empty string is returned and no path goes into it.
        return QString();
    case Kind::DirectoryInTheWay:
        step = QCoreApplication::translate(
            "translation",
            "A directory stands where the file %1 must go: move it away or remove it, then try "
            "again.",
            "nc");
        break;
    case Kind::FileInTheWay:
        step = QCoreApplication::translate(
            "translation",
            "A file stands at %1, where the update needs a directory: move it away or remove "
            "it, then try again.",
            "nc");
        break;
    case Kind::NoPermission:
        step = QCoreApplication::translate(
            "translation",
            "You may not change %1: give your user write permission to it and to its directory "
            "(or update as the user who installed Velk), then try again.",
            "nc");
        break;
    case Kind::Immutable:
        step = QCoreApplication::translate(
            "translation",
            "%1 is marked immutable: an administrator can lift the mark with \"chattr -i\", "
            "then try again.",
            "nc");
        break;
    case Kind::ReadOnlyFileSystem:
        step = QCoreApplication::translate(
            "translation",
            "%1 lies on a file system that is mounted read-only: mount it for writing, then try "
            "again.",
            "nc");
        break;
    case Kind::DiskFull:
        step = QCoreApplication::translate(
            "translation", "The disk that holds %1 is full: free some space on it, then try again.",
            "nc");
        break;
    case Kind::QuotaExceeded:
        step = QCoreApplication::translate(
            "translation",
            "Your disk quota on the file system of %1 is used up: remove some of your files "
            "there, then try again.",
            "nc");
        break;
    case Kind::Busy:
        step = QCoreApplication::translate(
            "translation",
            "%1 is in use by the system (a file system may be mounted on it): unmount it, then "
            "try again.",
            "nc");
        break;
    case Kind::LinkLeadsOut:
        step = QCoreApplication::translate(
            "translation",
            "%1 is a symbolic link that leads out of the installation: put the directory it "
            "stands for in its place, then try again.",
            "nc");
        break;
    }
    // Each message has one %1 for the path, and for Immutable that path may be the directory.
    return step.arg(path);
}
