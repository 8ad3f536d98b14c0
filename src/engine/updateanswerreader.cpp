#include "updateanswerreader.h"

UpdateAnswerReader::UpdateAnswerReader(qint64 maxBytes) : maxBytes(maxBytes)
{
    // The answer is read without namespaces, like the DOM that is built from it: a prefix
    // nobody declared is just part of a name.
    reader.setNamespaceProcessing(false);
}

UpdateAnswerReader::State UpdateAnswerReader::addData(const QByteArray& data)
{
    if (current != State::Incomplete || data.isEmpty()) {
        return current;
    }
    // Never hold more than the bound: bytes beyond it could only complete a document that is
    // already too large to accept.
    const qint64 room = maxBytes - buffer.size();
    const QByteArray accepted = data.size() > room ? data.left(qMax<qint64>(room, 0)) : data;
    buffer.append(accepted);
    reader.addData(accepted);

    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::EndDocument) {
            current = State::Complete;
            return current;
        }
    }
    if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        // No later byte can repair a document that is already ill-formed.
        error = reader.errorString();
        current = State::Malformed;
    } else if (data.size() > room) {
        current = State::TooLarge;
    }
    return current;
}
