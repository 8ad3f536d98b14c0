/*
 * Undoes the last all-users installation through pkexec, then turns root's outcome into this
 * user's history record, a message and an exit status. It first asks SystemInstall whether
 * elevation can go ahead at all. It then hands PrivilegedPart the pkexec path and the canonical
 * paths of this executable and of the installation directory, and maps PrivilegedPart's outcome
 * onto UndoRun's. Finally it records the result before telling the user.
 */
#include "administratorundo.h"

#include "exitstatus.h"
#include "privilegedpart.h"
#include "systeminstall.h"
#include "undorun.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

QString updateTitle()
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

} // namespace

int undoThroughAdministrator(const RunEnvironment& env, bool headless)
{
    // Asked before pkexec is started, as for an installation: whether anyone can be asked for
    // the password at all, and whether this updater is the one root runs.
    bool blocked = false;
    // accessNote sets blocked when the undo cannot go ahead; the returned text is shown only in
    // that case.
    const QString note = SystemInstall::accessNote(env, headless, &blocked);
    if (blocked) {
        env.message(UserPrompt::Kind::Critical, updateTitle(), note);
        return ExitStatus::NeedsAdministrator;
    }
    PrivilegedPart part;
    // Canonical paths resolve symlinks and relative parts, so root's side gets the real executable
    // and installation directory; QFileInfo gives an empty string for a path that does not exist.
    const PrivilegedPart::Outcome outcome =
        part.undo(SystemInstall::pkexecPath(), QFileInfo(env.applicationFilePath).canonicalFilePath(),
                  QFileInfo(SystemInstall::installationDir(env)).canonicalFilePath());
    // Refused is the starting value, so a Refused outcome from root falls through the switch and
    // is recorded and reported like any other non-success.
    UndoRun::Outcome undone = UndoRun::Outcome::Refused;
    // Installed from root's undo means the kept version went back in. NotAuthorized and Broken
    // write no history entry and return at once with the failure text.
    switch (outcome) {
    case PrivilegedPart::Outcome::Installed:
        undone = UndoRun::Outcome::Undone;
        break;
    case PrivilegedPart::Outcome::RolledBack:
        undone = UndoRun::Outcome::RolledBack;
        break;
    case PrivilegedPart::Outcome::RollbackFailed:
        undone = UndoRun::Outcome::RollbackFailed;
        break;
    case PrivilegedPart::Outcome::Refused:
        break;
    case PrivilegedPart::Outcome::NotAuthorized:
        env.message(UserPrompt::Kind::Critical, updateTitle(), part.failure());
        return ExitStatus::NotAuthorized;
    case PrivilegedPart::Outcome::Broken:
        env.message(UserPrompt::Kind::Critical, updateTitle(), part.failure());
        return ExitStatus::Refused;
    }
    // Root's report is in the user's language already; only this user's updater may write in
    // this user's state.
    const QString told = undone == UndoRun::Outcome::Undone ? part.report() : part.failure();
    // On success the note is root's report alone. Otherwise report and failure are joined on
    // separate lines and trimmed, so an empty part leaves no stray line break.
    UndoRun::recordUndo(env.userStateDir, env.applicationDirPath, undone, part.components(),
                    undone == UndoRun::Outcome::Undone ? part.report()
                                                       : (QStringList{part.report(), part.failure()}
                                                              .join(QLatin1Char('\n'))
                                                              .trimmed()));
    // Success is told as information; every other recorded outcome is critical.
    env.message(undone == UndoRun::Outcome::Undone ? UserPrompt::Kind::Information
                                                   : UserPrompt::Kind::Critical,
                updateTitle(), told);
    // UndoRun derives the exit status from the recorded outcome.
    return UndoRun::exitStatus(undone);
}
