#pragma once

#include <QByteArray>
#include <QString>

// Writes a ZIP archive whose entries are stored as they are (not packed), with the names,
// modes and flags given and the CRC-32 of each computed from what is written. The updater
// assembles a package's entries in such an archive when it got them from several sources.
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
    bool endEntry(QString* error);
    // Writes the directory; the archive is complete only after it.
    bool close(QString* error);

    // Copies the file at path into the open entry; false when it cannot be read.
    bool writeFile(const QString& path, QString* error);

private:
    void* zip = nullptr;
    QString path;
    quint32 crc = 0;
    quint64 written = 0;
};
