/*
 * Puts back the files kept from the last committed installation and records how that went. run
 * loads the kept record from the first state directory. plan turns each recorded operation, newest
 * first, into its inverse and prepares it in a Journal. change writes the journal, then backs up
 * and applies each step, syncs and commits. finish drops the kept version, sets the version record
 * back, runs the fix script and discards the journal. Any failure inside change goes through
 * rollBack, which undoes the applied steps newest first. The message in told, the report in log
 * and the unwindFailed flag are what recordOutcome and the caller read afterwards.
 */
#include "undorun.h"

#include "durablefs.h"
#include "exitstatus.h"
#include "fixscript.h"
#include "journal.h"
#include "offerchoices.h"
#include "runhistory.h"
#include "statedir.h"
#include "stopsignals.h"
#include "versionrecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <optional>

#include <sys/stat.h>

namespace {

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

// lstat does not follow a final symlink, so a dangling link at the target counts as standing; only
// existence is tested, not the type.
bool standsThere(const FileOperation& op)
{
    struct stat st;
    return ::lstat(QFile::encodeName(op.target()).constData(), &st) == 0;
}

} // namespace

UndoRun::UndoRun(const RunEnvironment& env, int fixScriptMs) : env(env), fixScriptMs(fixScriptMs)
{
}

UndoRun::Outcome UndoRun::run()
{
    // The first state directory is the installation's: the record and the journal live there,
    // while plan accepts roots from any directory in the list.
    const QStringList dirs = env.stateDirs();
    bool found = false;
    QString why;
    if (dirs.isEmpty()) {
        told = translated("The last update cannot be undone: no installation was given with "
                          "-root DIR.", "nc");
        return Outcome::NothingKept;
    }
    if (!PreviousVersion::load(dirs.first(), &record, &found, &why)) {
        told = translated("The last update cannot be undone: %1", "nc").arg(why);
        // Cleared so that components() reports nothing for a record that could not be read; these
        // early returns write no history, since recordOutcome is only reached once a journal
        // exists.
        record = {};
        return Outcome::Refused;
    }
    if (!found) {
        told = translated("No earlier version is kept in %1: the last update left none to go "
                          "back to, or it has been undone already.", "nc")
                   .arg(PreviousVersion::dirIn(dirs.first()));
        return Outcome::NothingKept;
    }

    // The signal handling spans planning and changing and is released before finish, whose steps
    // are no longer rolled back.
    std::optional<StopSignals> stopSignals;
    if (env.handleStopSignals) {
        stopSignals.emplace();
    }
    Journal journal(dirs.first());
    QVector<FileOperation> ops;
    if (!plan(journal, &ops)) {
        QString left;
        // The operations prepared before the refusal are dropped from the journal; an error from
        // discarding is not reported.
        journal.discard(&left);
        recordOutcome(Outcome::Refused);
        return Outcome::Refused;
    }
    if (!change(journal, ops)) {
        const Outcome outcome = unwindFailed ? Outcome::RollbackFailed : Outcome::RolledBack;
        recordOutcome(outcome);
        return outcome;
    }
    stopSignals.reset();
    finish(journal);
    recordOutcome(Outcome::Undone);
    return Outcome::Undone;
}

bool UndoRun::plan(Journal& journal, QVector<FileOperation>* ops)
{
    const QStringList dirs = env.stateDirs();
    // Reverse order undoes the newest step first: a record of MakeDir a then Add a/f plans Remove
    // a/f before RemoveDir a.
    for (auto it = record.operations.crbegin(); it != record.operations.crend(); ++it) {
        // Only the installation and the plug-in directory of this run, whatever the record says.
        if (!dirs.contains(StateDir::of(it->root))) {
            told = translated("The last update cannot be undone: its record names %1, which is "
                              "not part of this installation.", "nc")
                       .arg(it->root);
            return false;
        }
        FileOperation op;
        op.root = it->root;
        op.relative = it->relative;
        if (it->hasBackup()) {
            struct stat kept;
            // Only a regular file or a symlink is accepted as a kept copy; a directory or a
            // missing path refuses the whole undo.
            if (::lstat(QFile::encodeName(it->backupPath()).constData(), &kept) != 0 ||
                !(S_ISREG(kept.st_mode) || S_ISLNK(kept.st_mode))) {
                told = translated("The last update cannot be undone: the kept copy %1 of %2 is "
                                  "missing.", "nc")
                           .arg(it->backupPath(), it->target());
                return false;
            }
            op.source = it->backupPath();
            // Keeps the permission bits only: a kept st_mode of 0100755 gives 0755.
            op.mode = kept.st_mode & 07777;
        }
        // What stands now decides how the kept file goes back: over a file, or where none is.
        switch (it->kind) {
        case FileOperation::Kind::MakeDir:
            op.kind = FileOperation::Kind::RemoveDir;
            break;
        case FileOperation::Kind::Add:
            // A file the update added that is gone already needs no operation and is left out of
            // ops.
            if (!standsThere(op)) {
                continue; // gone already: nothing to take away
            }
            op.kind = FileOperation::Kind::Remove;
            break;
        case FileOperation::Kind::Replace:
        case FileOperation::Kind::Remove:
            // A replaced or removed file comes back over whatever stands there now, or as a new
            // file where nothing does.
            op.kind = standsThere(op) ? FileOperation::Kind::Replace : FileOperation::Kind::Add;
            break;
        case FileOperation::Kind::RemoveDir:
            op.kind = FileOperation::Kind::MakeDir;
            break;
        }
        QString error;
        if (!journal.prepare(&op, &error)) {
            told = error;
            return false;
        }
        ops->append(op);
    }
    return true;
}

bool UndoRun::change(Journal& journal, const QVector<FileOperation>& ops)
{
    QString error;
    if (!journal.record(ops, &error)) {
        // With started at 0 nothing is undone, but rollBack still discards the journal and builds
        // the message.
        rollBack(journal, ops, 0, false, error);
        return false;
    }
    for (int i = 0; i < ops.size(); ++i) {
        // Checked before each step, so a signal stops the undo between steps and never inside one.
        if (StopSignals::requested()) {
            rollBack(journal, ops, i, false,
                     translated("The undo was stopped by a signal (%1).", "nc")
                         .arg(StopSignals::signalNumber()));
            return false;
        }
        if (!ops.at(i).backUp(&error)) {
            // The failing step counts as started, but without a backup: rollBack undoes it without
            // restoring anything of its own.
            rollBack(journal, ops, i + 1, false, error);
            return false;
        }
        if (!ops.at(i).apply(&error)) {
            rollBack(journal, ops, i + 1, true, error);
            return false;
        }
    }
    // The files put back reach the disk before the journal says they are there.
    if (!DurableFs::syncFileSystems(journal.directories(), &error)) {
        // Every step ran with its backup, so all of them are undone with their backups.
        rollBack(journal, ops, int(ops.size()), true, error);
        return false;
    }
    if (StopSignals::requested()) {
        rollBack(journal, ops, int(ops.size()), true,
                 translated("The undo was stopped by a signal (%1).", "nc")
                     .arg(StopSignals::signalNumber()));
        return false;
    }
    if (!journal.commit(&error)) {
        rollBack(journal, ops, int(ops.size()), true, error);
        return false;
    }
    return true;
}

void UndoRun::rollBack(Journal& journal, const QVector<FileOperation>& ops, int started,
                       bool lastBackedUp, const QString& cause)
{
    QStringList unrestored;
    for (int i = started - 1; i >= 0; --i) {
        // Every step before the last started one finished its backup; the last did only when
        // lastBackedUp is set. With started 3 and lastBackedUp false, step 2 is undone without a
        // backup and steps 1 and 0 with theirs.
        const bool backedUp = ops.at(i).hasBackup() && (i < started - 1 || lastBackedUp);
        QString error;
        if (!ops.at(i).undo(&error, backedUp)) {
            // Each step is still tried after a failure, so one file that cannot be put back does
            // not keep the others from being restored.
            unwindFailed = true;
            unrestored.append(error);
        }
    }
    QStringList lines{translated("The last update could not be undone: %1", "nc").arg(cause)};
    if (!unwindFailed) {
        lines << translated("The installation is unchanged.", "nc");
        QString unsynced;
        // After a complete unwind the restored files are synced before the journal is discarded; a
        // failure of either only adds a line to the message.
        if (!DurableFs::syncFileSystems(journal.directories(), &unsynced) ||
            !journal.discard(&unsynced)) {
            lines << unsynced;
        }
    } else {
        lines << translated("Not everything could be put back: %1. The journal and the backups "
                            "are kept in %2 for the next start.", "nc")
                     .arg(unrestored.join(QStringLiteral("; ")), journal.stateDir());
    }
    told = lines.join(QLatin1Char('\n'));
    log = told;
}

bool UndoRun::finish(Journal& journal)
{
    // The kept version has been used: it goes before anything else can fail, so that it is
    // never put back a second time over what comes later.
    QStringList dirs;
    // Every state directory the record touched, each once, with the journal's directory put first
    // if the record never named it.
    for (const FileOperation& op : record.operations) {
        const QString dir = StateDir::of(op.root);
        if (!dirs.contains(dir)) {
            dirs.append(dir);
        }
    }
    if (!dirs.contains(journal.stateDir())) {
        dirs.prepend(journal.stateDir());
    }
    QString problem;
    QStringList lines;
    if (!PreviousVersion::drop(dirs, &problem)) {
        lines << problem;
    }
    // The record of installed versions, where there is one, says what is installed again.
    if (!VersionRecord::setBack(journal.stateDir(), record.components, &problem)) {
        lines << problem;
    }
    if (!FixScript::run(env.applicationDirPath, fixScriptMs, &problem)) {
        lines << problem;
    }
    // The journal is kept when its commit is not durable.
    if (journal.isCommitDurable() && !journal.discard(&problem)) {
        lines << problem;
    }
    QStringList versions;
    for (const PreviousVersion::Component& c : record.components) {
        // A version not known before the update (not installed, or not recorded) has no number
        // to tell.
        versions << (c.from.isEmpty()
                         ? translated("%1 is back as it was before %2", "nc")
                               .arg(QString::fromUtf8(c.name), QString::fromUtf8(c.to))
                         : translated("%1 %2 is back in place of %3", "nc")
                               .arg(QString::fromUtf8(c.name), QString::fromUtf8(c.from),
                                    QString::fromUtf8(c.to)));
    }
    told = translated("The last update was undone: %1. Please restart Velk instant messenger.", "nc")
               .arg(versions.join(QStringLiteral(", ")));
    // The user sees only the summary in told; the problems of the cleanup go into log.
    log = (QStringList{told} + lines).join(QLatin1Char('\n'));
    // True only when none of the cleanup steps reported a problem.
    return lines.isEmpty();
}

void UndoRun::recordOutcome(Outcome outcome) const
{
    recordUndo(env.userStateDir, env.applicationDirPath, outcome, components(), log);
}

void UndoRun::recordUndo(const QString& userStateDir, const QString& applicationDirPath,
                     Outcome outcome, const QVector<PreviousVersion::Component>& components,
                     const QString& log)
{
    // No user state directory means nothing is recorded: no versions are skipped and no history is
    // written.
    if (userStateDir.isEmpty()) {
        return;
    }
    QList<RunHistory::Component> history;
    const OfferChoices choices(userStateDir, applicationDirPath);
    QString error;
    for (const PreviousVersion::Component& c : components) {
        history.append({QString::fromUtf8(c.name), QString::fromUtf8(c.to),
                        QString::fromUtf8(c.from)});
        // The version taken back is not offered again until a newer one comes.
        if (outcome == Outcome::Undone &&
            !choices.skipVersion({c.project, c.name, c.type, c.to, QDateTime()}, &error)) {
            qWarning("The undone version is not kept as skipped: %s", qPrintable(error));
        }
    }
    const QString word = outcome == Outcome::Undone    ? translated("undone", "nc")
                         : outcome == Outcome::Refused ? translated("undo refused, nothing changed", "nc")
                         : outcome == Outcome::RollbackFailed
                             ? translated("undo failed, rollback failed", "nc")
                             : translated("undo failed, rolled back", "nc");
    // Without components there is nothing to record, so no history entry is written.
    if (!history.isEmpty() &&
        !RunHistory(userStateDir).record(QDateTime::currentDateTimeUtc(), history, word, log, &error)) {
        qWarning("The update history is not kept: %s", qPrintable(error));
    }
}

int UndoRun::exitStatus(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Undone:
        return ExitStatus::Ok;
    case Outcome::NothingKept:
    case Outcome::Refused:
        // Having nothing to go back to and a refused undo share one exit status.
        return ExitStatus::Refused;
    case Outcome::RolledBack:
        return ExitStatus::InstallRolledBack;
    case Outcome::RollbackFailed:
        return ExitStatus::RollbackFailed;
    }
    // Reached only by a value outside the enumeration.
    return ExitStatus::Refused;
}
