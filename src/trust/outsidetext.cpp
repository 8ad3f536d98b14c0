/*
 * Turns characters that could steer a terminal or reverse a name into visible signs, one UTF-16
 * unit at a time; line and lines differ only in whether line feeds, tabs and CR LF pairs survive,
 * and isPlain tells whether line would change the text at all.
 */
#include "outsidetext.h"

#include <QByteArray>

namespace {

constexpr char16_t replacement = 0xFFFD;

bool isBidiControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// What c is shown as; c itself when it is harmless.
char16_t shown(char16_t c, bool keepBreaks)
{
    if (keepBreaks && (c == u'\n' || c == u'\t')) {
        return c;
    }
    if (c < 0x20) {
        // With keepBreaks false a line feed 0x0A becomes U+240A, so a one-line text never wraps.
        return char16_t(0x2400 + c);
    }
    if (c == 0x7F) {
        return 0x2421;
    }
    if ((c >= 0x80 && c <= 0x9F) || isBidiControl(c) || c == 0x2028 || c == 0x2029) {
        return replacement;
    }
    return c;
}

QString harmless(QStringView text, bool keepBreaks)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // A lone CR, or any CR when breaks are not kept, becomes U+240D.
        if (keepBreaks && c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            continue; // the line feed that follows stands for the pair
        }
        out.append(QChar(shown(c, keepBreaks)));
    }
    return out;
}

} // namespace

namespace OutsideText {

QString line(QStringView text)
{
    return harmless(text, false);
}

QString lines(QStringView text)
{
    return harmless(text, true);
}

QString line(const QByteArray& utf8)
{
    return harmless(QString::fromUtf8(utf8), false);
}

bool isPlain(QStringView text)
{
    // Uses keepBreaks false, so a line feed or tab makes a text not plain.
    for (const QChar c : text) {
        if (shown(c.unicode(), false) != c.unicode()) {
            return false;
        }
    }
    return true;
}

} // namespace OutsideText
