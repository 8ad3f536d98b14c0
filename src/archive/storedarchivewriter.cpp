/*
 * Writes an uncompressed ZIP archive through positioned writes at the writer's own running offset.
 * Each entry begins with a local header from startEntry. It is then either streamed through
 * beginEntry, write or copyFile and endEntry, or reserved with reserveEntry so its bytes can be
 * filled elsewhere and its checksum set with finishEntry. Checksums are patched into the local
 * header after the data. The records kept for each entry become the central directory and end
 * records that close writes.
 */
#include "storedarchivewriter.h"

#include "archivereader.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

const quint32 max32 = 0xffffffffU;
// 1980-01-01 00:00: the file's time is the installer's to give, not the archive's.
const quint16 dosDate = (0 << 9) | (1 << 5) | 1;

// Low byte first, as every ZIP field is stored; add32 and add64 are built on it.
void add16(QByteArray& out, quint32 value)
{
    out += char(value & 0xff);
    out += char((value >> 8) & 0xff);
}

void add32(QByteArray& out, quint32 value)
{
    add16(out, value & 0xffff);
    add16(out, value >> 16);
}

void add64(QByteArray& out, quint64 value)
{
    add32(out, quint32(value & max32));
    add32(out, quint32(value >> 32));
}

} // namespace

StoredArchiveWriter::~StoredArchiveWriter()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

// Reads errno as it stands, so it must be called straight after the failing call, before anything
// else can change errno.
QString StoredArchiveWriter::failed(const char* what) const
{
    return QStringLiteral("cannot %1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

bool StoredArchiveWriter::open(const QString& where, QString* error)
{
    path = where;
    // Truncates any file already there, or creates one readable and writable by its owner only.
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0600);
    if (fd < 0) {
        *error = failed("create");
        return false;
    }
    offset = 0;
    records.clear();
    return true;
}

// Writes at the writer's own offset, not the file's position: reserved entries leave room
// that is filled later.
bool StoredArchiveWriter::put(const QByteArray& bytes, QString* error)
{
    if (!writeAll(bytes.constData(), bytes.size(), offset, error)) {
        return false;
    }
    offset += quint64(bytes.size());
    return true;
}

bool StoredArchiveWriter::writeAll(const char* data, qint64 count, quint64 at,
                                   QString* error) const
{
    off_t to = off_t(at);
    while (count > 0) {
        const ssize_t done = ::pwrite(fd, data, size_t(count), to);
        // Interrupted before writing anything: tried again. A return of 0 falls to the failure
        // below, so the loop cannot spin.
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            *error = failed("write");
            return false;
        }
        data += done;
        count -= done;
        to += done;
    }
    return true;
}

QByteArray StoredArchiveWriter::startEntry(const QByteArray& name, quint16 madeBy, quint16 flags,
                                           quint32 external, quint64 size)
{
    Record record;
    record.name = name;
    record.madeBy = madeBy;
    // Only the name's encoding flag is carried over: the entry is stored whole, without a
    // data descriptor or encryption.
    record.flags = flags & (1U << 11);
    record.external = external;
    record.size = size;
    record.offset = offset;
    // Example: a 5 GiB entry sets large, so both 32-bit size fields hold 0xffffffff and the real
    // size goes in a 20-byte ZIP64 extra field (tag and length, then two 8-byte sizes), with
    // version 45 needed.
    const bool large = size >= max32;
    QByteArray header;
    add32(header, 0x04034b50);
    add16(header, large ? 45 : 20);
    add16(header, record.flags);
    add16(header, 0); // stored
    add16(header, 0);
    add16(header, dosDate);
    add32(header, 0); // the checksum, written once the bytes are in
    add32(header, large ? max32 : quint32(size));
    add32(header, large ? max32 : quint32(size));
    add16(header, quint32(name.size()));
    add16(header, large ? 20 : 0);
    header += name;
    if (large) {
        add16(header, 1);
        add16(header, 16);
        add64(header, size);
        add64(header, size);
    }
    records.append(record);
    return header;
}

bool StoredArchiveWriter::beginEntry(const QByteArray& name, quint16 madeBy, quint16 flags,
                                     quint32 external, quint64 size, QString* error)
{
    if (!put(startEntry(name, madeBy, flags, external, size), error)) {
        return false;
    }
    inEntry = true;
    crc = 0;
    written = 0;
    return true;
}

bool StoredArchiveWriter::reserveEntry(const QByteArray& name, quint16 madeBy, quint16 flags,
                                       quint32 external, quint64 size, Slot* slot, QString* error)
{
    if (!put(startEntry(name, madeBy, flags, external, size), error)) {
        return false;
    }
    // The slot keeps the record's index and where its data goes. offset then jumps past the data,
    // leaving that space unwritten for the caller to fill at dataOffset, and the next header
    // follows it.
    slot->record = int(records.size()) - 1;
    slot->dataOffset = offset;
    slot->size = size;
    offset += size;
    return true;
}

bool StoredArchiveWriter::finishEntry(const Slot& slot, quint32 checksum, QString* error)
{
    return writeChecksum(slot.record, checksum, error);
}

bool StoredArchiveWriter::writeChecksum(int record, quint32 checksum, QString* error)
{
    records[record].crc = checksum;
    QByteArray value;
    add32(value, checksum);
    // The CRC field sits 14 bytes into the local header: the 4-byte signature, then five 16-bit
    // fields for version, flags, method, time and date.
    if (::pwrite(fd, value.constData(), 4, off_t(records.at(record).offset + 14)) != 4) {
        *error = failed("write");
        return false;
    }
    return true;
}

bool StoredArchiveWriter::write(const char* data, qint64 count, QString* error)
{
    // The checksum runs over each chunk as it comes, so write may be called any number of times
    // within one entry.
    crc = ArchiveReader::checksum(crc, data, size_t(count));
    written += quint64(count);
    return put(QByteArray::fromRawData(data, int(count)), error);
}

bool StoredArchiveWriter::copyFile(int descriptor, quint64 size, quint32 knownCrc, QString* error)
{
    loff_t from = 0;
    quint64 left = size;
    while (left > 0) {
        loff_t to = loff_t(offset);
        const ssize_t done =
            ::copy_file_range(descriptor, &from, fd, &to, size_t(qMin<quint64>(left, 1 << 30)), 0);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // Nothing was copied by this call, so the rest is copied from where from stands, through
        // pread and put.
        if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP)) {
            // Not between these file systems: through a buffer of our own.
            QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
            while (left > 0) {
                const ssize_t got =
                    ::pread(descriptor, block.data(), size_t(qMin<quint64>(left, quint64(block.size()))),
                            from);
                if (got <= 0) {
                    *error = QStringLiteral("cannot read a file for %1").arg(path);
                    return false;
                }
                from += got;
                left -= quint64(got);
                if (!put(QByteArray::fromRawData(block.constData(), int(got)), error)) {
                    return false;
                }
            }
            break;
        }
        if (done <= 0) {
            *error = failed("write");
            return false;
        }
        left -= quint64(done);
        offset += quint64(done);
    }
    // The copied bytes are not checksummed: knownCrc stands for the whole entry and replaces any
    // checksum gathered earlier in it.
    crc = knownCrc;
    written += size;
    return true;
}

bool StoredArchiveWriter::endEntry(QString* error)
{
    const Record& record = records.last();
    inEntry = false;
    // On a size mismatch the entry fails and its header keeps the zero checksum; inEntry is
    // cleared either way.
    if (written != record.size) {
        *error = QStringLiteral("%1 took %2 bytes for an entry of %3")
                     .arg(path)
                     .arg(written)
                     .arg(record.size);
        return false;
    }
    return writeChecksum(int(records.size()) - 1, crc, error);
}

bool StoredArchiveWriter::close(QString* error)
{
    const quint64 directoryOffset = offset;
    QByteArray directory;
    for (const Record& r : std::as_const(records)) {
        // An entry is ZIP64 here if its size or its header's offset does not fit in 32 bits, so a
        // small entry far into a large archive also takes the 28-byte extra field (tag and length,
        // size twice, offset).
        const bool large = r.size >= max32 || r.offset >= max32;
        add32(directory, 0x02014b50);
        add16(directory, r.madeBy);
        add16(directory, large ? 45 : 20);
        add16(directory, r.flags);
        add16(directory, 0);
        add16(directory, 0);
        add16(directory, dosDate);
        add32(directory, r.crc);
        add32(directory, large ? max32 : quint32(r.size));
        add32(directory, large ? max32 : quint32(r.size));
        add16(directory, quint32(r.name.size()));
        add16(directory, large ? 28 : 0);
        add16(directory, 0);
        add16(directory, 0);
        add16(directory, 0);
        add32(directory, r.external);
        add32(directory, large ? max32 : quint32(r.offset));
        directory += r.name;
        if (large) {
            add16(directory, 1);
            add16(directory, 24);
            add64(directory, r.size);
            add64(directory, r.size);
            add64(directory, r.offset);
        }
        // Flushed whenever it reaches 1 MiB, so the memory it takes stays bounded however many
        // entries there are; the remainder goes out after the loop.
        if (directory.size() >= (1 << 20) && !put(directory, error)) {
            return false;
        } else if (directory.size() >= (1 << 20)) {
            directory.clear();
        }
    }
    if (!put(directory, error)) {
        return false;
    }
    const quint64 directorySize = offset - directoryOffset;
    const quint64 count = quint64(records.size());
    QByteArray end;
    // Example: 70000 entries exceed the 16-bit count, so a ZIP64 end record and its locator come
    // first, and the plain end record carries 0xffff and 0xffffffff in their place.
    const bool large = count >= 0xffff || directoryOffset >= max32 || directorySize >= max32;
    if (large) {
        const quint64 recordAt = offset;
        add32(end, 0x06064b50);
        // Size of the ZIP64 end record after this field: 56 bytes in all, less the 12 of signature
        // and length.
        add64(end, 44);
        add16(end, 45);
        add16(end, 45);
        add32(end, 0);
        add32(end, 0);
        add64(end, count);
        add64(end, count);
        add64(end, directorySize);
        add64(end, directoryOffset);
        add32(end, 0x07064b50);
        add32(end, 0);
        add64(end, recordAt);
        add32(end, 1);
    }
    add32(end, 0x06054b50);
    add16(end, 0);
    add16(end, 0);
    add16(end, large ? 0xffff : quint32(count));
    add16(end, large ? 0xffff : quint32(count));
    add32(end, large ? max32 : quint32(directorySize));
    add32(end, large ? max32 : quint32(directoryOffset));
    add16(end, 0);
    if (!put(end, error)) {
        return false;
    }
    const int closing = fd;
    // Cleared before closing, so the destructor does not close the descriptor again, even when
    // close reports an error.
    fd = -1;
    if (::close(closing) != 0) {
        *error = failed("write");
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
    // Read in blockSize pieces and passed through write, so the checksum and written count build
    // up as for streamed data; it adds to an entry already begun.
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
