#pragma once

#include <QByteArray>
#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>

// Gathers the update server's answer and tells when it has become a complete XML document.
// Every byte is tokenised once as it arrives, so reading an answer costs time linear in its
// size however it is split; the whole buffer is kept for building the DOM once at the end.
//
// The answer comes from the network, so everything about it that costs memory or stack later
// is bounded here, before a DOM is built from it: its size, how deeply its elements nest (the
// DOM is built and walked recursively), how many requests it holds and how long any text is.
class UpdateAnswerReader
{
public:
    enum class State { Incomplete, Complete, Malformed, TooLarge };

    struct Bounds
    {
        qint64 maxBytes = 4 * 1024 * 1024;
        int maxDepth = 64;
        int maxRequests = 1000;
        // The text directly inside one element, or of one attribute. What its descendants add
        // is bounded by the answer's size.
        qint64 maxTextChars = 1024 * 1024;
        // Elements and attributes together: what the DOM spends most of its memory on. A
        // full answer of maxRequests requests holds about 15 per request.
        int maxNodes = 50000;
    };

    explicit UpdateAnswerReader(qint64 maxBytes);
    explicit UpdateAnswerReader(const Bounds& bounds);

    // Feeds the next bytes; returns the state after them. Once the state has left
    // Incomplete, further data is ignored.
    State addData(const QByteArray& data);

    State state() const { return current; }
    const QByteArray& data() const { return buffer; }
    // Why the answer is Malformed (where, in the parser's own words) or TooLarge (which bound
    // it broke, naming the element), for the user: "it holds more than 1000 requests".
    // Empty otherwise.
    QString errorString() const { return error; }

private:
    // False (and the state TooLarge) when the token just read breaks a bound.
    bool withinBounds();
    // False (and the state Malformed) when the bytes not yet looked at hold a zero character.
    bool withoutZeroCharacters();
    State refuse(const QString& why);

    Bounds bounds;
    QByteArray buffer;
    QXmlStreamReader reader;
    State current = State::Incomplete;
    QString error;
    int requests = 0;
    int nodes = 0;
    // Bytes a character of the answer's encoding takes at least (4, 2 or 1), once its first
    // bytes tell; 0 before. How many bytes from the front were looked at for a zero character.
    int unitSize = 0;
    qsizetype checkedBytes = 0;
    // The text read so far directly inside every open element, outermost first.
    QVector<qint64> openText;
    QStringList openNames;
};
