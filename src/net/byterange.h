#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// Byte ranges of a file on a server: the spans asked for, the Range header that asks for
// them, and the one reading of a Content-Range answer.
namespace ByteRange {

// A byte range [offset, offset + length) of a file on the server.
struct Span
{
    quint64 offset = 0;
    quint64 length = 0;
    bool operator==(const Span& other) const
    {
        return offset == other.offset && length == other.length;
    }
};

// Merges ranges (in any order) that touch, overlap or lie closer than gap.
QVector<Span> merge(QVector<Span> spans, quint64 gap);
// The spans in requests of at most maxRanges ranges each, in order.
QVector<QVector<Span>> requests(const QVector<Span>& spans, int maxRanges);
// The value of an HTTP Range header for these spans: "bytes=0-99,200-299".
QByteArray rangeHeader(const QVector<Span>& spans);

// One Content-Range value of a partial answer: "bytes FIRST-LAST/TOTAL", TOTAL "*" when the
// server does not know the length. The unit is compared without regard to case, as HTTP
// wants; the numbers are plain decimals of at most 18 digits, so that no sum of two of them
// runs over. False unless first <= last and, with a known total, last < total.
struct ContentRange
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = -1; // -1 for "*"
};

bool parseContentRange(const QByteArray& value, ContentRange* range);

} // namespace ByteRange
