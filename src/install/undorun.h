#pragma once

#include "fileoperation.h"
#include "previousversion.h"
#include "runenvironment.h"

#include <QString>
#include <QVector>

class Journal;

// Puts back the version that the last committed installation run replaced, from the files kept
// of it (PreviousVersion), as a run of its own with the guarantees of any installation: one
// durable journal written before the first change, a backup of every file it replaces, the
// rollback newest first when a step fails or a stop signal comes, the commit (files durable,
// then the journal marked done) and the client's fix script. Nothing is downloaded and no
// package is trusted. Afterwards the undone versions are recorded as skipped, so that the next
// check does not offer them straight back, and the run goes into the update history.
class UndoRun
{
public:
    enum class Outcome {
        Undone,         // the previous version is back
        NothingKept,    // no version is kept to go back to
        Refused,        // what is kept cannot be used; nothing was changed
        RolledBack,     // a step failed or a stop signal came; the installation is unchanged
        RollbackFailed  // and not everything could be put back; journal and backups are kept
    };

    UndoRun(const RunEnvironment& env, int fixScriptMs);

    Outcome run();

    // What the user is told of the outcome, and the report for the history's log.
    const QString& message() const { return told; }
    const QString& report() const { return log; }
    // The components the run took back (from the version the update installed to the one it
    // replaced); empty when nothing was kept.
    const QVector<PreviousVersion::Component>& components() const { return record.components; }

    // What the user's updater keeps of an undo, in its state directory userStateDir (nothing
    // when empty): the versions taken back as skipped, when it succeeded, and the run in the
    // history. An undo run does it itself; an undo that root made is recorded by the user's
    // updater that asked for it, with the components root reported.
    static void recordUndo(const QString& userStateDir, const QString& applicationDirPath,
                           Outcome outcome, const QVector<PreviousVersion::Component>& components,
                           const QString& log);
    // The exit status a run ends with after the outcome.
    static int exitStatus(Outcome outcome);

private:
    // The changes that lead back, in the order they are made; false (with the reason in told)
    // when the kept version cannot be used.
    bool plan(Journal& journal, QVector<FileOperation>* ops);
    bool change(Journal& journal, const QVector<FileOperation>& ops);
    void rollBack(Journal& journal, const QVector<FileOperation>& ops, int started,
                  bool lastBackedUp, const QString& cause);
    bool finish(Journal& journal);
    void recordOutcome(Outcome outcome) const;

    RunEnvironment env;
    int fixScriptMs;
    PreviousVersion::Record record;
    QString told;
    QString log;
    bool unwindFailed = false;
};
