/*
 * Parses an HTTP Content-Range value of the form "bytes first-last/total" into a ContentRange,
 * where the total may be "*" for unknown. Any malformed value, or one whose numbers do not fit
 * together, is rejected.
 */
#include "byterange.h"

namespace ByteRange {

namespace {

// A decimal number of at most 18 digits, nothing else.
bool parseNumber(const QByteArray& text, qint64* value)
{
    // The 18-digit cap keeps every accepted number below qint64's maximum, so toLongLong cannot
    // overflow.
    if (text.isEmpty() || text.size() > 18) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    *value = text.toLongLong();
    return true;
}

} // namespace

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
    // A digit must come before the dash and at least one character between dash and slash; in
    // "0-499/1234" the dash is at 1 and the slash at 5.
    if (dash <= 0 || slash <= dash + 1) {
        return false;
    }
    ContentRange parsed;
    const QByteArray total = rest.mid(slash + 1);
    // The last byte must not come before the first and must lie below the total: "bytes 0-499/500"
    // passes, "bytes 0-500/500" fails. range is written only on success.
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
