/*
 * Makes file changes durable. A replacement is written to a ".part" sibling, flushed with fsync,
 * renamed over the target, and then the directory holding the name is synced, so a crash leaves
 * either the old content or the new. Copies and new directories follow the same order of write,
 * sync, rename or create, then sync. FaultPoint::hit() is called just before each step that
 * changes the disk. Failures give the errno value in *error, except syncFileSystems, which gives
 * translated text naming the directory.
 */
#include "durablefs.h"

#include "faultpoint.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The storage of both hooks is defined here, and they stay null until something assigns them.
FaultPoint::Hook FaultPoint::hook = nullptr;
PausePoint::Hook PausePoint::hook = nullptr;

namespace DurableFs {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Flushes the directory open as dirFd. A file system that cannot sync a directory answers EINVAL,
// and that counts as success. errno is saved across close() so that a caller reads fsync's error,
// not close's.
bool syncDir(int dirFd)
{
    // An O_PATH descriptor cannot be synced; the directory is opened for reading through it.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    FaultPoint::hit();
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Opens path only to reach the descriptor overload. On failure errno still holds the open or fsync
// error.
bool syncDir(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = syncDir(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Loops because write() may take only part of the buffer, and retries on EINTR. A write that
// returns 0 is reported as EIO, so the loop cannot spin without progress.
bool writeAll(int fd, const char* data, size_t size, int* error)
{
    while (size > 0) {
        FaultPoint::hit();
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies in 256 KiB chunks until read() reports end of file, the only way to get Done. look sees
// each chunk before it is written. If it returns false the copy stops as Refused, and the chunks
// already written stay in out.
CopyEnd copyAll(int in, int out, int* error, const std::function<bool(const char*, size_t)>& look)
{
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = errno;
            return CopyEnd::ReadFailed;
        }
        if (n == 0) {
            return CopyEnd::Done;
        }
        if (look && !look(buffer.data(), size_t(n))) {
            return CopyEnd::Refused;
        }
        if (!writeAll(out, buffer.data(), size_t(n), error)) {
            return CopyEnd::WriteFailed;
        }
    }
}

// *renamed becomes true once the new content holds the name. A caller can then tell that a later
// directory-sync failure left the new file in place. After a successful rename the cleanup unlink
// finds no ".part" left.
bool replaceFile(const QString& path, const QByteArray& data, mode_t mode, int* error,
                 bool* renamed)
{
    if (renamed != nullptr) {
        *renamed = false;
    }
    const QByteArray part = QFile::encodeName(path + QStringLiteral(".part"));
    FaultPoint::hit();
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    if (!ok) {
        *error = errno;
    }
    if (ok && !writeAll(fd, data.constData(), size_t(data.size()), error)) {
        ok = false;
    }
    if (ok) {
        FaultPoint::hit();
        if (::fsync(fd) != 0) {
            *error = errno;
            ok = false;
        }
    }
    // A close() error is kept only when nothing failed before, so *error holds the first failure.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    if (ok) {
        FaultPoint::hit();
        if (::rename(part.constData(), QFile::encodeName(path).constData()) != 0) {
            *error = errno;
            ok = false;
        } else if (renamed != nullptr) {
            *renamed = true;
        }
    }
    if (ok && !syncDir(QFileInfo(path).absolutePath())) {
        *error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(part.constData());
    }
    return ok;
}

// Copies one entry without following it: a link is copied as a link, and anything else by its
// bytes with its permission bits. The copy is built as toName.part and renamed over toName, so
// toName is either the old entry or the whole new one.
bool copyEntry(int dirFd, const QByteArray& name, int toDirFd, const QByteArray& toName, int* error)
{
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        return false;
    }
    const QByteArray part = toName + ".part";
    ::unlinkat(toDirFd, part.constData(), 0);
    if (S_ISLNK(st.st_mode)) {
        // An lstat size is the target's length, with one more byte for the NUL. When the size is 0
        // the buffer falls back to 4096 bytes.
        std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1);
        const ssize_t n = ::readlinkat(dirFd, name.constData(), target.data(), target.size() - 1);
        if (n < 0) {
            *error = errno;
            return false;
        }
        target[size_t(n)] = '\0';
        FaultPoint::hit();
        if (::symlinkat(target.data(), toDirFd, part.constData()) != 0) {
            *error = errno;
            return false;
        }
    } else {
        const int in = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            *error = errno;
            return false;
        }
        FaultPoint::hit();
        const int out = ::openat(toDirFd, part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 st.st_mode & 07777);
        if (out < 0) {
            *error = errno;
            ::close(in);
            return false;
        }
        bool ok = copyAll(in, out, error) == CopyEnd::Done;
        ::close(in);
        if (ok) {
            FaultPoint::hit();
            // The mode passed to openat is reduced by the umask, so fchmod sets the exact bits.
            // For example, 0755 under umask 077 is created as 0700 and corrected here.
            if (::fchmod(out, st.st_mode & 07777) != 0 || ::fsync(out) != 0) {
                *error = errno;
                ok = false;
            }
        }
        if (::close(out) != 0 && ok) {
            *error = errno;
            ok = false;
        }
        if (!ok) {
            ::unlinkat(toDirFd, part.constData(), 0);
            return false;
        }
    }
    FaultPoint::hit();
    if (::renameat(toDirFd, part.constData(), toDirFd, toName.constData()) != 0) {
        *error = errno;
        ::unlinkat(toDirFd, part.constData(), 0);
        return false;
    }
    return true;
}

// An existing directory succeeds without a sync. lstat makes a link to a directory count as not a
// directory (ENOTDIR). EEXIST from mkdir is accepted because another process may create the
// directory in between. The parent is synced so the new name lasts.
bool makeDir(const QString& dir, mode_t mode, int* error)
{
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        *error = ENOTDIR;
        return false;
    }
    FaultPoint::hit();
    if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    if (!syncDir(QFileInfo(dir).absolutePath())) {
        *error = errno;
        return false;
    }
    return true;
}

bool syncFileSystems(const QStringList& dirs, QString* errorText)
{
    // Each file system is synced once, identified by its st_dev.
    std::set<dev_t> synced;
    for (const QString& named : dirs) {
        // A directory that is gone (a new one that an undo removed) stands for its nearest
        // parent that exists: that one holds the removal, which must reach the disk too.
        QString dir = named;
        int fd = -1;
        int openError = 0;
        for (;;) {
            fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            openError = errno;
            const QString parent = QFileInfo(dir).path();
            // The walk climbs only past ENOENT and ENOTDIR, and stops at the top, where path()
            // returns the directory itself. For example, a removed /opt/app/new is synced through
            // /opt/app.
            if (fd >= 0 || (openError != ENOENT && openError != ENOTDIR) || parent == dir) {
                break;
            }
            dir = parent;
        }
        if (fd < 0) {
            *errorText = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                             .arg(dir, DurableFs::errorText(openError));
            return false;
        }
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        if (ok && synced.count(st.st_dev) == 0) {
            FaultPoint::hit();
            ok = ::syncfs(fd) == 0;
            if (ok) {
                synced.insert(st.st_dev);
            }
        }
        const int error = errno;
        ::close(fd);
        if (!ok) {
            *errorText = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                             .arg(dir, DurableFs::errorText(error));
            return false;
        }
    }
    return true;
}

} // namespace DurableFs
