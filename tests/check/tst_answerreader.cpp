#include "updateanswerreader.h"

#include <QtTest>

class TestAnswerReader : public QObject
{
    Q_OBJECT

private slots:
    void feeding_data();
    void feeding();
    void boundCountsOnlyIncompleteAnswers();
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
    QCOMPARE(reader.errorString().isEmpty(), reader.state() != State::Malformed);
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

QTEST_GUILESS_MAIN(TestAnswerReader)
#include "tst_answerreader.moc"
