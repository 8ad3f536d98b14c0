#pragma once

#include "installedversions.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class InstallationRun;
class Update;

// The installation of a run's packages: the installation run on its worker thread with its
// rollback and fix script, the client's packages of an installation for all users through
// the administrator, the keeping for Retry, and the user's update history.
class InstallStage : public QObject
{
    Q_OBJECT

public:
    // What the earlier stages learnt of the run, as the installation and the history need it.
    struct Run
    {
        QVector<Update*> offers;
        RunPackages packages;
        InstalledVersions installed;
        QString unverified;        // the warning of a run without the publisher's key file
        QStringList downloadNotes; // how each package came, for the history
        QStringList savings;       // what each assembled package saved, for the summary
    };

    // workDir: where the download stored the packages; emptied after the installation.
    InstallStage(const RunEnvironment& env, const QString& workDir) : env(env), workDir(workDir) {}

    void setFixScriptMs(int ms) { fixScriptMs = ms; }

    // Installs the packages of run on a worker thread and returns when the run has ended and
    // installFinished() has been emitted; this thread's event loop turns meanwhile. A call
    // while a run is going on is ignored.
    void install(const Run& run);
    // Appends run to the user's update history (env.userStateDir); a failure's reason follows
    // the outcome on its line.
    void recordHistory(const Run& run, const QString& outcome,
                       const QString& reason = QString()) const;
    // What keeps offers from being installed by this run, one paragraph each; blocked: some
    // package cannot be installed.
    QStringList notes(const QVector<Update*>& offers, bool* blocked) const;

    QString log() const { return runLog; }
    QString failure() const { return failureText; }
    bool succeeded() const { return installSucceeded; }
    bool rollbackFailed() const { return rollbackHasFailed; }
    bool stoppedBySignal() const { return stoppedBySig; }
    bool notAuthorized() const { return administratorNotAuthorized; }

signals:
    void installProgress(int done);
    void installFile(const QString& name);
    void installFinished();
    // Emitted on the installation's worker thread, before the rollback.
    void packageFailed(const QString& package, const QString& cause);

private:
    void runInstallation(const Run& run);
    // The installation's outcome, for the caller's getters and the summary.
    void takeOutcome(const InstallationRun& installation, const Run& run);
    // An installation for all users: the client's packages are installed by the privileged
    // part, after the plug-ins; see install().
    bool installThroughAdministrator(InstallationRun& installation, const RunPackages& packages,
                                     QString* report, QString* errorText);

    RunEnvironment env;
    QString workDir;
    int fixScriptMs = 600000;
    bool installing = false; // install() is waiting for its run

    QString runLog;
    QString failureText;
    bool installSucceeded = false;
    bool rollbackHasFailed = false;
    bool stoppedBySig = false;
    bool retryRequested = false; // the user answered the failure with Retry
    QString privilegedOutcome;   // how the privileged part ended, for the history; empty: none
    bool administratorNotAuthorized = false;
    bool administratorRollbackFailed = false;
};
