// The engine's download with publisher signatures: the key file in the application directory,
// the .minisig beside each package on a loopback HTTP server, downgrades against the installed
// versions. Signatures are made here with libsodium.

#include "httptestserver.h"
#include "installedversions.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "signaturefetch.h"
#include "testsigner.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

// Registers the server's resource type with Qt's meta-type system so that it can be a column in
// QTest data tables, as signatures_data() uses it for the signature served at /core.zip.minisig.
Q_DECLARE_METATYPE(HttpTestServer::Resource)

namespace {

// Builds the same bytes on every call with the same arguments, so a signature made from one call
// matches a package served from another. Byte i is seed + 13*i + i/128, wrapped to a char. For
// seed 'c', byte 1 is 'c'+13 and byte 128 is 'c'+1664+1, so neighbouring bytes differ and the
// pattern shifts every 128 bytes.
QByteArray patterned(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + i * 13 + (i >> 7));
    }
    return data;
}

// The same keys for every row of a run, so that data rows can carry finished texts.
const TestSigner::Key& publisher()
{
    // Made once on first use, so every data row and every test function signs with and lists the
    // same publisher key.
    static const TestSigner::Key key = TestSigner::makeKey();
    return key;
}
const TestSigner::Key& stranger()
{
    // A second key, made independently of publisher(). Only the "second of two keys signed" row
    // lists it in a key file, and only the "key not in the key file" row signs with it.
    static const TestSigner::Key key = TestSigner::makeKey();
    return key;
}

// Built at namespace scope so data rows and test bodies share the identical 40000-byte package.
// signatures() changes only a copy of it.
const QByteArray coreContent = patterned(40000, 'c');

// Signs coreContent with the publisher key and a comment naming project velk, component core, type
// app and the given version. The defaults match what Run::offer offers by default, so the default
// result verifies. "2.3" yields the wrong-version row and Algorithm::Legacy yields the legacy row.
QByteArray coreSignature(const QByteArray& version = "2.4",
                         TestSigner::Algorithm algorithm = TestSigner::Algorithm::Prehashed)
{
    return TestSigner::sign(publisher(), coreContent,
                            TestSigner::packageComment("velk", "core", "app", version), algorithm);
}

// One engine in a sandbox, offered packages on a loopback server.
struct Run
{
    // Members are built in declaration order: sandbox and prompt exist before engine takes an
    // environment pointing at prompt, and the four spies come after the engine whose signals they
    // record. The server listens before any offer(), which builds its links from http.url().
    Run()
        : engine(sandbox.environment(&prompt)),
          finished(&engine, &VelkUpdaterEngine::downloadFinished),
          errors(&engine, &VelkUpdaterEngine::error),
          unverified(&engine, &VelkUpdaterEngine::packagesUnverified),
          verified(&engine, &VelkUpdaterEngine::packageVerified)
    {
        http.listen();
    }

    // Makes one Update per name, linking to /<name>.zip on the loopback server at the given
    // version, and hands the whole list to the engine. For example, {"core", "emoticons"} offers
    // /core.zip and /emoticons.zip, both at 2.4.
    void offer(const QList<QByteArray>& names, const QByteArray& version = "2.4")
    {
        QVector<Update*> list;
        for (const QByteArray& name : names) {
            list.append(new Update(
                "velk", name.toStdString(), "app", version.toStdString(), "", "", "", "", "", "",
                http.url("/" + QString::fromLatin1(name) + ".zip").toLatin1().toStdString(), false,
                0));
        }
        engine.adoptUpdates(list);
    }

    // Creates velk-update.pub in the application directory, the path keyPath() returns. Empty text
    // still creates the file, which is the "empty key file" row, not the "none" case.
    void writeKeyFile(const QByteArray& text)
    {
        sandbox.writeAppFile(QStringLiteral("velk-update.pub"), text);
    }

    // Starts the download and waits up to 20 seconds for either downloadFinished or error. It
    // returns false on timeout, so the QVERIFY around it fails instead of the checks reading empty
    // spies.
    bool download()
    {
        engine.beginDownload();
        return QTest::qWaitFor([this] { return !finished.isEmpty() || !errors.isEmpty(); }, 20000);
    }

    // The message of the most recent error signal, or an empty string if none was emitted.
    QString error() const { return errors.isEmpty() ? QString() : errors.last().at(0).toString(); }
    // Names carried by packageVerified, in the order the engine emitted them.
    QStringList verifiedNames() const
    {
        QStringList names;
        for (const auto& args : verified) {
            names << args.at(0).toString();
        }
        return names;
    }
    QString keyPath() const { return sandbox.appDir() + QStringLiteral("/velk-update.pub"); }

    Sandbox sandbox;
    RecordingPrompt prompt;
    HttpTestServer http;
    VelkUpdaterEngine engine;
    QSignalSpy finished;
    QSignalSpy errors;
    QSignalSpy unverified;
    QSignalSpy verified;
};

} // namespace

class TestVerifiedDownload : public QObject
{
    Q_OBJECT

private slots:
    void signatureAddress_data();
    void signatureAddress();
    void initTestCase();
    void signatures_data();
    void signatures();
    void keyFiles_data();
    void keyFiles();
    void secondPackageRefused();
    void downgrades_data();
    void downgrades();
    void signatureTransferFails();
    void cancelWhileFetchingSignatures();
    void installedVersionsFromQuery_data();
    void installedVersionsFromQuery();
};

void TestVerifiedDownload::initTestCase()
{
    // Clears every proxy variable, in both cases, so no proxy taken from the environment sits
    // between the engine and the loopback server and changes the request log or the error texts
    // checked below.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        qunsetenv(name);
    }
}

void TestVerifiedDownload::signatures_data()
{
    QTest::addColumn<QByteArray>("keyFile");
    QTest::addColumn<HttpTestServer::Resource>("signature"); // at /core.zip.minisig
    QTest::addColumn<QByteArray>("served");                  // the package at /core.zip
    QTest::addColumn<QString>("error");                      // empty: downloadFinished

    // A key file listing only the publisher, shared by every row except the two-key row.
    const QByteArray keys = TestSigner::publicKeyFile({publisher()});
    HttpTestServer::Resource good;
    // A signature by the publisher for core 2.4 of type app, prehashed. It is the one the engine
    // should accept.
    good.body = coreSignature();
    auto signature = [](const QByteArray& body) {
        HttpTestServer::Resource r;
        r.body = body;
        return r;
    };

    QTest::newRow("prehashed") << keys << good << coreContent << QString();
    QTest::newRow("legacy") << keys
                            << signature(coreSignature("2.4", TestSigner::Algorithm::Legacy))
                            << coreContent << QString();
    QTest::newRow("second of two keys signed")
        << TestSigner::publicKeyFile({stranger(), publisher()}) << good << coreContent << QString();
    HttpTestServer::Resource moved;
    // The signature address answers with a redirect to a path that signatures() serves with the
    // good signature, so this row passes only if the engine follows the redirect.
    moved.redirectTo = QStringLiteral("/signatures/core.zip.minisig");
    QTest::newRow("signature moved") << keys << moved << coreContent << QString();

    QByteArray changed = coreContent;
    // Changes a single byte in the middle of the package, keeping its length, so only the content
    // check can tell.
    changed[20000] = static_cast<char>(changed.at(20000) + 1);
    QTest::newRow("one byte of the package changed")
        << keys << good << changed
        << "Package core is not what the publisher signed: its content does not match the "
           "signature";
    // Signed by the stranger while the key file lists only the publisher. The message names the
    // signing key through PublisherKeys::idText.
    QTest::newRow("key not in the key file")
        << keys
        << signature(TestSigner::sign(stranger(), coreContent,
                                      TestSigner::packageComment("velk", "core", "app", "2.4")))
        << coreContent
        << "Package core is not signed by the publisher: it was signed with the unknown key " +
               PublisherKeys::idText(stranger().id);
    QTest::newRow("signed for another version")
        << keys << signature(coreSignature("2.3")) << coreContent
        << "Package core was signed for version 2.3, not 2.4";
    QTest::newRow("signed as a plug-in")
        << keys
        << signature(TestSigner::sign(publisher(), coreContent,
                                      TestSigner::packageComment("velk", "core", "plugin", "2.4")))
        << coreContent
        << "Package core was signed for the component velk core (plugin), not velk core (app)";
    HttpTestServer::Resource missing;
    missing.status = 404;
    missing.body = "<html>no such file</html>";
    // A 404 with an HTML body. The message names the status and the full signature address, whose
    // base is filled into %1 by signatures().
    QTest::newRow("no signature (404)")
        << keys << missing << coreContent
        << "Package core is not signed by the publisher: the server answered 404 Not Found for "
           "%1/core.zip.minisig";
    QTest::newRow("malformed signature file")
        << keys << signature("untrusted comment: hello\nnot base64\n") << coreContent
        << "The signature of package core cannot be read: a minisign signature has four lines";
    // The good signature plus 9000 newlines is over 8192 bytes, so the row expects a size refusal
    // rather than a parse error.
    QTest::newRow("signature file too large")
        << keys << signature(good.body + QByteArray(9000, '\n')) << coreContent
        << "The signature of package core cannot be read: %1/core.zip.minisig is larger than 8.0 "
           "KiB";
}

void TestVerifiedDownload::signatures()
{
    QFETCH(QByteArray, keyFile);
    QFETCH(HttpTestServer::Resource, signature);
    QFETCH(QByteArray, served);
    QFETCH(QString, error);

    // A fresh Run per row, so sandbox, server log and spies carry nothing over from the row
    // before.
    Run run;
    run.writeKeyFile(keyFile);
    run.offer({"core"});
    run.http.setFile("/core.zip", served);
    run.http.setResource("/core.zip.minisig", signature);
    // The redirect target is served in every row, but only the "signature moved" row asks for it.
    run.http.setFile("/signatures/core.zip.minisig", coreSignature());

    QVERIFY(run.download());

    // With a key file present, neither success nor refusal warns that packages are unverified or
    // asks the prompt anything.
    QCOMPARE(run.unverified.count(), 0);
    QVERIFY(run.prompt.entries.isEmpty());
    const QStringList gets = run.http.targets("GET");
    // The package is fetched before its signature. Only the first two GETs are compared because
    // the redirect row has a third, for the redirect target.
    QCOMPARE(gets.mid(0, 2), (QStringList{"/core.zip", "/core.zip.minisig"}));
    if (error.isEmpty()) {
        QCOMPARE(run.error(), QString());
        QCOMPARE(run.finished.count(), 1);
        QCOMPARE(run.verifiedNames(), QStringList{"core"});
        QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Idle);
        // The accepted package is kept as .archives/0.zip in the work directory, byte for byte as
        // served.
        QCOMPARE(Sandbox::snapshot(run.engine.getWorkDir()).value(".archives/0.zip"), served);
        return;
    }
    // Rows with %1 get the server's base address, which is only known once the server listens.
    QCOMPARE(run.error(), error.contains("%1") ? error.arg(run.http.url(QString())) : error);
    QCOMPARE(run.errors.count(), 1);
    QCOMPARE(run.finished.count(), 0);
    QVERIFY(run.verifiedNames().isEmpty());
    // A refusal sets the verification-failed flag. A transfer failure leaves it clear (see
    // signatureTransferFails).
    QVERIFY(run.engine.isVerificationFailed());
    // Nothing of the refused download stays.
    QCOMPARE(Sandbox::snapshot(run.engine.getWorkDir()), (QMap<QString, QByteArray>()));
}

void TestVerifiedDownload::keyFiles_data()
{
    QTest::addColumn<QString>("kind"); // "none", "text", "directory", "dangling link"
    QTest::addColumn<QByteArray>("text");
    // The two unreadable rows end in ": " because the system's reason follows and varies, so
    // keyFiles() compares them with startsWith.
    QTest::addColumn<QString>("error"); // %1: the key file; empty: downloaded unverified

    QTest::newRow("no key file: unverified") << "none" << QByteArray() << QString();
    QTest::newRow("malformed key file")
        << "text" << QByteArray("untrusted comment: minisign public key\nRWQ-not-a-key\n")
        << "The publisher key file %1 is not valid: line 2 is not a minisign public key";
    // An existing but empty file is refused, while a missing file means downloading unverified.
    QTest::newRow("empty key file")
        << "text" << QByteArray()
        << "The publisher key file %1 is not valid: it holds no public key";
    // 70000 bytes is over the 65536-byte limit. The text is only newlines, so the size check alone
    // decides.
    QTest::newRow("key file too large")
        << "text" << QByteArray(70000, '\n')
        << "The publisher key file %1 is not valid: it is larger than 64.0 KiB";
    // A directory stands at the key file path: the path exists but cannot be read as a file.
    QTest::newRow("unreadable key file")
        << "directory" << QByteArray() << "The publisher key file %1 cannot be read: ";
    // A link to a file that does not exist is reported as unreadable, not as a missing key file,
    // so it never leads to an unverified download.
    QTest::newRow("key file is a dangling link")
        << "dangling link" << QByteArray() << "The publisher key file %1 cannot be read: ";
}

void TestVerifiedDownload::keyFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    Run run;
    run.offer({"core"});
    run.http.setFile("/core.zip", coreContent);
    // The signature is served in every row, so the unverified row can show that the engine did not
    // ask for it.
    run.http.setFile("/core.zip.minisig", coreSignature());
    if (kind == "text") {
        run.writeKeyFile(text);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkpath(run.keyPath()));
    } else if (kind == "dangling link") {
        QVERIFY(QFile::link(run.sandbox.root() + "/nowhere.pub", run.keyPath()));
    }

    QVERIFY(run.download());

    if (error.isEmpty()) {
        // Downloaded as before, with one warning and no signature asked for.
        QCOMPARE(run.finished.count(), 1);
        QCOMPARE(run.unverified.count(), 1);
        QCOMPARE(run.unverified.first().at(0).toString(),
                 "Packages are not verified: there is no publisher key file " + run.keyPath());
        // Only the package is requested: without a key file no .minisig is fetched.
        QCOMPARE(run.http.targets("GET"), QStringList{"/core.zip"});
        QVERIFY(!run.engine.isVerificationFailed());
        return;
    }
    // An unusable key file is never a reason to go unverified: nothing is fetched at all.
    QVERIFY2(run.error().startsWith(error.arg(run.keyPath())), qPrintable(run.error()));
    QCOMPARE(run.unverified.count(), 0);
    QCOMPARE(run.finished.count(), 0);
    QVERIFY(run.engine.isVerificationFailed());
    // The key file is read before any request, so a bad one leaves the server log empty.
    QVERIFY(run.http.log().isEmpty());
}

// All packages are checked before any is given to the installer: a bad second one leaves
// nothing at all, the good first one included.
void TestVerifiedDownload::secondPackageRefused()
{
    Run run;
    run.writeKeyFile(TestSigner::publicKeyFile({publisher()}));
    run.offer({"core", "emoticons"});
    const QByteArray emoticons = patterned(5000, 'e');
    run.http.setFile("/core.zip", coreContent);
    run.http.setFile("/core.zip.minisig", coreSignature());
    // The emoticons signature covers the 5000 patterned bytes, while the server appends one byte
    // to what it serves.
    run.http.setFile("/emoticons.zip", emoticons + "x"); // one byte more than was signed
    run.http.setFile(
        "/emoticons.zip.minisig",
        TestSigner::sign(publisher(), emoticons,
                         TestSigner::packageComment("velk", "emoticons", "app", "2.4")));

    QVERIFY(run.download());

    QCOMPARE(run.error(), QStringLiteral("Package emoticons is not what the publisher signed: its "
                                         "content does not match the signature"));
    QCOMPARE(run.finished.count(), 0);
    // Both packages are downloaded before either signature is fetched, and signatures are fetched
    // in the order of the packages.
    QCOMPARE(run.http.targets("GET"), (QStringList{"/core.zip", "/emoticons.zip",
                                                   "/core.zip.minisig", "/emoticons.zip.minisig"}));
    // core passed and was announced before emoticons failed, yet the empty work directory below
    // shows it was dropped with the rest.
    QCOMPARE(run.verifiedNames(), QStringList{"core"});
    QCOMPARE(Sandbox::snapshot(run.engine.getWorkDir()), (QMap<QString, QByteArray>()));
}

void TestVerifiedDownload::downgrades_data()
{
    QTest::addColumn<bool>("keyFile");
    QTest::addColumn<QByteArray>("installed"); // null: the query does not name core
    QTest::addColumn<QString>("error");        // empty: downloaded

    const QString older = QStringLiteral(
        "Package core is refused: its version 2.4 is older than the installed version 2.10");
    QTest::newRow("older, with key file") << true << QByteArray("2.10") << older;
    // A downgrade is refused even without a key file, when packages would otherwise download
    // unverified.
    QTest::newRow("older, without key file") << false << QByteArray("2.10") << older;
    QTest::newRow("same version") << true << QByteArray("2.4") << QString();
    // 2.3.9 is installed: the second parts are 3 against 4, so the offered 2.4 is newer, and the
    // third part is never reached.
    QTest::newRow("newer") << true << QByteArray("2.3.9") << QString();
    QTest::newRow("not installed") << true << QByteArray() << QString();
    // "3.0-beta" is not dotted numbers, so no downgrade is found and the package downloads, here
    // unverified since there is no key file.
    QTest::newRow("installed version not dotted") << false << QByteArray("3.0-beta") << QString();
}

void TestVerifiedDownload::downgrades()
{
    QFETCH(bool, keyFile);
    QFETCH(QByteArray, installed);
    QFETCH(QString, error);

    Run run;
    if (keyFile) {
        run.writeKeyFile(TestSigner::publicKeyFile({publisher()}));
    }
    run.offer({"core"});
    run.http.setFile("/core.zip", coreContent);
    run.http.setFile("/core.zip.minisig", coreSignature());
    InstalledVersions versions;
    versions.set("velk", "emoticons", "app", "9.0"); // another component is no reason
    if (!installed.isNull()) {
        versions.set("velk", "core", "app", installed);
    }
    // The versions are handed over before beginDownload, since the refusal comes before any
    // request.
    run.engine.setInstalledVersions(versions);

    QVERIFY(run.download());

    QCOMPARE(run.error(), error);
    QCOMPARE(run.finished.count(), error.isEmpty() ? 1 : 0);
    QCOMPARE(run.engine.isVerificationFailed(), !error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY(run.http.log().isEmpty()); // refused before any traffic
    }
}

// A signature that cannot be fetched is a download failure, not a verdict on the package; the
// packages are dropped all the same.
void TestVerifiedDownload::signatureTransferFails()
{
    Run run;
    run.writeKeyFile(TestSigner::publicKeyFile({publisher()}));
    run.offer({"core"});
    run.http.setFile("/core.zip", coreContent);
    HttpTestServer::Resource cut;
    cut.body = coreSignature();
    // The server stops after the first 40 bytes of the signature, so the transfer fails partway
    // rather than with an HTTP status.
    cut.cutAfter = 40;
    run.http.setResource("/core.zip.minisig", cut);

    QVERIFY(run.download());

    // The message names the full signature address and is followed by the transfer's own reason,
    // so only its beginning is compared.
    QVERIFY2(run.error().startsWith("The signature of package core cannot be downloaded from " +
                                    run.http.url("/core.zip.minisig") + ": "),
             qPrintable(run.error()));
    // A failed transfer is not a verdict, so the verification-failed flag stays clear even though
    // nothing is kept.
    QVERIFY(!run.engine.isVerificationFailed());
    QCOMPARE(run.finished.count(), 0);
    QCOMPARE(Sandbox::snapshot(run.engine.getWorkDir()), (QMap<QString, QByteArray>()));
}

void TestVerifiedDownload::cancelWhileFetchingSignatures()
{
    Run run;
    run.writeKeyFile(TestSigner::publicKeyFile({publisher()}));
    run.offer({"core"});
    run.http.setFile("/core.zip", coreContent);
    run.http.setFile("/core.zip.minisig", coreSignature());
    // Once the signature request arrives, the server is set to hold its answers, so the engine is
    // still waiting for the signature when abortDownload runs.
    connect(&run.http, &HttpTestServer::requestReceived, this, [&](const QString& entry) {
        if (entry == QLatin1String("GET /core.zip.minisig")) {
            run.http.setHolding(true);
        }
    });
    run.engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(run.http.targets("GET").contains("/core.zip.minisig"), 20000);
    run.engine.abortDownload();
    // Releasing the hold lets the held answer go out after the abort. The 200 ms wait gives it
    // time to reach the engine.
    run.http.setHolding(false);
    QTest::qWait(200); // a late answer must not revive the run

    // An abort ends in the Aborted state with neither downloadFinished nor error emitted.
    QCOMPARE(run.engine.getState(), VelkUpdaterEngine::Aborted);
    QCOMPARE(run.finished.count(), 0);
    QCOMPARE(run.errors.count(), 0);
}

void TestVerifiedDownload::installedVersionsFromQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("version"); // null: not named

    // Single-quoted attributes with two components, core as app and smileys as plugin.
    const QByteArray two = "<s><update><component project='velk' name='core' type='app' "
                           "version='2.4' /><component project='velk' name='smileys' "
                           "type='plugin' version='1.1' /></update></s>";
    QTest::newRow("as the client writes it") << two << QByteArray("core") << QByteArray("2.4");
    // Changing smileys' type to app lets versionOf(..., "app") find the second component.
    QTest::newRow("second component") << QByteArray(two).replace("'plugin'", "'app'")
                                      << QByteArray("smileys") << QByteArray("1.1");
    QTest::newRow("not named") << two << QByteArray("emoticons") << QByteArray();
    // The apostrophe inside a single-quoted value is not well-formed XML, yet the row expects the
    // name it's and version 3.0 to be read.
    QTest::newRow("apostrophe inside a value")
        << QByteArray("<s><update><component project='velk' name='it's' type='app' "
                      "version='3.0' /></update></s>")
        << QByteArray("it's") << QByteArray("3.0");
    // The &amp; entity is decoded, so the name matched is a&b, and double quotes work like single
    // ones.
    QTest::newRow("escaped values, double quotes")
        << QByteArray("<s><update><component project=\"velk\" name=\"a&amp;b\" type=\"app\" "
                      "version=\"1.2\"/></update></s>")
        << QByteArray("a&b") << QByteArray("1.2");
    // When a component is named twice, the first entry's version is returned.
    QTest::newRow("first of two wins")
        << QByteArray("<s><update><component project='velk' name='core' type='app' "
                      "version='1.0' /><component project='velk' name='core' type='app' "
                      "version='9.0' /></update></s>")
        << QByteArray("core") << QByteArray("1.0");
    // The first 60 bytes end just after "type='app' " of the first component, before its version
    // attribute, so core is not found.
    QTest::newRow("cut short") << two.left(60) << QByteArray("core") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray("core") << QByteArray();
}

void TestVerifiedDownload::installedVersionsFromQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, version);

    const QByteArray found = InstalledVersions::fromQuery(query).versionOf("velk", name, "app");
    QCOMPARE(found, version);
    // QByteArray equality treats null and empty as equal, so a separate null check tells "not
    // named" apart from an empty version.
    QCOMPARE(found.isNull(), version.isNull());
}

// The signature lies beside the package: its address is the link's, escapes kept as they are.
void TestVerifiedDownload::signatureAddress_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "https://h/p/core.zip"
                           << "https://h/p/core.zip.minisig";
    QTest::newRow("escaped blank") << "https://h/a%20b.zip"
                                   << "https://h/a%20b.zip.minisig";
    // ".minisig" goes onto the path before the query, and %2F stays escaped instead of becoming a
    // second slash.
    QTest::newRow("escaped slash and a query") << "http://h:8080/a%2Fb.zip?t=1"
                                               << "http://h:8080/a%2Fb.zip.minisig?t=1";
}

void TestVerifiedDownload::signatureAddress()
{
    QFETCH(QString, link);
    QFETCH(QString, expected);
    const QUrl url = SignatureFetch::signatureUrl(QUrl(link));
    // toEncoded gives the address with its percent-escapes, which is the form compared against
    // expected.
    QCOMPARE(QString::fromLatin1(url.toEncoded()), expected);
}

QTEST_GUILESS_MAIN(TestVerifiedDownload)
#include "tst_verifieddownload.moc"
