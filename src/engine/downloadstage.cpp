#include "downloadstage.h"

#include "keptpackages.h"
#include "packagepaths.h"
#include "packageroute.h"
#include "runtrace.h"
#include "update.h"

#include <algorithm>

DownloadStage::DownloadStage(const RunEnvironment& env, const QString& workDir)
    : env(env), workDir(workDir)
{
    // After packages assembled from their entries, the bar and the figures go on from what
    // those fetched (a total that is not known stays so).
    connect(&downloader, &PackageDownloader::progress, this, [this](int percent) {
        emit progress(differentialSpent == 0 || lastWholeTotal <= 0
                          ? percent
                          : DownloadMeter::percentOf(differentialSpent + lastWholeReceived,
                                                     differentialSpent + lastWholeTotal));
    });
    connect(&downloader, &PackageDownloader::packageStarted, this, &DownloadStage::file);
    connect(&downloader, &PackageDownloader::finished, this, &DownloadStage::finished);
    connect(&downloader, &PackageDownloader::error, this, &DownloadStage::error);
    connect(&downloader, &PackageDownloader::status, this,
            [this](qint64 received, qint64 total, double bytesPerSecond) {
                lastWholeReceived = received;
                lastWholeTotal = total;
                emit status(differentialSpent + received, total > 0 ? differentialSpent + total : 0,
                            bytesPerSecond);
            });
    connect(&downloader, &PackageDownloader::resuming, this, &DownloadStage::resuming);
}

DownloadStage::~DownloadStage()
{
    shutdown();
}

void DownloadStage::start(const RunPackages& packages, const QVector<Update*>& offers,
                          const PublisherKeys& publisherKeys, const ProxyResolver& proxies)
{
    cancelled = false;
    run = packages;
    keys = publisherKeys;
    runProxies = proxies;
    // A package kept from a run answered with Retry is put where the download would store
    // it, and is not fetched again; its signature is checked like any other.
    const KeptPackages kept = KeptPackages::of(env);
    kept.forgetOthers(offers);
    QVector<PackageDownloader::Package> jobs;
    for (RunPackage& package : run) {
        if (kept.reuse(package)) {
            package.origin = RunPackage::Origin::Kept;
            continue;
        }
        PackageDownloader::Package job = PackageRoute::jobOf(package);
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
        emit progress(100);
        emit finished();
        return;
    }
    startPackages(jobs);
}

void DownloadStage::startPackages(const QVector<PackageDownloader::Package>& jobs)
{
    PackageRoute::split(jobs, run, env, &differentialQueue, &wholeQueue);
    downloadNotes.clear();
    savingLines.clear();
    differentialSpent = 0;
    lastDifferentialBytes = 0;
    differentialMeter.restart();
    // What the estimate prepared for a package that no longer goes this way is of no use, nor
    // is a plan made without the archive that the run Retry ended had assembled for it.
    for (const RunPackage& package : std::as_const(run)) {
        const auto sameIndex = [&package](const PackageDownloader::Package& job) {
            return job.index == package.index;
        };
        if (!package.earlierAttempt.isEmpty() ||
            std::none_of(differentialQueue.cbegin(), differentialQueue.cend(), sameIndex)) {
            if (DifferentialDownload* unused = fromEstimate.takeAttempt(package.index)) {
                unused->cancel();
                unused->deleteLater();
            }
        }
    }
    // One proxy decision for the run, learnt off the windows' thread before any traffic.
    runProxies.prepare(PackageRoute::linksOf(jobs), this, [this] { next(); });
}

void DownloadStage::next()
{
    if (cancelled) {
        return;
    }
    differentialRunning = false;
    if (differentialQueue.isEmpty()) {
        if (wholeQueue.isEmpty()) {
            emit progress(100);
            emit finished();
            return;
        }
        RunTrace::mark("downloader starting");
        downloader.start(wholeQueue, workDir, runProxies);
        return;
    }
    trying = differentialQueue.takeFirst();
    if (DifferentialDownload* ready = fromEstimate.takeAttempt(trying.index)) {
        takeOver(ready);
        return;
    }
    DifferentialDownload::Package package;
    QString why;
    if (!PackageRoute::attemptFor(run.at(trying.index), env, workDir, &package, &why)) {
        wholeQueue.append(trying); // the download refuses it with its own message
        next();
        return;
    }
    differentialRunning = true;
    if (attempt == nullptr) {
        attempt = PackageRoute::newAttempt(downloader.transferPool(), downloader.getLimits(), this);
        adopt(attempt);
    }
    attempt->setKeys(keys.isEmpty() ? nullptr : &keys);
    const ProxyResolver::Choice proxy = runProxies.forUrl(package.link);
    attempt->setProxy(proxy.address, proxy.noProxy);
    attempt->start(package);
}

// The estimate got this far with the package already: the download goes on from there.
void DownloadStage::takeOver(DifferentialDownload* ready)
{
    if (attempt != nullptr) {
        attempt->deleteLater();
    }
    attempt = ready;
    ready->setParent(this);
    adopt(ready);
    differentialRunning = true;
    if (ready->hasEnded()) {
        ended(); // it found that the package comes whole
        return;
    }
    // What the estimate fetched counts as fetched, not as speed.
    lastDifferentialBytes = ready->bytesFetched();
    if (ready->isUnderway()) {
        emit file(trying.name);
        report();
        if (cancelled) {
            return;
        }
    }
    ready->proceed();
}

void DownloadStage::adopt(DifferentialDownload* which)
{
    const auto current = [this, which] { return which == attempt && differentialRunning; };
    connect(which, &DifferentialDownload::finished, this, [this, current] {
        if (current()) {
            ended();
        }
    });
    connect(which, &DifferentialDownload::planned, this, [this, which, current] {
        if (current()) {
            emit planned(trying.index, which->packageSize(), which->plannedBytes());
            report();
        }
    });
    connect(which, &DifferentialDownload::underway, this, [this, current] {
        if (current()) {
            emit file(trying.name);
        }
    });
    connect(which, &DifferentialDownload::progressed, this, [this, current] {
        if (current()) {
            report();
        }
    });
}

void DownloadStage::report()
{
    const qint64 fetched = attempt->bytesFetched();
    differentialMeter.add(qMax<qint64>(fetched - lastDifferentialBytes, 0));
    lastDifferentialBytes = fetched;
    // The whole of what is to come is known once every package still to assemble has its plan;
    // until then the figures say what has come, and the bar waits.
    qint64 total = differentialSpent + attempt->plannedBytes();
    bool known = attempt->plannedBytes() >= 0;
    for (const PackageDownloader::Package& package : std::as_const(differentialQueue)) {
        const qint64 planned = fromEstimate.costOf(package.index).fetch;
        known = known && planned >= 0;
        total += planned;
    }
    // The packages that come whole afterwards count where their size is known already.
    for (const PackageDownloader::Package& package : std::as_const(wholeQueue)) {
        total += qMax<qint64>(fromEstimate.costOf(package.index).fetch, 0);
    }
    const qint64 received = differentialSpent + fetched;
    emit status(received, known ? total : 0, differentialMeter.bytesPerSecond());
    if (known && !cancelled) {
        emit progress(DownloadMeter::percentOf(received, total));
    }
}

void DownloadStage::ended()
{
    differentialRunning = false;
    lastDifferentialBytes = 0;
    if (attempt->succeeded()) {
        noteAssembled();
    } else {
        wholeQueue.append(trying);
        downloadNotes.append(
            QStringLiteral("%1: downloaded whole: %2").arg(trying.name, attempt->fallbackReason()));
        emit packageWhole(trying.name, attempt->fallbackReason());
    }
    if (cancelled) {
        return;
    }
    next();
}

void DownloadStage::noteAssembled()
{
    // What an attempt fetched before it fell back (an answer that there is no index) is not
    // part of the download that follows.
    differentialSpent += attempt->bytesFetched();
    RunPackage& package = run[trying.index];
    package.origin = RunPackage::Origin::Differential;
    package.inPlace = attempt->inPlace();
    package.knownContent = attempt->contentOf();
    package.prepared = attempt->prepared();
    downloadNotes.append(QStringLiteral("%1: assembled from its entries, %2 of %3 bytes "
                                        "fetched (%4 entries from disk, %5 of them already "
                                        "in place, %6 patched, %7 fetched; %8 installed "
                                        "files read, %9 known from the last run)")
                             .arg(trying.name)
                             .arg(attempt->bytesFetched())
                             .arg(attempt->packageSize())
                             .arg(attempt->fromDisk())
                             .arg(attempt->inPlace().size())
                             .arg(attempt->fromPatch())
                             .arg(attempt->fetched())
                             .arg(attempt->filesHashed())
                             .arg(attempt->knownHashes()));
    savingLines.append(QStringLiteral("%1: %2").arg(
        trying.name, DownloadCost::savedText(attempt->bytesFetched(), attempt->packageSize())));
    emit packageDifferential(trying.name, attempt->bytesFetched(), attempt->packageSize());
}

void DownloadStage::abort()
{
    cancelled = true;
    downloader.abort();
    if (attempt != nullptr) {
        attempt->cancel();
    }
    differentialQueue.clear();
    differentialRunning = false;
}

void DownloadStage::keepUnfinished(const QVector<Update*>& offers) const
{
    const KeptPackages kept = KeptPackages::of(env);
    for (const PackageDownloader::Stored& package : downloader.storedPackages()) {
        if (package.index < 0 || package.index >= offers.size()) {
            continue;
        }
        const Update& update = *offers.at(package.index);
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

void DownloadStage::shutdown()
{
    const QList<DifferentialDownload*> attempts =
        findChildren<DifferentialDownload*>(QString(), Qt::FindDirectChildrenOnly);
    for (DifferentialDownload* child : attempts) {
        child->disconnect(this);
        delete child;
    }
    attempt = nullptr;
    downloader.disconnect(this);
    downloader.abort();
}
