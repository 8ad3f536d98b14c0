#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace ByteRange {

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
