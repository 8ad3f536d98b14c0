/*
 * Runs the package downloader against a local test server whose faults each data row sets: cuts,
 * stalls, slow pieces, changed or unvalidated bodies, ignored or misfitting ranges, and missing or
 * huge lengths. Each row downloads two updates, a faulty core package and a plain 3000-byte other
 * package. It then checks either the stored bytes or the error text, the downloadResuming signals,
 * the Range header of each GET, and how many body bytes the server sent beyond one copy. A
 * separate test keeps the server silent during the size query and expects a stall error before any
 * GET.
 */
#include "httptestserver.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QSignalSpy>
#include <QtTest>

// Both structs are data-table columns and QFETCH targets, which needs them registered as
// metatypes.
Q_DECLARE_METATYPE(HttpTestServer::Resource)
Q_DECLARE_METATYPE(PackageDownloader::Limits)

namespace {

QByteArray patterned(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // Each byte depends on its position, with an extra step every 128 bytes, so bytes spliced
        // in at a wrong offset generally differ from the true ones; for seed 'a', byte 0 is 'a'
        // and byte 1 is 'n'.
        data[i] = static_cast<char>(seed + i * 13 + (i >> 7));
    }
    return data;
}

// Short pauses and generous stall rules; rows tighten what they are about.
PackageDownloader::Limits quickLimits()
{
    PackageDownloader::Limits limits;
    limits.resumePauseMs = 20;
    return limits;
}

} // namespace

// Downloads over connections that break, stall or crawl, and servers that change the
// package or ignore ranges: the stored package is the server's, byte for byte, or the
// download fails with a clear message after the allowed tries; and little is fetched twice.
class TestResume : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void brokenDownloads_data();
    void brokenDownloads();
    void silentWhileSizing();
};

void TestResume::initTestCase()
{
    // Clearing these keeps any proxy set in the environment from standing between the engine and
    // the local test server.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
        qunsetenv(name);
    }
}

void TestResume::brokenDownloads_data()
{
    QTest::addColumn<HttpTestServer::Resource>("resource");
    QTest::addColumn<PackageDownloader::Limits>("limits");
    QTest::addColumn<QByteArray>("expected"); // the stored package; empty: the download fails
    QTest::addColumn<QStringList>("failure"); // parts of the message when it fails
    QTest::addColumn<QStringList>("ranges");  // Range header of each GET; empty: not checked
    QTest::addColumn<qint64>("refetched");    // at most this many bytes sent twice
    QTest::addColumn<int>("resumptions");

    const QByteArray body = patterned(20000, 'a');
    const QByteArray changed = patterned(18000, 'x');
    const PackageDownloader::Limits quick = quickLimits();

    HttpTestServer::Resource drop;
    drop.body = body;
    drop.etag = "\"v1\"";
    // Each of the first two responses is cut after 7000 body bytes, so the GETs ask for nothing,
    // then 7000 on, then 14000 on; no byte comes twice and core resumes twice.
    drop.cutAfter = 7000;
    drop.cutTimes = 2;
    QTest::newRow("drops twice, resumed with the ETag")
        << drop << quick << body << QStringList() << QStringList{"", "bytes=7000-", "bytes=14000-"}
        << qint64(0) << 2;

    // Ranges that end near 2^63 must not run over in the sums that bound the package.
    HttpTestServer::Resource endless = drop;
    endless.cutTimes = 1;
    // The end of this Content-Range is the largest signed 64-bit value; maxPackageBytes is raised
    // to 2^62 and the message is expected to quote the range beside the requested offset 7000.
    endless.contentRange = "bytes 7000-9223372036854775807/*";
    PackageDownloader::Limits roomy = quick;
    roomy.maxPackageBytes = Q_INT64_C(1) << 62;
    QTest::newRow("range that ends near 2^63 is an error")
        << endless << roomy << QByteArray()
        << QStringList{"core", "bytes 7000-9223372036854775807/*", "7000"}
        << QStringList{"", "bytes=7000-"} << qint64(0) << 1;

    // A validator with a control character never goes back to the server: the package is
    // fetched whole again instead.
    HttpTestServer::Resource unsafe = drop;
    unsafe.cutTimes = 1;
    unsafe.etag = "\"v1\"\rX-Injected: 1";
    // The first 7000 bytes arrive again in the second, whole fetch, hence an empty second Range
    // and 7000 refetched bytes.
    QTest::newRow("ETag with a control character: fetched whole")
        << unsafe << quick << body << QStringList() << QStringList{"", ""} << qint64(7000) << 1;

    HttpTestServer::Resource dated = drop;
    dated.etag.clear();
    // With the ETag cleared, the date is the only validator, and the second GET is still expected
    // to ask for bytes=7000-.
    dated.lastModified = "Wed, 01 Oct 2025 10:00:00 GMT";
    dated.cutTimes = 1;
    QTest::newRow("drop resumed with Last-Modified")
        << dated << quick << body << QStringList() << QStringList{"", "bytes=7000-"} << qint64(0)
        << 1;

    HttpTestServer::Resource stall = drop;
    stall.cutAfter = -1;
    // There is no cut; the first response stops sending after 5000 bytes, and the 1000 ms stall
    // rule must notice this for the resume to ask from 5000 on.
    stall.stallAfter = 5000;
    stall.stallTimes = 1;
    PackageDownloader::Limits shortStall = quick;
    shortStall.stallMs = 1000; // long enough that a loaded machine does not stall on its own
    QTest::newRow("stall resumed") << stall << shortStall << body << QStringList()
                                   << QStringList{"", "bytes=5000-"} << qint64(0) << 1;

    HttpTestServer::Resource ignoresRange = drop;
    // The server answers the range request with the whole body, so the first 7000 bytes come twice
    // and the download must start over rather than append.
    ignoresRange.honourRange = false;
    ignoresRange.cutTimes = 1;
    QTest::newRow("server ignores Range: starts again")
        << ignoresRange << quick << body << QStringList() << QStringList{"", "bytes=7000-"}
        << qint64(7000) << 1;

    HttpTestServer::Resource etagChanges = drop;
    // After the cut the server serves the 18000-byte changed body; the 7000 old bytes are dropped,
    // so 25000 bytes are sent in all, exactly 18000 plus 7000.
    etagChanges.changedBody = changed;
    etagChanges.cutTimes = 1;
    QTest::newRow("ETag changes: the new package whole")
        << etagChanges << quick << changed << QStringList() << QStringList{"", "bytes=7000-"}
        << qint64(7000) << 1;

    HttpTestServer::Resource noValidator = drop;
    // Without the ETag, the second GET carries no Range header and the whole body comes again.
    noValidator.etag.clear();
    noValidator.cutTimes = 1;
    QTest::newRow("no validator: no range, starts again")
        << noValidator << quick << body << QStringList() << QStringList{"", ""} << qint64(7000)
        << 1;

    HttpTestServer::Resource alwaysDrops = drop;
    // Every response is cut after 3000 bytes, so four tries hold 12000 of 20000 bytes, 11.7 of
    // 19.5 KiB at 1024 bytes each; three of the tries are resumptions.
    alwaysDrops.cutAfter = 3000;
    alwaysDrops.cutTimes = -1;
    QTest::newRow("drops every time: fails after four tries")
        << alwaysDrops << quick << QByteArray()
        << QStringList{"core", "cut short", "11.7 KiB of 19.5 KiB", "tried 4 times"}
        << QStringList{"", "bytes=3000-", "bytes=6000-", "bytes=9000-"} << qint64(0) << 3;

    HttpTestServer::Resource alwaysStalls = stall;
    // Each try stalls after 1000 bytes; the Range headers go unchecked.
    alwaysStalls.stallAfter = 1000;
    alwaysStalls.stallTimes = -1;
    QTest::newRow("stalls every time: says nothing arrived")
        << alwaysStalls << shortStall << QByteArray()
        << QStringList{"core", "nothing arrived for", "tried 4 times"} << QStringList() << qint64(0)
        << 3;

    HttpTestServer::Resource crawls = drop;
    crawls.cutAfter = -1;
    // Pieces of 200 bytes with 100 ms pauses give about 2000 bytes per second, far under the
    // 100000 demanded over a 400 ms window.
    crawls.pieceSize = 200;
    crawls.pauseMs = 100;
    PackageDownloader::Limits demanding = quick;
    demanding.slowWindowMs = 400;
    demanding.minBytesPerSecond = 100000;
    QTest::newRow("too slow every time: says so")
        << crawls << demanding << QByteArray()
        << QStringList{"core", "slower than", "tried 4 times"} << QStringList() << qint64(0) << 3;

    HttpTestServer::Resource shifted = drop;
    shifted.cutTimes = 1;
    // The 206 answer to bytes=7000- claims to start at 7010, and the error must quote that range
    // beside the asked-for 7000.
    shifted.rangeShift = 10;
    QTest::newRow("206 that does not fit is an error")
        << shifted << quick << QByteArray() << QStringList{"core", "bytes 7010-19999/20000", "7000"}
        << QStringList{"", "bytes=7000-"} << qint64(0) << 1;

    HttpTestServer::Resource noLength = drop;
    noLength.cutAfter = -1;
    noLength.sendLength = false;
    PackageDownloader::Limits small = quick;
    // Without a Content-Length, the 20000-byte body passes the 10000-byte maximum only while
    // streaming, so the failure comes with no resumption.
    small.maxPackageBytes = 10000;
    QTest::newRow("no length: bounded by the largest package")
        << noLength << small << QByteArray() << QStringList{"core", "larger than"} << QStringList()
        << qint64(0) << 0;

    // Nothing says how large the package is: it stops while the reserve is still free,
    // instead of filling the file system to the last byte.
    HttpTestServer::Resource unknown = drop;
    unknown.cutAfter = -1;
    unknown.sendLength = false;
    PackageDownloader::Limits reserved = quick;
    // A reserve of 2^60 bytes leaves no room on any real disk; the 20000 refetched bytes allow the
    // server to send up to two copies of the body.
    reserved.keepFreeBytes = Q_INT64_C(1) << 60;
    QTest::newRow("no length, no room above the reserve")
        << unknown << reserved << QByteArray()
        << QStringList{"core", "did not say how large", "stay free"} << QStringList{""}
        << qint64(20000) << 0;

    HttpTestServer::Resource huge = drop;
    huge.cutAfter = -1;
    // Both the GET and the size query announce 2^55 bytes; maxPackageBytes is raised to 2^60, so
    // the free space, not the package maximum, must refuse it.
    huge.getLength = Q_INT64_C(1) << 55;
    huge.headLength = Q_INT64_C(1) << 55;
    PackageDownloader::Limits unbounded = quick;
    unbounded.maxPackageBytes = Q_INT64_C(1) << 60;
    QTest::newRow("announced beyond the free space")
        << huge << unbounded << QByteArray() << QStringList{"core", "are free there"}
        << QStringList{""} << qint64(20000) << 0;
}

void TestResume::brokenDownloads()
{
    QFETCH(HttpTestServer::Resource, resource);
    QFETCH(PackageDownloader::Limits, limits);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, failure);
    QFETCH(QStringList, ranges);
    QFETCH(qint64, refetched);
    QFETCH(int, resumptions);

    HttpTestServer server;
    QVERIFY(server.listen());
    server.setResource("/core.zip", resource);
    // A second, untouched package shows whether a failure of core stops the rest and whether a
    // success carries on to it.
    const QByteArray other = patterned(3000, 'o');
    server.setFile("/other.zip", other);

    Sandbox sandbox;
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setDownloadLimits(limits);
    // Core is stored as .archives/0.zip and other as .archives/1.zip, the names checked below.
    engine.adoptUpdates({new Update("velk", "core", "app", "2", "", "", "", "", "", "",
                                    server.url("/core.zip").toStdString(), false, 0),
                         new Update("velk", "other", "app", "2", "", "", "", "", "", "",
                                    server.url("/other.zip").toStdString(), false, 0)});
    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    QSignalSpy resuming(&engine, &VelkUpdaterEngine::downloadResuming);

    engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !errors.isEmpty(), 60000);
    // wait returns true only when a further downloadFinished arrives within 200 ms, and that is
    // accepted only if it is the first one.
    QVERIFY(!finished.wait(200) || finished.count() == 1); // one end, never both

    const QMap<QString, QByteArray> stored = Sandbox::snapshot(engine.getWorkDir());
    // An empty expected array marks a row where the download must fail.
    if (expected.isEmpty()) {
        QCOMPARE(finished.count(), 0);
        QCOMPARE(errors.count(), 1);
        const QString text = errors.first().at(0).toString();
        for (const QString& part : failure) {
            QVERIFY2(text.contains(part), qPrintable(text));
        }
        // What is kept for another try is a true beginning of the package, never more.
        if (stored.contains(".archives/0.zip")) {
            QVERIFY(resource.body.startsWith(stored.value(".archives/0.zip")));
        }
        // After core fails, the other package is not stored.
        QVERIFY(!stored.contains(".archives/1.zip"));
    } else {
        QVERIFY2(errors.isEmpty(),
                 qPrintable(errors.isEmpty() ? QString() : errors.first().at(0).toString()));
        QCOMPARE(finished.count(), 1);
        QVERIFY(stored.value(".archives/0.zip") == expected); // byte for byte
        QCOMPARE(stored.value(".archives/1.zip"), other);
    }
    QCOMPARE(resuming.count(), resumptions);
    // Each resumption names core, counts tries from 1, and carries the configured resumeTries as
    // its limit.
    for (int i = 0; i < resuming.count(); ++i) {
        QCOMPARE(resuming.at(i).at(0).toString(), QStringLiteral("core"));
        QCOMPARE(resuming.at(i).at(1).toInt(), i + 1);
        QCOMPARE(resuming.at(i).at(2).toInt(), limits.resumeTries);
    }
    QStringList coreRanges = server.rangeHeaders();
    if (!ranges.isEmpty()) {
        // Only the first entries are compared, so requests that come after them, such as the one
        // for other.zip, are left out.
        coreRanges = coreRanges.mid(0, ranges.size());
        QCOMPARE(coreRanges, ranges);
    }
    // Bytes fetched twice: what the server sent for the package beyond the package itself.
    const qint64 sent =
        server.bodyBytesSent() - (stored.contains(".archives/1.zip") ? other.size() : 0);
    // In the drop row, 20000 + 3000 bytes are sent and 3000 are taken off for other.zip, giving
    // 20000, within 20000 plus 0 refetched; failing rows measure against the original body.
    const qint64 whole = expected.isEmpty() ? resource.body.size() : expected.size();
    QVERIFY2(sent <= whole + refetched,
             qPrintable(QStringLiteral("%1 bytes sent for %2").arg(sent).arg(whole)));
}

// A server that takes the size query and never answers does not hold the run for ever.
void TestResume::silentWhileSizing()
{
    HttpTestServer server;
    QVERIFY(server.listen());
    server.setFile("/core.zip", patterned(1000, 'c'));
    // Holding makes the server take requests but never answer, here already at the size query.
    server.setHolding(true);

    Sandbox sandbox;
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    PackageDownloader::Limits limits = quickLimits();
    // A 300 ms stall rule bounds how long the silent size query may take.
    limits.stallMs = 300;
    engine.setDownloadLimits(limits);
    engine.adoptUpdates({new Update("velk", "core", "app", "2", "", "", "", "", "", "",
                                    server.url("/core.zip").toStdString(), false, 0)});
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    engine.beginDownload();
    QVERIFY(errors.wait(20000));
    const QString text = errors.first().at(0).toString();
    QVERIFY2(text.contains("core") && text.contains("nothing arrived for"), qPrintable(text));
    // There is no GET at all, so the engine gave up on the size query itself.
    QVERIFY(server.targets("GET").isEmpty());
}

QTEST_GUILESS_MAIN(TestResume)
#include "tst_resume.moc"
