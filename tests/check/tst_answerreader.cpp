#include "updateanswerreader.h"

#include <QDomDocument>
#include <QtTest>

class TestAnswerReader : public QObject
{
    Q_OBJECT

private slots:
    void feeding_data();
    void feeding();
    void boundCountsOnlyIncompleteAnswers();
    void structureBounds_data();
    void structureBounds();
    void splitNeverChangesWhatIsAccepted_data();
    void splitNeverChangesWhatIsAccepted();
};

using State = UpdateAnswerReader::State;

void TestAnswerReader::feeding_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<int>("expectedState");
    QTest::addColumn<int>("completeAtByte"); // bytes fed when the state first left Incomplete

    const QByteArray doc = "<?xml version=\"1.0\"?><answer><request name=\"a\"><version>1"
                           "</version></request></answer>";
    QTest::newRow("byte by byte: complete exactly at the last byte")
        << doc << 1 << int(State::Complete) << int(doc.size());
    QTest::newRow("whole") << doc << 0 << int(State::Complete) << int(doc.size());
    QTest::newRow("trailing blank line in the same piece")
        << QByteArray(doc + "\n\n") << 0 << int(State::Complete) << int(doc.size() + 2);
    QTest::newRow("declared Latin-1 with a high byte")
        << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>") << 3
        << int(State::Complete) << 51;
    QTest::newRow("undeclared prefix is just a name")
        << QByteArray("<v:answer><v:request/></v:answer>") << 4 << int(State::Complete) << 33;
    QTest::newRow("never closed") << QByteArray("<a><b>text</b>") << 2 << int(State::Incomplete)
                                  << -1;
    QTest::newRow("mismatched tag fails without waiting for more")
        << QByteArray("<a><b></a>and more") << 1 << int(State::Malformed) << 10;
    QTest::newRow("text after the document")
        << QByteArray("<a/>junk") << 0 << int(State::Malformed) << 8;
    QTest::newRow("empty") << QByteArray() << 0 << int(State::Incomplete) << -1;

    // A zero character is refused where it arrives: Qt's tokeniser would drop one after "]]"
    // from an answer read whole. In 16-bit encodings only a zero character counts, not the
    // zero bytes of other characters, also when a character is split between pieces.
    const QByteArray zeroAfterBrackets("<a>]]\0>t</a>", 12);
    QTest::newRow("zero byte after ]], whole")
        << zeroAfterBrackets << 0 << int(State::Malformed) << 12;
    QTest::newRow("zero byte after ]], byte by byte")
        << zeroAfterBrackets << 1 << int(State::Malformed) << 6;
    const auto utf16 = [](const QString& text) {
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    };
    const QByteArray mark("\xff\xfe", 2);
    const QByteArray utf16Doc = mark + utf16(QString::fromUtf8("<a>x\u0100</a>"));
    QTest::newRow("UTF-16 with a mark, in odd pieces")
        << utf16Doc << 3 << int(State::Complete) << int(utf16Doc.size());
    QTest::newRow("UTF-16 without a mark, byte by byte")
        << utf16(QStringLiteral("<a>x</a>")) << 1 << int(State::Complete) << 16;
    QTest::newRow("UTF-16 with a zero character")
        << QByteArray(mark + utf16(QStringLiteral("<a>x")) + QByteArray(2, '\0') +
                      utf16(QStringLiteral("</a>")))
        << 3 << int(State::Malformed) << 12;
}

void TestAnswerReader::feeding()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, pieceSize);
    QFETCH(int, expectedState);
    QFETCH(int, completeAtByte);

    UpdateAnswerReader reader(1024 * 1024);
    const int step = pieceSize > 0 ? pieceSize : qMax(1, int(answer.size()));
    int fed = 0;
    int leftIncompleteAt = -1;
    for (int i = 0; i < answer.size(); i += step) {
        const QByteArray piece = answer.mid(i, step);
        fed += piece.size();
        if (reader.addData(piece) != State::Incomplete && leftIncompleteAt < 0) {
            leftIncompleteAt = fed;
        }
    }
    QCOMPARE(int(reader.state()), expectedState);
    QCOMPARE(leftIncompleteAt, completeAtByte);
    if (reader.state() == State::Complete) {
        QCOMPARE(reader.data(), answer.left(completeAtByte));
    }
    QCOMPARE(reader.errorString().isEmpty(),
             reader.state() == State::Incomplete || reader.state() == State::Complete);
}

void TestAnswerReader::boundCountsOnlyIncompleteAnswers()
{
    // Exactly at the bound and complete: accepted.
    const QByteArray doc = "<a>" + QByteArray(10, 'x') + "</a>";
    UpdateAnswerReader exact(doc.size());
    QCOMPARE(exact.addData(doc), State::Complete);

    // One byte over the bound without a complete document: refused, and the buffer never
    // holds more than the bound.
    UpdateAnswerReader over(doc.size() - 1);
    QCOMPARE(over.addData(doc), State::TooLarge);
    QVERIFY(over.data().size() <= doc.size() - 1);

    // The same in pieces: the bound holds across reads.
    UpdateAnswerReader pieces(16);
    QCOMPARE(pieces.addData("<a>0123456789"), State::Incomplete);
    QCOMPARE(pieces.addData("abc"), State::Incomplete);
    QCOMPARE(pieces.addData("d"), State::TooLarge);
    QCOMPARE(pieces.addData("</a>"), State::TooLarge);
}

// Small bounds (depth 4, 3 requests, texts of 10 characters, 8 elements and attributes)
// against answers just within and just beyond each of them; the verdict must not depend on
// how the answer was split.
void TestAnswerReader::structureBounds_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("refusal"); // empty: complete

    const auto nest = [](int depth) {
        return QByteArray("<e>").repeated(depth) + QByteArray("</e>").repeated(depth);
    };
    QTest::newRow("nested 4 deep") << nest(4) << QString();
    QTest::newRow("nested 5 deep") << nest(5) << "its elements are nested more than 4 deep";
    QTest::newRow("nested very deep, never closed")
        << QByteArray("<e>").repeated(100000) << "its elements are nested more than 4 deep";
    QTest::newRow("3 requests") << QByteArray("<a><request/><request/><x><request/></x></a>")
                                << QString();
    QTest::newRow("4 requests, one deeper")
        << QByteArray("<a><request/><request/><request/><x><request/></x></a>")
        << "it holds more than 3 requests";
    QTest::newRow("text of 10") << QByteArray("<a><v>0123456789</v></a>") << QString();
    QTest::newRow("text of 11") << QByteArray("<a><v>0123456789x</v></a>")
                                << "the text of the element v is longer than 10 characters";
    QTest::newRow("text of 11 in several runs")
        << QByteArray("<a><v>01234<![CDATA[56789]]>&amp;</v></a>")
        << "the text of the element v is longer than 10 characters";
    QTest::newRow("texts of 10 in several elements")
        << QByteArray("<a><v>0123456789</v><v>0123456789</v>0123456789</a>") << QString();
    QTest::newRow("attribute of 11")
        << QByteArray("<a><request name=\"0123456789x\"/></a>")
        << "the attribute name of the element request is longer than 10 characters";
    QTest::newRow("8 elements and attributes")
        << QByteArray("<a><b/><b/><b/><b c=\"\" d=\"\"/><b/></a>") << QString();
    QTest::newRow("9 elements and attributes")
        << QByteArray("<a><b/><b/><b/><b c=\"\" d=\"\"/><b/><b/></a>")
        << "it holds more than 8 elements and attributes";
    QTest::newRow("a DTD, even one that declares nothing")
        << QByteArray("<!DOCTYPE a []><a/>")
        << "it holds a document type declaration (DTD), which an update answer never needs";
}

void TestAnswerReader::structureBounds()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, refusal);

    UpdateAnswerReader::Bounds bounds;
    bounds.maxDepth = 4;
    bounds.maxRequests = 3;
    bounds.maxTextChars = 10;
    bounds.maxNodes = 8;
    for (const int piece : {0, 1, 7}) {
        UpdateAnswerReader reader(bounds);
        const int step = piece > 0 ? piece : int(answer.size());
        for (int i = 0; i < answer.size(); i += step) {
            reader.addData(answer.mid(i, step));
        }
        QCOMPARE(reader.state(), refusal.isEmpty() ? State::Complete : State::TooLarge);
        QCOMPARE(reader.errorString(), refusal);
    }
}

// Inputs the fuzzer produced, among them answers whose verdict depends on how they are split
// (a document followed by junk, bytes that do not decode). Whatever the split, a whole that
// is accepted is accepted in pieces too, possibly ending earlier, and what is accepted in
// pieces is a complete document on its own. Qt's tokeniser misses one fault of form when it
// arrives split ("]]>" in text): the reader then ends the answer where a whole read would
// have refused it, and the document built from it is refused, so the check fails the same
// way as for the whole answer.
void TestAnswerReader::splitNeverChangesWhatIsAccepted_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("document, then junk") << QByteArray::fromBase64(
        "PG4vPjw8YT48Yj5qaXBzYj48Yj48Yj5lAANtcD4AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAJQAAAAAAAAAAAAAAA"
        "AAAAAAAAAAAAAAAAAAA");
    QTest::newRow("bytes that do not decode") << QByteArray::fromBase64(
        "PGE+PGI+PGI+PGI+PGI+PGI+PGI+PGI+PGI+PGI+PGJWPjxiwsOdwZ3Bw6I+PGI+PGI+PGI+PGI+PGI+PGI+PGI+"
        "PGI+PGI+PGI+PGI+PGI+PGI+IiIiIiIiIjwvdm9uPo2JDwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAGI+PC9iPjwv"
        "Yj48L2I+PC9hPgcAQAAIAAAA");
    QTest::newRow("document, then blanks") << QByteArray("<n/>\n\n");
    QTest::newRow("end of a CDATA section in text")
        << QByteArray("<request><latest/>]]></request><<ansiz.>0<?xml");
    QTest::newRow("zero byte after ]]")
        << QByteArray::fromBase64("PHJlcXVlc3Q+PHJlcXVlc3Q+XV0APnQ8L3JlcXVlc3Q+"
                                  "PC9yZXF1ZXN0PjwDAAAAAAAAAAAAAAAAAIAAAAgAAAAAAAAA");
}

void TestAnswerReader::splitNeverChangesWhatIsAccepted()
{
    QFETCH(QByteArray, answer);

    UpdateAnswerReader whole(1024 * 1024);
    whole.addData(answer);
    for (const int piece : {1, 2, 3, 4, 7}) {
        UpdateAnswerReader reader(1024 * 1024);
        for (int i = 0; i < answer.size(); i += piece) {
            reader.addData(answer.mid(i, piece));
        }
        if (reader.state() == State::Complete) {
            UpdateAnswerReader again(1024 * 1024);
            if (again.addData(reader.data()) == State::Complete) {
                QCOMPARE(again.data(), reader.data());
            } else {
                QDomDocument document;
                QVERIFY2(!document.setContent(reader.data(), false),
                         "a document refused whole was accepted when split");
            }
        }
        if (whole.state() == State::Complete) {
            QCOMPARE(reader.state(), State::Complete);
            QVERIFY(whole.data().startsWith(reader.data()));
        }
    }
}

QTEST_GUILESS_MAIN(TestAnswerReader)
#include "tst_answerreader.moc"
