/*
 * Runs DirectHttpReply, a QNetworkReply that speaks HTTP over a plain TCP connection, against
 * CannedServer, a local listener that answers with scripted bytes fed in timed pieces so the reply
 * meets its input split at awkward places. Reading takes the body as the package download does, by
 * read() or moveTo() into a file, and counts header signals. answers checks a table of framings
 * and faults both ways; the other tests cover the request sent, a refused connection and an abort
 * mid-body.
 */
#include "directhttpreply.h"
#include "httprules.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <unistd.h>

namespace {

// Answers every connection with fixed bytes, written in pieces with the event loop running in
// between, then closes it (unless told to keep it open). Keeps each request's head.
class CannedServer : public QObject
{
public:
    QList<QByteArray> pieces;
    bool closeAfter = true;
    QList<QByteArray> requests;

    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // Each connection keeps its own buffer, freed on disconnect, since a head may come
                // over several readyRead signals.
                auto* head = new QByteArray;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
                    head->append(socket->readAll());
                    // The answer starts only once the blank line ending the head has come, and the
                    // answered property keeps later bytes from starting it a second time.
                    if (head->contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        requests.append(*head);
                        send(socket, 0);
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, [socket, head] {
                    delete head;
                    socket->deleteLater();
                });
            }
        });
        return server.listen(QHostAddress::LocalHost);
    }
    QUrl url(const QString& pathAndQuery) const
    {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
    }

private:
    void send(QTcpSocket* socket, int index)
    {
        if (index < pieces.size()) {
            socket->write(pieces.at(index));
            socket->flush();
            // The next piece goes out 5 ms later from the event loop, so the reply meets a head or
            // body cut at each piece boundary; the socket as context drops the timer if the socket
            // is deleted first.
            QTimer::singleShot(5, socket, [this, socket, index] { send(socket, index + 1); });
        } else if (closeAfter) {
            // With closeAfter false the connection stays open, and the reply must find the end of
            // the body from the head alone.
            socket->disconnectFromHost();
        }
    }

    QTcpServer server;
};

// Takes a reply's body as the package download does, everything available on every readyRead:
// with read(), or, when move is set and the reply can, with moveTo() into a file.
struct Reading
{
    Reading(DirectHttpReply* reply, bool move)
        : reply(reply), move(move), finished(reply, &QNetworkReply::finished)
    {
        // Counts metaDataChanged, which answers expects exactly once when a status arrives and
        // never otherwise.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [this] { ++headers; });
        QObject::connect(reply, &QNetworkReply::readyRead, [this] { drain(); });
        sink.open();
    }
    void drain()
    {
        char buffer[1000];
        for (;;) {
            // canMove() is asked again on each turn of the loop; moved counts only the bytes that
            // went the moving way.
            if (move && reply->canMove()) {
                int writeError = 0;
                const qint64 got = reply->moveTo(sink.handle(), 4096, &writeError);
                QCOMPARE(writeError, 0);
                if (got <= 0) {
                    return;
                }
                moved += got;
                continue;
            }
            const qint64 got = reply->read(buffer, sizeof(buffer));
            if (got <= 0) {
                return;
            }
            // Writes straight to the file descriptor, so body() sees every byte when it opens the
            // file again by name.
            QCOMPARE(::write(sink.handle(), buffer, size_t(got)), ssize_t(got));
        }
    }
    QByteArray body()
    {
        QFile back(sink.fileName());
        return back.open(QIODevice::ReadOnly) ? back.readAll() : QByteArray("unreadable");
    }

    DirectHttpReply* reply;
    bool move;
    QSignalSpy finished;
    QTemporaryFile sink;
    qint64 moved = 0;
    int headers = 0;
};

QByteArray filled(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Letters a to w repeat every 23 bytes, so a piece dropped, doubled or moved shifts the
    // pattern; byte 25 is 'c'.
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    return data;
}

} // namespace

class TestDirectHttp : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void request();
    void refused();
    void abortedWhileReading();
};

void TestDirectHttp::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error"); // QNetworkReply::NetworkError
    // When true, the row expects handedBack() with status 0, no error and an empty body.
    QTest::addColumn<bool>("handedBack");

    const QByteArray data = filled(70000);
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\nETag: \"v1\"\r\n\r\n";
    // The head is cut 20 bytes in, inside the status line, and its end arrives with the first 10
    // body bytes, so the head must be joined across reads.
    QTest::newRow("length, head and body in pieces")
        << QList<QByteArray>{head.left(20), head.mid(20) + data.left(10), data.mid(10, 30000),
                             data.mid(30010)}
        << true << 200 << data << int(QNetworkReply::NoError) << false;
    // The connection never closes, so finishing can only come from counting 70000 bytes against
    // Content-Length.
    QTest::newRow("length, the server keeps the connection open")
        << QList<QByteArray>{head + data} << false << 200 << data << int(QNetworkReply::NoError)
        << false;
    QTest::newRow("length, bytes beyond it are not the body")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more"} << true
        << 200 << QByteArray("hello") << int(QNetworkReply::NoError) << false;
    // 1000 of 70000 bytes then a close: those bytes are still delivered, and the error is
    // RemoteHostClosedError.
    QTest::newRow("cut short") << QList<QByteArray>{head + data.left(1000)} << true << 200
                               << data.left(1000) << int(QNetworkReply::RemoteHostClosedError)
                               << false;
    // An HTTP/1.0 answer with no length ends its body at the close, 3000 + 5 = 3005 bytes, without
    // an error.
    QTest::newRow("ends with the connection")
        << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n", data.left(3000), data.mid(3000, 5)} << true
        << 200 << data.left(3005) << int(QNetworkReply::NoError) << false;
    // Chunk sizes are hex, 5 then A (10), 15 bytes in all; the ;x=y extension and the Checksum
    // trailer stay out of the body.
    QTest::newRow("chunked, with an extension and a trailer")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhel",
                             "lo\r\n", "A\r\n0123456789\r\n0\r\nChecksum: 1\r\n\r\n"}
        << false << 200 << QByteArray("hello0123456789") << int(QNetworkReply::NoError) << false;
    // c350 and 4e20 are 50000 and 20000, the 70000 bytes of data split in two.
    QTest::newRow("chunked, large chunks")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "c350\r\n" + data.left(50000) + "\r\n",
                             "4e20\r\n" + data.mid(50000) + "\r\n0\r\n\r\n"}
        << false << 200 << data << int(QNetworkReply::NoError) << false;
    // Hex 10 announces 16 bytes and only 5 arrive before the close; those 5 are kept.
    QTest::newRow("chunked, cut short")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello"}
        << true << 200 << QByteArray("hello") << int(QNetworkReply::RemoteHostClosedError) << false;
    // A bad chunk size fails the reply after the head, so the status stays 200 but none of the
    // body is delivered.
    QTest::newRow("chunked, size not hexadecimal")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"}
        << false << 200 << QByteArray() << int(QNetworkReply::ProtocolFailure) << false;
    QTest::newRow("interim answer first")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}
        << true << 200 << QByteArray("ok") << int(QNetworkReply::NoError) << false;
    QTest::newRow("not found, with a page")
        << QList<QByteArray>{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"} << true
        << 404 << QByteArray("gone") << int(QNetworkReply::ContentNotFoundError) << false;
    QTest::newRow("moved: handed back")
        << QList<QByteArray>{"HTTP/1.1 302 Found\r\nLocation: /b.zip\r\nContent-Length: 0\r\n\r\n"}
        << false << 0 << QByteArray() << int(QNetworkReply::NoError) << true;
    QTest::newRow("unknown transfer coding: handed back")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"} << false
        << 0 << QByteArray() << int(QNetworkReply::NoError) << true;
    // Conflicting lengths, and the negative one below, fail before any status is given out, hence
    // status 0.
    QTest::newRow("two different lengths")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"}
        << false << 0 << QByteArray() << int(QNetworkReply::ProtocolFailure) << false;
    QTest::newRow("length not a number")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"} << false << 0
        << QByteArray() << int(QNetworkReply::ProtocolFailure) << false;
    QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-OpenSSH_9.2\r\n\r\n"} << false << 0
                              << QByteArray() << int(QNetworkReply::ProtocolFailure) << false;
    QTest::newRow("header line without a name")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n: x\r\n\r\n"} << false << 0 << QByteArray()
        << int(QNetworkReply::ProtocolFailure) << false;
    // The head never ends while the connection stays open, so ProtocolFailure here can only come
    // from a limit on how much head the reply will hold.
    QTest::newRow("endless header")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n", "X-Pad: " + QByteArray(70000, 'p')} << false
        << 0 << QByteArray() << int(QNetworkReply::ProtocolFailure) << false;
    QTest::newRow("closed before the header ended")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Le"} << true << 0 << QByteArray()
        << int(QNetworkReply::RemoteHostClosedError) << false;
}

void TestDirectHttp::answers()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, closeAfter);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(bool, handedBack);

    // Every answer is read once with read() and once moved into a file where it can be.
    for (const bool move : {false, true}) {
        CannedServer server;
        server.pieces = pieces;
        server.closeAfter = closeAfter;
        QVERIFY(server.listen());
        DirectHttpReply reply(HttpRules::fileRequest(server.url("/a.zip")));
        Reading reading(&reply, move);
        QVERIFY(reading.finished.wait(10000));
        // Runs once more after finished to take what was still buffered when the last readyRead
        // had passed.
        reading.drain();

        QCOMPARE(reading.finished.count(), 1);
        QCOMPARE(reply.handedBack(), handedBack);
        QCOMPARE(int(reply.error()), error);
        QCOMPARE(HttpRules::statusOf(&reply), status);
        // metaDataChanged exactly once when there is a status, never when the head was refused or
        // handed back.
        QCOMPARE(reading.headers, status != 0 ? 1 : 0);
        const QByteArray got = reading.body();
        QCOMPARE(got.size(), body.size());
        QCOMPARE(got, body);
        // Rows over 20000 bytes not sent chunked must have used moveTo() at least once; chunked
        // bodies are left out of this check.
        if (move && body.size() > 20000 && !pieces.first().contains("chunked")) {
            QVERIFY(reading.moved > 0); // the larger bodies did go the moving way
        }
        if (error != QNetworkReply::NoError) {
            QVERIFY(!reply.errorString().isEmpty());
        }
        // The head sent ETag; asking for etag must still find it.
        if (pieces.first().contains("ETag")) { // header names are matched in any case
            QCOMPARE(reply.rawHeader("etag"), QByteArray("\"v1\""));
            QCOMPARE(reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(), 70000);
        }
    }
}

void TestDirectHttp::request()
{
    CannedServer server;
    server.pieces = {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-4/5\r\n"
                     "Content-Length: 2\r\n\r\nlo"};
    QVERIFY(server.listen());
    QNetworkRequest request =
        HttpRules::fileRequest(server.url("/dir/my%20pkg.zip?token=a%2Fb&v=2"));
    request.setRawHeader("Range", "bytes=3-");
    request.setRawHeader("If-Range", "\"v1\"");
    DirectHttpReply reply(request);
    Reading reading(&reply, false);
    QVERIFY(reading.finished.wait(10000));

    QCOMPARE(reading.body(), QByteArray("lo"));
    QCOMPARE(HttpRules::statusOf(&reply), 206);
    QCOMPARE(reply.rawHeader("Content-Range"), QByteArray("bytes 3-4/5"));
    QCOMPARE(server.requests.size(), 1);
    const QList<QByteArray> lines = server.requests.first().split('\n');
    // split('\n') leaves the \r on the line; path and query must go out exactly as escaped in the
    // URL, with %20 and %2F not decoded.
    QCOMPARE(lines.first(), QByteArray("GET /dir/my%20pkg.zip?token=a%2Fb&v=2 HTTP/1.1\r"));
    const QByteArray head = server.requests.first();
    QVERIFY(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.url("/").port()) +
                          "\r\n"));
    QVERIFY(head.contains("\r\nRange: bytes=3-\r\n"));
    QVERIFY(head.contains("\r\nIf-Range: \"v1\"\r\n"));
    // Besides the headers set on the request, the reply is expected to ask for an unencoded body
    // and a closing connection.
    QVERIFY(head.contains("\r\nAccept-Encoding: identity\r\n"));
    QVERIFY(head.contains("\r\nConnection: close\r\n"));
}

void TestDirectHttp::refused()
{
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/a.zip").arg(closedPort));
    QVERIFY(DirectHttpReply::suits(url, QNetworkProxy(QNetworkProxy::NoProxy)));
    QVERIFY(
        !DirectHttpReply::suits(url, QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 3128)));
    QVERIFY(!DirectHttpReply::suits(QUrl("https://127.0.0.1/a.zip"),
                                    QNetworkProxy(QNetworkProxy::NoProxy)));

    DirectHttpReply reply(HttpRules::fileRequest(url));
    QSignalSpy errors(&reply, &QNetworkReply::errorOccurred);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply.error(), QNetworkReply::ConnectionRefusedError);
    QCOMPARE(errors.count(), 1);
    QVERIFY(reply.isFinished());
}

// A reader that gives up in the middle of a body: nothing more arrives, no second finish.
void TestDirectHttp::abortedWhileReading()
{
    CannedServer server;
    const QByteArray data = filled(50000);
    // Announces 100000 bytes, sends 50000 and keeps the connection open, so the reply can end only
    // through the abort.
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + data};
    server.closeAfter = false;
    QVERIFY(server.listen());
    DirectHttpReply reply(HttpRules::fileRequest(server.url("/a.zip")));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QByteArray body;
    connect(&reply, &QNetworkReply::readyRead, &reply, [&] {
        body += reply.readAll();
        // Aborts from inside readyRead once at least 20000 bytes are in, so the reply is stopped
        // while it is still delivering.
        if (body.size() >= 20000) {
            reply.abort();
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(reply.error(), QNetworkReply::OperationCanceledError);
    // 100 ms without a second finished, and nothing left to read after the abort.
    QVERIFY(!finished.wait(100));
    QCOMPARE(reply.read(100), QByteArray());
}

QTEST_GUILESS_MAIN(TestDirectHttp)
#include "tst_directhttp.moc"
