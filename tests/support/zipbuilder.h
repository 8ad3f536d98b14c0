#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Builds small ZIP archives for test fixtures with minizip's zip interface. Entry names are
// raw bytes, written as given (no check, so unsafe names can be made on purpose).
//
//   ZipBuilder z;
//   z.addFile("a/b.txt", "bytes");
//   z.addDir("d/");
//   QString error;
//   bool ok = z.write(path, &error);
class ZipBuilder
{
public:
    // A deflated file entry.
    void addFile(const QByteArray& name, const QByteArray& content);
    // A deflated file entry with the mode bits recorded as made on a Unix host (mode < 0
    // records none, as made on MS-DOS), and the name marked as UTF-8 (flag bit 11) or not.
    // The mode is written as given, type bits included when the caller sets them.
    void addFileWithAttributes(const QByteArray& name, const QByteArray& content, long mode,
                               bool utf8Flag);
    // A directory entry; a missing trailing "/" is added.
    void addDir(const QByteArray& name);
    // A file entry encrypted with the traditional ZIP password scheme.
    void addEncryptedFile(const QByteArray& name, const QByteArray& content,
                          const QByteArray& password = "secret");
    // A stored file entry whose recorded CRC does not match its bytes: reading it succeeds,
    // closing it reports the checksum error.
    void addFileWithBadCrc(const QByteArray& name, const QByteArray& content);

    bool isEmpty() const { return entries.isEmpty(); }

    // Writes the archive (replacing any file at path); false with a reason in error.
    bool write(const QString& path, QString* error = nullptr) const;

private:
    enum class Kind { File, Dir, Encrypted, BadCrc };
    struct Entry
    {
        Kind kind;
        QByteArray name;
        QByteArray content;
        QByteArray password;
        long mode = -1;
        bool utf8Flag = false;
    };
    QList<Entry> entries;
};
