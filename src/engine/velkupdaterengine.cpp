#include "velkupdaterengine.h"

#include "runtrace.h"
#include "transfer.h"
#include "update.h"
#include "workdirowner.h"

#include <QDir>
#include <QStandardPaths>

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
      check(env), verify(env), install(env, workDir)
{
    install.setFixScriptMs(limits.fixScriptMs);
    connect(&install, &InstallStage::installFile, this, &VelkUpdaterEngine::installFile);
    connect(&install, &InstallStage::installProgress, this, &VelkUpdaterEngine::installProgress);
    connect(&install, &InstallStage::installFinished, this, &VelkUpdaterEngine::installFinished);
    // Emitted on the installation's worker thread: passed on there, for a receiver that acts
    // before the rollback.
    connect(&install, &InstallStage::packageFailed, this, &VelkUpdaterEngine::packageFailed,
            Qt::DirectConnection);
    connect(&check, &CheckStage::active, this, &VelkUpdaterEngine::checkActive);
    // After packages assembled from their entries, the bar and the figures go on from what
    // those fetched (a total that is not known stays so).
    connect(&downloader, &PackageDownloader::progress, this, [this](int percent) {
        emit downloadProgress(differentialSpent == 0 || lastWholeTotal <= 0
                                  ? percent
                                  : DownloadMeter::percentOf(differentialSpent + lastWholeReceived,
                                                             differentialSpent + lastWholeTotal));
    });
    connect(&downloader, &PackageDownloader::packageStarted, this,
            &VelkUpdaterEngine::downloadFile);
    // The signatures are checked before anyone hears that the packages are in.
    connect(&downloader, &PackageDownloader::finished, this, &VelkUpdaterEngine::finishDownload);
    connect(&downloader, &PackageDownloader::error, this, &VelkUpdaterEngine::error);
    connect(&downloader, &PackageDownloader::status, this,
            [this](qint64 received, qint64 total, double bytesPerSecond) {
                lastWholeReceived = received;
                lastWholeTotal = total;
                emit downloadStatus(differentialSpent + received,
                                    total > 0 ? differentialSpent + total : 0, bytesPerSecond);
            });
    connect(&downloader, &PackageDownloader::resuming, this, &VelkUpdaterEngine::downloadResuming);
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

VelkUpdaterEngine::~VelkUpdaterEngine()
{
    RunTrace::mark("engine ending");
    // The estimate's queries and the differential attempts are this object's children, but
    // their transfers live on the downloader's pool, which as a member is gone before the
    // children are: they go first.
    for (Transfer* head : std::as_const(sizeQueries)) {
        head->disconnect(this);
        delete head;
    }
    sizeQueries.clear();
    const QList<DifferentialDownload*> attempts =
        findChildren<DifferentialDownload*>(QString(), Qt::FindDirectChildrenOnly);
    for (DifferentialDownload* attempt : attempts) {
        attempt->disconnect(this);
        delete attempt;
    }
    differentialAttempt = nullptr;
    estimating = nullptr;
    prepared.clear();
    downloader.disconnect(this);
    downloader.abort();
    verify.cancel();
    // A download that failed and was given up is kept as a cancelled one is.
    keepUnfinished();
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

QString VelkUpdaterEngine::getLog() const
{
    return install.log();
}

void VelkUpdaterEngine::installUpdates()
{
    install.install(installRun());
}

InstallStage::Run VelkUpdaterEngine::installRun() const
{
    return {updates, packages, installed, verify.unverifiedWarning(), downloadNotes, savings};
}
