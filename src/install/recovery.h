#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Finishes what an interrupted run left in the state directories of an installation: an open
// journal is undone, newest change first, and what was put back synced before the journal
// goes; a committed one has its run finished (finishCommitted: the fix script, which may
// not have run to its end) and then its backups removed; what
// a run left without a journal (a backup directory made just before it died) is removed.
// Running it again after an interruption finishes it.
class Recovery
{
public:
    enum class Outcome {
        Nothing,  // no journal
        Undone,   // an interrupted run was undone
        Finished, // a run that had committed was cleaned up
        Failed    // journal and backups are kept; message says why and where
    };

    // The state directories in the order given; the first failure ends the recovery.
    static Outcome run(const QStringList& stateDirs, QString* message,
                       const std::function<void()>& finishCommitted = {});

private:
    static Outcome recoverOne(const QString& stateDir, QString* message,
                              const std::function<void()>& finishCommitted);
    static void sweep(const QString& stateDir);
};
