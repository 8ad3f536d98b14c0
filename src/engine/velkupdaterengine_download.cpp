#include "velkupdaterengine.h"

#include "differentialdownload.h"
#include "keptpackages.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "runtrace.h"
#include "systeminstall.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <algorithm>

VelkUpdaterEngine::DownloadState VelkUpdaterEngine::getState() const
{
    if (starting) {
        return Sizing;
    }
    if (verify.isRunning() || differentialRunning) {
        return Downloading;
    }
    switch (downloader.state()) {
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

void VelkUpdaterEngine::setDownloadLimits(const PackageDownloader::Limits& newLimits)
{
    downloader.setLimits(newLimits);
}

void VelkUpdaterEngine::beginDownload()
{
    if (starting || verify.isRunning() || differentialRunning || downloadFailed ||
        downloader.state() != PackageDownloader::State::Idle || downloader.hasFailed()) {
        return;
    }
    downloadCancelled = false;
    // The estimate plans no further package: the download takes over what it has begun.
    estimateQueue.clear();
    RunTrace::mark("download begun");
    // A package that could never be installed is refused before anything is downloaded.
    for (const Update* update : std::as_const(updates)) {
        QString reason;
        if (!VelkUpdatePackage::checkSetUp(*update, env, &reason)) {
            const QString text =
                QCoreApplication::translate("translation", "Cannot run update!", "nc") +
                QLatin1Char('\n') + reason;
            // An "app" package fails its set-up only for want of a client installation.
            rootUnusable = RecordText::utf8(update->getType()) == QLatin1String("app");
            QTimer::singleShot(0, this, [this, text] { refuseRun(text); });
            return;
        }
    }
    starting = true;
    // Started from the event loop, so that even an error found at once (an unusable key file,
    // a downgrade) reaches a caller that connects, or enters its event loop, after this call.
    QTimer::singleShot(0, this, [this] {
        starting = false;
        if (downloadCancelled || !verify.prepare(updates, installed)) {
            return;
        }
        // A package kept from a run answered with Retry is put where the download would store
        // it, and is not fetched again; its signature is checked like any other.
        // The run's packages start afresh: nothing an earlier download learnt of them counts.
        takeOffers();
        const KeptPackages kept = KeptPackages::of(env);
        kept.forgetOthers(updates);
        QVector<PackageDownloader::Package> jobs;
        for (RunPackage& package : packages) {
            if (kept.reuse(package)) {
                package.origin = RunPackage::Origin::Kept;
                continue;
            }
            PackageDownloader::Package job = downloadOf(package);
            // What a download cut short had stored: the download goes on behind it.
            KeptPackages::Part part;
            if (kept.takePart(package, &part)) {
                job.stored = part.stored;
                job.total = part.total;
                job.validator = part.validator;
            }
            jobs.append(job);
            // What the run that Retry ended had assembled for it.
            const QString earlier = workDir + PackagePaths::archiveDirName() +
                                    QStringLiteral("/assembled-%1.zip").arg(package.index);
            if (kept.takeDifferential(*package.offer, earlier)) {
                package.earlierAttempt = earlier;
            }
        }
        if (jobs.isEmpty()) {
            emit downloadProgress(100);
            finishDownload();
            return;
        }
        startPackages(jobs);
    });
}

void VelkUpdaterEngine::splitPackages(const QVector<PackageDownloader::Package>& jobs,
                                      QVector<PackageDownloader::Package>* differential,
                                      QVector<PackageDownloader::Package>* whole) const
{
    *differential = jobs;
    whole->clear();
    // A link that can never be downloaded refuses the run before any traffic: the download
    // judges every link first and says which one.
    for (const PackageDownloader::Package& job : jobs) {
        const QUrl url(job.link);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
            packages.at(job.index).archivePath.isEmpty()) {
            differential->clear();
            *whole = jobs;
            return;
        }
    }
    // A package begun whole by an earlier run goes on whole: most of it may be in already.
    for (qsizetype i = differential->size() - 1; i >= 0; --i) {
        if (differential->at(i).stored > 0) {
            whole->prepend(differential->takeAt(i));
        }
    }
    // In an installation for all users the privileged part installs the client's packages,
    // and it takes nothing but a file with the publisher's signature: those come whole.
    if (SystemInstall::access(env) != SystemInstall::Access::Own) {
        for (qsizetype i = differential->size() - 1; i >= 0; --i) {
            if (packages.at(differential->at(i).index).isClient()) {
                whole->prepend(differential->takeAt(i));
            }
        }
    }
}

void VelkUpdaterEngine::startPackages(const QVector<PackageDownloader::Package>& jobs)
{
    splitPackages(jobs, &differentialQueue, &wholeQueue);
    downloadNotes.clear();
    savings.clear();
    differentialSpent = 0;
    lastDifferentialBytes = 0;
    differentialMeter.restart();
    // What the estimate prepared for a package that no longer goes this way is of no use, nor
    // is a plan made without the archive that the run Retry ended had assembled for it.
    for (const int index : prepared.keys()) {
        const auto sameIndex = [index](const PackageDownloader::Package& job) {
            return job.index == index;
        };
        if (!packages.value(index).earlierAttempt.isEmpty() ||
            std::none_of(differentialQueue.cbegin(), differentialQueue.cend(), sameIndex)) {
            dropPrepared(index);
        }
    }
    // One proxy decision for the run, learnt off the windows' thread before any traffic (by
    // the estimate, when it ran).
    if (!estimateStarted) {
        runProxies = ProxyResolver::fromProcess();
    }
    QList<QUrl> links;
    for (const PackageDownloader::Package& job : jobs) {
        links << QUrl(job.link);
    }
    runProxies.prepare(links, this, [this] { nextDifferential(); });
}

bool VelkUpdaterEngine::attemptFor(const PackageDownloader::Package& which,
                                   DifferentialDownload::Package* package, QString* why) const
{
    const RunPackage& run = packages.at(which.index);
    package->identity = run.identity;
    package->link = QUrl(run.link);
    if (run.archivePath.isEmpty()) {
        *why = run.archiveProblem;
        return false;
    }
    package->archivePath = run.archivePath;
    {
        // Only for its target directory: the set-up passed before the download began.
        const VelkUpdatePackage probe(run, env);
        package->targetDir = probe.getTargetDir();
    }
    package->scratchDir = workDir + PackagePaths::archiveDirName() + QStringLiteral("/delta-") +
                          QString::number(which.index);
    package->earlierAttempt = run.earlierAttempt;
    // What a cancelled attempt of the same offer fetched is not fetched again.
    package->keptPieces = KeptPackages::of(env).piecesDir(*run.offer);
    return true;
}

DifferentialDownload* VelkUpdaterEngine::newAttempt()
{
    auto* attempt = new DifferentialDownload(downloader.transferPool(), this);
    connect(attempt, &DifferentialDownload::finished, this,
            [this, attempt] { attemptEnded(attempt); });
    connect(attempt, &DifferentialDownload::planned, this,
            [this, attempt] { attemptPlanned(attempt); });
    connect(attempt, &DifferentialDownload::underway, this, [this, attempt] {
        if (attempt == differentialAttempt && differentialRunning) {
            emit downloadFile(trying.name);
        }
    });
    connect(attempt, &DifferentialDownload::progressed, this, [this, attempt] {
        if (attempt == differentialAttempt && differentialRunning) {
            reportDifferential();
        }
    });
    attempt->setMaxPackageBytes(quint64(downloader.getLimits().maxPackageBytes));
    RangeFetch::Settings rangeSettings;
    rangeSettings.stallMs = downloader.getLimits().stallMs;
    attempt->setRangeSettings(rangeSettings);
    return attempt;
}

void VelkUpdaterEngine::nextDifferential()
{
    if (downloadCancelled) {
        return;
    }
    differentialRunning = false;
    if (differentialQueue.isEmpty()) {
        if (wholeQueue.isEmpty()) {
            emit downloadProgress(100);
            finishDownload();
            return;
        }
        RunTrace::mark("downloader starting");
        downloader.start(wholeQueue, workDir, runProxies);
        return;
    }
    trying = differentialQueue.takeFirst();
    if (DifferentialDownload* ready = prepared.take(trying.index)) {
        // The estimate got this far with it already: the download goes on from there.
        if (differentialAttempt != nullptr && prepared.key(differentialAttempt, -1) < 0) {
            differentialAttempt->deleteLater();
        }
        differentialAttempt = ready;
        if (estimating == ready) {
            estimating = nullptr;
        }
        differentialRunning = true;
        if (ready->hasEnded()) {
            differentialEnded(); // it found that the package comes whole
            return;
        }
        // What the estimate fetched counts as fetched, not as speed.
        lastDifferentialBytes = ready->bytesFetched();
        if (ready->isUnderway()) {
            emit downloadFile(trying.name);
            reportDifferential();
            if (downloadCancelled) {
                return;
            }
        }
        ready->proceed();
        return;
    }
    DifferentialDownload::Package package;
    QString why;
    if (!attemptFor(trying, &package, &why)) {
        wholeQueue.append(trying); // the download refuses it with its own message
        nextDifferential();
        return;
    }
    differentialRunning = true;
    if (differentialAttempt == nullptr || prepared.key(differentialAttempt, -1) >= 0) {
        differentialAttempt = newAttempt();
    }
    differentialAttempt->setKeys(verify.keys().isEmpty() ? nullptr : &verify.keys());
    const ProxyResolver::Choice proxy = runProxies.forUrl(package.link);
    differentialAttempt->setProxy(proxy.address, proxy.noProxy);
    differentialAttempt->start(package);
}

void VelkUpdaterEngine::reportDifferential()
{
    const qint64 fetched = differentialAttempt->bytesFetched();
    differentialMeter.add(qMax<qint64>(fetched - lastDifferentialBytes, 0));
    lastDifferentialBytes = fetched;
    // The whole of what is to come is known once every package still to assemble has its plan;
    // until then the figures say what has come, and the bar waits.
    qint64 total = differentialSpent + differentialAttempt->plannedBytes();
    bool known = differentialAttempt->plannedBytes() >= 0;
    for (const PackageDownloader::Package& package : std::as_const(differentialQueue)) {
        const qint64 planned = costs.value(package.index).fetch;
        known = known && planned >= 0;
        total += planned;
    }
    // The packages that come whole afterwards count where their size is known already.
    for (const PackageDownloader::Package& package : std::as_const(wholeQueue)) {
        total += qMax<qint64>(costs.value(package.index).fetch, 0);
    }
    const qint64 received = differentialSpent + fetched;
    emit downloadStatus(received, known ? total : 0, differentialMeter.bytesPerSecond());
    if (known && !downloadCancelled) {
        emit downloadProgress(DownloadMeter::percentOf(received, total));
    }
}

void VelkUpdaterEngine::attemptPlanned(DifferentialDownload* attempt)
{
    const int index = attempt == differentialAttempt && differentialRunning
                          ? trying.index
                          : prepared.key(attempt, -1);
    if (index >= 0 && index < costs.size()) {
        costs[index].whole = attempt->packageSize();
        costs[index].fetch = attempt->plannedBytes();
    }
    if (attempt == differentialAttempt && differentialRunning) {
        reportDifferential();
        return;
    }
    if (attempt == estimating) {
        emit downloadEstimated();
        estimateNext();
    }
}

void VelkUpdaterEngine::attemptEnded(DifferentialDownload* attempt)
{
    if (attempt == differentialAttempt && differentialRunning) {
        differentialEnded();
        return;
    }
    // An attempt of the estimate found that its package comes whole: the download later
    // knows why without asking again.
    const int index = prepared.key(attempt, -1);
    if (index >= 0 && index < costs.size()) {
        if (costs.at(index).whole < 0 && attempt->packageSize() > 0) {
            costs[index].whole = attempt->packageSize();
        }
        costs[index].fetch = costs.at(index).whole;
    }
    if (attempt == estimating) {
        emit downloadEstimated();
        estimateNext();
    }
}

void VelkUpdaterEngine::differentialEnded()
{
    differentialRunning = false;
    lastDifferentialBytes = 0;
    if (differentialAttempt->succeeded()) {
        // What an attempt fetched before it fell back (an answer that there is no index) is
        // not part of the download that follows.
        differentialSpent += differentialAttempt->bytesFetched();
        RunPackage& package = packages[trying.index];
        package.origin = RunPackage::Origin::Differential;
        package.inPlace = differentialAttempt->inPlace();
        package.knownContent = differentialAttempt->contentOf();
        downloadNotes.append(QStringLiteral("%1: assembled from its entries, %2 of %3 bytes "
                                            "fetched (%4 entries from disk, %5 of them already "
                                            "in place, %6 patched, %7 fetched; %8 installed "
                                            "files read, %9 known from the last run)")
                                 .arg(trying.name)
                                 .arg(differentialAttempt->bytesFetched())
                                 .arg(differentialAttempt->packageSize())
                                 .arg(differentialAttempt->fromDisk())
                                 .arg(differentialAttempt->inPlace().size())
                                 .arg(differentialAttempt->fromPatch())
                                 .arg(differentialAttempt->fetched())
                                 .arg(differentialAttempt->filesHashed())
                                 .arg(differentialAttempt->knownHashes()));
        savings.append(QStringLiteral("%1: %2").arg(
            trying.name, DownloadCost::savedText(differentialAttempt->bytesFetched(),
                                                 differentialAttempt->packageSize())));
        emit packageDifferential(trying.name, differentialAttempt->bytesFetched(),
                                 differentialAttempt->packageSize());
    } else {
        wholeQueue.append(trying);
        downloadNotes.append(QStringLiteral("%1: downloaded whole: %2")
                                 .arg(trying.name, differentialAttempt->fallbackReason()));
        emit packageWhole(trying.name, differentialAttempt->fallbackReason());
    }
    if (downloadCancelled) {
        return;
    }
    nextDifferential();
}

void VelkUpdaterEngine::abortDownload()
{
    downloadCancelled = true;
    starting = false;
    verify.cancel();
    downloader.abort();
    if (differentialAttempt != nullptr) {
        differentialAttempt->cancel();
    }
    for (const int index : prepared.keys()) {
        dropPrepared(index);
    }
    endEstimate();
    differentialQueue.clear();
    differentialRunning = false;
    keepUnfinished();
}

void VelkUpdaterEngine::keepUnfinished()
{
    const KeptPackages kept = KeptPackages::of(env);
    for (const PackageDownloader::Stored& package : downloader.storedPackages()) {
        if (package.index < 0 || package.index >= updates.size()) {
            continue;
        }
        const Update& update = *updates.at(package.index);
        QString error;
        const bool keptIt =
            package.complete
                ? kept.keepWhole(update, package.path, &error)
                : kept.keepPart(update, package.path,
                                {package.stored, package.total, package.validator}, &error);
        if (!keptIt) {
            qWarning("A package is downloaded again by the next run: %s", qPrintable(error));
        }
    }
}

void VelkUpdaterEngine::failDownload(const QString& text)
{
    downloadFailed = true;
    starting = false;
    emit error(text);
}

void VelkUpdaterEngine::finishDownload()
{
    RunTrace::mark("download finished");
    verify.start(packages, downloader.transferPool());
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

void VelkUpdaterEngine::refuseRun(const QString& text)
{
    install.recordHistory(installRun(), QStringLiteral("refused"), text);
    failDownload(text);
}

void VelkUpdaterEngine::retryDownload()
{
    downloader.retry();
}
