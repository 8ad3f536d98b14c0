/*
 * Reads a manifest in one pass with a streaming XML reader, collecting each package element's
 * identity and each file element's name, path and action in document order. Limits on size,
 * nesting depth and file count are checked as the document is read. The first element that breaks
 * a rule, or any XML error, ends the read with a translated cause that names its line. Text quoted
 * from the document goes through OutsideText::line before it enters a message. The caller's
 * manifest is assigned only on success.
 */
#include "manifestreader.h"

#include "outsidetext.h"

#include <QCoreApplication>
#include <QXmlStreamReader>

namespace {

ManifestReader::Identity readIdentity(const QXmlStreamAttributes& attributes)
{
    ManifestReader::Identity identity;
    // Attributes other than project, name and type are ignored; order records those seen, in the
    // order the reader gives them.
    for (const QXmlStreamAttribute& attribute : attributes) {
        const QStringView key = attribute.name();
        if (key == QLatin1String("project")) {
            identity.order.append(QStringLiteral("project"));
            identity.project = attribute.value().toString();
        } else if (key == QLatin1String("name")) {
            identity.order.append(QStringLiteral("name"));
            identity.name = attribute.value().toString();
        } else if (key == QLatin1String("type")) {
            identity.order.append(QStringLiteral("type"));
            identity.type = attribute.value().toString();
        }
    }
    return identity;
}

// A file element's attributes, found on line: false, with the cause, when they name no file
// a publisher can mean.
bool readFileEntry(const QXmlStreamAttributes& attributes, qint64 line,
                   ManifestReader::Entry* entry, QString* errorText)
{
    // An absent action attribute leaves this empty, which falls to the unknown-action error below.
    QString action;
    for (const QXmlStreamAttribute& attribute : attributes) {
        const QStringView key = attribute.name();
        if (key == QLatin1String("name")) {
            entry->name = attribute.value().toString();
        } else if (key == QLatin1String("path")) {
            entry->path = attribute.value().toString();
        } else if (key == QLatin1String("action")) {
            // Lower-cased first, so "Add" and "REMOVE" are both taken.
            action = attribute.value().toString().toLower();
        }
    }
    // Only the name is required; a file element without a path passes this check.
    if (entry->name.isEmpty()) {
        *errorText =
            QCoreApplication::translate("translation", "line %1: a file entry has no name", "nc")
                .arg(line);
        return false;
    }
    // Names are installed as they stand; one that would change what a terminal or a
    // window shows is no file name a publisher means.
    if (!OutsideText::isPlain(entry->path) || !OutsideText::isPlain(entry->name)) {
        *errorText = QCoreApplication::translate("translation",
                                                 "line %1: the file name \"%2\" holds a control "
                                                 "or bidirectional character",
                                                 "nc")
                         .arg(line)
                         .arg(OutsideText::line(
                             entry->path.isEmpty() ? entry->name
                                                   : entry->path + QLatin1Char('/') + entry->name));
        return false;
    }
    if (action == QLatin1String("add")) {
        entry->action = ManifestReader::Action::Add;
    } else if (action == QLatin1String("remove")) {
        entry->action = ManifestReader::Action::Remove;
    } else {
        *errorText = QCoreApplication::translate("translation",
                                                 "line %1: unknown action \"%2\" for file %3", "nc")
                         .arg(line)
                         .arg(OutsideText::line(action), OutsideText::line(entry->name));
        return false;
    }
    return true;
}

} // namespace

bool ManifestReader::parse(const QByteArray& document, Manifest* manifest, QString* errorText)
{
    // A document of exactly maxBytes is still read; this check comes before any parsing.
    if (document.size() > maxBytes) {
        *errorText = QCoreApplication::translate("translation", "it is larger than %1 bytes", "nc")
                         .arg(maxBytes);
        return false;
    }
    Manifest result;
    QXmlStreamReader xml(document);
    // Depth of the open elements: raised on each start element and lowered on each end, so with
    // maxDepth 64 an element at depth 65 fails.
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            --depth;
        }
        // Only start elements are examined; text, comments and end elements go on to the next
        // token.
        if (!xml.isStartElement()) {
            continue;
        }
        if (++depth > maxDepth) {
            *errorText = QCoreApplication::translate(
                             "translation", "line %1: elements are nested more than %2 deep", "nc")
                             .arg(xml.lineNumber())
                             .arg(maxDepth);
            return false;
        }
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.name() == QLatin1String("package")) {
            result.packages.append(readIdentity(attributes));
        } else if (xml.name() == QLatin1String("file")) {
            Entry entry;
            if (!readFileEntry(attributes, xml.lineNumber(), &entry, errorText)) {
                return false;
            }
            // Counted after the entry is checked, so a bad entry past the limit reports its own
            // fault; a good 100001st file fails here.
            if (result.files.size() >= maxFiles) {
                *errorText = QCoreApplication::translate(
                                 "translation", "it names more than %1 files", "nc")
                                 .arg(maxFiles);
                return false;
            }
            result.files.append(entry);
        }
    }
    if (xml.hasError()) {
        *errorText = xml.error() == QXmlStreamReader::PrematureEndOfDocumentError
                         ? QCoreApplication::translate("translation", "it is cut short", "nc")
                         : QCoreApplication::translate("translation", "line %1: %2", "nc")
                               .arg(xml.lineNumber())
                               .arg(OutsideText::line(xml.errorString()));
        return false;
    }
    *manifest = result;
    return true;
}
