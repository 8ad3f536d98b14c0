// Byte ranges of one file fetched into a local file at their own offsets: the answers servers
// give (one range, multipart, the whole file) and the ones that must fail, from canned answers
// on loopback; and many spans in several requests at once from the update server.

#include "byterange.h"
#include "rangeanswer.h"
#include "rangefetch.h"
#include "repository.h"
#include "transferpool.h"
#include "updateserver.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(RangeFetch::Failure)

namespace {

QByteArray content()
{
    QByteArray out;
    for (int i = 0; i < 1000; ++i) {
        out += char('a' + i % 26);
    }
    return out;
}

// Answers every request with the same bytes, once its head has arrived, then closes.
class CannedServer : public QObject
{
public:
    explicit CannedServer(const QByteArray& answer) : answer(answer)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                auto* input = new QByteArray;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, input] {
                    input->append(socket->readAll());
                    if (input->contains("\r\n\r\n")) {
                        lastRequest = *input;
                        socket->write(this->answer);
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, [socket, input] {
                    delete input;
                    socket->deleteLater();
                });
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/f").arg(server.serverPort())); }

    QByteArray lastRequest;

private:
    QTcpServer server;
    QByteArray answer;
};

QByteArray part(const QByteArray& boundary, quint64 first, quint64 last, qint64 total = 1000)
{
    return "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
           QByteArray::number(total) + "\r\n\r\n" + content().mid(int(first), int(last - first + 1)) +
           "\r\n";
}

QByteArray multipart(const QByteArray& parts, const QByteArray& type = "multipart/byteranges; boundary=XyZ")
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + type + "\r\nContent-Length: " +
           QByteArray::number(parts.size()) + "\r\nConnection: close\r\n\r\n" + parts;
}

QByteArray single(int status, const QByteArray& range, const QByteArray& body)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    if (!range.isEmpty()) {
        head += "Content-Range: " + range + "\r\n";
    }
    return head + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

class TestRangeFetch : public QObject
{
    Q_OBJECT

private slots:
    void takesTheAnswer_data();
    void takesTheAnswer();
    void manySpansInSeveralRequests();
    void manySmallPartsInAnyPieces_data();
    void manySmallPartsInAnyPieces();
};

void TestRangeFetch::takesTheAnswer_data()
{
    QTest::addColumn<QVector<ByteRange::Span>>("spans");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<RangeFetch::Failure>("failure");

    const QVector<ByteRange::Span> one{{10, 20}};
    const QVector<ByteRange::Span> two{{10, 20}, {500, 30}};
    const QByteArray c = content();
    const auto ok = RangeFetch::Failure::None;
    const auto bad = RangeFetch::Failure::Answer;

    QTest::newRow("one range") << one << single(206, "bytes 10-29/1000", c.mid(10, 20)) << ok;
    QTest::newRow("unknown total") << one << single(206, "bytes 10-29/*", c.mid(10, 20)) << ok;
    QTest::newRow("unit in capitals") << one << single(206, "BYTES 10-29/1000", c.mid(10, 20)) << ok;
    QTest::newRow("blanks inside the range")
        << one << single(206, "bytes 10 - 29/1000", c.mid(10, 20)) << bad;
    QTest::newRow("multipart")
        << two << multipart(part("XyZ", 10, 29) + part("XyZ", 500, 529) + "--XyZ--\r\n") << ok;
    QTest::newRow("multipart, quoted boundary, parts in another order, a preamble")
        << two
        << multipart("preamble\r\n" + part("a b", 500, 529) + part("a b", 10, 29) + "--a b--\r\n",
                     "multipart/byteranges; boundary=\"a b\"")
        << ok;
    QTest::newRow("two ranges merged into one part by the server")
        << two << single(206, "bytes 10-529/1000", c.mid(10, 520)) << ok;
    QTest::newRow("whole file instead")
        << two << single(200, QByteArray(), c) << RangeFetch::Failure::RangeIgnored;
    QTest::newRow("416") << one << single(416, "bytes */1000", QByteArray()) << bad;
    QTest::newRow("404") << one << single(404, QByteArray(), "not found") << bad;
    QTest::newRow("part not asked for")
        << two << multipart(part("XyZ", 10, 29) + part("XyZ", 600, 629) + "--XyZ--\r\n") << bad;
    QTest::newRow("part left out")
        << two << multipart(part("XyZ", 10, 29) + "--XyZ--\r\n") << bad;
    QTest::newRow("cut before the closing delimiter")
        << two << multipart(part("XyZ", 10, 29) + part("XyZ", 500, 529)) << bad;
    QTest::newRow("file of another length")
        << one << single(206, "bytes 10-29/999", c.mid(10, 20)) << bad;
    QTest::newRow("range that is not the one asked")
        << one << single(206, "bytes 11-30/1000", c.mid(11, 20)) << bad;
    QTest::newRow("no Content-Range") << one << single(206, QByteArray(), c.mid(10, 20)) << bad;
    QTest::newRow("part without Content-Range")
        << one << multipart("--XyZ\r\nContent-Type: text/plain\r\n\r\n" + c.mid(10, 20) + "\r\n--XyZ--\r\n")
        << bad;
    QTest::newRow("an epilogue without end")
        << two
        << multipart(part("XyZ", 10, 29) + part("XyZ", 500, 529) + "--XyZ--\r\n" +
                     QByteArray(4 << 20, 'e'))
        << bad;
    QTest::newRow("the same part over and over")
        << one << multipart(part("XyZ", 10, 29).repeated(40000) + "--XyZ--\r\n") << bad;
    QTest::newRow("multipart without boundary")
        << one << multipart(part("XyZ", 10, 29), "multipart/byteranges") << bad;
}

void TestRangeFetch::takesTheAnswer()
{
    QFETCH(QVector<ByteRange::Span>, spans);
    QFETCH(QByteArray, answer);
    QFETCH(RangeFetch::Failure, failure);

    CannedServer server(answer);
    QVERIFY(server.listen());
    QTemporaryDir dir;
    QFile out(dir.filePath(QStringLiteral("f")));
    QVERIFY(out.open(QIODevice::ReadWrite));
    QVERIFY(out.resize(1000));

    TransferPool pool;
    RangeFetch fetch(pool);
    QSignalSpy finished(&fetch, &RangeFetch::finished);
    fetch.start(server.url(), spans, 1000, &out);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(fetch.failure(), failure);
    QVERIFY(server.lastRequest.contains("Range: " + ByteRange::rangeHeader(spans) + "\r\n"));
    if (failure == RangeFetch::Failure::None) {
        QVERIFY(out.seek(0));
        const QByteArray local = out.readAll();
        for (const ByteRange::Span& s : spans) {
            QCOMPARE(local.mid(int(s.offset), int(s.length)),
                     content().mid(int(s.offset), int(s.length)));
        }
        // Nothing lands beyond the request's first and last byte.
        QCOMPARE(local.left(int(spans.first().offset)).count('\0'), int(spans.first().offset));
        const quint64 end = spans.last().offset + spans.last().length;
        QCOMPARE(local.mid(int(end)).count('\0'), 1000 - int(end));
    } else {
        QVERIFY(!fetch.errorText().isEmpty());
    }
}

void TestRangeFetch::manySpansInSeveralRequests()
{
    QTemporaryDir dir;
    QByteArray file(3 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < file.size(); ++i) {
        file[i] = char((quint32(i) * 7919u) >> 5);
    }
    QFile served(dir.filePath(QStringLiteral("core.zip")));
    QVERIFY(served.open(QIODevice::WriteOnly));
    served.write(file);
    served.close();
    RepositoryComponent component;
    component.project = QStringLiteral("velk");
    component.name = QStringLiteral("core");
    component.type = QStringLiteral("app");
    component.version = QStringLiteral("2");
    component.package = QStringLiteral("core.zip");
    UpdateServer server(dir.path(), {component});
    QString error;
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));

    QVector<ByteRange::Span> spans;
    for (quint64 at = 100; at + 5000 < quint64(file.size()); at += 97 * 1024) {
        spans.append({at, 1000 + at % 3000});
    }
    QFile out(dir.filePath(QStringLiteral("local")));
    QVERIFY(out.open(QIODevice::ReadWrite));
    QVERIFY(out.resize(file.size()));
    TransferPool pool;
    RangeFetch fetch(pool);
    RangeFetch::Settings settings;
    settings.maxRangesPerRequest = 4;
    settings.parallelRequests = 3;
    fetch.setSettings(settings);
    QSignalSpy finished(&fetch, &RangeFetch::finished);
    fetch.start(QUrl(server.linkFor(component)), spans, quint64(file.size()), &out);
    QVERIFY(finished.wait(20000));
    QCOMPARE(fetch.failure(), RangeFetch::Failure::None);
    QVERIFY(out.seek(0));
    const QByteArray local = out.readAll();
    quint64 asked = 0;
    for (const ByteRange::Span& s : spans) {
        QCOMPARE(local.mid(int(s.offset), int(s.length)), file.mid(int(s.offset), int(s.length)));
        asked += s.length;
    }
    // The bodies carry part heads beside the asked bytes, and nothing else of the file.
    QVERIFY(quint64(fetch.bytesReceived()) >= asked);
    QVERIFY(quint64(fetch.bytesReceived()) < asked + quint64(spans.size()) * 200);
}

void TestRangeFetch::manySmallPartsInAnyPieces_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("all in one piece") << 0;
    QTest::newRow("a byte at a time") << 1;
    QTest::newRow("pieces that split heads and delimiters") << 7;
}

// A part per byte, as a server that does not join ranges may send: however the answer is
// split, every byte lands at its own offset. Read on a thread with a small stack, which holds
// only if reading a piece does not go deeper with every part in it.
void TestRangeFetch::manySmallPartsInAnyPieces()
{
    QFETCH(int, pieceSize);

    const QByteArray c = content();
    QByteArray body = "a preamble\r\n";
    for (int i = 0; i < c.size(); ++i) {
        body += "--B\r\nContent-Range: bytes " + QByteArray::number(i) + '-' +
                QByteArray::number(i) + "/1000\r\n\r\n" + c.at(i) + "\r\n";
    }
    body += "--B--\r\n";

    QByteArray local(c.size(), '\0');
    const QVector<ByteRange::Span> spans{{0, 500}, {501, 499}};
    RangeAnswer answer(spans, 1000, [&local](quint64 offset, const char* data, qint64 size, QString*) {
        local.replace(int(offset), int(size), data, int(size));
        return true;
    });
    bool ok = false;
    QThread* reader = QThread::create([&] {
        ok = answer.headers(206, "Partial Content", "multipart/byteranges; boundary=B", QByteArray());
        const int step = pieceSize > 0 ? pieceSize : body.size();
        for (int at = 0; ok && at < body.size(); at += step) {
            ok = answer.body(body.constData() + at, std::min(step, int(body.size()) - at));
        }
        ok = ok && answer.complete();
    });
    reader->setStackSize(128 * 1024);
    reader->start();
    QVERIFY(reader->wait(20000));
    delete reader;
    QVERIFY2(ok, qPrintable(answer.reason()));
    QCOMPARE(answer.received().size(), c.size());
    QVERIFY(RangeAnswer::leftOut(spans, answer.received()).isEmpty());
    QCOMPARE(local, c);
}

QTEST_GUILESS_MAIN(TestRangeFetch)
#include "tst_rangefetch.moc"
