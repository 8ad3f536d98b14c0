#include "httptestserver.h"
#include "proxyprocess.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "updatetestserver.h"
#include "velkupdaterengine.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

const QByteArray secret = "s3cret-pw";

} // namespace

// The update check and the download through real proxies (tinyproxy for HTTP and CONNECT,
// microsocks for SOCKS5), chosen from the environment as curl would choose them.
class TestProxies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void throughProxy_data();
    void throughProxy();
    void proxyKeptWhenTheEstimateWasSkipped();

private:
    std::unique_ptr<ProxyProcess> http;
    std::unique_ptr<ProxyProcess> httpWithLogin;
    std::unique_ptr<ProxyProcess> socks;
    QString httpMissing;
    QString socksMissing;
    quint16 closedPort = 0;
};

void TestProxies::initTestCase()
{
    cleanup();
    http = std::make_unique<ProxyProcess>(ProxyProcess::Kind::Http);
    if (!http->start(&httpMissing)) {
        http.reset();
    } else {
        httpWithLogin = std::make_unique<ProxyProcess>(ProxyProcess::Kind::Http);
        if (!httpWithLogin->start(&httpMissing, "velk", QString::fromLatin1(secret))) {
            http.reset();
            httpWithLogin.reset();
        }
    }
    socks = std::make_unique<ProxyProcess>(ProxyProcess::Kind::Socks5);
    if (!socks->start(&socksMissing)) {
        socks.reset();
    }
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    closedPort = closed.serverPort();
}

void TestProxies::cleanup()
{
    for (const char* name : proxyVariables) {
        qunsetenv(name);
    }
}

void TestProxies::throughProxy_data()
{
    // Variables as "name=value"; in values %http, %login (with the right credentials),
    // %badlogin, %socks and %closed stand for the proxies, %crlf for %closed with an encoded
    // CR LF in its user name.
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("checkVia");    // "direct", "http", "login", "socks"
    QTest::addColumn<QString>("downloadVia"); // the same
    // Part of the message of the check (checkVia "-") or else of the download; empty: success.
    QTest::addColumn<QString>("failure");

    QTest::newRow("no proxy") << QStringList() << "direct"
                              << "direct" << QString();
    QTest::newRow("http_proxy for downloads") << QStringList{"http_proxy=%http"} << "direct"
                                              << "http" << QString();
    QTest::newRow("https_proxy tunnels the check") << QStringList{"https_proxy=%http"} << "http"
                                                   << "direct" << QString();
    QTest::newRow("both through tinyproxy")
        << QStringList{"http_proxy=%http", "HTTPS_PROXY=%http"} << "http"
        << "http" << QString();
    QTest::newRow("all_proxy SOCKS5 for the check and the download")
        << QStringList{"all_proxy=%socks"} << "socks"
        << "socks" << QString();
    QTest::newRow("ALL_PROXY socks5h") << QStringList{"ALL_PROXY=%socksh"} << "socks"
                                       << "socks" << QString();
    QTest::newRow("no_proxy exact host")
        << QStringList{"http_proxy=%http", "https_proxy=%http", "no_proxy=127.0.0.1"} << "direct"
        << "direct" << QString();
    QTest::newRow("no_proxy star")
        << QStringList{"http_proxy=%closed", "all_proxy=%closed", "NO_PROXY=*"} << "direct"
        << "direct" << QString();
    QTest::newRow("no_proxy for another domain")
        << QStringList{"http_proxy=%http", "no_proxy=.example.com,localhost"} << "direct"
        << "http" << QString();
    QTest::newRow("credentials in the URL")
        << QStringList{"http_proxy=%login", "https_proxy=%login"} << "login"
        << "login" << QString();
    QTest::newRow("proxy that refuses") << QStringList{"https_proxy=%closed"} << "-"
                                        << "-"
                                        << "through the proxy http://127.0.0.1:";
    QTest::newRow("download proxy that refuses") << QStringList{"http_proxy=%closed"} << "direct"
                                                 << "-"
                                                 << "through the proxy http://127.0.0.1:";
    QTest::newRow("wrong credentials") << QStringList{"https_proxy=%badlogin"} << "-"
                                       << "-"
                                       << "through the proxy http://127.0.0.1:";
    // libcurl would leave these proxies out and connect direct, where the run succeeds.
    QTest::newRow("control characters in the check's proxy credentials")
        << QStringList{"https_proxy=%crlf"} << "-"
        << "-"
        << "The proxy setting https_proxy cannot be used";
    QTest::newRow("control characters in the download's proxy credentials")
        << QStringList{"http_proxy=%crlf"} << "direct"
        << "-"
        << "The proxy setting http_proxy cannot be used";
    QTest::newRow("wrong credentials for the download")
        << QStringList{"http_proxy=%badlogin"} << "direct"
        << "-"
        << "through the proxy http://127.0.0.1:";
}

void TestProxies::throughProxy()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, checkVia);
    QFETCH(QString, downloadVia);
    QFETCH(QString, failure);

    const QString used = variables.join(' ');
    if ((used.contains("%http") || used.contains("login")) && !http) {
        QSKIP(qPrintable("no HTTP proxy for this row: " + httpMissing));
    }
    if (used.contains("%socks") && !socks) {
        QSKIP(qPrintable("no SOCKS5 proxy for this row: " + socksMissing));
    }

    HttpTestServer packages;
    QVERIFY(packages.listen());
    const QByteArray body = QByteArray(70000, 'z') + "end";
    packages.setFile("/core.zip", body);
    UpdateTestServer updates;
    QVERIFY(updates.startServer());
    updates.setAnswer(UpdateTestServer::offerAt(packages.url("/core.zip")));

    for (const QString& variable : variables) {
        QString value = variable.mid(variable.indexOf('=') + 1);
        if (http) {
            value.replace("%http", http->url());
            value.replace("%login", httpWithLogin->url(QString(), "velk", secret));
            value.replace("%badlogin", httpWithLogin->url(QString(), "velk", "wrong"));
        }
        if (socks) {
            value.replace("%socksh", socks->url("socks5h"));
            value.replace("%socks", socks->url());
        }
        // Joined, not formatted: arg() would take "%0D" for a place of its own.
        value.replace("%crlf", "http://velk%0D%0AX-Injected:" + QString::fromLatin1(secret) +
                                   "@127.0.0.1:" + QString::number(closedPort));
        value.replace("%closed", QStringLiteral("http://velk:%1@127.0.0.1:%2")
                                     .arg(QString::fromLatin1(secret))
                                     .arg(closedPort));
        qputenv(variable.left(variable.indexOf('=')).toLatin1(), value.toLocal8Bit());
    }
    for (ProxyProcess* proxy : {http.get(), httpWithLogin.get(), socks.get()}) {
        if (proxy != nullptr) {
            proxy->mark();
        }
    }

    Sandbox sandbox;
    sandbox.setClientOutput("<s><q/></s>");
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setServer(QStringLiteral("127.0.0.1"), updates.port());
    VelkUpdaterEngine::Limits limits;
    limits.connectMs = 10000;
    limits.readMs = 10000;
    engine.setLimits(limits);

    const bool checked = engine.checkUpdates();
    if (!failure.isEmpty() && checkVia == "-") {
        QVERIFY(!checked);
        QCOMPARE(prompt.entries.size(), 1);
        const QString text = prompt.entries.at(0).text;
        QVERIFY2(text.contains(failure), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(secret)), qPrintable(text));
        QVERIFY2(!text.contains("internet connection"), qPrintable(text));
        return;
    }
    QVERIFY2(checked, qPrintable(prompt.entries.isEmpty() ? QString() : prompt.entries.at(0).text));
    QCOMPARE(engine.getUpdates().size(), 1);

    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !errors.isEmpty(), 30000);
    if (!failure.isEmpty()) {
        QCOMPARE(errors.count(), 1);
        const QString text = errors.first().at(0).toString();
        QVERIFY2(text.contains(failure), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(secret)), qPrintable(text));
        return;
    }
    QVERIFY2(errors.isEmpty(),
             qPrintable(errors.isEmpty() ? QString() : errors.first().at(0).toString()));
    QCOMPARE(Sandbox::snapshot(engine.getWorkDir()).value(".archives/0.zip"), body);

    // Each proxy's log shows exactly the traffic that was sent through it.
    const QString checkTarget = QStringLiteral("127.0.0.1:%1").arg(updates.port());
    const QString packageUrl = packages.url("/core.zip");
    const QString packageTarget = QStringLiteral("127.0.0.1:%1").arg(packages.port());
    const QString httpLog = http ? http->since() : QString();
    const QString loginLog = httpWithLogin ? httpWithLogin->since() : QString();
    QString socksSeen;
    if (socks) {
        // microsocks writes its line when the connection is made; give the pipe a moment.
        (void)QTest::qWaitFor(
            [&] {
                socksSeen = socks->since();
                return (checkVia != "socks" || socksSeen.contains(checkTarget)) &&
                       (downloadVia != "socks" || socksSeen.contains(packageTarget));
            },
            5000);
    }
    QCOMPARE(httpLog.contains("CONNECT " + checkTarget), checkVia == "http");
    QCOMPARE(loginLog.contains("CONNECT " + checkTarget), checkVia == "login");
    QCOMPARE(httpLog.contains("GET " + packageUrl), downloadVia == "http");
    QCOMPARE(httpLog.contains("HEAD " + packageUrl), downloadVia == "http");
    QCOMPARE(loginLog.contains("GET " + packageUrl), downloadVia == "login");
    QCOMPARE(socksSeen.contains(checkTarget), checkVia == "socks");
    QCOMPARE(socksSeen.contains(packageTarget), downloadVia == "socks");
}

// The size of an update is not asked for when the run would be refused anyway (here: a key file
// that cannot be read). Mended before the download, the run goes on, and its download still
// goes through the proxy the environment names.
void TestProxies::proxyKeptWhenTheEstimateWasSkipped()
{
    if (!http) {
        QSKIP(qPrintable("no HTTP proxy: " + httpMissing));
    }
    HttpTestServer packages;
    QVERIFY(packages.listen());
    const QByteArray body = QByteArray(70000, 'z') + "end";
    packages.setFile("/core.zip", body);
    UpdateTestServer updates;
    QVERIFY(updates.startServer());
    updates.setAnswer(UpdateTestServer::offerAt(packages.url("/core.zip")));
    qputenv("http_proxy", http->url().toLocal8Bit());
    http->mark();

    Sandbox sandbox;
    sandbox.setClientOutput("<s><q/></s>");
    sandbox.writeAppFile("velk-update.pub", "not a key file\n");
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setServer(QStringLiteral("127.0.0.1"), updates.port());
    QVERIFY(engine.checkUpdates());
    QSignalSpy estimated(&engine, &VelkUpdaterEngine::downloadEstimated);
    engine.estimateDownload();
    QVERIFY(!estimated.isEmpty() || estimated.wait(10000));
    QVERIFY(QFile::remove(sandbox.appDir() + "/velk-update.pub"));

    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !errors.isEmpty(), 30000);
    QVERIFY2(errors.isEmpty(),
             qPrintable(errors.isEmpty() ? QString() : errors.first().at(0).toString()));
    QCOMPARE(Sandbox::snapshot(engine.getWorkDir()).value(".archives/0.zip"), body);
    QVERIFY2(http->since().contains("GET " + packages.url("/core.zip")), qPrintable(http->since()));
}

QTEST_GUILESS_MAIN(TestProxies)
#include "tst_proxies.moc"
