#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// A small HTTP/1.1 file server on 127.0.0.1 with an ephemeral port. It answers HEAD and GET
// from a table of paths (the query is ignored for the lookup but kept in the log), keeps
// connections alive, and can misbehave on purpose, path by path. Unknown paths get a 404.
class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    struct Resource
    {
        QByteArray body;
        int status = 200;   // the answer to GET, and to HEAD unless headStatus is set
        int headStatus = 0; // the answer to HEAD; 0: the same as status
        QByteArray reason;  // empty: the usual phrase for the status
        bool sendLength =
            true; // false: no Content-Length; a GET body then ends with the connection
        qint64 headLength = -1; // Content-Length announced to HEAD; -1: the size of body
        qint64 getLength = -1;  // Content-Length announced to GET (the body is sent as it is,
                                // then the connection closed); -1: the size of what is sent
        qint64 cutAfter = -1;   // >= 0: GET announces the whole body, sends this many bytes, closes
        QString redirectTo;     // answer 302 (or status, if 3xx) with this Location; a bare
                                // path gets this server's address in front
        int pieceSize = 0;      // > 0: the GET body goes out in pieces of this size
        int pauseMs = 0;        // between pieces; -1: each further piece waits for releasePiece()
        int cutTimes = -1;      // how many GET answers cutAfter cuts; -1: every one
        qint64 stallAfter = -1; // >= 0: a GET answer sends this many body bytes, then nothing
        int stallTimes = -1;    // how many GET answers stall; -1: every one
        bool honourRange = true; // false: Range is ignored and the whole body sent (200)
        qint64 rangeShift = 0;   // a 206 answer starts this many bytes off what was asked
        QByteArray contentRange; // non-empty: a 206 answer names this range instead, with no
                                 // Content-Length (the connection's end ends the body)
        QByteArray etag;         // sent as ETag; empty: none
        QByteArray lastModified; // sent as Last-Modified; empty: none
        QByteArray changedBody;  // non-empty: after the first GET the resource becomes this
                                 // body, with another ETag and Last-Modified
        bool notHttp = false;    // the body goes out alone, with no status line or header,
                                 // and the connection closes after it
    };

    explicit HttpTestServer(QObject* parent = nullptr);
    ~HttpTestServer() override;

    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by pathAndQuery (which starts with "/").
    QString url(const QString& pathAndQuery) const;

    void setResource(const QString& path, const Resource& resource);
    void setFile(const QString& path, const QByteArray& body);

    // Every request as "METHOD target" (the target with its query), in the order they came.
    QStringList log() const { return requests; }
    // The targets of the requests with this method, in order.
    QStringList targets(const QString& method) const;
    void clearLog() { requests.clear(); }

    // While holding, requests are read and logged but not answered; releasing answers them.
    void setHolding(bool hold);
    // Connections whose next body piece waits for releasePiece() (pauseMs -1).
    int heldPieces() const;
    void releasePiece();
    // The updater asks for a package's entry index (PACKAGE.index, and with a key file its
    // .index.minisig) before it downloads the package. Asked for a path the table does not
    // hold, such a probe is answered 404 as any unknown path, but stays out of log(),
    // targets(), rangeHeaders(), getStatuses() and bodyBytesSent(), which describe the traffic
    // of the files a test serves, and is answered at once, also while holding; indexProbes()
    // counts them.
    int indexProbes() const { return probes; }

    // Body bytes written for GET answers so far, over all connections.
    qint64 bodyBytesSent() const { return sentBodyBytes; }
    // The Range header of every GET, in order ("" when there was none).
    QStringList rangeHeaders() const { return ranges; }
    // The status of every GET answer, in order.
    QList<int> getStatuses() const { return statuses; }

signals:
    void requestReceived(const QString& entry);

private:
    struct Pending
    {
        QByteArray method;
        QByteArray target;
        QByteArray range;
        QByteArray ifRange;
        bool clientCloses = false;
        bool probe = false; // an index probe for a path the table does not hold
    };
    struct Connection
    {
        QTcpSocket* socket = nullptr;
        QByteArray input;
        QList<Pending> queue;
        bool streaming = false;
        bool waitingForRelease = false;
        bool closeWhenDone = false;
        QByteArray body;
        qint64 sent = 0;
        int pieceSize = 0;
        int pauseMs = 0;
        qint64 stallAt = -1;
        bool uncounted = false; // the answer in hand is to an index probe
    };

    void accept();
    void readFrom(QTcpSocket* socket);
    void drop(QTcpSocket* socket);
    void serveNext(Connection* c);
    void answer(Connection* c, const Pending& request);
    void sendPieces(Connection* c);
    void finishAnswer(Connection* c);

    QTcpServer server;
    QHash<QString, Resource> table;
    QHash<QTcpSocket*, Connection*> connections;
    QStringList requests;
    QStringList ranges;
    QList<int> statuses;
    QHash<QString, int> getsServed;
    bool holding = false;
    int probes = 0;
    qint64 sentBodyBytes = 0;
};
