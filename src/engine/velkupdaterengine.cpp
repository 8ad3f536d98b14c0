#include "velkupdaterengine.h"

#include "keptpackages.h"
#include "offerchoices.h"
#include "recordtext.h"
#include "runtrace.h"
#include "update.h"
#include "updatechecker.h"
#include "velkupdatepackage.h"
#include "workdirowner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

// The one place that names the production update server; -server overrides it.
const char* const VelkUpdaterEngine::defaultServerHost = "updates.velk.example";

VelkUpdaterEngine::VelkUpdaterEngine(const RunEnvironment& env)
    : QObject(nullptr), env(env), serverHost(QString::fromLatin1(defaultServerHost)),
      workDirHolder(
          (WorkDirOwner::removeAbandoned(
               QStandardPaths::writableLocation(QStandardPaths::TempLocation),
               QStringLiteral("vupdates")),
           WorkDirOwner::templateFor(QStandardPaths::writableLocation(QStandardPaths::TempLocation),
                                     QStringLiteral("vupdates")))),
      // A directory of our own (unique name, owner-only): nobody else can plant links in it
      // or swap a package between download and install.
      workDir(workDirHolder.isValid() ? workDirHolder.path() + QLatin1Char('/') : QString()),
      check(env), download(env, workDir), estimate(env, workDir), verify(env), install(env, workDir)
{
    connect(&check, &CheckStage::active, this, &VelkUpdaterEngine::checkActive);
    connectDownload();
    connectVerification();
    connectInstallation();
    install.setFixScriptMs(limits.fixScriptMs);
}

void VelkUpdaterEngine::connectDownload()
{
    connect(&download, &DownloadStage::progress, this, &VelkUpdaterEngine::downloadProgress);
    connect(&download, &DownloadStage::file, this, &VelkUpdaterEngine::downloadFile);
    connect(&download, &DownloadStage::status, this, &VelkUpdaterEngine::downloadStatus);
    connect(&download, &DownloadStage::resuming, this, &VelkUpdaterEngine::downloadResuming);
    connect(&download, &DownloadStage::packageDifferential, this,
            &VelkUpdaterEngine::packageDifferential);
    connect(&download, &DownloadStage::packageWhole, this, &VelkUpdaterEngine::packageWhole);
    connect(&download, &DownloadStage::error, this, &VelkUpdaterEngine::error);
    connect(&download, &DownloadStage::finished, this, &VelkUpdaterEngine::finishDownload);
    // The download goes on from what the estimate began, and counts on its figures; what it
    // plans itself becomes the estimate's figure.
    download.setEstimate({[this](int index) { return estimate.takeAttempt(index); },
                          [this](int index) { return estimate.costOf(index); }});
    connect(&download, &DownloadStage::planned, &estimate, &EstimateStage::notePlan);
    connect(&estimate, &EstimateStage::estimated, this, &VelkUpdaterEngine::downloadEstimated);
}

void VelkUpdaterEngine::connectVerification()
{
    connect(&verify, &VerifyStage::unverified, this, &VelkUpdaterEngine::packagesUnverified);
    connect(&verify, &VerifyStage::packageVerified, this, &VelkUpdaterEngine::packageVerified);
    connect(&verify, &VerifyStage::passed, this, [this] {
        packages = verify.packages();
        emit downloadFinished();
    });
    connect(&verify, &VerifyStage::refused, this, [this](const QString& text) {
        discardDownload();
        refuseRun(text);
    });
    // The network failed, not the package: a download failure, but the packages are still
    // dropped, as nothing unverified may stay behind.
    connect(&verify, &VerifyStage::fetchFailed, this, [this](const QString& text) {
        discardDownload();
        failDownload(text);
    });
}

void VelkUpdaterEngine::connectInstallation()
{
    connect(&install, &InstallStage::installFile, this, &VelkUpdaterEngine::installFile);
    connect(&install, &InstallStage::installProgress, this, &VelkUpdaterEngine::installProgress);
    connect(&install, &InstallStage::installFinished, this, &VelkUpdaterEngine::installFinished);
    // Emitted on the installation's worker thread: passed on there, for a receiver that acts
    // before the rollback.
    connect(&install, &InstallStage::packageFailed, this, &VelkUpdaterEngine::packageFailed,
            Qt::DirectConnection);
}

VelkUpdaterEngine::~VelkUpdaterEngine()
{
    RunTrace::mark("engine ending");
    // The estimate's queries and every differential attempt use the downloader's transfer
    // pool, and an attempt the download took over still points at the estimate's keys: they
    // all go now, before any stage does.
    estimate.shutdown();
    download.shutdown();
    verify.cancel();
    // A download that failed and was given up is kept as a cancelled one is.
    download.keepUnfinished(updates);
    packages.clear();
    qDeleteAll(updates);
    updates.clear();
}

void VelkUpdaterEngine::setServer(const QString& host, quint16 port)
{
    serverHost = host;
    serverPort = port;
}

void VelkUpdaterEngine::setLimits(const Limits& newLimits)
{
    limits = newLimits;
    install.setFixScriptMs(limits.fixScriptMs);
}

void VelkUpdaterEngine::setDownloadLimits(const PackageDownloader::Limits& newLimits)
{
    download.setLimits(newLimits);
    estimate.setLimits(newLimits);
}

bool VelkUpdaterEngine::checkUpdates()
{
    packages.clear();
    qDeleteAll(updates);
    updates.clear();

    UpdateChecker::Limits checkLimits;
    checkLimits.clientMs = limits.clientMs;
    checkLimits.connectMs = limits.connectMs;
    checkLimits.readMs = limits.readMs;
    checkLimits.answerTotalMs = limits.answerTotalMs;
    checkLimits.maxAnswerBytes = limits.maxAnswerBytes;
    const bool offered = check.run({serverHost, serverPort}, checkLimits);
    if (!check.isCancelled()) {
        installed = check.installed();
    }
    if (!offered) {
        return false;
    }
    updates = check.takeOffers();
    // Packages kept for a Retry serve only the offer they came with.
    KeptPackages::of(env).forgetOthers(updates);
    takeOffers();
    return true;
}

void VelkUpdaterEngine::cancelCheck()
{
    check.cancel();
}

void VelkUpdaterEngine::adoptUpdates(const QVector<Update*>& list)
{
    qDeleteAll(updates);
    updates = list;
    takeOffers();
}

void VelkUpdaterEngine::takeOffers()
{
    packages.clear();
    for (int i = 0; i < updates.size(); ++i) {
        packages.append(RunPackage::ofOffer(*updates.at(i), i, workDir));
    }
}

bool VelkUpdaterEngine::updatesAvailable()
{
    return updates.count() > 0;
}

QVector<Update*> VelkUpdaterEngine::getUpdates() const
{
    return updates;
}

bool VelkUpdaterEngine::canPutOffOffer() const
{
    return !anyCritical();
}

bool VelkUpdaterEngine::anyCritical() const
{
    return std::any_of(updates.cbegin(), updates.cend(),
                       [](const Update* update) { return update->isCritical(); });
}

bool VelkUpdaterEngine::skipOffer(QString* error) const
{
    return canPutOffOffer() &&
           OfferChoices(env.userStateDir, env.applicationDirPath).skip(updates, error);
}

bool VelkUpdaterEngine::postponeOffer(QString* error) const
{
    return canPutOffOffer() && OfferChoices(env.userStateDir, env.applicationDirPath)
                                   .postpone(updates, QDateTime::currentDateTimeUtc(), error);
}

QString VelkUpdaterEngine::getLog() const
{
    return install.log();
}

VelkUpdaterEngine::DownloadState VelkUpdaterEngine::getState() const
{
    if (starting) {
        return Sizing;
    }
    if (verify.isRunning() || download.isAssembling()) {
        return Downloading;
    }
    switch (download.state()) {
    case PackageDownloader::State::Sizing:
        return Sizing;
    case PackageDownloader::State::Downloading:
        return Downloading;
    case PackageDownloader::State::Aborted:
        return Aborted;
    case PackageDownloader::State::Idle:
        break;
    }
    return Idle;
}

bool VelkUpdaterEngine::allSetUp(QString* reason, bool* app) const
{
    for (const Update* update : std::as_const(updates)) {
        if (!VelkUpdatePackage::checkSetUp(*update, env, reason)) {
            if (app != nullptr) {
                *app = RecordText::utf8(update->getType()) == QLatin1String("app");
            }
            return false;
        }
    }
    return true;
}

void VelkUpdaterEngine::estimateDownload()
{
    if (estimate.hasStarted() || starting || download.isAssembling() || verify.isRunning() ||
        download.state() != PackageDownloader::State::Idle) {
        return;
    }
    // A run that cannot install, offers a downgrade or has an unusable key file is refused by
    // the download, before any traffic, with its reason; its size is of no interest.
    QString reason;
    PublisherKeys keys;
    if (!allSetUp(&reason) || !VerifyStage::checkVersions(updates, installed, &reason) ||
        !verify.loadKeys(&keys, &reason)) {
        estimate.skip(updates.size());
        return;
    }
    estimate.start(packages, keys, download.transferPool());
}

QVector<DownloadCost> VelkUpdaterEngine::getDownloadCosts() const
{
    const QVector<DownloadCost>& costs = estimate.costs();
    return costs.size() == updates.size() ? costs : QVector<DownloadCost>(updates.size());
}

void VelkUpdaterEngine::beginDownload()
{
    if (starting || verify.isRunning() || download.isAssembling() || downloadFailed ||
        download.state() != PackageDownloader::State::Idle || download.hasFailed()) {
        return;
    }
    downloadCancelled = false;
    // The estimate plans no further package: the download takes over what it has begun.
    estimate.stopPlanning();
    RunTrace::mark("download begun");
    // A package that could never be installed is refused before anything is downloaded.
    QString reason;
    bool app = false;
    if (!allSetUp(&reason, &app)) {
        const QString text =
            QCoreApplication::translate("translation", "Cannot run update!", "nc") +
            QLatin1Char('\n') + reason;
        // An "app" package fails its set-up only for want of a client installation.
        rootUnusable = app;
        QTimer::singleShot(0, this, [this, text] { refuseRun(text); });
        return;
    }
    starting = true;
    // Started from the event loop, so that even an error found at once (an unusable key file,
    // a downgrade) reaches a caller that connects, or enters its event loop, after this call.
    QTimer::singleShot(0, this, [this] { startDownload(); });
}

void VelkUpdaterEngine::startDownload()
{
    starting = false;
    if (downloadCancelled || !verify.prepare(updates, installed)) {
        return;
    }
    // The run's packages start afresh: nothing an earlier download learnt of them counts.
    takeOffers();
    // One proxy decision for the run, the estimate's when it made one.
    download.start(packages, updates, verify.keys(),
                   estimate.hasProxies() ? estimate.proxies() : ProxyResolver::fromProcess());
}

void VelkUpdaterEngine::finishDownload()
{
    RunTrace::mark("download finished");
    packages = download.packages();
    verify.start(packages, download.transferPool());
}

void VelkUpdaterEngine::abortDownload()
{
    downloadCancelled = true;
    starting = false;
    verify.cancel();
    download.abort();
    estimate.abort();
    download.keepUnfinished(updates);
}

void VelkUpdaterEngine::retryDownload()
{
    download.retry();
}

void VelkUpdaterEngine::discardDownload()
{
    verify.cancel();
    // Without a working directory there is nothing of ours to remove, and the empty path
    // must never reach removeDir.
    if (!workDir.isEmpty()) {
        removeDir(workDir);
    }
}

void VelkUpdaterEngine::failDownload(const QString& text)
{
    downloadFailed = true;
    starting = false;
    emit error(text);
}

void VelkUpdaterEngine::refuseRun(const QString& text)
{
    install.recordHistory(installRun(), QStringLiteral("refused"), text);
    failDownload(text);
}

void VelkUpdaterEngine::installUpdates()
{
    install.install(installRun());
}

InstallStage::Run VelkUpdaterEngine::installRun() const
{
    InstallStage::Run run;
    run.offers = updates;
    run.packages = packages;
    run.installed = installed;
    run.unverified = verify.unverifiedWarning();
    run.downloadNotes = download.notes();
    run.savings = download.savings();
    return run;
}
