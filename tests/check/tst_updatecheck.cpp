/*
 * Qt Test cases that drive VelkUpdaterEngine through whole update checks. A sandboxed installation
 * supplies the client program whose output holds the query, a local UpdateTestServer plays the
 * update server from a script, and a RecordingPrompt keeps every message shown to the user. Each
 * test builds a CheckFixture, sets the client output and the server's script or answer, and only
 * then calls makeEngine, because makeEngine copies the fixture's environment, state directory and
 * limits into a fresh engine. Results are read back from the engine's update list, the prompt
 * entries, the bytes the server received and, for rollout, the bucket file and run history in a
 * temporary state directory.
 */
#include "recordingprompt.h"
#include "rolloutbucket.h"
#include "runhistory.h"
#include "sandbox.h"
#include "update.h"
#include "updatetestserver.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// Title that every check failure message must carry; clientProgram and failures compare the
// recorded entry's title against it.
const QString checkTitle = QStringLiteral("Check updates");
// Generic text expected when the connection breaks while the answer is still arriving (early
// close, endless answer), unlike the refusal and timeout texts, which name the server and its
// port.
const QString communicationText = QStringLiteral(
    "An error occurred while communicating with the update server. Check your internet "
    "connection.");

// Limits wide enough that a healthy local check never reaches them: 10 s for each phase and 30 s
// for the whole answer. Only tests that lower one field on purpose see a timeout.
VelkUpdaterEngine::Limits quickLimits()
{
    VelkUpdaterEngine::Limits limits;
    limits.clientMs = 10000;
    limits.connectMs = 10000;
    limits.writeMs = 10000;
    limits.readMs = 10000;
    limits.answerTotalMs = 30000;
    return limits;
}

QString field(const std::string& text)
{
    // Builds the QString from an explicit length and as UTF-8, so multi-byte text from Update
    // compares equal to the expected QStrings.
    return QString::fromUtf8(text.data(), int(text.size()));
}

// project|name|type|version|description|copyrights|author|webpage|email|changelog|link|
// critical|timestamp
QString describe(const Update* u)
{
    // Joins the thirteen fields in the order given above with '|', critical as the words true or
    // false and the timestamp in decimal. An Update with only the name n set becomes
    // "|n||||||||||false|0", which is the form the requests rows use.
    return QStringList{field(u->getProject()),
                       field(u->getName()),
                       field(u->getType()),
                       field(u->getVersion()),
                       field(u->getDescription()),
                       field(u->getCopyrights()),
                       field(u->getAuthor()),
                       field(u->getWebpage()),
                       field(u->getEmail()),
                       field(u->getChangelog()),
                       field(u->getLink()),
                       u->isCritical() ? "true" : "false",
                       QString::number(u->getTimestamp())}
        .join(QLatin1Char('|'));
}

QStringList describeAll(const QVector<Update*>& updates)
{
    QStringList result;
    // Keeps the engine's order, so comparing against an expected list also checks the order of the
    // offers.
    for (const Update* u : updates) {
        result << describe(u);
    }
    return result;
}

Update* someUpdate(const char* name)
{
    // A placeholder offer with a given name. failures seeds the engine with two of these to show
    // that a failed check drops an earlier list.
    return new Update("p", name, "app", "1", "", "", "", "", "", "", "http://h/x.zip", false, 0);
}

void makeExecutable(const QString& path, const QByteArray& script)
{
    // A failed QVERIFY here returns only from this helper; the test is already marked failed but
    // the caller goes on.
    QFile f(path);
    // Truncate, so a client that the sandbox already placed at the path is replaced entirely and
    // not partly overwritten.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(script);
    f.close();
    // Adds the owner's execute bits. clientProgram strips them again for the row about a client
    // that cannot be started.
    QVERIFY(f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser));
}

// A client installation, an update server and an engine pointed at it.
struct CheckFixture
{
    // Provides the installation directory, the root for extra directories and the base
    // RunEnvironment; setClientOutput decides what the default client prints.
    Sandbox sandbox;
    // Collects every message the engine shows. Tests check how many entries there are and each
    // entry's kind, title and text.
    RecordingPrompt prompt;
    // Started in the constructor, so port() is already valid when makeEngine points the engine at
    // it.
    UpdateTestServer server;
    // Held by pointer so that makeEngine can replace it between runs and finalQuery can destroy it
    // to close the connection.
    std::unique_ptr<VelkUpdaterEngine> engine;
    // Rollout tests set this to a temporary directory before makeEngine, since it is copied into
    // the environment only there.
    QString userStateDir; // empty: the run keeps no state, as in the sandbox's environment

    CheckFixture() { server.startServer(); }

    // Each call drops any previous engine and builds a new one. The returned reference is valid
    // only until the next makeEngine or finalQuery.
    VelkUpdaterEngine& makeEngine(const VelkUpdaterEngine::Limits& limits = quickLimits(),
                                  const QString& appDir = QString())
    {
        RunEnvironment env = sandbox.environment(&prompt);
        // An empty appDir keeps the sandbox's installation; clientProgram passes a directory with
        // a blank in its name.
        if (!appDir.isEmpty()) {
            env.applicationDirPath = appDir;
        }
        env.userStateDir = userStateDir;
        engine = std::make_unique<VelkUpdaterEngine>(env);
        // Always the loopback address and the fixture server's port; failures calls setServer
        // again afterwards to aim at a refused port.
        engine->setServer(QStringLiteral("127.0.0.1"), server.port());
        engine->setLimits(limits);
        return *engine;
    }

    // Closes the connection and returns every byte the server received on it.
    QByteArray finalQuery()
    {
        // Destroying the engine closes its connection. Only after the server has counted a
        // disconnection does receivedQuery hold everything that was sent.
        engine.reset();
        if (!QTest::qWaitFor([this] { return server.disconnectionCount() >= 1; }, 10000)) {
            // A readable sentinel, so a failed QCOMPARE shows why no query could be read rather
            // than a partial one.
            return "<server never saw the connection close>";
        }
        return server.receivedQuery();
    }
};

// A well-formed answer with no requests. Tests that look only at the query use it so the check
// succeeds without offers.
const QByteArray emptyAnswer = "<?xml version=\"1.0\"?><answer/>";

// One installed component, core 2.0, as the client prints it. The rollout tests also require that
// exactly these bytes are sent.
const QByteArray coreQuery =
    "<s><update><component project='velk' name='core' type='app' version='2.0' /></update></s>";

// An answer offering core 2.1 with the given children added to its request.
QByteArray stagedOffer(const QByteArray& children)
{
    // For example, stagedOffer("<rollout>50</rollout>") offers core 2.1 to half of the buckets,
    // one step above the installed 2.0 in coreQuery.
    return "<?xml version=\"1.0\"?><updates><request project=\"velk\" name=\"core\" "
           "type=\"app\"><version>2.1</version><link>http://h/core.zip</link>" +
           children + "</request></updates>";
}

} // namespace

// Each private slot is one test case; QtTest runs name_data first and then runs name once for each
// row it added.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void queryBlock_data();
    void queryBlock();
    void clientProgram_data();
    void clientProgram();
    void answerDelivery_data();
    void answerDelivery();
    void requests_data();
    void requests();
    void failures_data();
    void failures();
    void installedVersionsFromQuery();
    void rolloutShare_data();
    void rolloutShare();
    void rolloutBucketStaysWithTheInstallation();
};

// Rows for extracting the query: the block runs from the first "<s>" to the last "</s>" inclusive,
// and nothing is sent unless a closing marker follows an opening one.
void TestUpdateCheck::queryBlock_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("onStandardError");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("text around the block") << QByteArray("abc<s><update></update></s>xyz") << false
                                           << QByteArray("<s><update></update></s>");
    // Everything between the outer markers goes out, including " and " and the inner markers.
    QTest::newRow("two blocks: first <s> to last </s>")
        << QByteArray("<s>A</s> and <s>B</s>") << false << QByteArray("<s>A</s> and <s>B</s>");
    QTest::newRow("only a closing marker") << QByteArray("x</s>y") << false << QByteArray();
    // A "</s>" that appears before the only "<s>" does not close it, so nothing is sent.
    QTest::newRow("closing marker only before the opening one")
        << QByteArray("</s> then <s> and no end") << false << QByteArray();
    QTest::newRow("no markers") << QByteArray("nothing to say\n") << false << QByteArray();
    QTest::newRow("no output") << QByteArray() << false << QByteArray();
    // The single Latin-1 byte is expected as its two-byte UTF-8 form, while valid UTF-8 in the
    // next row passes through unchanged.
    QTest::newRow("Latin-1 byte becomes UTF-8")
        << QByteArray("<s>caf\xe9</s>") << false << QByteArray("<s>caf\xc3\xa9</s>");
    QTest::newRow("UTF-8 is sent as it is")
        << QByteArray("<s>rdze\xc5\x84</s>") << false << QByteArray("<s>rdze\xc5\x84</s>");
    // Found by the fuzzer: UTF-8 inside a block that is not well-formed XML.
    QTest::newRow("UTF-8 in an ill-formed block is sent as it is")
        << QByteArray("x<s><component name=\"velame=\"c'core 'type='app'>Spell \xc3\xa9</de"
                      "scriptio\" type=\"te></s>\n)")
        << false
        << QByteArray("<s><component name=\"velame=\"c'core 'type='app'>Spell \xc3\xa9</de"
                      "scriptio\" type=\"te></s>");
    // The explicit length 12 keeps the zero byte in the array. Only "<s>ab" is sent: the cut at
    // the zero byte keeps the opening marker even though no closing marker is left.
    QTest::newRow("zero byte ends the query")
        << QByteArray("<s>ab\0cd</s>", 12) << false << QByteArray("<s>ab");
    // The body replaces the client with a script that writes the same output to standard error, so
    // the block must be found there too.
    QTest::newRow("block on standard error")
        << QByteArray("noise <s>q</s>\n") << true << QByteArray("<s>q</s>");
}

void TestUpdateCheck::queryBlock()
{
    QFETCH(QByteArray, output);
    QFETCH(bool, onStandardError);
    QFETCH(QByteArray, sent);

    CheckFixture f;
    f.sandbox.setClientOutput(output);
    if (onStandardError) {
        // The script reads the file that setClientOutput wrote, one directory above the client,
        // and writes it to standard error.
        makeExecutable(f.sandbox.appDir() + "/velk",
                       "#!/bin/sh\ncat \"$(dirname \"$0\")/../client-output\" >&2\n");
    }
    // Answering at once also covers an answer that arrives while the query is written.
    UpdateTestServer::Script script;
    // OnConnect answers as soon as the connection is accepted, before the engine has finished
    // writing the query.
    script.trigger = UpdateTestServer::Trigger::OnConnect;
    script.answer = emptyAnswer;
    f.server.setScript(script);

    // Even the rows that find no block expect success and no prompt: the connection is still made,
    // and the query sent is empty.
    QVERIFY(f.makeEngine().checkUpdates());
    QCOMPARE(f.finalQuery(), sent);
    QVERIFY(f.prompt.entries.isEmpty());
}

// Rows where the client program is missing, cannot run, fails, hangs or behaves oddly. The failure
// column holds a part of the expected message.
void TestUpdateCheck::clientProgram_data()
{
    QTest::addColumn<QByteArray>("script"); // empty: no client program at all
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("blankInPath");
    QTest::addColumn<int>("clientMs");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("failure"); // part of the message; empty: the check succeeds

    // A client that cannot run is named at once: no wait for the client's time limit, and no
    // blame on the internet connection.
    QTest::newRow("missing client")
        << QByteArray() << false << false << 600000 << QByteArray() << "/velk, which is missing.";
    QTest::newRow("client that cannot be started")
        << QByteArray("#!/bin/sh\nprintf '<s>x</s>'\n") << false << false << 600000 << QByteArray()
        << "/velk could not be started";
    // Only noise on standard error and exit status 3; the message must report that status.
    QTest::newRow("client that fails without a query")
        << QByteArray("#!/bin/sh\necho 'cannot read profile' >&2\nexit 3\n") << true << false
        << 600000 << QByteArray() << "failed: it ended with the exit status 3";
    // The shell sends SIGSEGV to itself through $$, so the client ends by a signal, and the
    // message must say that it crashed.
    QTest::newRow("client that crashes") << QByteArray("#!/bin/sh\nkill -SEGV $$\n") << true
                                         << false << 600000 << QByteArray() << "failed: it crashed";
    // A limit of 300 ms is reported as "1 seconds" in the expected message.
    QTest::newRow("client that hangs without a query")
        << QByteArray("#!/bin/sh\nexec sleep 60\n") << true << false << 300 << QByteArray()
        << "failed: it printed no update query within 1 seconds";
    // A nonzero exit status after the query was printed does not matter: the query is sent and the
    // check succeeds.
    QTest::newRow("client that fails after its query still counts")
        << QByteArray("#!/bin/sh\nprintf '<s>late</s>'\nexit 1\n") << true << false << 10000
        << QByteArray("<s>late</s>") << QString();
    // The script prints only when it receives exactly one argument, -updatequery. The blank in the
    // directory must therefore stay inside the program path and must not split it into extra
    // arguments.
    QTest::newRow("installation path with a blank")
        << QByteArray(
               "#!/bin/sh\n[ \"$1\" = -updatequery ] && [ $# -eq 1 ] && printf '<s>ok</s>'\n")
        << true << true << 10000 << QByteArray("<s>ok</s>") << QString();
    // The client keeps running after it prints. It is stopped at the 1000 ms limit, and what it
    // had already printed is still sent.
    QTest::newRow("client that never ends is cut off and its output used")
        << QByteArray("#!/bin/sh\nprintf '<s>early</s>'\nexec sleep 60\n") << true << false << 1000
        << QByteArray("<s>early</s>") << QString();
    // cat would block forever if standard input stayed open, so the row passes within 10 s only if
    // the client's input is closed.
    QTest::newRow("client that waits for input gets end of input")
        << QByteArray("#!/bin/sh\ncat >/dev/null\nprintf '<s>in</s>'\n") << true << false << 10000
        << QByteArray("<s>in</s>") << QString();
}

void TestUpdateCheck::clientProgram()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);
    QFETCH(bool, blankInPath);
    QFETCH(int, clientMs);
    QFETCH(QByteArray, sent);
    QFETCH(QString, failure);

    CheckFixture f;
    QString appDir = f.sandbox.appDir();
    if (blankInPath) {
        // A directory with a blank under the sandbox root, handed to makeEngine as the
        // installation directory.
        appDir = f.sandbox.root() + "/client dir";
        QVERIFY(QDir().mkpath(appDir));
    }
    // Removes any client already there, so the row with an empty script really has no client
    // program.
    QFile::remove(appDir + "/velk");
    if (!script.isEmpty()) {
        makeExecutable(appDir + "/velk", script);
        if (!executable) {
            // Read and write for the owner only: the file exists but cannot be executed.
            QVERIFY(QFile::setPermissions(appDir + "/velk", QFile::ReadOwner | QFile::WriteOwner));
        }
    }
    UpdateTestServer::Script serverScript;
    serverScript.trigger = UpdateTestServer::Trigger::OnConnect;
    serverScript.answer = emptyAnswer;
    f.server.setScript(serverScript);

    VelkUpdaterEngine::Limits limits = quickLimits();
    limits.clientMs = clientMs;
    VelkUpdaterEngine& engine = f.makeEngine(limits, appDir);
    if (!failure.isEmpty()) {
        // A client failure must give exactly one prompt that names the real cause, does not blame
        // the internet connection, and comes before any connection is made.
        QVERIFY(!engine.checkUpdates());
        QCOMPARE(f.prompt.entries.size(), 1);
        QCOMPARE(f.prompt.entries.at(0).title, checkTitle);
        const QString text = f.prompt.entries.at(0).text;
        QVERIFY2(text.contains(failure), qPrintable(text));
        QVERIFY2(!text.contains("internet connection"), qPrintable(text));
        QCOMPARE(f.server.connectionCount(), 0); // nothing was sent for a client that failed
        return;
    }
    QVERIFY(engine.checkUpdates());
    QCOMPARE(f.finalQuery(), sent);
}

// The same answer delivered in different piece sizes and delays must give the same stored
// description.
void TestUpdateCheck::answerDelivery_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<int>("pieceDelayMs");
    QTest::addColumn<bool>("closeAfterwards");
    QTest::addColumn<QString>("description");

    // With one-byte pieces, the two-byte UTF-8 character is split between reads, and the
    // description must still come out whole.
    const QByteArray doc = "<?xml version=\"1.0\"?><answer><request project=\"p\" name=\"n\" "
                           "type=\"app\"><description>d\xc5\x82ugi</description></request>"
                           "</answer>";
    const QString longText = QString::fromUtf8("d\xc5\x82ugi");
    // A piece size of 0 is used for the rows where the whole answer comes in one read.
    QTest::newRow("whole in one read") << doc << 0 << 0 << false << longText;
    QTest::newRow("pieces of 7 bytes") << doc << 7 << 5 << false << longText;
    QTest::newRow("one byte at a time") << doc << 1 << 0 << false << longText;
    // A server that closes right after a complete answer is not a failure.
    QTest::newRow("complete answer, then the server closes") << doc << 0 << 0 << true << longText;

    // A 200000-byte description arrives in about 49 pieces of 4096 bytes and must be stored in
    // full.
    const QByteArray big = "<answer><request name=\"n\"><description>" + QByteArray(200000, 'x') +
                           "</description></request></answer>";
    QTest::newRow("200 kB in pieces")
        << big << 4096 << 0 << false << QString(200000, QLatin1Char('x'));
    // The declared ISO-8859-1 byte must be stored as its UTF-8 form.
    QTest::newRow("declared Latin-1 is stored as UTF-8")
        << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><answer><request>"
                      "<description>caf\xe9</description></request></answer>")
        << 0 << 0 << false << QString::fromUtf8("caf\xc3\xa9");
}

void TestUpdateCheck::answerDelivery()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, pieceSize);
    QFETCH(int, pieceDelayMs);
    QFETCH(bool, closeAfterwards);
    QFETCH(QString, description);

    CheckFixture f;
    f.sandbox.setClientOutput("<s>query</s>");
    UpdateTestServer::Script script;
    // CloseEarly is combined with a complete answer only for the closeAfterwards row; every other
    // row keeps the connection open after answering.
    script.behaviour = closeAfterwards ? UpdateTestServer::Behaviour::CloseEarly
                                       : UpdateTestServer::Behaviour::Answer;
    script.answer = answer;
    script.pieceSize = pieceSize;
    script.pieceDelayMs = pieceDelayMs;
    f.server.setScript(script);

    VelkUpdaterEngine& engine = f.makeEngine();
    QVERIFY(engine.checkUpdates());
    QVERIFY(f.prompt.entries.isEmpty());
    // Each delivery row holds exactly one request.
    QCOMPARE(engine.getUpdates().size(), 1);
    const std::string& stored = engine.getUpdates().at(0)->getDescription();
    // The description is compared as raw UTF-8 bytes, so a wrong conversion cannot be hidden by a
    // matching QString.
    QCOMPARE(QByteArray(stored.data(), int(stored.size())), description.toUtf8());
    // The query must arrive intact whatever the answer's pacing.
    QCOMPARE(f.server.receivedQuery(), QByteArray("<s>query</s>"));
}

// Rows that check how requests in an answer become offers; body is placed inside <answer>, and
// expected uses the describe format.
void TestUpdateCheck::requests_data()
{
    QTest::addColumn<QByteArray>("body"); // inside <answer>
    QTest::addColumn<QStringList>("expected");

    // Each child maps to its own slot in describe's order, and critical "true" with the timestamp
    // set fill the last two fields.
    QTest::newRow("every field")
        << QByteArray("<request project=\"velk\" name=\"core\" type=\"app\">"
                      "<version>2.1</version><description>Core</description>"
                      "<copyrights>(c) V</copyrights><author>A. U.</author>"
                      "<webpage>http://w</webpage><email>e@w</email>"
                      "<changelog>fixed</changelog><link>http://h/core.zip</link>"
                      "<critical>true</critical><timestamp>1700000000</timestamp></request>")
        << QStringList{"velk|core|app|2.1|Core|(c) V|A. U.|http://w|e@w|fixed|http://h/core.zip|"
                       "true|1700000000"};
    // A request with <latest/> is dropped, and the offers before and after it stay in their order.
    QTest::newRow("order kept, latest skipped without a gap")
        << QByteArray("<request name=\"A\"><version>1</version></request>"
                      "<request name=\"L\"><latest/><version>9</version></request>"
                      "<request name=\"B\"><version>2</version></request>")
        << QStringList{"|A||1||||||||false|0", "|B||2||||||||false|0"};
    // noSuchUpdate and noSuchComponent also drop their request, wherever they stand among its
    // children.
    QTest::newRow("noSuchUpdate and noSuchComponent offer nothing")
        << QByteArray("<request name=\"U\"><noSuchUpdate>why</noSuchUpdate><version>1</version>"
                      "</request><request name=\"C\"><version>1</version><link>l</link>"
                      "<noSuchComponent/></request>")
        << QStringList{};
    // A bare request still counts as an offer with every text empty, critical false and timestamp
    // 0.
    QTest::newRow("no children at all")
        << QByteArray("<request/>") << QStringList{"|||||||||||false|0"};
    // Requests are found inside other elements, in the order they appear in the document.
    QTest::newRow("requests at any depth, in document order")
        << QByteArray("<group><request name=\"deep\"/></group><request name=\"top\"/>")
        << QStringList{"|deep||||||||||false|0", "|top||||||||||false|0"};
    // Only direct children count: the nested version is ignored, the first direct version wins,
    // and changelog joins its nested text into "acd".
    QTest::newRow("direct children only, first wins, nested text included")
        << QByteArray("<request><wrap><version>nested</version></wrap><version>first</version>"
                      "<version>second</version><changelog>a<b>c</b>d</changelog></request>")
        << QStringList{"|||first||||||acd||false|0"};
    // A latest marker inside a wrapper does not drop the request.
    QTest::newRow("skip markers count only as direct children")
        << QByteArray("<request name=\"n\"><wrap><latest/></wrap></request>")
        << QStringList{"|n||||||||||false|0"};
    // Names are case-sensitive and prefix-sensitive: Request and v:request are not requests, and
    // Latest does not drop z.
    QTest::newRow("names compared as written")
        << QByteArray("<Request name=\"x\"/><v:request name=\"y\"/><request name=\"z\">"
                      "<Latest/></request>")
        << QStringList{"|z||||||||||false|0"};
    // Only the exact text "true" sets critical; a capital letter or a leading blank leaves it
    // false.
    QTest::newRow("critical must be exactly true")
        << QByteArray("<request name=\"a\"><critical>True</critical></request>"
                      "<request name=\"b\"><critical> true</critical></request>"
                      "<request name=\"c\"><critical>true</critical></request>")
        << QStringList{"|a||||||||||false|0", "|b||||||||||false|0", "|c||||||||||true|0"};
    // A timestamp must be plain decimal digits whose value fits 32 bits unsigned, with 4294967295
    // the largest. Anything else, including a sign, a blank, hex or overflow, gives 0, while
    // leading zeros of any length are accepted, so 0004294967295 still gives 4294967295.
    QTest::newRow("timestamps")
        << QByteArray("<request name=\"max\"><timestamp>4294967295</timestamp></request>"
                      "<request name=\"over\"><timestamp>4294967296</timestamp></request>"
                      "<request name=\"junk\"><timestamp>12a</timestamp></request>"
                      "<request name=\"empty\"><timestamp></timestamp></request>"
                      "<request name=\"sign\"><timestamp>+5</timestamp></request>"
                      "<request name=\"blank\"><timestamp> 5</timestamp></request>"
                      "<request name=\"hex\"><timestamp>0x10</timestamp></request>"
                      "<request name=\"huge\"><timestamp>99999999999999999999</timestamp>"
                      "</request><request name=\"zeros\"><timestamp>0010</timestamp></request>"
                      "<request name=\"many zeros\"><timestamp>00000000010</timestamp></request>"
                      "<request name=\"zeros and max\"><timestamp>0004294967295</timestamp>"
                      "</request><request name=\"only zeros\"><timestamp>000000000000</timestamp>"
                      "</request>")
        << QStringList{"|max||||||||||false|4294967295",
                       "|over||||||||||false|0",
                       "|junk||||||||||false|0",
                       "|empty||||||||||false|0",
                       "|sign||||||||||false|0",
                       "|blank||||||||||false|0",
                       "|hex||||||||||false|0",
                       "|huge||||||||||false|0",
                       "|zeros||||||||||false|10",
                       "|many zeros||||||||||false|10",
                       "|zeros and max||||||||||false|4294967295",
                       "|only zeros||||||||||false|0"};
    // No request at all gives an empty list, and updatesAvailable then reports false.
    QTest::newRow("no request elements") << QByteArray("<nothing/>") << QStringList{};
    // Texts that are only shown keep their words; a control or a bidirectional character in
    // them shows as a sign. A changelog keeps its lines and tabs.
    QTest::newRow("controls in the texts that are shown")
        << QByteArray("<request project=\"velk\" name=\"core\" type=\"app\">"
                      "<version>2</version><description>Core&#13;\xc2\x9b" "2J</description>"
                      "<copyrights>(c)\x7f V</copyrights><author>A.\xe2\x80\xae U.</author>"
                      "<webpage>http://w&#13;</webpage><email>e@w\xe2\x81\xa6</email>"
                      "<changelog>one&#13;\n\ttwo&#13;three\xd8\x9c</changelog>"
                      "<link>http://h/core.zip</link></request>")
        << QStringList{QStringLiteral("velk|core|app|2|Core\u240d\ufffd" "2J|(c)\u2421 V|"
                                      "A.\ufffd U.|http://w\u240d|e@w\ufffd|one\n\ttwo\u240d"
                                      "three\ufffd|http://h/core.zip|false|0")};
    // The same project, name and type offered 501 times keeps only the first offer, version 1. A
    // different type, or pn with an empty name instead of p with n, is a different component. The
    // total of 503 requests stays under the 1000 bound.
    QTest::newRow("one component offered again and again: the first offer is kept")
        << (QByteArray("<request project=\"p\" name=\"n\" type=\"app\"><version>1</version>"
                       "</request><request project=\"p\" name=\"n\" type=\"plugin\"/>"
                       "<request project=\"pn\" name=\"\" type=\"app\"/>") +
            QByteArray("<request project=\"p\" name=\"n\" type=\"app\"><version>2</version>"
                       "</request>")
                .repeated(500))
        << QStringList{"p|n|app|1||||||||false|0", "p|n|plugin|||||||||false|0",
                       "pn||app|||||||||false|0"};
}

void TestUpdateCheck::requests()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);

    CheckFixture f;
    f.sandbox.setClientOutput("<s>q</s>");
    // The answer always carries an XML declaration, and each row must pass without any prompt.
    f.server.setAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<answer>" + body + "</answer>");
    VelkUpdaterEngine& engine = f.makeEngine();
    QVERIFY(engine.checkUpdates());
    QVERIFY(f.prompt.entries.isEmpty());
    QCOMPARE(describeAll(engine.getUpdates()), expected);
    // updatesAvailable must agree with whether any offer survived.
    QCOMPARE(engine.updatesAvailable(), !expected.isEmpty());
}

// %port in the expected texts is replaced by the port actually used, since the refused row uses a
// different port.
void TestUpdateCheck::failures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("text");

    // A refusal and a server that never answers are told apart, and both name the server.
    QTest::newRow("connection refused")
        << "refused"
        << "The update server 127.0.0.1 (port %port) refused the connection. Please try again "
           "later.";
    // The 200 ms read limit set in the body appears in the message as "1 seconds".
    QTest::newRow("silent server")
        << "silent"
        << "The update server 127.0.0.1 (port %port) accepted the connection but did not answer "
           "within 1 seconds. Please try again later.";
    QTest::newRow("server closes before the document ends") << "early close" << communicationText;
    QTest::newRow("answer that never ends") << "endless" << communicationText;
    // An answer refused by our own bounds is no fault of the connection: the text says what
    // was wrong with it.
    const QString refused =
        QStringLiteral("The update server 127.0.0.1 (port %port) sent an answer that cannot be "
                       "used: %1.");
    // 5000 bytes against a maxAnswerBytes of 4096, which the message shows as 4.0 KiB.
    QTest::newRow("answer over the size bound")
        << "oversize" << refused.arg("it is larger than 4.0 KiB");
    // "<answer><request></answer>" is 26 bytes long, so byte 26 is where the mismatched closing
    // tag ends.
    QTest::newRow("ill-formed answer")
        << "malformed"
        << refused.arg("it is not well-formed XML at byte 26: Opening and ending tag mismatch");
    // The body nests 100000 elements, against a bound of 64.
    QTest::newRow("answer nested beyond the bound")
        << "deep" << refused.arg("its elements are nested more than 64 deep");
    QTest::newRow("entities that expand to gigabytes")
        << "entities"
        << refused.arg("it holds a document type declaration (DTD), which an update answer never "
                       "needs");
    // The body sends 1001 empty requests, one more than the bound.
    QTest::newRow("too many requests")
        << "requests" << refused.arg("it holds more than 1000 requests");
    QTest::newRow("text beyond the bound")
        << "long text"
        << refused.arg("the text of the element changelog is longer than 1048576 "
                       "characters");
    // What the run uses is never changed to be shown: an offer that holds a control is
    // refused, and its name shows harmlessly in the message.
    QTest::newRow("carriage return in a version")
        << "control in version"
        << refused.arg("the offer of core holds a control or bidirectional character in its "
                       "version");
    // The name is shown with U+FFFD in place of the override character, and the check fails
    // instead of offering the update.
    QTest::newRow("right-to-left override in a name")
        << "bidi in name"
        << refused.arg(QStringLiteral("the offer of core\ufffdpiz.exe holds a control or "
                                      "bidirectional character in its name"));
    QTest::newRow("CSI in a link")
        << "control in link"
        << refused.arg("the offer of core holds a control or bidirectional character in its "
                       "link");
}

void TestUpdateCheck::failures()
{
    QFETCH(QString, situation);
    QFETCH(QString, text);

    CheckFixture f;
    f.sandbox.setClientOutput("<s>q</s>");
    VelkUpdaterEngine::Limits limits = quickLimits();
    UpdateTestServer::Script script;
    // The fixture server's port, replaced only in the refused row.
    quint16 port = f.server.port();

    if (situation == "refused") {
        // Listening on port 0 obtains a free port; closing the server right away leaves nothing
        // listening there, so the connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
        closed.close();
    } else if (situation == "silent") {
        script.behaviour = UpdateTestServer::Behaviour::Silent;
        // The silent server accepts but never writes, and a 200 ms read limit makes that a
        // timeout.
        limits.readMs = 200;
    } else if (situation == "early close") {
        script.behaviour = UpdateTestServer::Behaviour::CloseEarly;
        // A partial answer and then a close, so the document never ends.
        script.answer = "<answer><request name=\"a\">";
    } else if (situation == "oversize") {
        // No closing tags are needed: 5000 bytes in pieces of 1000 pass the 4096-byte bound while
        // the answer is still being read.
        script.answer = "<answer><request><changelog>" + QByteArray(5000, 'x');
        script.pieceSize = 1000;
        limits.maxAnswerBytes = 4096;
    } else if (situation == "endless") {
        // The endless answer keeps arriving every 20 ms, so only the 300 ms limit on the whole
        // answer ends it.
        script.behaviour = UpdateTestServer::Behaviour::Endless;
        script.answer = "<answer>";
        script.pieceDelayMs = 20;
        limits.answerTotalMs = 300;
    } else if (situation == "malformed") {
        // The closing tag does not match the open request.
        script.answer = "<answer><request></answer>";
    } else if (situation == "deep") {
        // Well-formed, and it would crash a recursive DOM if nothing stopped it.
        script.answer = QByteArray("<e>").repeated(100000) + QByteArray("</e>").repeated(100000);
    } else if (situation == "entities") {
        // 4000 characters, referred to 250 times in each of four fields: gigabytes once
        // expanded, had the reader taken the declaration.
        QByteArray fields;
        // 4000 characters times 250 references, times four fields, times 50 repeats gives 200
        // million characters if the declaration were used.
        const QByteArray refs = QByteArray("&big;").repeated(250);
        for (const char* field : {"version", "changelog", "link", "description"}) {
            fields += QByteArray("<") + field + '>' + refs + "</" + field + '>';
        }
        script.answer = "<?xml version=\"1.0\"?><!DOCTYPE answer [<!ENTITY big \"" +
                        QByteArray(4000, 'x') + "\">]><answer><request>" + fields.repeated(50) +
                        "</request></answer>";
    } else if (situation == "requests") {
        // 1001 requests, one past the limit of 1000.
        script.answer = "<answer>" + QByteArray("<request/>").repeated(1001) + "</answer>";
    } else if (situation == "long text") {
        // 1024 * 1024 + 1 = 1048577 characters, one past the bound named in the message.
        script.answer = "<answer><request><changelog>" + QByteArray(1024 * 1024 + 1, 'x') +
                        "</changelog></request></answer>";
    } else if (situation == "control in version") {
        // &#13; is a character reference, so the carriage return exists only after parsing.
        script.answer = "<answer><request name=\"core\"><version>2&#13;</version></request>"
                        "</answer>";
    } else if (situation == "bidi in name") {
        script.answer = "<answer><request name=\"core\xe2\x80\xaepiz.exe\"><version>2</version>"
                        "</request></answer>";
    } else if (situation == "control in link") {
        script.answer = "<answer><request name=\"core\"><version>2</version>"
                        "<link>http://h/\xc2\x9b" "2Jcore.zip</link></request></answer>";
    }
    f.server.setScript(script);

    VelkUpdaterEngine& engine = f.makeEngine(limits);
    // Overrides the port set by makeEngine; every row other than refused passes the same port
    // again.
    engine.setServer(QStringLiteral("127.0.0.1"), port);
    // Fills in the placeholder now that the port is known.
    text.replace(QLatin1String("%port"), QString::number(port));
    // An earlier list is gone whatever the outcome.
    engine.adoptUpdates({someUpdate("old1"), someUpdate("old2")});

    // Every failure must give false, an empty list and exactly one Critical prompt whose text
    // matches exactly.
    QVERIFY(!engine.checkUpdates());
    QVERIFY(!engine.updatesAvailable());
    QVERIFY(engine.getUpdates().isEmpty());
    QCOMPARE(f.prompt.entries.size(), 1);
    QCOMPARE(f.prompt.entries.at(0).kind, UserPrompt::Kind::Critical);
    QCOMPARE(f.prompt.entries.at(0).title, checkTitle);
    QCOMPARE(f.prompt.entries.at(0).text, text);
}

// The versions the client reported stay with the engine for the offer; values come back
// unescaped and in UTF-8, the first entry of a component wins.
void TestUpdateCheck::installedVersionsFromQuery()
{
    // The first core entry wins (1.0, not 9), &amp; becomes &, and both the decimal and hex
    // character references become dots, giving 4.1.0. Noise before <s> is ignored.
    CheckFixture f;
    f.sandbox.setClientOutput(
        "noise <s><update><component project='velk' name='core' type='app' version='1.0' />"
        "<component project='velk' name='rdze\xc5\x84' type='plugin' version='2 &amp; 3' />"
        "<component project='velk' name='core' type='app' version='9' />"
        "<component project='velk' name='numbered' type='app' version='4&#46;1&#x2e;0' />"
        "</update></s>");
    UpdateTestServer::Script script;
    script.trigger = UpdateTestServer::Trigger::OnConnect;
    script.answer = emptyAnswer;
    f.server.setScript(script);

    VelkUpdaterEngine& engine = f.makeEngine();
    QVERIFY(engine.checkUpdates());
    const InstalledVersions& installed = engine.getInstalledVersions();
    QCOMPARE(installed.version("velk", "core", "app"), QStringLiteral("1.0"));
    QCOMPARE(installed.version("velk", QString::fromUtf8("rdze\xc5\x84"), "plugin"),
             QStringLiteral("2 & 3"));
    QCOMPARE(installed.version("velk", "numbered", "app"), QStringLiteral("4.1.0"));
    // A component the client did not report is absent, not stored with an empty version.
    QVERIFY(!installed.contains("velk", "other", "app"));
}

// Buckets run from 0 to 9999, and a share of p admits the buckets below p times 100. With 10,
// buckets 0 to 999 are in and 1000 is out; with 50, 4321 is in, and with 40 it is out, because the
// cut falls at 4000.
void TestUpdateCheck::rolloutShare_data()
{
    QTest::addColumn<int>("bucket"); // of 0 to 9999
    QTest::addColumn<QByteArray>("children");
    QTest::addColumn<bool>("offered");
    // With no rollout element, even the highest bucket is offered.
    QTest::newRow("no share: every installation") << 9999 << QByteArray() << true;
    QTest::newRow("100: every installation") << 9999 << QByteArray("<rollout>100</rollout>")
                                             << true;
    QTest::newRow("0: none") << 0 << QByteArray("<rollout>0</rollout>") << false;
    QTest::newRow("10: the lowest bucket") << 0 << QByteArray("<rollout>10</rollout>") << true;
    QTest::newRow("10: the last bucket in") << 999 << QByteArray("<rollout>10</rollout>") << true;
    QTest::newRow("10: the first bucket out") << 1000 << QByteArray("<rollout>10</rollout>")
                                              << false;
    // One installation as the publisher raises the share from 10 to 50 and lowers it again.
    QTest::newRow("raised to 50: now in") << 4321 << QByteArray("<rollout>50</rollout>") << true;
    QTest::newRow("lowered to 40: out again")
        << 4321 << QByteArray("<rollout>40</rollout>") << false;
    QTest::newRow("99: only the last hundred out") << 9900 << QByteArray("<rollout>99</rollout>")
                                                   << false;
    // Blanks around the share are accepted, unlike blanks in a timestamp.
    QTest::newRow("blanks around the share") << 500 << QByteArray("<rollout> 10 </rollout>")
                                             << true;
    // A share that cannot be read, or one above 100, holds the release back instead of offering
    // it.
    QTest::newRow("unreadable share holds back")
        << 0 << QByteArray("<rollout>10.5</rollout>") << false;
    QTest::newRow("share above 100 holds back")
        << 0 << QByteArray("<rollout>1000</rollout>") << false;
    // Critical overrides the share, whichever of the two children comes first.
    QTest::newRow("critical ignores a share of 0")
        << 9999 << QByteArray("<critical>true</critical><rollout>0</rollout>") << true;
    QTest::newRow("critical ignores a small share")
        << 9999 << QByteArray("<rollout>1</rollout><critical>true</critical>") << true;
}

void TestUpdateCheck::rolloutShare()
{
    QFETCH(int, bucket);
    QFETCH(QByteArray, children);
    QFETCH(bool, offered);
    CheckFixture f;
    QTemporaryDir state;
    f.userStateDir = state.path();
    QString error;
    // Writes the bucket for this state directory and installation before any engine runs, so the
    // engine uses it instead of drawing one.
    QVERIFY2(RolloutBucket(state.path(), f.sandbox.appDir()).store(bucket, &error),
             qPrintable(error));
    f.sandbox.setClientOutput(coreQuery);
    f.server.setAnswer(stagedOffer(children));
    // The held-back text names the component and the version offered.
    const QStringList held =
        offered ? QStringList()
                : QStringList{"core 2.1 is being released gradually; this installation is not "
                              "in it yet"};
    // The history says it once, however often the release is found held back.
    for (int run = 0; run < 2; ++run) {
        // A new engine each run shows that the held-back entry is written once and not again when
        // the same release is found held back a second time.
        VelkUpdaterEngine& engine = f.makeEngine();
        QVERIFY(engine.checkUpdates());
        QCOMPARE(engine.updatesAvailable(), offered);
        QCOMPARE(engine.getHeldBack(), held);
        const QStringList lines = RunHistory(state.path()).lines();
        QCOMPARE(lines.size(), held.size());
        if (!offered) {
            // The line reports the installed 2.0 from coreQuery and the offered 2.1 from
            // stagedOffer.
            QVERIFY2(lines[0].endsWith("  core  2.0 -> 2.1  not offered yet: released gradually"),
                     qPrintable(lines[0]));
        }
    }
    // A held-back release is not an error, so no prompt is shown.
    QVERIFY(f.prompt.entries.isEmpty());
}

// The bucket is drawn once per installation and kept outside it: the same at every check and
// after the installation's files change, another for another installation, owner-only, and
// never part of what is sent.
void TestUpdateCheck::rolloutBucketStaysWithTheInstallation()
{
    // One state directory shared by three installations, so each must get its own bucket file in
    // it.
    QTemporaryDir state;
    QSet<QByteArray> records;
    for (int i = 0; i < 3; ++i) {
        // A new fixture each time means a new sandbox and so a different installation directory.
        CheckFixture f;
        f.userStateDir = state.path();
        // The noise around the block must be dropped, so that exactly coreQuery is sent.
        f.sandbox.setClientOutput("noise " + coreQuery + " noise");
        f.server.setAnswer(stagedOffer("<rollout>50</rollout>"));
        const RolloutBucket place(state.path(), f.sandbox.appDir());
        // No bucket file exists before the first check, so the engine has to draw one itself.
        QVERIFY(!QFile::exists(place.file()));
        bool firstOffered = false;
        QByteArray record;
        for (int run = 0; run < 3; ++run) {
            // finalQuery at the end of each run destroys the engine, so every run reads the bucket
            // back with a fresh engine.
            VelkUpdaterEngine& engine = f.makeEngine();
            QVERIFY(engine.checkUpdates());
            QFile file(place.file());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray now = file.readAll();
            // The first run fixes the reference contents and offer decision that the later runs
            // must repeat.
            if (run == 0) {
                firstOffered = engine.updatesAvailable();
                record = now;
            }
            QCOMPARE(engine.updatesAvailable(), firstOffered);
            QCOMPARE(now, record);
            // Only read and write bits for the owner or user may be set on the bucket file.
            QCOMPARE(file.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                            QFile::WriteUser),
                     QFile::Permissions());
            // Exactly the client's query went out, nothing added.
            QCOMPARE(f.finalQuery(), coreQuery);
            // An update replaces the installation's files; the bucket lies elsewhere.
            f.sandbox.writeAppFile("lib/libvelkcore.so", "core " + QByteArray::number(run));
        }
        QString error;
        const int bucket = place.bucket(&error);
        QVERIFY2(bucket >= 0 && bucket < RolloutBucket::buckets, qPrintable(error));
        // At a share of 50 the cut falls at bucket 5000, so being offered must agree with bucket <
        // 5000.
        QCOMPARE(firstOffered, bucket < 5000);
        records.insert(QByteArray::number(bucket));
    }
    // One bucket file for each of the three installations.
    QCOMPARE(QDir(state.path() + "/rollout").entryList(QDir::Files).size(), 3);
    // Three draws of 10000 all equal: one chance in 10^8.
    QVERIFY(records.size() > 1);
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
