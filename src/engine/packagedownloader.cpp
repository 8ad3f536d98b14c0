/*
 * Downloads a list of packages one after another into files under a working directory, resuming
 * interrupted transfers where the server allows it. start and retry defer their work to the event
 * loop; prepare then checks every link, file path and proxy, askSizes sends one HEAD request per
 * package, and the answers in sizeAnswered fill in sizes before startTransfers walks the items
 * with curUpdate. For each package startCurrent opens the file and sendGet issues a GET, resuming
 * with Range and If-Range; headersArrived checks the answer, dataArrived writes the body, and
 * getFinished either moves on, hands a break to interrupted, or fails. A timer catches stalled and
 * slow transfers, and every failure goes through fail, which drops all replies, closes the file
 * and emits error once. Because receivers of status, packageStarted and resuming may call abort,
 * each emit is followed by a check of current.
 */
#include "packagedownloader.h"

#include "directhttpreply.h"
#include "httprules.h"
#include "packagepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QUrl>

#include <limits>

namespace {

// The body travels from the socket to the file in pieces of this size; the reply buffers at
// most twice as much, so memory stays flat whatever the package size.
const qint64 pieceBytes = 256 * 1024;
// Passed to setReadBufferSize for replies of the network manager.
const qint64 replyBufferBytes = 2 * pieceBytes;
// What one call moves from the socket into the file on the direct way (see DirectHttpReply).
const qint64 movePieceBytes = 1024 * 1024;

// Name of the dynamic property that tags each reply with its position in items; sizeAnswered reads
// it back to find the package.
const char* const packageIndexProperty = "velkPackageIndex";

using HttpRules::isRedirect;
using HttpRules::statusOf;

// A status of 0 is not a success here; callers that accept 0 test for it separately.
bool isSuccess(int status)
{
    return status >= 200 && status < 300;
}

// Whether the failure lies with the proxy: its own errors, and, for a plain HTTP proxy that
// the manager reaches like any server, failing to reach it at all.
bool isProxyError(QNetworkReply::NetworkError error, const QNetworkProxy& proxy)
{
    // With no proxy in use, nothing can be the proxy's fault, so every error goes to the message
    // about the server.
    if (proxy.type() == QNetworkProxy::NoProxy) {
        return false;
    }
    switch (error) {
    // With a proxy in use, failing to reach the peer at all is counted against the proxy.
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
        return true;
    default:
        // Relies on Qt's NetworkError values placing all proxy errors in one run from
        // ProxyConnectionRefusedError to UnknownProxyError.
        return error >= QNetworkReply::ProxyConnectionRefusedError &&
               error <= QNetworkReply::UnknownProxyError;
    }
}

// Failures of the way to the server that a later attempt may not meet again.
bool isTransient(QNetworkReply::NetworkError error)
{
    // Any error not listed, such as a host that is not found or an HTTP error, is final:
    // getFinished passes it to fail instead of resuming.
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Percent of total reached by done, truncated; 0 while nothing is announced (the window's bar
// then rests at its start). Values above 100 are passed on as they are.
int percentOf(qint64 done, qint64 total)
{
    // Example: done 50 of total 200 gives 25; an unknown or zero total gives 0.
    if (total <= 0 || done <= 0) {
        return 0;
    }
    qint64 percent;
    // done * 100 fits in qint64 only while done is at most max / 100; beyond that the product is
    // formed in long double.
    if (done <= std::numeric_limits<qint64>::max() / 100) {
        percent = done * 100 / total;
    } else {
        percent = static_cast<qint64>(static_cast<long double>(done) * 100 / total);
    }
    return percent > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                     : static_cast<int>(percent);
}

// "bytes 100-199/200": first and last byte and the full length (-1 for "*").
bool parseContentRange(const QByteArray& header, qint64* first, qint64* last, qint64* full)
{
    // Compiled once for all calls; spaces around the parts and the case of "bytes" are ignored.
    static const QRegularExpression form(
        QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header));
    if (!match.hasMatch()) {
        return false;
    }
    bool ok1 = false;
    bool ok2 = false;
    // Starts true because the "*" form is not parsed as a number.
    bool ok3 = true;
    *first = match.captured(1).toLongLong(&ok1);
    *last = match.captured(2).toLongLong(&ok2);
    *full = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong(&ok3);
    // Example: "bytes 100-199/200" yields 100, 199 and 200; "bytes 200-100/300" fails because last
    // is before first, and "bytes 0-300/300" fails because the last byte must lie below the full
    // length.
    return ok1 && ok2 && ok3 && *last >= *first && (*full < 0 || *last < *full);
}

QString tries(int count)
{
    return QCoreApplication::translate("translation", "The download was tried %1 times.", "nc")
        .arg(count);
}

} // namespace

// The interval set here is replaced by sendGet for each request.
PackageDownloader::PackageDownloader(QObject* parent) : QObject(parent)
{
    watch.setInterval(1000);
    connect(&watch, &QTimer::timeout, this, &PackageDownloader::watchTransfer);
    resumeTimer.setSingleShot(true);
    // The pause after a break ends here; the guard makes a timeout that fires after an abort or
    // failure, or while a request is already running, do nothing.
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (current == State::Downloading && reply == nullptr) {
            sendGet();
        }
    });
}

PackageDownloader::~PackageDownloader()
{
    // Replies are disconnected and deleted later, so none of their signals reach a destroyed
    // downloader.
    dropReplies();
}

QString PackageDownloader::sizeText(qint64 bytes) const
{
    // Uses powers of 1024 with one decimal, so 1536 bytes reads as 1.5 KB in an English locale.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

void PackageDownloader::start(const QVector<Package>& packages, const QString& dir,
                              const ProxyEnvironment& environment)
{
    // A second start during a run does nothing, as does a start after a failure (only retry
    // continues it) or after abort, which leaves current at Aborted for good.
    if (current != State::Idle || failed) {
        return;
    }
    proxies = environment;
    // Items are built afresh, so stored bytes, validators, resume counts and completion start from
    // the Item defaults.
    items.clear();
    for (const Package& package : packages) {
        Item item;
        item.name = package.name;
        item.link = package.link;
        item.index = package.index;
        items.append(item);
    }
    doneBytes = 0;
    totalBytes = 0;
    bytesPerSecond = 0.0;
    speedBytes = 0;
    // Sizing is what the deferred call below checks, so an abort before it runs cancels the run.
    current = State::Sizing;
    workDir = dir;
    // Started from the event loop, so that even an error found at once reaches a caller that
    // connects (or enters its event loop) after this call.
    QTimer::singleShot(0, this, [this] {
        if (current == State::Sizing && sizingReplies.isEmpty() && prepare(workDir)) {
            askSizes();
        }
    });
}

bool PackageDownloader::retry()
{
    // A retry needs a preceding failure and is refused after abort.
    if (!failed || current == State::Aborted) {
        return false;
    }
    failed = false;
    // Kept parts, validators and completed packages stay as they are, so finished packages are
    // skipped and a kept part is resumed; only the resume count starts over, giving each package
    // its full number of tries again.
    for (Item& item : items) {
        item.resumes = 0;
    }
    current = State::Sizing;
    // The sizes are asked again, because a server may have changed a package since the failed run.
    QTimer::singleShot(0, this, [this] {
        if (current == State::Sizing && sizingReplies.isEmpty() && prepare(workDir)) {
            askSizes();
        }
    });
    return true;
}

void PackageDownloader::abort()
{
    // No error is emitted; the partial file of the current package is removed, since closeFile
    // gets false.
    current = State::Aborted;
    resumeTimer.stop();
    watch.stop();
    dropReplies();
    closeFile(false);
}

bool PackageDownloader::prepare(const QString& dir)
{
    workDir = dir;
    // An empty directory means the caller could not create one; the message names the temporary
    // directory.
    if (workDir.isEmpty()) {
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
    // For each item the link is checked for an http or https scheme and a host, its file path is
    // worked out, and its proxy choice is checked.
    for (Item& item : items) {
        const QUrl url(item.link);
        const QString scheme = url.scheme();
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
        // archivePath derives the storage path from the link and the index and gives a reason when
        // it cannot.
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
        // The proxy choice is checked here as well, so a faulty proxy setting also fails before
        // any traffic.
        const ProxyEnvironment::Choice proxy = proxies.forUrl(url);
        if (!proxy.error.isEmpty()) {
            fail(proxy.error, false);
            return false;
        }
    }
    // The manager owns its factory; every request asks it which proxy to take.
    http.setProxyFactory(new EnvironmentProxyFactory(proxies));
    return true;
}

void PackageDownloader::askSizes()
{
    // totalBytes is summed again in sizeAnswered, so a retry must not add to the sum of the run
    // before.
    totalBytes = 0;
    // With nothing to fetch, startTransfers goes straight on to emit status and finished.
    if (items.isEmpty()) {
        startTransfers();
        return;
    }
    // All sizes are asked at once; the manager may run them side by side.
    for (int i = 0; i < items.size(); ++i) {
        QNetworkRequest request = HttpRules::fileRequest(QUrl(items.at(i).link));
        // A size query has no body to watch; the manager ends one that hears nothing.
        request.setTransferTimeout(limits.stallMs);
        QNetworkReply* head = http.head(request);
        head->setProperty(packageIndexProperty, i);
        sizingReplies.append(head);
        connect(head, &QNetworkReply::finished, this, &PackageDownloader::sizeAnswered);
    }
}

void PackageDownloader::sizeAnswered()
{
    auto* finished = qobject_cast<QNetworkReply*>(sender());
    // Only replies still in the list are handled; anything else is ignored.
    if (finished == nullptr || !sizingReplies.removeOne(finished)) {
        return;
    }
    finished->disconnect(this);
    // deleteLater keeps finished usable until the end of this slot.
    finished->deleteLater();
    // After an abort, the answer is dropped without a word.
    if (current != State::Sizing) {
        return;
    }
    const int index = finished->property(packageIndexProperty).toInt();
    Item& item = items[index];
    const int status = statusOf(finished);
    // An HTTP error is reported with the server's status before the network error that Qt also
    // records for it, since the status tells more.
    if (status >= 400) {
        failStatus(finished, item.name);
        return;
    }
    if (finished->error() != QNetworkReply::NoError) {
        QString cause = finished->errorString();
        if (finished->error() == QNetworkReply::OperationCanceledError) {
            // Our own cancels are disconnected first, so this is the transfer timeout.
            cause =
                QCoreApplication::translate("translation", "nothing arrived for %1 seconds", "nc")
                    .arg(qMax(1, limits.stallMs / 1000));
        }
        // A proxy fault fails with the partial files removed; a fault of the server keeps a
        // resumable part.
        if (isProxyError(finished->error(), proxies.forUrl(QUrl(item.link)).proxy)) {
            fail(QCoreApplication::translate("translation",
                                             "The package %1 cannot be downloaded through the "
                                             "proxy %2: %3",
                                             "nc")
                     .arg(item.name,
                          ProxyEnvironment::describe(proxies.forUrl(QUrl(item.link)).proxy), cause),
                 false);
        } else {
            fail(QCoreApplication::translate(
                     "translation", "The package %1 cannot be downloaded from %2: %3", "nc")
                     .arg(item.name, finished->url().toDisplayString(), cause),
                 true);
        }
        return;
    }
    // A status of 0 passes; any other answer outside 2xx fails.
    if (status != 0 && !isSuccess(status)) {
        failStatus(finished, item.name);
        return;
    }
    const QVariant length = finished->header(QNetworkRequest::ContentLengthHeader);
    // A missing length gives -1 (unknown); a negative one is read as 0.
    item.announced = length.isValid() ? qMax<qint64>(length.toLongLong(), 0) : -1;
    // The free space is judged when a transfer announces what it will write.
    if (!checkBounds(item, item.announced < 0 ? -1 : item.announced - item.stored, false)) {
        return;
    }
    // A package of unknown size adds nothing, so the total can fall short of what arrives and the
    // percentage can pass 100.
    totalBytes += qMax<qint64>(item.announced, 0);
    // A package that is not moved elsewhere is fetched on our own socket (see DirectHttpReply).
    item.direct = finished->url() == QUrl(item.link);
    // Transfers begin once the last size answer is in, whatever order the answers came in.
    if (sizingReplies.isEmpty()) {
        startTransfers();
    }
}

void PackageDownloader::startTransfers()
{
    curUpdate = 0;
    current = State::Downloading;
    doneBytes = 0;
    // Kept parts count as done, so progress after a retry starts where it stood.
    for (const Item& item : qAsConst(items)) {
        doneBytes += item.stored;
    }
    speedBytes = 0;
    speedClock.start();
    emit status(doneBytes, totalBytes, bytesPerSecond);
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    // Packages completed in an earlier run are skipped.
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
    // mkpath also succeeds when the directory exists already.
    if (!QDir().mkpath(parent)) {
        fail(QCoreApplication::translate("translation",
                                         "The package %1 cannot be saved: the directory %2 "
                                         "cannot be created.",
                                         "nc")
                 .arg(item.name, parent),
             false);
        return;
    }
    // The file is reopened only for a new package; a resume after a break goes through sendGet
    // with the file still open.
    if (!file.isOpen() || file.fileName() != item.path) {
        file.close();
        file.setFileName(item.path);
        // A stored part is only worth keeping when the server can tell whether it still fits.
        const bool resume = item.stored > 0 && !item.validator.isEmpty();
        const QIODevice::OpenMode mode =
            resume ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!file.open(mode)) {
            failSaving(item, file.errorString());
            return;
        }
        // A part that is not resumed no longer counts toward the bytes done.
        if (!resume) {
            doneBytes -= item.stored;
            item.stored = 0;
        }
    }
    sendGet();
}

void PackageDownloader::sendGet()
{
    Item& item = items[curUpdate];
    // Without a validator, If-Range cannot be sent, so no range is asked and the part is
    // discarded.
    if (item.stored > 0 && item.validator.isEmpty()) {
        // Nothing guards a range, so the package starts again.
        doneBytes -= item.stored;
        item.stored = 0;
    }
    // Cutting the file to the counted bytes drops anything written beyond them, and the next write
    // lands right after them. Example: stored 4096 leaves 4096 bytes and writes go on at offset
    // 4096.
    if (!file.resize(item.stored) || !file.seek(item.stored)) {
        failSaving(item, file.errorString());
        return;
    }
    QNetworkRequest request = HttpRules::fileRequest(QUrl(item.link));
    askedRange = item.stored > 0;
    if (askedRange) {
        // Example: stored 4096 gives "Range: bytes=4096-"; If-Range makes the server send the
        // whole package instead if the validator no longer matches, which headersArrived handles.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(item.stored) + '-');
        request.setRawHeader("If-Range", item.validator);
    }
    const QUrl url(item.link);
    // The direct way is taken only for a package whose size answer came without a redirect and
    // when DirectHttpReply::suits accepts the address and proxy; everything else goes through the
    // manager.
    if (item.direct && DirectHttpReply::suits(url, proxies.forUrl(url).proxy)) {
        reply = new DirectHttpReply(request, this);
    } else {
        reply = http.get(request);
        reply->setReadBufferSize(replyBufferBytes);
    }
    reply->setProperty(packageIndexProperty, curUpdate);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PackageDownloader::headersArrived);
    connect(reply, &QNetworkReply::readyRead, this, &PackageDownloader::dataArrived);
    connect(reply, &QNetworkReply::finished, this, &PackageDownloader::getFinished);
    // Both clocks restart for each request, so the pause before a resume does not count as a stall
    // or as slowness.
    sinceByte.start();
    slowWindow.start();
    windowBytes = 0;
    // The watch runs ten times per shorter limit, clamped to 10–1000 ms. Example: stallMs 30000
    // and slowWindowMs 20000 give 2000, clamped to 1000; stallMs 500 gives 50.
    watch.setInterval(qBound(10, qMin(limits.stallMs, limits.slowWindowMs) / 10, 1000));
    watch.start();
}

bool PackageDownloader::checkBounds(const Item& item, qint64 incoming, bool writing)
{
    // An unknown incoming length gives -1, which passes the size limit.
    const qint64 whole = incoming < 0 ? -1 : item.stored + incoming;
    if (whole > limits.maxPackageBytes) {
        fail(QCoreApplication::translate("translation",
                                         "The package %1 cannot be downloaded: at %2 it is "
                                         "larger than the largest package accepted (%3).",
                                         "nc")
                 .arg(item.name, sizeText(whole), sizeText(limits.maxPackageBytes)),
             false);
        return false;
    }
    // Free space is compared with the incoming bytes alone, since the stored ones are on disk
    // already; a storage that cannot be queried skips the check.
    if (writing && incoming > 0) {
        const QStorageInfo storage(workDir);
        const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
        if (free >= 0 && incoming > free) {
            fail(QCoreApplication::translate("translation",
                                             "The package %1 cannot be saved in %2: it needs %3, "
                                             "but only %4 are free there.",
                                             "nc")
                     .arg(item.name, workDir, sizeText(incoming), sizeText(free)),
                 false);
            return false;
        }
    }
    return true;
}

void PackageDownloader::headersArrived()
{
    auto* from = qobject_cast<QNetworkReply*>(sender());
    // Headers of a redirect are skipped; the answer from the new address follows on the same
    // reply.
    if (from == nullptr || from != reply || current != State::Downloading || isRedirect(from)) {
        return;
    }
    Item& item = items[curUpdate];
    const int status = statusOf(from);
    if (status != 0 && !isSuccess(status)) {
        // Stop before the first byte of an error page reaches the package file.
        failStatus(from, item.name);
        return;
    }
    const QVariant lengthHeader = from->header(QNetworkRequest::ContentLengthHeader);
    const qint64 length = lengthHeader.isValid() ? lengthHeader.toLongLong() : -1;
    // Example: with 4096 bytes stored, "bytes 4096-9999/10000" with length 5904 is accepted and
    // sets total to 10000. A part that was not asked for, starts elsewhere, has a length that
    // disagrees, contradicts a known total or stops before the end fails.
    if (status == 206) {
        qint64 first = 0;
        qint64 last = 0;
        qint64 full = -1;
        const bool parsed =
            parseContentRange(from->rawHeader("Content-Range"), &first, &last, &full);
        if (!askedRange || !parsed || first != item.stored ||
            (length >= 0 && length != last - first + 1) ||
            (full >= 0 && item.total >= 0 && full != item.total) ||
            (full >= 0 && last != full - 1)) {
            fail(QCoreApplication::translate(
                     "translation",
                     "The package %1 cannot be downloaded: the server sent the part \"%2\" "
                     "where the rest from byte %3 was asked for.",
                     "nc")
                     .arg(item.name, QString::fromLatin1(from->rawHeader("Content-Range")))
                     .arg(item.stored),
                 false);
            return;
        }
        if (full >= 0) {
            item.total = full;
        }
        // The part's size is checked against the limit together with the stored bytes, and against
        // the free space.
        if (!checkBounds(item, last - first + 1, true)) {
            return;
        }
        return;
    }
    // A whole answer: the server has no range for us or the package has changed.
    if (item.stored > 0) {
        doneBytes -= item.stored;
        item.stored = 0;
        if (!file.resize(0) || !file.seek(0)) {
            failSaving(item, file.errorString());
            return;
        }
    }
    item.total = length;
    const QByteArray etag = from->rawHeader("ETag").trimmed();
    // If-Range takes only a strong validator.
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        item.validator = etag;
    } else {
        item.validator = from->rawHeader("Last-Modified").trimmed();
    }
    // On a failed check, fail has already dropped the reply, so the bytes that follow are ignored.
    checkBounds(item, length, true);
}

void PackageDownloader::dataArrived()
{
    auto* from = qobject_cast<QNetworkReply*>(sender());
    if (from == nullptr || from != reply || current != State::Downloading) {
        return;
    }
    if (isRedirect(from)) {
        // The redirect's own body is discarded so it never reaches the file.
        from->skip(from->bytesAvailable()); // the body of a move is no package
        return;
    }
    const int status = statusOf(from);
    if (status != 0 && !isSuccess(status)) {
        failStatus(from, items.at(curUpdate).name);
        return;
    }
    // false means fail has already run.
    if (storeAvailable()) {
        reportProgress();
    }
}

bool PackageDownloader::storeAvailable()
{
    Item& item = items[curUpdate];
    auto* direct = qobject_cast<DirectHttpReply*>(reply);
    if (direct != nullptr && direct->canMove()) {
        return moveAvailable(direct);
    }
    // The piece buffer is sized once and reused for every read.
    if (readBuffer.size() != pieceBytes) {
        readBuffer.resize(pieceBytes);
    }
    for (;;) {
        // Drains everything buffered; a read of 0 or less ends the loop.
        const qint64 got = reply->read(readBuffer.data(), readBuffer.size());
        if (got <= 0) {
            return true;
        }
        // The limit is checked before the write, so no byte beyond the limit reaches the file.
        if (item.stored + got > limits.maxPackageBytes) {
            checkBounds(item, got, true);
            return false;
        }
        if (file.write(readBuffer.constData(), got) != got) {
            failSaving(item, file.errorString());
            return false;
        }
        arrived(item, got);
    }
}

void PackageDownloader::arrived(Item& item, qint64 bytes)
{
    // Every byte counts toward the package, the overall progress, the speed figure and the slow
    // window, and it resets the stall clock.
    item.stored += bytes;
    doneBytes += bytes;
    speedBytes += bytes;
    windowBytes += bytes;
    sinceByte.start();
}

bool PackageDownloader::moveAvailable(DirectHttpReply* direct)
{
    Item& item = items[curUpdate];
    // The file's own buffer goes first; the moved bytes follow it at the descriptor's offset.
    if (!file.flush()) {
        failSaving(item, file.errorString());
        return false;
    }
    qint64 moved = 0;
    for (;;) {
        // One byte beyond the bound is enough to tell that the package is too large.
        const qint64 room = limits.maxPackageBytes - item.stored + 1;
        int writeError = 0;
        // moveTo writes straight to the file's descriptor and returns the bytes moved, 0 when none
        // are waiting, or a negative count with the errno in writeError.
        const qint64 got = direct->moveTo(file.handle(), qMin(room, movePieceBytes), &writeError);
        if (got < 0) {
            failSaving(item, qt_error_string(writeError));
            return false;
        }
        if (got == 0) {
            break;
        }
        moved += got;
        if (item.stored + got > limits.maxPackageBytes) {
            checkBounds(item, got, true);
            return false;
        }
        arrived(item, got);
    }
    // The file object learns where the descriptor now stands.
    if (moved > 0 && !file.seek(item.stored)) {
        failSaving(item, file.errorString());
        return false;
    }
    return true;
}

void PackageDownloader::getFinished()
{
    auto* done = qobject_cast<QNetworkReply*>(sender());
    if (done == nullptr || done != reply) {
        return;
    }
    // Disconnecting first keeps any later signal of the dying reply out of these slots.
    done->disconnect(this);
    done->deleteLater();
    watch.stop();
    // After an abort or failure the reply is only forgotten.
    if (current != State::Downloading) {
        reply = nullptr;
        return;
    }
    Item& item = items[curUpdate];
    const auto* direct = qobject_cast<const DirectHttpReply*>(done);
    if (direct != nullptr && direct->handedBack()) {
        // A move, or a body we do not read ourselves: the manager fetches it after all.
        reply = nullptr;
        // Falling back to the manager costs no resume attempt, and the stored part is kept.
        item.direct = false;
        sendGet();
        return;
    }
    const int status = statusOf(done);
    // A status of 400 or more fails without keeping the partial file.
    if (status >= 400) {
        reply = nullptr;
        failStatus(done, item.name);
        return;
    }
    // What is still buffered belongs to the file even when the connection failed.
    if (isSuccess(status) && !storeAvailable()) {
        reply = nullptr;
        return;
    }
    reply = nullptr;
    const QNetworkReply::NetworkError failure = done->error();
    // A body shorter than its announced size is a lost connection. Example: total 10000 with 6000
    // stored resumes from byte 6000.
    if (item.total >= 0 && item.stored < item.total) {
        interrupted(Break::Lost,
                    QCoreApplication::translate("translation",
                                                "The download of the package %1 was cut short: "
                                                "%2 of %3 bytes arrived.",
                                                "nc")
                        .arg(item.name)
                        .arg(item.stored)
                        .arg(item.total));
        return;
    }
    // Transient faults resume; the others fail and keep a resumable part.
    if (failure != QNetworkReply::NoError) {
        const QString cause = done->errorString();
        if (isProxyError(failure, proxies.forUrl(QUrl(item.link)).proxy)) {
            const QString text =
                QCoreApplication::translate(
                    "translation", "The package %1 cannot be downloaded through the proxy %2: %3",
                    "nc")
                    .arg(item.name,
                         ProxyEnvironment::describe(proxies.forUrl(QUrl(item.link)).proxy), cause);
            if (isTransient(failure)) {
                interrupted(Break::Lost, text);
            } else {
                fail(text, true);
            }
            return;
        }
        const QString text =
            QCoreApplication::translate("translation",
                                        "The package %1 cannot be downloaded from %2: %3", "nc")
                .arg(item.name, done->url().toDisplayString(), cause);
        if (isTransient(failure)) {
            interrupted(Break::Lost, text);
        } else {
            fail(text, true);
        }
        return;
    }
    if (status != 0 && !isSuccess(status)) {
        failStatus(done, item.name);
        return;
    }
    // The package only counts as complete once its bytes have left the file's buffer.
    if (!file.flush()) {
        failSaving(item, file.errorString());
        return;
    }
    item.complete = true;
    reportProgress();
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    nextPackage();
}

void PackageDownloader::watchTransfer()
{
    if (reply == nullptr || current != State::Downloading) {
        watch.stop();
        return;
    }
    const Item& item = items.at(curUpdate);
    const QString from = reply->url().toDisplayString();
    // Stalled: no byte for stallMs since the last one or since the request.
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
        // Average rate below the minimum, compared without division. Example: minBytesPerSecond
        // 1000 over 20000 ms needs 20,000,000; 15000 bytes give 15,000,000, so the transfer counts
        // as slow.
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
        // Fast enough: a new window begins.
        windowBytes = 0;
        slowWindow.start();
    }
}

void PackageDownloader::interrupted(Break kind, const QString& failure)
{
    watch.stop();
    if (reply != nullptr) {
        QNetworkReply* broken = reply;
        reply = nullptr;
        // Disconnecting before abort keeps the reply's finished signal from reaching getFinished.
        broken->disconnect(this);
        broken->abort();
        broken->deleteLater();
    }
    Item& item = items[curUpdate];
    // Example: with resumeTries 3, the fourth break fails with "tried 4 times", counting the first
    // attempt; with resumeTries 0 the message gets no count.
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
    // Closing only; the completed file stays.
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
    // The speed is measured over windows of about a second and blended with the one before,
    // so that the figure neither jumps with every piece nor lags far behind.
    const qint64 elapsed = speedClock.isValid() ? speedClock.elapsed() : 0;
    // A first figure comes after 250 ms, later ones after each full second. Example: 600000 bytes
    // in 300 ms give 2,000,000 B/s; at 1000 ms with 3,000,000 bytes since the clock started the
    // blend is 2,500,000.
    if (elapsed >= 1000 || (bytesPerSecond <= 0.0 && elapsed >= 250)) {
        const double now = static_cast<double>(speedBytes) * 1000.0 / elapsed;
        bytesPerSecond = bytesPerSecond > 0.0 ? (bytesPerSecond + now) / 2.0 : now;
        if (elapsed >= 1000) {
            speedBytes = 0;
            speedClock.restart();
        }
    }
    emit status(doneBytes, totalBytes, bytesPerSecond);
    if (current != State::Downloading) {
        return; // cancelled from a receiver
    }
    emit progress(percentOf(doneBytes, totalBytes));
}

void PackageDownloader::failStatus(QNetworkReply* from, const QString& name)
{
    // Example: 404 with phrase "Not Found" gives "404 Not Found"; without a phrase, only the
    // number.
    const QString reason =
        from->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
    QString answer = QString::number(statusOf(from));
    if (!reason.isEmpty()) {
        answer += QLatin1Char(' ') + reason;
    }
    fail(QCoreApplication::translate(
             "translation", "The package %1 cannot be downloaded: the server answered %2 for %3.",
             "nc")
             .arg(name, answer, from->url().toDisplayString()),
         false);
}

void PackageDownloader::failSaving(const Item& item, const QString& cause)
{
    fail(QCoreApplication::translate("translation", "The package %1 cannot be saved in %2: %3",
                                     "nc")
             .arg(item.name, item.path, cause),
         false);
}

void PackageDownloader::fail(const QString& text, bool keepPartial)
{
    // Requests are dropped before the message goes out, so one failure gives one message.
    watch.stop();
    resumeTimer.stop();
    // Dropping replies before the message keeps their later signals from producing more errors.
    dropReplies();
    closeFile(keepPartial);
    // failed blocks start and opens the way for retry.
    failed = true;
    emit error(text);
}

void PackageDownloader::dropReplies()
{
    // The lists are emptied before any reply is touched, so nothing still refers to the dropped
    // replies.
    QList<QNetworkReply*> running = sizingReplies;
    sizingReplies.clear();
    if (reply != nullptr) {
        running.append(reply);
        reply = nullptr;
    }
    for (QNetworkReply* r : qAsConst(running)) {
        // Deleting a reply ends its transfer; aborting it here as well could clash with the
        // error that the reply is about to record itself when we stop it from its own signal.
        r->disconnect(this);
        r->deleteLater();
    }
}

void PackageDownloader::closeFile(bool keep)
{
    if (!file.isOpen()) {
        return;
    }
    file.close();
    // A part is kept only on request and only when it has bytes and a validator to resume with.
    if (keep && curUpdate < items.size() && items.at(curUpdate).stored > 0 &&
        !items.at(curUpdate).validator.isEmpty()) {
        return; // kept for a later try; it never passes for a package before it is whole
    }
    // An interrupted transfer or an error page must never pass for a package.
    file.remove();
    if (curUpdate < items.size()) {
        doneBytes -= items[curUpdate].stored;
        items[curUpdate].stored = 0;
    }
}
