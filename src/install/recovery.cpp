#include "recovery.h"

#include "durablefs.h"
#include "faultpoint.h"
#include "installedrecord.h"
#include "journal.h"
#include "previousversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

Recovery::Outcome Recovery::run(const QStringList& stateDirs, QString* message,
                                const std::function<void()>& finishCommitted)
{
    Outcome outcome = Outcome::Nothing;
    for (const QString& dir : stateDirs) {
        const Outcome one = recoverOne(dir, message, finishCommitted);
        if (one == Outcome::Failed) {
            return one;
        }
        if (one == Outcome::Undone || (one == Outcome::Finished && outcome == Outcome::Nothing)) {
            outcome = one;
        }
    }
    return outcome;
}

Recovery::Outcome Recovery::recoverOne(const QString& stateDir, QString* message,
                                       const std::function<void()>& finishCommitted)
{
    if (!QFileInfo(stateDir).isDir()) {
        return Outcome::Nothing;
    }
    Journal journal;
    bool found = false;
    QString why;
    if (!Journal::load(stateDir, &journal, &found, &why)) {
        *message = QCoreApplication::translate(
                       "translation",
                       "An interrupted update could not be undone: %1. Its journal and backups "
                       "are kept in %2.",
                       "nc")
                       .arg(why, stateDir);
        return Outcome::Failed;
    }
    if (!found) {
        sweep(stateDir);
        // Backups without a journal here belong to a journal in another root (a run that
        // installed into both the client and the plug-in directory keeps one journal, in the
        // client's). Installing over them would let that journal's recovery put old files
        // back over new ones later, so the run stops until it has been recovered.
        QStringList orphaned = QDir(stateDir).entryList(QDir::Dirs | QDir::Hidden |
                                                        QDir::NoDotAndDotDot | QDir::NoSymLinks);
        // The files a committed run replaced, kept for an undo, belong to no interrupted run.
        orphaned.removeAll(PreviousVersion::dirName());
        if (!orphaned.isEmpty()) {
            *message = QCoreApplication::translate(
                           "translation",
                           "An interrupted update could not be undone here: its journal lies in "
                           "the client installation, which the updater was not given with -root. "
                           "Its backups are kept in %1.",
                           "nc")
                           .arg(stateDir);
            return Outcome::Failed;
        }
        return Outcome::Nothing;
    }

    QStringList failures;
    if (!journal.isCommitted()) {
        const QVector<FileOperation>& ops = journal.operations();
        for (auto it = ops.crbegin(); it != ops.crend(); ++it) {
            QString error;
            if (!it->undo(&error)) {
                failures.append(error);
            }
        }
        // What was put back must be on disk before the record of it goes.
        QString unsynced;
        if (failures.isEmpty() && !DurableFs::syncFileSystems(journal.directories(), &unsynced)) {
            failures.append(unsynced);
        }
    } else if (finishCommitted) {
        // A run that committed but may not have finished its fix script: the record stays
        // until the script has run to its end once more.
        finishCommitted();
    }
    QString left;
    if (failures.isEmpty() && !journal.discard(&left)) {
        failures.append(left);
    }
    if (!failures.isEmpty()) {
        *message = QCoreApplication::translate(
                       "translation",
                       "An interrupted update could not be undone: %1. Its journal and backups "
                       "are kept in %2.",
                       "nc")
                       .arg(failures.join(QStringLiteral("; ")), stateDir);
        return Outcome::Failed;
    }
    sweep(stateDir);
    return journal.isCommitted() ? Outcome::Finished : Outcome::Undone;
}

void Recovery::sweep(const QString& stateDir)
{
    // Without a journal here, only what a run leaves before its journal exists can be its
    // own: a half-written journal or record of installed files, and backup directories made
    // but still empty. A directory with backups in it belongs to a journal elsewhere (a run of
    // the installation whose journal lies in another root) and stays.
    bool removed = false;
    for (const QString& written : {Journal::fileIn(stateDir), InstalledRecord::fileIn(stateDir)}) {
        const QString part = written + QStringLiteral(".part");
        if (QFileInfo::exists(part)) {
            FaultPoint::hit();
            removed = QFile::remove(part) || removed;
        }
    }
    const QStringList dirs = QDir(stateDir).entryList(QDir::Dirs | QDir::Hidden |
                                                      QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : dirs) {
        if (name == PreviousVersion::dirName()) {
            continue;
        }
        FaultPoint::hit();
        removed = QDir(stateDir).rmdir(name) || removed;
    }
    if (removed) {
        DurableFs::syncDir(stateDir);
    }
}
