#pragma once

#include "fileoperation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

class Journal;

// The files of the version that the last committed installation run replaced: that run's
// backups, kept (owner-only) in "previous/" of each root's state directory, with a record in
// the journal's state directory of what the run did and which versions it took the components
// from and to, so that the run can be undone later ("--undo-last"). Only one run is kept: a
// newer committed run replaces it, and a run that cannot keep its backups drops it, since it no
// longer leads back to what is installed.
class PreviousVersion
{
public:
    struct Component
    {
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QByteArray from; // empty: not installed before
        QByteArray to;
    };

    struct Record
    {
        QVector<Component> components;
        QVector<FileOperation> operations; // as the run did them; backups in previous/
    };

    static QString dirName() { return QStringLiteral("previous"); }
    static QString dirIn(const QString& stateDir);

    // For a committed, durable journal whose run has finished: keeps its backups as the
    // previous version in place of the one kept before, and removes the journal. Kept only
    // while the installation's file system keeps its reserve free (reserveBytes, or
    // FreeSpace::reserve when negative); otherwise, or when keeping fails, the backups go as
    // they would have and the older kept version with them, and note says that the update
    // cannot be undone and why. Returns whether the journal is gone (a warning in note when
    // not).
    static bool keep(Journal& journal, const QVector<Component>& components, QString* note,
                     qint64 reserveBytes = -1);

    // Removes what is kept in each of stateDirs, the record first, so that a half-removed
    // version is never taken for a whole one. False with what was left in errorText.
    static bool drop(const QStringList& stateDirs, QString* errorText);

    // Reads the record kept in stateDir; found is false when none is kept.
    static bool load(const QString& stateDir, Record* record, bool* found, QString* errorText);

private:
    static bool store(const QString& stateDir, const Record& record, QString* errorText);
};
