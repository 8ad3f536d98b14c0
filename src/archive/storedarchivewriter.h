#pragma once

#include "centraldirectory.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// Writes a ZIP archive whose entries are stored as they are (not packed), with the names,
// modes and flags given and the CRC-32 of each computed from what is written (or given, for
// bytes copied from a file whose checksum is known). ZIP64 records are written where sizes or
// offsets need them. The updater assembles a package's entries in such an archive when it got
// them from several sources.
class StoredArchiveWriter
{
public:
    StoredArchiveWriter() = default;
    ~StoredArchiveWriter();
    StoredArchiveWriter(const StoredArchiveWriter&) = delete;
    StoredArchiveWriter& operator=(const StoredArchiveWriter&) = delete;

    bool open(const QString& path, QString* error);
    // One entry: begin, write its bytes in any pieces, end. size is what will be written.
    bool beginEntry(const QByteArray& name, quint16 madeBy, quint16 flags, quint32 external,
                    quint64 size, QString* error);
    bool write(const char* data, qint64 count, QString* error);
    // The open entry's bytes are the whole file open as descriptor (size bytes, from its
    // start) whose CRC-32 the caller knows: copied by the kernel, never read here.
    bool copyFile(int descriptor, quint64 size, quint32 knownCrc, QString* error);
    bool endEntry(QString* error);
    // Writes the directory; the archive is complete only after it.
    bool close(QString* error);

    // Copies the file at path into the open entry; false when it cannot be read.
    bool writeFile(const QString& path, QString* error);

    // An entry whose bytes are made elsewhere: its header is written and its place kept (a
    // hole) at once, while other entries follow it; finishEntry() gives it its checksum once
    // they are made. Whoever takes the archive takes the bytes from where they were made, or
    // writes them into the place first.
    struct Slot
    {
        int record = -1;
        quint64 dataOffset = 0;
        quint64 size = 0;
    };
    bool reserveEntry(const QByteArray& name, quint16 madeBy, quint16 flags, quint32 external,
                      quint64 size, Slot* slot, QString* error);
    bool finishEntry(const Slot& slot, quint32 checksum, QString* error);

private:
    // An entry's directory record, with what the writer learns as it writes the entry.
    struct Record : CentralDirectory::Record
    {
        quint64 size = 0;
        quint32 crc = 0;
        quint64 offset = 0;
    };

    bool put(const QByteArray& bytes, QString* error);
    // count bytes at offset at, whatever pieces pwrite takes them in.
    bool writeAll(const char* data, qint64 count, quint64 at, QString* error) const;
    // The entry's local header, with its checksum to come; appends its record.
    QByteArray startEntry(const QByteArray& name, quint16 madeBy, quint16 flags, quint32 external,
                          quint64 size);
    bool writeChecksum(int record, quint32 checksum, QString* error);
    QString failed(const char* what) const;

    int fd = -1;
    QString path;
    quint64 offset = 0;
    QVector<Record> records;
    bool inEntry = false;
    quint32 crc = 0;
    quint64 written = 0;
};
