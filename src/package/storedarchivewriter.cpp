/*
 * Writes a ZIP archive of stored entries through a minizip handle. open() creates the archive, and
 * each entry then runs beginEntry(), any number of write() calls, and endEntry(). write() keeps a
 * running CRC-32 and byte count, which endEntry() hands to minizip. close() writes the directory,
 * and the destructor closes an archive that close() never reached.
 */
#include "storedarchivewriter.h"

#include "archivereader.h"

#include <QFile>

#include <zip.h>

StoredArchiveWriter::~StoredArchiveWriter()
{
    if (zip != nullptr) {
        zipClose(static_cast<zipFile>(zip), nullptr);
    }
}

bool StoredArchiveWriter::open(const QString& where, QString* error)
{
    path = where;
    zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    return true;
}

bool StoredArchiveWriter::beginEntry(const QByteArray& name, quint16 madeBy, quint16 flags,
                                     quint32 external, quint64 size, QString* error)
{
    zip_fileinfo info = {};
    info.external_fa = external;
    // Only the name's encoding flag is carried over: the entry is stored whole, without a
    // data descriptor or encryption.
    const uLong flagBase = flags & (1U << 11);
    // Zip64 is requested once the size reaches 0xffffffff, which the 32-bit size fields cannot
    // hold.
    const int large = size >= 0xffffffffULL ? 1 : 0;
    // Method 0 with raw set makes minizip write the bytes unchanged and take the size and CRC from
    // endEntry() instead of computing them.
    if (zipOpenNewFileInZip4_64(static_cast<zipFile>(zip), name.constData(), &info, nullptr, 0,
                                nullptr, 0, nullptr, 0, 0, 1, 0, 0, 0, nullptr, 0, madeBy,
                                flagBase, large) != ZIP_OK) {
        *error = QStringLiteral("cannot add %1 to %2")
                     .arg(QString::fromUtf8(name), path);
        return false;
    }
    crc = 0;
    written = 0;
    return true;
}

bool StoredArchiveWriter::write(const char* data, qint64 count, QString* error)
{
    while (count > 0) {
        // Pieces are capped at 1 GiB because the write call takes an unsigned count; 3 GiB goes
        // out in three writes.
        const unsigned piece = unsigned(qMin<qint64>(count, 1 << 30));
        if (zipWriteInFileInZip(static_cast<zipFile>(zip), data, piece) != ZIP_OK) {
            *error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
        // The CRC continues from the previous piece, so it covers every byte written to the entry.
        crc = ArchiveReader::checksum(crc, data, piece);
        written += piece;
        data += piece;
        count -= piece;
    }
    return true;
}

bool StoredArchiveWriter::endEntry(QString* error)
{
    if (zipCloseFileInZipRaw64(static_cast<zipFile>(zip), written, crc) != ZIP_OK) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool StoredArchiveWriter::close(QString* error)
{
    const int rc = zipClose(static_cast<zipFile>(zip), nullptr);
    // Cleared even when closing failed, so the destructor does not close the handle a second time.
    zip = nullptr;
    if (rc != ZIP_OK) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool StoredArchiveWriter::writeFile(const QString& source, QString* error)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(source, file.errorString());
        return false;
    }
    // The file is read in blocks of ArchiveReader::blockSize until a read returns nothing. The
    // entry stays open for endEntry().
    QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(source, file.errorString());
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write(block.constData(), got, error)) {
            return false;
        }
    }
}
