/*
 * Drives VelkUpdaterEngine's package download end to end against a loopback HttpTestServer. Each
 * test puts bodies or scripted Resources on the server, builds a Run that hands Updates to an
 * engine inside a Sandbox with a spy on each download signal, calls beginDownload and waits for
 * downloadFinished or error. It then compares the server's request log (HEAD requests while
 * sizing, then GETs in list order), the archives left under the working directory, the progress
 * and status values, and the error text. The last test builds two engines on one user state
 * directory, so the second can use what the cancelled first one kept.
 */
#include "httptestserver.h"
#include "keptpackages.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

// Lets HttpTestServer::Resource travel inside a QVariant, which failures_data needs in order to
// use it as a table column.
Q_DECLARE_METATYPE(HttpTestServer::Resource)

namespace {

// Every field but the package name and the link is fixed, so each package offers version "1.0";
// the link passes through Latin-1, which the ASCII links used here survive unchanged.
Update* makeUpdate(const QString& name, const QString& link)
{
    return new Update("velk", name.toStdString(), "app", "1.0", "", "", "", "", "", "",
                      link.toLatin1().toStdString(), false, 0);
}

// Bytes depend on their position, so a piece stored at the wrong offset, repeated or dropped
// changes the content. The (i >> 9) term adds one every 512 bytes, so bytes 512 apart, which the
// 7-step alone would repeat, differ by one. The sum is cut down to a char: seed 'a' gives 'a' at i
// = 0 and 'a' + 7 at i = 1.
QByteArray patterned(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + i * 7 + (i >> 9));
    }
    return data;
}

// Fills "%1" with the server's base address ("http://127.0.0.1:<port>").
QString expand(const QString& link, const HttpTestServer& server)
{
    // QString::arg fills only the lowest-numbered marker, so the %20 and %2e escapes in the test
    // links stay as they are; links without "%1", such as the ftp link, pass unchanged.
    return link.contains(QLatin1String("%1")) ? link.arg(server.url(QString())) : link;
}

// True when needles appear in haystack in this order (other values may lie between).
bool inOrder(const QList<int>& haystack, const QList<int>& needles)
{
    // Walks haystack once and advances through needles on each match, so needles must be a
    // subsequence. Example: haystack {0, 12, 20, 25, 62, 100} with needles {12, 25, 62, 100} ends
    // with at = 4 and returns true; empty needles always pass.
    int at = 0;
    for (int value : haystack) {
        if (at < needles.size() && value == needles.at(at)) {
            ++at;
        }
    }
    return at == needles.size();
}

// One engine in a sandbox with a spy on each download signal.
struct Run
{
    // The initializer list depends on declaration order: sandbox and prompt are declared before
    // engine, so sandbox.environment(&prompt) sees built objects, and the spies are declared after
    // the engine they watch.
    explicit Run(const QList<QPair<QString, QString>>& packages)
        : engine(sandbox.environment(&prompt)),
          progress(&engine, &VelkUpdaterEngine::downloadProgress),
          files(&engine, &VelkUpdaterEngine::downloadFile),
          finished(&engine, &VelkUpdaterEngine::downloadFinished),
          errors(&engine, &VelkUpdaterEngine::error),
          status(&engine, &VelkUpdaterEngine::downloadStatus)
    {
        // These tests judge one attempt: resumptions and the size bound have tests of their own.
        PackageDownloader::Limits limits;
        limits.resumeTries = 0;
        // One TiB (2^40 bytes), far above every body and above the 2.4 GiB announced in
        // percentages_data, so the bound never decides an outcome in these tests.
        limits.maxPackageBytes = Q_INT64_C(1) << 40;
        engine.setDownloadLimits(limits);
        QVector<Update*> list;
        for (const auto& package : packages) {
            list.append(makeUpdate(package.first, package.second));
            // links holds each raw link at its package's index; stored() relies on that index to
            // give archive files readable names.
            links.append(package.second);
        }
        engine.adoptUpdates(list);
    }

    // The working directory's files. Each archive is stored under its index; here it goes by
    // the decoded path of its link (less the leading "/"), so that the tables read as links.
    QMap<QString, QByteArray> stored() const
    {
        QMap<QString, QByteArray> result;
        const QMap<QString, QByteArray> files = Sandbox::snapshot(engine.getWorkDir());
        // Compiled once for all calls; the captured number is the package's position in links.
        static const QRegularExpression archive(QStringLiteral("^\\.archives/(\\d+)\\.zip$"));
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QRegularExpressionMatch m = archive.match(it.key());
            // Example: with links[1] ending in "/pkg/my%20core.zip", ".archives/1.zip" is listed
            // as "pkg/my core.zip". A file that matches no archive, or whose index has no link,
            // keeps its own relative path, so stray files still show up in comparisons. Two links
            // with one decoded path collapse into a single key, since QMap::insert overwrites.
            const int index = m.hasMatch() ? m.captured(1).toInt() : -1;
            result.insert(index >= 0 && index < links.size()
                              ? QUrl(links.at(index)).path(QUrl::FullyDecoded).mid(1)
                              : it.key(),
                          it.value());
        }
        return result;
    }
    // Where the archive of the index-th package is stored, below the working directory.
    static QString archiveOf(int index) { return QStringLiteral(".archives/%1.zip").arg(index); }

    // The first argument of every downloadProgress, in emission order.
    QList<int> percentages() const
    {
        QList<int> result;
        for (const auto& args : progress) {
            result.append(args.at(0).toInt());
        }
        return result;
    }
    // The first argument of every downloadFile, which the tests compare with the package names.
    QStringList names() const
    {
        QStringList result;
        for (const auto& args : files) {
            result.append(args.at(0).toString());
        }
        return result;
    }
    // received and total read the latest downloadStatus; before any arrives they give 0 and -1, so
    // a total of -1 means no status at all, while the "no size announced" row expects a total of
    // 0.
    qint64 received() const { return status.isEmpty() ? 0 : status.last().at(0).toLongLong(); }
    qint64 total() const { return status.isEmpty() ? -1 : status.last().at(1).toLongLong(); }
    // An error and a finish both count, so a wait on ended() stops on either outcome.
    bool ended() const { return !finished.isEmpty() || !errors.isEmpty(); }
    QStringList links;

    // Members are built in this order and torn down in reverse, so every spy goes before the
    // engine it watches.
    Sandbox sandbox;
    RecordingPrompt prompt;
    VelkUpdaterEngine engine;
    QSignalSpy progress;
    QSignalSpy files;
    QSignalSpy finished;
    QSignalSpy errors;
    QSignalSpy status;
};

} // namespace

// Each slot starts its own HttpTestServer and engine, so no server state or stored archive carries
// from one test to the next.
class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void packagesInListOrder();
    void percentages_data();
    void percentages();
    void failures_data();
    void failures();
    void links_data();
    void links();
    void sameLinkPathTwice();
    void cancel_data();
    void cancel();
    void cancelledDownloadGoesOnNextRun_data();
    void cancelledDownloadGoesOnNextRun();
};

void TestDownload::initTestCase()
{
    // Loopback only: no proxy of the machine may step in.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        qunsetenv(name);
    }
}

// Checks the order of work: all HEAD requests come first, in any order, then one GET per package
// in list order, each only after the previous archive is stored.
void TestDownload::packagesInListOrder()
{
    HttpTestServer server;
    QVERIFY(server.listen());
    const QByteArray a = patterned(3000, 'a');
    const QByteArray b = patterned(2 * 1024 * 1024 + 7, 'b'); // many pieces through the buffer
    const QByteArray c = "c";
    server.setFile("/a.zip", a);
    server.setFile("/b.zip", b);
    server.setFile("/c.zip", c);

    Run run({{"alpha", server.url("/a.zip")},
             {"beta", server.url("/b.zip")},
             {"gamma", server.url("/c.zip")}});
    // When a package is announced, every earlier one must be complete and no later one asked.
    QList<int> getsWhenAnnounced;
    QList<QStringList> storedWhenAnnounced;
    // Server, engine and test share one thread, so this handler runs at the moment of each
    // announcement and sees the GET count and the stored files as they are then.
    connect(&run.engine, &VelkUpdaterEngine::downloadFile, this, [&] {
        getsWhenAnnounced.append(server.targets("GET").size());
        storedWhenAnnounced.append(run.stored().keys());
    });

    run.engine.beginDownload();
    // beginDownload has returned while the HEAD requests are still out, so the state is still
    // Sizing.
    QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Sizing);
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 20000);

    QCOMPARE(run.errors.count(), 0);
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Idle);
    const QStringList log = server.log();
    // Three HEAD and three GET requests; the HEADs are sorted before the comparison because their
    // order is not fixed.
    QCOMPARE(log.size(), 6);
    QStringList heads = log.mid(0, 3);
    heads.sort();
    QCOMPARE(heads, QStringList({"HEAD /a.zip", "HEAD /b.zip", "HEAD /c.zip"}));
    QCOMPARE(log.mid(3), QStringList({"GET /a.zip", "GET /b.zip", "GET /c.zip"}));
    QCOMPARE(run.names(), QStringList({"alpha", "beta", "gamma"}));
    // Example: gamma is announced after the GETs of a.zip and b.zip have arrived and both archives
    // are stored, but before its own GET reaches the server.
    QCOMPARE(getsWhenAnnounced, QList<int>({0, 1, 2}));
    QCOMPARE(storedWhenAnnounced, QList<QStringList>({{}, {"a.zip"}, {"a.zip", "b.zip"}}));

    const QMap<QString, QByteArray> expected{{"a.zip", a}, {"b.zip", b}, {"c.zip", c}};
    QVERIFY(run.stored() == expected);

    const QList<int> percent = run.percentages();
    QVERIFY(!percent.isEmpty());
    QCOMPARE(percent.last(), 100);
    // Percentages never go back.
    QVERIFY(std::is_sorted(percent.begin(), percent.end()));
    const qint64 sum = a.size() + b.size() + c.size();
    QCOMPARE(run.received(), sum);
    // The HEAD lengths are the true sizes here, so the total equals the bytes received: 3000 +
    // 2097159 + 1 = 2100160.
    QCOMPARE(run.total(), sum);
    QVERIFY(run.status.last().at(2).toDouble() >= 0.0);
    // A clean download records no prompt entries.
    QVERIFY(run.prompt.entries.isEmpty());
}

// Each row lists, per package, the body size, what its answers announce and how the body is sent,
// then what the engine must report.
void TestDownload::percentages_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<qint64>>("announced"); // -1: the true size, -2: no length at all
    QTest::addColumn<QList<int>>("pieces");       // 0: whole; else one piece at a time
    QTest::addColumn<QList<int>>("expected");     // values that must appear, in this order
    QTest::addColumn<qint64>("total");
    // The final percentage reported, which may exceed 100 when the bodies outgrow what was
    // announced.
    QTest::addColumn<int>("last");

    // Total 4000; pieces of 500, 500, 1500 and 1500 bytes bring 500, 1000, 2500 and 4000 received,
    // which reads 12, 25, 62 and 100 percent with the fractions cut off.
    QTest::newRow("1000 and 3000 bytes")
        << QList<int>{1000, 3000} << QList<qint64>{-1, -1} << QList<int>{500, 1500}
        << QList<int>{12, 25, 62, 100} << qint64(4000) << 100;
    // Each HEAD announces 250, so the total is 500; pieces of 500 bring 500 up to 2000 received,
    // which reads 100, 200, 300 and 400 percent.
    QTest::newRow("more than announced")
        << QList<int>{1000, 1000} << QList<qint64>{250, 250} << QList<int>{500, 500}
        << QList<int>{100, 200, 300, 400} << qint64(500) << 400;
    // Without any length the total stays 0 and only 0 percent is reported.
    QTest::newRow("no size announced") << QList<int>{1000, 2000} << QList<qint64>{-2, -2}
                                       << QList<int>{0, 0} << QList<int>{0} << qint64(0) << 0;
    // Only the second package announces its length, so the total is 1000: the first whole body
    // already gives 100 and the second 200.
    QTest::newRow("one size missing")
        << QList<int>{1000, 1000} << QList<qint64>{-2, -1} << QList<int>{0, 0}
        << QList<int>{100, 200} << qint64(1000) << 200;
    // 24 MiB of 2.4 GiB announced: beyond 32-bit totals and beyond 32-bit products.
    QTest::newRow("beyond 2 GiB") << QList<int>{24 * 1024 * 1024}
                                  << QList<qint64>{Q_INT64_C(2516582400)} << QList<int>{0}
                                  << QList<int>{1} << Q_INT64_C(2516582400) << 1;
}

// Serves each package as a scripted resource, feeds the bodies one piece at a time and checks the
// percentages, the final total and the bytes received.
void TestDownload::percentages()
{
    QFETCH(QList<int>, sizes);
    QFETCH(QList<qint64>, announced);
    QFETCH(QList<int>, pieces);
    QFETCH(QList<int>, expected);
    QFETCH(qint64, total);
    QFETCH(int, last);

    HttpTestServer server;
    QVERIFY(server.listen());
    QList<QPair<QString, QString>> packages;
    qint64 sum = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        HttpTestServer::Resource resource;
        // A different seed for each package, 'k' + i.
        resource.body = patterned(sizes.at(i), char('k' + i));
        // -2 drops Content-Length from the answers; only a non-negative value is passed on as the
        // HEAD length, and both -1 and -2 become -1 there.
        resource.sendLength = announced.at(i) != -2;
        resource.headLength = announced.at(i) >= 0 ? announced.at(i) : -1;
        resource.pieceSize = pieces.at(i);
        // With pauseMs at -1 the pieces wait on the server until releasePiece, which the loop
        // below calls.
        resource.pauseMs = -1;
        const QString path = QStringLiteral("/p%1.zip").arg(i);
        server.setResource(path, resource);
        packages.append({QStringLiteral("package%1").arg(i), server.url(path)});
        sum += sizes.at(i);
    }

    Run run(packages);
    run.engine.beginDownload();
    // A piece goes out only once the engine has taken in everything sent before it, so every
    // piece is one progress notice.
    auto readyForPiece = [&] {
        return server.heldPieces() > 0 && run.received() == server.bodyBytesSent();
    };
    // Releases exactly one held piece per pass, each time after the engine has caught up with the
    // bytes sent, until finished or error arrives.
    while (!run.ended()) {
        QTRY_VERIFY_WITH_TIMEOUT(run.ended() || readyForPiece(), 20000);
        if (!run.ended()) {
            server.releasePiece();
        }
    }

    QCOMPARE(run.errors.count(), 0);
    QCOMPARE(run.finished.count(), 1);
    const QList<int> percent = run.percentages();
    // QTest::toString hands over a string of its own making.
    const std::unique_ptr<char[]> shown(QTest::toString(percent));
    // On failure the message lists the percentages seen.
    QVERIFY2(inOrder(percent, expected), shown.get());
    QVERIFY(std::is_sorted(percent.begin(), percent.end()));
    QCOMPARE(percent.last(), last);
    QCOMPARE(run.total(), total);
    // received counts the true bytes even when more came than was announced.
    QCOMPARE(run.received(), sum);
}

void TestDownload::failures_data()
{
    QTest::addColumn<QString>("link");                      // of the second of three packages
    QTest::addColumn<HttpTestServer::Resource>("resource"); // served at /b.zip
    QTest::addColumn<QString>("blockedFile");               // made a directory before the start
    QTest::addColumn<QStringList>("textParts");
    QTest::addColumn<int>("announced"); // downloadFile signals before the error
    QTest::addColumn<QStringList>("gets");
    QTest::addColumn<QStringList>("stored");

    // The HEAD gets the 404 too, so the download fails while sizing: nothing is announced and no
    // GET is sent.
    HttpTestServer::Resource missing;
    missing.status = 404;
    missing.body = "<html>no such package</html>";
    QTest::newRow("404 while sizing")
        << "%1/b.zip" << missing << QString() << QStringList{"beta", "404", "Not Found"} << 0
        << QStringList() << QStringList();

    HttpTestServer::Resource goneOnGet = missing;
    // The HEAD succeeds, so alpha is fetched and stored and beta announced; beta's GET then gets
    // the 404 and gamma is never asked for.
    goneOnGet.headStatus = 200;
    QTest::newRow("404 on transfer")
        << "%1/b.zip" << goneOnGet << QString() << QStringList{"beta", "404", "Not Found"} << 2
        << QStringList{"/a.zip", "/b.zip"} << QStringList{"a.zip"};

    HttpTestServer::Resource failing;
    failing.status = 503;
    failing.headStatus = 200;
    failing.reason = "Down For Maintenance";
    failing.body = patterned(4000, 'e');
    // The reason phrase must reach the error text as the server sent it.
    QTest::newRow("503 on transfer")
        << "%1/b.zip" << failing << QString() << QStringList{"beta", "503", "Down For Maintenance"}
        << 2 << QStringList{"/a.zip", "/b.zip"} << QStringList{"a.zip"};

    HttpTestServer::Resource movedAway;
    // The redirect is followed while sizing and ends at a 404, before any GET.
    movedAway.redirectTo = "/gone.zip";
    QTest::newRow("redirect to a missing path")
        << "%1/b.zip" << movedAway << QString() << QStringList{"beta", "404"} << 0 << QStringList()
        << QStringList();

    HttpTestServer::Resource cut;
    cut.body = patterned(5000, 'c');
    cut.cutAfter = 2000;
    // 2000 of 5000 bytes arrive: 2000 / 1024 ≈ 1.95 and 5000 / 1024 ≈ 4.88 show as "2.0 KiB of 4.9
    // KiB".
    QTest::newRow("body cut short")
        << "%1/b.zip" << cut << QString() << QStringList{"beta", "2.0 KiB of 4.9 KiB"} << 2
        << QStringList{"/a.zip", "/b.zip"} << QStringList{"a.zip"};

    HttpTestServer::Resource cutInPieces = cut;
    cutInPieces.cutAfter = 3000;
    cutInPieces.pieceSize = 1000;
    cutInPieces.pauseMs = 5;
    // Cut at 3000 bytes after three pieces of 1000: 3000 / 1024 ≈ 2.93 shows as 2.9 KiB.
    QTest::newRow("slow body cut short")
        << "%1/b.zip" << cutInPieces << QString() << QStringList{"beta", "2.9 KiB of 4.9 KiB"} << 2
        << QStringList{"/a.zip", "/b.zip"} << QStringList{"a.zip"};

    HttpTestServer::Resource garbage;
    garbage.notHttp = true;
    garbage.body = "SSH-2.0-OpenSSH_9.2\r\n";
    // Nothing is announced: the non-HTTP answer already comes back to the HEAD request.
    QTest::newRow("answer that is not HTTP")
        << "%1/b.zip" << garbage << QString() << QStringList{"beta", "answer is not HTTP"} << 0
        << QStringList() << QStringList();

    HttpTestServer::Resource fine;
    fine.body = patterned(1000, 'f');
    // "%closed" becomes the port of a listener that is closed again before the engine starts.
    QTest::newRow("connection refused")
        << "http://127.0.0.1:%closed/b.zip" << fine << QString() << QStringList{"beta"} << 0
        << QStringList() << QStringList();
    // A directory at beta's archive path makes the write fail: beta is announced but its GET is
    // never sent, and the error names the path.
    QTest::newRow("file cannot be written")
        << "%1/b.zip" << fine << Run::archiveOf(1) << QStringList{"beta", Run::archiveOf(1)} << 2
        << QStringList{"/a.zip"} << QStringList{"a.zip"};
}

void TestDownload::failures()
{
    QFETCH(QString, link);
    QFETCH(HttpTestServer::Resource, resource);
    QFETCH(QString, blockedFile);
    QFETCH(QStringList, textParts);
    QFETCH(int, announced);
    QFETCH(QStringList, gets);
    QFETCH(QStringList, stored);

    HttpTestServer server;
    QVERIFY(server.listen());
    server.setFile("/a.zip", patterned(1500, 'a'));
    server.setFile("/c.zip", patterned(1500, 'c'));
    server.setResource("/b.zip", resource);
    if (link.contains(QLatin1String("%closed"))) {
        // closed goes out of scope at the end of this block, so the port it had is no longer
        // listening when the engine connects.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        link.replace(QLatin1String("%closed"), QString::number(closed.serverPort()));
    }

    Run run({{"alpha", server.url("/a.zip")},
             {"beta", expand(link, server)},
             {"gamma", server.url("/c.zip")}});
    if (!blockedFile.isEmpty()) {
        // Creates a directory exactly where the archive file has to go.
        QVERIFY(QDir().mkpath(run.engine.getWorkDir() + blockedFile));
    }
    run.engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 20000);
    QVERIFY(!run.finished.wait(200)); // nothing more comes after the error

    QCOMPARE(run.errors.count(), 1);
    QCOMPARE(run.finished.count(), 0);
    // Only the first argument of error, the message, is checked.
    const QString text = run.errors.first().at(0).toString();
    for (const QString& part : textParts) {
        QVERIFY2(text.contains(part), qPrintable(text));
    }
    QCOMPARE(run.files.count(), announced);
    // The GETs that did reach the server, in order; gamma's never appears.
    QCOMPARE(server.targets("GET"), gets);
    QCOMPARE(run.stored().keys(), stored); // no error page and no partial file kept
    QVERIFY(run.prompt.entries.isEmpty());
}

void TestDownload::links_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("servedPath"); // where the server keeps the body
    QTest::addColumn<QString>("redirectTo"); // served at the link's path when set
    QTest::addColumn<QString>("storedAs");   // empty: the download must fail
    QTest::addColumn<QStringList>("gets");
    QTest::addColumn<QStringList>("textParts");

    // The query goes on the wire as written, but the stored name is only the decoded path.
    QTest::newRow("query") << "%1/q/pkg.zip?token=a%20b&v=2"
                           << "/q/pkg.zip" << QString() << "q/pkg.zip"
                           << QStringList{"/q/pkg.zip?token=a%20b&v=2"} << QStringList();
    QTest::newRow("several segments") << "%1/pkg/sub/core.zip"
                                      << "/pkg/sub/core.zip" << QString() << "pkg/sub/core.zip"
                                      << QStringList{"/pkg/sub/core.zip"} << QStringList();
    // The stored name is decoded: "%20" becomes a space.
    QTest::newRow("encoded name") << "%1/pkg/my%20core.zip"
                                  << "/pkg/my%20core.zip" << QString() << "pkg/my core.zip"
                                  << QStringList{"/pkg/my%20core.zip"} << QStringList();
    // The archive keeps the name of the link's own path, not that of the redirect target.
    QTest::newRow("redirect") << "%1/old.zip"
                              << "/new.zip"
                              << "/new.zip"
                              << "old.zip" << QStringList{"/old.zip", "/new.zip"} << QStringList();
    // Links whose path would climb out of the working directory are refused before any request,
    // with "outside" in the error text; the encoded form below is refused the same way.
    QTest::newRow("dot segments") << "%1/../b.zip"
                                  << "/b.zip" << QString() << QString() << QStringList()
                                  << QStringList{"outside"};
    QTest::newRow("encoded dot segments")
        << "%1/pkg/%2e%2e/%2e%2e/b.zip"
        << "/b.zip" << QString() << QString() << QStringList() << QStringList{"outside"};
    // A path that ends in "/" names no file and is refused.
    QTest::newRow("no file name") << "%1/"
                                  << "/" << QString() << QString() << QStringList()
                                  << QStringList{"names no package file"};
    // An ftp link is refused without a request, and the message quotes the link.
    QTest::newRow("ftp link") << "ftp://127.0.0.1/b.zip"
                              << "/b.zip" << QString() << QString() << QStringList()
                              << QStringList{"ftp://127.0.0.1/b.zip"};
    // The server speaks plain HTTP only: an https link must fail, never fall back.
    QTest::newRow("https link") << "https://127.0.0.1:%port/b.zip"
                                << "/b.zip" << QString() << QString() << QStringList()
                                << QStringList();
}

void TestDownload::links()
{
    QFETCH(QString, link);
    QFETCH(QString, servedPath);
    QFETCH(QString, redirectTo);
    QFETCH(QString, storedAs);
    QFETCH(QStringList, gets);
    QFETCH(QStringList, textParts);

    HttpTestServer server;
    QVERIFY(server.listen());
    const QByteArray body = patterned(5000, 'l');
    server.setFile(servedPath, body);
    // The link's path in encoded form, e.g. "/old.zip"; the redirect resource is put exactly
    // there, the path the first GET is expected to name.
    const QString linkPath = QUrl(expand(link, server)).path(QUrl::FullyEncoded);
    if (!redirectTo.isEmpty()) {
        HttpTestServer::Resource moved;
        moved.redirectTo = redirectTo;
        server.setResource(linkPath, moved);
    }
    // "%port" is filled only now; expand left it alone because it holds no "%1".
    link.replace(QLatin1String("%port"), QString::number(server.port()));

    Run run({{"delta", expand(link, server)}});
    run.engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 20000);

    if (storedAs.isEmpty()) {
        QCOMPARE(run.errors.count(), 1);
        QCOMPARE(run.finished.count(), 0);
        const QString text = run.errors.first().at(0).toString();
        QVERIFY2(text.contains("delta"), qPrintable(text));
        for (const QString& part : textParts) {
            QVERIFY2(text.contains(part), qPrintable(text));
        }
        // A refused link makes no request at all, not even a HEAD.
        QVERIFY2(server.log().isEmpty(), qPrintable(server.log().join(", ")));
        QVERIFY(run.stored().isEmpty());
        // Nothing may land beside the working directory either.
        QVERIFY(!QFileInfo::exists(run.engine.getWorkDir() + "../b.zip"));
        return;
    }
    QVERIFY2(run.errors.isEmpty(),
             qPrintable(run.errors.value(0).value(0).toString() + server.log().join(", ")));
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(server.targets("GET"), gets);
    // The first HEAD goes to the link itself, the same target as the first GET.
    QCOMPARE(server.targets("HEAD").value(0), gets.first());
    QCOMPARE(run.stored(), (QMap<QString, QByteArray>{{storedAs, body}}));
}

// Two links with the same path are two packages: each is stored under its own name, so
// neither can take the other's place.
void TestDownload::sameLinkPathTwice()
{
    HttpTestServer server;
    QVERIFY(server.listen());
    server.setFile("/a.zip", patterned(1500, 'a'));
    Run run({{"alpha", server.url("/a.zip")}, {"beta", server.url("/a.zip") + "?copy=2"}});
    run.engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 20000);
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.value(0).value(0).toString()));
    // Reads the files directly: stored() would name both archives "a.zip" and keep only one.
    const QMap<QString, QByteArray> files = Sandbox::snapshot(run.engine.getWorkDir());
    QCOMPARE(files.keys(), (QStringList{Run::archiveOf(0), Run::archiveOf(1)}));
    QCOMPARE(files.value(Run::archiveOf(1)), patterned(1500, 'a'));
}

void TestDownload::cancel_data()
{
    QTest::addColumn<bool>("whileSizing");
    QTest::newRow("while sizing") << true;
    QTest::newRow("while transferring") << false;
}

// Aborts in either phase and checks that nothing finishes or fails afterwards and that no partial
// archive is left.
void TestDownload::cancel()
{
    QFETCH(bool, whileSizing);

    HttpTestServer server;
    QVERIFY(server.listen());
    server.setFile("/a.zip", patterned(1500, 'a'));
    HttpTestServer::Resource slow;
    slow.body = patterned(5000, 's');
    slow.pieceSize = 1000;
    slow.pauseMs = -1;
    server.setResource("/b.zip", slow);
    server.setFile("/c.zip", patterned(1500, 'c'));

    Run run({{"alpha", server.url("/a.zip")},
             {"beta", server.url("/b.zip")},
             {"gamma", server.url("/c.zip")}});
    if (whileSizing) {
        // The server holds its answers, so the abort lands while the HEAD requests are still open.
        server.setHolding(true);
        run.engine.beginDownload();
        QTRY_VERIFY_WITH_TIMEOUT(!server.targets("HEAD").isEmpty(), 20000);
        run.engine.abortDownload();
        server.setHolding(false); // the answers now arrive too late
    } else {
        run.engine.beginDownload();
        // Waits until alpha's 1500 bytes and beta's first 1000-byte piece are in, 2500 received,
        // with the next piece held.
        QTRY_VERIFY_WITH_TIMEOUT(server.heldPieces() > 0 && run.received() == 2500, 20000);
        run.engine.abortDownload();
        // Sends one more piece after the abort; the checks below show it is neither announced nor
        // stored.
        server.releasePiece();
    }
    // abortDownload sets Aborted at once, and the state stays so through the wait below.
    QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Aborted);
    QVERIFY(!run.finished.wait(300));

    QCOMPARE(run.errors.count(), 0);
    QCOMPARE(run.finished.count(), 0);
    QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Aborted);
    if (whileSizing) {
        QCOMPARE(run.files.count(), 0);
        QVERIFY(server.targets("GET").isEmpty());
        QVERIFY(run.stored().isEmpty());
    } else {
        // beta was announced before the abort, gamma never.
        QCOMPARE(run.names(), QStringList({"alpha", "beta"}));
        QCOMPARE(server.targets("GET"), QStringList({"/a.zip", "/b.zip"}));
        QCOMPARE(run.stored().keys(), QStringList{"a.zip"}); // the partial file is gone
    }
}

// What a cancelled download stored is kept for the next run of the same offer, which fetches
// only the rest (behind If-Range), and installs a package that is whole, byte for byte. An
// offer that changed in between gets nothing of it.
void TestDownload::cancelledDownloadGoesOnNextRun_data()
{
    QTest::addColumn<bool>("sameOffer");
    QTest::newRow("the same offer") << true;
    QTest::newRow("a newer version offered") << false;
}

void TestDownload::cancelledDownloadGoesOnNextRun()
{
    QFETCH(bool, sameOffer);

    const QByteArray first = patterned(1500, 'f');
    const QByteArray body = patterned(64 * 1024, 'p');
    HttpTestServer server;
    QVERIFY(server.listen());
    server.setFile("/first.zip", first);
    HttpTestServer::Resource slow;
    slow.body = body;
    slow.etag = "\"core-2\"";
    // Four pieces of 16384 bytes, held until released.
    slow.pieceSize = 16 * 1024;
    slow.pauseMs = -1;
    server.setResource("/core.zip", slow);

    Sandbox sandbox;
    QTemporaryDir state;
    RecordingPrompt prompt;
    RunEnvironment env = sandbox.environment(&prompt);
    // Both engines use this state directory, so the second one sees what the first one kept.
    env.userStateDir = state.path();
    // Two Updates per offer; only the version differs between the runs, which is how a changed
    // offer is made.
    const auto offer = [&](const char* version) {
        const auto update = [&](const QString& name, const QString& path) {
            return new Update("velk", name.toStdString(), "app", version, "", "", "", "", "", "",
                              server.url(path).toLatin1().toStdString(), false, 0);
        };
        return QVector<Update*>{update("first", "/first.zip"), update("core", "/core.zip")};
    };

    qint64 storedBefore = 0;
    {
        VelkUpdaterEngine cancelled(env);
        cancelled.adoptUpdates(offer("2.0"));
        QSignalSpy status(&cancelled, &VelkUpdaterEngine::downloadStatus);
        cancelled.beginDownload();
        // The first package is in and the second has sent its first piece.
        QTRY_VERIFY_WITH_TIMEOUT(server.heldPieces() > 0 && !status.isEmpty() &&
                                     status.last().at(0).toLongLong() == 1500 + 16 * 1024,
                                 20000);
        // The wait above ends at 1500 + 16384 = 17884 received: first.zip is complete and core.zip
        // has one piece in.
        cancelled.abortDownload();
        // 17884 − 1500 leaves 16384 bytes of core.zip, its first piece.
        storedBefore = status.last().at(0).toLongLong() - first.size();
    }
    // The connection closed with the engine: the held rest of the answer is never sent.
    QTRY_COMPARE_WITH_TIMEOUT(server.heldPieces(), 0, 10000);
    QCOMPARE(storedBefore, 16 * 1024);
    QCOMPARE(KeptPackages(env.userStateDir + "/kept").kept().size(), 1); // the whole one

    HttpTestServer::Resource quick = slow;
    // The second run gets the pieces without anyone releasing them.
    quick.pauseMs = 0;
    server.setResource("/core.zip", quick);
    server.clearLog();
    // Baselines, so the checks below count only the second run.
    const qint64 sentBefore = server.bodyBytesSent();
    const qsizetype rangesBefore = server.rangeHeaders().size();

    VelkUpdaterEngine next(env);
    next.adoptUpdates(offer(sameOffer ? "2.0" : "2.1"));
    QSignalSpy finished(&next, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&next, &VelkUpdaterEngine::error);
    next.beginDownload();
    QVERIFY(finished.wait(20000));
    QCOMPARE(errors.count(), 0);

    const QMap<QString, QByteArray> stored = Sandbox::snapshot(next.getWorkDir());
    QCOMPARE(stored.value(".archives/0.zip"), first);
    QCOMPARE(stored.value(".archives/1.zip"), body);
    if (sameOffer) {
        // first.zip comes from what was kept, so only core.zip is requested, from byte 16384 on,
        // and the server sends 65536 − 16384 = 49152 more bytes.
        QCOMPARE(server.targets("GET"), QStringList{"/core.zip"});
        QCOMPARE(server.rangeHeaders().mid(rangesBefore), QStringList{"bytes=16384-"});
        QCOMPARE(server.bodyBytesSent() - sentBefore, body.size() - storedBefore);
    } else {
        QCOMPARE(server.targets("GET"), (QStringList{"/first.zip", "/core.zip"}));
        // With a new version nothing kept is used: both files are fetched whole, with an empty
        // Range entry for each.
        QCOMPARE(server.rangeHeaders().mid(rangesBefore), (QStringList{"", ""}));
    }
    // Nothing stays kept once it has been used, or once the offer has moved on.
    QVERIFY(QDir(env.userStateDir + "/kept").entryList(QDir::Files).isEmpty());
}

// Runs the test object with a core application only, without a GUI.
QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
