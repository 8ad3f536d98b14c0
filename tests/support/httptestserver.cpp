/*
 * Serves canned HTTP/1.1 answers on the loopback address so tests can drive a real client against
 * chosen files and failures. Each accepted socket gets a Connection that holds its unread input
 * and a queue of parsed requests. readFrom turns complete request heads into Pending entries,
 * serveNext answers them one at a time, and answer builds the status line, header and body from
 * the Resource table and its misbehaviour fields. sendPieces then writes the body, in one go or in
 * pieces, with pauses or a stall, and finishAnswer either closes the socket or moves to the next
 * queued request. The logs and byte counters leave index probes out.
 */
#include "httptestserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// A request head larger than this is garbage (or not HTTP at all, such as a TLS greeting).
const int maxHeadBytes = 64 * 1024;

// Any status not listed gets the generic phrase "Status"; a Resource can override the phrase with
// its own reason.
QByteArray usualReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

HttpTestServer::HttpTestServer(QObject* parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &HttpTestServer::accept);
}

// Each socket is disconnected from this object before abort(), so the disconnected handler, which
// takes entries out of connections, cannot run while this loop walks that table.
HttpTestServer::~HttpTestServer()
{
    // Sockets are closed here, while the tables still exist, and without their signals.
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
        delete it.value();
    }
    connections.clear();
    server.close();
}

bool HttpTestServer::listen()
{
    // Port 0 lets the system pick a free port, which port() reports once listening has succeeded.
    return server.listen(QHostAddress::LocalHost, 0);
}

quint16 HttpTestServer::port() const
{
    return server.serverPort();
}

QString HttpTestServer::url(const QString& pathAndQuery) const
{
    // Before a successful listen() the port reads 0.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void HttpTestServer::setResource(const QString& path, const Resource& resource)
{
    // Replaces any earlier entry for the path. Keys are matched against the fully encoded path of
    // a request, without its query.
    table.insert(path, resource);
}

void HttpTestServer::setFile(const QString& path, const QByteArray& body)
{
    // A default Resource: status 200, Content-Length sent, no deliberate misbehaviour.
    Resource resource;
    resource.body = body;
    table.insert(path, resource);
}

QStringList HttpTestServer::targets(const QString& method) const
{
    QStringList result;
    // The trailing space keeps a method name from matching a longer one that starts the same way.
    // Probes never reach requests, so they never show here.
    const QString prefix = method + QLatin1Char(' ');
    for (const QString& entry : requests) {
        if (entry.startsWith(prefix)) {
            result.append(entry.mid(prefix.size()));
        }
    }
    return result;
}

void HttpTestServer::setHolding(bool hold)
{
    holding = hold;
    if (!holding) {
        // A copy of the keys is walked because serveNext can close and drop connections. value()
        // then finds null for any socket already removed.
        const QList<QTcpSocket*> sockets = connections.keys();
        for (QTcpSocket* socket : sockets) {
            if (Connection* c = connections.value(socket)) {
                serveNext(c);
            }
        }
    }
}

int HttpTestServer::heldPieces() const
{
    int count = 0;
    for (const Connection* c : connections) {
        count += c->waitingForRelease ? 1 : 0;
    }
    return count;
}

// Releases the waiting piece on every connection that has one, not on a single one. If pauseMs is
// still -1, sendPieces sends one piece and waits again.
void HttpTestServer::releasePiece()
{
    const QList<QTcpSocket*> sockets = connections.keys();
    for (QTcpSocket* socket : sockets) {
        Connection* c = connections.value(socket);
        if (c != nullptr && c->waitingForRelease) {
            c->waitingForRelease = false;
            sendPieces(c);
        }
    }
}

void HttpTestServer::accept()
{
    // Drains every pending connection. readFrom is called at once because data may already be
    // buffered before the readyRead connection was made.
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        auto* c = new Connection;
        c->socket = socket;
        connections.insert(socket, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        readFrom(socket);
    }
}

void HttpTestServer::drop(QTcpSocket* socket)
{
    // The socket is deleted later because this runs from the socket's own disconnected signal.
    delete connections.take(socket);
    socket->disconnect(this);
    socket->deleteLater();
}

void HttpTestServer::readFrom(QTcpSocket* socket)
{
    // Null when the socket was already dropped.
    Connection* c = connections.value(socket);
    if (c == nullptr) {
        return;
    }
    c->input.append(socket->readAll());
    // HTTP methods are upper-case ASCII letters, so any other first byte ends the connection.
    if (!c->input.isEmpty() && (c->input.at(0) < 'A' || c->input.at(0) > 'Z')) {
        socket->abort(); // not HTTP (a TLS greeting, say): hang up, as a plain server would
        return;
    }
    // Every complete head in the buffer is parsed, so pipelined requests all join the queue before
    // serving starts.
    for (;;) {
        const int end = c->input.indexOf("\r\n\r\n");
        if (end < 0) {
            // An unfinished head that has grown past 64 KiB is treated as garbage.
            if (c->input.size() > maxHeadBytes) {
                socket->abort();
                return;
            }
            break;
        }
        const QByteArray head = c->input.left(end);
        // Removes the head together with its blank-line terminator, which is 4 bytes.
        c->input.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        // A request line such as "GET /core.zip HTTP/1.1" must split into exactly three words.
        const QList<QByteArray> words = lines.first().trimmed().split(' ');
        if (words.size() != 3 || !words.at(2).startsWith("HTTP/1.")) {
            socket->abort();
            return;
        }
        Pending request;
        request.method = words.at(0);
        request.target = words.at(1);
        // Header names are matched case-insensitively. The values are cut from the line in its
        // original case, after "range:" (6 characters) or "if-range:" (9 characters).
        for (const QByteArray& line : lines) {
            const QByteArray lower = line.trimmed().toLower();
            if (lower.startsWith("connection:") && lower.contains("close")) {
                request.clientCloses = true;
            } else if (lower.startsWith("range:")) {
                request.range = line.trimmed().mid(6).trimmed();
            } else if (lower.startsWith("if-range:")) {
                request.ifRange = line.trimmed().mid(9).trimmed();
            }
        }
        const QString entry = QString::fromLatin1(request.method + ' ' + request.target);
        // The query is dropped and the path fully encoded so it matches the table keys.
        const QString path = QUrl(QString::fromLatin1(request.target)).path(QUrl::FullyEncoded);
        request.probe = !table.contains(path) && (path.endsWith(QLatin1String(".index")) ||
                                                  path.endsWith(QLatin1String(".index.minisig")));
        c->queue.append(request);
        if (request.probe) {
            ++probes;
        } else {
            requests.append(entry);
            emit requestReceived(entry);
        }
        // A receiver of requestReceived may have closed the socket, which deletes c, so c must not
        // be used after this.
        if (!connections.contains(socket)) {
            return; // a receiver closed us
        }
    }
    serveNext(c);
}

void HttpTestServer::serveNext(Connection* c)
{
    QTcpSocket* socket = c->socket;
    // A connection serves one answer at a time: answer sets streaming and finishAnswer clears it.
    // While holding, only a probe at the front of the queue is answered.
    while ((!holding || (!c->queue.isEmpty() && c->queue.first().probe)) && !c->streaming &&
           !c->queue.isEmpty()) {
        answer(c, c->queue.takeFirst());
        // The answer may already have closed and dropped the connection, so c may be gone.
        if (!connections.contains(socket)) {
            return; // closed once the answer was out
        }
    }
}

void HttpTestServer::answer(Connection* c, const Pending& request)
{
    const bool head = request.method == "HEAD";
    const QString path = QUrl(QString::fromLatin1(request.target)).path(QUrl::FullyEncoded);
    Resource resource;
    if (request.method != "HEAD" && request.method != "GET") {
        resource.status = 405;
        resource.body = "method not allowed\n";
    } else if (table.contains(path)) {
        resource = table.value(path);
    } else {
        resource.status = 404;
        resource.body = "not found\n";
    }

    // The nth GET of this path (0 for the first); a changed resource shows from the second.
    const int nth = head ? getsServed.value(path) : getsServed[path]++;
    if (!resource.changedBody.isEmpty() && nth > 0) {
        resource.body = resource.changedBody;
        if (!resource.etag.isEmpty()) {
            // Inserts before the last character, so a quoted "\"v1\"" becomes "\"v1-changed\""
            // with its quotes kept.
            resource.etag.insert(resource.etag.size() - 1, "-changed");
        }
        if (!resource.lastModified.isEmpty()) {
            // Replaced by a fixed, different value so a client comparing validators sees a change.
            resource.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
        }
    }

    int status = head && resource.headStatus != 0 ? resource.headStatus : resource.status;
    QByteArray extra;
    QByteArray body = resource.body;
    if (!resource.etag.isEmpty()) {
        extra += "ETag: " + resource.etag + "\r\n";
    }
    if (!resource.lastModified.isEmpty()) {
        extra += "Last-Modified: " + resource.lastModified + "\r\n";
    }
    // If-Range is compared with the ETag when there is one, and otherwise with Last-Modified.
    const QByteArray validator = resource.etag.isEmpty() ? resource.lastModified : resource.etag;
    // Only open-ended "bytes=N-" ranges are honoured. Any other form, or an If-Range that does not
    // match, gets the whole body with 200.
    if (!head && status == 200 && resource.redirectTo.isEmpty() && resource.honourRange &&
        request.range.startsWith("bytes=") && request.range.endsWith('-') &&
        (request.ifRange.isEmpty() || request.ifRange == validator)) {
        bool ok = false;
        // Takes the digits between "bytes=" and the trailing '-'. For "bytes=100-" (size 10) this
        // is mid(6, 3) = "100".
        const qint64 from = request.range.mid(6, request.range.size() - 7).toLongLong(&ok);
        if (ok && from < body.size()) {
            // With a 1000-byte body, from 100 and rangeShift -10, start is 90. The answer names
            // "bytes 90-999/1000" and sends 910 bytes.
            const qint64 start = qBound<qint64>(0, from + resource.rangeShift, body.size() - 1);
            status = 206;
            extra += "Content-Range: " +
                     (resource.contentRange.isEmpty() ? "bytes " + QByteArray::number(start) + '-' +
                                                            QByteArray::number(body.size() - 1) +
                                                            '/' + QByteArray::number(body.size())
                                                      : resource.contentRange) +
                     "\r\n";
            body = body.mid(start);
        } else if (ok) {
            status = 416;
            extra += "Content-Range: bytes */" + QByteArray::number(body.size()) + "\r\n";
            body.clear();
        }
    }
    // Records the status as it stands here, before a redirect turns it into 302.
    if (!head && !request.probe) {
        ranges.append(QString::fromLatin1(request.range));
        statuses.append(status);
    }
    // Makes sendPieces keep a probe's body bytes out of sentBodyBytes.
    c->uncounted = request.probe;
    if (!resource.redirectTo.isEmpty()) {
        // A 3xx status set on the resource is kept; any other status becomes 302.
        if (status < 300 || status >= 400) {
            status = 302;
        }
        const QString location = resource.redirectTo.startsWith(QLatin1Char('/'))
                                     ? url(resource.redirectTo)
                                     : resource.redirectTo;
        extra += "Location: " + location.toLatin1() + "\r\n";
        body = "moved\n";
    }
    const QByteArray reason = resource.reason.isEmpty() ? usualReason(status) : resource.reason;

    // The size after any range or redirect has been applied; the fields below may override it.
    qint64 announced = body.size();
    if (head && resource.headLength >= 0 && resource.redirectTo.isEmpty()) {
        announced = resource.headLength;
    }
    // Starts from the client's own Connection: close. The overrides below can only turn closing
    // on.
    c->closeWhenDone = request.clientCloses;
    if (!head && resource.getLength >= 0 && resource.redirectTo.isEmpty()) {
        announced = resource.getLength;
        c->closeWhenDone = true;
    }
    // announced was fixed above, so Content-Length still names the whole body. For example, a
    // 1000-byte body with cutAfter 300 announces 1000, sends 300 bytes and closes. With cutTimes 1
    // only the first GET (nth 0) is cut.
    if (!head && resource.cutAfter >= 0 && resource.redirectTo.isEmpty() &&
        (resource.cutTimes < 0 || nth < resource.cutTimes)) {
        body = body.left(resource.cutAfter);
        c->closeWhenDone = true;
    }
    c->stallAt = -1;
    if (!head && resource.stallAfter >= 0 && resource.redirectTo.isEmpty() &&
        (resource.stallTimes < 0 || nth < resource.stallTimes)) {
        // Capped at the body size, so a stall point past the end means the whole body is sent but
        // the answer never finishes.
        c->stallAt = qMin<qint64>(resource.stallAfter, body.size());
    }
    // A 206 answer with a custom Content-Range never carries Content-Length.
    const bool sendLength =
        resource.sendLength && !(status == 206 && !resource.contentRange.isEmpty());
    if (!sendLength && !head) {
        c->closeWhenDone = true; // the end of the connection marks the end of the body
    }

    QByteArray header = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    header += "Content-Type: application/octet-stream\r\n";
    if (sendLength) {
        header += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    }
    header += extra;
    header += c->closeWhenDone ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    header += "\r\n";
    // The raw resource body goes out, not the range-trimmed one.
    if (resource.notHttp) {
        header.clear();
        body = resource.body;
        c->closeWhenDone = true;
    }
    c->socket->write(header);

    c->streaming = true;
    // A HEAD answer gets no body unless notHttp sends raw bytes instead.
    c->body = head && !resource.notHttp ? QByteArray() : body;
    c->sent = 0;
    // A redirect body is always written in one piece.
    c->pieceSize = resource.redirectTo.isEmpty() ? resource.pieceSize : 0;
    c->pauseMs = resource.pauseMs;
    sendPieces(c);
}

void HttpTestServer::sendPieces(Connection* c)
{
    QTcpSocket* socket = c->socket;
    // With pieceSize 0 the rest of the body goes out in one write. Otherwise one piece is written
    // per pass, never past stallAt.
    while (c->sent < c->body.size()) {
        if (c->stallAt >= 0 && c->sent >= c->stallAt) {
            return; // silent from here on; the connection stays open
        }
        qint64 left = c->body.size() - c->sent;
        if (c->stallAt >= 0) {
            left = qMin(left, c->stallAt - c->sent);
        }
        const qint64 n = c->pieceSize > 0 ? qMin<qint64>(c->pieceSize, left) : left;
        socket->write(c->body.constData() + c->sent, n);
        c->sent += n;
        if (!c->uncounted) {
            sentBodyBytes += n;
        }
        // Stops once everything is written, or after the single unpieced write.
        if (c->sent >= c->body.size() || c->pieceSize <= 0) {
            break;
        }
        // pauseMs -1 stops after each piece until releasePiece() clears waitingForRelease.
        if (c->pauseMs < 0) {
            c->waitingForRelease = true;
            return;
        }
        if (c->pauseMs > 0) {
            // The timer is parented to the socket so it dies with it. The connection is looked up
            // again because it may have been dropped during the pause.
            QTimer::singleShot(c->pauseMs, socket, [this, socket] {
                if (Connection* again = connections.value(socket)) {
                    sendPieces(again);
                }
            });
            return;
        }
    }
    // A stalled answer never reaches finishAnswer, so the connection stays streaming and no queued
    // request behind it is served.
    if (c->stallAt >= 0 && c->sent >= c->stallAt && c->sent < c->body.size()) {
        return; // stalled: neither the rest nor the end of the answer comes
    }
    finishAnswer(c);
}

void HttpTestServer::finishAnswer(Connection* c)
{
    c->streaming = false;
    c->body.clear();
    c->sent = 0;
    // Closing also discards any pipelined requests still queued, so they go unanswered.
    if (c->closeWhenDone) {
        c->queue.clear();
        c->socket->disconnectFromHost(); // flushes what is written, then closes
        return;
    }
    serveNext(c);
}
