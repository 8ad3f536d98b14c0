#include "proxyresolver.h"

#include <QtTest>

// Which proxy the environment names for a transfer, as curl would choose it, and which
// settings are refused before anything is sent.
class TestProxyResolver : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
};

void TestProxyResolver::choice_data()
{
    QTest::addColumn<QStringList>("variables"); // "name=value"
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("stream"); // the update check's TCP stream to the URL's host
    // "direct", the proxy as described (never with credentials), or "error: <part>"
    QTest::addColumn<QString>("expected");

    const QString web = "http://pkg.example.com/a.zip";
    const QString secure = "https://pkg.example.com/a.zip";
    const QString check = "tcp://updates.example.com:443";

    QTest::newRow("nothing set") << QStringList() << web << false << "direct";
    QTest::newRow("http_proxy for http")
        << QStringList{"http_proxy=http://proxy:3128"} << web << false << "http://proxy:3128";
    QTest::newRow("HTTP_PROXY is not read")
        << QStringList{"HTTP_PROXY=http://proxy:3128"} << web << false << "direct";
    QTest::newRow("http_proxy not for https")
        << QStringList{"http_proxy=http://proxy:3128"} << secure << false << "direct";
    QTest::newRow("https_proxy for https")
        << QStringList{"https_proxy=proxy:8080"} << secure << false << "http://proxy:8080";
    QTest::newRow("HTTPS_PROXY when the lower case is unset")
        << QStringList{"HTTPS_PROXY=http://upper:1"} << secure << false << "http://upper:1";
    QTest::newRow("lower case wins")
        << QStringList{"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:1"} << secure
        << false << "http://lower:1";
    QTest::newRow("all_proxy as the fallback")
        << QStringList{"ALL_PROXY=socks5h://socks:1080"} << web << false << "socks5h://socks:1080";
    QTest::newRow("no port: curl's 1080")
        << QStringList{"http_proxy=proxy"} << web << false << "http://proxy:1080";
    QTest::newRow("credentials are used, not shown")
        << QStringList{"http_proxy=http://user:s%40cret@proxy:3128"} << web << false
        << "http://proxy:3128";

    QTest::newRow("check takes https_proxy")
        << QStringList{"http_proxy=http://web:1", "https_proxy=http://tunnel:2"} << check << true
        << "http://tunnel:2";
    QTest::newRow("check ignores http_proxy")
        << QStringList{"http_proxy=http://web:1"} << check << true << "direct";
    QTest::newRow("check through SOCKS5")
        << QStringList{"all_proxy=socks5://socks:1080"} << check << true << "socks5://socks:1080";

    QTest::newRow("no_proxy goes along, libcurl applies it")
        << QStringList{"http_proxy=http://p:1", "NO_PROXY=.example.com, localhost"} << web << false
        << "http://p:1";
    QTest::newRow("https proxy for downloads")
        << QStringList{"https_proxy=https://p:8443"} << secure << false << "https://p:8443";
    QTest::newRow("https proxy not for the check's stream")
        << QStringList{"https_proxy=https://user:pw@hidden-host"} << check << true
        << "error: https_proxy";
    QTest::newRow("no port on an https proxy: 443")
        << QStringList{"all_proxy=https://p"} << web << false << "https://p:443";
    QTest::newRow("unsupported scheme is an error")
        << QStringList{"HTTPS_PROXY=ftp://user:pw@hidden-host:21"} << secure << false
        << "error: HTTPS_PROXY";
    QTest::newRow("garbage is an error, value not repeated")
        << QStringList{"http_proxy=http://user:pw@"} << web << false << "error: http_proxy";
    // libcurl leaves such a proxy out and connects direct.
    QTest::newRow("CR LF in the user name is an error, not a direct connection")
        << QStringList{"http_proxy=http://us%0d%0aer:pw@hidden-host:3128"} << web << false
        << "error: http_proxy";
    QTest::newRow("line feed in the password, for the check")
        << QStringList{"all_proxy=socks5h://user:p%0Aw@hidden-host"} << check << true
        << "error: all_proxy";
    QTest::newRow("DEL in the password")
        << QStringList{"https_proxy=http://user:pw%7F@hidden-host:1"} << secure << false
        << "error: https_proxy";
}

void TestProxyResolver::choice()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, url);
    QFETCH(bool, stream);
    QFETCH(QString, expected);

    QHash<QString, QString> map;
    for (const QString& variable : variables) {
        const int equals = variable.indexOf('=');
        map.insert(variable.left(equals), variable.mid(equals + 1));
    }
    const ProxyResolver environment = ProxyResolver::fromVariables(map);
    const QUrl target(url);
    const ProxyResolver::Choice choice =
        stream ? environment.forStream(target.host(), quint16(target.port(443))) : environment.forUrl(target);

    if (expected.startsWith("error: ")) {
        QVERIFY2(choice.error.contains(expected.mid(7)), qPrintable(choice.error));
        QVERIFY2(!choice.error.contains("pw"), qPrintable(choice.error));
        QVERIFY2(!choice.error.contains("hidden-host"), qPrintable(choice.error));
        QVERIFY(choice.isDirect()); // nothing to connect through, and no fallback either
        return;
    }
    QVERIFY2(choice.error.isEmpty(), qPrintable(choice.error));
    if (expected == "direct") {
        QVERIFY(choice.isDirect());
        return;
    }
    QCOMPARE(ProxyResolver::describe(choice.address), expected);
    // The setting goes to libcurl as it stands, credentials and no_proxy included.
    const QString named = variables.filter(QRegularExpression("^[a-z]+_proxy=", QRegularExpression::CaseInsensitiveOption)).join(' ');
    QVERIFY2(named.contains(choice.address), qPrintable(choice.address));
    QCOMPARE(choice.noProxy, map.value("no_proxy", map.value("NO_PROXY")));
}

QTEST_GUILESS_MAIN(TestProxyResolver)
#include "tst_proxyresolver.moc"
