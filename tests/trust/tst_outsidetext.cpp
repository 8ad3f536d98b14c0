/*
 * Runs each row's raw text through OutsideText's two forms and compares the results with the
 * expected ones. line gives a single line, where line feed and tab also become visible symbols.
 * lines keeps line feeds and tabs. shown() also checks the UTF-8 overload of line, and that
 * isPlain agrees with whether line changed anything. It then applies each form to its own result
 * and checks that nothing changes a second time.
 */
#include "outsidetext.h"

#include <QtTest>

// The one rule for texts from outside: which characters are made visible, and that every
// other character, in any script, is kept.
class TestOutsideText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
};

void TestOutsideText::shown_data()
{
    QTest::addColumn<QString>("text");
    // In this form every C0 control, line feed and tab included, becomes its visible symbol; for
    // example, line feed becomes U+240A and tab becomes U+2409.
    QTest::addColumn<QString>("line");  // as one line
    // In this form line feed, tab and a CR LF pair are the only controls left as they are; every
    // other control is replaced as in the single-line form.
    QTest::addColumn<QString>("lines"); // as lines

    QTest::newRow("words in any script are kept")
        << QStringLiteral("emotki-żółć مرحبا שלום 表情 \ufffd")
        << QStringLiteral("emotki-żółć مرحبا שלום 表情 \ufffd")
        << QStringLiteral("emotki-żółć مرحبا שלום 表情 \ufffd");
    QTest::newRow("terminal commands: OSC title, clear, bell")
        << QStringLiteral("404 \x1b]0;x\x07\x1b[2J") << QStringLiteral("404 \u241b]0;x\u2407\u241b[2J")
        << QStringLiteral("404 \u241b]0;x\u2407\u241b[2J");
    // The explicit length of 7 keeps the embedded NUL as a character; without it, fromUtf16 would
    // stop at the first zero.
    QTest::newRow("zero, DEL and the ends of C0")
        << QString::fromUtf16(u"a\u0000b\u001fc\u007fd", 7) << QStringLiteral("a\u2400b\u241fc\u2421d")
        << QStringLiteral("a\u2400b\u241fc\u2421d");
    QTest::newRow("line feed and tab stay only in lines")
        << QStringLiteral("one\n\ttwo") << QStringLiteral("one\u240a\u2409two")
        << QStringLiteral("one\n\ttwo");
    // Traced: in lines, "\r\n" becomes "\n", while the CR after b and the CR at the end both
    // become U+240D. In line, every CR becomes U+240D and the LF becomes U+240A.
    QTest::newRow("CR LF is a line feed in lines, a bare CR never")
        << QStringLiteral("a\r\nb\rc\r") << QStringLiteral("a\u240d\u240ab\u240dc\u240d")
        << QStringLiteral("a\nb\u240dc\u240d");
    // U+0080 to U+009F become U+FFFD, so the CSI U+009B loses its meaning and "2J" stays as plain
    // text; U+00A0, just past that range, is kept.
    QTest::newRow("C1 controls, CSI among them")
        << QStringLiteral("a\u0080b\u009b2Jc\u009fd\u00a0e") << QStringLiteral("a\ufffdb\ufffd2Jc\ufffdd\u00a0e")
        << QStringLiteral("a\ufffdb\ufffd2Jc\ufffdd\u00a0e");
    QTest::newRow("bidirectional controls")
        << QStringLiteral("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
        << QString(12, QChar(0xfffd)) << QString(12, QChar(0xfffd));
    // U+061B, U+200D, U+2065 and U+206A sit next to the replaced ranges and must survive, while
    // the separators U+2028 and U+2029 become U+FFFD in both forms.
    QTest::newRow("their neighbours are kept")
        << QStringLiteral("\u061b\u200d\u2029\u2028\u2065\u206a\u2029")
        << QStringLiteral("\u061b\u200d\ufffd\ufffd\u2065\u206a\ufffd")
        << QStringLiteral("\u061b\u200d\ufffd\ufffd\u2065\u206a\ufffd");
}

void TestOutsideText::shown()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QFETCH(QString, lines);

    QCOMPARE(OutsideText::line(text), line);
    QCOMPARE(OutsideText::lines(text), lines);
    // The UTF-8 bytes of the text must give the same single line as the QString itself.
    QCOMPARE(OutsideText::line(text.toUtf8()), line);
    // isPlain must be true exactly when line leaves the text unchanged, so it is false for every
    // row that holds a control.
    QCOMPARE(OutsideText::isPlain(text), text == line);
    // Once is enough: what was made harmless stays as it is.
    QCOMPARE(OutsideText::line(line), line);
    QCOMPARE(OutsideText::lines(lines), lines);
}

QTEST_GUILESS_MAIN(TestOutsideText)
#include "tst_outsidetext.moc"
