#pragma once

#include "byterange.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <map>
#include <memory>

class QFile;
class Transfer;
class TransferPool;

// Fetches byte ranges of one file on an HTTP server into a local file of the same layout:
// every byte lands at its own offset, so that the local file holds the asked spans (and holes
// elsewhere). The spans go out in requests of a few ranges each, several requests at once on
// the pool's reused connections; the answers are taken as servers send them: 206 with one
// Content-Range, or a multipart/byteranges body. Everything the server sends must lie inside
// what was asked, and everything asked must arrive, or the fetch fails. A server that answers
// with the whole file (200) is told apart, as callers then fetch the file as a whole instead.
class RangeFetch : public QObject
{
    Q_OBJECT

public:
    enum class Failure {
        None,
        RangeIgnored, // the server answered a range request with the whole file
        Answer,       // an answer we cannot use (a status, a malformed part, a range not asked)
        Network,      // the connection failed
        Local,        // the local file could not be written
    };

    struct Settings
    {
        int maxRangesPerRequest = 32;
        int parallelRequests = 4;
        int connectTimeoutMs = 30000;
        int stallMs = 30000; // no byte for this long: the fetch fails
    };

    explicit RangeFetch(TransferPool& pool, QObject* parent = nullptr);
    ~RangeFetch() override;

    void setSettings(const Settings& value) { settings = value; }
    // The proxy as libcurl takes it (empty: direct) and the hosts that go direct.
    void setProxy(const QString& address, const QString& exempt)
    {
        proxy = address;
        noProxy = exempt;
    }

    // Fetches spans (ascending, apart) of url, whose whole length is fileSize, into out (open
    // for writing, owned by the caller). finished() follows, also for nothing to fetch.
    void start(const QUrl& url, const QVector<ByteRange::Span>& spans, quint64 fileSize,
               QFile* out);
    // Stops every request; no signal follows.
    void cancel();

    Failure failure() const { return failed; }
    QString errorText() const { return error; }
    // Bytes that crossed the network as answer bodies (part heads included).
    qint64 bytesReceived() const;

signals:
    void progressed();
    void finished();

private:
    class Reader;

    void launch();
    void transferDone(Transfer* transfer);
    void fail(Failure kind, const QString& text);
    void checkStall();

    TransferPool& pool;
    Settings settings;
    QString proxy;
    QString noProxy;
    QUrl url;
    quint64 fileSize = 0;
    QFile* out = nullptr;
    QVector<QVector<ByteRange::Span>> pending; // requests not sent yet, in order
    QVector<ByteRange::Span> asked;
    std::map<Transfer*, std::unique_ptr<Reader>> running;
    QVector<ByteRange::Span> received; // what arrived, in any order
    qint64 finishedBytes = 0;          // body bytes of requests that ended
    Failure failed = Failure::None;
    QString error;
    bool over = false;
    class QTimer* stallTimer = nullptr;
    qint64 lastSeenBytes = -1;
};
