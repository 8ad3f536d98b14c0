/*
 * Checks the plain records and helpers. Component and Update keep every field exactly, also after
 * a copy. Util::generateComponentID joins the triple, and Util::stringToUINT accepts and rejects a
 * fixed set of inputs with fixed results. Result refers to its Request and to the updates added to
 * it rather than holding copies.
 */
#include "request.h"
#include "result.h"
#include "update.h"
#include "util.h"

#include <QtTest>

namespace {

QByteArray bytes(const std::string& text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    void componentKeepsEveryFieldByteForByte();
    void updateCarriesItsOwnFields_data();
    void updateCarriesItsOwnFields();
    void componentId_data();
    void componentId();
    void stringToUint_data();
    void stringToUint();
    void resultBorrowsRequestAndUpdatesInOrder();
};

void TestRecords::componentKeepsEveryFieldByteForByte()
{
    // Distinct texts per field catch a swapped field; the odd bytes catch any conversion.
    const std::string withNul("nul\0byte", 8);
    // withNul is built with an explicit length of 8 so it keeps its embedded NUL byte, and the
    // author check then shows that the field is not cut short there.
    const Component original("pro'ject", "<name>", "a&b", "1.0 ",
                             "\xc5\x82\xc3\xb3"
                             "d\xc5\xba",
                             "", withNul, "http://w/?a=1&b=2", " e@x ");
    // Both the original and its copy go through the same checks.
    const Component copy = original;
    for (const Component* c : {&original, &copy}) {
        QCOMPARE(bytes(c->getProject()), QByteArray("pro'ject"));
        QCOMPARE(bytes(c->getName()), QByteArray("<name>"));
        QCOMPARE(bytes(c->getType()), QByteArray("a&b"));
        QCOMPARE(bytes(c->getVersion()), QByteArray("1.0 "));
        QCOMPARE(bytes(c->getDescription()), QByteArray("\xc5\x82\xc3\xb3"
                                                        "d\xc5\xba"));
        QCOMPARE(bytes(c->getCopyrights()), QByteArray());
        QCOMPARE(bytes(c->getAuthor()), QByteArray("nul\0byte", 8));
        QCOMPARE(bytes(c->getWebpage()), QByteArray("http://w/?a=1&b=2"));
        QCOMPARE(bytes(c->getEmail()), QByteArray(" e@x "));
    }
}

void TestRecords::updateCarriesItsOwnFields_data()
{
    QTest::addColumn<bool>("critical");
    QTest::addColumn<uint>("timestamp");
    QTest::newRow("not critical, zero") << false << 0u;
    // 4294967295 is the largest 32-bit unsigned value, so the timestamp must keep its full range.
    QTest::newRow("critical, largest timestamp") << true << 4294967295u;
}

void TestRecords::updateCarriesItsOwnFields()
{
    QFETCH(bool, critical);
    QFETCH(uint, timestamp);
    const Update update("p", "n", "t", "2.0", "d", "c", "a", "w", "e", "* fixed <b>",
                        "http://h/x.zip", critical, timestamp);
    const Update copy = update;
    for (const Update* u : {&update, &copy}) {
        // Reading through a Component reference checks the base-class fields that Update carries.
        const Component& asComponent = *u;
        QCOMPARE(bytes(asComponent.getProject()), QByteArray("p"));
        QCOMPARE(bytes(asComponent.getName()), QByteArray("n"));
        QCOMPARE(bytes(asComponent.getType()), QByteArray("t"));
        QCOMPARE(bytes(asComponent.getVersion()), QByteArray("2.0"));
        QCOMPARE(bytes(asComponent.getDescription()), QByteArray("d"));
        QCOMPARE(bytes(asComponent.getCopyrights()), QByteArray("c"));
        QCOMPARE(bytes(asComponent.getAuthor()), QByteArray("a"));
        QCOMPARE(bytes(asComponent.getWebpage()), QByteArray("w"));
        QCOMPARE(bytes(asComponent.getEmail()), QByteArray("e"));
        QCOMPARE(bytes(u->getChangelog()), QByteArray("* fixed <b>"));
        QCOMPARE(bytes(u->getLink()), QByteArray("http://h/x.zip"));
        QCOMPARE(u->isCritical(), critical);
        QCOMPARE(u->getTimestamp(), timestamp);
    }
}

void TestRecords::componentId_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("joined without separator") << QByteArray("velk") << QByteArray("core")
                                              << QByteArray("app") << QByteArray("velkcoreapp");
    // Three empty parts give an empty ID.
    QTest::newRow("all empty") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // This row and the next give the same ID "abcd" for different triples, the collision that the
    // save and query tests rely on.
    QTest::newRow("triples coincide 1")
        << QByteArray("ab") << QByteArray("c") << QByteArray("d") << QByteArray("abcd");
    QTest::newRow("triples coincide 2")
        << QByteArray("a") << QByteArray("bc") << QByteArray("d") << QByteArray("abcd");
    QTest::newRow("only type") << QByteArray() << QByteArray() << QByteArray("plugin")
                               << QByteArray("plugin");
}

void TestRecords::componentId()
{
    QFETCH(QByteArray, project);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, id);
    QCOMPARE(bytes(Util::generateComponentID(project.toStdString(), name.toStdString(),
                                             type.toStdString())),
             id);
}

void TestRecords::stringToUint_data()
{
    QTest::addColumn<QByteArray>("text"); // a null QByteArray stands for a null pointer
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("value");
    QTest::newRow("null") << QByteArray() << false << 0u;
    // An empty text is accepted as 0, while a text of blanks only is rejected.
    QTest::newRow("empty") << QByteArray("") << true << 0u;
    QTest::newRow("decimal") << QByteArray("42") << true << 42u;
    QTest::newRow("leading blanks") << QByteArray(" \t\n42") << true << 42u;
    // Trailing characters, even blanks, make the text invalid.
    QTest::newRow("trailing blank") << QByteArray("42 ") << false << 0u;
    QTest::newRow("only blanks") << QByteArray("  ") << false << 0u;
    // The base comes from the prefix: 0x or 0X means hex, and a leading 0 means octal, so "017" is
    // 15 and "08" is rejected.
    QTest::newRow("hex") << QByteArray("0x1F") << true << 31u;
    QTest::newRow("hex upper prefix") << QByteArray("0X1f") << true << 31u;
    QTest::newRow("octal") << QByteArray("017") << true << 15u;
    QTest::newRow("bad octal digit") << QByteArray("08") << false << 0u;
    QTest::newRow("plus sign") << QByteArray("+7") << true << 7u;
    QTest::newRow("lone sign") << QByteArray("-") << false << 0u;
    // "-1" is accepted and wraps to 4294967295.
    QTest::newRow("minus one wraps") << QByteArray("-1") << true << 4294967295u;
    QTest::newRow("largest") << QByteArray("4294967295") << true << 4294967295u;
    // 4294967296 is 2^32, so keeping the low 32 bits gives 0; 4294967301 is 2^32+5, which gives 5.
    QTest::newRow("2^32 keeps low bits") << QByteArray("4294967296") << true << 0u;
    QTest::newRow("2^32+5 keeps low bits") << QByteArray("4294967301") << true << 5u;
    // A value past 64 bits gives the largest 32-bit value instead of its low bits.
    QTest::newRow("beyond 64 bits saturates")
        << QByteArray("99999999999999999999999") << true << 4294967295u;
    QTest::newRow("letters") << QByteArray("abc") << false << 0u;
    QTest::newRow("number then letters") << QByteArray("12abc") << false << 0u;
}

void TestRecords::stringToUint()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(uint, value);
    // On failure, the output must keep this preset value, which no successful row expects.
    const unsigned int untouched = 0xDEADBEEFu;
    unsigned int parsed = untouched;
    QCOMPARE(Util::stringToUINT(text.isNull() ? nullptr : text.constData(), &parsed), ok);
    QCOMPARE(parsed, ok ? value : untouched);
}

void TestRecords::resultBorrowsRequestAndUpdatesInOrder()
{
    const Request request("p", "n", "t", "1");
    QCOMPARE(bytes(request.getProject()), QByteArray("p"));
    QCOMPARE(bytes(request.getName()), QByteArray("n"));
    QCOMPARE(bytes(request.getType()), QByteArray("t"));
    QCOMPARE(bytes(request.getVersion()), QByteArray("1"));

    const Update second("p", "n", "t", "3", "", "", "", "", "", "", "", false, 0);
    const Update first("p", "n", "t", "2", "", "", "", "", "", "", "", false, 0);
    Result result(request);
    // Equal addresses show that Result refers to the caller's Request rather than a copy, so the
    // request must outlive the result.
    QCOMPARE(&result.getRequest(), &request);
    QVERIFY(result.getUpdates().empty());

    result.addUpdate(first);
    result.addUpdate(second);
    // Adding the same update again is kept, so there is no deduplication here.
    result.addUpdate(first);
    const std::vector<const Update*> expected{&first, &second, &first};
    // Comparing the pointers shows that the updates are held by address and in the order they were
    // added.
    QVERIFY(result.getUpdates() == expected);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
