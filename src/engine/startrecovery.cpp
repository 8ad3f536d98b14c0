#include "startrecovery.h"

#include "recovery.h"
#include "runlock.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace StartRecovery {

Outcome run(const RunEnvironment& env, RunLock& lock, QString* message)
{
    QStringList held;
    for (const QString& dir : env.stateDirs()) {
        // A plug-in directory that does not exist holds nothing to recover and is not made
        // just to be locked.
        if (!QFileInfo::exists(QFileInfo(dir).absolutePath())) {
            continue;
        }
        switch (lock.acquire(dir, message)) {
        case RunLock::Result::Held:
            held.append(dir);
            break;
        case RunLock::Result::Busy:
            return Outcome::Busy;
        case RunLock::Result::Failed:
            // Without a state directory there is neither a journal to recover nor a place
            // to install with one; the installation reports it when it gets there.
            break;
        }
    }
    switch (Recovery::run(held, message)) {
    case Recovery::Outcome::Nothing:
    case Recovery::Outcome::Finished:
        message->clear();
        return Outcome::Clean;
    case Recovery::Outcome::Undone:
        *message = QCoreApplication::translate(
            "translation", "An interrupted update of Velk was found and undone.", "nc");
        return Outcome::Recovered;
    case Recovery::Outcome::Failed:
        return Outcome::Failed;
    }
    return Outcome::Clean;
}

} // namespace StartRecovery
