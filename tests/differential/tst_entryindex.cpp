// The entry index as the updater reads it: strict parsing, and the checks that bind it to one
// package and to the publisher's key.

#include "contenthash.h"
#include "entryindex.h"
#include "testsigner.h"

#include <QtTest>

namespace {

// Tests the entry index's text form: that it reads back what it writes, that it refuses altered
// text, and that the verifier binds it to an expected package and to the publisher's key. A fixed
// sample index is turned into text with toText. Each test then parses it back, applies one literal
// search-and-replace per data row before parsing, or signs it with keys made once in initTestCase
// and passes it to EntryIndexVerifier. Refusals are checked only by a substring of the error text,
// so rewording a message breaks the rows that match it.
QByteArray hashOf(const char* text)
{
    return ContentHash::of(QByteArray(text));
}

// The rows of refusesMalformedText_data search for exact fragments of this sample's text, so
// changing a value here can make a row's precondition check fail instead of testing its case.
EntryIndex sample()
{
    EntryIndex index;
    index.project = "velk";
    index.name = "core";
    index.type = "app";
    index.version = "2.0.1";
    index.packageSize = 5000;
    index.packageHash = hashOf("package");
    index.tailHash = hashOf("directory");
    index.patchFileSize = 300;
    // The first entry starts at 40 and spans 1000 bytes, ending at 1040, and the last ends at 1300
    // + 200 = 1500, inside the 5000-byte package. The second uses method 0 with two equal sizes,
    // 20 and 20.
    index.entries = {
        {"lib/libQt6Core.so.6", 40, 1000, 3000, 8, hashOf("a")},
        {"new file 100%.txt", 1100, 20, 20, 0, hashOf("b")},
        {"smiley \xc5\x82\xc4\x85"
         "ka.png",
         1200, 50, 80, 8, hashOf("c")},
        {"core.xml", 1300, 200, 900, 8, hashOf("d")},
    };
    // Both patches are for the first entry and start from hashes other than its own. Their
    // patch-file ranges 0+120 and 120+180 together fill exactly the 300-byte patch file.
    index.patches = {
        {"lib/libQt6Core.so.6", 2900, hashOf("earlier"), 0, 120},
        {"lib/libQt6Core.so.6", 2950, hashOf("even earlier"), 120, 180},
    };
    return index;
}

} // namespace

class TestEntryIndex : public QObject
{
    Q_OBJECT

private slots:
    // Only publisher goes into the key file built in bindsIndexToPackageAndKey, so stranger serves
    // as a valid key the verifier does not know.
    void initTestCase()
    {
        publisher = TestSigner::makeKey();
        stranger = TestSigner::makeKey();
    }
    void readsWhatItWrites();
    void refusesMalformedText_data();
    void refusesMalformedText();
    void bindsIndexToPackageAndKey_data();
    void bindsIndexToPackageAndKey();

private:
    TestSigner::Key publisher;
    TestSigner::Key stranger;
};

void TestEntryIndex::readsWhatItWrites()
{
    const EntryIndex written = sample();
    const QByteArray text = written.toText();
    // Names that would break a line or be read two ways are encoded.
    QVERIFY(text.contains(" new%20file%20100%25.txt\n"));
    // Name bytes are percent-encoded with upper-case hex digits, while hashes must be written in
    // lower case, as the upper-case hash row shows.
    QVERIFY(text.contains(" smiley%20%C5%82%C4%85ka.png\n"));

    EntryIndex read;
    QString error;
    QVERIFY2(EntryIndex::parse(text, &read, &error), qPrintable(error));
    // Re-serialising gives the same bytes, so each index has a single spelling. The "name spelt
    // another way" row depends on this.
    QCOMPARE(read.toText(), text);
    QCOMPARE(read.entries.size(), 4);
    QCOMPARE(read.entries.at(2).name, QByteArray("smiley \xc5\x82\xc4\x85"
                                                 "ka.png"));
    QCOMPARE(read.entries.at(0).hash, hashOf("a"));
    QCOMPARE(read.patchesFor("lib/libQt6Core.so.6").size(), 2);
    // The trusted comment holds the package identity and the whole-package hash but no entry
    // hashes.
    QCOMPARE(read.trustedComment(),
             "velk-index project=velk name=core type=app version=2.0.1 package=" +
                 hashOf("package").toHex());
}

// Each row replaces every occurrence of from with to in the sample's text, and cause must appear
// in the parser's error.
void TestEntryIndex::refusesMalformedText_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("cause");

    const QByteArray a = hashOf("a").toHex();
    QTest::newRow("another format")
        << QByteArray("velk-entry-index 2\n") << QByteArray("velk-entry-index 1\n") << "format 1";
    QTest::newRow("not an index") << QByteArray("velk-entry-index 2\n") << QByteArray("<xml/>\n")
                                  << "not an entry index";
    // Replacing with an empty array deletes the line.
    QTest::newRow("field missing") << QByteArray("type app\n") << QByteArray() << "expected";
    QTest::newRow("field out of order")
        << QByteArray("name core\ntype app\n") << QByteArray("type app\nname core\n") << "expected";
    QTest::newRow("blank in a value")
        << QByteArray("version 2.0.1\n") << QByteArray("version 2.0 beta\n") << "malformed";
    // The trailing space limits the match to the first entry's offset.
    QTest::newRow("leading zero") << QByteArray("entry 40 ") << QByteArray("entry 040 ")
                                  << "malformed";
    // Only the first entry's hash is hex of "a", so the replacement touches only that entry.
    QTest::newRow("upper-case hash") << QByteArray(a) << a.toUpper() << "malformed";
    QTest::newRow("unknown method")
        << QByteArray(" 3000 8 ") << QByteArray(" 3000 9 ") << "malformed";
    QTest::newRow("stored with two sizes")
        << QByteArray("1100 20 20 0") << QByteArray("1100 20 21 0") << "malformed";
    // %74 decodes to the same letter t, so the name is unchanged but its spelling is not the one
    // toText writes.
    QTest::newRow("name spelt another way")
        << QByteArray("new%20file%20100%25.txt") << QByteArray("new%20file%20100%25.tx%74")
        << "malformed";
    QTest::newRow("zero byte in a name")
        << QByteArray(" core.xml\n") << QByteArray(" core%00.xml\n") << "malformed";
    // 4900 + 200 = 5100 runs past the 5000-byte package.
    QTest::newRow("data beyond the package")
        << QByteArray("entry 1300 200") << QByteArray("entry 4900 200") << "outside";
    // An offset of 1000 falls inside the first entry's range, which runs from 40 to 1040.
    QTest::newRow("overlapping data")
        << QByteArray("entry 1100 20") << QByteArray("entry 1000 20") << "overlaps";
    // Renaming core.xml to the second entry's name gives two entries with one name.
    QTest::newRow("entry listed twice")
        << QByteArray(" core.xml\n") << QByteArray(" new%20file%20100%25.txt\n") << "twice";
    QTest::newRow("patch for no entry")
        << QByteArray("patch lib/libQt6Core.so.6 2900") << QByteArray("patch lib/other.so 2900")
        << "names no entry";
    // 120 + 181 = 301 overruns the 300-byte patch file by one.
    QTest::newRow("patch beyond the patch file")
        << QByteArray(" 120 180\n") << QByteArray(" 120 181\n") << "outside the patch";
    // The first patch would start from the entry's own hash, and that is reported as "twice".
    QTest::newRow("patch from the entry itself")
        << QByteArray("2900 " + hashOf("earlier").toHex())
        << QByteArray("2900 " + hashOf("a").toHex()) << "twice";
    QTest::newRow("cut before the end") << QByteArray("end\n") << QByteArray() << "breaks off";
    QTest::newRow("no newline at the end")
        << QByteArray("end\n") << QByteArray("end") << "breaks off";
    QTest::newRow("more after the end")
        << QByteArray("end\n") << QByteArray("end\nend\n") << "goes on";
    // Every line ending becomes CRLF, including the one on the first line.
    QTest::newRow("carriage returns") << QByteArray("\n") << QByteArray("\r\n") << "format";
}

void TestEntryIndex::refusesMalformedText()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, cause);
    QByteArray text = sample().toText();
    QVERIFY2(text.contains(from), from.constData());
    text.replace(from, to);
    EntryIndex read;
    // The sentinel shows that a failed parse leaves the output index unchanged.
    read.name = "untouched";
    QString error;
    QVERIFY(!EntryIndex::parse(text, &read, &error));
    QVERIFY2(error.contains(cause), qPrintable(error));
    QCOMPARE(read.name, QByteArray("untouched"));
}

// withKeys selects whether the verifier gets the key file. An empty refusal means the row must be
// accepted.
void TestEntryIndex::bindsIndexToPackageAndKey_data()
{
    QTest::addColumn<QByteArray>("indexText");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("withKeys");
    QTest::addColumn<QString>("refusal"); // empty: accepted

    const EntryIndex index = sample();
    const QByteArray text = index.toText();
    const QByteArray comment = index.trustedComment();

    QTest::newRow("signed by the publisher")
        << text << TestSigner::sign(publisher, text, comment) << true << "";
    // Without a key file, an unsigned index that matches the expected package is accepted.
    QTest::newRow("no key file, no signature") << text << QByteArray() << false << "";

    EntryIndex other = index;
    other.name = "smileys";
    QTest::newRow("for another package")
        << other.toText() << TestSigner::sign(publisher, other.toText(), other.trustedComment())
        << true << "describes velk smileys (app) 2.0.1, not velk core (app) 2.0.1";
    other = index;
    other.version = "2.0";
    // Even without keys, the identity in the text is compared with the expected one.
    QTest::newRow("for another version, unsigned")
        << other.toText() << QByteArray() << false
        << "describes velk core (app) 2.0, not velk core (app) 2.0.1";
    QTest::newRow("unsigned, with a key file") << text << QByteArray() << true << "is not signed";
    QTest::newRow("signed by another key")
        << text << TestSigner::sign(stranger, text, comment) << true << "unknown key";
    // The signature below covers the original text, so only the text has been changed.
    QByteArray lying = text;
    lying.replace(hashOf("a").toHex(), hashOf("not a").toHex());
    QTest::newRow("hash changed after signing")
        << lying << TestSigner::sign(publisher, text, comment) << true
        << "does not match its signature";
    other = index;
    other.packageHash = hashOf("another package");
    // The text is signed, but the trusted comment names a different package hash.
    QTest::newRow("signature for another package file")
        << text << TestSigner::sign(publisher, text, other.trustedComment()) << true
        << "signed for another package";
    // A signature over the same text whose trusted comment is the package's own form is refused.
    QTest::newRow("package signature in place of the index's")
        << text
        << TestSigner::sign(publisher, text,
                            TestSigner::packageComment("velk", "core", "app", "2.0.1"))
        << true << "signed for another package";
    // Truncated text is refused before any signature check.
    QTest::newRow("damaged") << QByteArray("velk-entry-index 2\nproject velk\n") << QByteArray()
                             << false << "cannot be read";
}

void TestEntryIndex::bindsIndexToPackageAndKey()
{
    QFETCH(QByteArray, indexText);
    QFETCH(QByteArray, signature);
    QFETCH(bool, withKeys);
    QFETCH(QString, refusal);

    PublisherKeys keys;
    QString error;
    QVERIFY(PublisherKeys::parse(TestSigner::publicKeyFile({publisher}), &keys, &error));
    // A null pointer means no key file, so signatures are not required.
    const EntryIndexVerifier verifier(withKeys ? &keys : nullptr);
    EntryIndex read;
    QString reason;
    const bool accepted =
        verifier.verify({"velk", "core", "app", "2.0.1"}, indexText, signature, &read, &reason);
    if (refusal.isEmpty()) {
        QVERIFY2(accepted, qPrintable(reason));
        QCOMPARE(read.toText(), indexText);
    } else {
        QVERIFY(!accepted);
        // Every refusal starts with the package name, and on refusal the output index keeps no
        // entries.
        QVERIFY2(reason.startsWith("The entry index of package core "), qPrintable(reason));
        QVERIFY2(reason.contains(refusal), qPrintable(reason));
        QVERIFY(read.entries.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestEntryIndex)
#include "tst_entryindex.moc"
