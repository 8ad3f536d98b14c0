#pragma once

#include "proxyresolver.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class Transfer;
class TransferPool;

// Fetches the publisher's signature (link + ".minisig") of each package, one after the other,
// under the rules of the package download: the link's scheme is kept, redirects are followed
// but never from https to http, an answer of 400 or above is an error, and a body cut short
// is an error. A signature is a few hundred bytes; anything above maxBytes is refused
// unread. Bodies are kept in memory only.
class SignatureFetch : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 maxBytes = 8 * 1024;

    enum class Failure {
        None,
        Missing,  // the server answered 400 or above: the package has no signature there
        TooLarge, // longer than maxBytes: no signature of ours
        Transfer, // the connection failed, stalled or was cut short
    };

    // The transfers run on pool, with the packages' connections where they can.
    explicit SignatureFetch(TransferPool& pool, QObject* parent = nullptr);
    ~SignatureFetch() override;

    // The signature address of a package link: ".minisig" appended to its path, whose escapes
    // stay as they are.
    static QUrl signatureUrl(const QUrl& packageLink);

    // The proxies of the environment apply to the fetches, as to the packages.
    void setProxies(const ProxyResolver& proxies);
    // Fetches the signatures of these package links, in order; finished() follows.
    void start(const QList<QUrl>& packageLinks);

    Failure failure() const { return failed; }
    int failedIndex() const { return failedAt; }
    // The failing address and the cause, for a message ("404 Not Found", libcurl's error
    // text, or the sizes of a body cut short).
    QUrl failedUrl() const { return failedUrlValue; }
    QString failureCause() const { return cause; }
    // One body per link, in order; complete once finished() came without failure.
    const QList<QByteArray>& signatures() const { return bodies; }

signals:
    void finished();

private:
    void fetchNext();
    void onFinished();
    void fail(Failure kind, const QString& text);

    TransferPool& pool;
    ProxyResolver proxies;
    QList<QUrl> links;
    QList<QByteArray> bodies;
    Transfer* transfer = nullptr;
    QByteArray body;
    bool tooLarge = false;
    Failure failed = Failure::None;
    int failedAt = -1;
    QUrl failedUrlValue;
    QString cause;
};
