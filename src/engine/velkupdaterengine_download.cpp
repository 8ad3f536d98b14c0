#include "velkupdaterengine.h"

#include "packagepaths.h"
#include "recordtext.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace {

// The body travels from the socket to the file in pieces of this size; the reply buffers at
// most twice as much, so memory stays flat whatever the package size.
const qint64 pieceBytes = 256 * 1024;
const qint64 replyBufferBytes = 2 * pieceBytes;

// A transfer that receives nothing for this long is given up instead of hanging the run.
const int stallTimeoutMs = 60000;

const char* const packageIndexProperty = "velkPackageIndex";

QString packageName(const Update* update)
{
    return RecordText::utf8(update->getName());
}

QString packageLink(const Update* update)
{
    return RecordText::utf8(update->getLink());
}

int statusOf(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isSuccess(int status)
{
    return status >= 200 && status < 300;
}

// A move is followed by the manager; until the reply finishes, its answer is not final.
bool isRedirect(const QNetworkReply* reply)
{
    const int status = statusOf(reply);
    return status >= 300 && status < 400;
}

// Percent of total reached by done, truncated; 0 while nothing is announced (the window's bar
// then rests at its start). Values above 100 are passed on as they are.
int percentOf(qint64 done, qint64 total)
{
    if (total <= 0 || done <= 0) {
        return 0;
    }
    qint64 percent;
    if (done <= std::numeric_limits<qint64>::max() / 100) {
        percent = done * 100 / total;
    } else {
        percent = static_cast<qint64>(static_cast<long double>(done) * 100 / total);
    }
    return percent > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                     : static_cast<int>(percent);
}

QNetworkRequest packageRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // Follow moves, but never from https to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // Package hosts are plain HTTP/1.1 file servers; nothing may come from a cache.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The archive is stored exactly as served: no transparent decompression, so that the
    // announced length is the length on disk.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(stallTimeoutMs);
    return request;
}

} // namespace

void VelkUpdaterEngine::beginDownload()
{
    if (state == Sizing || state == Downloading || state == Aborted) {
        return;
    }
    // A package that could never be installed is refused before anything is downloaded.
    for (const Update* update : std::as_const(updates)) {
        QString reason;
        if (!VelkUpdatePackage::checkSetUp(*update, env, &reason)) {
            const QString text =
                QCoreApplication::translate("translation", "Cannot run update!", "nc") +
                QLatin1Char('\n') + reason;
            QTimer::singleShot(0, this, [this, text] { failDownload(text); });
            return;
        }
    }
    doneBytes = 0;
    totalBytes = 0;
    lastDone = 0;
    bytesPerSecond = 0.0;
    speedBytes = 0;
    state = Sizing;
    // Started from the event loop, so that even an error found at once reaches a caller that
    // connects (or enters its event loop) after this call.
    QTimer::singleShot(0, this, [this] {
        if (state == Sizing && sizingReplies.isEmpty() && prepareTrust()) {
            getUpdatesSize();
        }
    });
}

void VelkUpdaterEngine::abortDownload()
{
    state = Aborted;
    stopRequests();
    discardPartialFile();
    cancelVerification();
}

void VelkUpdaterEngine::getUpdatesSize()
{
    if (workDir.isEmpty()) {
        failDownload(QCoreApplication::translate(
                         "translation",
                         "The packages cannot be downloaded: no working directory could be "
                         "created in %1.",
                         "nc")
                         .arg(QDir::tempPath()));
        return;
    }

    // Every link is judged before the first request, so that a bad one costs no traffic.
    QHash<QString, QString> linkOfFile;
    for (const Update* update : qAsConst(updates)) {
        const QString name = packageName(update);
        const QString link = packageLink(update);
        const QUrl url(link);
        const QString scheme = url.scheme();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            failDownload(QCoreApplication::translate("translation",
                                                     "The package %1 cannot be downloaded: its "
                                                     "link \"%2\" is not an http or https address.",
                                                     "nc")
                             .arg(name, link));
            return;
        }
        QString path;
        QString reason;
        if (!PackagePaths::archivePath(workDir, link, &path, &reason)) {
            failDownload(QCoreApplication::translate(
                             "translation", "The package %1 cannot be downloaded: %2", "nc")
                             .arg(name, reason));
            return;
        }
        // Two different links stored in one file would install one archive twice.
        const QString key = QDir::cleanPath(path);
        const auto seen = linkOfFile.constFind(key);
        if (seen != linkOfFile.constEnd() && seen.value() != link) {
            failDownload(QCoreApplication::translate(
                             "translation",
                             "The package %1 cannot be downloaded: its link \"%2\" would be "
                             "stored in the same file as the link \"%3\".",
                             "nc")
                             .arg(name, link, seen.value()));
            return;
        }
        linkOfFile.insert(key, link);
    }

    if (updates.isEmpty()) {
        downloadUpdates();
        return;
    }

    // All sizes are asked at once; the manager may run them side by side.
    for (int i = 0; i < updates.size(); ++i) {
        QNetworkReply* head = http.head(packageRequest(QUrl(packageLink(updates.at(i)))));
        head->setProperty(packageIndexProperty, i);
        sizingReplies.append(head);
        connect(head, &QNetworkReply::finished, this, &VelkUpdaterEngine::requestFinished);
    }
}

void VelkUpdaterEngine::downloadUpdates()
{
    curUpdate = 0;
    state = Downloading;
    speedBytes = 0;
    speedClock.start();
    emit downloadStatus(doneBytes, totalBytes, bytesPerSecond);
    if (state != Downloading) {
        return; // cancelled from a receiver
    }
    if (updates.isEmpty()) {
        state = Idle;
        emit downloadFinished();
        return;
    }
    getCurUpdate();
}

void VelkUpdaterEngine::getCurUpdate()
{
    const Update* update = updates.at(curUpdate);
    const QString name = packageName(update);
    const QString link = packageLink(update);

    emit downloadFile(name);
    if (state != Downloading) {
        return; // cancelled from a receiver
    }

    lastDone = 0;
    expectedBytes = -1;
    QString path;
    QString reason;
    if (!PackagePaths::archivePath(workDir, link, &path, &reason)) {
        failDownload(QCoreApplication::translate("translation",
                                                 "The package %1 cannot be downloaded: %2", "nc")
                         .arg(name, reason));
        return;
    }
    path = QDir::cleanPath(path);
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) {
        failDownload(QCoreApplication::translate(
                         "translation",
                         "The package %1 cannot be saved: the directory %2 cannot be created.",
                         "nc")
                         .arg(name, parent));
        return;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString cause = file.errorString();
        failDownload(QCoreApplication::translate("translation",
                                                 "The package %1 cannot be saved in %2: %3", "nc")
                         .arg(name, path, cause));
        return;
    }

    reply = http.get(packageRequest(QUrl(link)));
    reply->setProperty(packageIndexProperty, curUpdate);
    reply->setReadBufferSize(replyBufferBytes);
    connect(reply, &QNetworkReply::metaDataChanged, this,
            &VelkUpdaterEngine::responseHeaderReceived);
    connect(reply, &QNetworkReply::readyRead, this, &VelkUpdaterEngine::dataReadProgress);
    connect(reply, &QNetworkReply::finished, this, &VelkUpdaterEngine::requestFinished);
}

void VelkUpdaterEngine::getNextUpdate()
{
    file.close();
    ++curUpdate;
    if (curUpdate < updates.size()) {
        getCurUpdate();
    } else {
        finishDownload(); // the signatures are checked before anyone hears of the packages
    }
}

void VelkUpdaterEngine::responseHeaderReceived()
{
    auto* current = qobject_cast<QNetworkReply*>(sender());
    if (current == nullptr || current != reply || state != Downloading || isRedirect(current)) {
        return;
    }
    const int status = statusOf(current);
    if (status != 0 && !isSuccess(status)) {
        // Stop before the first byte of an error page reaches the package file.
        failStatus(current);
        return;
    }
    const QVariant length = current->header(QNetworkRequest::ContentLengthHeader);
    expectedBytes = length.isValid() ? length.toLongLong() : -1;
}

void VelkUpdaterEngine::dataReadProgress()
{
    auto* current = qobject_cast<QNetworkReply*>(sender());
    if (current == nullptr || current != reply || state != Downloading) {
        return;
    }
    if (isRedirect(current)) {
        current->skip(current->bytesAvailable()); // the body of a move is no package
        return;
    }
    const int status = statusOf(current);
    if (status != 0 && !isSuccess(status)) {
        failStatus(current);
        return;
    }
    if (storeAvailable(current)) {
        reportProgress();
    }
}

void VelkUpdaterEngine::requestFinished()
{
    auto* finished = qobject_cast<QNetworkReply*>(sender());
    if (finished == nullptr) {
        return;
    }
    finished->disconnect(this);
    finished->deleteLater();

    const int status = statusOf(finished);
    if (sizingReplies.removeOne(finished)) {
        if (state != Sizing) {
            return;
        }
        if (status >= 400) {
            failStatus(finished);
        } else if (finished->error() != QNetworkReply::NoError) {
            failNetwork(finished);
        } else if (status != 0 && !isSuccess(status)) {
            failStatus(finished);
        } else {
            const qint64 length =
                finished->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            totalBytes += qMax<qint64>(length, 0);
            if (sizingReplies.isEmpty()) {
                downloadUpdates();
            }
        }
        return;
    }

    if (finished != reply) {
        return;
    }
    reply = nullptr;
    if (state != Downloading) {
        return;
    }
    if (status >= 400) {
        failStatus(finished);
        return;
    }
    // What is still buffered belongs to the file even when the connection failed, so that a
    // cut-short body is reported with its true count.
    if (isSuccess(status) && !storeAvailable(finished)) {
        return;
    }
    const QString name = packageName(updates.at(curUpdate));
    if (expectedBytes >= 0 && lastDone < expectedBytes) {
        failDownload(QCoreApplication::translate("translation",
                                                 "The download of the package %1 was cut short: "
                                                 "%2 of %3 bytes arrived.",
                                                 "nc")
                         .arg(name)
                         .arg(lastDone)
                         .arg(expectedBytes));
        return;
    }
    if (finished->error() != QNetworkReply::NoError) {
        failNetwork(finished);
        return;
    }
    if (status != 0 && !isSuccess(status)) {
        failStatus(finished);
        return;
    }
    if (!file.flush()) {
        failDownload(QCoreApplication::translate("translation",
                                                 "The package %1 cannot be saved in %2: %3", "nc")
                         .arg(name, file.fileName(), file.errorString()));
        return;
    }
    reportProgress();
    if (state != Downloading) {
        return; // cancelled from a receiver
    }
    getNextUpdate();
}

bool VelkUpdaterEngine::storeAvailable(QNetworkReply* from)
{
    if (readBuffer.size() != pieceBytes) {
        readBuffer.resize(pieceBytes);
    }
    for (;;) {
        const qint64 got = from->read(readBuffer.data(), readBuffer.size());
        if (got <= 0) {
            return true;
        }
        if (file.write(readBuffer.constData(), got) != got) {
            failDownload(
                QCoreApplication::translate("translation",
                                            "The package %1 cannot be saved in %2: %3", "nc")
                    .arg(packageName(updates.at(curUpdate)), file.fileName(), file.errorString()));
            return false;
        }
        lastDone += got;
        doneBytes += got;
        speedBytes += got;
    }
}

void VelkUpdaterEngine::reportProgress()
{
    // The speed is measured over windows of about a second and blended with the one before,
    // so that the figure neither jumps with every piece nor lags far behind.
    const qint64 elapsed = speedClock.isValid() ? speedClock.elapsed() : 0;
    if (elapsed >= 1000 || (bytesPerSecond <= 0.0 && elapsed >= 250)) {
        const double current = static_cast<double>(speedBytes) * 1000.0 / elapsed;
        bytesPerSecond = bytesPerSecond > 0.0 ? (bytesPerSecond + current) / 2.0 : current;
        if (elapsed >= 1000) {
            speedBytes = 0;
            speedClock.restart();
        }
    }
    emit downloadStatus(doneBytes, totalBytes, bytesPerSecond);
    if (state != Downloading) {
        return; // cancelled from a receiver
    }
    emit downloadProgress(percentOf(doneBytes, totalBytes));
}

void VelkUpdaterEngine::failStatus(QNetworkReply* failed)
{
    const int index = failed->property(packageIndexProperty).toInt();
    const QString reason =
        failed->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
    QString answer = QString::number(statusOf(failed));
    if (!reason.isEmpty()) {
        answer += QLatin1Char(' ') + reason;
    }
    failDownload(QCoreApplication::translate(
                     "translation",
                     "The package %1 cannot be downloaded: the server answered %2 for %3.", "nc")
                     .arg(packageName(updates.at(index)), answer, failed->url().toDisplayString()));
}

void VelkUpdaterEngine::failNetwork(QNetworkReply* failed)
{
    const int index = failed->property(packageIndexProperty).toInt();
    QString cause = failed->errorString();
    if (failed->error() == QNetworkReply::OperationCanceledError) {
        // Our own cancels are disconnected before they abort, so this is the stall limit.
        cause = QCoreApplication::translate("translation", "nothing arrived for %1 seconds", "nc")
                    .arg(stallTimeoutMs / 1000);
    }
    failDownload(QCoreApplication::translate(
                     "translation", "The package %1 cannot be downloaded from %2: %3", "nc")
                     .arg(packageName(updates.at(index)), failed->url().toDisplayString(), cause));
}

void VelkUpdaterEngine::failDownload(const QString& text)
{
    // Requests are dropped before the message goes out, so one failure gives one message.
    stopRequests();
    discardPartialFile();
    emit error(text);
}

void VelkUpdaterEngine::stopRequests()
{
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

void VelkUpdaterEngine::discardPartialFile()
{
    // An interrupted transfer or an error page must never pass for a package.
    if (file.isOpen()) {
        file.close();
        file.remove();
    }
}
