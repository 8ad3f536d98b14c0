#pragma once

#include <QByteArray>
#include <QXmlStreamReader>

// Gathers the update server's answer and tells when it has become a complete XML document.
// Every byte is tokenised once as it arrives, so reading an answer costs time linear in its
// size however it is split; the whole buffer is kept for building the DOM once at the end.
class UpdateAnswerReader
{
public:
    enum class State { Incomplete, Complete, Malformed, TooLarge };

    explicit UpdateAnswerReader(qint64 maxBytes);

    // Feeds the next bytes; returns the state after them. Once the state has left
    // Incomplete, further data is ignored.
    State addData(const QByteArray& data);

    State state() const { return current; }
    const QByteArray& data() const { return buffer; }
    // Why the answer is Malformed (the parser's own words), empty otherwise.
    QString errorString() const { return error; }

private:
    qint64 maxBytes;
    QByteArray buffer;
    QXmlStreamReader reader;
    State current = State::Incomplete;
    QString error;
};
