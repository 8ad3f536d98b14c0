/*
 * Downloads a list of packages one after another into a working directory, going on from stored
 * parts with HTTP ranges. start learns the proxies, then prepare checks every link and path, and
 * askSizes sends a HEAD request for each package at once. When the last answer arrives,
 * startTransfers walks the items in order, skipping complete ones. For each package, startCurrent
 * opens the file, sendGet sends the GET, acceptHeaders judges the answer before any byte is
 * stored, storeBody buffers the body into pending, and getFinished decides whether the package is
 * complete, is resumed or fails. The watch timer looks for stalled or slow transfers; interrupted
 * schedules another try through resumeTimer. After every emit the code checks current again,
 * because a receiver may have called abort.
 */
#include "packagedownloader.h"

#include "byterange.h"
#include "freespace.h"
#include "outsidetext.h"
#include "packagepaths.h"
#include "transfer.h"
#include "transferpool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QUrl>

#include <limits>

namespace {

// A body of unknown length: how often (in bytes written) the free space is asked again.
const qint64 spaceCheckBytes = 4 * 1024 * 1024;
// The body is gathered in memory up to 1 MiB before it is written to the file.
const int pendingBytes = 1024 * 1024;

bool isSuccess(int status)
{
    return status >= 200 && status < 300;
}

// a + b, held at the largest value instead of running over.
qint64 saturatedSum(qint64 a, qint64 b)
{
    // For example, a = max - 10 and b = 20 gives max, not a negative number.
    return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

QString tries(int count)
{
    return QCoreApplication::translate("translation", "The download was tried %1 times.", "nc")
        .arg(count);
}

} // namespace

PackageDownloader::PackageDownloader(QObject* parent)
    : QObject(parent), pool(new TransferPool(this))
{
    // This interval holds until the first sendGet, which sets it from the limits.
    watch.setInterval(1000);
    connect(&watch, &QTimer::timeout, this, &PackageDownloader::watchTransfer);
    resumeTimer.setSingleShot(true);
    // The timer only resends while downloading with no transfer out, so a try scheduled before
    // abort or fail does nothing.
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (current == State::Downloading && transfer == nullptr) {
            sendGet();
        }
    });
}

PackageDownloader::~PackageDownloader()
{
    dropTransfers();
}

QString PackageDownloader::sizeText(qint64 bytes) const
{
    // IEC units with one decimal: 1536 bytes gives "1.5 KiB".
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

void PackageDownloader::start(const QVector<Package>& packages, const QString& dir,
                              const ProxyResolver& environment)
{
    // A downloader that failed is started again only through retry, never by start.
    if (current != State::Idle || failed) {
        return;
    }
    proxies = environment;
    items.clear();
    for (const Package& package : packages) {
        Item item;
        item.name = package.name;
        item.link = package.link;
        item.index = package.index;
        // A negative stored count from the caller is taken as nothing stored.
        item.stored = qMax<qint64>(0, package.stored);
        item.total = package.total;
        item.validator = package.validator;
        items.append(item);
    }
    doneBytes = 0;
    totalBytes = 0;
    meter.restart();
    current = State::Sizing;
    workDir = dir;
    // Started from the event loop, so that even an error found at once reaches a caller that
    // connects (or enters its event loop) after this call; the desktop's proxies for the
    // links are learnt meanwhile.
    QList<QUrl> links;
    for (const Item& item : qAsConst(items)) {
        links << QUrl(item.link);
    }
    // The callback goes on only if nothing aborted meanwhile and no size query is already out.
    proxies.prepare(links, this, [this] {
        if (current == State::Sizing && sizing.isEmpty() && prepare(workDir)) {
            askSizes();
        }
    });
}

bool PackageDownloader::retry()
{
    // Aborted is final: retry refuses it, and start needs Idle.
    if (!failed || current == State::Aborted) {
        return false;
    }
    failed = false;
    // Each package gets its full number of resumes again. stored and complete stay, so finished
    // packages are skipped and parts go on from where they stopped.
    for (Item& item : items) {
        item.resumes = 0;
    }
    current = State::Sizing;
    // Run from the event loop, like start, so an error found at once still reaches the caller.
    QTimer::singleShot(0, this, [this] {
        if (current == State::Sizing && sizing.isEmpty() && prepare(workDir)) {
            askSizes();
        }
    });
    return true;
}

void PackageDownloader::abort()
{
    current = State::Aborted;
    resumeTimer.stop();
    watch.stop();
    dropTransfers();
    // The part is kept when closeFile finds a stored count and a validator for it.
    closeFile(true);
}

QVector<PackageDownloader::Stored> PackageDownloader::storedPackages() const
{
    QVector<Stored> result;
    for (const Item& item : items) {
        if (item.path.isEmpty() || !QFileInfo(item.path).isFile()) {
            continue;
        }
        // Only a part that the server can tell still fits is worth going on from.
        if (!item.complete && (item.stored <= 0 || item.validator.isEmpty() ||
                               QFileInfo(item.path).size() != item.stored)) {
            continue;
        }
        result.append({item.index, item.path, item.complete, item.stored, item.total,
                       item.validator});
    }
    return result;
}

bool PackageDownloader::prepare(const QString& dir)
{
    workDir = dir;
    if (workDir.isEmpty()) {
        // Failures here never keep a part, since nothing has been fetched yet.
        fail(QCoreApplication::translate("translation",
                                         "The packages cannot be downloaded: no working directory "
                                         "could be created in %1.",
                                         "nc")
                 .arg(QDir::tempPath()),
             false);
        return false;
    }
    // Every link is judged before the first request, so that a bad one costs no traffic.
    QHash<QString, QString> linkOfFile;
    for (Item& item : items) {
        const QUrl url(item.link);
        const QString scheme = url.scheme();
        // A link needs to be valid, have a host, and use http or https.
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            fail(QCoreApplication::translate("translation",
                                             "The package %1 cannot be downloaded: its link "
                                             "\"%2\" is not an http or https address.",
                                             "nc")
                     .arg(item.name, item.link),
                 false);
            return false;
        }
        QString path;
        QString reason;
        if (!PackagePaths::archivePath(workDir, item.link, item.index, &path,
                                       &reason)) {
            fail(QCoreApplication::translate("translation",
                                             "The package %1 cannot be downloaded: %2", "nc")
                     .arg(item.name, reason),
                 false);
            return false;
        }
        // Two different links stored in one file would install one archive twice.
        const QString key = QDir::cleanPath(path);
        const auto seen = linkOfFile.constFind(key);
        if (seen != linkOfFile.constEnd() && seen.value() != item.link) {
            fail(QCoreApplication::translate("translation",
                                             "The package %1 cannot be downloaded: its link "
                                             "\"%2\" would be stored in the same file as the "
                                             "link \"%3\".",
                                             "nc")
                     .arg(item.name, item.link, seen.value()),
                 false);
            return false;
        }
        linkOfFile.insert(key, item.link);
        item.path = key;
        // A proxy that cannot be worked out for a link fails before any request is made.
        const ProxyResolver::Choice proxy = proxies.forUrl(url);
        if (!proxy.error.isEmpty()) {
            fail(proxy.error, false);
            return false;
        }
    }
    return true;
}

Transfer::Request PackageDownloader::sizeQuery(const QUrl& link, const ProxyResolver& proxies,
                                              int stallMs)
{
    Transfer::Request request;
    request.url = link;
    request.headOnly = true;
    const ProxyResolver::Choice proxy = proxies.forUrl(link);
    request.proxy = proxy.address;
    request.noProxy = proxy.noProxy;
    // The stall limit bounds both the connection and the whole HEAD request.
    request.timeoutMs = stallMs;
    request.connectTimeoutMs = stallMs;
    return request;
}

void PackageDownloader::askSizes()
{
    totalBytes = 0;
    // An empty list goes straight to startTransfers, which reports finished at once.
    if (items.isEmpty()) {
        startTransfers();
        return;
    }
    // All sizes are asked at once; the pool runs them side by side.
    for (int i = 0; i < items.size(); ++i) {
        auto* head = new Transfer(*pool, sizeQuery(QUrl(items.at(i).link), proxies, limits.stallMs),
                                  this);
        sizing.append(head);
        // i is captured, so each answer reaches its own item whatever order they finish in.
        connect(head, &Transfer::finished, this, [this, head, i] { sizeAnswered(head, i); });
        head->start();
    }
}

void PackageDownloader::sizeAnswered(Transfer* finished, int index)
{
    // A query no longer in sizing was dropped by dropTransfers; its late answer is ignored.
    if (!sizing.removeOne(finished)) {
        return;
    }
    finished->disconnect(this);
    finished->deleteLater();
    // After an abort or a failure, the answers still out only clean up.
    if (current != State::Sizing) {
        return;
    }
    Item& item = items[index];
    const int status = finished->status();
    if (finished->failure() == Transfer::Failure::None && status >= 400) {
        fail(statusText(finished, item.name), false);
        return;
    }
    if (finished->failure() != Transfer::Failure::None) {
        fail(transferText(finished, item), finished->failure() != Transfer::Failure::Proxy);
        return;
    }
    // This catches answers below 400 that are not 2xx, such as 1xx or 3xx.
    if (!isSuccess(status)) {
        fail(statusText(finished, item.name), false);
        return;
    }
    item.announced = finished->contentLength();
    // The free space is judged when a transfer announces what it will write.
    const QString problem =
        boundsProblem(item, item.announced < 0 ? -1 : item.announced - item.stored, false);
    if (!problem.isEmpty()) {
        fail(problem, false);
        return;
    }
    // Unknown lengths add nothing to the total.
    totalBytes = saturatedSum(totalBytes, qMax<qint64>(item.announced, 0));
    if (sizing.isEmpty()) {
        startTransfers();
    }
}

void PackageDownloader::startTransfers()
{
    curUpdate = 0;
    current = State::Downloading;
    doneBytes = 0;
    for (const Item& item : qAsConst(items)) {
        // Progress starts from the parts already stored.
        doneBytes += item.stored;
    }
    meter.resume();
    emit status(doneBytes, totalBytes, meter.bytesPerSecond());
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    while (curUpdate < items.size() && items.at(curUpdate).complete) {
        ++curUpdate;
    }
    if (curUpdate >= items.size()) {
        current = State::Idle;
        emit finished();
        return;
    }
    startCurrent(true);
}

void PackageDownloader::startCurrent(bool announce)
{
    Item& item = items[curUpdate];
    if (announce) {
        emit packageStarted(item.name);
        if (current != State::Downloading) {
            return; // cancelled from a receiver
        }
    }
    const QString parent = QFileInfo(item.path).absolutePath();
    if (!QDir().mkpath(parent)) {
        fail(QCoreApplication::translate("translation",
                                         "The package %1 cannot be saved: the directory %2 "
                                         "cannot be created.",
                                         "nc")
                 .arg(item.name, parent),
             false);
        return;
    }
    // The file is opened again only when it is not already open on this item's path. A resume by
    // resumeTimer goes straight to sendGet with it open.
    if (!file.isOpen() || file.fileName() != item.path) {
        file.close();
        file.setFileName(item.path);
        // A stored part is only worth keeping when the server can tell whether it still fits.
        const bool resume = item.stored > 0 && !item.validator.isEmpty();
        // A resume opens without truncation so the stored bytes stay. Unbuffered sends each write
        // straight to the file.
        const QIODevice::OpenMode mode =
            (resume ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate) |
            QIODevice::Unbuffered;
        if (!file.open(mode)) {
            fail(savingText(item, file.errorString()), false);
            return;
        }
        if (!resume) {
            // Without a resume, the stored count is taken off the progress and the file starts
            // from nothing.
            doneBytes -= item.stored;
            item.stored = 0;
        }
    }
    sendGet();
}

void PackageDownloader::sendGet()
{
    Item& item = items[curUpdate];
    // This also runs on each resume, so a validator that cannot be sent restarts the package from
    // byte 0.
    if (item.stored > 0 && (item.validator.isEmpty() || !Transfer::isSendable(item.validator))) {
        // Nothing guards a range, so the package starts again.
        doneBytes -= item.stored;
        item.stored = 0;
    }
    // A new file is not truncated: ext4 writes a file truncated to nothing back at its close,
    // which would hold the end of every download up.
    if ((file.size() != item.stored && !file.resize(item.stored)) || !file.seek(item.stored)) {
        fail(savingText(item, file.errorString()), false);
        return;
    }
    Transfer::Request request;
    request.url = QUrl(item.link);
    const ProxyResolver::Choice proxy = proxies.forUrl(request.url);
    request.proxy = proxy.address;
    request.noProxy = proxy.noProxy;
    request.connectTimeoutMs = limits.stallMs;
    // askedRange lets acceptHeaders refuse a 206 answer to a request that asked for no range.
    askedRange = item.stored > 0;
    if (askedRange) {
        request.rangeFrom = item.stored;
        // With If-Range, a server whose package changed sends the whole body instead of the range.
        request.ifRange = item.validator;
    }
    stopText.clear();
    // A stop from acceptHeaders or storeBody then ends in fail with keepPartial false.
    stopKeeps = false;
    // Setting the next check to the stored count makes the first chunk of a body of unknown length
    // check the reserve.
    nextSpaceCheck = item.stored;
    transfer = new Transfer(*pool, request, this);
    transfer->setHeaderCheck([this] { return acceptHeaders(); });
    transfer->setSink([this](const char* data, qint64 size) { return storeBody(data, size); });
    connect(transfer, &Transfer::progressed, this, [this] {
        if (current == State::Downloading) {
            reportProgress();
        }
    });
    connect(transfer, &Transfer::finished, this, &PackageDownloader::getFinished);
    sinceByte.start();
    slowWindow.start();
    windowBytes = 0;
    // The watch runs at a tenth of the shorter of the stall limit and the slow window, between 10
    // ms and 1 s. For example, 30000 and 20000 ms give 2000, held to 1000 ms; a 50 ms stall limit
    // gives 5, raised to 10.
    watch.setInterval(qBound(10, qMin(limits.stallMs, limits.slowWindowMs) / 10, 1000));
    watch.start();
    transfer->start();
}

QString PackageDownloader::boundsProblem(const Item& item, qint64 incoming, bool writing) const
{
    // The comparison is written as max - stored so it cannot run over. For example, a 2 GiB
    // maximum with 1.5 GiB stored refuses 1 GiB more and reports 2.5 GiB.
    if (incoming > limits.maxPackageBytes - item.stored) {
        return QCoreApplication::translate("translation",
                                           "The package %1 cannot be downloaded: at %2 it is "
                                           "larger than the largest package accepted (%3).",
                                           "nc")
            .arg(item.name, sizeText(saturatedSum(item.stored, incoming)),
                 sizeText(limits.maxPackageBytes));
    }
    if (writing && incoming > 0) {
        FreeSpace::Figures room;
        QString unknown;
        // When the free space cannot be learnt, the package is not refused for it.
        if (FreeSpace::of(workDir, &room, &unknown) && incoming > room.available) {
            return QCoreApplication::translate("translation",
                                               "The package %1 cannot be saved in %2: it needs "
                                               "%3, but only %4 are free there.",
                                               "nc")
                .arg(item.name, workDir, sizeText(incoming), sizeText(room.available));
        }
    }
    return QString();
}

QString PackageDownloader::reserveProblem(const Item& item) const
{
    FreeSpace::Figures room;
    QString unknown;
    if (!FreeSpace::of(workDir, &room, &unknown)) {
        return QString();
    }
    // A negative keepFreeBytes lets FreeSpace::reserve pick the reserve from the file system's
    // size.
    const qint64 reserve =
        limits.keepFreeBytes >= 0 ? limits.keepFreeBytes : FreeSpace::reserve(room.size);
    // For example, a 1 GiB reserve with 1 GiB + 3 MiB available stops the download, because one
    // more 4 MiB piece would dip into the reserve.
    if (room.available - spaceCheckBytes >= reserve) { // at least one more piece fits above it
        return QString();
    }
    return QCoreApplication::translate(
               "translation",
               "The package %1 cannot be saved in %2: the server did not say how large it is, "
               "and after %3 only %4 are free there; the download stops so that %5 stay free "
               "for the rest of the system.",
               "nc")
        .arg(item.name, workDir, sizeText(item.stored), sizeText(room.available),
             sizeText(reserve));
}

bool PackageDownloader::acceptHeaders()
{
    // Returning false stops the transfer. getFinished then fails with stopText.
    Item& item = items[curUpdate];
    const int status = transfer->status();
    if (!isSuccess(status)) {
        // Stop before the first byte of an error page reaches the package file.
        stopText = statusText(transfer, item.name);
        return false;
    }
    const qint64 length = transfer->contentLength();
    if (status == 206) {
        ByteRange::ContentRange parts;
        const QByteArray range = transfer->header("Content-Range");
        const bool parsed = ByteRange::parseContentRange(range, &parts);
        const qint64 first = parts.first;
        const qint64 last = parts.last;
        const qint64 full = parts.total;
        // Both ends are below 10^18, so the span cannot run over.
        if (!askedRange || !parsed || first != item.stored ||
            (length >= 0 && length != last - first + 1) ||
            (full >= 0 && item.total >= 0 && full != item.total) ||
            (full >= 0 && last != full - 1)) {
            stopText = QCoreApplication::translate(
                           "translation",
                           "The package %1 cannot be downloaded: the server sent the part "
                           "\"%2\" where the rest from byte %3 was asked for.",
                           "nc")
                           .arg(item.name, OutsideText::line(QString::fromLatin1(range.left(200))))
                           .arg(item.stored);
            return false;
        }
        if (full >= 0) {
            item.total = full;
        }
        // Only the span still to come needs free space.
        stopText = boundsProblem(item, last - first + 1, true);
        return stopText.isEmpty();
    }
    // A whole answer: the server has no range for us or the package has changed.
    if (item.stored > 0) {
        doneBytes -= item.stored;
        item.stored = 0;
        nextSpaceCheck = 0;
        if (!file.resize(0) || !file.seek(0)) {
            stopText = savingText(item, file.errorString());
            return false;
        }
    }
    item.total = length;
    const QByteArray etag = transfer->header("ETag");
    // If-Range takes only a strong validator.
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        item.validator = etag;
    } else {
        item.validator = transfer->header("Last-Modified");
    }
    // A validator that cannot be sent is dropped. Without one, closeFile deletes a part instead of
    // keeping it.
    if (!Transfer::isSendable(item.validator)) {
        item.validator.clear();
    }
    stopText = boundsProblem(item, length, true);
    return stopText.isEmpty();
}

bool PackageDownloader::storeBody(const char* data, qint64 size)
{
    Item& item = items[curUpdate];
    // This is the same overflow-safe bound as boundsProblem, applied to each chunk.
    if (size > limits.maxPackageBytes - item.stored) {
        stopText = boundsProblem(item, size, false);
        return false;
    }
    // Without a known length, the reserve is checked every 4 MiB.
    if (item.total < 0 && item.stored + size >= nextSpaceCheck) {
        // Nothing said how large the package is: it must not fill the file system.
        stopText = reserveProblem(item);
        if (!stopText.isEmpty()) {
            return false;
        }
        nextSpaceCheck = item.stored + size + spaceCheckBytes;
    }
    if (pending.isEmpty()) {
        pending.reserve(pendingBytes);
    }
    pending.append(data, int(size));
    // A chunk is counted by arrived only once it is buffered and any due write has worked.
    if (pending.size() >= pendingBytes && !writePending()) {
        stopText = savingText(item, file.errorString());
        return false;
    }
    arrived(item, size);
    return true;
}

void PackageDownloader::arrived(Item& item, qint64 bytes)
{
    item.stored += bytes;
    doneBytes += bytes;
    meter.add(bytes);
    windowBytes += bytes;
    // Restarting sinceByte on each chunk is what the stall check measures.
    sinceByte.start();
}

void PackageDownloader::getFinished()
{
    Transfer* done = transfer;
    // An interrupted or dropped transfer has already been taken off.
    if (done == nullptr) {
        return;
    }
    transfer = nullptr;
    done->disconnect(this);
    done->deleteLater();
    watch.stop();
    if (current != State::Downloading) {
        return;
    }
    Item& item = items[curUpdate];
    // What arrived is stored whatever the end: a resumed transfer goes on after it.
    if (!writePending()) {
        fail(savingText(item, file.errorString()), false);
        return;
    }
    if (done->failure() == Transfer::Failure::Stopped) {
        fail(stopText, stopKeeps);
        return;
    }
    if (done->failure() == Transfer::Failure::Redirect) {
        fail(transferText(done, item), false);
        return;
    }
    if (done->failure() == Transfer::Failure::None && !isSuccess(done->status())) {
        fail(statusText(done, item.name), false);
        return;
    }
    // A 2xx body shorter than the known total is treated as a lost connection and resumed.
    if (isSuccess(done->status()) && item.total >= 0 && item.stored < item.total) {
        interrupted(Break::Lost,
                    QCoreApplication::translate("translation",
                                                "The download of the package %1 was cut short: "
                                                "%2 of %3 arrived.",
                                                "nc")
                        .arg(item.name, sizeText(item.stored), sizeText(item.total)));
        return;
    }
    if (done->failure() != Transfer::Failure::None) {
        const QString text = transferText(done, item);
        // A transient failure is resumed. Any other failure keeps the part for a later try.
        if (done->isTransient()) {
            interrupted(Break::Lost, text);
        } else {
            fail(text, true);
        }
        return;
    }
    if (!file.flush()) {
        fail(savingText(item, file.errorString()), false);
        return;
    }
    // complete makes startTransfers and nextPackage skip this item on a retry.
    item.complete = true;
    reportProgress();
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    nextPackage();
}

void PackageDownloader::watchTransfer()
{
    if (transfer == nullptr || current != State::Downloading) {
        watch.stop();
        return;
    }
    const Item& item = items.at(curUpdate);
    const QString from = transfer->url().toDisplayString();
    // A stall is checked before the slow rate.
    if (sinceByte.elapsed() >= limits.stallMs) {
        const int seconds = qMax(1, limits.stallMs / 1000);
        interrupted(Break::Stalled,
                    QCoreApplication::translate(
                        "translation", "The package %1 cannot be downloaded from %2: %3", "nc")
                        .arg(item.name, from,
                             QCoreApplication::translate("translation",
                                                         "nothing arrived for %1 seconds", "nc")
                                 .arg(seconds)));
        return;
    }
    const qint64 elapsed = slowWindow.elapsed();
    if (elapsed >= limits.slowWindowMs) {
        // The rate is compared in whole numbers. For example, a minimum of 1000 B/s over 10000 ms
        // with 8000 bytes gives 8,000,000 < 10,000,000, so the transfer counts as slow.
        if (windowBytes * 1000 < limits.minBytesPerSecond * elapsed) {
            interrupted(
                Break::Slow,
                QCoreApplication::translate("translation",
                                            "The package %1 cannot be downloaded from %2: %3", "nc")
                    .arg(item.name, from,
                         QCoreApplication::translate(
                             "translation",
                             "the transfer was slower than %1 per second for %2 seconds", "nc")
                             .arg(sizeText(limits.minBytesPerSecond))
                             .arg(qMax(1, limits.slowWindowMs / 1000))));
            return;
        }
        // A window that was fast enough starts a fresh one.
        windowBytes = 0;
        slowWindow.start();
    }
}

void PackageDownloader::interrupted(Break kind, const QString& failure)
{
    watch.stop();
    if (transfer != nullptr) {
        Transfer* broken = transfer;
        // transfer is cleared first, so a finished signal that still arrives makes getFinished
        // return at once.
        transfer = nullptr;
        broken->discard(this);
    }
    Item& item = items[curUpdate];
    // The next try asks for the bytes after those counted as stored.
    if (!writePending()) {
        fail(savingText(item, file.errorString()), false);
        return;
    }
    // With resumeTries 3, the fourth break fails with "tried 4 times". With 0 tries, the first
    // break fails with the plain text.
    if (item.resumes >= limits.resumeTries) {
        fail(item.resumes > 0 ? failure + QLatin1Char(' ') + tries(item.resumes + 1) : failure,
             true);
        return;
    }
    ++item.resumes;
    QString reason;
    switch (kind) {
    case Break::Stalled:
        reason = QStringLiteral("nothing arrived for %1 s").arg(limits.stallMs / 1000);
        break;
    case Break::Slow:
        reason = QStringLiteral("slower than %1 bytes/s").arg(limits.minBytesPerSecond);
        break;
    case Break::Lost:
        reason = QStringLiteral("connection lost at byte %1").arg(item.stored);
        break;
    }
    emit resuming(item.name, item.resumes, limits.resumeTries, reason);
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    // A short pause that grows: a server that has just dropped us gets a moment.
    resumeTimer.start(limits.resumePauseMs << (item.resumes - 1));
}

void PackageDownloader::nextPackage()
{
    file.close();
    ++curUpdate;
    while (curUpdate < items.size() && items.at(curUpdate).complete) {
        ++curUpdate;
    }
    if (curUpdate < items.size()) {
        startCurrent(true);
    } else {
        current = State::Idle;
        emit finished();
    }
}

void PackageDownloader::reportProgress()
{
    emit status(doneBytes, totalBytes, meter.bytesPerSecond());
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    // percentOf gets the same counts the status signal just carried.
    emit progress(DownloadMeter::percentOf(doneBytes, totalBytes));
}

QString PackageDownloader::statusText(const Transfer* from, const QString& name) const
{
    // The server's reason phrase is cut to 200 characters.
    const QString reason = from->reasonPhrase().left(200);
    QString answer = QString::number(from->status());
    if (!reason.isEmpty()) {
        answer += QLatin1Char(' ') + reason;
    }
    return QCoreApplication::translate(
               "translation", "The package %1 cannot be downloaded: the server answered %2 for %3.",
               "nc")
        .arg(name, answer, from->url().toDisplayString());
}

QString PackageDownloader::transferText(const Transfer* from, const Item& item) const
{
    QString cause = from->errorText();
    // A timeout is reported as the stall limit, in whole seconds, at least 1.
    if (from->timedOut()) {
        cause = QCoreApplication::translate("translation", "nothing arrived for %1 seconds", "nc")
                    .arg(qMax(1, limits.stallMs / 1000));
    }
    if (from->failure() == Transfer::Failure::Proxy) {
        return QCoreApplication::translate(
                   "translation", "The package %1 cannot be downloaded through the proxy %2: %3",
                   "nc")
            .arg(item.name, ProxyResolver::describe(proxies.forUrl(QUrl(item.link)).address), cause);
    }
    return QCoreApplication::translate("translation",
                                       "The package %1 cannot be downloaded from %2: %3", "nc")
        .arg(item.name, from->url().toDisplayString(), cause);
}

QString PackageDownloader::savingText(const Item& item, const QString& cause) const
{
    return QCoreApplication::translate("translation", "The package %1 cannot be saved in %2: %3",
                                       "nc")
        .arg(item.name, item.path, cause);
}

void PackageDownloader::fail(const QString& text, bool keepPartial)
{
    // Transfers are dropped before the message goes out, so one failure gives one message.
    watch.stop();
    resumeTimer.stop();
    dropTransfers();
    // current is left as it was. Setting failed blocks start and makes retry possible.
    closeFile(keepPartial);
    failed = true;
    emit error(text);
}

void PackageDownloader::dropTransfers()
{
    // The members are cleared before discarding, so a query's late answer fails removeOne and
    // getFinished finds no transfer.
    QList<Transfer*> running = sizing;
    sizing.clear();
    if (transfer != nullptr) {
        running.append(transfer);
        transfer = nullptr;
    }
    for (Transfer* t : qAsConst(running)) {
        // Cancelling ends the transfer at once; the object goes once its signal has returned.
        t->discard(this);
    }
}

bool PackageDownloader::writePending()
{
    if (pending.isEmpty()) {
        return true;
    }
    const bool written = file.write(pending) == pending.size();
    // A failed write is reported once; its bytes are not tried again.
    pending.resize(0);
    return written;
}

void PackageDownloader::closeFile(bool keep)
{
    if (!file.isOpen()) {
        pending.clear();
        return;
    }
    // A part is kept only if its buffered bytes were written.
    if (!keep || !writePending()) {
        keep = false;
    }
    pending.clear();
    file.close();
    // A part with no stored bytes or no validator could not be resumed, so it is removed.
    if (keep && curUpdate < items.size() && items.at(curUpdate).stored > 0 &&
        !items.at(curUpdate).validator.isEmpty()) {
        return; // kept for a later try; it never passes for a package before it is whole
    }
    // An interrupted transfer or an error page must never pass for a package.
    file.remove();
    if (curUpdate < items.size()) {
        // Removing the file also takes its bytes off the progress and the item's stored count.
        doneBytes -= items[curUpdate].stored;
        items[curUpdate].stored = 0;
    }
}
