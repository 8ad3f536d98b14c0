#include "updateanswerreader.h"

namespace {

UpdateAnswerReader::Bounds sizeOnly(qint64 maxBytes)
{
    UpdateAnswerReader::Bounds bounds;
    bounds.maxBytes = maxBytes;
    return bounds;
}

} // namespace

UpdateAnswerReader::UpdateAnswerReader(qint64 maxBytes) : UpdateAnswerReader(sizeOnly(maxBytes)) {}

UpdateAnswerReader::UpdateAnswerReader(const Bounds& bounds) : bounds(bounds)
{
    // The answer is read without namespaces, like the DOM that is built from it: a prefix
    // nobody declared is just part of a name.
    reader.setNamespaceProcessing(false);
}

UpdateAnswerReader::State UpdateAnswerReader::refuse(const QString& why)
{
    error = why;
    current = State::TooLarge;
    return current;
}

bool UpdateAnswerReader::withinBounds()
{
    switch (reader.tokenType()) {
    case QXmlStreamReader::StartElement:
        if (openText.size() >= bounds.maxDepth) {
            refuse(QStringLiteral("elements nested more than %1 deep").arg(bounds.maxDepth));
            return false;
        }
        if (reader.name() == QLatin1String("request") && ++requests > bounds.maxRequests) {
            refuse(QStringLiteral("more than %1 requests").arg(bounds.maxRequests));
            return false;
        }
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            if (attribute.value().size() > bounds.maxTextChars) {
                refuse(QStringLiteral("an attribute longer than %1 characters")
                           .arg(bounds.maxTextChars));
                return false;
            }
        }
        openText.append(0);
        break;
    case QXmlStreamReader::EndElement:
        if (!openText.isEmpty()) {
            openText.removeLast();
        }
        break;
    case QXmlStreamReader::Characters:
        if (!openText.isEmpty()) {
            openText.last() += reader.text().size();
            if (openText.last() > bounds.maxTextChars) {
                refuse(QStringLiteral("a text longer than %1 characters").arg(bounds.maxTextChars));
                return false;
            }
        }
        break;
    default:
        break;
    }
    return true;
}

UpdateAnswerReader::State UpdateAnswerReader::addData(const QByteArray& data)
{
    if (current != State::Incomplete || data.isEmpty()) {
        return current;
    }
    // Never hold more than the bound: bytes beyond it could only complete a document that is
    // already too large to accept.
    const qint64 room = bounds.maxBytes - buffer.size();
    const QByteArray accepted = data.size() > room ? data.left(qMax<qint64>(room, 0)) : data;
    buffer.append(accepted);
    reader.addData(accepted);

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (!withinBounds()) {
            return current;
        }
        if (token == QXmlStreamReader::EndDocument) {
            current = State::Complete;
            return current;
        }
    }
    if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        // No later byte can repair a document that is already ill-formed.
        error = reader.errorString();
        current = State::Malformed;
    } else if (data.size() > room) {
        refuse(QStringLiteral("more than %1 bytes").arg(bounds.maxBytes));
    }
    return current;
}
