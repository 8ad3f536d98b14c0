#pragma once

#include "byterange.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// Takes one answer to an HTTP range request apart, with no transport of its own: its status
// and headers first, then its body in pieces of any size, which is either the single asked
// range or multipart/byteranges parts, each with its own Content-Range. Every byte of a part
// goes to the writer at its offset in the file. Nothing outside the request's first and last
// asked byte is written, and a body that runs on beyond what an honest answer could hold
// fails, so that a server cannot keep the download busy for ever.
class RangeAnswer
{
public:
    enum class Failure {
        None,
        RangeIgnored, // the server answered with the whole file
        Answer,       // an answer we cannot use
        Local,        // the writer failed
    };

    // Writes size bytes at offset; false with the reason in *error.
    using Writer =
        std::function<bool(quint64 offset, const char* data, qint64 size, QString* error)>;

    // spans: the ranges of this request (ascending, apart, inside fileSize, at least one).
    RangeAnswer(QVector<ByteRange::Span> spans, quint64 fileSize, Writer writer);

    // The status and the headers that matter; false: the body is not wanted.
    bool headers(int status, const QString& reasonPhrase, const QByteArray& contentType,
                 const QByteArray& contentRange);
    // One piece of the body; false: stop reading.
    bool body(const char* data, qint64 size);
    // After the last piece, when the transport ended without a failure of its own.
    bool complete();

    Failure failure() const { return kind; }
    QString reason() const { return problem; }
    // The ranges the parts announced, in the order they came (they may overlap).
    const QVector<ByteRange::Span>& received() const { return parts; }
    // How many body bytes the answer may hold at most.
    quint64 allowance() const { return limit; }

    // Why asked is not covered by received (in any order, overlapping), empty when it is.
    static QString leftOut(const QVector<ByteRange::Span>& asked,
                           const QVector<ByteRange::Span>& received);

private:
    enum class State { Delimiter, Head, Body, Done };

    bool answerFault(const QString& text);
    bool beginPart(quint64 first, quint64 last, qint64 total);
    bool put(const char* data, qint64 size);
    bool parseText();

    QVector<ByteRange::Span> spans;
    quint64 fileSize = 0;
    Writer writer;
    Failure kind = Failure::None;
    QString problem;
    QVector<ByteRange::Span> parts;
    bool multipart = false;
    QByteArray delimiter;
    QByteArray pendingText;
    State state = State::Body;
    quint64 position = 0;
    quint64 remaining = 0;
    quint64 seen = 0; // body bytes taken
    quint64 limit = 0;
};
