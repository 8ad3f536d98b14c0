#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <curl/curl.h>
#include <curl/header.h>

#include <functional>

class TransferPool;

// One HTTP(S) request of the updater over a TransferPool: a GET (or HEAD) of a URL, with an
// optional range, whose body goes to the owner's sink as it arrives. Moves are followed here,
// by our rules: to http or https only, never from https to plain http, at most maxRedirects;
// a move that may not be followed ends the transfer with its 3xx answer. Several transfers
// may run side by side on one pool, each with its own range and output.
//
// The header check and the sink are called from inside libcurl: they decide and store, but
// must not send signals, start, cancel or delete transfers; a false result stops the
// transfer, which then finishes with Failure::Stopped (the owner keeps the reason).
class Transfer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QUrl url;
        bool headOnly = false;
        qint64 rangeFrom = -1; // >= 0: only the bytes from this offset on
        QByteArray ifRange;    // with a range: the validator that must still match
        // Not empty: the closed byte ranges asked for instead, as after "bytes=" ("0-99,200-
        // 299"). The answer is the server's to judge: 206 with one range or a multipart body,
        // or a 200 with the whole file from a server that ignores ranges.
        QByteArray ranges;
        QString proxy;         // the proxy's URL, credentials included; empty: direct
        QString noProxy;       // with a proxy: the hosts that go direct, as no_proxy lists them
        // Only connect (through the proxy's tunnel when there is one) and hand the connection
        // over with takeConnection(); nothing is sent.
        bool connectOnly = false;
        int connectTimeoutMs = 30000;
        int timeoutMs = 0; // > 0: the whole transfer ends after this long
        int maxRedirects = 20;
        // A file of certificate authorities trusted instead of the system's store, for a
        // private server; empty: the system's store.
        QString caFile;
    };

    enum class Failure {
        None,
        Network,  // the connection failed; errorText() has libcurl's cause
        Proxy,    // the proxy could not be reached, refused, or refused our credentials
        Stopped,  // the header check or the sink said stop
        Redirect, // a move to an address we do not follow
    };

    using Sink = std::function<bool(const char* data, qint64 size)>;
    using HeaderCheck = std::function<bool()>;

    Transfer(TransferPool& pool, const Request& request, QObject* parent = nullptr);

    // Whether a header value may go into a request as it stands: no control characters (a
    // bare CR would start a header of someone else's choosing).
    static bool isSendable(const QByteArray& value);
    ~Transfer() override;

    void setSink(Sink sink) { this->sink = std::move(sink); }
    void setHeaderCheck(HeaderCheck check) { headerCheck = std::move(check); }

    // Starts the request; finished() follows, also for a request that cannot be started.
    void start();
    // Ends the transfer at once; no signal follows.
    void cancel();
    // What an owner does with a transfer it no longer wants: cuts the signals to receiver,
    // cancels the transfer and deletes it once control is back in the event loop (it may be
    // inside one of its own signals now).
    void discard(const QObject* receiver);

    bool isFinished() const { return done; }
    const Request& request() const { return asked; }
    // The address of the answer (after the moves followed so far).
    QUrl url() const { return current; }
    // The status of the final answer so far; 0 before its headers came.
    int status() const { return statusCode; }
    // The reason phrase of that answer ("Not Found"), made harmless for messages: the
    // server's words are repeated to the user, never its control characters.
    QString reasonPhrase() const { return reason; }
    // A header of the final answer as it came (the last one of that name); empty if none.
    QByteArray header(const QByteArray& name) const;
    // Content-Length of the final answer; -1 when none was given or it is not a number.
    qint64 contentLength() const;
    // Body bytes handed to the sink.
    qint64 bodyBytes() const { return received; }
    // The HTTP version the answer came in: 1 (1.0 or 1.1), 2 or 3; 0 before an answer.
    int httpMajor() const { return major; }
    // Connections this transfer had to open; 0 when it reused one of the pool's.
    int newConnections() const { return opened; }

    Failure failure() const { return failed; }
    // libcurl's text for a failure of the network or the proxy (never with credentials),
    // which may quote the server or the proxy: made harmless like the reason phrase.
    QString errorText() const { return error; }
    // Whether a later attempt may meet a working connection (a drop, a time-out).
    bool isTransient() const { return transient; }
    // After a connect-only transfer succeeded: the connected socket, now the caller's to
    // close; -1 when there is none.
    int takeConnection();
    // Whether the transfer ran out of its time (Request::timeoutMs or the connect time-out).
    bool timedOut() const { return result == CURLE_OPERATION_TIMEDOUT; }

signals:
    // More body bytes went to the sink.
    void progressed();
    void finished();

private:
    friend class TransferPool;

    bool setUp(QString* problem);
    void release();
    void completed(CURLcode code);
    void followRedirect();
    void finish(Failure kind, const QString& text, bool mayRetry);
    void rawLine(const char* data, size_t size);
    bool headersEnded();
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    static size_t writeCallback(char* data, size_t size, size_t count, void* self);

    TransferPool& pool;
    Request asked;
    QUrl current;
    CURL* easy = nullptr;
    curl_slist* extraHeaders = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Sink sink;
    HeaderCheck headerCheck;

    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QByteArray> tainted; // names of fields sent with a control character, lower case
    int statusCode = 0;
    QString reason;
    bool isMove = false;      // the answer in hand is a move that we follow
    bool headersDone = false; // the final answer's headers have ended
    QString fault;            // what was wrong with the answer's form, when something was
    bool stopped = false;     // the check or the sink said stop
    bool added = false;       // in the pool's multi handle
    bool moved = false;       // bytes arrived since the last progressed()
    bool done = false;
    bool transient = false;
    int redirects = 0;
    qint64 received = 0;
    Failure failed = Failure::None;
    CURLcode result = CURLE_OK;
    QString error;
    int connection = -1;
    int major = 0;
    int opened = 0;
};
