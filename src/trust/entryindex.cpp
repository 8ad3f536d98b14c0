/*
 * Reads and writes a package's entry index, and checks it against a package identity and, when
 * keys are given, a minisign signature. toText() writes a magic line, seven fixed lines, entry
 * lines, patch lines and "end". parse() reads them in that order through LineReader, the
 * fixedFields table and readEntriesAndPatches, with ListedSoFar carrying what earlier lines
 * listed. For numbers, hashes and names, only the exact spelling toText() writes is accepted.
 * EntryIndexVerifier::verify() parses, compares the identity, then checks the signature and that
 * its trusted comment equals the index's own.
 */
#include "entryindex.h"

#include "contenthash.h"
#include "minisignsignature.h"
#include "outsidetext.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QSet>

#include <algorithm>
#include <limits>

namespace {

// First word of the first line. The format version follows after one blank.
const QByteArray magic = QByteArrayLiteral("velk-entry-index");
// Offsets and sizes are kept below 2^62 so that sums of two never overflow.
const quint64 maxNumber = quint64(1) << 62;

bool readNumber(const QByteArray& text, quint64* out)
{
    // Only plain decimal digits without leading zeros are accepted: "0" alone passes, "07" does
    // not. At most 19 digits, so value * 10 cannot overflow 64 bits before the range check, since
    // 19 nines are below 2^64.
    if (text.isEmpty() || text.size() > 19 || (text.size() > 1 && text.startsWith('0'))) {
        return false;
    }
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + quint64(c - '0');
    }
    // 2^62 is about 4.6e18, so some 19-digit numbers are still refused here. Any two accepted
    // numbers sum below 2^63.
    if (value >= maxNumber) {
        return false;
    }
    *out = value;
    return true;
}

bool readHash(const QByteArray& text, QByteArray* out)
{
    // Exactly 64 lowercase hexadecimal characters, the spelling toHex() gives for 32 bytes.
    // Uppercase or any other character is refused.
    if (text.size() != 2 * ContentHash::size) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    *out = QByteArray::fromHex(text);
    return true;
}

// Identity values are written as they are (letters and digits of any script, ".", "_", "-",
// "+"); a blank or a control character would break the line apart.
bool isIdentityValue(const QByteArray& value)
{
    // An empty value still splits into two fields ("project " gives "project" and ""), so it
    // passes the field count and must be refused here.
    if (value.isEmpty()) {
        return false;
    }
    for (const char c : value) {
        // Bytes 0x00 to 0x20 and DEL are refused. Bytes from 0x80 up pass, so UTF-8 of any script
        // stays as it is.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Splits the whole text at line feeds once and hands out its lines one at a time, each split at
// single blanks. number() is the 1-based number of the line the next call to next() returns.
class LineReader
{
public:
    explicit LineReader(const QByteArray& text) : lines(text.split('\n'))
    {
        // The text ends with a newline, so the split leaves one empty piece after it.
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            // A text without a final newline keeps its last piece and terminated stays false,
            // which readEntriesAndPatches reports as broken off. With "end\n\n" only one empty
            // piece goes, so an empty line remains after "end".
            lines.removeLast();
            terminated = true;
        }
    }

    bool atEnd() const { return current >= lines.size(); }
    int number() const { return current + 1; }
    // The fields of the next line; empty when there is none.
    QList<QByteArray> next()
    {
        // Two blanks in a row give an empty field, which the field counts or the readers refuse,
        // so fields must be separated by exactly one blank.
        return atEnd() ? QList<QByteArray>() : lines.at(current++).split(' ');
    }
    bool endsWithNewline() const { return terminated; }

private:
    QList<QByteArray> lines;
    int current = 0;
    bool terminated = false;
};

// text holds %1 for the line and %2 for what the line is about.
QString lineError(int line, const QString& text, const QByteArray& detail)
{
    // The line number fills %1 first, then the detail, passed through OutsideText::line, fills %2.
    return text.arg(line).arg(OutsideText::line(detail));
}

} // namespace

// Printable ASCII other than the blank and '%' is kept. Every other byte, '%' included, becomes
// '%' and two uppercase hex digits: a blank gives "%20", and 'é' in UTF-8 gives "%C3%A9".
QByteArray EntryIndex::encodeName(const QByteArray& raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f && c != '%') {
            out += c;
        } else {
            out += '%';
            // QByteArray::number(u, 16) gives lowercase digits without padding, "a" for 10;
            // rightJustified and toUpper turn that into "0A".
            out += QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        }
    }
    return out;
}

bool EntryIndex::decodeName(const QByteArray& encoded, QByteArray* raw)
{
    QByteArray out;
    for (int i = 0; i < encoded.size(); ++i) {
        const char c = encoded.at(i);
        if (c != '%') {
            out += c;
            continue;
        }
        // A '%' needs two characters after it. For "a%4" (size 3) the '%' is at 1, and 1 + 2 is
        // not below 3, so the name is refused.
        if (i + 2 >= encoded.size()) {
            return false;
        }
        bool ok = false;
        const int value = encoded.mid(i + 1, 2).toInt(&ok, 16);
        // No archive entry name holds a zero byte.
        if (!ok || value == 0) {
            return false;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    // Only the one spelling that encodeName writes is accepted.
    if (out.isEmpty() || encodeName(out) != encoded) {
        return false;
    }
    *raw = out;
    return true;
}

QByteArray EntryIndex::toText() const
{
    // Lines come in the order parse() requires, with numbers in decimal and hashes in lowercase
    // hex. For an index that parse() accepted, this gives back text that parses to the same
    // fields.
    QByteArray out = magic + ' ' + QByteArray::number(formatVersion) + '\n';
    out += "project " + project + '\n';
    out += "name " + name + '\n';
    out += "type " + type + '\n';
    out += "version " + version + '\n';
    out += "package " + QByteArray::number(packageSize) + ' ' + packageHash.toHex() + '\n';
    out += "tail " + tailHash.toHex() + '\n';
    out += "patches " + QByteArray::number(patchFileSize) + '\n';
    for (const IndexEntry& e : entries) {
        out += "entry " + QByteArray::number(e.dataOffset) + ' ' +
               QByteArray::number(e.packedSize) + ' ' + QByteArray::number(e.size) + ' ' +
               QByteArray::number(e.method) + ' ' + e.hash.toHex() + ' ' + encodeName(e.name) +
               '\n';
    }
    for (const IndexPatch& p : patches) {
        out += "patch " + encodeName(p.entryName) + ' ' + QByteArray::number(p.baseSize) + ' ' +
               p.baseHash.toHex() + ' ' + QByteArray::number(p.offset) + ' ' +
               QByteArray::number(p.length) + '\n';
    }
    out += "end\n";
    return out;
}

namespace {

// Reads the one value of an identity line into the field of the index.
template <QByteArray EntryIndex::*field>
bool readIdentity(const QList<QByteArray>& values, EntryIndex* index)
{
    // values holds exactly one item: readFixedFields checks the count before calling read. The
    // member pointer chooses which identity field this instance fills.
    if (!isIdentityValue(values.at(0))) {
        return false;
    }
    index->*field = values.at(0);
    return true;
}

// The lines after the first, in their order: the key, how many values follow it and how they
// are read into the index, false when they are malformed.
struct FixedField
{
    const char* key;
    int count;
    // Called with the values after the key, already counted to match count.
    bool (*read)(const QList<QByteArray>& values, EntryIndex* index);
};

// The order of this table is the order the lines must appear in, right after the first line.
// readFixedFields walks it once, taking one line per element.
const FixedField fixedFields[] = {
    {"project", 1, readIdentity<&EntryIndex::project>},
    {"name", 1, readIdentity<&EntryIndex::name>},
    {"type", 1, readIdentity<&EntryIndex::type>},
    {"version", 1, readIdentity<&EntryIndex::version>},
    {"package", 2,
     [](const QList<QByteArray>& v, EntryIndex* index) {
         // The package line holds the package's size in bytes and its hash.
         return readNumber(v.at(0), &index->packageSize) && readHash(v.at(1), &index->packageHash);
     }},
    {"tail", 1,
     [](const QList<QByteArray>& v, EntryIndex* index) {
         return readHash(v.at(0), &index->tailHash);
     }},
    {"patches", 1,
     [](const QList<QByteArray>& v, EntryIndex* index) {
         // patchFileSize bounds every patch's offset plus length in readPatchLine.
         return readNumber(v.at(0), &index->patchFileSize);
     }},
};

bool readFirstLine(LineReader* reader, QString* error)
{
    QList<QByteArray> fields = reader->next();
    // Exactly two fields. The version is compared as text with the decimal spelling of
    // formatVersion, so one with a leading zero or a sign never matches.
    if (fields.size() != 2 || fields.at(0) != magic) {
        *error = QCoreApplication::translate("translation", "it is not an entry index", "nc");
        return false;
    }
    if (fields.at(1) != QByteArray::number(EntryIndex::formatVersion)) {
        *error = QCoreApplication::translate("translation",
                                             "its format %1 is not known to this updater", "nc")
                     .arg(OutsideText::line(fields.at(1)));
        return false;
    }
    return true;
}

bool readFixedFields(LineReader* reader, EntryIndex* index, QString* error)
{
    for (const FixedField& field : fixedFields) {
        // The number is taken before next() moves on, so the message names the line that was read.
        const int line = reader->number();
        const QList<QByteArray> f = reader->next();
        // A missing line (end of text) gives an empty field list and is reported as a missing key.
        if (f.isEmpty() || f.at(0) != field.key) {
            *error = lineError(
                line, QCoreApplication::translate("translation", "line %1: expected \"%2\"", "nc"),
                field.key);
            return false;
        }
        // f.mid(1) drops the key. Checking the count first keeps the readers' at() calls in range.
        if (f.size() != field.count + 1 || !field.read(f.mid(1), index)) {
            *error = lineError(
                line, QCoreApplication::translate("translation", "line %1: malformed \"%2\"", "nc"),
                field.key);
            return false;
        }
    }
    return true;
}

// What the entry and patch lines are checked against: the lines before them.
struct ListedSoFar
{
    QSet<QByteArray> names;
    quint64 dataEnd = 0; // where the data of the entry before ends
    // The entry name, a zero byte, then the base hash: at most one patch per entry and base
    // content. decodeName never lets a zero byte into a name, so the separator cannot be faked.
    QSet<QByteArray> patchKeys;
};

bool readEntryLine(int line, const QList<QByteArray>& f, ListedSoFar* listed, EntryIndex* index,
                   QString* error)
{
    IndexEntry e;
    quint64 method = 0;
    // Seven fields: key, data offset, packed size, size, method, hash and name. Method is 0 or 8.
    // With method 0 the packed size must equal the size.
    if (f.size() != 7 || !readNumber(f.at(1), &e.dataOffset) ||
        !readNumber(f.at(2), &e.packedSize) || !readNumber(f.at(3), &e.size) ||
        !readNumber(f.at(4), &method) || (method != 0 && method != 8) ||
        !readHash(f.at(5), &e.hash) || !EntryIndex::decodeName(f.at(6), &e.name) ||
        (method == 0 && e.packedSize != e.size)) {
        *error = lineError(
            line, QCoreApplication::translate("translation", "line %1: malformed \"%2\"", "nc"),
            "entry");
        return false;
    }
    e.method = static_cast<int>(method);
    // Entries must come in rising order of their data, without overlap, and end within
    // packageSize. If the entry before ends at 100, an offset of 90 is refused and 100 is
    // accepted. The sum cannot overflow, since both parts are below 2^62.
    if (e.dataOffset < listed->dataEnd || e.dataOffset + e.packedSize > index->packageSize) {
        *error = lineError(
            line,
            QCoreApplication::translate("translation",
                                        "line %1: the data of \"%2\" lies outside the package or "
                                        "overlaps the entry before",
                                        "nc"),
            e.name);
        return false;
    }
    if (listed->names.contains(e.name)) {
        *error = lineError(
            line,
            QCoreApplication::translate("translation", "line %1: \"%2\" is listed twice", "nc"),
            e.name);
        return false;
    }
    // Limits how many entries an index may list. The check runs after the line's own checks, so a
    // bad line is reported for what it is.
    if (index->entries.size() >= EntryIndex::maxEntries) {
        *error = QCoreApplication::translate("translation", "it lists more than %1 entries", "nc")
                     .arg(EntryIndex::maxEntries);
        return false;
    }
    listed->names.insert(e.name);
    // With rising offsets, the end of this entry is also the furthest end so far.
    listed->dataEnd = e.dataOffset + e.packedSize;
    index->entries.append(e);
    return true;
}

bool readPatchLine(int line, const QList<QByteArray>& f, ListedSoFar* listed, EntryIndex* index,
                   QString* error)
{
    IndexPatch p;
    // Six fields: key, entry name, base size, base hash, and offset and length in the patch file.
    // An empty patch (length 0) is refused.
    if (f.size() != 6 || !EntryIndex::decodeName(f.at(1), &p.entryName) ||
        !readNumber(f.at(2), &p.baseSize) || !readHash(f.at(3), &p.baseHash) ||
        !readNumber(f.at(4), &p.offset) || !readNumber(f.at(5), &p.length) || p.length == 0) {
        *error = lineError(
            line, QCoreApplication::translate("translation", "line %1: malformed \"%2\"", "nc"),
            "patch");
        return false;
    }
    // A patch can only name an entry listed above it, since every entry line must come before the
    // first patch line.
    const int entry = index->find(p.entryName);
    // Both the base and the entry's new size must stay within maxPatchedFileSize.
    if (entry < 0 || p.offset + p.length > index->patchFileSize ||
        p.baseSize > EntryIndex::maxPatchedFileSize ||
        index->entries.at(entry).size > EntryIndex::maxPatchedFileSize) {
        *error = lineError(line,
                           QCoreApplication::translate(
                               "translation",
                               "line %1: the patch for \"%2\" names no entry of the index, "
                               "lies outside the patch file or exceeds the size for patches",
                               "nc"),
                           p.entryName);
        return false;
    }
    const QByteArray patchKey = p.entryName + '\0' + p.baseHash;
    // A patch whose base already has the entry's own hash would change nothing. It is refused like
    // a second patch for the same entry and base.
    if (listed->patchKeys.contains(patchKey) || p.baseHash == index->entries.at(entry).hash) {
        *error = lineError(
            line,
            QCoreApplication::translate("translation", "line %1: \"%2\" is listed twice", "nc"),
            p.entryName);
        return false;
    }
    listed->patchKeys.insert(patchKey);
    index->patches.append(p);
    return true;
}

// The entry lines, then the patch lines, then "end" as the last line.
bool readEntriesAndPatches(LineReader* reader, EntryIndex* index, QString* error)
{
    ListedSoFar listed;
    bool ended = false;
    while (!reader->atEnd()) {
        const int line = reader->number();
        const QList<QByteArray> f = reader->next();
        const QByteArray key = f.value(0);
        // "end" must stand alone on its line. "end x" falls through to the error below.
        if (key == "end" && f.size() == 1) {
            ended = true;
            break;
        }
        // Entry lines are accepted only until the first patch line. An entry after a patch falls
        // through to the error, which then names "patch" as expected.
        if (key == "entry" && index->patches.isEmpty()) {
            if (!readEntryLine(line, f, &listed, index, error)) {
                return false;
            }
            continue;
        }
        if (key == "patch") {
            if (!readPatchLine(line, f, &listed, index, error)) {
                return false;
            }
            continue;
        }
        *error = lineError(
            line, QCoreApplication::translate("translation", "line %1: expected \"%2\"", "nc"),
            index->patches.isEmpty() ? "entry" : "patch");
        return false;
    }
    // Running out of lines without "end", or an "end" without a final newline, both count as
    // broken off.
    if (!ended || !reader->endsWithNewline()) {
        *error = QCoreApplication::translate("translation",
                                             "it breaks off before its last line \"end\"", "nc");
        return false;
    }
    // Anything after "end" is refused, even the single empty line a doubled final newline leaves.
    if (!reader->atEnd()) {
        *error = QCoreApplication::translate("translation",
                                             "it goes on after its last line \"end\"", "nc");
        return false;
    }
    return true;
}

} // namespace

bool EntryIndex::parse(const QByteArray& text, EntryIndex* out, QString* error)
{
    // The size is checked before any splitting, so an oversized text is never broken into lines.
    if (text.size() > maxTextBytes) {
        *error = QCoreApplication::translate("translation", "it is larger than %1 bytes", "nc")
                     .arg(maxTextBytes);
        return false;
    }
    LineReader reader(text);
    // The index is read into a local and copied to out only on success, so out is untouched on any
    // failure.
    EntryIndex index;
    if (!readFirstLine(&reader, error) || !readFixedFields(&reader, &index, error) ||
        !readEntriesAndPatches(&reader, &index, error)) {
        return false;
    }
    *out = index;
    return true;
}

QByteArray EntryIndex::trustedComment() const
{
    // This text must equal the signature's trusted comment byte for byte: the four identity
    // fields, then the package hash in lowercase hex.
    return "velk-index project=" + project + " name=" + name + " type=" + type +
           " version=" + version + " package=" + packageHash.toHex();
}

quint64 EntryIndex::dataEnd() const
{
    // Takes the largest end over all entries rather than the last entry's, so it does not depend
    // on the order parse() enforces. Without entries it is 0.
    quint64 end = 0;
    for (const IndexEntry& e : entries) {
        end = qMax(end, e.dataOffset + e.packedSize);
    }
    return end;
}

int EntryIndex::find(const QByteArray& entryName) const
{
    // A linear search that returns the first match, or -1. parse() keeps names unique.
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).name == entryName) {
            return i;
        }
    }
    return -1;
}

QVector<IndexPatch> EntryIndex::patchesFor(const QByteArray& entryName) const
{
    // Every patch for the entry, in the order it was listed.
    QVector<IndexPatch> found;
    for (const IndexPatch& p : patches) {
        if (p.entryName == entryName) {
            found.append(p);
        }
    }
    return found;
}

bool EntryIndexVerifier::verify(const PackageIdentity& package, const QByteArray& indexText,
                                const QByteArray& signatureText, EntryIndex* out,
                                QString* reason) const
{
    const QString packageName = OutsideText::line(package.name);
    // Checked before the index text is even parsed. The reason text comes from PackageVerifier.
    if (!package.isUnambiguous()) {
        *reason = PackageVerifier::ambiguityReason(package);
        return false;
    }
    EntryIndex index;
    QString problem;
    if (!EntryIndex::parse(indexText, &index, &problem)) {
        *reason = QCoreApplication::translate(
                      "translation", "The entry index of package %1 cannot be read: %2", "nc")
                      .arg(packageName, problem);
        return false;
    }
    // All four identity parts are compared byte for byte. The message shows both the index's
    // identity and the expected one.
    if (index.project != package.project || index.name != package.name ||
        index.type != package.type || index.version != package.version) {
        const auto describe = [](const QByteArray& p, const QByteArray& n, const QByteArray& t,
                                 const QByteArray& v) {
            return QStringLiteral("%1 %2 (%3) %4")
                .arg(OutsideText::line(p), OutsideText::line(n), OutsideText::line(t),
                     OutsideText::line(v));
        };
        *reason =
            QCoreApplication::translate("translation",
                                        "The entry index of package %1 describes %2, not %3", "nc")
                .arg(packageName, describe(index.project, index.name, index.type, index.version),
                     describe(package.project, package.name, package.type, package.version));
        return false;
    }
    // Without keys the signature is not looked at: an index that parses and matches the identity
    // is accepted.
    if (keys != nullptr) {
        MinisignSignature signature;
        // An empty signature text counts as unsigned, and so does one that does not parse. The
        // parse problem is not shown in that case.
        if (signatureText.isEmpty() ||
            !MinisignSignature::parse(signatureText, &signature, &problem)) {
            *reason = QCoreApplication::translate(
                          "translation", "The entry index of package %1 is not signed", "nc")
                          .arg(packageName);
            return false;
        }
        QByteArray copy = indexText;
        // The signature check reads a device, and QBuffer needs a pointer to a non-const
        // QByteArray, hence the local one.
        QBuffer content(&copy);
        content.open(QIODevice::ReadOnly);
        switch (signature.verify(*keys, content)) {
        case MinisignSignature::Check::Valid:
            break;
        case MinisignSignature::Check::UnknownKey:
            *reason = QCoreApplication::translate(
                          "translation",
                          "The entry index of package %1 is not signed by the publisher: it was "
                          "signed with the unknown key %2",
                          "nc")
                          .arg(packageName, PublisherKeys::idText(signature.keyId()));
            return false;
        // Every other result of the check is reported as a mismatch.
        default:
            *reason = QCoreApplication::translate(
                          "translation",
                          "The entry index of package %1 does not match its signature", "nc")
                          .arg(packageName);
            return false;
        }
        // The comment binds the index to this package's identity and to the one package file
        // whose hash it names.
        if (signature.trustedComment() != index.trustedComment()) {
            *reason =
                QCoreApplication::translate(
                    "translation",
                    "The entry index of package %1 was signed for another package: \"%2\"", "nc")
                    .arg(packageName,
                         // one line of the signature file; minisign's own has tabs
                         OutsideText::lines(QString::fromUtf8(signature.trustedComment())));
            return false;
        }
    }
    *out = index;
    return true;
}
