/*
 * Estimates how much a run will download before it starts, without downloading any package.
 * estimateDownload refuses to start twice or alongside other work, checks that the run could
 * install at all, and splits the packages into those that may be assembled (queued in
 * estimateQueue) and the rest, then waits for the proxies. After that, estimateSizes sends one
 * HEAD per package side by side, while estimateNext prepares differential attempts one at a time.
 * Each answer fills costs by package index and emits downloadEstimated. endEstimate marks the
 * estimate complete once, when nothing is queued, running or awaiting an answer.
 */
#include "velkupdaterengine.h"

#include "recordtext.h"
#include "transfer.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <algorithm>

// Carries only name, link and index; the index ties the job back to its RunPackage and to its slot
// in costs.
PackageDownloader::Package VelkUpdaterEngine::downloadOf(const RunPackage& package)
{
    PackageDownloader::Package job;
    job.name = package.name();
    job.link = package.link;
    job.index = package.index;
    return job;
}

QVector<PackageDownloader::Package> VelkUpdaterEngine::offeredPackages() const
{
    QVector<PackageDownloader::Package> jobs;
    for (const RunPackage& package : packages) {
        jobs.append(downloadOf(package));
    }
    return jobs;
}

void VelkUpdaterEngine::estimateDownload()
{
    // One estimate per engine: a second call, or one while the run is starting, downloading,
    // verifying or assembling, does nothing.
    if (estimateStarted || starting || differentialRunning || verify.isRunning() ||
        downloader.state() != PackageDownloader::State::Idle) {
        return;
    }
    estimateStarted = true;
    // One slot per update, addressed by package index; a slot whose size never arrives keeps what
    // DownloadCost starts with.
    costs = QVector<DownloadCost>(updates.size());
    // A run that cannot install, offers a downgrade or has an unusable key file is refused by
    // the download, before any traffic, with its reason; its size is of no interest.
    QString reason;
    for (const Update* update : std::as_const(updates)) {
        if (!VelkUpdatePackage::checkSetUp(*update, env, &reason)) {
            // endEstimate marks the estimate complete when nothing else is pending, so listeners
            // still hear that it ended, with no sizes.
            endEstimate();
            return;
        }
    }
    if (!VerifyStage::checkVersions(updates, installed, &reason) ||
        !verify.loadKeys(&estimateKeys, &reason)) {
        endEstimate();
        return;
    }
    const QVector<PackageDownloader::Package> jobs = offeredPackages();
    QVector<PackageDownloader::Package> whole;
    splitPackages(jobs, &estimateQueue, &whole);
    runProxies = ProxyResolver::fromProcess();
    QList<QUrl> links;
    for (const PackageDownloader::Package& job : jobs) {
        links << QUrl(job.link);
    }
    // The callback may come after the estimate has already been completed. estimateSizes runs
    // before estimateNext so that each HEAD still sees the full estimateQueue when deciding
    // whether its package is assembled.
    runProxies.prepare(links, this, [this] {
        if (estimateComplete) {
            return;
        }
        estimateSizes();
        estimateNext();
    });
}

void VelkUpdaterEngine::estimateSizes()
{
    // The whole packages' sizes come first (a HEAD each, side by side): "about" that much
    // until the plans are known.
    for (const RunPackage& package : std::as_const(packages)) {
        Transfer::Request request;
        request.url = QUrl(package.link);
        // A link without a host gets no query, and its cost is left as it is.
        if (!request.url.isValid() || request.url.host().isEmpty()) {
            continue;
        }
        request.headOnly = true;
        const ProxyResolver::Choice proxy = runProxies.forUrl(request.url);
        request.proxy = proxy.address;
        request.noProxy = proxy.noProxy;
        // Both timeouts take the downloader's stall limit, so a silent server ends its query
        // instead of holding the estimate open.
        request.timeoutMs = downloader.getLimits().stallMs;
        request.connectTimeoutMs = downloader.getLimits().stallMs;
        auto* head = new Transfer(downloader.transferPool(), request, this);
        sizeQueries.append(head);
        const int index = package.index;
        // Decided now, while estimateNext has not yet taken anything from the queue.
        const bool assembled = std::any_of(
            estimateQueue.cbegin(), estimateQueue.cend(),
            [index](const PackageDownloader::Package& queued) { return queued.index == index; });
        connect(head, &Transfer::finished, this, [this, head, index, assembled] {
            // Leaves sizeQueries before endEstimate looks at it; deleteLater because the transfer
            // is still inside its own signal.
            sizeQueries.removeOne(head);
            head->deleteLater();
            const int status = head->status();
            // Only a 2xx answer with a known length counts. For example, a 200 of 5000 bytes sets
            // whole and fetch to 5000 for a package that comes whole, while an assembled one gets
            // only whole, unless its attempt has already ended.
            if (head->failure() == Transfer::Failure::None && status >= 200 && status < 300 &&
                head->contentLength() >= 0 && index < costs.size()) {
                costs[index].whole = head->contentLength();
                // A package that comes whole takes what it is; one that is assembled takes
                // what its plan says, or else the whole package.
                if (!assembled || (prepared.contains(index) && prepared.value(index)->hasEnded())) {
                    costs[index].fetch = head->contentLength();
                }
            }
            // Emitted for every answer, so the shown estimate grows as sizes arrive; endEstimate
            // adds one more emit if this was the last thing pending.
            emit downloadEstimated();
            endEstimate();
        });
        head->start();
    }
}

void VelkUpdaterEngine::estimateNext()
{
    // Cleared first so that, once the queue is empty, endEstimate no longer waits on the previous
    // attempt.
    estimating = nullptr;
    while (!estimateQueue.isEmpty()) {
        const PackageDownloader::Package next = estimateQueue.takeFirst();
        DifferentialDownload::Package package;
        QString why;
        // A package that attemptFor turns down leaves the queue and gets no attempt.
        if (!attemptFor(next, &package, &why)) {
            continue;
        }
        DifferentialDownload* attempt = newAttempt();
        attempt->setKeys(estimateKeys.isEmpty() ? nullptr : &estimateKeys);
        const ProxyResolver::Choice proxy = runProxies.forUrl(package.link);
        attempt->setProxy(proxy.address, proxy.noProxy);
        prepared.insert(next.index, attempt);
        estimating = attempt;
        // Only one attempt runs at a time. It is kept in prepared under its index, and returning
        // leaves the rest of the queue for a later call.
        attempt->start(package, true);
        return;
    }
    endEstimate();
}

void VelkUpdaterEngine::endEstimate()
{
    if (estimateComplete) {
        return;
    }
    // A queued package, a running attempt or an open HEAD query keeps the estimate open; the last
    // of them to end completes it.
    if (!estimateQueue.isEmpty() || estimating != nullptr || !sizeQueries.isEmpty()) {
        return;
    }
    estimateComplete = true;
    estimateQueue.clear();
    emit downloadEstimated();
}

void VelkUpdaterEngine::dropPrepared(int index)
{
    DifferentialDownload* attempt = prepared.take(index);
    if (attempt == nullptr) {
        return;
    }
    // Clearing estimating lets endEstimate complete without waiting for the dropped attempt.
    if (attempt == estimating) {
        estimating = nullptr;
    }
    attempt->cancel();
    // Deferred deletion, as the attempt may be in the middle of emitting.
    attempt->deleteLater();
}
