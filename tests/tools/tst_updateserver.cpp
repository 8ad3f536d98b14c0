/*
 * Exercises the update server end to end. Real packages built by PackageBuilder are loaded with
 * Repository::load and handed to an UpdateServer, which listens on two ports: a query port that
 * answers XML update checks, and an HTTP port that serves package files, files beside them and a
 * health answer. The helpers send a query, wait until the server closes the connection, and
 * readAnswer turns each "request" element into an Answered record for the checks. initTestCase
 * builds one shared repository and server, used through `server`, `log` and `repo`. Tests that
 * need other settings, reloads, watching or draining build their own UpdateServer from a fresh
 * Repository::load.
 */
#include "kitoupdaterclient.h"
#include "packagebuilder.h"
#include "rawexchange.h"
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

#include <atomic>
#include <thread>

namespace {

// Parent directories are created first, so callers can name nested paths such as
// "plugins/smileys.zip". A failed open records a test failure and leaves this helper, but the
// calling test keeps running.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(content);
}

// Gives an empty array when the file cannot be opened, so a later comparison fails instead of the
// test stopping here.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds a package from a throwaway release directory that holds only payload.bin, whose content
// is `payload`. The output file is written at `archivePath` below `repo`, and the same relative
// path is given as the package's archive path, so the manifest sits where the repository check
// looks for it.
bool makePackage(const QString& repo, const QString& project, const QString& name,
                 const QString& type, const QString& archivePath, const QByteArray& payload)
{
    // The release directory is deleted when this function returns, which is after build has read
    // it.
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
    // Only success and the error text matter here; the summary is ignored. The error goes to the
    // warning log so that the caller's QVERIFY failure shows the reason.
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
    // project, name and type echo the request's attributes. status stays "update" unless a child
    // named latest, noSuchComponent or noSuchUpdate is met.
    QString project, name, type, status;
    // Each other child's text, keyed by element name; if a name repeats, QMap::insert keeps the
    // last text.
    QMap<QString, QString> fields;
};

// Reads start elements as they come and collects every "request" it meets. Any XML error gives an
// empty list rather than a partial one, so a malformed or missing answer shows up as zero requests
// in the size checks.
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
            // An offer is recognised by the absence of a status child, so "update" is the default
            // until such a child appears.
            a.status = "update";
            while (xml.readNextStartElement()) {
                const QString child = xml.name().toString();
                // With IncludeChildElements, readElementText also consumes the child's end tag and
                // flattens any nested markup to text. That leaves the inner loop positioned at the
                // next sibling.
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
    // A document that breaks off part way is treated the same as garbage: everything read so far
    // is dropped.
    if (xml.hasError()) {
        qWarning() << "answer is not well-formed:" << xml.errorString();
        return {};
    }
    return result;
}

// A whole HTTP exchange on a closing connection, the event loop running meanwhile.
QByteArray httpExchange(quint16 port, const QByteArray& target)
{
    // Used only against the HTTP port, for /health, where a raw request makes the exact status
    // line and body visible.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        // Returns a text that no status-line prefix check accepts, so a failed connect fails the
        // caller's assertion.
        return "connect failed";
    }
    // "Connection: close" makes the server end the connection after its answer, which is what the
    // wait below watches for. The Host header is included because HTTP/1.1 requests carry one.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray response;
    (void)QTest::qWaitFor(
        [&] {
            // Reading inside the predicate keeps data that arrives before the disconnect. qWaitFor
            // processes events between polls, which lets the socket's buffer fill.
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Appends anything still buffered. If the 5 s wait ran out, whatever arrived is returned
    // without any error marker.
    return response + socket.readAll();
}

// Asks for both components at version "0", so any version the repository holds is newer: core
// comes first and smileys second, one request each, in query order.
const QByteArray bothOutdated = "<s><update>"
                                "<component project='velk' name='core' type='app' version='0' />"
                                "<component project='velk' name='smileys' type='plugin' "
                                "version='0' /></update></s>";

// A repository of two components, both at version, with real packages.
void writeTwoComponents(const QString& dir, const QString& version)
{
    // The payload of each package is the component's own name. core is typed "app" and smileys
    // "plugin". The comparison with QByteArray("core") compares text, not pointers.
    for (const char* name : {"core", "smileys"}) {
        const QString package = QString("%1.zip").arg(name);
        // Packages are built only the first time for a directory. Later calls rewrite just the
        // .component files, so a reload sees new versions over the same package files.
        if (!QFileInfo::exists(dir + "/" + package)) {
            QVERIFY(makePackage(dir, "velk", name, name == QByteArray("core") ? "app" : "plugin",
                                package, name));
        }
        // Both descriptions name "core.zip" and "smileys.zip" at the root, and `version` is
        // written exactly as given: "1", "2", and so on.
        writeFile(QString("%1/%2.component").arg(dir, name),
                  QString("project: velk\nname: %1\ntype: %2\nversion: %3\npackage: %4\n")
                      .arg(name, name == QByteArray("core") ? "app" : "plugin", version, package)
                      .toUtf8());
    }
}

} // namespace

// QtTest runs these private slots in declaration order, with initTestCase first. The tests that
// use `server` and `log` therefore all share the one server it starts.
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
    void readsQueriesAsXml_data();
    void readsQueriesAsXml();
    void slowClientsHoldNoWorker();
    void reloadSwapsWholeSnapshots();
    void brokenRepositoryKeepsTheOldOne();
    void answersCarryTheRolloutShare_data();
    void answersCarryTheRolloutShare();
    void watchedRepositoryReloadsItself();
    void drainFinishesAcceptedChecks();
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
    // Sends to the shared server's query port; `pieces` has the same meaning as in exchangeOn.
    QByteArray exchange(const QByteArray& query, const QList<int>& pieces = {});
    // Static so that tests can aim it at servers of their own. `pieces` lists byte counts to send
    // as separate writes with a pause after each; whatever remains is sent afterwards in one
    // write.
    static QByteArray exchangeOn(quint16 port, const QByteArray& query,
                                 const QList<int>& pieces = {});

    // Lives as long as the test object, so the shared server's files stay in place for every test.
    QTemporaryDir repo;
    // The random bytes inside the core package. servesPackagesByteForByte checks that the package
    // on disk is larger than this payload.
    QByteArray corePayload;
    // Held by pointer because it can only be built in initTestCase, after the repository exists on
    // disk.
    std::unique_ptr<UpdateServer> server;
    // Every logLine of the shared server accumulates here. malformedQueryGetsNoAnswer clears it
    // before counting refusals; servesPackagesByteForByte only searches it.
    QStringList log;
};

void TestUpdateServer::initTestCase()
{
    QVERIFY(repo.isValid());
    // 3 × 1024 × 1024 + 17 = 3,145,745 bytes. That is large enough for the range test's slice
    // 2000000–2300000 to fall inside the package.
    corePayload.resize(3 * 1024 * 1024 + 17);
    // A fixed seed of 7 yields the same bytes on every run, so a failure repeats.
    QRandomGenerator generator(7);
    for (char& c : corePayload) {
        c = static_cast<char>(generator.bounded(256));
    }
    // core is served from the root as core-2.0.zip. smileys lies under plugins/, which exercises
    // links and served paths in a subdirectory.
    QVERIFY(makePackage(repo.path(), "velk", "core", "app", "core-2.0.zip", corePayload));
    QVERIFY(makePackage(repo.path(), "velk", "smileys", "plugin", "plugins/smileys.zip", "s"));
    // The description covers a "#" comment line, a non-ASCII UTF-8 description containing <, & and
    // quotes, every optional text key, and timestamp 4294967295 (refusesBadRepository shows
    // 4294967296 is refused). The changelog's continuation lines start with a blank, and " ."
    // stands for an empty line: offeredUpdateCarriesEveryField expects "Line one\n\nLine three".
    writeFile(repo.filePath("core.component"),
              "# the client itself\n"
              "project: velk\nname: core\ntype: app\nversion: 2.0\npackage: core-2.0.zip\n"
              "description: Velk \xc5\x82\xc4\x85"
              "czy <fast> & 'safe'\n"
              "copyrights: (c) Velk\nauthor: Velk team\nwebpage: http://velk.test/\n"
              "email: team@velk.test\ncritical: true\ntimestamp: 4294967295\n"
              "changelog: Line one\n .\n Line three\n");
    // These four files lie beside core-2.0.zip and are fetched back by
    // servesSignaturesBesideThePackages.
    writeFile(repo.filePath("core-2.0.zip.minisig"), "untrusted comment: a signature\n");
    writeFile(repo.filePath("core-2.0.zip.index"), "velk-entry-index 2\n");
    writeFile(repo.filePath("core-2.0.zip.index.minisig"), "untrusted comment: index\n");
    writeFile(repo.filePath("core-2.0.zip.patch"), "patches");
    // A signature file with no package beside it; refusesWhatIsNotAPackage expects 404 for it even
    // though the file exists.
    writeFile(repo.filePath("unlisted.zip.minisig"), "not beside any package\n");
    // Version 1.10 is chosen so that a query at 1.9 gets an offer only if versions compare as
    // numbers, and a query at 1.10 gets "latest".
    writeFile(repo.filePath("smileys.component"),
              "project: velk\nname: smileys\ntype: plugin\nversion: 1.10\n"
              "package: plugins/smileys.zip\n");

    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo.path(), &components, &error), qPrintable(error));
    // Only the two .component files count as components; the signature, index and patch files do
    // not.
    QCOMPARE(components.size(), 2);
    server = std::make_unique<UpdateServer>(repo.path(), components);
    // The lambda collects the shared server's log lines into `log` for later filtering.
    connect(server.get(), &UpdateServer::logLine, this, [this](const QString& l) { log << l; });
    UpdateServer::Settings settings;
    // slowClientsHoldNoWorker shows that idleMs bounds how long a connection may wait for a whole
    // query. 5000 ms leaves ample room for queries sent in 20 ms pieces.
    settings.idleMs = 5000;
    QVERIFY2(server->listen(settings, &error), qPrintable(error));
    // The tests always read both ports back from the server, so a zero here would make every later
    // exchange aim at nothing.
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
    // Offset of the first byte not yet sent.
    int at = 0;
    for (int size : pieces) {
        socket.write(query.mid(at, size));
        socket.flush();
        at += size;
        // Let the server see each piece on its own.
        QTest::qWait(20);
    }
    // Sends whatever the pieces did not cover, or the whole query when `pieces` is empty.
    socket.write(query.mid(at));
    QByteArray answer;
    // The server marks the end of an answer by closing the connection, so the wait ends on
    // UnconnectedState.
    const bool closed = QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    answer += socket.readAll();
    // A connection still open after 5 s becomes a marker text. readAnswer rejects that text as
    // malformed, so assertions on the answer fail with a readable reason.
    return closed ? answer : QByteArray("server kept the connection open");
}

void TestUpdateServer::versionsCompareAsDottedNumbers_data()
{
    // compareVersions returns -1, 0 or 1 for older, equal or newer.
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    // Textually "1.10" < "1.9", but as numbers part 10 beats part 9.
    QTest::newRow("numeric, not textual") << "1.10"
                                          << "1.9" << 1;
    // "1" is read as "1.0".
    QTest::newRow("missing parts are zero") << "1.0"
                                            << "1" << 0;
    // "01.002" reads as parts 1 and 2, equal to "1.2".
    QTest::newRow("leading zeros") << "01.002"
                                   << "1.2" << 0;
    // 1 < 2 in the first part decides the result; the extra parts do not matter.
    QTest::newRow("longer loses when smaller") << "1.9.9"
                                               << "2" << -1;
    // 123456789012345678901 exceeds any 64-bit integer yet still compares as a number greater than
    // 99.
    QTest::newRow("huge numbers") << "1.123456789012345678901"
                                  << "1.99" << 1;
    // The empty string ranks below any version.
    QTest::newRow("empty is oldest") << ""
                                     << "0.1" << -1;
    // "beta" ranks below the number 0.
    QTest::newRow("non-number below number") << "1.beta"
                                             << "1.0" << -1;
}

void TestUpdateServer::versionsCompareAsDottedNumbers()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(Repository::compareVersions(a, b), expected);
    // Every row is also checked with its arguments swapped, so the sign must flip.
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
    // Repository core is "2.0", so "2" is equal by the missing-parts rule and gets "latest".
    QTest::newRow("same") << QByteArray("project='velk' name='core' type='app' version='2' ")
                          << "latest";
    // A client newer than the repository is told "latest", not offered a downgrade.
    QTest::newRow("newer") << QByteArray("project='velk' name='core' type='app' version='2.0.1' ")
                           << "latest";
    // A name the repository does not know gets noSuchComponent.
    QTest::newRow("unknown name") << QByteArray("project='velk' name='skins' type='app' "
                                                "version='1' ")
                                  << "noSuchComponent";
    // Same project and name but a different type is a different component, so it too gets
    // noSuchComponent.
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
    // smileys at 1.10 equals the repository and gets "latest"; core at 0.1 gets "update". Whatever
    // the middle row yields, the outer two must still hold their places.
    const QList<Answered> answers = readAnswer(exchange(query));
    QCOMPARE(answers.size(), 3);
    QCOMPARE(answers[0].status, QString("latest"));
    QCOMPARE(answers[1].status, status);
    QCOMPARE(answers[2].status, QString("update"));
    QList<UpdateServer::Queried> parsed;
    QString error;
    // The middle request's identity is checked against what parseQuery reads from the same text,
    // rather than against the raw attribute bytes.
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
    // Only the core request is sent, at 1.0 against 2.0, so the one answer must be an offer.
    QCOMPARE(answers.size(), 1);
    const QMap<QString, QString>& f = answers[0].fields;
    QCOMPARE(f.value("version"), QString("2.0"));
    // Survives the trip because the server escapes <, & and the quotes in its answer and
    // readAnswer unescapes them.
    QCOMPARE(f.value("description"), QString::fromUtf8("Velk \xc5\x82\xc4\x85"
                                                       "czy <fast> & 'safe'"));
    QCOMPARE(f.value("copyrights"), QString("(c) Velk"));
    QCOMPARE(f.value("author"), QString("Velk team"));
    QCOMPARE(f.value("webpage"), QString("http://velk.test/"));
    QCOMPARE(f.value("email"), QString("team@velk.test"));
    // The leading blank of each continuation line is dropped and " ." becomes an empty line.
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
    // A second server on the same repository, with its own ports.
    UpdateServer other(repo.path(), components);
    UpdateServer::Settings settings;
    // With linkHost and linkPort set, links use them instead of this server's own HTTP address.
    settings.linkHost = QStringLiteral("packages.test");
    settings.linkPort = 8080;
    QVERIFY2(other.listen(settings, &error), qPrintable(error));
    const QList<Answered> answers = readAnswer(exchangeOn(
        other.queryPort(), "<s><update><component project='velk' name='smileys' type='plugin' "
                           "version='1.0' /></update></s>"));
    QCOMPARE(answers.size(), 1);
    // The package path is kept exactly, including the plugins/ subdirectory.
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
    // KitoUpdaterClient writes the query in the updater's form, with its values escaped.
    KitoUpdaterClient client;
    // The four values come back below as project, name, type and version.
    client.addRequest("A & B", "it's <x>", "\"t\"", "&amp;1");
    const QByteArray escaped = QByteArray::fromStdString(client.getQuery());
    // A raw "&" in a value is not well-formed XML, yet parseQuery still takes it literally, as
    // older clients send it. This query also has no type attribute.
    const QByteArray unescaped =
        "<s><update><component project='A & B' name='plain' version='1' /></update></s>";
    QList<UpdateServer::Queried> parsed;
    QString error;
    QVERIFY2(UpdateServer::parseQuery(escaped, &parsed, &error), qPrintable(error));
    QCOMPARE(parsed.size(), 1);
    QCOMPARE(parsed[0].project, QString("A & B"));
    QCOMPARE(parsed[0].name, QString("it's <x>"));
    QCOMPARE(parsed[0].type, QString("\"t\""));
    // The literal "&amp;1" comes back as written, not as "&1": exactly one level of escaping is
    // undone.
    QCOMPARE(parsed[0].version, QString("&amp;1"));
    QVERIFY2(UpdateServer::parseQuery(unescaped, &parsed, &error), qPrintable(error));
    QCOMPARE(parsed[0].project, QString("A & B"));
}

void TestUpdateServer::malformedQueryGetsNoAnswer()
{
    // Cleared so that the count below sees only these two exchanges.
    log.clear();
    // An element other than update: the server closes the connection without sending a byte.
    QCOMPARE(exchange("<s><query/></s>"), QByteArray());
    // A start tag broken off inside its attributes gets the same silent close.
    QCOMPARE(exchange("<s><update><component project='velk' </update></s>"), QByteArray());
    // Each refused query adds one log line containing "refused".
    QCOMPARE(log.filter("refused").size(), 2);
}

void TestUpdateServer::readsQueriesAsXml_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("name");    // of the first component, when ok
    QTest::addColumn<QString>("version"); // of the first component, when ok
    // The accepted rows show the query is read as XML: either kind of quote, any attribute order,
    // blanks, a declaration, comments and character references.
    QTest::newRow("double quotes") << QByteArray("<s><update><component project=\"velk\" "
                                                 "name=\"core\" type=\"app\" version=\"1\"/>"
                                                 "</update></s>")
                                   << true << "core"
                                   << "1";
    QTest::newRow("any attribute order, blanks around =")
        << QByteArray("<s><update><component version = '1.5' type='app'\n\tname= \"core\" "
                      "project='velk'></component></update></s>")
        << true << "core"
        << "1.5";
    QTest::newRow("declaration, comments, blanks")
        << QByteArray(
               "<?xml version='1.0'?>\n<s>\n <!-- a -->\n <update>\n  <component project='velk' "
               "name='core' type='app' version='1'/>\n </update >\n</s >\n")
        << true << "core"
        << "1";
    QTest::newRow("apostrophe inside double quotes")
        << QByteArray("<s><update><component name=\"it's\" version='2'/></update></s>") << true
        << "it's"
        << "2";
    // The character references decode to "AB<", which is the value both parseQuery and the answer
    // must carry.
    QTest::newRow("references") << QByteArray("<s><update><component name='&#x41;&#66;&lt;' "
                                              "version='3'/></update></s>")
                                << true << "AB<"
                                << "3";
    // Accepted, and the answer must then hold zero requests.
    QTest::newRow("no components") << QByteArray("<s><update/></s>") << true << ""
                                   << "";
    // The refused rows break XML itself or use an element other than component. Each must get an
    // empty answer and an error text.
    QTest::newRow("attribute twice")
        << QByteArray("<s><update><component name='a' name='b'/></update></s>") << false << ""
        << "";
    QTest::newRow("unterminated value")
        << QByteArray("<s><update><component name='a/></update></s>") << false << ""
        << "";
    QTest::newRow("mismatched end tag")
        << QByteArray("<s><update><component name='a'></update></s>") << false << ""
        << "";
    QTest::newRow("other element")
        << QByteArray("<s><update><item name='a'/></update></s>") << false << ""
        << "";
    // A second root element after the first makes the document invalid.
    QTest::newRow("text after the end")
        << QByteArray("<s><update></update></s><s></s>") << false << ""
        << "";
    QTest::newRow("unquoted value")
        << QByteArray("<s><update><component name=a/></update></s>") << false << ""
        << "";
}

// Over the wire, so that what the workers read is what parseQuery reads.
void TestUpdateServer::readsQueriesAsXml()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, ok);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QList<UpdateServer::Queried> parsed;
    QString error;
    // The in-process parse has to agree with the expected verdict before the same bytes go over
    // the wire.
    QCOMPARE(UpdateServer::parseQuery(query, &parsed, &error), ok);
    const QByteArray answer = exchange(query);
    if (!ok) {
        // A refused query gets the connection closed with no bytes, and parseQuery reports a
        // reason.
        QCOMPARE(answer, QByteArray());
        QVERIFY(!error.isEmpty());
        return;
    }
    // One request per parsed component, so the server answered exactly what parseQuery read.
    QCOMPARE(readAnswer(answer).size(), parsed.size());
    if (!parsed.isEmpty()) {
        QCOMPARE(parsed[0].name, name);
        QCOMPARE(parsed[0].version, version);
        QCOMPARE(readAnswer(answer)[0].name, name);
    }
}

// Clients that send half a query or nothing at all are closed at the deadline, and while they
// wait the one worker answers everybody else at once.
void TestUpdateServer::slowClientsHoldNoWorker()
{
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo.path(), &components, &error), qPrintable(error));
    UpdateServer one(repo.path(), components);
    QStringList lines;
    connect(&one, &UpdateServer::logLine, this, [&](const QString& l) { lines << l; });
    UpdateServer::Settings settings;
    // A single worker, a 1.5 s deadline for a whole query and a 4096-byte cap. If a slow client
    // held the worker, the timed check below would have to wait for it.
    settings.workers = 1;
    settings.idleMs = 1500;
    settings.maxQueryBytes = 4096;
    QVERIFY2(one.listen(settings, &error), qPrintable(error));
    // Confirms the setting took effect, so the timing claim below is about a single worker.
    QCOMPARE(one.workerCount(), 1);

    std::vector<std::unique_ptr<QTcpSocket>> slow;
    // 40 stalled connections: the 20 even ones send half a query, the 20 odd ones send nothing.
    for (int i = 0; i < 40; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, one.queryPort());
        QVERIFY(socket->waitForConnected(5000));
        if (i % 2 == 0) {
            socket->write("<s><update><component project='velk' name='co");
            socket->flush();
        }
        slow.push_back(std::move(socket));
    }
    // Waits until at least half of them are open on the server before timing.
    QTRY_VERIFY(one.openConnections() >= 20);
    QElapsedTimer clock;
    clock.start();
    const QList<Answered> answers = readAnswer(
        exchangeOn(one.queryPort(), "<s><update><component project='velk' name='core' type='app' "
                                    "version='1.0' /></update></s>"));
    QCOMPARE(answers.size(), 1);
    // Answered within 1000 ms, below the 1500 ms deadline, so the answer did not wait for any slow
    // client to be closed.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // More than a query may be: dropped as soon as it is seen, not kept to the deadline.
    QTcpSocket big;
    big.connectToHost(QHostAddress::LocalHost, one.queryPort());
    QVERIFY(big.waitForConnected(5000));
    // 11 + 8000 = 8011 bytes exceeds the 4096 cap. The connection must close within 1 s, before
    // the 1.5 s deadline could close it.
    big.write("<s><update>" + QByteArray(8000, ' '));
    QTRY_VERIFY_WITH_TIMEOUT(big.state() == QAbstractSocket::UnconnectedState, 1000);

    // Every stalled connection is closed without a single answer byte.
    for (const auto& socket : slow) {
        QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(socket->readAll(), QByteArray());
    }
    QTRY_COMPARE(one.openConnections(), 0);
    // "At least 20" because the silent connections' lines are not required to carry this text; the
    // metric below counts all 40.
    QTRY_VERIFY(lines.filter("timed out before a whole query came").size() >= 20);
    QCOMPARE(lines.filter("more than 4096 bytes").size(), 1);
    const QByteArray metrics = one.metricsText();
    // Both the half-query and the silent connections count as timed out, 40 in all. The oversized
    // one counts separately as too_large.
    QVERIFY2(metrics.contains("velk_checks_total{outcome=\"timed_out\"} 40"), metrics.constData());
    QVERIFY2(metrics.contains("velk_checks_total{outcome=\"too_large\"} 1"), metrics.constData());
}

// Checks run on threads of their own while the repository goes back and forth between two
// versions of both components: every answer offers both at one version.
void TestUpdateServer::reloadSwapsWholeSnapshots()
{
    QTemporaryDir dir;
    writeTwoComponents(dir.path(), "1");
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(dir.path(), &components, &error), qPrintable(error));
    UpdateServer server(dir.path(), components);
    UpdateServer::Settings settings;
    // Two workers, so answers can overlap with a reload happening on the test thread.
    settings.workers = 2;
    QVERIFY2(server.listen(settings, &error), qPrintable(error));

    std::atomic<bool> stop{false};
    // Atomics because four client threads update these counters concurrently.
    std::atomic<int> mixed{0}, failed{0}, checks{0};
    // Indexed by version % 3, so "1" counts at 1 and "2" at 2; index 0 is never expected.
    std::atomic<int> seen[3] = {};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            // Each thread makes up to 5000 checks, stopping early once the reloads are done.
            for (int i = 0; i < 5000 && !stop; ++i) {
                const QList<Answered> a = readAnswer(rawExchange(server.queryPort(), bothOutdated));
                ++checks;
                // Both components are asked at version 0, so each version is an offer. Anything
                // else, such as fewer than two requests or no version field, counts as a failure.
                if (a.size() != 2 || a[0].fields.value("version").isEmpty()) {
                    ++failed;
                } else if (a[0].fields.value("version") != a[1].fields.value("version")) {
                    ++mixed;
                } else {
                    ++seen[a[0].fields.value("version").toInt() % 3];
                }
            }
        });
    }
    // 20 rounds alternating "2", "1", "2", …, starting from the initial "1", with 30 ms between
    // reloads so the clients see both versions.
    for (int round = 0; round < 20; ++round) {
        writeTwoComponents(dir.path(), round % 2 == 0 ? "2" : "1");
        QVERIFY2(server.reload(&error), qPrintable(error));
        QTest::qWait(30);
    }
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    QCOMPARE(failed.load(), 0);
    QCOMPARE(mixed.load(), 0);
    // Requires both versions to have been seen, otherwise the absence of mixed answers would prove
    // nothing.
    QVERIFY2(seen[1] > 0 && seen[2] > 0,
             qPrintable(QString("%1 checks: %2 of version 1, %3 of version 2")
                            .arg(checks.load())
                            .arg(seen[1].load())
                            .arg(seen[2].load())));
    const QByteArray metrics = server.metricsText();
    // Offers are counted per component, labelled project/name/type plus the offered version.
    QVERIFY2(metrics.contains("velk_offers_total{component=\"velk/core/app\",version=\"2\"}"),
             metrics.constData());
    // Exactly the 20 calls to reload count; the initial Repository::load before construction does
    // not.
    QVERIFY2(metrics.contains("velk_reloads_total{result=\"ok\"} 20"), metrics.constData());
}

void TestUpdateServer::answersCarryTheRolloutShare_data()
{
    QTest::addColumn<QByteArray>("extra"); // lines added to the description
    QTest::addColumn<QString>("status");
    // The text of the answer's rollout child, or empty when the answer must have no such child.
    QTest::addColumn<QString>("rollout"); // the child's text; empty: no such child
    QTest::newRow("absent: whole release, answer as before") << QByteArray() << "update"
                                                             << QString();
    // 100 means the whole release, so no rollout child is sent.
    QTest::newRow("100 reads as absent") << QByteArray("rollout: 100\n") << "update" << QString();
    QTest::newRow("10 %") << QByteArray("rollout: 10\n") << "update"
                          << "10";
    // "050" is read as a number and sent back as "50".
    QTest::newRow("leading zero") << QByteArray("rollout: 050\n") << "update"
                                  << "50";
    // A share of 0 withholds the offer itself with noSuchUpdate, so even an updater that ignores
    // the rollout child sees no update.
    QTest::newRow("0 stops every updater, older ones too")
        << QByteArray("rollout: 0\n") << "noSuchUpdate" << QString();
    // critical outranks a share of 0: the offer is still made, carrying rollout "0".
    QTest::newRow("0 does not stop a critical update")
        << QByteArray("rollout: 0\ncritical: true\n") << "update"
        << "0";
}

// Each row is served by one server, reloaded from the whole release to the row's share: a
// changed share reaches the next check without a restart.
void TestUpdateServer::answersCarryTheRolloutShare()
{
    QFETCH(QByteArray, extra);
    QFETCH(QString, status);
    QFETCH(QString, rollout);
    QTemporaryDir dir;
    // Version 2 against queries at 0, so the first answer offers both components.
    writeTwoComponents(dir.path(), "2");
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(dir.path(), &components, &error), qPrintable(error));
    UpdateServer server(dir.path(), components);
    UpdateServer::Settings settings;
    settings.workers = 1;
    QVERIFY2(server.listen(settings, &error), qPrintable(error));
    QList<Answered> before = readAnswer(rawExchange(server.queryPort(), bothOutdated));
    QCOMPARE(before.size(), 2);
    QCOMPARE(before[0].status, QString("update"));

    // Only core's description changes. It keeps naming core.zip, which writeTwoComponents already
    // built, and gains the row's extra lines.
    writeFile(dir.filePath("core.component"),
              "project: velk\nname: core\ntype: app\nversion: 2\npackage: core.zip\n" + extra);
    QVERIFY2(server.reload(&error), qPrintable(error));
    const QList<Answered> after = readAnswer(rawExchange(server.queryPort(), bothOutdated));
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0].status, status);
    // The child is present exactly when the row expects text, and its text must match.
    QCOMPARE(after[0].fields.contains("rollout"), !rollout.isEmpty());
    QCOMPARE(after[0].fields.value("rollout"), rollout);
    // The other component's offer is its own.
    QCOMPARE(after[1].status, QString("update"));
    QVERIFY(!after[1].fields.contains("rollout"));
    if (status == "noSuchUpdate") {
        // Withholding the offer counts under result "stopped", once for this row's single check.
        QVERIFY(server.metricsText().contains(
            "velk_checked_components_total{result=\"stopped\"} 1"));
    }
}

void TestUpdateServer::brokenRepositoryKeepsTheOldOne()
{
    QTemporaryDir dir;
    writeTwoComponents(dir.path(), "1");
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(dir.path(), &components, &error), qPrintable(error));
    UpdateServer server(dir.path(), components);
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));
    // The load time of the snapshot now serving; the check below uses it to see that no swap
    // happened.
    const qint64 loaded = server.snapshotLoadedAt();

    // Half copied: one description moved on, its package not there yet.
    writeTwoComponents(dir.path(), "2");
    // Points core at core-2.zip, which does not exist, while smileys is already valid at version
    // 2.
    writeFile(dir.filePath("core.component"),
              "project: velk\nname: core\ntype: app\nversion: 2\npackage: core-2.zip\n");
    // The reload fails as a whole, naming the missing file in the error.
    QVERIFY(!server.reload(&error));
    QVERIFY2(error.contains("core-2.zip") && error.contains("does not exist"), qPrintable(error));
    QCOMPARE(server.snapshotLoadedAt(), loaded);
    const QList<Answered> old = readAnswer(exchangeOn(server.queryPort(), bothOutdated));
    QCOMPARE(old.size(), 2);
    // smileys also stays at "1" even though its own description was valid: either the whole new
    // snapshot is taken or none of it.
    QCOMPARE(old[0].fields.value("version"), QString("1"));
    QCOMPARE(old[1].fields.value("version"), QString("1"));
    QVERIFY(server.metricsText().contains("velk_reloads_total{result=\"failed\"} 1"));

    // Restores core's description to name core.zip, so the same reload now succeeds.
    writeTwoComponents(dir.path(), "2");
    QVERIFY2(server.reload(&error), qPrintable(error));
    const QList<Answered> now = readAnswer(exchangeOn(server.queryPort(), bothOutdated));
    QCOMPARE(now.size(), 2);
    QCOMPARE(now[0].fields.value("version"), QString("2"));
}

void TestUpdateServer::watchedRepositoryReloadsItself()
{
    QTemporaryDir dir;
    writeTwoComponents(dir.path(), "1");
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(dir.path(), &components, &error), qPrintable(error));
    UpdateServer server(dir.path(), components);
    QStringList lines;
    connect(&server, &UpdateServer::logLine, this, [&](const QString& l) { lines << l; });
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));
    // After this call, changes in the directory reach the server with no explicit reload, as the
    // waits below show.
    server.watchRepository(200);
    // "core/smileys" versions, or "no answer" when the answer is not two requests; used as a
    // polling probe.
    const auto offered = [&] {
        const QList<Answered> a = readAnswer(rawExchange(server.queryPort(), bothOutdated));
        return a.size() == 2 ? a[0].fields.value("version") + '/' + a[1].fields.value("version")
                             : QString("no answer");
    };

    // Rewritten in place.
    writeTwoComponents(dir.path(), "2");
    QTRY_COMPARE_WITH_TIMEOUT(offered(), QString("2/2"), 5000);
    // Broken: refused with the reason, the last good one still served.
    writeFile(dir.filePath("core.component"), "project: velk\nname: core\n");
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter("reload refused").isEmpty(), 5000);
    QVERIFY2(lines.filter("reload refused").first().contains("missing"),
             qPrintable(lines.join('\n')));
    // The refused reload leaves the last good snapshot serving.
    QCOMPARE(offered(), QString("2/2"));
    // Put in place by a rename, as a copy-then-rename leaves it.
    writeFile(dir.filePath("core.component.new"),
              "project: velk\nname: core\ntype: app\nversion: 3\npackage: core.zip\n");
    QVERIFY(QFile::remove(dir.filePath("core.component")));
    QVERIFY(QFile::rename(dir.filePath("core.component.new"), dir.filePath("core.component")));
    QTRY_COMPARE_WITH_TIMEOUT(offered(), QString("3/2"), 5000);
}

// The health answer turns first; a check begun before the port closes still gets its answer;
// then the port is gone and drained() comes.
void TestUpdateServer::drainFinishesAcceptedChecks()
{
    QList<RepositoryComponent> components;
    QString error;
    QVERIFY2(Repository::load(repo.path(), &components, &error), qPrintable(error));
    UpdateServer server(repo.path(), components);
    QVERIFY2(server.listen(UpdateServer::Settings(), &error), qPrintable(error));
    const quint16 port = server.queryPort();
    // Healthy before the drain begins.
    QVERIFY(httpExchange(server.httpPort(), "/health").startsWith("HTTP/1.1 200"));

    QTcpSocket begun;
    begun.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(begun.waitForConnected(5000));
    // A check that is accepted but unfinished when the drain starts.
    begun.write("<s><update><component project='velk' name='core' ");
    begun.flush();
    // Waits until the server counts this connection as open, so it is in flight before drain is
    // called.
    QTRY_COMPARE(server.openConnections(), 1);

    QSignalSpy drained(&server, &UpdateServer::drained);
    // The health answer changes at once. The query port still takes checks for a while: new
    // connections still get answers just after this call but are refused after 700 ms.
    server.drain(500);
    const QByteArray health = httpExchange(server.httpPort(), "/health");
    // 503 with a body ending "draining\n" tells a balancer to move traffic away.
    QVERIFY2(health.startsWith("HTTP/1.1 503") && health.endsWith("draining\n"),
             health.constData());
    // Still answering while the balancer moves away.
    QCOMPARE(readAnswer(exchangeOn(port, bothOutdated)).size(), 2);
    QTest::qWait(700);
    // No drained signal yet, because the earlier connection is still waiting for the rest of its
    // query.
    QCOMPARE(drained.count(), 0);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // By now the query port no longer accepts connections.
    QVERIFY(!late.waitForConnected(2000));

    // The rest of the query arrives after the port has closed, and the accepted check still gets
    // its whole answer.
    begun.write("type='app' version='1' /></update></s>");
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += begun.readAll();
            return begun.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    answer += begun.readAll();
    QCOMPARE(readAnswer(answer).size(), 1);
    // drained fires only after that last connection ends.
    QTRY_COMPARE_WITH_TIMEOUT(drained.count(), 1, 5000);
}

void TestUpdateServer::servesPackagesByteForByte()
{
    QNetworkAccessManager http;
    const QUrl url(QString("http://127.0.0.1:%1/core-2.0.zip").arg(server->httpPort()));
    const QByteArray onDisk = readFile(repo.filePath("core-2.0.zip"));
    // The package is larger than its payload because it also holds the archive's structure and
    // manifest.
    QVERIFY(onDisk.size() > corePayload.size());

    // HEAD must report the full length and send no body.
    std::unique_ptr<QNetworkReply> head(http.head(QNetworkRequest(url)));
    QSignalSpy headDone(head.get(), &QNetworkReply::finished);
    QVERIFY(headDone.wait(10000));
    QCOMPARE(head->error(), QNetworkReply::NoError);
    QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toLongLong(), onDisk.size());
    QCOMPARE(head->readAll(), QByteArray());

    // Twice over the same kept-alive connection, the second time with a query part.
    for (const QUrl& u : {url, QUrl(url.toString() + "?v=2")}) {
        // The same manager reuses its kept-alive connection. The second URL adds a query part,
        // which must not change the file served.
        std::unique_ptr<QNetworkReply> get(http.get(QNetworkRequest(u)));
        QSignalSpy getDone(get.get(), &QNetworkReply::finished);
        // 20 s allows for the roughly 3 MiB transfer.
        QVERIFY(getDone.wait(20000));
        QCOMPARE(get->error(), QNetworkReply::NoError);
        QCOMPARE(get->header(QNetworkRequest::ContentLengthHeader).toLongLong(), onDisk.size());
        // Compared with == because QCOMPARE would dump megabytes on a mismatch.
        QVERIFY(get->readAll() == onDisk);
    }
    // The access log line carries the request line and the status, in this quoted form.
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
    // A signature file is served from beside its package, byte for byte.
    QCOMPARE(get->readAll(), QByteArray("untrusted comment: a signature\n"));

    // The entry index, its signature and the patch file lie beside the package too.
    for (const auto& [file, content] :
         {std::pair<QString, QByteArray>{"/core-2.0.zip.index", "velk-entry-index 2\n"},
          {"/core-2.0.zip.index.minisig", "untrusted comment: index\n"},
          {"/core-2.0.zip.patch", "patches"}}) {
        // Each file is fetched by its path beside core-2.0.zip and must come back with the exact
        // content initTestCase wrote.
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
    // The last byte's offset, size − 1, is what open-ended and suffix ranges resolve to.
    const qint64 last = QFileInfo(repo.filePath("core-2.0.zip")).size() - 1;
    // 100–1099 inclusive is 1000 bytes.
    QTest::newRow("one range") << QByteArray("bytes=100-1099") << 206 << Parts{{100, 1099}};
    QTest::newRow("open end") << QByteArray("bytes=1000-") << 206 << Parts{{1000, last}};
    // A suffix of 10 means offsets last−9 through last.
    QTest::newRow("last bytes") << QByteArray("bytes=-10") << 206 << Parts{{last - 9, last}};
    // An end beyond the file is clipped to the last byte, still 206.
    QTest::newRow("end beyond the file")
        << QByteArray("bytes=10-99999999999") << 206 << Parts{{10, last}};
    // Three ranges, with a blank after a comma allowed, give a multipart/byteranges body. "-1" is
    // the single last byte.
    QTest::newRow("several ranges") << QByteArray("bytes=0-3, 2000000-2300000,-1") << 206
                                    << Parts{{0, 3}, {2000000, 2300000}, {last, last}};
    // The unsatisfiable range is dropped, and the one left is served as a single part, not as
    // multipart.
    QTest::newRow("one of two satisfiable")
        << QByteArray("bytes=99999999999-,5-9") << 206 << Parts{{5, 9}};
    QTest::newRow("beyond the end") << QByteArray("bytes=99999999999-") << 416 << Parts{};
    // A unit other than bytes is ignored, and the whole file comes with 200.
    QTest::newRow("another unit: whole file") << QByteArray("items=0-1") << 200 << Parts{{0, last}};
    // A first offset above the last makes the header malformed, so it is ignored.
    QTest::newRow("malformed: whole file") << QByteArray("bytes=5-1") << 200 << Parts{{0, last}};
    // Three open ranges from 0 each cover the whole file; together they exceed the file's size, so
    // the whole file is served once with 200.
    QTest::newRow("overlapping past the file's size: whole file")
        << QByteArray("bytes=0-,0-,0-") << 200 << Parts{{0, last}};
    // The CRLF inside the value adds an If-Range header to the request, and the server then sends
    // the whole file with 200.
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
    // The package's bytes, against which each served range is checked.
    const QByteArray file = readFile(repo.filePath("core-2.0.zip"));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->httpPort());
    QVERIFY(socket.waitForConnected(5000));
    // Twice on one connection: the first answer must end exactly where its length says.
    const QByteArray request =
        "GET /core-2.0.zip HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n";
    // Both requests go out at once on one connection. The loop parses two answers from a single
    // buffer, so if the first body ran past or fell short of its Content-Length, the second head
    // would be misread.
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
        // Splits off the head; the bytes after the blank line stay in `received` as the start of
        // the body.
        const int headEnd = received.indexOf("\r\n\r\n");
        head = received.left(headEnd);
        received.remove(0, headEnd + 4);
        QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
        QByteArray type;
        qint64 length = -1;
        QByteArray contentRange;
        // Header names compare case-insensitively. The mid offsets 15, 13 and 14 are the lengths
        // of "content-length:", "content-type:" and "content-range:".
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
        // Every answer must state its length, including 416, or the second round could not be
        // found.
        QVERIFY(length >= 0);
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.size() >= length;
            },
            20000));
        // Takes exactly `length` bytes; anything beyond is left for the next round.
        const QByteArray body = received.left(int(length));
        received.remove(0, int(length));
        const QByteArray size = QByteArray::number(file.size());
        if (status == 416) {
            // A 416 names the file's full size in Content-Range.
            QCOMPARE(contentRange, "bytes */" + size);
            continue;
        }
        // With one expected part the body is that slice alone. For "bytes=100-1099" that is 1000
        // bytes with Content-Range "bytes 100-1099/<size>". A 200 answer carries no Content-Range
        // check.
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
        // The delimiter is "--" followed by the boundary parameter taken from after the "=".
        const QByteArray boundary = "--" + type.mid(type.indexOf('=') + 1);
        int at = 0;
        for (const auto& [first, last] : parts) {
            // Each part must start with a delimiter line found at or after the end of the previous
            // part.
            at = body.indexOf(boundary + "\r\n", at);
            QVERIFY(at >= 0);
            // The part's own headers end at its blank line, and its bytes start right after.
            const int partBody = body.indexOf("\r\n\r\n", at) + 4;
            QVERIFY(body.mid(at, partBody - at)
                        .contains("Content-Range: bytes " + QByteArray::number(first) + '-' +
                                  QByteArray::number(last) + '/' + size));
            QVERIFY(body.mid(partBody, int(last - first + 1)) ==
                    file.mid(int(first), int(last - first + 1)));
            // Moves past this part's bytes, so the search for the next delimiter begins at the
            // CRLF that precedes it.
            at = partBody + int(last - first + 1);
        }
        // The body must end with CRLF, the closing delimiter "--boundary--" and CRLF, with nothing
        // after.
        QCOMPARE(body.mid(at), "\r\n" + boundary + "--\r\n");
    }
}

void TestUpdateServer::refusesWhatIsNotAPackage_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    // None of these requests carries a Host header, yet each must get its expected status.
    QTest::newRow("unknown file") << QByteArray("GET /nothing.zip HTTP/1.1\r\n\r\n")
                                  << QByteArray("404");
    QTest::newRow("signature of no package")
        << QByteArray("GET /unlisted.zip.minisig HTTP/1.1\r\n\r\n") << QByteArray("404");
    // The .component file exists in the repository but is never served.
    QTest::newRow("description file")
        << QByteArray("GET /core.component HTTP/1.1\r\n\r\n") << QByteArray("404");
    // A path that climbs out of the repository is answered 404.
    QTest::newRow("climbing out") << QByteArray("GET /plugins/../../etc/passwd HTTP/1.1\r\n\r\n")
                                  << QByteArray("404");
    // The percent-encoded dots would lead to core-2.0.zip, which exists, yet the answer is still
    // 404.
    QTest::newRow("encoded climb")
        << QByteArray("GET /plugins/%2e%2e/core-2.0.zip HTTP/1.1\r\n\r\n") << QByteArray("404");
    // A method other than GET or HEAD gets 405.
    QTest::newRow("other method") << QByteArray("POST /core-2.0.zip HTTP/1.1\r\n\r\n")
                                  << QByteArray("405");
    // A line that is not an HTTP request line gets 400.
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
    // The comma expression appends what has arrived before testing for the end of the head, so
    // every poll accumulates.
    QTRY_VERIFY_WITH_TIMEOUT((response += socket.readAll(), response.contains("\r\n\r\n")), 5000);
    // Only the status line is checked; `status` holds the three digits.
    QVERIFY2(response.startsWith("HTTP/1.1 " + status), response.constData());
}

void TestUpdateServer::manyClientsInTurnLeaveNothingOpen()
{
    QNetworkAccessManager http;
    const QUrl url(QString("http://127.0.0.1:%1/plugins/smileys.zip").arg(server->httpPort()));
    const QByteArray expected = readFile(repo.filePath("plugins/smileys.zip"));
    // 40 rounds, each made of one check on the query port and one download with Connection: close
    // on the HTTP port.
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
    // When all rounds are done, no connection on either port may remain open.
    QTRY_COMPARE(server->openConnections(), 0);
}

void TestUpdateServer::refusesBadRepository_data()
{
    QTest::addColumn<QByteArray>("description");
    // Used as the package's archive path; it differs from "p.zip" only in the row "package of
    // another component".
    QTest::addColumn<QString>("archivePath"); // where the package's manifest expects to live
    QTest::addColumn<QString>("expected");
    // The identity lines shared by most rows; each row adds its own version, package and faults.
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
    // 4294967296 is one more than the 4294967295 that initTestCase's repository uses.
    QTest::newRow("timestamp out of range")
        << head + "version: 2\npackage: p.zip\ntimestamp: 4294967296\n"
        << "p.zip"
        << "timestamp \"4294967296\"";
    // The share must be a whole number from 0 to 100.
    QTest::newRow("rollout above 100") << head + "version: 2\npackage: p.zip\nrollout: 101\n"
                                       << "p.zip"
                                       << "rollout \"101\": must be a whole percentage";
    QTest::newRow("rollout with a percent sign")
        << head + "version: 2\npackage: p.zip\nrollout: 10%\n"
        << "p.zip"
        << "rollout \"10%\"";
    QTest::newRow("rollout negative") << head + "version: 2\npackage: p.zip\nrollout: -5\n"
                                      << "p.zip"
                                      << "rollout \"-5\"";
    QTest::newRow("rollout empty") << head + "version: 2\npackage: p.zip\nrollout:\n"
                                   << "p.zip"
                                   << "rollout \"\"";
    // q.zip is named, but only p.zip is built.
    QTest::newRow("missing package") << head + "version: 2\npackage: q.zip\n"
                                     << "p.zip"
                                     << "does not exist";
    // A package path must stay inside the repository.
    QTest::newRow("package outside") << head + "version: 2\npackage: ../p.zip\n"
                                     << "p.zip"
                                     << "relative path inside the repository";
    // A package made for another component holds no manifest where the installer looks for
    // this one's: at the path it is served under, or under this one's name.
    QTest::newRow("package of another component")
        << QByteArray("project: velk\nname: skins\ntype: app\nversion: 2\npackage: p.zip\n")
        << "other.zip"
        << "holds no manifest \"p.xml\" or \"skins.xml\"";
    // refusesBadRepository writes this description a second time as b.component, for this row
    // only.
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
    // The package file is always p.zip in the repository directory.
    o.outputPath = dir.filePath("p.zip");
    o.archivePath = archivePath;
    QString error;
    // No summary is wanted, so nullptr is passed.
    QVERIFY2(PackageBuilder::build(o, nullptr, &error), qPrintable(error));
    writeFile(dir.filePath("a.component"), description);
    // The duplicate file is chosen by the row's tag, since the row has no column for it.
    if (QString(QTest::currentDataTag()) == "described twice") {
        writeFile(dir.filePath("b.component"), description);
    }
    QList<RepositoryComponent> components;
    // Each row must make load fail, with the row's text in the error.
    QVERIFY(!Repository::load(dir.path(), &components, &error));
    QVERIFY2(error.contains(expected), qPrintable(error));
    // The error must also name the repository's path.
    QVERIFY2(error.contains(dir.path()), qPrintable(error));
}

// Runs without a GUI. Each test's waits process events on this thread, which the servers and
// network replies rely on to make progress.
QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
