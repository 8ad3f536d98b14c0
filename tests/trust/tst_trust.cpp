// The trust library alone: version order, the publisher's key file, and package signatures
// made here with libsodium or, when it is installed, with the minisign program itself.

#include "entryindex.h"
#include "minisignsignature.h"
#include "packageverifier.h"
#include "publisherkeys.h"
#include "testsigner.h"
#include "versionorder.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// This is the identity the package rows are checked against; its trusted comment reads
// "velk-package project=velk name=core type=app version=2.4", as the expected messages quote it.
const PackageIdentity core{"velk", "core", "app", "2.4"};

// Builds 70000 bytes from a fixed formula, so every test signs and verifies the same content, and
// offset 12345 used by packageSignature_data lies inside it.
QByteArray packageBytes()
{
    QByteArray data;
    for (int i = 0; i < 70000; ++i) {
        data.append(static_cast<char>(i * 31 + (i >> 8)));
    }
    return data;
}

// A key file that fails to parse only logs a warning and yields no keys, so the failure shows up
// later as a verification reason rather than here.
PublisherKeys keysOf(const QList<TestSigner::Key>& keys)
{
    PublisherKeys parsed;
    QString error;
    if (!PublisherKeys::parse(TestSigner::publicKeyFile(keys), &parsed, &error)) {
        qWarning("%s", qPrintable(error));
    }
    return parsed;
}

// Wraps the bytes in a read-only QBuffer as the device PackageVerifier reads from; the offered
// identity is always core.
bool verifyBytes(const PublisherKeys& keys, const QByteArray& signature, const QByteArray& content,
                 QString* reason)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    return PackageVerifier(keys).verify(core, signature, buffer, reason);
}

// Because the split is on '\n' alone, indices 0 to 3 address the four signature lines, and a final
// empty element left by a trailing newline is kept, so the join restores that newline; index must
// exist in the list.
QByteArray replaceLine(const QByteArray& text, int index, const QByteArray& line)
{
    QList<QByteArray> lines = text.split('\n');
    lines[index] = line;
    return lines.join('\n');
}

} // namespace

class TestTrust : public QObject
{
    Q_OBJECT

private slots:
    void versionOrder_data();
    void versionOrder();
    void keyFile_data();
    void keyFile();
    void packageSignature_data();
    void packageSignature();
    void legacySignatureOfMappedFile();
    void oneCommentForTwoIdentities_data();
    void oneCommentForTwoIdentities();
    void minisignProgram_data();
    void minisignProgram();
    void downgrade_data();
    void downgrade();
};

void TestTrust::versionOrder_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("comparable");
    QTest::addColumn<int>("order");

    QTest::newRow("equal") << QByteArray("2.4") << QByteArray("2.4") << true << 0;
    QTest::newRow("numeric, not textual") << QByteArray("2.10") << QByteArray("2.9") << true << 1;
    QTest::newRow("first part decides") << QByteArray("1.99") << QByteArray("2.0") << true << -1;
    // Equal parts so far, so the version with more parts is newer: "2.0" beats "2".
    QTest::newRow("longer with same prefix is newer")
        << QByteArray("2.0") << QByteArray("2") << true << 1;
    QTest::newRow("shorter is older") << QByteArray("2.4") << QByteArray("2.4.0") << true << -1;
    // Parts compare by numeric value, so "02.004" equals "2.4".
    QTest::newRow("leading zeros") << QByteArray("02.004") << QByteArray("2.4") << true << 0;
    // A part too long for 64 bits still compares by value: the 30-digit second part beats the
    // 20-digit one.
    QTest::newRow("beyond 64 bits") << QByteArray("1.123456789012345678901234567890")
                                    << QByteArray("1.99999999999999999999") << true << 1;
    // Anything other than runs of digits separated by single dots makes the pair incomparable, in
    // both orders.
    QTest::newRow("letters") << QByteArray("2.4-beta") << QByteArray("2.3") << false << 0;
    QTest::newRow("empty") << QByteArray("") << QByteArray("1") << false << 0;
    QTest::newRow("double dot") << QByteArray("1..2") << QByteArray("1") << false << 0;
    QTest::newRow("trailing dot") << QByteArray("1.") << QByteArray("1") << false << 0;
    QTest::newRow("leading dot") << QByteArray("2") << QByteArray(".2") << false << 0;
    QTest::newRow("blank") << QByteArray("2 ") << QByteArray("2") << false << 0;
}

void TestTrust::versionOrder()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, comparable);
    QFETCH(int, order);

    // The start value 7 is outside -1..1, so the following check proves compare leaves the output
    // untouched whenever it returns false.
    int found = 7;
    QCOMPARE(VersionOrder::compare(a, b, &found), comparable);
    QCOMPARE(found, comparable ? order : 7);
    int reverse = 7;
    // Swapping the arguments must negate the order; for example, "2.10" against "2.9" gives 1, and
    // the reverse gives -1.
    QCOMPARE(VersionOrder::compare(b, a, &reverse), comparable);
    QCOMPARE(reverse, comparable ? -order : 7);
}

void TestTrust::keyFile_data()
{
    const TestSigner::Key first = TestSigner::makeKey();
    const TestSigner::Key second = TestSigner::makeKey();
    const QByteArray one = TestSigner::publicKeyFile({first});
    // A minisign public key file has a comment line followed by the base64 key line; index 1 picks
    // that key line.
    const QByteArray keyLine = one.split('\n').at(1);

    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("keys"); // 0: refused
    QTest::addColumn<QString>("error");

    QTest::newRow("one key, as minisign writes it") << one << 1 << QString();
    QTest::newRow("two keys") << TestSigner::publicKeyFile({first, second}) << 2 << QString();
    // The key line alone is accepted, with CR LF line ends and blank lines ignored.
    QTest::newRow("bare key line, CRLF, blank lines")
        << QByteArray("\r\n" + keyLine + "\r\n\r\n") << 1 << QString();
    QTest::newRow("empty file") << QByteArray() << 0 << "it holds no public key";
    QTest::newRow("only a comment")
        << QByteArray("untrusted comment: minisign public key\n") << 0 << "it holds no public key";
    QTest::newRow("not base64") << QByteArray("untrusted comment: x\nnot a key!\n") << 0
                                << "line 2 is not a minisign public key";
    // The first 40 base64 characters decode to fewer bytes than a key needs, so the line is
    // refused.
    QTest::newRow("cut short") << QByteArray(keyLine.left(40)) << 0
                               << "line 1 is not a minisign public key";
    // The decoded key line is two algorithm bytes, the 8-byte id and the 32-byte key; "XX"
    // replaces the algorithm bytes.
    QTest::newRow("other algorithm") << QByteArray("XX" + first.id + first.publicKey).toBase64()
                                     << 0 << "line 1 is not a minisign public key";
    // One bad line refuses the whole file, so the good key before it is not kept either and the
    // key count is 0.
    QTest::newRow("good key, then garbage")
        << QByteArray(one + "trailing words\n") << 0 << "line 3 is not a minisign public key";
    QTest::newRow("a signature, not a key")
        << TestSigner::sign(first, "x", "c") << 0 << "line 2 is not a minisign public key";
}

void TestTrust::keyFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, keys);
    QFETCH(QString, error);

    PublisherKeys parsed;
    QString found;
    // parse succeeds only with at least one key, and on success the error stays empty.
    QCOMPARE(PublisherKeys::parse(text, &parsed, &found), keys > 0);
    QCOMPARE(found, error);
    QCOMPARE(parsed.keys().size(), keys);
    for (const PublisherKeys::Key& key : parsed.keys()) {
        // Each parsed key must hold an 8-byte id and a 32-byte Ed25519 public key.
        QCOMPARE(key.id.size(), 8);
        QCOMPARE(key.publicKey.size(), 32);
    }
}

void TestTrust::packageSignature_data()
{
    const TestSigner::Key publisher = TestSigner::makeKey();
    const TestSigner::Key rotated = TestSigner::makeKey();
    const TestSigner::Key stranger = TestSigner::makeKey();
    const QByteArray content = packageBytes();
    QByteArray changed = content;
    // Flips the lowest bit of a single byte inside the content.
    changed[12345] = static_cast<char>(changed.at(12345) ^ 1);
    const QByteArray comment = TestSigner::packageComment("velk", "core", "app", "2.4");
    const QByteArray good = TestSigner::sign(publisher, content, comment);
    // The legacy algorithm signs the content bytes directly, while the default prehashed one signs
    // their BLAKE2b hash; both must verify.
    const QByteArray legacy =
        TestSigner::sign(publisher, content, comment, TestSigner::Algorithm::Legacy);

    QTest::addColumn<QList<TestSigner::Key>>("keys");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason"); // empty: accepted

    const QList<TestSigner::Key> only{publisher};
    QTest::newRow("prehashed") << only << good << content << QString();
    QTest::newRow("legacy") << only << legacy << content << QString();
    QTest::newRow("empty package, legacy")
        << only << TestSigner::sign(publisher, "", comment, TestSigner::Algorithm::Legacy)
        << QByteArray() << QString();
    // The signing key is listed second, so the verifier must pick the key by its id rather than
    // taking the first one.
    QTest::newRow("second key of two signed")
        << QList<TestSigner::Key>{rotated, publisher} << good << content << QString();

    const QString changedText =
        QStringLiteral("Package core is not what the publisher signed: its content does not "
                       "match the signature");
    QTest::newRow("one byte changed, prehashed") << only << good << changed << changedText;
    QTest::newRow("one byte changed, legacy") << only << legacy << changed << changedText;
    // An appended NUL is reported with the same message as a changed byte.
    QTest::newRow("one byte more") << only << good << QByteArray(content + '\0') << changedText;
    // Same id, other key: the id alone proves nothing.
    TestSigner::Key impostor = stranger;
    impostor.id = publisher.id;
    QTest::newRow("forged key id")
        << only << TestSigner::sign(impostor, content, comment) << content << changedText;
    // An id absent from the key file is named in the reason through idText.
    QTest::newRow("key not in the file")
        << only << TestSigner::sign(stranger, content, comment) << content
        << QStringLiteral("Package core is not signed by the publisher: it was signed with the "
                          "unknown key %1")
               .arg(PublisherKeys::idText(stranger.id));

    // The global signature on the fourth line covers the signature together with the trusted
    // comment, so editing the comment alone is detected as tampering.
    QTest::newRow("trusted comment altered")
        << only
        << replaceLine(good, 2,
                       "trusted comment: " +
                           TestSigner::packageComment("velk", "core", "app", "2.5"))
        << content
        << QStringLiteral("The signature of package core is not valid: its trusted comment was "
                          "altered");
    // A valid signature whose comment names another version is refused with a message of its own,
    // separate from the component mismatch messages.
    QTest::newRow("signed for another version")
        << only
        << TestSigner::sign(publisher, content,
                            TestSigner::packageComment("velk", "core", "app", "2.3"))
        << content << QStringLiteral("Package core was signed for version 2.3, not 2.4");
    QTest::newRow("signed for another name")
        << only
        << TestSigner::sign(publisher, content,
                            TestSigner::packageComment("velk", "emoticons", "app", "2.4"))
        << content
        << QStringLiteral(
               "Package core was signed for the component velk emoticons (app), not velk core "
               "(app)");
    QTest::newRow("signed for another type")
        << only
        << TestSigner::sign(publisher, content,
                            TestSigner::packageComment("velk", "core", "plugin", "2.4"))
        << content
        << QStringLiteral(
               "Package core was signed for the component velk core (plugin), not velk core "
               "(app)");
    QTest::newRow("signed for another project")
        << only
        << TestSigner::sign(publisher, content,
                            TestSigner::packageComment("other", "core", "app", "2.4"))
        << content
        << QStringLiteral("Package core was signed for the component other core (app), not velk "
                          "core (app)");
    // A comment that is not in the package form is quoted in full, next to the comment that was
    // expected.
    QTest::newRow("minisign's own comment")
        << only << TestSigner::sign(publisher, content, "timestamp:1718000000\tfile:core.zip")
        << content
        << QStringLiteral("Package core was signed with the trusted comment "
                          "\"timestamp:1718000000\tfile:core.zip\", not \"velk-package "
                          "project=velk name=core type=app version=2.4\"");
    // The comment is compared byte for byte, so a single trailing blank is enough to refuse it.
    QTest::newRow("comment with a trailing blank")
        << only << TestSigner::sign(publisher, content, comment + " ") << content
        << QStringLiteral("Package core was signed with the trusted comment \"velk-package "
                          "project=velk name=core type=app version=2.4 \", not \"velk-package "
                          "project=velk name=core type=app version=2.4\"");

    const QString unreadable = QStringLiteral("The signature of package core cannot be read: ");
    // Both an empty file and an HTML page fail the first check, the count of four lines.
    QTest::newRow("empty signature file")
        << only << QByteArray() << content << unreadable + "a minisign signature has four lines";
    QTest::newRow("an HTML page") << only << QByteArray("<html>\n<body>Not Found</body>\n</html>\n")
                                  << content << unreadable + "a minisign signature has four lines";
    QTest::newRow("no untrusted comment")
        << only << replaceLine(good, 0, "comment: x") << content
        << unreadable + "the first line is not an untrusted comment";
    QTest::newRow("signature line cut")
        << only << replaceLine(good, 1, good.split('\n').at(1).left(60)) << content
        << unreadable + "the second line is not a minisign signature";
    // The decoded signature line begins with two algorithm bytes; setting the second one to 'X'
    // names an algorithm the parser does not know.
    QByteArray otherAlgorithm = QByteArray::fromBase64(good.split('\n').at(1));
    otherAlgorithm[1] = 'X';
    QTest::newRow("unknown algorithm")
        << only << replaceLine(good, 1, otherAlgorithm.toBase64()) << content
        << unreadable + "the signature algorithm is unknown";
    QTest::newRow("no trusted comment")
        << only << replaceLine(good, 2, "untrusted comment: " + comment) << content
        << unreadable + "the third line is not a trusted comment";
    // An empty fourth line counts as a missing line, while "#####" is a line that is present but
    // not base64.
    QTest::newRow("global signature missing") << only << replaceLine(good, 3, "") << content
                                              << unreadable + "a minisign signature has four lines";
    QTest::newRow("global signature not base64")
        << only << replaceLine(good, 3, "#####") << content
        << unreadable + "the fourth line is not a global signature";
    // CR LF line ends are accepted.
    QTest::newRow("CRLF line ends")
        << only << QByteArray(good).replace("\n", "\r\n") << content << QString();
}

void TestTrust::packageSignature()
{
    QFETCH(QList<TestSigner::Key>, keys);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    QString found;
    // verify must return true exactly when the expected reason is empty; otherwise it must report
    // that reason.
    QCOMPARE(verifyBytes(keysOf(keys), signature, content, &found), reason.isEmpty());
    QCOMPARE(found, reason);
}

// The signed comment joins the fields with their markers; a field that holds another field's
// marker would let the signature of one component pass for another's, so neither is accepted.
void TestTrust::oneCommentForTwoIdentities_data()
{
    // Each list holds project, name, type and version, in that order.
    QTest::addColumn<QByteArrayList>("signedFor"); // project, name, type, version
    QTest::addColumn<QByteArrayList>("offered");
    QTest::newRow("type marker in the name") << QByteArrayList{"velk", "a type=b", "c", "2.4"}
                                             << QByteArrayList{"velk", "a", "b type=c", "2.4"};
    QTest::newRow("name marker in the project")
        << QByteArrayList{"velk name=x", "core", "app", "2.4"}
        << QByteArrayList{"velk", "x name=core", "app", "2.4"};
    QTest::newRow("version marker in the type")
        << QByteArrayList{"velk", "core", "app version=2", "2.4"}
        << QByteArrayList{"velk", "core", "app", "2 version=2.4"};
    // The entry index's comment goes on with " package=" and the package's hash.
    QTest::newRow("package marker in the version")
        << QByteArrayList{"velk", "core", "app", "2.4 package=00"}
        << QByteArrayList{"velk", "core", "app", "2.4 package=00"};
}

void TestTrust::oneCommentForTwoIdentities()
{
    QFETCH(QByteArrayList, signedFor);
    QFETCH(QByteArrayList, offered);
    const PackageIdentity signedIdentity{signedFor[0], signedFor[1], signedFor[2], signedFor[3]};
    const PackageIdentity offeredIdentity{offered[0], offered[1], offered[2], offered[3]};
    // Both identities produce the same comment, which is the collision their refusal guards
    // against.
    QCOMPARE(offeredIdentity.trustedComment(), signedIdentity.trustedComment());

    const TestSigner::Key publisher = TestSigner::makeKey();
    const QByteArray content = packageBytes();
    const QByteArray signature =
        TestSigner::sign(publisher, content, signedIdentity.trustedComment());
    // Each ambiguous identity must be refused both by PackageVerifier and by EntryIndexVerifier,
    // the latter given no keys and an empty index and signature.
    for (const PackageIdentity& identity : {signedIdentity, offeredIdentity}) {
        QVERIFY(!identity.isUnambiguous());
        QBuffer buffer;
        buffer.setData(content);
        buffer.open(QIODevice::ReadOnly);
        QString reason;
        QVERIFY(!PackageVerifier(keysOf({publisher})).verify(identity, signature, buffer, &reason));
        QVERIFY2(reason.contains("holds the marker of another field"), qPrintable(reason));

        EntryIndex index;
        QString indexReason;
        QVERIFY(!EntryIndexVerifier(nullptr).verify(identity, QByteArray(), QByteArray(), &index,
                                                    &indexReason));
        QVERIFY2(indexReason.contains("holds the marker of another field"),
                 qPrintable(indexReason));
    }
    // The ordinary core identity holds no marker, so it is unambiguous.
    QVERIFY(core.isUnambiguous());
}

// A legacy signature covers the whole package; a file is mapped instead of read into memory,
// from where the caller left it.
void TestTrust::legacySignatureOfMappedFile()
{
    const TestSigner::Key publisher = TestSigner::makeKey();
    const QByteArray content = packageBytes();
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("core.zip")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The 4 bytes of "HEAD" come before the content, and the seek puts the file position at the
    // signed bytes, where verification must start.
    file.write("HEAD" + content);
    QVERIFY(file.seek(4));
    QString reason;
    const QByteArray comment = core.trustedComment();
    QVERIFY2(
        PackageVerifier(keysOf({publisher}))
            .verify(core,
                    TestSigner::sign(publisher, content, comment, TestSigner::Algorithm::Legacy),
                    file, &reason),
        qPrintable(reason));
    // From position 0 the "HEAD" prefix is read along with the content, so the same legacy
    // signature must fail.
    QVERIFY(file.seek(0));
    QVERIFY(
        !PackageVerifier(keysOf({publisher}))
             .verify(core,
                     TestSigner::sign(publisher, content, comment, TestSigner::Algorithm::Legacy),
                     file, &reason));
}

void TestTrust::minisignProgram_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("prehashed (default)") << QStringList();
    QTest::newRow("legacy (-l)") << QStringList{QStringLiteral("-l")};
}

// Files written by the real program: key file and signature must read, and verify.
void TestTrust::minisignProgram()
{
    QFETCH(QStringList, options);
    // Without the program on PATH the test is skipped, not failed.
    const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (minisign.isEmpty()) {
        QSKIP("the minisign program is not installed");
    }
    QTemporaryDir dir;
    const QString pub = dir.filePath(QStringLiteral("velk-update.pub"));
    const QString sec = dir.filePath(QStringLiteral("secret.key"));
    const QString package = dir.filePath(QStringLiteral("core.zip"));
    QFile out(package);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(packageBytes());
    out.close();

    // Merged channels put all of the program's output into the warning on failure; closing stdin
    // keeps it from waiting for a password; each call is allowed 30 seconds.
    auto run = [&](const QStringList& arguments) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(minisign, arguments);
        p.closeWriteChannel();
        const bool ok =
            p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok) {
            qWarning("%s", p.readAll().constData());
        }
        return ok;
    };
    // Generates a key pair without a password (-W), writing the public key to pub and the secret
    // key to sec.
    QVERIFY(run({"-G", "-W", "-p", pub, "-s", sec}));
    // Signs the package with core's trusted comment; options adds -l for the legacy form, and the
    // signature is written next to the file with ".minisig" appended.
    QVERIFY(run(QStringList{"-S", "-s", sec, "-m", package, "-t",
                            QString::fromLatin1(core.trustedComment())} +
                options));

    QFile keyFile(pub);
    QFile signatureFile(package + QStringLiteral(".minisig"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly) && signatureFile.open(QIODevice::ReadOnly));
    PublisherKeys keys;
    QString reason;
    QVERIFY2(PublisherKeys::parse(keyFile.readAll(), &keys, &reason), qPrintable(reason));
    const QByteArray signature = signatureFile.readAll();
    MinisignSignature parsed;
    QVERIFY(MinisignSignature::parse(signature, &parsed, &reason));
    // The parsed algorithm must match the option used, prehashed unless -l was given.
    QCOMPARE(parsed.algorithm(), options.isEmpty() ? MinisignSignature::Algorithm::Prehashed
                                                   : MinisignSignature::Algorithm::Legacy);
    QFile content(package);
    QVERIFY(content.open(QIODevice::ReadOnly));
    QVERIFY2(PackageVerifier(keys).verify(core, signature, content, &reason), qPrintable(reason));
}

void TestTrust::downgrade_data()
{
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QString>("reason"); // empty: accepted

    // Compared by numeric parts, 2.3 is older than 2.10, so it is refused.
    QTest::newRow("older") << QByteArray("2.3") << QByteArray("2.10")
                           << "Package core is refused: its version 2.3 is older than the "
                              "installed version 2.10";
    // "2" is older than "2.0", just as versionOrder ranks them.
    QTest::newRow("shorter") << QByteArray("2") << QByteArray("2.0")
                             << "Package core is refused: its version 2 is older than the "
                                "installed version 2.0";
    QTest::newRow("equal") << QByteArray("2.4") << QByteArray("2.4") << QString();
    QTest::newRow("newer") << QByteArray("2.10") << QByteArray("2.9") << QString();
    // The offer is accepted when nothing is installed or when either version cannot be compared.
    QTest::newRow("nothing installed") << QByteArray("2.4") << QByteArray() << QString();
    QTest::newRow("installed is not dotted")
        << QByteArray("1.0") << QByteArray("2.0-rc1") << QString();
    QTest::newRow("offered is not dotted") << QByteArray("beta") << QByteArray("2.0") << QString();
}

void TestTrust::downgrade()
{
    QFETCH(QByteArray, offered);
    QFETCH(QByteArray, installed);
    QFETCH(QString, reason);

    // Only the version differs from core, so the message names core.
    PackageIdentity package = core;
    package.version = offered;
    QString found;
    // checkVersion must succeed exactly when no reason is expected.
    QCOMPARE(PackageVerifier::checkVersion(package, installed, &found), reason.isEmpty());
    QCOMPARE(found, reason);
}

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
