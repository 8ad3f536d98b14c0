#include "byterange.h"

#include "util.h"

namespace ByteRange {

namespace {

bool parseNumber(const QByteArray& text, qint64* value)
{
    return Util::parseDecimal(text.constData(), size_t(text.size()), value);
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
