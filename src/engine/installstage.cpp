#include "installstage.h"

#include "filehash.h"
#include "installationrun.h"
#include "keptpackages.h"
#include "packagepaths.h"
#include "privilegedpart.h"
#include "recordtext.h"
#include "removedir.h"
#include "runhistory.h"
#include "runlock.h"
#include "runtrace.h"
#include "systeminstall.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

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

void InstallStage::install(const Run& run)
{
    // The event loop turns while the run goes on, and a second run must not start from it.
    if (installing) {
        return;
    }
    installing = true;
    RunTrace::mark("installation starting");
    runInstallation(run);
    emit installFinished();
    RunTrace::mark("result reported");
    if (retryRequested) {
        // Verified and unchanged, the packages serve the updater that Retry starts.
        QString keepError;
        if (!KeptPackages::of(env).keep(run.packages, &keepError)) {
            qWarning("A package is downloaded again on Retry: %s", qPrintable(keepError));
        }
    }
    removeDir(workDir);
    RunTrace::mark("working directory emptied");

    if (retryRequested && env.startDetached) {
        // The same arguments the updater was started with, without its own path.
        env.startDetached(env.applicationFilePath, env.arguments.mid(1));
    }
    // Asked for once the run has finished talking to the user: quitting ends every further
    // box at once.
    if (rollbackHasFailed || stoppedBySig || retryRequested) {
        env.requestQuit();
    }
    installing = false;
}

void InstallStage::runInstallation(const Run& run)
{
    // In an installation for all users this run installs the plug-ins, as the user, and the
    // privileged part the client's own packages, as its last step: one run, all or nothing.
    // A run of plug-ins alone needs no password, but its journal cannot go into an
    // installation the user cannot write either.
    const bool systemWide = SystemInstall::access(env) != SystemInstall::Access::Own;
    const bool throughAdministrator = systemWide && SystemInstall::touchesInstallation(run.offers);
    RunEnvironment runEnv = env;
    RunPackages runPackages = run.packages;
    if (systemWide) {
        // Without -root the run keeps its journal in the user's own plug-in directory.
        runEnv.installationDir.clear();
        runPackages = pluginsOf(run.packages);
    }
    privilegedOutcome.clear();
    administratorNotAuthorized = false;
    administratorRollbackFailed = false;
    InstallationRun installation(runEnv, workDir, runPackages, fixScriptMs);
    installation.setDiscardedBeforeCommit(workDir + PackagePaths::archiveDirName());
    installation.setInstalledVersions(run.installed);
    if (throughAdministrator) {
        installation.setProgressTotal(run.offers.size());
        installation.setRunsFixScript(false);
        installation.setFinalStep(
            [this, &installation, &run](QString* report, QString* errorText, bool* offerRetry) {
                const bool installed =
                    installThroughAdministrator(installation, run.packages, report, errorText);
                // Cancelling the password dialog was the user's answer already.
                *offerRetry = !administratorNotAuthorized;
                return installed;
            });
    }
    // The run emits on its worker thread; its signals reach this thread's receivers in order.
    connect(&installation, &InstallationRun::installFile, this, &InstallStage::installFile,
            Qt::QueuedConnection);
    connect(&installation, &InstallationRun::installProgress, this, &InstallStage::installProgress,
            Qt::QueuedConnection);
    connect(&installation, &InstallationRun::packageFailed, this, &InstallStage::packageFailed,
            Qt::DirectConnection);
    installation.runOnWorker();
    RunTrace::mark("installation run ended");
    // Nothing more is installed by this run: another updater may go on while the summary is
    // open (a failed rollback left its journal, which the next start undoes).
    if (env.lock) {
        env.lock->release();
    }
    takeOutcome(installation, run);
}

void InstallStage::takeOutcome(const InstallationRun& installation, const Run& run)
{
    runLog = installation.report();
    // What the packages assembled from their entries saved, for the summary and the history.
    if (!run.savings.isEmpty()) {
        if (!runLog.isEmpty() && !runLog.endsWith(QLatin1Char('\n'))) {
            runLog += QLatin1Char('\n');
        }
        runLog += run.savings.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    failureText = installation.failure();
    recordHistory(run, historyOutcome(installation, privilegedOutcome),
                  installation.failureReason());
    installSucceeded = installation.succeeded();
    rollbackHasFailed = installation.rollbackFailed() || administratorRollbackFailed;
    stoppedBySig = installation.stoppedBySignal();
    retryRequested = installation.retryRequested();
}

void InstallStage::recordHistory(const Run& run, const QString& outcome,
                                 const QString& reason) const
{
    if (env.userStateDir.isEmpty()) {
        return;
    }
    QList<RunHistory::Component> components;
    for (const Update* update : run.offers) {
        const QByteArray project = QByteArray::fromStdString(update->getProject());
        const QByteArray name = QByteArray::fromStdString(update->getName());
        const QByteArray type = QByteArray::fromStdString(update->getType());
        components.append({RecordText::utf8(update->getName()),
                           QString::fromUtf8(run.installed.versionOf(project, name, type)),
                           RecordText::utf8(update->getVersion())});
    }
    // The details as the summary shows them; a run refused before it installed has only its
    // reason to show.
    const QString told = runLog.isEmpty() ? reason : runLog;
    QString details =
        run.unverified.isEmpty() ? told : run.unverified + QLatin1String("\n\n") + told;
    // How each package came: assembled from its entries, or downloaded whole and why.
    if (!run.downloadNotes.isEmpty()) {
        details += QLatin1String("\n\n") + run.downloadNotes.join(QLatin1Char('\n'));
    }
    QString error;
    // The history keeps one line a component: the reason's line breaks become blanks there.
    const QString line = reason.isEmpty() ? outcome : outcome + QLatin1String(": ") + reason;
    if (!RunHistory(env.userStateDir)
             .record(QDateTime::currentDateTimeUtc(), components, line, details, &error)) {
        qWarning("The update history is not kept: %s", qPrintable(error));
    }
}

QStringList InstallStage::notes(const QVector<Update*>& offers, bool* blocked) const
{
    QStringList notes;
    *blocked = false;
    bool needsAdministrator = false;
    const QString administrator = SystemInstall::offerNote(env, offers, false, &needsAdministrator);
    if (!administrator.isEmpty()) {
        notes << administrator;
        *blocked = *blocked || needsAdministrator;
    }
    const bool rootGiven = !env.installationDir.isEmpty();
    bool clientNoted = false;
    for (const Update* update : offers) {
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

// The client's own packages are installed by the updater itself, started as root through
// pkexec in its privileged mode, which trusts nothing of the user's and checks every package
// again from its own copy.
bool InstallStage::installThroughAdministrator(InstallationRun& installation,
                                               const RunPackages& packages, QString* report,
                                               QString* errorText)
{
    RunPackages clientPackages;
    for (RunPackage package : packages) {
        if (!package.isClient()) {
            continue;
        }
        if (package.archivePath.isEmpty()) {
            *errorText = package.archiveProblem;
            return false;
        }
        // The signature goes beside its archive for the privileged part to copy; without the
        // publisher's keys there is none, and the privileged part refuses.
        const QString signaturePath = PrivilegedPart::signatureFileOf(package);
        QFile signature(signaturePath);
        if (!signature.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            signature.write(package.signature) != package.signature.size() || !signature.flush()) {
            *errorText =
                QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                    .arg(signaturePath, signature.errorString());
            return false;
        }
        if (package.sha256.isEmpty()) {
            // Unverified (no key file here): the privileged part refuses it with the cause.
            package.sha256 = FileHash::sha256Hex(package.archivePath);
        }
        clientPackages.append(package);
    }

    PrivilegedPart part;
    // Called on the installation's thread, like the run's own signals.
    part.onFile = [&installation](const QString& name) { emit installation.installFile(name); };
    // Its packages fill the rest of the bar, after the plug-ins' share.
    const int before =
        100 * (packages.size() - clientPackages.size()) / qMax(1, int(packages.size()));
    part.onProgress = [&installation, before](int percent) {
        emit installation.installProgress(before + (100 - before) * percent / 100);
    };
    const QString updater = QFileInfo(env.applicationFilePath).canonicalFilePath();
    const QString installationDir =
        QFileInfo(SystemInstall::installationDir(env)).canonicalFilePath();
    const PrivilegedPart::Outcome outcome =
        part.run(SystemInstall::pkexecPath(), updater, installationDir, clientPackages);
    switch (outcome) {
    case PrivilegedPart::Outcome::Installed:
        *report = part.report();
        privilegedOutcome.clear();
        return true;
    case PrivilegedPart::Outcome::NotAuthorized:
        privilegedOutcome = QStringLiteral("not updated, no administrator's password");
        break;
    case PrivilegedPart::Outcome::Refused:
        privilegedOutcome = QStringLiteral("not updated, refused by the administrator's part");
        break;
    case PrivilegedPart::Outcome::RollbackFailed:
        privilegedOutcome = QStringLiteral("failed, administrator's rollback failed");
        break;
    case PrivilegedPart::Outcome::RolledBack:
    case PrivilegedPart::Outcome::Broken:
        privilegedOutcome.clear();
        break;
    }
    administratorNotAuthorized = outcome == PrivilegedPart::Outcome::NotAuthorized;
    administratorRollbackFailed = outcome == PrivilegedPart::Outcome::RollbackFailed;
    *errorText = part.failure();
    return false;
}
