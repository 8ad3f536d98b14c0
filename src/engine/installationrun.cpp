#include "installationrun.h"

#include "durablefs.h"
#include "fixscript.h"
#include "journal.h"
#include "promptrelay.h"
#include "recordtext.h"
#include "runlock.h"
#include "runtrace.h"
#include "stopsignals.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

const char* const installFailedLine =
    QT_TRANSLATE_NOOP("translation", "An error occurred while installing updates");

} // namespace

InstallationRun::InstallationRun(const RunEnvironment& env, const QString& workDir,
                                 const QVector<Update*>& updates, int fixScriptMs)
    : relay(env.prompt != nullptr ? std::make_unique<PromptRelay>(env.prompt) : nullptr), env(env),
      workDir(workDir), updates(updates), fixScriptMs(fixScriptMs), lock(env.lock)
{
    // The packages get this environment too, so every question of the run, asked on whatever
    // thread, is put to the user on this one.
    this->env.prompt = relay.get();
}

InstallationRun::~InstallationRun() = default;

void InstallationRun::runOnWorker()
{
    std::unique_ptr<QThread> worker(QThread::create([this] { run(); }));
    worker->setObjectName(QStringLiteral("installation"));
    QObject here;
    bool ended = false;
    // Queued behind every signal the run emitted on the worker, so those have all been
    // delivered when the wait ends.
    connect(
        worker.get(), &QThread::finished, &here, [&ended] { ended = true; }, Qt::QueuedConnection);
    worker->start();
    // Events are processed by hand rather than in a nested event loop: a loop returns at once
    // after the application was told to quit, and the run (and a question it asks this thread)
    // must go on to its end all the same.
    while (!ended) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    worker->wait();
}

bool InstallationRun::lockRoots(QString* errorText)
{
    if (!lock) {
        lock = std::make_shared<RunLock>();
    }
    const QStringList dirs = env.stateDirs();
    for (qsizetype i = 0; i < dirs.size(); ++i) {
        const QString root = QFileInfo(dirs.at(i)).absolutePath();
        // The journal's root must exist; the plug-in directory is locked only when it does.
        if (i > 0 && !QFileInfo::exists(root)) {
            continue;
        }
        if (i == 0 && !QFileInfo::exists(root) && !QDir().mkpath(root)) {
            continue;
        }
        if (lock->acquire(dirs.at(i), errorText) != RunLock::Result::Held) {
            return false;
        }
    }
    return true;
}

void InstallationRun::run()
{
    const int n = updates.count();
    std::optional<StopSignals> stopSignals;
    if (env.handleStopSignals) {
        stopSignals.emplace();
    }
    const QStringList stateDirs = env.stateDirs();
    Journal journal(stateDirs.isEmpty() ? QString() : stateDirs.first());

    // Every package object lives until the run ends: only the object whose install made the
    // backups can put them back.
    std::vector<std::unique_ptr<VelkUpdatePackage>> packages;
    packages.reserve(static_cast<size_t>(n));

    QString lockError;
    const bool locked = lockRoots(&lockError);
    for (int i = 0; i < n; ++i) {
        packages.push_back(std::make_unique<VelkUpdatePackage>(updates.at(i), env));
        VelkUpdatePackage& package = *packages.back();
        package.setJournal(&journal);
        package.setArchiveIndex(i);
        package.setStopCheck([] { return StopSignals::requested(); });
        const QString name = RecordText::utf8(updates.at(i)->getName());

        emit installFile(name);
        log += translated("Installing package %1:",
                          "status information about currently installed package")
                   .arg(name) +
               QLatin1Char('\n');

        QString errorText;
        QStringList fileList;
        if (!locked) {
            env.message(UserPrompt::Kind::Critical, translated("Update", "program update"),
                        lockError);
            errorText = lockError;
        }
        // A package that its set-up refused has already told the user why; installing it
        // would write files into a directory nobody chose.
        RunTrace::mark("package install starting");
        const bool installed = locked && !package.isRefused() &&
                               package.install(workDir, errorText, fileList) &&
                               !StopSignals::requested();
        RunTrace::mark("package install ended");
        if (!installed) {
            if (package.isRefused() && errorText.isEmpty()) {
                errorText = package.getRefusal();
            }
            if (stopSignals) {
                stopped = StopSignals::requested();
            }
            fail(journal, packages, name, errorText);
            if (!stopped) {
                // The tree is back as it was: from here a signal may end the program as usual.
                stopSignals.reset();
                retry = env.prompt != nullptr &&
                        env.prompt->askRetry(
                            translated("Update", "nc"),
                            translated("Failed installing package ", "nc") + name +
                                (errorText.isEmpty() ? QString() : QLatin1Char('\n') + errorText));
            }
            return;
        }

        for (const QString& removed : package.getRemovedFiles()) {
            fileList.append(
                QStringLiteral(" - ") +
                translated("%1 (removed)", "a file that the update removed").arg(removed));
        }
        fileList.sort(Qt::CaseSensitive);
        log += fileList.join(QLatin1Char('\n'));
        log += QLatin1String("\n\n");
        emit installProgress(100 * (i + 1) / n);
    }

    QString why;
    RunTrace::mark("commit starting");
    if (!commit(journal, &why)) {
        env.message(UserPrompt::Kind::Critical, translated("Update", "program update"), why);
        fail(journal, packages, QString(), why);
        return;
    }
    RunTrace::mark("committed");
    packages.clear();
    stopSignals.reset();
    success = true;
    RunTrace::mark("fix script starting");
    runFixScript();
    RunTrace::mark("fix script ended");
    // The record stays until the fix script has ended: a run that dies before that has the
    // script run again at the next start. A commit whose record may not be on disk keeps its
    // backups too, for the next start to finish.
    if (journal.isCommitDurable()) {
        QString left;
        if (!journal.discard(&left)) {
            qWarning("%s", qPrintable(left));
        }
    }
}

bool InstallationRun::commit(Journal& journal, QString* errorText)
{
    // The new files reach the disk before the journal says they are there; a power cut
    // before this point is undone at the next start, one after it kept. Every file system
    // the run changed is synced, a mount point inside the installation included.
    if (!DurableFs::syncFileSystems(journal.directories(), errorText)) {
        return false;
    }
    RunTrace::mark("synced");
    if (StopSignals::requested() || !journal.commit(errorText)) {
        return false;
    }
    if (!journal.isCommitDurable()) {
        log += *errorText + QLatin1Char('\n');
    }
    return true;
}

void InstallationRun::fail(Journal& journal,
                           std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                           const QString& /*name*/, const QString& /*errorText*/)
{
    emit installFile(
        translated("Rollback update", "restoring application to state before installing update"));
    emit installProgress(0);

    // Newest first: when two packages touched the same file, the older package's backup holds
    // the original and has to be put back last.
    const int n = updates.count();
    const int made = int(packages.size());
    QStringList unrestored;
    for (int step = 0; step < n; ++step) {
        const int j = n - 1 - step;
        if (j < made && !packages.at(size_t(j))->unwind(workDir)) {
            unwindFailed = true;
            unrestored += packages.at(size_t(j))->getUnrestored();
        }
        emit installProgress(100 * (step + 1) / n);
    }

    log = translated(installFailedLine, "nc");
    // What was put back reaches the disk before the record of it goes; should either fail,
    // the record and the backups stay for the next start.
    QString unsynced;
    if (!unwindFailed && (!DurableFs::syncFileSystems(journal.directories(), &unsynced) ||
                          !journal.discard(&unsynced))) {
        log += QLatin1Char('\n') + unsynced;
        qWarning("%s", qPrintable(unsynced));
        return;
    }
    if (!unwindFailed) {
        return;
    }
    // The journal and every backup stay: they are the only copy of what could not be put
    // back, and the next start tries again.
    QStringList kept;
    for (const QString& root : journal.roots()) {
        const QString dir = Journal::stateDirOf(root);
        if (!kept.contains(dir)) {
            kept.append(dir);
        }
    }
    const QString detail =
        translated("The backups and the journal of the update are kept in %1. Not restored: %2",
                   "nc")
            .arg(kept.join(QStringLiteral(", ")), unrestored.join(QStringLiteral("; ")));
    log += QLatin1Char('\n') + detail;
    env.message(UserPrompt::Kind::Critical, translated("Update", "nc"),
                translated("An error occurred while rolling back update progress. Software may "
                           "not work properly. Try reinstalling whole application",
                           "nc") +
                    QLatin1Char('\n') + detail);
}

bool InstallationRun::runFixScript()
{
    QString problem;
    if (FixScript::run(env.applicationDirPath, fixScriptMs, &problem)) {
        return true;
    }
    log += problem + QLatin1Char('\n');
    qWarning("%s", qPrintable(problem));
    return false;
}
