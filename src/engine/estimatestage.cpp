/*
 * Estimates, in the background, what each package of a run will take, and keeps the result by
 * package number in packageCosts. start() first settles the proxies. It then sends a HEAD size
 * query per package, all at once, and plans the packages to assemble one at a time. Each attempt
 * stays in prepared until DownloadStage takes it over with takeAttempt(). end() is called after
 * every event and completes the estimate once nothing is pending. estimated() is emitted whenever
 * a figure changes and once more at the end.
 */
#include "estimatestage.h"

#include "packageroute.h"
#include "transfer.h"

#include <QUrl>

#include <algorithm>

EstimateStage::~EstimateStage()
{
    shutdown();
}

void EstimateStage::skip(int count)
{
    started = true;
    // Every cost stays at -1; end() finds nothing pending and completes at once.
    packageCosts = QVector<DownloadCost>(count);
    end();
}

void EstimateStage::start(const RunPackages& runPackages, const PublisherKeys& publisherKeys,
                          TransferPool& transferPool)
{
    started = true;
    packages = runPackages;
    packageCosts = QVector<DownloadCost>(packages.size());
    keys = publisherKeys;
    pool = &transferPool;
    const QVector<PackageDownloader::Package> jobs = PackageRoute::jobsOf(packages);
    QVector<PackageDownloader::Package> whole;
    PackageRoute::split(jobs, packages, env, &queue, &whole);
    runProxies = ProxyResolver::fromProcess();
    proxiesMade = true;
    runProxies.prepare(PackageRoute::linksOf(jobs), this, [this] {
        // If the estimate has already completed by the time the proxies are known, no query or
        // plan is begun.
        if (complete) {
            return;
        }
        // The queries must exist before next(): when there is nothing to plan, next() calls end(),
        // and the pending queries then keep it from completing early.
        querySizes();
        next();
    });
}

void EstimateStage::querySizes()
{
    // The whole packages' sizes come first (a HEAD each, side by side): "about" that much
    // until the plans are known.
    for (const RunPackage& package : std::as_const(packages)) {
        const QUrl link(package.link);
        // A link with no host gets no query, so its whole size stays unknown.
        if (!link.isValid() || link.host().isEmpty()) {
            continue;
        }
        auto* head =
            new Transfer(*pool, PackageDownloader::sizeQuery(link, runProxies, limits.stallMs), this);
        sizeQueries.append(head);
        const int index = package.index;
        // The queue is still full here because next() has not yet drained it, so this tells
        // exactly which packages will be planned.
        const bool assembled = std::any_of(
            queue.cbegin(), queue.cend(),
            [index](const PackageDownloader::Package& queued) { return queued.index == index; });
        connect(head, &Transfer::finished, this,
                [this, head, index, assembled] { sizeKnown(head, index, assembled); });
        head->start();
    }
}

void EstimateStage::sizeKnown(Transfer* head, int index, bool assembled)
{
    sizeQueries.removeOne(head);
    // The deletion is deferred, so the reply can still be read below.
    head->deleteLater();
    const int status = head->status();
    if (head->failure() == Transfer::Failure::None && status >= 200 && status < 300 &&
        head->contentLength() >= 0 && index < packageCosts.size()) {
        packageCosts[index].whole = head->contentLength();
        // A package that comes whole takes what it is; one that is assembled takes what its
        // plan says, or else the whole package.
        if (!assembled || (prepared.contains(index) && prepared.value(index)->hasEnded())) {
            packageCosts[index].fetch = head->contentLength();
        }
    }
    emit estimated();
    end();
}

void EstimateStage::next()
{
    // Cleared first, so end() sees no plan in flight once the queue runs dry.
    estimating = nullptr;
    while (!queue.isEmpty()) {
        const PackageDownloader::Package job = queue.takeFirst();
        DifferentialDownload::Package package;
        QString why;
        if (!PackageRoute::attemptFor(packages.at(job.index), env, workDir, &package, &why)) {
            continue;
        }
        DifferentialDownload* attempt = PackageRoute::newAttempt(*pool, limits, this);
        connect(attempt, &DifferentialDownload::finished, this,
                [this, attempt] { attemptEnded(attempt); });
        connect(attempt, &DifferentialDownload::planned, this,
                [this, attempt] { attemptPlanned(attempt); });
        attempt->setKeys(keys.isEmpty() ? nullptr : &keys);
        const ProxyResolver::Choice proxy = runProxies.forUrl(package.link);
        attempt->setProxy(proxy.address, proxy.noProxy);
        prepared.insert(job.index, attempt);
        estimating = attempt;
        attempt->start(package, true);
        // One plan at a time; attemptPlanned or attemptEnded calls next() again.
        return;
    }
    end();
}

void EstimateStage::notePlan(int index, qint64 whole, qint64 fetch)
{
    if (index >= 0 && index < packageCosts.size()) {
        packageCosts[index].whole = whole;
        packageCosts[index].fetch = fetch;
    }
}

void EstimateStage::attemptPlanned(DifferentialDownload* attempt)
{
    // If the attempt is no longer in prepared, the key is -1, which notePlan's range check
    // ignores.
    notePlan(prepared.key(attempt, -1), attempt->packageSize(), attempt->plannedBytes());
    if (attempt == estimating) {
        emit estimated();
        next();
    }
}

void EstimateStage::attemptEnded(DifferentialDownload* attempt)
{
    // The attempt found that its package comes whole: the download later knows why without
    // asking again.
    const int index = prepared.key(attempt, -1);
    if (index >= 0 && index < packageCosts.size()) {
        if (packageCosts.at(index).whole < 0 && attempt->packageSize() > 0) {
            packageCosts[index].whole = attempt->packageSize();
        }
        // A package that comes whole fetches its full size. This figure stays -1 when neither the
        // HEAD nor the attempt knew that size.
        packageCosts[index].fetch = packageCosts.at(index).whole;
    }
    if (attempt == estimating) {
        emit estimated();
        next();
    }
}

void EstimateStage::end()
{
    if (complete) {
        return;
    }
    // Completion waits for the queue, the attempt being planned and every size query.
    if (!queue.isEmpty() || estimating != nullptr || !sizeQueries.isEmpty()) {
        return;
    }
    complete = true;
    queue.clear();
    emit estimated();
}

DifferentialDownload* EstimateStage::takeAttempt(int index)
{
    DifferentialDownload* attempt = prepared.take(index);
    if (attempt == nullptr) {
        return nullptr;
    }
    if (attempt == estimating) {
        estimating = nullptr;
    }
    // After this, its signals no longer reach attemptPlanned or attemptEnded, so a taken attempt
    // never advances the estimate.
    attempt->disconnect(this);
    return attempt;
}

void EstimateStage::drop(int index)
{
    DifferentialDownload* attempt = takeAttempt(index);
    if (attempt != nullptr) {
        attempt->cancel();
        attempt->deleteLater();
    }
}

void EstimateStage::abort()
{
    // keys() is a copy, so drop() can remove entries while the loop runs.
    for (const int index : prepared.keys()) {
        drop(index);
    }
    end();
}

void EstimateStage::shutdown()
{
    // These are deleted at once rather than later, because the pool their transfers use may be
    // destroyed right after.
    for (Transfer* head : std::as_const(sizeQueries)) {
        head->disconnect(this);
        delete head;
    }
    sizeQueries.clear();
    // Only attempts still parented here are found; one that DownloadStage took over has been
    // reparented to it.
    const QList<DifferentialDownload*> attempts =
        findChildren<DifferentialDownload*>(QString(), Qt::FindDirectChildrenOnly);
    for (DifferentialDownload* attempt : attempts) {
        attempt->disconnect(this);
        delete attempt;
    }
    estimating = nullptr;
    prepared.clear();
}
