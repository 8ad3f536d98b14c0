#include "kitoupdaterclient.h"
#include "packagebuilder.h"
#include "repository.h"
#include "updateserver.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool makePackage(const QString& repo, const QString& project, const QString& name,
                 const QString& type, const QString& archivePath, const QByteArray& payload)
{
    QTemporaryDir release;
    writeFile(release.filePath("payload.bin"), payload);
    PackageBuilder::Options o;
    o.project = project;
    o.name = name;
    o.type = type;
    o.sourceDir = release.path();
    o.outputPath = repo + "/" + archivePath;
    o.archivePath = archivePath;
    o.level = 0;
    QDir().mkpath(QFileInfo(o.outputPath).absolutePath());
    QString error;
    PackageBuilder::Summary summary;
    const bool ok = PackageBuilder::build(o, &summary, &error);
    if (!ok) {
        qWarning() << error;
    }
    return ok;
}

// What the update check takes from an answer: per "request" element, its identity and
// either the child that offers nothing or the update's texts.
struct Answered
{
    QString project, name, type, status;
    QMap<QString, QString> fields;
};

QList<Answered> readAnswer(const QByteArray& document)
{
    QList<Answered> result;
    QXmlStreamReader xml(document);
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("request")) {
            Answered a;
            a.project = xml.attributes().value("project").toString();
            a.name = xml.attributes().value("name").toString();
            a.type = xml.attributes().value("type").toString();
            a.status = "update";
            while (xml.readNextStartElement()) {
                const QString child = xml.name().toString();
                const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                if (child == "latest" || child == "noSuchComponent" || child == "noSuchUpdate") {
                    a.status = child;
                } else {
                    a.fields.insert(child, text);
                }
            }
            result.append(a);
        }
    }
    if (xml.hasError()) {
        qWarning() << "answer is not well-formed:" << xml.errorString();
        return {};
    }
    return result;
}

} // namespace

class TestUpdateServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void versionsCompareAsDottedNumbers_data();
    void versionsCompareAsDottedNumbers();
    void answersEachQueriedComponent_data();
    void answersEachQueriedComponent();
    void offeredUpdateCarriesEveryField();
    void linksMayNameAnotherServer();
    void queryMayArriveInPieces();
    void malformedQueryGetsNoAnswer();
    void queryValuesAreUnescaped();
    void servesPackagesByteForByte();
    void servesSignaturesBesideThePackages();
    void honoursByteRanges_data();
    void honoursByteRanges();
    void refusesWhatIsNotAPackage_data();
    void refusesWhatIsNotAPackage();
    void manyClientsInTurnLeaveNothingOpen();
    void refusesBadRepository_data();
    void refusesBadRepository();

private:
    QByteArray exchange(const QByteArray& query, const QList<int>& pieces = {});
    static QByteArray exchangeOn(quint16 port, const QByteArray& query,
                                 const QList<int>& pieces = {});

    QTemporaryDir repo;
    QByteArray corePayload;
    std::unique_ptr<UpdateServer> server;
    QStringList log;
};

void TestUpdateServer::initTestCase()
{
    QVERIFY(repo.isValid());
    corePayload.resize(3 * 1024 * 1024 + 17);
    QRandomGenerator generator(7);
    for (char& c : corePayload) {
        c = static_cast<char>(generator.bounded(256));
    }
    QVERIFY(makePackage(repo.path(), "velk", "core", "app", "core-2.0.zip", corePayload));
    QVERIFY(makePackage(repo.path(), "velk", "smileys", "plugin", "plugins/smileys.zip", "s"));
    writeFile(repo.filePath("core.component"),
              "# the client itself\n"
              "project: velk\nname: core\ntype: app\nversion: 2.0\npackage: core-2.0.zip\n"
              "description: Velk \xc5\x82\xc4\x85"
              "czy <fast> & 'safe'\n"
              "copyrights: (c) Velk\nauthor: Velk team\nwebpage: http://velk.test/\n"
              "email: team@velk.test\ncritical: true\ntimestamp: 4294967295\n"
              "changelog: Line one\n .\n Line three\n");
    writeFile(repo.filePath("core-2.0.zip.minisig"), "untrusted comment: a signature\n");
    writeFile(repo.filePath("core-2.0.zip.index"), "velk-entry-index 2\n");
    writeFile(repo.filePath("core-2.0.zip.index.minisig"), "untrusted comment: index\n");
    writeFile(repo.filePath("core-2.0.zip.patch"), "patches");
    writeFile(repo.filePath("unlisted.zip.minisig"), "not beside any package\n");
    writeFile(repo.filePath("smileys.component"),
              "project: velk\nname: smileys\ntype: plugin\nversion: 1.10\n"
              "package: plugins/smileys.zip\n");

    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo.path(), &components, &error), qPrintable(error));
    QCOMPARE(components.size(), 2);
    server = std::make_unique<UpdateServer>(repo.path(), components);
    connect(server.get(), &UpdateServer::logLine, this, [this](const QString& l) { log << l; });
    UpdateServer::Settings settings;
    settings.idleMs = 5000;
    QVERIFY2(server->listen(settings, &error), qPrintable(error));
    QVERIFY(server->queryPort() != 0 && server->httpPort() != 0);
}

QByteArray TestUpdateServer::exchange(const QByteArray& query, const QList<int>& pieces)
{
    return exchangeOn(server->queryPort(), query, pieces);
}

QByteArray TestUpdateServer::exchangeOn(quint16 port, const QByteArray& query,
                                        const QList<int>& pieces)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        return "connect failed";
    }
    int at = 0;
    for (int size : pieces) {
        socket.write(query.mid(at, size));
        socket.flush();
        at += size;
        // Let the server see each piece on its own.
        QTest::qWait(20);
    }
    socket.write(query.mid(at));
    QByteArray answer;
    const bool closed = QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    answer += socket.readAll();
    return closed ? answer : QByteArray("server kept the connection open");
}

void TestUpdateServer::versionsCompareAsDottedNumbers_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("numeric, not textual") << "1.10"
                                          << "1.9" << 1;
    QTest::newRow("missing parts are zero") << "1.0"
                                            << "1" << 0;
    QTest::newRow("leading zeros") << "01.002"
                                   << "1.2" << 0;
    QTest::newRow("longer loses when smaller") << "1.9.9"
                                               << "2" << -1;
    QTest::newRow("huge numbers") << "1.123456789012345678901"
                                  << "1.99" << 1;
    QTest::newRow("empty is oldest") << ""
                                     << "0.1" << -1;
    QTest::newRow("non-number below number") << "1.beta"
                                             << "1.0" << -1;
}

void TestUpdateServer::versionsCompareAsDottedNumbers()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(Repository::compareVersions(a, b), expected);
    QCOMPARE(Repository::compareVersions(b, a), -expected);
}

void TestUpdateServer::answersEachQueriedComponent_data()
{
    QTest::addColumn<QByteArray>("component");
    QTest::addColumn<QString>("status");
    QTest::newRow("older") << QByteArray("project='velk' name='core' type='app' version='1.9.9' ")
                           << "update";
    QTest::newRow("older, numerically") << QByteArray("project='velk' name='smileys' "
                                                      "type='plugin' version='1.9' ")
                                        << "update";
    QTest::newRow("same") << QByteArray("project='velk' name='core' type='app' version='2' ")
                          << "latest";
    QTest::newRow("newer") << QByteArray("project='velk' name='core' type='app' version='2.0.1' ")
                           << "latest";
    QTest::newRow("unknown name") << QByteArray("project='velk' name='skins' type='app' "
                                                "version='1' ")
                                  << "noSuchComponent";
    QTest::newRow("other type") << QByteArray("project='velk' name='core' type='plugin' "
                                              "version='1' ")
                                << "noSuchComponent";
    QTest::newRow("apostrophe in value") << QByteArray("project='ve'lk' name='core' type='app' "
                                                       "version='1' ")
                                         << "noSuchComponent";
}

void TestUpdateServer::answersEachQueriedComponent()
{
    QFETCH(QByteArray, component);
    QFETCH(QString, status);
    // A known component before and after the one under test: one request per component, in
    // query order, whatever the middle one gives.
    const QByteArray query = "<s><update>"
                             "<component project='velk' name='smileys' type='plugin' "
                             "version='1.10' />"
                             "<component " +
                             component +
                             "/>"
                             "<component project='velk' name='core' type='app' version='0.1' />"
                             "</update></s>";
    const QList<Answered> answers = readAnswer(exchange(query));
    QCOMPARE(answers.size(), 3);
    QCOMPARE(answers[0].status, QString("latest"));
    QCOMPARE(answers[1].status, status);
    QCOMPARE(answers[2].status, QString("update"));
    QList<UpdateServer::Queried> parsed;
    QString error;
    QVERIFY(UpdateServer::parseQuery(query, &parsed, &error));
    QCOMPARE(answers[1].project, parsed[1].project);
    QCOMPARE(answers[1].name, parsed[1].name);
    QCOMPARE(answers[1].type, parsed[1].type);
}

void TestUpdateServer::offeredUpdateCarriesEveryField()
{
    const QList<Answered> answers = readAnswer(
        exchange("<s><update><component project='velk' name='core' type='app' version='1.0' />"
                 "</update></s>"));
    QCOMPARE(answers.size(), 1);
    const QMap<QString, QString>& f = answers[0].fields;
    QCOMPARE(f.value("version"), QString("2.0"));
    QCOMPARE(f.value("description"), QString::fromUtf8("Velk \xc5\x82\xc4\x85"
                                                       "czy <fast> & 'safe'"));
    QCOMPARE(f.value("copyrights"), QString("(c) Velk"));
    QCOMPARE(f.value("author"), QString("Velk team"));
    QCOMPARE(f.value("webpage"), QString("http://velk.test/"));
    QCOMPARE(f.value("email"), QString("team@velk.test"));
    QCOMPARE(f.value("changelog"), QString("Line one\n\nLine three"));
    QCOMPARE(f.value("link"), QString("http://127.0.0.1:%1/core-2.0.zip").arg(server->httpPort()));
    QCOMPARE(f.value("critical"), QString("true"));
    QCOMPARE(f.value("timestamp"), QString("4294967295"));
}

void TestUpdateServer::linksMayNameAnotherServer()
{
    // Packages served from the repository directory by another web server: the links name
    // its host and port, and the paths stay those of the repository.
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo.path(), &components, &error), qPrintable(error));
    UpdateServer other(repo.path(), components);
    UpdateServer::Settings settings;
    settings.linkHost = QStringLiteral("packages.test");
    settings.linkPort = 8080;
    QVERIFY2(other.listen(settings, &error), qPrintable(error));
    const QList<Answered> answers = readAnswer(exchangeOn(
        other.queryPort(), "<s><update><component project='velk' name='smileys' type='plugin' "
                           "version='1.0' /></update></s>"));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].fields.value("link"),
             QString("http://packages.test:8080/plugins/smileys.zip"));
}

void TestUpdateServer::queryMayArriveInPieces()
{
    const QByteArray query = "<s><update><component project='velk' name='core' type='app' "
                             "version='1.0' /></update></s>";
    const QList<Answered> answers =
        readAnswer(exchange(query, {1, 20, 30, int(query.size()) - 55}));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].status, QString("update"));
}

// The updater escapes the query's values; older clients did not, and still read the same.
void TestUpdateServer::queryValuesAreUnescaped()
{
    KitoUpdaterClient client;
    client.addRequest("A & B", "it's <x>", "\"t\"", "&amp;1");
    const QByteArray escaped = QByteArray::fromStdString(client.getQuery());
    const QByteArray unescaped =
        "<s><update><component project='A & B' name='plain' version='1' /></update></s>";
    QList<UpdateServer::Queried> parsed;
    QString error;
    QVERIFY2(UpdateServer::parseQuery(escaped, &parsed, &error), qPrintable(error));
    QCOMPARE(parsed.size(), 1);
    QCOMPARE(parsed[0].project, QString("A & B"));
    QCOMPARE(parsed[0].name, QString("it's <x>"));
    QCOMPARE(parsed[0].type, QString("\"t\""));
    QCOMPARE(parsed[0].version, QString("&amp;1"));
    QVERIFY2(UpdateServer::parseQuery(unescaped, &parsed, &error), qPrintable(error));
    QCOMPARE(parsed[0].project, QString("A & B"));
}

void TestUpdateServer::malformedQueryGetsNoAnswer()
{
    log.clear();
    QCOMPARE(exchange("<s><query/></s>"), QByteArray());
    QCOMPARE(exchange("<s><update><component project='velk' </update></s>"), QByteArray());
    QCOMPARE(log.filter("refused").size(), 2);
}

void TestUpdateServer::servesPackagesByteForByte()
{
    QNetworkAccessManager http;
    const QUrl url(QString("http://127.0.0.1:%1/core-2.0.zip").arg(server->httpPort()));
    const QByteArray onDisk = readFile(repo.filePath("core-2.0.zip"));
    QVERIFY(onDisk.size() > corePayload.size());

    std::unique_ptr<QNetworkReply> head(http.head(QNetworkRequest(url)));
    QSignalSpy headDone(head.get(), &QNetworkReply::finished);
    QVERIFY(headDone.wait(10000));
    QCOMPARE(head->error(), QNetworkReply::NoError);
    QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toLongLong(), onDisk.size());
    QCOMPARE(head->readAll(), QByteArray());

    // Twice over the same kept-alive connection, the second time with a query part.
    for (const QUrl& u : {url, QUrl(url.toString() + "?v=2")}) {
        std::unique_ptr<QNetworkReply> get(http.get(QNetworkRequest(u)));
        QSignalSpy getDone(get.get(), &QNetworkReply::finished);
        QVERIFY(getDone.wait(20000));
        QCOMPARE(get->error(), QNetworkReply::NoError);
        QCOMPARE(get->header(QNetworkRequest::ContentLengthHeader).toLongLong(), onDisk.size());
        QVERIFY(get->readAll() == onDisk);
    }
    QVERIFY(!log.filter("\"GET /core-2.0.zip HTTP/1.1\" 200").isEmpty());
}

void TestUpdateServer::servesSignaturesBesideThePackages()
{
    QNetworkAccessManager http;
    const QString base = QString("http://127.0.0.1:%1").arg(server->httpPort());
    std::unique_ptr<QNetworkReply> get(
        http.get(QNetworkRequest(QUrl(base + "/core-2.0.zip.minisig"))));
    QSignalSpy done(get.get(), &QNetworkReply::finished);
    QVERIFY(done.wait(10000));
    QCOMPARE(get->error(), QNetworkReply::NoError);
    QCOMPARE(get->readAll(), QByteArray("untrusted comment: a signature\n"));

    // The entry index, its signature and the patch file lie beside the package too.
    for (const auto& [file, content] :
         {std::pair<QString, QByteArray>{"/core-2.0.zip.index", "velk-entry-index 2\n"},
          {"/core-2.0.zip.index.minisig", "untrusted comment: index\n"},
          {"/core-2.0.zip.patch", "patches"}}) {
        std::unique_ptr<QNetworkReply> beside(http.get(QNetworkRequest(QUrl(base + file))));
        QSignalSpy besideDone(beside.get(), &QNetworkReply::finished);
        QVERIFY(besideDone.wait(10000));
        QCOMPARE(beside->readAll(), content);
    }

    // A package without a signature file: the updater must hear 404, not an empty signature.
    std::unique_ptr<QNetworkReply> none(
        http.get(QNetworkRequest(QUrl(base + "/plugins/smileys.zip.minisig"))));
    QSignalSpy noneDone(none.get(), &QNetworkReply::finished);
    QVERIFY(noneDone.wait(10000));
    QCOMPARE(none->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
}

void TestUpdateServer::honoursByteRanges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    // Each range the body must hold, in order, as [first, last] of the package.
    QTest::addColumn<QList<QPair<qint64, qint64>>>("parts");

    using Parts = QList<QPair<qint64, qint64>>;
    const qint64 last = QFileInfo(repo.filePath("core-2.0.zip")).size() - 1;
    QTest::newRow("one range") << QByteArray("bytes=100-1099") << 206 << Parts{{100, 1099}};
    QTest::newRow("open end") << QByteArray("bytes=1000-") << 206 << Parts{{1000, last}};
    QTest::newRow("last bytes") << QByteArray("bytes=-10") << 206 << Parts{{last - 9, last}};
    QTest::newRow("end beyond the file")
        << QByteArray("bytes=10-99999999999") << 206 << Parts{{10, last}};
    QTest::newRow("several ranges") << QByteArray("bytes=0-3, 2000000-2300000,-1") << 206
                                    << Parts{{0, 3}, {2000000, 2300000}, {last, last}};
    QTest::newRow("one of two satisfiable")
        << QByteArray("bytes=99999999999-,5-9") << 206 << Parts{{5, 9}};
    QTest::newRow("beyond the end") << QByteArray("bytes=99999999999-") << 416 << Parts{};
    QTest::newRow("another unit: whole file") << QByteArray("items=0-1") << 200 << Parts{{0, last}};
    QTest::newRow("malformed: whole file") << QByteArray("bytes=5-1") << 200 << Parts{{0, last}};
    QTest::newRow("overlapping past the file's size: whole file")
        << QByteArray("bytes=0-,0-,0-") << 200 << Parts{{0, last}};
    QTest::newRow("with If-Range: whole file")
        << QByteArray("bytes=0-9\r\nIf-Range: \"v1\"") << 200 << Parts{{0, last}};
}

// Raw HTTP, since the multipart body and the 416 must be seen as the server sends them.
void TestUpdateServer::honoursByteRanges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    using Parts = QList<QPair<qint64, qint64>>;
    QFETCH(Parts, parts);
    const QByteArray file = readFile(repo.filePath("core-2.0.zip"));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->httpPort());
    QVERIFY(socket.waitForConnected(5000));
    // Twice on one connection: the first answer must end exactly where its length says.
    const QByteArray request =
        "GET /core-2.0.zip HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n";
    socket.write(request + request);
    QByteArray received;
    for (int round = 0; round < 2; ++round) {
        QByteArray head;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.contains("\r\n\r\n");
            },
            10000));
        const int headEnd = received.indexOf("\r\n\r\n");
        head = received.left(headEnd);
        received.remove(0, headEnd + 4);
        QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
        QByteArray type;
        qint64 length = -1;
        QByteArray contentRange;
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-length:")) {
                length = l.mid(15).trimmed().toLongLong();
            } else if (l.toLower().startsWith("content-type:")) {
                type = l.mid(13).trimmed();
            } else if (l.toLower().startsWith("content-range:")) {
                contentRange = l.mid(14).trimmed();
            }
        }
        QVERIFY(length >= 0);
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.size() >= length;
            },
            20000));
        const QByteArray body = received.left(int(length));
        received.remove(0, int(length));
        const QByteArray size = QByteArray::number(file.size());
        if (status == 416) {
            QCOMPARE(contentRange, "bytes */" + size);
            continue;
        }
        if (parts.size() == 1) {
            const auto [first, last] = parts.first();
            QCOMPARE(body.size(), int(last - first + 1));
            QVERIFY(body == file.mid(int(first), int(last - first + 1)));
            if (status == 206) {
                QCOMPARE(contentRange, "bytes " + QByteArray::number(first) + '-' +
                                           QByteArray::number(last) + '/' + size);
            }
            continue;
        }
        // multipart/byteranges: each part's Content-Range, then its bytes.
        QVERIFY2(type.startsWith("multipart/byteranges; boundary="), type.constData());
        const QByteArray boundary = "--" + type.mid(type.indexOf('=') + 1);
        int at = 0;
        for (const auto& [first, last] : parts) {
            at = body.indexOf(boundary + "\r\n", at);
            QVERIFY(at >= 0);
            const int partBody = body.indexOf("\r\n\r\n", at) + 4;
            QVERIFY(body.mid(at, partBody - at)
                        .contains("Content-Range: bytes " + QByteArray::number(first) + '-' +
                                  QByteArray::number(last) + '/' + size));
            QVERIFY(body.mid(partBody, int(last - first + 1)) ==
                    file.mid(int(first), int(last - first + 1)));
            at = partBody + int(last - first + 1);
        }
        QCOMPARE(body.mid(at), "\r\n" + boundary + "--\r\n");
    }
}

void TestUpdateServer::refusesWhatIsNotAPackage_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("unknown file") << QByteArray("GET /nothing.zip HTTP/1.1\r\n\r\n")
                                  << QByteArray("404");
    QTest::newRow("signature of no package")
        << QByteArray("GET /unlisted.zip.minisig HTTP/1.1\r\n\r\n") << QByteArray("404");
    QTest::newRow("description file")
        << QByteArray("GET /core.component HTTP/1.1\r\n\r\n") << QByteArray("404");
    QTest::newRow("climbing out") << QByteArray("GET /plugins/../../etc/passwd HTTP/1.1\r\n\r\n")
                                  << QByteArray("404");
    QTest::newRow("encoded climb")
        << QByteArray("GET /plugins/%2e%2e/core-2.0.zip HTTP/1.1\r\n\r\n") << QByteArray("404");
    QTest::newRow("other method") << QByteArray("POST /core-2.0.zip HTTP/1.1\r\n\r\n")
                                  << QByteArray("405");
    QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << QByteArray("400");
}

void TestUpdateServer::refusesWhatIsNotAPackage()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->httpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request);
    QByteArray response;
    QTRY_VERIFY_WITH_TIMEOUT((response += socket.readAll(), response.contains("\r\n\r\n")), 5000);
    QVERIFY2(response.startsWith("HTTP/1.1 " + status), response.constData());
}

void TestUpdateServer::manyClientsInTurnLeaveNothingOpen()
{
    QNetworkAccessManager http;
    const QUrl url(QString("http://127.0.0.1:%1/plugins/smileys.zip").arg(server->httpPort()));
    const QByteArray expected = readFile(repo.filePath("plugins/smileys.zip"));
    for (int i = 0; i < 40; ++i) {
        const QList<Answered> answers =
            readAnswer(exchange("<s><update><component project='velk' name='smileys' type='plugin' "
                                "version='1.0' /></update></s>"));
        QCOMPARE(answers.size(), 1);

        QNetworkRequest request(url);
        request.setRawHeader("Connection", "close");
        std::unique_ptr<QNetworkReply> get(http.get(request));
        QSignalSpy done(get.get(), &QNetworkReply::finished);
        QVERIFY(done.wait(5000));
        QVERIFY(get->readAll() == expected);
    }
    QTRY_COMPARE(server->openConnections(), 0);
}

void TestUpdateServer::refusesBadRepository_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QString>("archivePath"); // where the package's manifest expects to live
    QTest::addColumn<QString>("expected");
    const QByteArray head = "project: velk\nname: core\ntype: app\n";
    QTest::newRow("no version") << head + "package: p.zip\n"
                                << "p.zip"
                                << "missing \"version\"";
    QTest::newRow("bad version") << head + "version: 2.0-beta\npackage: p.zip\n"
                                 << "p.zip"
                                 << "version \"2.0-beta\"";
    QTest::newRow("unknown key") << head + "version: 2\npackage: p.zip\nurgent: yes\n"
                                 << "p.zip"
                                 << "unknown key \"urgent\"";
    QTest::newRow("bad critical") << head + "version: 2\npackage: p.zip\ncritical: yes\n"
                                  << "p.zip"
                                  << "critical \"yes\"";
    QTest::newRow("timestamp out of range")
        << head + "version: 2\npackage: p.zip\ntimestamp: 4294967296\n"
        << "p.zip"
        << "timestamp \"4294967296\"";
    QTest::newRow("missing package") << head + "version: 2\npackage: q.zip\n"
                                     << "p.zip"
                                     << "does not exist";
    QTest::newRow("package outside") << head + "version: 2\npackage: ../p.zip\n"
                                     << "p.zip"
                                     << "relative path inside the repository";
    // A package made for another component holds no manifest where the installer looks for
    // this one's: at the path it is served under, or under this one's name.
    QTest::newRow("package of another component")
        << QByteArray("project: velk\nname: skins\ntype: app\nversion: 2\npackage: p.zip\n")
        << "other.zip"
        << "holds no manifest \"p.xml\" or \"skins.xml\"";
    QTest::newRow("described twice") << head + "version: 2\npackage: p.zip\n"
                                     << "p.zip"
                                     << "again";
}

void TestUpdateServer::refusesBadRepository()
{
    QFETCH(QByteArray, description);
    QFETCH(QString, archivePath);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QTemporaryDir release;
    writeFile(release.filePath("f.txt"), "f");
    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = release.path();
    o.outputPath = dir.filePath("p.zip");
    o.archivePath = archivePath;
    QString error;
    QVERIFY2(PackageBuilder::build(o, nullptr, &error), qPrintable(error));
    writeFile(dir.filePath("a.component"), description);
    if (QString(QTest::currentDataTag()) == "described twice") {
        writeFile(dir.filePath("b.component"), description);
    }
    QList<RepositoryComponent> components;
    QVERIFY(!Repository::load(dir.path(), &components, &error));
    QVERIFY2(error.contains(expected), qPrintable(error));
    QVERIFY2(error.contains(dir.path()), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
