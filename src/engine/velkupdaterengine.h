#pragma once

#include "checkstage.h"
#include "downloadcost.h"
#include "downloadstage.h"
#include "estimatestage.h"
#include "installedversions.h"
#include "installstage.h"
#include "packagedownloader.h"
#include "proxyresolver.h"
#include "publisherkeys.h"
#include "removedir.h"
#include "runenvironment.h"
#include "runpackage.h"
#include "verifystage.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

class Update;
class VelkUpdatePackage;

// Carries one update run, the facade over its stages: the update check (CheckStage), the
// estimate of what the download takes (EstimateStage), the download (DownloadStage), the
// verification of the packages (VerifyStage) and the installation (InstallStage). It wires
// them together and carries the run's packages from one stage to the next. It knows no widget:
// it talks to the user through the prompt of its RunEnvironment and to the windows through its
// signals.
class VelkUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };
    Q_ENUM(DownloadState)

    // Waits and bounds of a run; tests shorten them.
    struct Limits
    {
        int clientMs = 30000;      // the client program printing its query
        int connectMs = 30000;     // connecting to the update server
        int writeMs = 30000;       // writing the query
        int readMs = 30000;        // each wait for more of the answer
        int answerTotalMs = 60000; // the whole answer, counted from connecting
        qint64 maxAnswerBytes = 4 * 1024 * 1024;
        int fixScriptMs = 600000; // the client's fix script
    };

    static const char* const defaultServerHost;
    static const quint16 defaultServerPort = 443;
    // The publisher's public keys, in the application directory. When the file exists, every
    // package must carry a valid signature by one of its keys.
    static constexpr const char* publisherKeyFileName = PublisherKeys::fileName;

    explicit VelkUpdaterEngine(const RunEnvironment& env);
    ~VelkUpdaterEngine() override;

    void setServer(const QString& host, quint16 port);
    void setLimits(const Limits& limits);
    // Stall, speed, resumption and size rules of the download; tests shorten them.
    void setDownloadLimits(const PackageDownloader::Limits& limits);

    bool checkUpdates();
    // The user stopped the last check (cancelCheck()); it failed without a message.
    bool isCheckCancelled() const { return check.isCancelled(); }
    // Takes ownership of a ready list of updates in place of a check; for tools and tests
    // that have no update server.
    void adoptUpdates(const QVector<Update*>& list);
    bool updatesAvailable();
    QVector<Update*> getUpdates() const;
    // The updates the last check left out, one line each for the user: their release has not
    // reached this installation yet ("core 2.1 is being released gradually; ..."), or the user
    // skipped them or put them off (see OfferChoices); they are not among getUpdates().
    QStringList getHeldBack() const { return check.heldBack(); }
    // Whether offers the user put off with "remind me later" are held back by the next check:
    // so in runs nobody started by hand (quiet and headless); skipped versions always are.
    void setPostponedHeld(bool held) { check.setPostponedHeld(held); }
    // Whether the offer may be skipped or put off: not when an update of it is critical.
    bool canPutOffOffer() const;
    // Whether an offered update is critical: it cannot wait (for a later day, a skip or a
    // connection that is not metered).
    bool anyCritical() const;
    // The user's "skip this version" and "remind me later" for every update offered now,
    // recorded for this installation. False with the path and the cause in error.
    bool skipOffer(QString* error) const;
    bool postponeOffer(QString* error) const;
    QString getLog() const;
    // After a failed installation: which package, the cause, and what became of the changes,
    // as the user was told; empty otherwise.
    QString getFailure() const { return install.failure(); }
    bool isInstallSucceeded() const { return install.succeeded(); }
    bool isRollbackFailed() const { return install.rollbackFailed(); }
    // In an installation for all users, the administrator's password was not given: nothing
    // was updated.
    bool isNotAuthorized() const { return install.notAuthorized(); }
    // The installation was stopped by SIGTERM, SIGINT or SIGHUP and rolled back.
    bool isStoppedBySignal() const { return install.stoppedBySignal(); }
    // The desktop says the connection is metered (found by start-up before the offer).
    bool isConnectionMetered() const { return connectionMetered; }
    void setConnectionMetered(bool metered) { connectionMetered = metered; }
    DownloadState getState() const;
    QString getWorkDir() const { return workDir; }
    const RunEnvironment& getEnvironment() const { return env; }
    // What the client reported as installed in the query of the last check; offered updates
    // may not go below these versions.
    const InstalledVersions& getInstalledVersions() const { return installed; }
    void setInstalledVersions(const InstalledVersions& versions) { installed = versions; }
    // True when the download ended with error() because a package was refused: unsigned,
    // badly signed, signed for something else, or a downgrade (or the key file is unusable).
    bool isVerificationFailed() const { return verify.hasFailed(); }
    // True when the download ended with error() before it began because an offered "app"
    // package has no usable client installation: -root is missing or names none.
    bool isRootUnusable() const { return rootUnusable; }
    // Without the publisher's key file the packages are installed unchecked: the warning that
    // says so (as packagesUnverified() gives it), or empty when the key file is there.
    QString unverifiedWarning() const { return verify.unverifiedWarning(); }
    // What keeps offered packages from being installed by this run, one paragraph each: an
    // installation for all users, a package whose destination is unknown or unusable.
    // blocked: some package cannot be installed, so downloading would only end in that refusal.
    QStringList installNotes(bool* blocked) const { return install.notes(updates, blocked); }
    // After a download error: whether retryDownload() can go on (a transfer failed), rather
    // than the engine having refused the packages.
    bool canRetryDownload() const { return !downloadFailed && download.hasFailed(); }

    // Works out in the background what the download will take, while the offer is read:
    // the whole packages' sizes first, then, for a package that can be assembled from its
    // entries, its entry index, directory and manifest and a plan against the installed
    // files, all of which the download then takes over instead of fetching them again.
    // downloadEstimated() follows each figure. Nothing is changed and no package is
    // downloaded. Does nothing when it ran already or the download has begun.
    void estimateDownload();
    // By update (as getUpdates()): what each package takes, as far as known.
    QVector<DownloadCost> getDownloadCosts() const;
    // The estimate has ended: what is not known now stays unknown.
    bool isEstimateComplete() const { return estimate.isComplete(); }

signals:
    void downloadProgress(int done);
    void downloadFile(const QString& name);
    void downloadFinished();
    void installProgress(int done);
    void installFile(const QString& name);
    void installFinished();
    // A package failed, before its rollback; package is its description (or its name).
    // Emitted on the installation's worker thread: connect with Qt::DirectConnection to act
    // before the rollback, any other connection is queued.
    void packageFailed(const QString& package, const QString& cause);
    void error(const QString& str);
    // Bytes received and announced over all packages, and the current speed in bytes per
    // second; total is 0 while no size is known.
    void downloadStatus(qint64 received, qint64 total, double bytesPerSecond);
    // The connection of the package name broke or stalled; the download resumes it (try
    // attempt of tries). reason is a short English note for logs.
    void downloadResuming(const QString& name, int attempt, int tries, const QString& reason);
    // True while the update check runs, false when it has ended (before any message).
    void checkActive(bool active);
    // At the start of the download when there is no publisher key file: the packages will be
    // installed without a signature check.
    void packagesUnverified(const QString& warning);
    // A package's signature by the publisher has been checked and fits it.
    void packageVerified(const QString& name);
    // The package name was assembled from its entries: fetched bytes crossed the network
    // where the whole package would have taken whole.
    void packageDifferential(const QString& name, qint64 fetched, qint64 whole);
    // A figure of the estimate came in (getDownloadCosts()), or the estimate ended.
    void downloadEstimated();
    // The package name could not be assembled from its entries and is downloaded whole;
    // reason is a short English note for logs.
    void packageWhole(const QString& name, const QString& reason);

public slots:
    // Ends a running check at once: checkUpdates() returns false and says nothing. Without a
    // check running, nothing happens.
    void cancelCheck();
    void beginDownload();
    void abortDownload();
    // After a download error: fetches what is missing, resuming what is already stored.
    void retryDownload();
    // Installs the downloaded packages on a worker thread and returns when the run has ended
    // and installFinished() has been emitted. Meanwhile this thread's event loop turns (windows
    // repaint; the prompt is asked here), and installFile() and installProgress() arrive in
    // order. A call while a run is going on is ignored.
    void installUpdates();

private:
    // An error of the download stage found by the engine itself (set-up, signatures), told
    // from the event loop like the downloader's own.
    void failDownload(const QString& text);
    // The packages are in: their signatures are checked before anyone hears so.
    void finishDownload();
    // Nothing unverified may stay behind.
    void discardDownload();
    // The run's packages were refused before anything was installed: recorded like a failed
    // installation, and told as a failed download.
    void refuseRun(const QString& text);
    // False, with the reason, when an offered package could never be installed; app: it is
    // the client's own.
    bool allSetUp(QString* reason, bool* app = nullptr) const;
    // The download after its start from the event loop: the keys and versions, then the
    // packages.
    void startDownload();
    // What the installation and the history are told of this run.
    InstallStage::Run installRun() const;
    void connectDownload();
    void connectVerification();
    void connectInstallation();

    // One record per offered package, in the offer's order, made afresh from updates: what
    // the download, the verification and the installation learn of each is kept there.
    void takeOffers();

    QVector<Update*> updates; // the offers, owned; packages refers to them
    RunPackages packages;

    RunEnvironment env;
    Limits limits;
    QString serverHost;
    quint16 serverPort = defaultServerPort;
    QTemporaryDir workDirHolder; // private to this run; removed with the engine
    QString workDir;             // its path with a slash; empty when it could not be made
    bool connectionMetered = false;
    InstalledVersions installed;
    bool rootUnusable = false;

    bool starting = false;          // beginDownload() has run, the download not started yet
    bool downloadCancelled = false; // abortDownload() since the last beginDownload()
    bool downloadFailed = false;    // the engine itself refused the download (set-up, signatures)

    // The stages. The estimate's size queries and attempts and the verification's signature
    // fetch use the transfer pool of the download's downloader, and the download takes over
    // the estimate's attempts: the download is declared before the others so that it is
    // destroyed after them, and the destructor ends the attempts and queries before any stage
    // goes.
    CheckStage check;
    DownloadStage download;
    EstimateStage estimate;
    VerifyStage verify;
    InstallStage install;
};
