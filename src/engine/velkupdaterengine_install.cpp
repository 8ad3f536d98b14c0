#include "velkupdaterengine.h"

#include "installationrun.h"
#include "keptpackages.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "runhistory.h"
#include "runlock.h"
#include "runtrace.h"
#include "systeminstall.h"
#include "treeremover.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <iterator>

namespace {

// The packages that are not the client's own.
RunPackages pluginsOf(const RunPackages& packages)
{
    RunPackages plugins;
    std::copy_if(packages.cbegin(), packages.cend(), std::back_inserter(plugins),
                 [](const RunPackage& package) { return !package.isClient(); });
    return plugins;
}

// How the run ended, in the words of the history.
QString historyOutcome(const InstallationRun& run, const QString& privilegedOutcome)
{
    return !privilegedOutcome.isEmpty() && !run.succeeded() && !run.rollbackFailed()
               ? privilegedOutcome
           : run.succeeded() ? QStringLiteral("installed")
           : run.stoppedBySignal()
               ? (run.rollbackFailed() ? QStringLiteral("stopped, rollback failed")
                                       : QStringLiteral("stopped, rolled back"))
           : run.rollbackFailed() ? QStringLiteral("failed, rollback failed")
                                  : QStringLiteral("failed, rolled back");
}

} // namespace

void VelkUpdaterEngine::installUpdates()
{
    // The event loop turns while the run goes on, and a second run must not start from it.
    if (installing) {
        return;
    }
    installing = true;
    RunTrace::mark("installation starting");
    // In an installation for all users this run installs the plug-ins, as the user, and the
    // privileged part the client's own packages, as its last step: one run, all or nothing.
    // A run of plug-ins alone needs no password, but its journal cannot go into an
    // installation the user cannot write either.
    const bool systemWide = SystemInstall::access(env) != SystemInstall::Access::Own;
    const bool throughAdministrator = systemWide && SystemInstall::touchesInstallation(updates);
    RunEnvironment runEnv = env;
    RunPackages runPackages = packages;
    if (systemWide) {
        // Without -root the run keeps its journal in the user's own plug-in directory.
        runEnv.installationDir.clear();
        runPackages = pluginsOf(packages);
    }
    privilegedOutcome.clear();
    administratorNotAuthorized = false;
    administratorRollbackFailed = false;
    InstallationRun run(runEnv, workDir, runPackages, limits.fixScriptMs);
    run.setDiscardedBeforeCommit(workDir + PackagePaths::archiveDirName());
    run.setInstalledVersions(installed);
    if (throughAdministrator) {
        run.setProgressTotal(updates.size());
        run.setRunsFixScript(false);
        run.setFinalStep([this, &run](QString* report, QString* errorText, bool* offerRetry) {
            const bool installed = installThroughAdministrator(run, report, errorText);
            // Cancelling the password dialog was the user's answer already.
            *offerRetry = !administratorNotAuthorized;
            return installed;
        });
    }
    // The run emits on its worker thread; its signals reach this thread's receivers in order.
    connect(&run, &InstallationRun::installFile, this, &VelkUpdaterEngine::installFile,
            Qt::QueuedConnection);
    connect(&run, &InstallationRun::installProgress, this, &VelkUpdaterEngine::installProgress,
            Qt::QueuedConnection);
    connect(&run, &InstallationRun::packageFailed, this, &VelkUpdaterEngine::packageFailed,
            Qt::DirectConnection);
    run.runOnWorker();
    RunTrace::mark("installation run ended");
    // Nothing more is installed by this run: another updater may go on while the summary is
    // open (a failed rollback left its journal, which the next start undoes).
    if (env.lock) {
        env.lock->release();
    }

    log = run.report();
    // What the packages assembled from their entries saved, for the summary and the history.
    if (!savings.isEmpty()) {
        if (!log.isEmpty() && !log.endsWith(QLatin1Char('\n'))) {
            log += QLatin1Char('\n');
        }
        log += savings.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    failure = run.failure();
    recordHistory(historyOutcome(run, privilegedOutcome), run.failureReason());
    installSucceeded = run.succeeded();
    rollbackFailed = run.rollbackFailed() || administratorRollbackFailed;
    stoppedBySignal = run.stoppedBySignal();
    emit installFinished();
    RunTrace::mark("result reported");
    if (run.retryRequested()) {
        // Verified and unchanged, the packages serve the updater that Retry starts.
        QString keepError;
        if (!KeptPackages(keptDir()).keep(packages, &keepError)) {
            qWarning("A package is downloaded again on Retry: %s", qPrintable(keepError));
        }
    }
    removeDir(workDir);
    RunTrace::mark("working directory emptied");

    if (run.retryRequested()) {
        if (env.startDetached) {
            // The same arguments the updater was started with, without its own path.
            env.startDetached(env.applicationFilePath, env.arguments.mid(1));
        }
    }
    // Asked for once the run has finished talking to the user: quitting ends every further
    // box at once.
    if (rollbackFailed || stoppedBySignal || run.retryRequested()) {
        env.requestQuit();
    }
    installing = false;
}

QString VelkUpdaterEngine::keptDir() const
{
    return env.userStateDir.isEmpty() ? QString() : env.userStateDir + QStringLiteral("/kept");
}

void VelkUpdaterEngine::recordHistory(const QString& outcome, const QString& reason) const
{
    if (env.userStateDir.isEmpty()) {
        return;
    }
    QList<RunHistory::Component> components;
    for (const Update* update : updates) {
        const QByteArray project = QByteArray::fromStdString(update->getProject());
        const QByteArray name = QByteArray::fromStdString(update->getName());
        const QByteArray type = QByteArray::fromStdString(update->getType());
        components.append({RecordText::utf8(update->getName()),
                           QString::fromUtf8(installed.versionOf(project, name, type)),
                           RecordText::utf8(update->getVersion())});
    }
    const QString unverified = unverifiedWarning();
    // The details as the summary shows them; a run refused before it installed has only its
    // reason to show.
    const QString told = log.isEmpty() ? reason : log;
    QString details = unverified.isEmpty() ? told : unverified + QLatin1String("\n\n") + told;
    // How each package came: assembled from its entries, or downloaded whole and why.
    if (!downloadNotes.isEmpty()) {
        details += QLatin1String("\n\n") + downloadNotes.join(QLatin1Char('\n'));
    }
    QString error;
    // The history keeps one line a component: the reason's line breaks become blanks there.
    const QString line = reason.isEmpty() ? outcome : outcome + QLatin1String(": ") + reason;
    if (!RunHistory(env.userStateDir)
             .record(QDateTime::currentDateTimeUtc(), components, line, details, &error)) {
        qWarning("The update history is not kept: %s", qPrintable(error));
    }
}

void removeDir(const QString& path)
{
    // Removing a directory, or the last name of a file, can wait for the disk (see TreeRemover);
    // the working directory holds the archives, the unpacked files of every package and, after
    // a killed run, whatever it left. Removals side by side hide most of those waits.
    const int workers = 16;
    TreeRemover::clearBelow(path, workers);
}

QStringList VelkUpdaterEngine::installNotes(bool* blocked) const
{
    QStringList notes;
    *blocked = false;
    bool needsAdministrator = false;
    const QString administrator =
        SystemInstall::offerNote(env, getUpdates(), false, &needsAdministrator);
    if (!administrator.isEmpty()) {
        notes << administrator;
        *blocked = *blocked || needsAdministrator;
    }
    const bool rootGiven = !env.installationDir.isEmpty();
    bool clientNoted = false;
    for (const Update* update : getUpdates()) {
        QString reason;
        if (VelkUpdatePackage::checkSetUp(*update, env, &reason)) {
            continue;
        }
        *blocked = true;
        if (RecordText::utf8(update->getType()) == QLatin1String("app") && !rootGiven) {
            if (!clientNoted) {
                notes << QCoreApplication::translate(
                    "translation",
                    "The Velk client itself cannot be updated from here, because this updater "
                    "was not started by the client and does not know where the client is "
                    "installed. Please check for updates from the Velk client.",
                    "nc");
                clientNoted = true;
            }
        } else {
            notes << reason;
        }
    }
    return notes;
}
