#include "updateanswerreader.h"

#include <algorithm>
#include <cstring>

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

// Qt's tokeniser takes a zero character for the end of its input in places: "]]" followed by
// one is read as if the zero were not there when the answer arrives whole, and refused when
// the answer is split before it. A zero character is never allowed in XML, so it is refused
// here, before the tokeniser sees it, whatever the split. The width of a character comes from
// the first four bytes, as the tokeniser decides the encoding (a byte-order mark, or "<" in a
// 16- or 32-bit form); in the 8-bit encodings every zero byte is a zero character.
bool UpdateAnswerReader::withoutZeroCharacters()
{
    if (unitSize == 0) {
        if (buffer.size() < 4) {
            return true; // no document is complete in fewer than four bytes
        }
        const auto starts = [this](const char* bytes, int length) {
            return buffer.startsWith(QByteArray::fromRawData(bytes, length));
        };
        if (starts("\0\0\xfe\xff", 4) || starts("\xff\xfe\0\0", 4) || starts("\0\0\0<", 4) ||
            starts("<\0\0\0", 4)) {
            unitSize = 4;
        } else if (starts("\xfe\xff", 2) || starts("\xff\xfe", 2) || starts("\0<", 2) ||
                   starts("<\0", 2)) {
            unitSize = 2;
        } else {
            unitSize = 1;
        }
    }
    // A character split between pieces is looked at once its last byte has arrived; the
    // tokeniser cannot read it before either.
    const qsizetype end = buffer.size() - buffer.size() % unitSize;
    const char* const bytes = buffer.constData();
    qsizetype zeroAt = -1;
    if (unitSize == 1) {
        const void* zero = std::memchr(bytes + checkedBytes, 0, size_t(end - checkedBytes));
        zeroAt = zero ? static_cast<const char*>(zero) - bytes : -1;
    } else {
        for (qsizetype at = checkedBytes; at < end && zeroAt < 0; at += unitSize) {
            if (std::all_of(bytes + at, bytes + at + unitSize, [](char c) { return c == 0; })) {
                zeroAt = at;
            }
        }
    }
    checkedBytes = end;
    if (zeroAt >= 0) {
        error = QStringLiteral("a zero character at byte %1").arg(zeroAt);
        current = State::Malformed;
        return false;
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
    if (!withoutZeroCharacters()) {
        return current;
    }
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
