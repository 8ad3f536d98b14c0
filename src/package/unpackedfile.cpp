/*
 * Writes one new file through a raw descriptor. open() creates the file exclusively, write() loops
 * until every byte is written, and finish() closes and keeps it. discard(), which the destructor
 * also runs, closes and deletes a file that finish() did not keep.
 */
#include "unpackedfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

UnpackedFile::UnpackedFile(const QString& path) : path(QFile::encodeName(path)) {}

UnpackedFile::~UnpackedFile()
{
    discard();
}

bool UnpackedFile::open(mode_t mode, QString* errorText)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    fd = ::open(path.constData(), flags, mode);
    // An existing entry at the name is unlinked rather than opened, so another name of the same
    // file keeps its content. The retry again uses O_EXCL.
    if (fd < 0 && errno == EEXIST && ::unlink(path.constData()) == 0) {
        fd = ::open(path.constData(), flags, mode);
    }
    if (fd < 0) {
        *errorText = systemError(errno);
        return false;
    }
    return true;
}

bool UnpackedFile::write(const char* data, size_t count, QString* errorText)
{
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        // An interrupted write is retried. A write of zero bytes is reported as EIO, so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *errorText = systemError(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        count -= size_t(n);
    }
    return true;
}

bool UnpackedFile::finish(QString* errorText)
{
    const int closing = fd;
    // The descriptor is cleared before closing, so a later discard() neither closes it again nor
    // removes the kept file.
    fd = -1;
    if (::close(closing) != 0) {
        *errorText = systemError(errno);
        ::unlink(path.constData());
        return false;
    }
    return true;
}

void UnpackedFile::discard()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        ::unlink(path.constData());
    }
}
