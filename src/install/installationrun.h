#pragma once

#include "failurecause.h"
#include "filestamp.h"
#include "heldmessages.h"
#include "installedrecord.h"
#include "installedversions.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class Journal;
class StopSignals;
class VelkUpdatePackage;

class PromptRelay;

// One installation run: the packages in list order under one journal, the commit (new files
// durable, then the journal marked done), the rollback newest first, the Retry/Abort question
// and the fix script. It knows no widget: it talks to the user through the prompt of its
// environment, always on the thread that created the run, and reports progress through its
// signals.
class InstallationRun : public QObject
{
    Q_OBJECT

public:
    // Installs packages in their order: each from its archive, leaving its inPlace files as
    // they stand; once the run has committed, the record of installed files names the files
    // whose content the package knows (knownContent) with their state, so that the next
    // update need not read them. Files of a package whose content is not known are dropped
    // from it.
    InstallationRun(const RunEnvironment& env, const QString& workDir,
                    const RunPackages& packages, int fixScriptMs);
    ~InstallationRun() override;

    // The whole run on a worker thread of its own. The calling thread turns its event loop
    // until the worker has ended, so that its windows repaint and its prompt can answer; the
    // signals reach that thread's receivers queued, in the order they were emitted, and all
    // of them before this returns. A quit asked for meanwhile does not cut the run short: half
    // an installation is worse than a late quit.
    void runOnWorker();
    // The whole run on the calling thread.
    void run();

    // A last part of the installation made elsewhere (by the privileged part, in an
    // installation for all users), after every package of this run went in and before the
    // commit: when it fails, errorText says why and this run's packages are rolled back as for
    // a failed package, with the Retry/Abort question unless the step clears offerRetry (the
    // user chose not to go on: then the outcome is only told). Its report follows theirs.
    // Called on the thread that runs the installation.
    using FinalStep = std::function<bool(QString* report, QString* errorText, bool* offerRetry)>;
    void setFinalStep(FinalStep step) { finalStep = std::move(step); }
    // The number of packages the progress counts, when the final step installs more than
    // this run's own: the run's packages then fill only their share of the bar.
    void setProgressTotal(int total) { progressTotal = total; }
    // False: the fix script is not run by this run (the final step ran it).
    void setRunsFixScript(bool runs) { runsFixScript = runs; }
    // A directory that nothing needs once every package is in (the downloaded archives): it
    // is emptied before the commit, so that syncing its file system does not write to disk
    // what is thrown away a moment later. A failed commit asks no Retry that could use it.
    void setDiscardedBeforeCommit(const QString& dir) { discardedBeforeCommit = dir; }

    // What the client reported as installed before the run: the versions an undo of the run
    // goes back to.
    void setInstalledVersions(const InstalledVersions& versions) { installed = versions; }
    // How much room the installation's file system must keep free for the backups of a
    // committed run to be kept for an undo; negative: FreeSpace::reserve. Tests set it.
    void setKeepReserve(qint64 bytes) { keepReserve = bytes; }

    bool succeeded() const { return success; }
    bool rollbackFailed() const { return unwindFailed; }
    // Stopped by SIGTERM, SIGINT or SIGHUP, and rolled back.
    bool stoppedBySignal() const { return stopped; }
    // The user answered Retry.
    bool retryRequested() const { return retry; }
    const QString& report() const { return log; }
    // After a failure: what failed, the cause and what became of the changes, as the user was
    // told it; empty after success.
    const QString& failure() const { return failureText; }
    // After a failure: its cause alone, on one line, for records; empty after success.
    const QString& failureReason() const { return reason; }

signals:
    // A package failed (package is its description, or its name), before the rollback starts.
    // Emitted on the thread that runs the installation.
    void packageFailed(const QString& package, const QString& cause);
    void installFile(const QString& name);
    void installProgress(int done);

private:
    bool lockRoots(QString* errorText);
    bool installPackages(Journal& journal,
                         std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                         std::optional<StopSignals>& stopSignals);
    bool runFinalStep(Journal& journal, std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
                      std::optional<StopSignals>& stopSignals);
    bool commit(Journal& journal, QString* errorText);
    void recordInstalled(const std::vector<std::unique_ptr<VelkUpdatePackage>>& packages);
    void startReadingRecord(const QString& root);
    InstalledRecord readRecord(const QString& root);
    void fail(Journal& journal, std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
              const QString& package, const QString& errorText,
              const FailureCause& cause = FailureCause());
    bool runFixScript();
    // After a committed run: its backups kept as the previous version, or removed.
    void keepOrDiscard(Journal& journal);

    // Created before env, which then talks through it.
    std::unique_ptr<PromptRelay> relay;
    RunEnvironment env;
    // What the packages say is held and told with the failure, once.
    HeldMessages held;
    RunEnvironment packageEnv;
    QString workDir;
    RunPackages runPackages;
    // The records of installed files, by root, read while the packages are installed.
    std::map<QString, std::future<InstalledRecord>> recordsRead;
    int fixScriptMs;
    FinalStep finalStep;
    QString discardedBeforeCommit;
    bool runsFixScript = true;
    int progressTotal = 0;
    InstalledVersions installed;
    qint64 keepReserve = -1;
    bool finalStepDone = false;
    std::shared_ptr<RunLock> lock;
    QString log;
    QString failureText;
    QString reason;
    bool success = false;
    bool unwindFailed = false;
    bool stopped = false;
    bool retry = false;
};
