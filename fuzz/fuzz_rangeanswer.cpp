// One answer to a range request of a differential download, as it arrives from the network in
// pieces of any size: a single part or multipart/byteranges parts. Whatever the server sends,
// the reader writes only inside the request's window and the file, never more than its
// allowance, gives a reason whenever it fails, and succeeds only with every asked byte written;
// the same answer split otherwise, if it succeeds too, writes the same bytes.
//
// The input: a status selector, the file's size, the number of spans and when the writer
// fails, how the body is split, the spans (gap and length), then the Content-Type and the
// Content-Range values each up to a newline, and the body.
#include "rangeanswer.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Input
{
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}

    unsigned byte()
    {
        return at < size ? data[at++] : 0;
    }
    QByteArray line()
    {
        const size_t begin = at;
        while (at < size && data[at] != '\n') {
            ++at;
        }
        const QByteArray text(reinterpret_cast<const char*>(data + begin), qsizetype(at - begin));
        if (at < size) {
            ++at;
        }
        return text;
    }
    const char* rest() const { return reinterpret_cast<const char*>(data + at); }
    size_t restSize() const { return size - at; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

struct Outcome
{
    bool ok = false; // every call succeeded and every asked byte was written
    std::vector<char> image;
    QVector<ByteRange::Span> received;
};

// Feeds the answer in pieces of pieceSize(bytes left) and checks what it did.
template <typename PieceSize>
Outcome feed(const QVector<ByteRange::Span>& spans, quint64 fileSize, int status,
             const QByteArray& contentType, const QByteArray& contentRange, const char* body,
             size_t left, unsigned failAt, PieceSize pieceSize)
{
    const quint64 low = spans.first().offset;
    const quint64 high = spans.last().offset + spans.last().length;
    Outcome outcome;
    outcome.image.assign(size_t(fileSize), 0);
    std::vector<bool> written(size_t(fileSize), false);
    quint64 total = 0;
    unsigned writes = 0;
    bool writerFailed = false;
    RangeAnswer answer(spans, fileSize,
                       [&](quint64 offset, const char* bytes, qint64 count, QString* error) {
                           if (count < 0 || (count > 0 && bytes == nullptr) || offset < low ||
                               offset + quint64(count) > high || high > fileSize) {
                               std::abort();
                           }
                           if (++writes == failAt) {
                               writerFailed = true;
                               *error = QStringLiteral("cannot write the file: disk full");
                               return false;
                           }
                           for (qint64 i = 0; i < count; ++i) {
                               written[size_t(offset) + size_t(i)] = true;
                               outcome.image[size_t(offset) + size_t(i)] = bytes[i];
                           }
                           total += quint64(count);
                           return true;
                       });

    // A false result always comes with a kind and a reason; true never with one.
    const auto check = [&](bool ok) {
        const bool failed = answer.failure() != RangeAnswer::Failure::None;
        if (ok == failed || (failed && answer.reason().isEmpty())) {
            std::abort();
        }
        if (writerFailed && answer.failure() != RangeAnswer::Failure::Local) {
            std::abort();
        }
        return ok;
    };

    bool ok = check(answer.headers(status, "X", contentType, contentRange));
    quint64 fed = 0;
    while (ok && left > 0) {
        const size_t piece = pieceSize(left);
        ok = check(answer.body(body, qint64(piece)));
        fed += piece;
        body += piece;
        left -= piece;
    }
    if (total > answer.allowance() || total > fed) {
        std::abort();
    }
    for (const ByteRange::Span& part : answer.received()) {
        if (part.length == 0 || part.offset < low || part.offset + part.length > high) {
            std::abort();
        }
    }
    outcome.received = answer.received();
    if (ok && check(answer.complete()) &&
        RangeAnswer::leftOut(spans, answer.received()).isEmpty()) {
        for (const ByteRange::Span& span : spans) {
            for (quint64 i = span.offset; i < span.offset + span.length; ++i) {
                if (!written[size_t(i)]) {
                    std::abort();
                }
            }
        }
        outcome.ok = true;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input(data, size);
    const unsigned statusByte = input.byte();
    const int status = statusByte < 224 ? 206 : statusByte < 240 ? 200 : int(100 + statusByte);
    const unsigned sizeLow = input.byte();
    const quint64 fileSize = 1 + (sizeLow | (input.byte() << 8));
    const unsigned shape = input.byte();
    const int spanCount = 1 + int(shape & 7);
    const unsigned failAt = shape >> 3; // the writer fails at this call, when 1..3
    const size_t maxPiece = size_t(1) << (input.byte() % 13);
    const unsigned seedLow = input.byte();
    uint32_t random = ((seedLow | (input.byte() << 8)) << 1) | 1;

    // Ascending and apart, inside the file.
    QVector<ByteRange::Span> spans;
    quint64 end = 0;
    for (int i = 0; i < spanCount; ++i) {
        const quint64 gap = input.byte() + (spans.isEmpty() ? 0 : 1);
        const quint64 length = 1 + input.byte();
        if (end + gap >= fileSize) {
            continue;
        }
        const quint64 offset = end + gap;
        spans.append({offset, std::min(length, fileSize - offset)});
        end = offset + spans.last().length;
    }
    if (spans.isEmpty()) {
        spans.append({0, 1});
    }
    const QByteArray contentType = input.line();
    const QByteArray contentRange = input.line();

    // However the body is split, two answers that both succeed wrote the same bytes.
    const Outcome split =
        feed(spans, fileSize, status, contentType, contentRange, input.rest(), input.restSize(),
             failAt, [&random, maxPiece](size_t left) {
                 random ^= random << 13;
                 random ^= random >> 17;
                 random ^= random << 5;
                 return std::min(left, 1 + random % maxPiece);
             });
    const Outcome whole = feed(spans, fileSize, status, contentType, contentRange, input.rest(),
                               input.restSize(), failAt, [](size_t left) { return left; });
    if (split.ok && whole.ok && (split.image != whole.image || split.received != whole.received)) {
        std::abort();
    }
    return 0;
}
