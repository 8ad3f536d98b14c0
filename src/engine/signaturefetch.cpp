/*
 * Fetches, one after another and in the given order, the signature file beside each package link,
 * collecting each body in bodies at its package's index. start resets the state and reaches
 * fetchNext through the event loop. Each finished reply is checked in onFinished, and a good body
 * is appended before the next link is requested, so bodies.size() is the index being fetched. The
 * first failure records its kind, index, URL and cause, drops the reply and emits finished, which
 * also comes once every link has its body.
 */
#include "signaturefetch.h"

#include "httprules.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// A signature transfer that receives nothing for this long is given up.
const int stallTimeoutMs = 60000;

using HttpRules::isRedirect;
using HttpRules::statusOf;

} // namespace

SignatureFetch::SignatureFetch(QObject* parent) : QObject(parent) {}

SignatureFetch::~SignatureFetch()
{
    // The reply belongs to the manager, which ends its transfer as it goes.
    if (reply != nullptr) {
        reply->disconnect(this);
    }
}

QUrl SignatureFetch::signatureUrl(const QUrl& packageLink)
{
    QUrl url = packageLink;
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".minisig"));
    return url;
}

void SignatureFetch::setProxies(const ProxyEnvironment& proxies)
{
    // The manager takes ownership of the factory and deletes the one it replaces.
    http.setProxyFactory(new EnvironmentProxyFactory(proxies));
}

void SignatureFetch::start(const QList<QUrl>& packageLinks)
{
    links = packageLinks;
    bodies.clear();
    failed = Failure::None;
    failedAt = -1;
    // Started from the event loop, so that finished() never comes before start() returns.
    QTimer::singleShot(0, this, &SignatureFetch::fetchNext);
}

void SignatureFetch::fetchNext()
{
    if (failed != Failure::None) {
        return;
    }
    // An empty list of links ends here at once, with finished still coming after start has
    // returned.
    if (bodies.size() == links.size()) {
        emit finished();
        return;
    }
    QNetworkRequest request = HttpRules::fileRequest(signatureUrl(links.at(bodies.size())));
    request.setTransferTimeout(stallTimeoutMs);
    body.clear();
    reply = http.get(request);
    connect(reply, &QNetworkReply::readyRead, this, &SignatureFetch::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &SignatureFetch::onFinished);
}

void SignatureFetch::onReadyRead()
{
    if (reply == nullptr || isRedirect(reply)) {
        if (reply != nullptr) {
            reply->skip(reply->bytesAvailable()); // the body of a move is no signature
        }
        return;
    }
    // An error page is dropped unread; onFinished reports its status instead.
    if (statusOf(reply) >= 400) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Both the announced length and the bytes actually arrived are checked, so a server that omits
    // or understates Content-Length still cannot push body past maxBytes.
    if ((length.isValid() && length.toLongLong() > maxBytes) ||
        body.size() + reply->bytesAvailable() > maxBytes) {
        fail(Failure::TooLarge, QString());
        return;
    }
    body += reply->readAll();
}

void SignatureFetch::onFinished()
{
    QNetworkReply* done = reply;
    if (done == nullptr) {
        return;
    }
    const int status = statusOf(done);
    if (status >= 400) {
        const QString phrase =
            done->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        fail(Failure::Missing,
             phrase.isEmpty() ? QString::number(status) : QString::number(status) + ' ' + phrase);
        return;
    }
    if (!isRedirect(done)) {
        // Drains bytes that came with finished but were never announced by readyRead, subject to
        // the same size checks.
        onReadyRead();
        if (failed != Failure::None) {
            return;
        }
    }
    if (done->error() != QNetworkReply::NoError) {
        // Qt reports the expiry of the transfer timeout as a cancelled operation, so that case
        // gets the stall text, for example "nothing arrived for 60 seconds".
        fail(Failure::Transfer, done->error() == QNetworkReply::OperationCanceledError
                                    ? QCoreApplication::translate(
                                          "translation", "nothing arrived for %1 seconds", "nc")
                                          .arg(stallTimeoutMs / 1000)
                                    : done->errorString());
        return;
    }
    const QVariant length = done->header(QNetworkRequest::ContentLengthHeader);
    // A body cut short, such as 100 of 300 announced bytes, is a transfer failure rather than a
    // signature.
    if (length.isValid() && body.size() < length.toLongLong()) {
        fail(Failure::Transfer,
             QCoreApplication::translate("translation", "%1 of %2 bytes arrived", "nc")
                 .arg(body.size())
                 .arg(length.toLongLong()));
        return;
    }
    if (status != 0 && (status < 200 || status >= 300)) {
        // A move that was not followed (for instance from https to http).
        fail(Failure::Missing, QString::number(status));
        return;
    }
    // Disconnected first, so that no late signal of this reply reaches the handlers after reply
    // points elsewhere.
    done->disconnect(this);
    done->deleteLater();
    reply = nullptr;
    bodies.append(body);
    body.clear();
    fetchNext();
}

void SignatureFetch::fail(Failure kind, const QString& text)
{
    failed = kind;
    // Because bodies holds only completed links, its size is the index of the link that failed.
    failedAt = bodies.size();
    failedUrlValue = reply != nullptr ? reply->url() : QUrl();
    cause = text;
    if (reply != nullptr) {
        // Deleting the reply ends its transfer; no abort from inside its own signal.
        reply->disconnect(this);
        reply->deleteLater();
        reply = nullptr;
    }
    // finished is the same signal as on success; listeners tell the two apart by the recorded
    // failure.
    emit finished();
}
