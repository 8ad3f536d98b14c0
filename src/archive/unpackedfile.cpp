/*
 * Creates one unpacked file and removes it again unless it is kept. The calls run in order:
 * open(), any number of write() calls, then finish() to keep the file or discard() to drop it, and
 * the destructor discards. Each write() loops until every byte is taken. When write-back is on,
 * the kernel is asked to start writing each further writeBackStep bytes to disk, and the rest at
 * finish(), without waiting.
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

UnpackedFile::UnpackedFile(const QString& path, bool startWriteBack)
    : path(QFile::encodeName(path)), writeBack(startWriteBack)
{
}

UnpackedFile::~UnpackedFile()
{
    discard();
}

bool UnpackedFile::open(mode_t mode, QString* errorText)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    fd = ::open(path.constData(), flags, mode);
    // The name is unlinked and the exclusive open retried once, so an existing file or second name
    // is replaced rather than written through; any other failure is reported.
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
    written += count;
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing is reported as EIO, since looping on it would never end.
        if (n <= 0) {
            *errorText = systemError(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        count -= size_t(n);
    }
    // With the 8 MiB step, the range is started once 8 MiB have been written since the last start.
    if (writeBack && written - writtenBack >= writeBackStep) {
        startWriteBack(false);
    }
    return true;
}

void UnpackedFile::startWriteBack(bool final)
{
    // Only a head start: whatever fails here fails again, and is reported, when the run makes
    // the files durable.
    ::sync_file_range(fd, off_t(writtenBack), final ? 0 : off_t(written - writtenBack),
                      SYNC_FILE_RANGE_WRITE);
    writtenBack = written;
}

bool UnpackedFile::finish(QString* errorText)
{
    if (writeBack && written > writtenBack) {
        startWriteBack(true);
    }
    const int closing = fd;
    // The descriptor is cleared before closing, so the destructor's discard() can neither close it
    // twice nor unlink a kept file.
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
