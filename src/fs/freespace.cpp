/*
 * Asks statvfs about a directory for the bytes still free and the total size. It also sizes the
 * room kept free.
 */
#include "freespace.h"

#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <limits>
#include <sys/statvfs.h>

namespace FreeSpace {

namespace {

qint64 product(quint64 blocks, quint64 blockSize)
{
    const quint64 most = quint64(std::numeric_limits<qint64>::max());
    // A product that would pass the largest qint64 stops there instead of wrapping.
    if (blockSize != 0 && blocks > most / blockSize) {
        return std::numeric_limits<qint64>::max();
    }
    return qint64(blocks * blockSize);
}

} // namespace

bool of(const QString& dir, Figures* figures, QString* error)
{
    struct statvfs fs;
    int result;
    do {
        result = ::statvfs(QFile::encodeName(dir).constData(), &fs);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = qt_error_string(errno);
        return false;
    }
    figures->available = product(fs.f_bavail, fs.f_frsize);
    figures->size = product(fs.f_blocks, fs.f_frsize);
    return true;
}

qint64 reserve(qint64 fileSystemSize)
{
    // A 2 GiB file system gives about 102 MiB, and every size from 5 GiB upward gives 256 MiB.
    return qMin(fileSystemSize / 20, qint64(256) * 1024 * 1024);
}

} // namespace FreeSpace
