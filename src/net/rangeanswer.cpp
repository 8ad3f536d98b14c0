#include "rangeanswer.h"

#include "byterange.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

// Part heads of a multipart answer are a few short lines; anything longer is not one.
const int maxHeadBytes = 16 * 1024;

// Why a fetch failed: the package is then downloaded whole, and the reason reaches a headless
// run's output and the run's log, in the user's language like the rest of that line.
QString note(const char* text)
{
    return QCoreApplication::translate("translation", text, "nc");
}

} // namespace

RangeAnswer::RangeAnswer(QVector<ByteRange::Span> spans, quint64 fileSize, Writer writer)
    : spans(std::move(spans)), fileSize(fileSize), writer(std::move(writer))
{
    // An honest answer holds at most the asked window's bytes, and for each part a delimiter
    // and a head; a server that goes on sending (the same part over and over, an epilogue
    // without end) would otherwise keep the download busy for ever.
    const quint64 window =
        this->spans.last().offset + this->spans.last().length - this->spans.first().offset;
    limit = window + quint64(this->spans.size() + 1) * quint64(maxHeadBytes);
}

bool RangeAnswer::headers(int status, const QString& reasonPhrase,
                          const QByteArray& contentType, const QByteArray& contentRange)
{
    if (status == 200) {
        kind = Failure::RangeIgnored;
        problem = note("the server answered a range request with the whole file");
        return false;
    }
    if (status != 206) {
        return answerFault(note("the server answered %1 %2 to a range request")
                               .arg(status)
                               .arg(reasonPhrase.left(100)));
    }
    if (contentType.trimmed().toLower().startsWith("multipart/byteranges")) {
        const int at = contentType.toLower().indexOf("boundary=");
        QByteArray value = at >= 0 ? contentType.mid(at + 9).trimmed() : QByteArray();
        const int semicolon = value.indexOf(';');
        if (semicolon >= 0) {
            value = value.left(semicolon).trimmed();
        }
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        if (value.isEmpty() || value.size() > 200) {
            return answerFault(note("a multipart answer without a usable boundary"));
        }
        delimiter = "--" + value;
        multipart = true;
        state = State::Delimiter;
        return true;
    }
    ByteRange::ContentRange range;
    if (!ByteRange::parseContentRange(contentRange, &range)) {
        return answerFault(note("a partial answer without a usable Content-Range"));
    }
    return beginPart(quint64(range.first), quint64(range.last), range.total);
}

bool RangeAnswer::body(const char* data, qint64 size)
{
    seen += quint64(size);
    if (seen > limit) {
        return answerFault(note("the answer goes on beyond the asked ranges"));
    }
    while (size > 0) {
        if (state == State::Body) {
            const qint64 step = qint64(std::min<quint64>(remaining, quint64(size)));
            if (!put(data, step)) {
                return false;
            }
            data += step;
            size -= step;
            continue;
        }
        if (state == State::Done) {
            if (!multipart) {
                return answerFault(note("more bytes than the range asked for"));
            }
            return true; // the epilogue of a multipart body is not ours
        }
        pendingText.append(data, int(size));
        return parseText();
    }
    return true;
}

bool RangeAnswer::put(const char* data, qint64 size)
{
    QString error;
    if (!writer(position, data, size, &error)) {
        kind = Failure::Local;
        problem = error;
        return false;
    }
    position += quint64(size);
    remaining -= quint64(size);
    if (remaining == 0) {
        state = multipart ? State::Delimiter : State::Done;
    }
    return true;
}

bool RangeAnswer::complete()
{
    if (state != State::Done) {
        return answerFault(note("the answer ended before the asked ranges did"));
    }
    return true;
}

QString RangeAnswer::leftOut(const QVector<ByteRange::Span>& asked,
                             const QVector<ByteRange::Span>& received)
{
    const QVector<ByteRange::Span> got = ByteRange::merge(received, 0);
    for (const ByteRange::Span& span : asked) {
        const bool covered = std::any_of(got.cbegin(), got.cend(), [&](const ByteRange::Span& g) {
            return span.offset >= g.offset && span.offset + span.length <= g.offset + g.length;
        });
        if (!covered) {
            return note("the server left out bytes %1-%2, which were asked for")
                .arg(span.offset)
                .arg(span.offset + span.length - 1);
        }
    }
    return QString();
}

bool RangeAnswer::answerFault(const QString& text)
{
    kind = Failure::Answer;
    problem = text;
    return false;
}

bool RangeAnswer::beginPart(quint64 first, quint64 last, qint64 total)
{
    if (total >= 0 && quint64(total) != fileSize) {
        return answerFault(
            note("the server's file is %1 bytes long, not %2").arg(total).arg(fileSize));
    }
    // A server may join neighbouring ranges into one part: anything within the request's first
    // and last asked byte is taken, as the bytes between do no harm where they land.
    const quint64 low = spans.first().offset;
    const quint64 high = spans.last().offset + spans.last().length;
    if (first < low || last >= high) {
        return answerFault(
            note("the server sent bytes %1-%2, which were not asked for").arg(first).arg(last));
    }
    position = first;
    remaining = last - first + 1;
    parts.append({first, remaining});
    state = State::Body;
    return true;
}

// Delimiters, part heads and the part bodies between them, which arrive in pieces of any size.
// A piece may hold many small parts: they are taken one after the other from the buffer,
// neither copied again nor handed down a call each, so that neither memory nor stack grows with
// their number.
bool RangeAnswer::parseText()
{
    int from = 0; // what is taken of pendingText
    // Keeps what is not taken yet for the next piece.
    const auto wait = [&] {
        pendingText.remove(0, from);
        return true;
    };
    for (;;) {
        if (state == State::Delimiter) {
            const int at = pendingText.indexOf(delimiter, from);
            if (at < 0) {
                if (pendingText.size() - from > maxHeadBytes) {
                    return answerFault(note("a multipart answer without its delimiter"));
                }
                return wait();
            }
            if (pendingText.size() < at + delimiter.size() + 2) {
                return wait(); // whether it is the closing one is not known yet
            }
            const bool closing = pendingText.mid(at + delimiter.size(), 2) == "--";
            from = at + int(delimiter.size());
            if (closing) {
                state = State::Done;
                pendingText.clear();
                return true;
            }
            state = State::Head;
            continue;
        }
        if (state == State::Head) {
            const int end = pendingText.indexOf("\r\n\r\n", from);
            if (end < 0) {
                if (pendingText.size() - from > maxHeadBytes) {
                    return answerFault(note("a part head of a multipart answer is too long"));
                }
                return wait();
            }
            const QByteArray head = pendingText.mid(from, end - from);
            from = end + 4;
            QByteArray range;
            for (const QByteArray& line : head.split('\n')) {
                const int colon = line.indexOf(':');
                if (colon > 0 &&
                    line.left(colon).trimmed().compare("Content-Range", Qt::CaseInsensitive) ==
                        0) {
                    range = line.mid(colon + 1).trimmed();
                }
            }
            ByteRange::ContentRange parsed;
            if (!ByteRange::parseContentRange(range, &parsed)) {
                return answerFault(note("a part of a multipart answer without its Content-Range"));
            }
            if (!beginPart(quint64(parsed.first), quint64(parsed.last), parsed.total)) {
                return false;
            }
            continue;
        }
        if (state == State::Body) {
            if (from == pendingText.size()) {
                pendingText.clear(); // the part's bytes come with the next piece
                return true;
            }
            const qint64 step =
                qint64(std::min<quint64>(remaining, quint64(pendingText.size() - from)));
            if (!put(pendingText.constData() + from, step)) {
                return false;
            }
            from += int(step);
            if (state == State::Body) {
                pendingText.clear(); // the part goes on in the next piece
                return true;
            }
            continue;
        }
        pendingText.clear();
        return true;
    }
}
