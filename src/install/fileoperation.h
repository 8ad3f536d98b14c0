#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

class ContainedPath;

// One change to a file below a target root, in three steps: back up what stands there, apply
// the change, and undo it. Each step works from what it finds on disk, so that undo is right
// after any prefix of the steps, after a crash too, and doing it twice does no harm. Paths are
// reached through ContainedPath, so no step follows a link out of the root.
struct FileOperation
{
    enum class Kind {
        MakeDir, // a directory that did not exist
        Add,     // a file where nothing stood
        Replace, // a file over one that stood (a symbolic link counts as a file)
        Remove,  // a file that stood, taken away
        RemoveDir // an empty directory that stood, taken away (an update undone)
    };

    Kind kind = Kind::Add;
    QString root;      // the target directory as the run names it
    QString relative;  // cleaned, below root
    int sequence = 0;  // names the backup and the temporary file of this operation
    QString backupDir; // where the backup lies (Replace, Remove): root/.velk-update/<journal id>

    // Only while installing, never recorded: the unpacked file and the mode it gets.
    // The source may also be a symbolic link, put in place as a link.
    QString source;
    mode_t mode = 0644;

    QString target() const { return root + QLatin1Char('/') + relative; }
    QString backupPath() const;
    bool hasBackup() const { return kind == Kind::Replace || kind == Kind::Remove; }

    // Keeps what stands at the target in the backup, durably, before anything touches it.
    // Where given, error receives the errno value of a failure (0 when there is none to tell),
    // so that the caller can say what the user may do about it.
    bool backUp(QString* errorText, int* error = nullptr) const;
    // backUp in two steps, for many operations with one sync: the backup is made, and made
    // durable by syncBackups; nothing may touch the target in between.
    bool makeBackup(QString* errorText, int* error = nullptr) const;
    bool syncBackups(QString* errorText, int* error = nullptr) const;
    bool apply(QString* errorText, int* error = nullptr) const;
    // Puts back what stood before: the backup (moved back, a link as a link), or nothing
    // where nothing stood. Safe at any point and when repeated. backedUp says that the caller
    // knows the backup was made: then a missing backup is a failure, not a sign that the
    // operation never started.
    bool undo(QString* errorText, bool backedUp = false) const;

    static const char* kindName(Kind kind);
    static bool kindFromName(const QByteArray& name, Kind* kind);

private:
    QByteArray temporaryName() const;
    // The steps of apply, by kind of operation.
    bool cannotPutInPlace(QString* errorText, int error, int* errorOut) const;
    bool makeDir(ContainedPath& place, QString* errorText, int* errorOut) const;
    bool removeFile(const ContainedPath& place, QString* errorText, int* errorOut) const;
    bool putNewFile(const ContainedPath& place, QString* errorText, int* errorOut) const;
    // The steps of undo, by kind of operation.
    bool cannotRestore(QString* errorText, int error) const;
    bool removeMadeDir(ContainedPath& place, QString* errorText) const;
    bool removeAdded(ContainedPath& place, QString* errorText) const;
    bool restoreBackup(ContainedPath& place, QString* errorText, bool backedUp) const;
};
