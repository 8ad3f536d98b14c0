/*
 * Checks Transfer, one HTTP request run through a TransferPool, down to the bytes on the wire.
 * CannedServer replays fixed answer bytes in timed pieces and keeps each request head, while
 * TlsServer starts a local nginx with a certificate made on the spot for the https test. Each Run
 * installs a sink that collects the body and a spy on finished, starts the transfer and waits; the
 * tests then read failure(), isTransient(), status(), headers and the collected body. answers is
 * table-driven over well-formed and broken replies; the rest look at request heads, refused
 * connections and proxies, cancelling, parallel transfers and TLS.
 */
#include "transfer.h"
#include "transferpool.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Answers every connection with fixed bytes, written in pieces with the event loop running in
// between, then closes it (unless told to keep it open). Keeps each request's head.
class CannedServer : public QObject
{
public:
    // Written one per step, with 5 ms of event loop between steps, so the client sees them arrive
    // apart.
    QList<QByteArray> pieces;
    // When false the connection stays open after the last piece, so the client has to end the body
    // by its length or its chunk framing.
    bool closeAfter = true;
    // The head of each answered request, in arrival order.
    QList<QByteArray> requests;

    bool listen()
    {
        // Connected before listening, so no connection arrives unhandled.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // One buffer per connection for the request head, freed when the connection drops.
                auto* head = new QByteArray;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
                    head->append(socket->readAll());
                    // Answers once per connection, when the blank line ending the head has
                    // arrived; the answered property keeps later reads on the same connection from
                    // starting the pieces again.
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
    // A loopback URL on the listening port; pathAndQuery is appended as written.
    QUrl url(const QString& pathAndQuery) const
    {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
    }

private:
    // Writes piece index, then schedules the next one on a 5 ms timer tied to the socket, so the
    // chain stops if the socket is deleted; after the last piece it closes the connection only
    // when closeAfter is set.
    void send(QTcpSocket* socket, int index)
    {
        if (index < pieces.size()) {
            socket->write(pieces.at(index));
            socket->flush();
            QTimer::singleShot(5, socket, [this, socket, index] { send(socket, index + 1); });
        } else if (closeAfter) {
            socket->disconnectFromHost();
        }
    }

    QTcpServer server;
};

// Repeats the 23 letters 'a' to 'w': byte 22 is 'w' and byte 23 is 'a' again.
QByteArray filled(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    return data;
}

// Runs one GET of url to its end and keeps what it gave.
struct Run
{
    // The sink is set before start(), appends every delivered block to body and returns true each
    // time; finished is spied from construction, so no emission is missed.
    Run(TransferPool& pool, const Transfer::Request& request)
        : transfer(pool, request), finished(&transfer, &Transfer::finished)
    {
        transfer.setSink([this](const char* data, qint64 size) {
            body.append(data, int(size));
            return true;
        });
    }
    // Starts the transfer and returns false if finished has not come within 20 s.
    bool wait()
    {
        transfer.start();
        return finished.wait(20000);
    }
    Transfer transfer;
    QSignalSpy finished;
    QByteArray body;
};

Transfer::Request requestFor(const QUrl& url)
{
    Transfer::Request request;
    request.url = url;
    // 10 s per request, below the 20 s that Run::wait allows.
    request.timeoutMs = 10000;
    return request;
}

// nginx over TLS with HTTP/2, with a certificate for 127.0.0.1 made for the test: the real
// thing that packages come from, which the canned server cannot stand in for.
class TlsServer
{
public:
    // Kills nginx if it still runs and waits up to 5 s for it to end.
    ~TlsServer()
    {
        if (nginx.state() != QProcess::NotRunning) {
            nginx.kill();
            nginx.waitForFinished(5000);
        }
    }

    // Empty when it runs; otherwise why it cannot.
    QString start()
    {
        // nginx is looked for only in the three listed directories; openssl is looked up on PATH.
        const QString server =
            QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/sbin", "/usr/bin"});
        const QString openssl = QStandardPaths::findExecutable("openssl");
        if (server.isEmpty() || openssl.isEmpty()) {
            return "nginx or openssl is not installed";
        }
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        make.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                             "-keyout", dir.filePath("key.pem"), "-out", certificate()});
        if (!make.waitForFinished(60000) || make.exitCode() != 0) {
            return "openssl could not make a certificate: " + make.readAll();
        }
        QFile page(dir.filePath("www/big.bin"));
        if (!QDir(dir.path()).mkpath("www") || !page.open(QIODevice::WriteOnly)) {
            return "cannot write the served file";
        }
        page.write(body());
        page.close();
        // Gets a free port from the system by listening on port 0, then closes it so nginx can
        // bind it.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost)) {
            return "no free port";
        }
        port = probe.serverPort();
        probe.close();
        QFile conf(dir.filePath("nginx.conf"));
        if (!conf.open(QIODevice::WriteOnly)) {
            return "cannot write the configuration";
        }
        // One foreground process that keeps its pid and logs in the temporary directory and serves
        // www over TLS with HTTP/2.
        conf.write(QStringLiteral(
                       "daemon off; master_process off; worker_processes 1; user root;\n"
                       "pid %1/nginx.pid; error_log %1/error.log;\n"
                       "events { worker_connections 16; }\n"
                       "http { access_log off; server {\n"
                       "  listen 127.0.0.1:%2 ssl http2;\n"
                       "  ssl_certificate %1/cert.pem; ssl_certificate_key %1/key.pem;\n"
                       "  root %1/www; } }\n")
                       .arg(dir.path())
                       .arg(port)
                       .toUtf8());
        conf.close();
        nginx.setProcessChannelMode(QProcess::MergedChannels);
        nginx.start(server, {"-c", conf.fileName(), "-p", dir.path(), "-e",
                             dir.filePath("error.log")});
        // Up to 100 tries of a 100 ms connect with 50 ms between them; stops early once nginx has
        // exited, and then returns its output as the reason.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket knock;
            knock.connectToHost(QHostAddress::LocalHost, port);
            if (knock.waitForConnected(100)) {
                return QString();
            }
            if (nginx.state() == QProcess::NotRunning) {
                break;
            }
            QTest::qWait(50);
        }
        return "nginx did not start: " + nginx.readAll();
    }

    QString certificate() const { return dir.filePath("cert.pem"); }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/big.bin").arg(port)); }
    // 300000 bytes, written as big.bin and compared with what the https test receives.
    static QByteArray body() { return filled(300000); }

private:
    QTemporaryDir dir;
    QProcess nginx;
    quint16 port = 0;
};

} // namespace

// What libcurl and our rules make of odd answers, and what our requests look like on the wire.
class TestTransfer : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void request();
    void controlCharactersInValidator();
    void refused();
    void cancelledWhileReading();
    void sideBySide();
    void https();
};

void TestTransfer::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome"); // "done", "network", "network, retry", "redirect"

    const QByteArray data = filled(70000);
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\nETag: \"v1\"\r\n\r\n";
    // The head is split mid-line and its end shares a piece with the first 10 body bytes; the rest
    // come as 30000 and 39990 bytes.
    QTest::newRow("length, head and body in pieces")
        << QList<QByteArray>{head.left(20), head.mid(20) + data.left(10), data.mid(10, 30000),
                             data.mid(30010)}
        << true << 200 << data << QString("done");
    // The body has to end by Content-Length, since the connection stays open.
    QTest::newRow("length, the server keeps the connection open")
        << QList<QByteArray>{head + data} << false << 200 << data << QString("done");
    QTest::newRow("length, bytes beyond it are not the body")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more"} << true
        << 200 << QByteArray("hello") << QString("done");
    // 1000 of 70000 bytes, then the close: the 1000 bytes still reach the sink, and the failure
    // counts as transient.
    QTest::newRow("cut short") << QList<QByteArray>{head + data.left(1000)} << true << 200
                               << data.left(1000) << QString("network, retry");
    // HTTP/1.0 with no length: the body is what arrives before the close, 3000 + 5 = 3005 bytes,
    // and that is a success.
    QTest::newRow("ends with the connection")
        << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n", data.left(3000), data.mid(3000, 5)} << true
        << 200 << data.left(3005) << QString("done");
    // Chunks of 5 and 0xA = 10 bytes make the 15-byte body; the extension ";x=y" and the trailer
    // line are not part of it.
    QTest::newRow("chunked, with an extension and a trailer")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhel",
                             "lo\r\n", "A\r\n0123456789\r\n0\r\nChecksum: 1\r\n\r\n"}
        << false << 200 << QByteArray("hello0123456789") << QString("done");
    // 0xc350 = 50000 and 0x4e20 = 20000 add up to the 70000-byte body.
    QTest::newRow("chunked, large chunks")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "c350\r\n" + data.left(50000) + "\r\n",
                             "4e20\r\n" + data.mid(50000) + "\r\n0\r\n\r\n"}
        << false << 200 << data << QString("done");
    // 0x10 = 16 bytes are promised and 5 arrive before the close.
    QTest::newRow("chunked, cut short")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello"}
        << true << 200 << QByteArray("hello") << QString("network, retry");
    QTest::newRow("chunked, size not hexadecimal")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"}
        << false << 200 << QByteArray() << QString("network, retry");
    // The 100 Continue answer is passed over; status and body come from the 200.
    QTest::newRow("interim answer first")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}
        << true << 200 << QByteArray("ok") << QString("done");
    // An HTTP error status is not a transfer failure here: the page is delivered and the outcome
    // is done.
    QTest::newRow("not found, with a page")
        << QList<QByteArray>{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"} << true
        << 404 << QByteArray("gone") << QString("done");
    // A redirect to ftp is not followed and its body is not delivered.
    QTest::newRow("moved to ftp: not followed")
        << QList<QByteArray>{"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/b.zip\r\n"
                             "Content-Length: 4\r\n\r\nmove"}
        << false << 302 << QByteArray() << QString("redirect");
    QTest::newRow("unknown transfer coding")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"} << true
        << 200 << QByteArray() << QString("network, retry");
    // This row and the next four fail without retry, unlike the cut-short answers.
    QTest::newRow("two different lengths")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"}
        << false << 200 << QByteArray() << QString("network");
    QTest::newRow("length not a number")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"} << false << 200
        << QByteArray() << QString("network");
    // Status 0: no HTTP status line was read.
    QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-OpenSSH_9.2\r\n\r\n"} << false << 0
                              << QByteArray() << QString("network");
    QTest::newRow("header line without a name")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n: x\r\n\r\n"} << false << 200 << QByteArray()
        << QString("network");
    // A single header line of 300000 bytes that never ends.
    QTest::newRow("endless header")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n", "X-Pad: " + QByteArray(300000, 'p')} << false
        << 200 << QByteArray() << QString("network");
    QTest::newRow("closed before the header ended")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Le"} << true << 200 << QByteArray()
        << QString("network, retry");
}

void TestTransfer::answers()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, closeAfter);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);

    CannedServer server;
    server.pieces = pieces;
    server.closeAfter = closeAfter;
    QVERIFY(server.listen());
    TransferPool pool;
    Run run(pool, requestFor(server.url("/a.zip")));
    QVERIFY(run.wait());

    QCOMPARE(run.finished.count(), 1);
    QString got;
    // Failures other than None and Redirect all read as "network"; ", retry" is added when the
    // failure counts as transient.
    switch (run.transfer.failure()) {
    case Transfer::Failure::None:
        got = QStringLiteral("done");
        break;
    case Transfer::Failure::Redirect:
        got = QStringLiteral("redirect");
        break;
    default:
        got = QStringLiteral("network");
        break;
    }
    if (run.transfer.isTransient()) {
        got += QStringLiteral(", retry");
    }
    QVERIFY2(got == outcome, qPrintable(got + ": " + run.transfer.errorText()));
    QCOMPARE(run.transfer.status(), status);
    QCOMPARE(run.body.size(), body.size());
    QCOMPARE(run.body, body);
    // bodyBytes counts what went to the sink, on failure as well.
    QCOMPARE(run.transfer.bodyBytes(), qint64(body.size()));
    if (outcome != QLatin1String("done")) {
        QVERIFY(!run.transfer.errorText().isEmpty());
    }
    // Only rows built from head carry ETag, and contentLength stays the announced 70000 even when
    // the body was cut.
    if (pieces.first().contains("ETag")) { // header names are matched in any case
        QCOMPARE(run.transfer.header("etag"), QByteArray("\"v1\""));
        QCOMPARE(run.transfer.contentLength(), 70000);
    }
}

void TestTransfer::request()
{
    CannedServer server;
    server.pieces = {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-4/5\r\n"
                     "Content-Length: 2\r\n\r\nlo"};
    QVERIFY(server.listen());
    TransferPool pool;
    // The escapes "%20" and "%2F" in path and query have to reach the request line unchanged.
    Transfer::Request request = requestFor(server.url("/dir/my%20pkg.zip?token=a%2Fb&v=2"));
    // rangeFrom 3 asks for "bytes=3-", and ifRange travels as If-Range.
    request.rangeFrom = 3;
    request.ifRange = "\"v1\"";
    Run run(pool, request);
    QVERIFY(run.wait());

    QCOMPARE(run.body, QByteArray("lo"));
    QCOMPARE(run.transfer.status(), 206);
    QCOMPARE(run.transfer.header("Content-Range"), QByteArray("bytes 3-4/5"));
    QCOMPARE(server.requests.size(), 1);
    // Splitting on '\n' leaves the '\r' at the end of each line.
    const QList<QByteArray> lines = server.requests.first().split('\n');
    QCOMPARE(lines.first(), QByteArray("GET /dir/my%20pkg.zip?token=a%2Fb&v=2 HTTP/1.1\r"));
    const QByteArray head = server.requests.first();
    QVERIFY(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.url("/").port()) +
                          "\r\n"));
    QVERIFY(head.contains("\r\nRange: bytes=3-\r\n"));
    QVERIFY(head.contains("\r\nIf-Range: \"v1\"\r\n"));
    // Asks for the body without content coding.
    QVERIFY(head.contains("\r\nAccept-Encoding: identity\r\n"));
}

// A validator that a server sent with a line break never goes back into a request of ours.
void TestTransfer::controlCharactersInValidator()
{
    CannedServer server;
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    QVERIFY(server.listen());
    TransferPool pool;
    Transfer::Request request = requestFor(server.url("/a.zip"));
    request.rangeFrom = 3;
    // The value holds a carriage return: the whole If-Range header is left out, and the request
    // itself still goes out.
    request.ifRange = "\"v1\"\rX-Injected: 1";
    Run run(pool, request);
    QVERIFY(run.wait());
    QCOMPARE(server.requests.size(), 1);
    QVERIFY(!server.requests.first().contains("X-Injected"));
    QVERIFY(!server.requests.first().contains("If-Range"));
}

void TestTransfer::refused()
{
    // The port of a listener that is closed when this block ends, so nothing answers there.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    TransferPool pool;
    Run run(pool, requestFor(QUrl(QStringLiteral("http://127.0.0.1:%1/a.zip").arg(closedPort))));
    QVERIFY(run.wait());
    QCOMPARE(run.transfer.failure(), Transfer::Failure::Network);
    QVERIFY(run.transfer.isTransient());
    // The message names the port that refused.
    QVERIFY2(run.transfer.errorText().contains(QString::number(closedPort)),
             qPrintable(run.transfer.errorText()));

    // Through a proxy that is not there, the proxy is the one at fault.
    Transfer::Request viaProxy = requestFor(QUrl("http://127.0.0.1:1/a.zip"));
    // The proxy address carries user and password; a dead proxy gives Failure::Proxy, and the
    // message must not show the password.
    viaProxy.proxy = QStringLiteral("http://velk:pw@127.0.0.1:%1").arg(closedPort);
    Run proxied(pool, viaProxy);
    QVERIFY(proxied.wait());
    QCOMPARE(proxied.transfer.failure(), Transfer::Failure::Proxy);
    QVERIFY(!proxied.transfer.errorText().contains("pw"));
}

// A transfer cancelled in the middle of a body: nothing more arrives, and no end is reported.
void TestTransfer::cancelledWhileReading()
{
    CannedServer server;
    const QByteArray data = filled(50000);
    // 100000 bytes announced, 50000 sent and the connection kept open, so the transfer cannot end
    // by itself.
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + data};
    server.closeAfter = false;
    QVERIFY(server.listen());
    TransferPool pool;
    Run run(pool, requestFor(server.url("/a.zip")));
    QSignalSpy progressed(&run.transfer, &Transfer::progressed);
    // Cancels from inside the progress handler once 20000 bytes are collected.
    connect(&run.transfer, &Transfer::progressed, &run.transfer, [&] {
        if (run.body.size() >= 20000) {
            run.transfer.cancel();
        }
    });
    run.transfer.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.transfer.isFinished(), 10000);
    const qint64 kept = run.body.size();
    // isFinished has turned true, yet finished is not emitted and the body does not grow.
    QVERIFY(!run.finished.wait(200));
    QCOMPARE(run.body.size(), kept);
}

// Several transfers on one pool at once, each with its own range and output.
void TestTransfer::sideBySide()
{
    CannedServer server;
    server.pieces = {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/9\r\n"
                     "Content-Length: 2\r\n\r\nab"};
    QVERIFY(server.listen());
    TransferPool pool;
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < 4; ++i) {
        Transfer::Request request = requestFor(server.url(QStringLiteral("/p%1").arg(i)));
        // Each transfer asks for a different start, so its Range header tells its request apart;
        // the server answers all of them alike.
        request.rangeFrom = i;
        runs.push_back(std::make_unique<Run>(pool, request));
        runs.back()->transfer.start();
    }
    for (const auto& run : runs) {
        // count() comes first because finished may already have fired while an earlier run was
        // awaited, and wait() only sees new emissions.
        QVERIFY(run->finished.count() == 1 || run->finished.wait(20000));
        QCOMPARE(run->body, QByteArray("ab"));
    }
    QCOMPARE(server.requests.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QByteArray range = "Range: bytes=" + QByteArray::number(i) + "-";
        int hits = 0;
        for (const QByteArray& head : qAsConst(server.requests)) {
            hits += head.contains(range) ? 1 : 0;
        }
        QCOMPARE(hits, 1);
    }
}

// https is checked against the system's store, whatever the server; with its authority
// trusted, the files of one run share one HTTP/2 connection.
void TestTransfer::https()
{
    TlsServer server;
    const QString missing = server.start();
    if (!missing.isEmpty()) {
        // Skips instead of failing when nginx, openssl, a free port or a working server is
        // missing.
        QSKIP(qPrintable("no TLS server for this test: " + missing));
    }
    TransferPool pool;
    // Without caFile the self-signed certificate is refused and no body bytes are delivered.
    Run stranger(pool, requestFor(server.url()));
    QVERIFY(stranger.wait());
    QCOMPARE(stranger.transfer.failure(), Transfer::Failure::Network);
    QVERIFY2(stranger.transfer.errorText().contains("certificate"),
             qPrintable(stranger.transfer.errorText()));
    QVERIFY(stranger.body.isEmpty());

    Transfer::Request trusted = requestFor(server.url());
    trusted.caFile = server.certificate();
    // Two rounds on one pool: the first opens a connection and the second reuses it, so
    // newConnections reads 1 and then 0.
    for (int round = 0; round < 2; ++round) {
        Run run(pool, trusted);
        QVERIFY(run.wait());
        QVERIFY2(run.transfer.failure() == Transfer::Failure::None,
                 qPrintable(run.transfer.errorText()));
        QCOMPARE(run.transfer.status(), 200);
        // The server offers HTTP/2, and the transfer has to use it.
        QCOMPARE(run.transfer.httpMajor(), 2);
        QVERIFY(run.body == TlsServer::body());
        QCOMPARE(run.transfer.newConnections(), round == 0 ? 1 : 0);
    }
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
