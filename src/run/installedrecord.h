#pragma once

#include "filestamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// What the updater knows of the files it installed in one root (the client installation or the
// plug-in directory): for each file, by its path below the root, the state it was in (device,
// inode, size, modification and change times) and the hash of its content. Kept in the root's
// state directory, owner only, and replaced whole after each committed run. A file whose state
// still matches needs no reading to know its content: no write, rename over it, new link or
// change of mode leaves its change time as it was, and that time cannot be set from user space.
// Nothing in it is trusted beyond that: a record that does not parse, or that names another
// root, is read as an empty one.
class InstalledRecord
{
public:
    using File = KnownFile;

    static QString fileIn(const QString& stateDir);

    explicit InstalledRecord(const QString& root = QString());

    // The record of root; empty when there is none or it cannot be used (damaged, of another
    // root): then usable, when given, is false.
    static InstalledRecord load(const QString& root, bool* usable = nullptr);

    const QString& root() const { return rootDir; }
    bool isEmpty() const { return files.isEmpty(); }
    const QHash<QString, File>& entries() const { return files; }
    // The recorded files by their full path (root + '/' + relative), as the planner names them.
    QHash<QString, File> byPath() const;

    void set(const QString& relative, const File& file) { files.insert(relative, file); }
    // Notes that the file at relative holds content with this hash in the state expected, when
    // given (the one in which its content was known), or else in the state it is in now. A
    // file changed within the clock tick of nowNs (the coarse real-time clock, read before any
    // file was looked at) is left out: a change later in the same tick could leave its times
    // as they are, so its state would not tell.
    void note(const QString& relative, const QByteArray& hash, qint64 nowNs,
              const FileStamp* expected = nullptr);
    void forget(const QString& relative) { files.remove(relative); }

    // The coarse real-time clock that file times are taken from, in nanoseconds.
    static qint64 clockNs();

    // Writes the record into the root's state directory (made when missing), durably: a crash
    // leaves the earlier record or this one, whole.
    bool save(QString* errorText) const;

private:
    QByteArray serialize() const;
    static bool parse(const QByteArray& text, const QString& root, QHash<QString, File>* out);
    // One "file" line: its stamp, its hash and its name as written (a view into line).
    static bool parseFile(const QByteArray& line, FileStamp* stamp, QByteArray* hash,
                          QByteArray* name);

    QString rootDir;
    QHash<QString, File> files;
};
