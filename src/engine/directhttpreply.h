#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSocketNotifier>

#include <memory>

#include <sys/types.h>

// A GET of a plain http address without a proxy, done on a socket of the calling thread and
// read straight from the socket into the reader's buffer. The network access manager hands
// every body from its own thread to ours and copies it twice on the way; for a package of
// hundreds of MiB from a nearby mirror that costs more than the transfer itself.
//
// It answers like a reply of the manager in the parts a package download uses: headers,
// status and reason attributes, readyRead, finished and the error codes of a broken
// transfer. Bodies with a length, chunked bodies and bodies that end with the connection are
// read; a move (3xx) or a transfer coding it does not know is not followed but handed back
// (handedBack()) for the manager to fetch, so that its rules for moves apply.
class DirectHttpReply : public QNetworkReply
{
    Q_OBJECT

public:
    // Whether a GET of url can go this way: plain http and no proxy to pass through.
    static bool suits(const QUrl& url, const QNetworkProxy& proxy);

    explicit DirectHttpReply(const QNetworkRequest& request, QObject* parent = nullptr);
    ~DirectHttpReply() override;

    void abort() override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

    // The answer is one this reply does not read (a move, an unknown transfer coding); it
    // finished without a body and without an error, and the request should go through the
    // manager instead.
    bool handedBack() const { return handBack; }

    // Whether the body can now be moved into a file with moveTo() (not chunked, nothing of it
    // buffered here); else read() it.
    bool canMove() const;
    // Moves up to maxSize bytes of the body from the socket into the file descriptor out, at
    // its offset, through a pipe, so that they never pass through our memory. Returns the
    // bytes moved (0: none ready now), or -1 when writing to out failed (errno in writeError).
    qint64 moveTo(int out, qint64 maxSize, int* writeError);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    enum class Phase { Resolving, Connecting, Sending, Headers, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };
    enum class Parsed { Interim, Stop };

    void resolved(const QList<QHostAddress>& found, const QString& lookupError);
    void connectNext();
    void connected();
    void sendRequest();
    void readable();
    // Reads the answer's head from the first end bytes of input.
    Parsed parseHeaders(qint64 end);
    qint64 readBody(char* data, qint64 maxSize);
    void bodyTaken(qint64 bytes);
    // What a read of the body from the socket that returned got means; a closed connection
    // is noted, a failure finishes the reply (from the event loop).
    enum class Taken { Bytes, Closed, Again, Later, Failed };
    Taken judge(ssize_t got);
    qint64 readChunked(char* data, qint64 maxSize);
    bool fillChunkInput();
    void finishWith(QNetworkReply::NetworkError code, const QString& text);
    void finishLater(QNetworkReply::NetworkError code, const QString& text);
    void closeSocket();

    QByteArray requestBytes;
    qint64 requestSent = 0;
    QList<QHostAddress> addresses;
    quint16 port = 80;
    QString lastConnectError;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    Phase phase = Phase::Resolving;
    int lookupId = -1;

    QByteArray input; // bytes read but not yet handed on (headers, then body)
    Framing framing = Framing::UntilClose;
    qint64 bodyLeft = -1; // Length: bytes of the body still to come
    ChunkState chunkState = ChunkState::Size;
    qint64 chunkLeft = 0;
    bool peerClosed = false;
    qint64 budget = 0; // bytes the reader may take before the event loop runs again
    bool finishing = false;
    bool handBack = false;
    int pipeIn = -1;  // write end of the splice pipe
    int pipeOut = -1; // read end
    int pipeSize = 0;
    bool noSplice = false;
};
