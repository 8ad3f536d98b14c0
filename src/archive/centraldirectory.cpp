/*
 * Walks the central directory records that follow the last entry's data in a fetched tail, keeping
 * each record's name, host, flags, CRC and external attributes. The walk is accepted only if a
 * plain or ZIP64 end record comes right after the last record. Each record is bounds-checked
 * against the tail before its fields are read.
 */
#include "centraldirectory.h"

namespace {

const char recordSignature[] = "PK\x01\x02";
const int recordBytes = 46;
// A data descriptor (signature, CRC and two 64-bit sizes) is the most that may stand between
// the last entry's data and the directory.
const int maxLead = 24;

// Little-endian, low byte first, as ZIP stores its numbers; read32 joins two of these.
quint32 read16(const QByteArray& b, int at)
{
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8;
}

quint32 read32(const QByteArray& b, int at)
{
    return read16(b, at) | read16(b, at + 2) << 16;
}

} // namespace

bool CentralDirectory::parse(const QByteArray& tail, int maxRecords, QVector<Record>* records,
                             QString* error)
{
    records->clear();
    const int start = tail.indexOf(QByteArray(recordSignature, 4));
    if (start < 0 || start > maxLead) {
        *error = QStringLiteral("no central directory follows the last entry");
        return false;
    }
    int at = start;
    while (at + 4 <= tail.size() && tail.mid(at, 4) == QByteArray(recordSignature, 4)) {
        if (at + recordBytes > tail.size()) {
            *error = QStringLiteral("a directory record is cut short");
            return false;
        }
        // Checked before each record is read, so at most maxRecords are ever appended.
        if (records->size() >= maxRecords) {
            *error = QStringLiteral("the directory holds more records than the index entries");
            return false;
        }
        Record record;
        record.madeBy = quint16(read16(tail, at + 4));
        record.flags = quint16(read16(tail, at + 8));
        record.crc = read32(tail, at + 16);
        const int nameLength = int(read16(tail, at + 28));
        const int extraLength = int(read16(tail, at + 30));
        const int commentLength = int(read16(tail, at + 32));
        record.external = read32(tail, at + 38);
        // Summed in 64 bits. With at 0, a 10-byte name and no extra field or comment, end is 56,
        // where the next record must start.
        const qint64 end = qint64(at) + recordBytes + nameLength + extraLength + commentLength;
        if (end > tail.size()) {
            *error = QStringLiteral("a directory record is cut short");
            return false;
        }
        record.name = tail.mid(at + recordBytes, nameLength);
        records->append(record);
        at = int(end);
    }
    const QByteArray next = tail.mid(at, 4);
    if (next != QByteArray("PK\x05\x06", 4) && next != QByteArray("PK\x06\x06", 4)) {
        *error = QStringLiteral("the central directory does not end in its end record");
        return false;
    }
    return true;
}
