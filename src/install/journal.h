#pragma once

#include "fileoperation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The record of one installation run's changes to the user's files, kept durably in the state
// directory (".velk-update") of the installation before any of them is made, so that a run
// that dies at any moment can be undone at the next start (Recovery). Backups lie beside the
// files they protect, in root/.velk-update/<id>/, on the same file system.
class Journal
{
public:
    static QString fileIn(const QString& stateDir);

    // A journal kept at stateDir/journal. Without a state directory it is kept in memory only
    // (a package installed on its own, outside a run); backups are made all the same.
    explicit Journal(const QString& stateDir = QString());

    const QString& id() const { return runId; }
    const QString& stateDir() const { return dir; }
    bool isDurable() const { return !dir.isEmpty(); }
    bool isCommitted() const { return committed; }
    const QVector<FileOperation>& operations() const { return ops; }
    // Every target root named by an operation, in order of first use.
    QStringList roots() const;
    // Every directory the operations change (the roots, their state directories and the
    // directory of each target), for syncing the file systems they lie on.
    QStringList directories() const;

    // The directory for this run's backups in root, made (owner only) and durable; numbers
    // the operation and points it there. error (where given) receives the errno value of a
    // failure.
    bool prepare(FileOperation* op, QString* errorText, int* error = nullptr);

    // Adds the operations and makes the whole record durable before the caller applies any
    // of them. error (where given) receives the errno value of a failure.
    bool record(const QVector<FileOperation>& more, QString* errorText, int* error = nullptr);
    // Marks the run finished, durably; the caller has made the new files durable first. Once
    // the new record has replaced the old one the run counts as committed, even when the sync
    // of its directory fails: then errorText holds a warning and isCommitDurable() is false.
    bool commit(QString* errorText);
    bool isCommitDurable() const { return commitDurable; }
    // Removes the backups of every root and then the record itself, each removal synced
    // before the next step; what could not be removed or synced is named in errorText, and
    // the record stays while a backup may.
    bool discard(QString* errorText);

    // Removes the record alone (its backups are kept elsewhere now), durably. False with the
    // path and the cause in errorText.
    bool removeRecord(QString* errorText);

    // A record's body followed by its sum line, and back: false when the sum does not match.
    static QByteArray sealed(const QByteArray& body);
    static bool unsealed(const QByteArray& all, QByteArray* body);
    // Reads a record of the state directory whole (at most limit bytes; -1: no limit). True
    // with found false when there is none; false with the path and the cause in errorText when
    // it is there but cannot be read.
    static bool readRecord(const QString& path, qint64 limit, QByteArray* all, bool* found,
                           QString* errorText);
    // Removes a directory of backups and everything in it; what could not be removed is named
    // in left.
    static bool removeBackups(const QString& path, QStringList* left);

    // Reads stateDir/journal; found is false when there is none.
    static bool load(const QString& stateDir, Journal* journal, bool* found, QString* errorText);

private:
    // replaced: whether the new record took the old one's place (its directory may still
    // not be synced when this fails).
    bool save(QString* errorText, bool* replaced = nullptr, int* errorOut = nullptr);
    QByteArray serialize() const;

    QString dir;
    QString runId;
    bool committed = false;
    bool commitDurable = false;
    int nextSequence = 1;
    QVector<FileOperation> ops;
    QStringList preparedRoots;
};
