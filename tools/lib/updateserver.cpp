/*
 * Serves a package repository on two ports. HttpConnection objects on the Qt event loop serve
 * package files, /health and /metrics, while CheckService workers answer check queries. Components
 * read from disk become a RepositorySnapshot, whose offer counters live in ServerMetrics, and it
 * is published into the SnapshotHolder that answer, linkFor and fileForTarget read. listen must
 * come first: it stores the settings, opens both listeners, publishes the first snapshot and
 * starts the workers. reload and the optional directory watcher publish replacements later, and
 * drain turns the health answer to 503 before closing the listeners.
 */
#include "updateserver.h"

#include "util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamWriter>

namespace {

// A head longer than this without its blank line gets 431, and four times this much unprocessed
// input drops the connection.
const int maxHeadBytes = 16 * 1024;
// A file is read into the socket in pieces of at most this many bytes.
const qint64 chunkBytes = 256 * 1024;
// pump stops filling the socket once this much is still unsent and resumes on the next
// bytesWritten.
const qint64 maxBufferedBytes = 1024 * 1024;

QString peerOf(const QTcpSocket* socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

// The byte ranges a "Range: bytes=..." header asks of a file of size bytes, as [first, last]
// pairs. Unsatisfiable: the header is well-formed but no range lies within the file. Ignored:
// the header is not one this server understands (another unit, bad syntax, too many ranges,
// ranges that together ask for more than the file), so the whole file is sent, as HTTP
// allows.
enum class RangeRequest { Ranges, Unsatisfiable, Ignored };

// out is written only when Ranges is returned.
RangeRequest parseRange(const QByteArray& header, qint64 size, QList<QPair<qint64, qint64>>* out)
{
    // A header listing more than 256 comma-separated ranges is ignored as a whole.
    const int maxRanges = 256;
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes=")) {
        return RangeRequest::Ignored;
    }
    // Skips the six characters of "bytes=".
    const QList<QByteArray> asked = value.mid(6).split(',');
    if (asked.size() > maxRanges) {
        return RangeRequest::Ignored;
    }
    QList<QPair<qint64, qint64>> ranges;
    const auto number = [](const QByteArray& text, qint64* n) {
        return Util::parseDecimal(text.constData(), size_t(text.size()), n);
    };
    for (const QByteArray& raw : asked) {
        const QByteArray range = raw.trimmed();
        const int dash = range.indexOf('-');
        if (dash < 0) {
            return RangeRequest::Ignored;
        }
        const QByteArray from = range.left(dash);
        const QByteArray to = range.mid(dash + 1);
        qint64 first = 0;
        qint64 last = 0;
        // Suffix form example: on a 1000-byte file, "-100" gives 900–999 and "-5000" is clamped to
        // 0–999.
        if (from.isEmpty()) {
            // "-N": the last N bytes.
            qint64 suffix = 0;
            if (!number(to, &suffix)) {
                return RangeRequest::Ignored;
            }
            // A zero-length suffix or an empty file contributes nothing. If every range is skipped
            // this way, the result is Unsatisfiable.
            if (suffix == 0 || size == 0) {
                continue;
            }
            first = qMax<qint64>(0, size - suffix);
            last = size - 1;
        } else {
            if (!number(from, &first) || (!to.isEmpty() && !number(to, &last))) {
                return RangeRequest::Ignored;
            }
            // The open-ended form "500-" on a 1000-byte file gives 500–999.
            if (to.isEmpty()) {
                last = size - 1;
            } else if (last < first) {
                return RangeRequest::Ignored;
            }
            // A range starting at or past the end is skipped rather than rejected, so it only
            // leads to 416 when no other range is left.
            if (first >= size) {
                continue;
            }
            // The end is clamped to the file: "0-5000" on 1000 bytes becomes 0–999.
            last = qMin(last, size - 1);
        }
        ranges.append({first, last});
    }
    if (ranges.isEmpty()) {
        return RangeRequest::Unsatisfiable;
    }
    // Ranges that overlap could ask for the file many times over in one small request.
    qint64 total = 0;
    for (const auto& range : ranges) {
        total += range.second - range.first + 1;
    }
    if (total > size) {
        return RangeRequest::Ignored;
    }
    *out = ranges;
    return RangeRequest::Ranges;
}

} // namespace

// What both kinds of connection share: the connection owns its socket, one that stays idle
// too long is dropped, and the object goes away with its connection.
class ServerConnection : public QObject
{
protected:
    // peer is formatted once here, so log lines still name the client after the socket has gone.
    ServerConnection(QObject* owner, QTcpSocket* socket, int idleMs)
        : QObject(owner), socket(socket), peer(peerOf(socket))
    {
        // Reparenting makes the socket be deleted with this object.
        socket->setParent(this);
        idle.setSingleShot(true);
        idle.setInterval(idleMs);
        connect(&idle, &QTimer::timeout, this, [this] { onIdle(); });
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        // An error only deletes the object once the socket is already unconnected; while it is
        // still connected, the other paths end the connection.
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (this->socket->state() == QAbstractSocket::UnconnectedState) {
                deleteLater();
            }
        });
        // Runs from construction: a client that never sends anything is still cut off after
        // idleMs.
        idle.start();
    }

    virtual void onReadyRead() = 0;
    virtual void onIdle() { socket->abort(); }

    QTcpSocket* socket;
    QString peer;
    QTimer idle;
};

// One HTTP connection: HEAD and GET of repository files, one request after another on a
// kept-alive connection. A body is streamed from the file, never read whole.
class HttpConnection : public ServerConnection
{
public:
    // The chunk buffer is allocated once, uninitialised, and reused by every file read on this
    // connection. bytesWritten is what drives pump while a body streams.
    HttpConnection(UpdateServer* server, QTcpSocket* socket)
        : ServerConnection(server, socket, server->settings.idleMs), server(server),
          chunk(static_cast<int>(chunkBytes), Qt::Uninitialized)
    {
        connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::pump);
    }

private:
    void onReadyRead() override
    {
        // Any input restarts the idle countdown.
        idle.start();
        buffer += socket->readAll();
        // Requests queued behind a body being sent are read later; a client that keeps
        // sending meanwhile is not one this server has to keep up with.
        if (buffer.size() > 4 * maxHeadBytes) {
            server->log(QStringLiteral("http %1 dropped: too much sent ahead").arg(peer));
            socket->abort();
            return;
        }
        processBuffer();
    }

    // Handles complete heads one after another until one starts streaming a body or closes the
    // connection. The rest stays buffered until finishResponse calls this again.
    void processBuffer()
    {
        while (!streaming && !closing) {
            // A head may end in CRLF CRLF or a bare LF LF, whichever comes first. "GET /
            // HTTP/1.1\n\n" ends at the bare pair, with a separator of 2.
            int end = buffer.indexOf("\r\n\r\n");
            int separator = 4;
            const int bare = buffer.indexOf("\n\n");
            if (bare >= 0 && (end < 0 || bare < end)) {
                end = bare;
                separator = 2;
            }
            if (end < 0) {
                if (buffer.size() > maxHeadBytes) {
                    respondError(431, "Request Header Fields Too Large", "-", false);
                }
                return;
            }
            const QByteArray head = buffer.left(end);
            // Bodies are refused in parseHead, so everything after the separator belongs to the
            // next request.
            buffer.remove(0, end + separator);
            handle(head);
        }
    }

    // What a request's head asks for.
    struct Request
    {
        QByteArray line;
        QByteArray method;
        QByteArray target;
        QByteArray rangeHeader;
        bool ignoreRange = false;
        bool keepAlive = false;
    };

    void handle(const QByteArray& head)
    {
        Request request;
        if (!parseHead(head, &request)) {
            return;
        }
        const QByteArray& method = request.method;
        const QByteArray& target = request.target;
        const QByteArray& requestLine = request.line;
        const bool keepAlive = request.keepAlive;
        if (method != "GET" && method != "HEAD") {
            respondError(405, "Method Not Allowed", requestLine, keepAlive);
            return;
        }
        const int cut = target.indexOf('?');
        const QByteArray bare = cut < 0 ? target : target.left(cut);
        // The query string is stripped here only for these two paths. fileForTarget strips it from
        // the file target itself.
        if (bare == "/health") {
            // The balancer's question: answered without a log line, as it comes every second.
            const bool serving = !server->draining;
            respondSmall(serving ? 200 : 503, serving ? "OK" : "Service Unavailable",
                         serving ? "serving\n" : "draining\n", "text/plain", method, keepAlive);
            return;
        }
        if (bare == "/metrics") {
            respondSmall(200, "OK", server->metricsText(),
                         "text/plain; version=0.0.4; charset=utf-8", method, keepAlive);
            return;
        }
        // This is empty both when no snapshot is published yet and when the target names nothing
        // servable.
        const QString path = server->fileForTarget(target);
        if (path.isEmpty()) {
            respondError(404, "Not Found", requestLine, keepAlive);
            return;
        }
        // The one QFile member is reused for every request. It is closed on every way out of
        // serveFile: 416, HEAD, the end of streaming and cutShort.
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly)) {
            respondError(404, "Not Found", requestLine, keepAlive);
            return;
        }
        serveFile(request, path);
    }

    // False when the head is malformed, which is answered here.
    bool parseHead(const QByteArray& head, Request* request)
    {
        // Splitting on LF and chopping a trailing CR lets CRLF and bare-LF heads parse the same
        // way.
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines) {
            if (line.endsWith('\r')) {
                line.chop(1);
            }
        }
        request->line = lines.value(0);
        const QByteArray& requestLine = request->line;
        const QList<QByteArray> parts = requestLine.split(' ');
        // The request line needs exactly three single-space-separated parts and an HTTP/1.x
        // version. The 400 always closes the connection.
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
            respondError(400, "Bad Request", requestLine, false);
            return false;
        }
        request->method = parts[0];
        request->target = parts[1];
        // Only HTTP/1.1 keeps the connection alive by default. "GET /a HTTP/1.0" stays alive only
        // with "Connection: keep-alive".
        request->keepAlive = parts[2] == "HTTP/1.1";
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon <= 0) {
                respondError(400, "Bad Request", requestLine, false);
                return false;
            }
            // Values are lowercased too, so the Range value reaches parseRange as "bytes=...".
            const QByteArray key = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (key == "range") {
                request->rangeHeader = value;
            } else if (key == "if-range") {
                // This server gives no validators, so none can match: the whole file.
                request->ignoreRange = true;
            } else if (key == "connection") {
                // "keep-alive" turns keep-alive on and "close" turns it off. Any other value
                // leaves the version's default.
                request->keepAlive =
                    value == "keep-alive" || (request->keepAlive && value != "close");
            } else if ((key == "content-length" && value != "0") || key == "transfer-encoding") {
                respondError(400, "Bad Request", requestLine, false);
                return false;
            }
        }
        return true;
    }

    // The open file, whole or in the ranges asked for.
    void serveFile(const Request& request, const QString& path)
    {
        const QByteArray& method = request.method;
        const QByteArray& requestLine = request.line;
        const bool keepAlive = request.keepAlive;
        const QByteArray& rangeHeader = request.rangeHeader;
        const bool ignoreRange = request.ignoreRange;
        const qint64 size = file.size();
        const QByteArray contentType = contentTypeOf(path);
        this->keepAlive = keepAlive;
        QList<QPair<qint64, qint64>> ranges;
        // An empty Range header or the presence of If-Range gives the whole file.
        const RangeRequest asked = rangeHeader.isEmpty() || ignoreRange
                                       ? RangeRequest::Ignored
                                       : parseRange(rangeHeader, size, &ranges);
        if (asked == RangeRequest::Unsatisfiable) {
            file.close();
            const QByteArray body = "416 Range Not Satisfiable\n";
            writeHead(416, "Range Not Satisfiable", body.size(), "text/plain", keepAlive,
                      "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
            if (method != "HEAD") {
                socket->write(body);
            }
            server->log(
                QStringLiteral("http %1 \"%2\" 416 -").arg(peer, QString::fromLatin1(requestLine)));
            finishResponse();
            return;
        }
        // planSegments has already written the head by the time it returns.
        const qint64 length = planSegments(asked, ranges, size, contentType, keepAlive);
        const int status = asked == RangeRequest::Ignored ? 200 : 206;
        server->log(QStringLiteral("http %1 \"%2\" %3 %4")
                        .arg(peer, QString::fromLatin1(requestLine))
                        .arg(status)
                        .arg(length));
        // A HEAD answer carries the same head and length but no body.
        if (method == "HEAD") {
            segments.clear();
            file.close();
            finishResponse();
            return;
        }
        // Setting streaming stops processBuffer from taking further heads until the body is done.
        // remaining 0 makes pump start on the first segment.
        streaming = true;
        remaining = 0;
        pump();
    }

    // The segments of the answer, after its head is written; the length of its body.
    qint64 planSegments(RangeRequest asked, const QList<QPair<qint64, qint64>>& ranges, qint64 size,
                        const QByteArray& contentType, bool keepAlive)
    {
        // Single-range example: "bytes=0-99" on a 1000-byte file writes Content-Range "bytes
        // 0-99/1000" and a length of 100.
        segments.clear();
        qint64 length = size;
        if (asked == RangeRequest::Ignored) {
            writeHead(200, "OK", size, contentType, keepAlive);
            segments.append({QByteArray(), 0, size});
        } else if (ranges.size() == 1) {
            const qint64 first = ranges.first().first;
            const qint64 last = ranges.first().second;
            length = last - first + 1;
            writeHead(206, "Partial Content", length, contentType, keepAlive,
                      "Content-Range: bytes " + QByteArray::number(first) + '-' +
                          QByteArray::number(last) + '/' + QByteArray::number(size) + "\r\n");
            segments.append({QByteArray(), first, length});
        } else {
            // multipart/byteranges: each part with its own head, then the closing boundary.
            const QByteArray boundary = "velk-byteranges-" + QByteArray::number(++partsSent);
            // Content-Length must count every part head and the closing boundary as well as the
            // file bytes, so the head is written only after all the segments are planned.
            length = 0;
            for (const auto& range : ranges) {
                const QByteArray partHead =
                    "\r\n--" + boundary + "\r\nContent-Type: " + contentType +
                    "\r\nContent-Range: bytes " + QByteArray::number(range.first) + '-' +
                    QByteArray::number(range.second) + '/' + QByteArray::number(size) + "\r\n\r\n";
                segments.append({partHead, range.first, range.second - range.first + 1});
                length += partHead.size() + range.second - range.first + 1;
            }
            const QByteArray closing = "\r\n--" + boundary + "--\r\n";
            // The closing boundary is a segment with no file bytes, so pump writes its text and
            // seeks nothing.
            segments.append({closing, 0, 0});
            length += closing.size();
            writeHead(206, "Partial Content", length, "multipart/byteranges; boundary=" + boundary,
                      keepAlive);
        }
        return length;
    }

    static QByteArray contentTypeOf(const QString& path)
    {
        if (path.endsWith(QLatin1String(".zip"))) {
            return "application/zip";
        }
        if (path.endsWith(QLatin1String(".patch"))) {
            return "application/octet-stream";
        }
        // Everything else, such as signatures and index files, goes out as text/plain.
        return "text/plain";
    }

    void writeHead(int status, const char* reason, qint64 length, const QByteArray& contentType,
                   bool keepAlive, const QByteArray& extraHeaders = QByteArray())
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        head += "Server: velk-update-server\r\n";
        head += "Content-Type: " + contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        // Accept-Ranges goes on every 200, 206 and 416, including the health and metrics answers.
        if (status == 200 || status == 206 || status == 416) {
            head += "Accept-Ranges: bytes\r\n";
        }
        head += extraHeaders;
        if (status == 405) {
            head += "Allow: GET, HEAD\r\n";
        }
        head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        head += "\r\n";
        socket->write(head);
    }

    // The whole body is already in memory, so it is written at once with no streaming.
    void respondSmall(int status, const char* reason, const QByteArray& body,
                      const QByteArray& contentType, const QByteArray& method, bool keepAlive)
    {
        writeHead(status, reason, body.size(), contentType, keepAlive);
        if (method != "HEAD") {
            socket->write(body);
        }
        this->keepAlive = keepAlive;
        finishResponse();
    }

    void respondError(int status, const char* reason, const QByteArray& requestLine, bool keepAlive)
    {
        // The method may not have been parsed, so HEAD is recognised from the request line itself.
        // The 431 passes "-" as its request line.
        const QByteArray body = QByteArray::number(status) + ' ' + reason + '\n';
        writeHead(status, reason, body.size(), "text/plain", keepAlive);
        if (!requestLine.startsWith("HEAD ")) {
            socket->write(body);
        }
        server->log(QStringLiteral("http %1 \"%2\" %3 -")
                        .arg(peer, QString::fromLatin1(requestLine))
                        .arg(status));
        this->keepAlive = keepAlive;
        finishResponse();
    }

    void pump()
    {
        // pump also runs on every bytesWritten when nothing is streaming; then it only restarts
        // the idle countdown.
        idle.start();
        // This fills the socket until 1 MiB is unsent. The next bytesWritten resumes the loop
        // where it stopped.
        while (streaming && socket->bytesToWrite() < maxBufferedBytes) {
            if (remaining == 0) {
                if (segments.isEmpty()) {
                    break;
                }
                const Segment next = segments.takeFirst();
                socket->write(next.head);
                remaining = next.length;
                // A segment with file bytes starts with a seek to its offset. A closing boundary
                // has a length of 0, so no seek is made for it.
                if (remaining > 0 && !file.seek(next.offset)) {
                    cutShort();
                    return;
                }
                continue;
            }
            // Each read is at most one chunk and never more than the segment still needs. A read
            // of zero or less before the segment is done counts as a broken file.
            const qint64 n = file.read(chunk.data(), qMin<qint64>(remaining, chunk.size()));
            if (n <= 0) {
                cutShort();
                return;
            }
            socket->write(chunk.constData(), n);
            remaining -= n;
        }
        // The body is done when the last segment's bytes are written, which frees the connection
        // for the next request.
        if (streaming && remaining == 0 && segments.isEmpty()) {
            streaming = false;
            file.close();
            finishResponse();
        }
    }

    // The file shrank or broke under us: cut the connection so the client sees a short body
    // instead of a wrong one.
    void cutShort()
    {
        server->log(QStringLiteral("http %1 %2 could not be read to its end: %3")
                        .arg(peer, file.fileName(), file.errorString()));
        streaming = false;
        segments.clear();
        file.close();
        // abort, not disconnectFromHost, so the promised Content-Length is visibly not met.
        socket->abort();
    }

    void finishResponse()
    {
        if (!keepAlive) {
            // closing keeps processBuffer from taking any more heads. disconnectFromHost closes
            // only after pending output is written.
            closing = true;
            socket->disconnectFromHost();
            return;
        }
        // A pipelined request may already wait in the buffer.
        QTimer::singleShot(0, this, [self = QPointer<HttpConnection>(this)] {
            if (self) {
                self->processBuffer();
            }
        });
    }

    UpdateServer* server;
    QByteArray buffer;
    QByteArray chunk;
    QFile file;
    // What is left of the response body: each segment's head (a part's boundary and headers),
    // then length bytes of the file from offset.
    struct Segment
    {
        QByteArray head;
        qint64 offset = 0;
        qint64 length = 0;
    };
    QList<Segment> segments;
    // This only ever counts up and is used to number multipart boundaries.
    quint64 partsSent = 0;
    qint64 remaining = 0; // of the current segment's file bytes
    bool streaming = false;
    // Once set, this stays set, because the connection is on its way out.
    bool closing = false;
    bool keepAlive = true;
};

UpdateServer::UpdateServer(const QString& repositoryDir,
                           const QList<RepositoryComponent>& components, QObject* parent)
    : QObject(parent), repositoryDir(QDir(repositoryDir).absolutePath()), components(components),
      metrics(CheckService::defaultWorkers()), checks(&snapshots, &metrics),
      httpServer(new QTcpServer(this))
{
    connect(httpServer, &QTcpServer::newConnection, this, &UpdateServer::acceptHttp);
}

UpdateServer::~UpdateServer()
{
    // The connections are children; deleting them first keeps their sockets from calling
    // back into a half-destroyed server.
    const QSet<QObject*> open = connections;
    connections.clear();
    qDeleteAll(open);
}

bool UpdateServer::listen(const Settings& s, QString* error)
{
    // The settings are stored first because HttpConnection reads idleMs and makeSnapshot reads the
    // link host and port.
    settings = s;
    if (!httpServer->listen(s.address, s.httpPort)) {
        *error = QStringLiteral("cannot listen for HTTP on %1:%2 (%3)")
                     .arg(s.address.toString())
                     .arg(s.httpPort)
                     .arg(httpServer->errorString());
        return false;
    }
    CheckService::Settings c;
    // A worker beyond the metrics blocks would have no counters, hence the cap.
    c.workers = qMin(s.workers, metrics.workerCount());
    // The one-minute rule is the longest a check may take, whatever is asked.
    c.deadlineMs = qBound(1, s.idleMs, 60000);
    // A configured limit below 64 bytes, zero or negative included, is raised to 64.
    c.maxQueryBytes = std::size_t(qMax<qint64>(64, s.maxQueryBytes));
    c.maxConnections = s.maxConnections;
    c.accessLogFd = s.accessLogFd;
    if (!checks.listen(s.address, s.queryPort, c, error)) {
        // When the check port fails, the HTTP listener opened above is closed, so a failed listen
        // leaves neither open.
        httpServer->close();
        return false;
    }
    if (settings.linkHost.isEmpty()) {
        const bool any = s.address == QHostAddress::Any || s.address == QHostAddress::AnyIPv4 ||
                         s.address == QHostAddress::AnyIPv6;
        settings.linkHost = any ? QStringLiteral("127.0.0.1") : s.address.toString();
    }
    // Published only after binding, so httpPort() already gives the actual port when the
    // configured port was 0.
    snapshots.publish(makeSnapshot(components));
    // The second callback, whenever CheckService calls it, queues join and drained onto this
    // object's thread instead of running them on the caller's thread.
    checks.start([this](const std::string& line) { emit logLine(QString::fromStdString(line)); },
                 [this] {
                     QMetaObject::invokeMethod(
                         this,
                         [this] {
                             checks.join();
                             emit drained();
                         },
                         Qt::QueuedConnection);
                 });
    return true;
}

SnapshotPointer UpdateServer::makeSnapshot(const QList<RepositoryComponent>& list)
{
    return std::make_shared<const RepositorySnapshot>(
        repositoryDir, list, settings.linkHost,
        settings.linkPort != 0 ? settings.linkPort : httpPort(),
        [this](const RepositoryComponent& c) { return metrics.offerCounter(c); });
}

bool UpdateServer::reload(QString* error)
{
    QList<RepositoryComponent> loaded;
    // The whole repository is read and every package checked before anything changes: a
    // repository caught half-copied or broken leaves the one being served in place.
    if (!Repository::load(repositoryDir, &loaded, error)) {
        // A failed load leaves both components and the published snapshot as they were, and only
        // counts the failure.
        ++failedReloads;
        return false;
    }
    components = loaded;
    // Workers holding the old snapshot keep it until their next check sees the new generation.
    snapshots.publish(makeSnapshot(components));
    ++reloads;
    return true;
}

bool UpdateServer::reloadAndLog()
{
    QString why;
    if (reload(&why)) {
        log(QStringLiteral("reloaded %1 (%2 components)")
                .arg(repositoryDir)
                .arg(components.size()));
        return true;
    }
    log(QStringLiteral("reload refused, still serving the repository read at %1: %2")
            .arg(QDateTime::fromMSecsSinceEpoch(snapshotLoadedAt()).toString(Qt::ISODate), why));
    return false;
}

void UpdateServer::watchRepository(int settleMs)
{
    // The watcher is set up only once; later calls only change the settle interval.
    if (watcher == nullptr) {
        watcher = new QFileSystemWatcher(this);
        settle = new QTimer(this);
        settle->setSingleShot(true);
        // The directory for descriptions added, removed or renamed into place; each
        // description for one rewritten where it is.
        connect(watcher, &QFileSystemWatcher::directoryChanged, settle,
                qOverload<>(&QTimer::start));
        // Any change restarts the single-shot settle timer, so a burst yields one reload. With 500
        // ms and writes every 100 ms for two seconds, the reload comes 500 ms after the last
        // write.
        connect(watcher, &QFileSystemWatcher::fileChanged, settle, qOverload<>(&QTimer::start));
        connect(settle, &QTimer::timeout, this, [this] {
            // While draining, no reload happens, but the watched files are still refreshed.
            if (!draining) {
                reloadAndLog();
            }
            watchDescriptions();
        });
        watcher->addPath(repositoryDir);
        watchDescriptions();
    }
    settle->setInterval(settleMs);
}

void UpdateServer::watchDescriptions()
{
    // A description replaced by a rename is a new file: watch whatever is there now.
    if (!watcher->files().isEmpty()) {
        // Only file watches are dropped; the directory watch stays.
        watcher->removePaths(watcher->files());
    }
    const QStringList descriptions =
        QDir(repositoryDir).entryList({QStringLiteral("*.component")}, QDir::Files);
    for (const QString& name : descriptions) {
        watcher->addPath(QDir(repositoryDir).filePath(name));
    }
}

void UpdateServer::drain(int delayMs)
{
    // A second call changes nothing, not even the delay.
    if (draining) {
        return;
    }
    // The health answer turns first, so a balancer stops sending new checks here before the
    // socket closes.
    draining = true;
    // A negative delay acts as 0. The HTTP listener and the check service close only after the
    // delay, while the health answer already says draining.
    QTimer::singleShot(qMax(0, delayMs), this, [this] {
        httpServer->close();
        checks.drain();
    });
}

quint16 UpdateServer::queryPort() const
{
    return checks.port();
}

quint16 UpdateServer::httpPort() const
{
    return httpServer->serverPort();
}

int UpdateServer::openConnections() const
{
    // HTTP connections are tracked here, and check connections are counted in the worker blocks.
    return connections.size() + int(metrics.openConnections());
}

int UpdateServer::workerCount() const
{
    return checks.workerCount();
}

qint64 UpdateServer::snapshotLoadedAt() const
{
    const SnapshotPointer s = snapshots.current();
    // Before the first publish there is no snapshot, so this gives 0.
    return s ? s->loadedAt() : 0;
}

QByteArray UpdateServer::metricsText() const
{
    return metrics.render(snapshotLoadedAt(), reloads, failedReloads);
}

void UpdateServer::acceptHttp()
{
    // One newConnection signal may stand for several waiting sockets, so all of them are taken.
    while (QTcpSocket* socket = httpServer->nextPendingConnection()) {
        track(new HttpConnection(this, socket));
    }
}

void UpdateServer::track(QObject* connection)
{
    connections.insert(connection);
    // Each connection leaves the set once it is destroyed, so the set never holds a deleted
    // object.
    connect(connection, &QObject::destroyed, this,
            [this, connection] { connections.remove(connection); });
}

void UpdateServer::log(const QString& line)
{
    emit logLine(line);
}

bool UpdateServer::parseQuery(const QByteArray& bytes, QList<Queried>* components, QString* error)
{
    std::vector<CheckQueryComponent> parsed;
    std::string why;
    // On failure, only the error is set; components is left unchanged.
    if (!CheckQuery::parse(std::string_view(bytes.constData(), size_t(bytes.size())), &parsed,
                           &why)) {
        *error = QString::fromStdString(why);
        return false;
    }
    QList<Queried> result;
    for (const CheckQueryComponent& c : parsed) {
        result.append({QString::fromStdString(c.project), QString::fromStdString(c.name),
                       QString::fromStdString(c.type), QString::fromStdString(c.version)});
    }
    *components = result;
    return true;
}

QByteArray UpdateServer::answer(const QList<Queried>& queried, Counts* counts) const
{
    std::vector<CheckQueryComponent> asked;
    for (const Queried& q : queried) {
        asked.push_back({q.project.toStdString(), q.name.toStdString(), q.type.toStdString(),
                         q.version.toStdString()});
    }
    std::string out;
    const SnapshotPointer s = snapshots.current();
    // Without a snapshot, the answer is empty and counts is not written. No access-log summary is
    // asked for on this path.
    if (s) {
        s->answer(asked, &out, counts);
    }
    return QByteArray::fromStdString(out);
}

QString UpdateServer::linkFor(const RepositoryComponent& component) const
{
    const SnapshotPointer s = snapshots.current();
    return s ? s->linkFor(component) : QString();
}

QString UpdateServer::fileForTarget(const QByteArray& target) const
{
    const SnapshotPointer s = snapshots.current();
    return s ? s->fileForTarget(target) : QString();
}
