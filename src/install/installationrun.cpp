#include "installationrun.h"

#include "durablefs.h"
#include "fixscript.h"
#include "installedrecord.h"
#include "journal.h"
#include "previousversion.h"
#include "promptrelay.h"
#include "recordtext.h"
#include "runlock.h"
#include "runtrace.h"
#include "statedir.h"
#include "stopsignals.h"
#include "treeremover.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

// Removals side by side hide the waits for the disk (see TreeRemover).
const int discardWorkers = 16;

const char* const installFailedLine =
    QT_TRANSLATE_NOOP("translation", "An error occurred while installing updates");

} // namespace

InstallationRun::InstallationRun(const RunEnvironment& env, const QString& workDir,
                                 const RunPackages& packages, int fixScriptMs)
    : relay(env.prompt != nullptr ? std::make_unique<PromptRelay>(env.prompt) : nullptr), env(env),
      held(relay.get()), packageEnv(env), workDir(workDir), runPackages(packages),
      fixScriptMs(fixScriptMs), lock(env.lock)
{
    // Every question of the run, asked on whatever thread, is put to the user on this one.
    this->env.prompt = relay.get();
    packageEnv.prompt = &held;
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
    std::optional<StopSignals> stopSignals;
    if (env.handleStopSignals) {
        stopSignals.emplace();
    }
    const QStringList stateDirs = env.stateDirs();
    Journal journal(stateDirs.isEmpty() ? QString() : stateDirs.first());
    recordsRead.clear(); // a record read for an earlier run may be out of date

    // Every package object lives until the run ends: only the object whose install made the
    // backups can put them back.
    std::vector<std::unique_ptr<VelkUpdatePackage>> packages;
    if (!installPackages(journal, packages, stopSignals) ||
        !runFinalStep(journal, packages, stopSignals)) {
        return;
    }

    if (!discardedBeforeCommit.isEmpty()) {
        TreeRemover::clearBelow(discardedBeforeCommit, discardWorkers);
        RunTrace::mark("archives discarded");
    }
    QString why;
    RunTrace::mark("commit starting");
    if (!commit(journal, &why)) {
        fail(journal, packages, QString(), why);
        // No question follows this one: the failure is told here.
        env.message(UserPrompt::Kind::Critical, translated("Update", "program update"),
                    failureText);
        return;
    }
    RunTrace::mark("committed");
    recordInstalled(packages);
    RunTrace::mark("installed files recorded");
    packages.clear();
    stopSignals.reset();
    success = true;
    RunTrace::mark("fix script starting");
    if (runsFixScript) {
        runFixScript();
    }
    RunTrace::mark("fix script ended");
    // The record stays until the fix script has ended: a run that dies before that has the
    // script run again at the next start. A commit whose record may not be on disk keeps its
    // backups too, for the next start to finish.
    if (journal.isCommitDurable()) {
        keepOrDiscard(journal);
    }
}

void InstallationRun::keepOrDiscard(Journal& journal)
{
    QVector<PreviousVersion::Component> components;
    for (const RunPackage& package : qAsConst(runPackages)) {
        const PackageIdentity& id = package.identity;
        components.append(
            {id.project, id.name, id.type, installed.versionOf(id.project, id.name, id.type),
             id.version});
    }
    QString note;
    const bool gone = PreviousVersion::keep(journal, components, &note, keepReserve);
    if (!note.isEmpty()) {
        // The user learns it with the report: an undo asked for later will not find it.
        log += note + QLatin1Char('\n');
    }
    if (!gone) {
        qWarning("%s", qPrintable(note));
    }
}

// Installs the packages in list order; false when one failed, and the run is then undone.
bool InstallationRun::installPackages(Journal& journal,
                                      std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                                      std::optional<StopSignals>& stopSignals)
{
    const int n = runPackages.count();
    packages.reserve(static_cast<size_t>(n));

    QString lockError;
    const bool locked = lockRoots(&lockError);
    for (int i = 0; i < n; ++i) {
        const RunPackage& runPackage = runPackages.at(i);
        packages.push_back(std::make_unique<VelkUpdatePackage>(runPackage, packageEnv));
        VelkUpdatePackage& package = *packages.back();
        package.setJournal(&journal);
        package.setStopCheck([] { return StopSignals::requested(); });
        if (locked) {
            startReadingRecord(QDir::cleanPath(package.getTargetDir()));
        }
        const QString name = runPackage.name();
        const QString description = runPackage.offer != nullptr
                                        ? RecordText::utf8(runPackage.offer->getDescription())
                                        : QString();
        const QString label = description.isEmpty() ? name : description;

        emit installFile(name);
        log += translated("Installing package %1:",
                          "status information about currently installed package")
                   .arg(name) +
               QLatin1Char('\n');

        QString errorText;
        QStringList fileList;
        if (!locked) {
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
            fail(journal, packages, label, errorText, package.getFailureCause());
            if (!stopped) {
                // The tree is back as it was: from here a signal may end the program as usual.
                stopSignals.reset();
                retry = env.prompt != nullptr &&
                        env.prompt->askRetry(translated("Update", "nc"), failureText);
            } else if (unwindFailed) {
                env.message(UserPrompt::Kind::Critical, translated("Update", "nc"), failureText);
            }
            return false;
        }

        // A package that went in has nothing to tell; should it have said something all the
        // same, it is not swallowed.
        for (const QString& text : held.take()) {
            env.message(UserPrompt::Kind::Warning, translated("Update", "program update"), text);
        }
        for (const QString& removed : package.getRemovedFiles()) {
            fileList.append(
                QStringLiteral(" - ") +
                translated("%1 (removed)", "a file that the update removed").arg(removed));
        }
        fileList.sort(Qt::CaseSensitive);
        log += fileList.join(QLatin1Char('\n'));
        log += QLatin1String("\n\n");
        emit installProgress(100 * (i + 1) / qMax(n, progressTotal));
    }
    return true;
}

// The step that the caller runs after the last package; false when it failed, and the run is
// then undone.
bool InstallationRun::runFinalStep(Journal& journal,
                                   std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                                   std::optional<StopSignals>& stopSignals)
{
    if (!finalStep) {
        return true;
    }
    QString stepReport;
    QString stepError;
    bool offerRetry = true;
    if (!finalStep(&stepReport, &stepError, &offerRetry)) {
        fail(journal, packages, QString(), stepError);
        stopSignals.reset();
        if (offerRetry) {
            retry = env.prompt != nullptr &&
                    env.prompt->askRetry(translated("Update", "nc"), failureText);
        } else {
            env.message(UserPrompt::Kind::Information, translated("Update", "nc"), failureText);
        }
        return false;
    }
    log += stepReport;
    finalStepDone = true;
    return true;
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
    // Once a final step has installed its part for good, a stop no longer undoes this run's
    // own: one run stays all or nothing.
    if ((StopSignals::requested() && !finalStepDone) || !journal.commit(errorText)) {
        return false;
    }
    if (!journal.isCommitDurable()) {
        log += *errorText + QLatin1Char('\n');
    }
    return true;
}

// After the commit, while the journal is still there: a crash while the record is written leaves
// the earlier record or the new one, and either is safe, since a file that changed since its
// entry was written no longer matches it.
// The record is read beside the installation, which does not touch it; the run's lock keeps
// every other writer away until the run has ended.
void InstallationRun::startReadingRecord(const QString& root)
{
    if (recordsRead.count(root) != 0) {
        return;
    }
    try {
        recordsRead[root] =
            std::async(std::launch::async, [root] { return InstalledRecord::load(root); });
    } catch (const std::system_error&) {
        recordsRead.erase(root); // read when it is needed
    }
}

InstalledRecord InstallationRun::readRecord(const QString& root)
{
    const auto reading = recordsRead.find(root);
    if (reading == recordsRead.end() || !reading->second.valid()) {
        return InstalledRecord::load(root);
    }
    return reading->second.get();
}

void InstallationRun::recordInstalled(
    const std::vector<std::unique_ptr<VelkUpdatePackage>>& packages)
{
    const qint64 now = InstalledRecord::clockNs();
    QStringList roots;
    QHash<QString, InstalledRecord> records;
    QSet<QString> changed;
    for (size_t i = 0; i < packages.size(); ++i) {
        const VelkUpdatePackage& package = *packages.at(i);
        const QString root = QDir::cleanPath(package.getTargetDir());
        if (!records.contains(root)) {
            roots.append(root);
            records.insert(root, readRecord(root));
        }
        InstalledRecord& record = records[root];
        const QHash<QString, QByteArray>& known = runPackages.at(int(i)).knownContent;
        const QHash<QString, FileStamp>& placed = package.getPlacedStamps();
        for (const FileOperation& op : package.getOperations()) {
            if (op.kind == FileOperation::Kind::MakeDir) {
                continue;
            }
            const auto stamp = placed.constFind(op.relative);
            const QByteArray hash = op.kind == FileOperation::Kind::Remove || stamp == placed.cend()
                                        ? QByteArray()
                                        : known.value(op.relative);
            if (hash.isEmpty()) {
                record.forget(op.relative);
            } else {
                record.note(op.relative, hash, now, &*stamp);
            }
            changed.insert(root);
        }
        const QHash<QString, FileStamp>& kept = runPackages.at(int(i)).inPlace;
        for (const QString& relative : package.getLeftInPlace()) {
            const auto stamp = kept.constFind(relative);
            record.note(relative, known.value(relative), now,
                        stamp == kept.cend() ? nullptr : &*stamp);
            changed.insert(root);
        }
    }
    for (const QString& root : std::as_const(roots)) {
        const InstalledRecord& record = records.value(root);
        // A run that knows nothing of its files and had no record to correct writes none.
        if (!changed.contains(root) ||
            (record.isEmpty() &&
             !QFileInfo::exists(InstalledRecord::fileIn(StateDir::of(root))))) {
            continue;
        }
        QString why;
        if (!record.save(&why)) {
            log += why + QLatin1Char('\n');
            qWarning("%s", qPrintable(why));
        }
    }
}

void InstallationRun::fail(Journal& journal,
                           std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                           const QString& package, const QString& errorText,
                           const FailureCause& cause)
{
    // The package's own messages name the file and the cause; the error text repeats one of
    // them or adds the last word.
    QStringList causes = held.take();
    if (!errorText.isEmpty() && !causes.join(QLatin1Char('\n')).contains(errorText)) {
        causes.append(errorText);
    }
    emit packageFailed(package, causes.join(QLatin1Char('\n')));
    reason = causes.join(QStringLiteral("; "));

    emit installFile(
        translated("Rollback update", "restoring application to state before installing update"));
    emit installProgress(0);

    // Newest first: when two packages touched the same file, the older package's backup holds
    // the original and has to be put back last.
    const int n = runPackages.count();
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
    // Whatever the unwinding said is part of what happened to the changes.
    const QStringList unwindMessages = held.take();

    QStringList told;
    told << (package.isEmpty() ? translated(installFailedLine, "nc")
                               : translated("Failed installing package ", "nc") + package);
    told += causes;
    if (!unwindFailed) {
        told << translated("The update was undone and the client is unchanged.", "nc");
        // What was put back reaches the disk before the record of it goes; should either fail,
        // the record and the backups stay for the next start.
        QString unsynced;
        if (!DurableFs::syncFileSystems(journal.directories(), &unsynced) ||
            !journal.discard(&unsynced)) {
            told << unsynced;
            qWarning("%s", qPrintable(unsynced));
        }
        // Last, where the eye ends: what the user can do about it before trying again.
        if (cause.isKnown()) {
            told << cause.nextStep();
        }
    } else {
        // The journal and every backup stay: they are the only copy of what could not be put
        // back, and the next start tries again.
        QStringList kept;
        for (const QString& root : journal.roots()) {
            const QString dir = StateDir::of(root);
            if (!kept.contains(dir)) {
                kept.append(dir);
            }
        }
        told << translated("An error occurred while rolling back update progress. Software may "
                           "not work properly. Try reinstalling whole application",
                           "nc")
             << translated("The backups and the journal of the update are kept in %1. Not "
                           "restored: %2",
                           "nc")
                    .arg(kept.join(QStringLiteral(", ")), unrestored.join(QStringLiteral("; ")));
        told += unwindMessages;
    }
    failureText = told.join(QLatin1Char('\n'));
    log = package.isEmpty() ? failureText
                            : translated(installFailedLine, "nc") + QLatin1Char('\n') + failureText;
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
