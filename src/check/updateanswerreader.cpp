#include "updateanswerreader.h"

#include <QCoreApplication>
#include <QLocale>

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
    case QXmlStreamReader::DTD:
        // The protocol needs no DTD, and its entities are what could make a small answer
        // expand to gigabytes; the reader stops before any of them is used.
        refuse(QCoreApplication::translate(
            "translation",
            "it holds a document type declaration (DTD), which an update answer "
            "never needs",
            "nc"));
        return false;
    case QXmlStreamReader::EntityReference:
        refuse(QCoreApplication::translate("translation",
                                           "it refers to the undeclared entity \"%1\"", "nc")
                   .arg(reader.name().toString().left(100)));
        return false;
    case QXmlStreamReader::StartElement:
        if (openText.size() >= bounds.maxDepth) {
            refuse(QCoreApplication::translate("translation",
                                               "its elements are nested more than %1 deep", "nc")
                       .arg(bounds.maxDepth));
            return false;
        }
        if (reader.name() == QLatin1String("request") && ++requests > bounds.maxRequests) {
            refuse(
                QCoreApplication::translate("translation", "it holds more than %1 requests", "nc")
                    .arg(bounds.maxRequests));
            return false;
        }
        nodes += 1 + int(reader.attributes().size());
        if (nodes > bounds.maxNodes) {
            refuse(QCoreApplication::translate(
                       "translation", "it holds more than %1 elements and attributes", "nc")
                       .arg(bounds.maxNodes));
            return false;
        }
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            if (attribute.value().size() > bounds.maxTextChars) {
                refuse(QCoreApplication::translate(
                           "translation",
                           "the attribute %1 of the element %2 is longer than %3 characters", "nc")
                           .arg(attribute.name().toString().left(100),
                                reader.name().toString().left(100))
                           .arg(bounds.maxTextChars));
                return false;
            }
        }
        openText.append(0);
        openNames.append(reader.name().toString().left(100));
        break;
    case QXmlStreamReader::EndElement:
        if (!openText.isEmpty()) {
            openText.removeLast();
            openNames.removeLast();
        }
        break;
    case QXmlStreamReader::Characters:
        if (!openText.isEmpty()) {
            openText.last() += reader.text().size();
            if (openText.last() > bounds.maxTextChars) {
                refuse(QCoreApplication::translate(
                           "translation", "the text of the element %1 is longer than %2 characters",
                           "nc")
                           .arg(openNames.last())
                           .arg(bounds.maxTextChars));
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
        error = QCoreApplication::translate(
                    "translation", "it is not well-formed XML at byte %1: a zero character", "nc")
                    .arg(zeroAt);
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
        // The tokeniser counts characters; the message counts bytes, as a hex dump would.
        const qint64 characters = reader.characterOffset();
        const qint64 bytes = unitSize > 1
                                 ? characters * unitSize
                                 : QString::fromUtf8(buffer).left(int(characters)).toUtf8().size();
        error = QCoreApplication::translate("translation",
                                            "it is not well-formed XML at byte %1: %2", "nc")
                    .arg(bytes)
                    .arg(reader.errorString());
        current = State::Malformed;
    } else if (data.size() > room) {
        refuse(
            QCoreApplication::translate("translation", "it is larger than %1", "nc")
                .arg(QLocale().formattedDataSize(bounds.maxBytes, 1, QLocale::DataSizeIecFormat)));
    }
    return current;
}
