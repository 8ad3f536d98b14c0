/*
 * Fetches the signature of each package link in turn and keeps the bodies in memory. start() takes
 * the links and, once the proxies are learnt, calls fetchNext(), which sends one GET whose header
 * check and sink collect the body under maxBytes. onFinished() judges the ended transfer: it
 * either appends the body and moves on to the next link, or hands over to fail(). fail() records
 * the kind, index, address and cause, drops the transfer and emits finished(). bodies.size() is
 * also the index of the link being fetched, so bodies line up with links.
 */
#include "signaturefetch.h"

#include "transfer.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>

namespace {

// A signature transfer that has not ended after this long is given up.
const int stallTimeoutMs = 60000;

} // namespace

SignatureFetch::SignatureFetch(TransferPool& pool, QObject* parent) : QObject(parent), pool(pool) {}

SignatureFetch::~SignatureFetch()
{
    // After a success or a failure transfer is already null, so this only removes a transfer still
    // running.
    delete transfer;
}

QUrl SignatureFetch::signatureUrl(const QUrl& packageLink)
{
    QUrl url = packageLink;
    // The path is handed back encoded as it was: decoding it again would turn "%20" into
    // "%2520".
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".minisig"), QUrl::TolerantMode);
    return url;
}

void SignatureFetch::setProxies(const ProxyResolver& environment)
{
    proxies = environment;
}

void SignatureFetch::start(const QList<QUrl>& packageLinks)
{
    links = packageLinks;
    bodies.clear();
    failed = Failure::None;
    failedAt = -1;
    // Started from the event loop, so that finished() never comes before start() returns; the
    // desktop's proxies for the signatures are learnt meanwhile.
    QList<QUrl> signatures;
    for (const QUrl& link : packageLinks) {
        signatures << signatureUrl(link);
    }
    proxies.prepare(signatures, this, [this] { fetchNext(); });
}

void SignatureFetch::fetchNext()
{
    if (failed != Failure::None) {
        return;
    }
    // bodies grows by one per accepted signature, so equal sizes mean each link has its body; with
    // no links, finished() comes at once.
    if (bodies.size() == links.size()) {
        emit finished();
        return;
    }
    Transfer::Request request;
    request.url = signatureUrl(links.at(bodies.size()));
    const ProxyResolver::Choice proxy = proxies.forUrl(request.url);
    request.proxy = proxy.address;
    request.noProxy = proxy.noProxy;
    request.timeoutMs = stallTimeoutMs;
    body.clear();
    tooLarge = false;
    transfer = new Transfer(pool, request, this);
    // A false return refuses the body. A length that compares at or below maxBytes (an unknown one
    // included) passes here, and the sink then enforces the bound piece by piece.
    transfer->setHeaderCheck([this] {
        // An error page is not read; a body announced too large is refused unread.
        if (transfer->status() >= 400) {
            return true;
        }
        tooLarge = transfer->contentLength() > maxBytes;
        return !tooLarge;
    });
    transfer->setSink([this](const char* data, qint64 size) {
        if (transfer->status() >= 400) {
            return true;
        }
        // For example, 8000 bytes held and a 500-byte piece arriving make 8500, above 8192, so the
        // piece is refused and onFinished() reports TooLarge.
        if (body.size() + size > maxBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, int(size));
        return true;
    });
    connect(transfer, &Transfer::finished, this, &SignatureFetch::onFinished);
    transfer->start();
}

void SignatureFetch::onFinished()
{
    Transfer* done = transfer;
    // There is no transfer to judge once fail() has cleared it.
    if (done == nullptr) {
        return;
    }
    // Checked first, so that a body refused for its size is reported as TooLarge rather than as a
    // transfer failure.
    if (tooLarge) {
        fail(Failure::TooLarge, QString());
        return;
    }
    const int status = done->status();
    // The connection worked but the server refused the file. The phrase is capped at 200
    // characters, so the cause reads "404 Not Found", or just "404" when the phrase is empty.
    if (done->failure() == Transfer::Failure::None && status >= 400) {
        const QString phrase = done->reasonPhrase().left(200);
        fail(Failure::Missing,
             phrase.isEmpty() ? QString::number(status) : QString::number(status) + ' ' + phrase);
        return;
    }
    if (done->failure() != Transfer::Failure::None) {
        fail(Failure::Transfer,
             done->timedOut() ? QCoreApplication::translate("translation",
                                                            "nothing arrived for %1 seconds", "nc")
                                    .arg(stallTimeoutMs / 1000)
                              : done->errorText());
        return;
    }
    const qint64 length = done->contentLength();
    // A body shorter than its announced length counts as cut short; the cause gives both sizes in
    // IEC units.
    if (length >= 0 && body.size() < length) {
        fail(Failure::Transfer,
             QCoreApplication::translate("translation", "%1 of %2 arrived", "nc")
                 .arg(QLocale().formattedDataSize(body.size(), 1, QLocale::DataSizeIecFormat),
                      QLocale().formattedDataSize(length, 1, QLocale::DataSizeIecFormat)));
        return;
    }
    if (status < 200 || status >= 300) {
        // A move that was not followed.
        fail(Failure::Missing, QString::number(status));
        return;
    }
    // transfer is cleared before fetchNext() sets the next one. deleteLater is used because this
    // runs inside the transfer's own finished signal.
    transfer = nullptr;
    done->disconnect(this);
    done->deleteLater();
    bodies.append(body);
    body.clear();
    fetchNext();
}

void SignatureFetch::fail(Failure kind, const QString& text)
{
    failed = kind;
    // bodies holds only the signatures before the failing one, so its size is the failing link's
    // index.
    failedAt = bodies.size();
    // Read here, before the transfer is discarded and cleared below.
    failedUrlValue = transfer != nullptr ? transfer->url() : QUrl();
    cause = text;
    if (transfer != nullptr) {
        transfer->discard(this);
        transfer = nullptr;
    }
    emit finished();
}
