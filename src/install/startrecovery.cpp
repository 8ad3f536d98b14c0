#include "startrecovery.h"

#include "fixscript.h"
#include "recovery.h"
#include "runlock.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace StartRecovery {

Outcome run(const RunEnvironment& env, RunLock& lock, QString* message, int fixScriptMs)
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
    // A run that committed may have died before its fix script ended; the script runs again.
    const auto finishCommitted = [&env, fixScriptMs] {
        QString problem;
        if (!FixScript::run(env.applicationDirPath, fixScriptMs, &problem)) {
            qWarning("%s", qPrintable(problem));
        }
    };
    switch (Recovery::run(held, message, finishCommitted)) {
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
