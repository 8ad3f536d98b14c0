/*
 * Turns wanted byte spans into HTTP Range requests and checks Content-Range answers. merge tidies
 * the spans, requests splits them into groups and rangeHeader writes each group. parseContentRange
 * reads the reply with the strict decimal parser from Util.
 */
#include "byterange.h"

#include "util.h"

#include <algorithm>

namespace ByteRange {

namespace {

bool parseNumber(const QByteArray& text, qint64* value)
{
    return Util::parseDecimal(text.constData(), size_t(text.size()), value);
}

} // namespace

QVector<Span> merge(QVector<Span> spans, quint64 gap)
{
    // Empty spans are dropped and the rest sorted, so each span need only be compared with the
    // last merged one. For example, {0,100} and {150,50} with gap 50 meet because 150 <= 100 + 50,
    // and they become {0,200}.
    spans.erase(std::remove_if(spans.begin(), spans.end(),
                               [](const Span& s) { return s.length == 0; }),
                spans.end());
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.offset < b.offset; });
    QVector<Span> merged;
    for (const Span& s : spans) {
        if (!merged.isEmpty()) {
            Span& last = merged.last();
            const quint64 lastEnd = last.offset + last.length;
            if (s.offset <= lastEnd + gap) {
                last.length = qMax(lastEnd, s.offset + s.length) - last.offset;
                continue;
            }
        }
        merged.append(s);
    }
    return merged;
}

QVector<QVector<Span>> requests(const QVector<Span>& spans, int maxRanges)
{
    QVector<QVector<Span>> out;
    for (const Span& s : spans) {
        // A maxRanges below 1 counts as 1; five spans with maxRanges 2 give groups of 2, 2 and 1.
        if (out.isEmpty() || out.last().size() >= qMax(1, maxRanges)) {
            out.append(QVector<Span>());
        }
        out.last().append(s);
    }
    return out;
}

QByteArray rangeHeader(const QVector<Span>& spans)
{
    QByteArray out = "bytes=";
    for (int i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // The header names the last byte, not the end: {200,100} gives "200-299".
        out += QByteArray::number(spans.at(i).offset) + '-' +
               QByteArray::number(spans.at(i).offset + spans.at(i).length - 1);
    }
    return out;
}

bool parseContentRange(const QByteArray& value, ContentRange* range)
{
    const QByteArray text = value.trimmed();
    const QByteArray unit = text.left(5);
    if (unit.compare("bytes", Qt::CaseInsensitive) != 0 || text.size() < 6 ||
        (text.at(5) != ' ' && text.at(5) != '\t')) {
        return false;
    }
    const QByteArray rest = text.mid(6).trimmed();
    const int dash = rest.indexOf('-');
    const int slash = rest.indexOf('/');
    if (dash <= 0 || slash <= dash + 1) {
        return false;
    }
    ContentRange parsed;
    const QByteArray total = rest.mid(slash + 1);
    if (!parseNumber(rest.left(dash), &parsed.first) ||
        !parseNumber(rest.mid(dash + 1, slash - dash - 1), &parsed.last) ||
        (total != "*" && !parseNumber(total, &parsed.total)) || parsed.last < parsed.first ||
        (parsed.total >= 0 && parsed.last >= parsed.total)) {
        return false;
    }
    *range = parsed;
    return true;
}

} // namespace ByteRange
