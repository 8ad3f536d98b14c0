/*
 * Loads a repository directory and checks it the way the installer will see it. load goes through
 * the "*.component" files in name order and parses each with parseDescription, which uses
 * readKeyValues and then checks the field values. checkPackage then looks at the package path and
 * reads the archive's manifest with readManifest, using ArchiveReader and ManifestLocator to find
 * the same entry the installer would. The manifest's package attributes must match the
 * description. isDottedVersion and compareVersions share the digit helpers isNumber and
 * compareNumbers. Loading stops at the first error, and the caller's list is left unchanged.
 */
#include "repository.h"

#include "archivereader.h"
#include "manifestlocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>

namespace Repository {

namespace {

// A manifest bigger than this is not one velk-mkpackage wrote.
const qint64 maxManifestBytes = 64 * 1024 * 1024;

// Accepts only ASCII digits, because QChar::isDigit also accepts other Unicode digits and the
// check above 127 rules those out. An empty part is not a number, so "1..2" and "" are not dotted
// versions.
bool isNumber(const QString& part)
{
    if (part.isEmpty()) {
        return false;
    }
    for (const QChar c : part) {
        if (!c.isDigit() || c.unicode() > 127) {
            return false;
        }
    }
    return true;
}

// Compares two runs of digits as numbers of any length.
int compareNumbers(QString a, QString b)
{
    // Leading zeros are stripped but one digit is always kept, so "007" becomes "7" and "000"
    // becomes "0". After that, a longer run is the larger number ("10" against "9" gives 1), and
    // runs of equal length compare correctly as text. Nothing is converted to an integer, so no
    // length can overflow.
    while (a.size() > 1 && a.startsWith(QLatin1Char('0'))) {
        a.remove(0, 1);
    }
    while (b.size() > 1 && b.startsWith(QLatin1Char('0'))) {
        b.remove(0, 1);
    }
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Takes what the unpacked manifest holds, up to the bound.
class ManifestSink : public EntrySink
{
public:
    explicit ManifestSink(QByteArray* out) : content(out) {}
    bool write(const char* data, size_t count, QString* errorText) override
    {
        // The bound is checked before appending, so the total never goes past maxManifestBytes. On
        // refusal, content keeps only what was appended before.
        if (content->size() + qint64(count) > maxManifestBytes) {
            *errorText = QStringLiteral("it is larger than %1 bytes").arg(maxManifestBytes);
            return false;
        }
        content->append(data, qsizetype(count));
        return true;
    }

private:
    QByteArray* content;
};

// The manifest the installer will take from the archive served under link path path: the
// entries are named and found exactly as the installer names and finds them.
bool readManifest(const QString& archive, const QString& path, const QString& name,
                  QByteArray* content, QString* error)
{
    ArchiveReader reader;
    const ArchiveReader::Opened opened = reader.open(archive);
    if (opened == ArchiveReader::Opened::Failed) {
        *error = QStringLiteral("%1: not a ZIP archive").arg(archive);
        return false;
    }
    // Directory entries (names ending in "/") are left out. If two entries clean to the same key,
    // the later one replaces the earlier.
    QHash<QString, ArchiveReader::EntryPosition> files; // entry name, cleaned -> where it is
    // Any open result other than Ok or Failed is read as an archive with no entries. That ends in
    // the missing-manifest error below.
    ArchiveReader::Step step =
        opened == ArchiveReader::Opened::Ok ? reader.first() : ArchiveReader::Step::End;
    for (; step == ArchiveReader::Step::AtEntry; step = reader.next()) {
        QByteArray raw;
        bool encrypted = false;
        // A header that cannot be read counts as a damaged directory, not as a missing entry.
        if (!reader.readEntry(&raw, &encrypted)) {
            step = ArchiveReader::Step::Damaged;
            break;
        }
        const QString entry = ArchiveReader::decodeName(raw, reader.entryNameFlaggedUtf8());
        if (!entry.endsWith(QLatin1Char('/'))) {
            files.insert(ArchiveReader::entryKey(entry), reader.position());
        }
    }
    if (step == ArchiveReader::Step::Damaged) {
        *error = QStringLiteral("%1: its directory of entries is damaged").arg(archive);
        return false;
    }
    // The package path becomes a link path with a leading "/". find tries that link's manifest
    // name and then the name-based one, and it only checks which keys exist in the table built
    // above.
    const QString linkManifest = ManifestLocator::linkEntryForPath(QLatin1Char('/') + path);
    const QString entry = ManifestLocator::find(
        linkManifest, name, [&files](const QString& key) { return files.contains(key); });
    if (entry.isEmpty()) {
        *error = QStringLiteral("%1: holds no manifest \"%2\" (the installer looks for the "
                                "package's path with \".xml\" for \".zip\", then for its name "
                                "with \".xml\" at the archive's root; make it with "
                                "velk-mkpackage)")
                     .arg(archive, ManifestLocator::candidates(linkManifest, name)
                                       .join(QStringLiteral("\" or \"")));
        return false;
    }
    QByteArray raw;
    bool encrypted = false;
    // The entry header is read again at the stored position. An encrypted manifest is refused,
    // just like one that cannot be read.
    if (!reader.goTo(files.value(entry)) || !reader.readEntry(&raw, &encrypted) || encrypted) {
        *error = QStringLiteral("%1: cannot read its manifest \"%2\"").arg(archive, entry);
        return false;
    }
    QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
    ManifestSink sink(content);
    QString why;
    // block is only a scratch buffer for unpack. When the sink gave no reason, such as the size
    // bound, the reader's own failure text is used.
    if (reader.unpack(sink, block, &why) != ArchiveReader::Unpacked::Done) {
        *error = QStringLiteral("%1: cannot read its manifest \"%2\": %3")
                     .arg(archive, entry, why.isEmpty() ? reader.failureText() : why);
        return false;
    }
    return true;
}

bool checkPackage(const QString& dir, const RepositoryComponent& c, QString* error)
{
    const QString where = c.sourceFile;
    const QStringList segments = c.package.split(QLatin1Char('/'));
    // An empty segment catches "a//b.zip", a trailing "/" and an empty package. "../x.zip" is
    // refused for its ".." segment.
    if (c.package.startsWith(QLatin1Char('/')) || segments.contains(QLatin1String("..")) ||
        segments.contains(QString())) {
        *error = QStringLiteral("%1: package \"%2\" must be a relative path inside the "
                                "repository")
                     .arg(where, c.package);
        return false;
    }
    // Checking the length refuses a package named just ".zip".
    if (!c.package.endsWith(QLatin1String(".zip")) || c.package.size() <= 4) {
        *error = QStringLiteral("%1: package \"%2\" must end in \".zip\"").arg(where, c.package);
        return false;
    }
    const QString path = QDir(dir).filePath(c.package);
    const QFileInfo info(path);
    if (!info.isFile()) {
        *error = QStringLiteral("%1: package %2 does not exist").arg(where, path);
        return false;
    }
    QByteArray manifest;
    if (!readManifest(path, c.package, c.name, &manifest, error)) {
        return false;
    }
    // Every "package" element is checked. A missing attribute passes, and only one that differs
    // from the description fails. The checks table refers to c's own fields, so nothing is copied.
    QXmlStreamReader xml(manifest);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("package")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const struct
            {
                const char* key;
                const QString& expected;
            } checks[] = {{"project", c.project}, {"name", c.name}, {"type", c.type}};
            for (const auto& check : checks) {
                const QString key = QLatin1String(check.key);
                if (attributes.hasAttribute(key) && attributes.value(key) != check.expected) {
                    *error = QStringLiteral("%1: package %2 is for %3 \"%4\", not \"%5\"")
                                 .arg(where, path, key, attributes.value(key).toString(),
                                      check.expected);
                    return false;
                }
            }
        }
    }
    // The check runs after the whole document has been read, so broken or truncated XML is
    // reported even when every attribute seen so far matched.
    if (xml.hasError()) {
        *error = QStringLiteral("%1: package %2 has a malformed manifest (%3)")
                     .arg(where, path, xml.errorString());
        return false;
    }
    return true;
}

// The "key: value" lines of a description, with their continuation lines; comments and blank
// lines are skipped. False, with the line, at a line of no known key or of a key given twice.
bool readKeyValues(const QByteArray& text, QMap<QString, QString>* values, QString* error)
{
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    QString current;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Stripping "\r" lets CRLF description files parse the same as LF ones.
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        const QString where = QStringLiteral("line %1").arg(i + 1);
        // A "#" counts as a comment only in the first column. A line like " #x" is handled as
        // continuation text instead.
        if (line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'))) {
            if (current.isEmpty()) {
                *error = where + QStringLiteral(": continuation line without a key above it");
                return false;
            }
            // Only the first blank character is dropped. A line of just "." becomes an empty line,
            // so " ." after "changelog: A" gives "A\n".
            QString more = line.mid(1);
            if (more.trimmed() == QLatin1String(".")) {
                more.clear();
            }
            (*values)[current] += QLatin1Char('\n') + more;
            continue;
        }
        // A blank line ends the current key, so a continuation line after it is an error rather
        // than part of the earlier value.
        if (line.trimmed().isEmpty()) {
            current.clear();
            continue;
        }
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            *error = where + QStringLiteral(": expected \"key: value\"");
            return false;
        }
        // Keys are trimmed and lowercased, so "Name :" and "name:" are the same key, and giving
        // both counts as a duplicate.
        const QString key = line.left(colon).trimmed().toLower();
        static const QSet<QString> known = {
            QStringLiteral("project"),    QStringLiteral("name"),
            QStringLiteral("type"),       QStringLiteral("version"),
            QStringLiteral("package"),    QStringLiteral("description"),
            QStringLiteral("copyrights"), QStringLiteral("author"),
            QStringLiteral("webpage"),    QStringLiteral("email"),
            QStringLiteral("changelog"),  QStringLiteral("critical"),
            QStringLiteral("timestamp"),  QStringLiteral("rollout")};
        if (!known.contains(key)) {
            *error = where + QStringLiteral(": unknown key \"%1\"").arg(key);
            return false;
        }
        if (values->contains(key)) {
            *error = where + QStringLiteral(": \"%1\" given twice").arg(key);
            return false;
        }
        values->insert(key, line.mid(colon + 1).trimmed());
        current = key;
    }
    return true;
}

} // namespace

bool isDottedVersion(const QString& version)
{
    // An empty string splits into one empty part, so it is not dotted. "2.0.1" passes, while
    // "2.0." and "v2" fail.
    const QStringList parts = version.split(QLatin1Char('.'));
    for (const QString& part : parts) {
        if (!isNumber(part)) {
            return false;
        }
    }
    return true;
}

int compareVersions(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    const int n = qMax(left.size(), right.size());
    for (int i = 0; i < n; ++i) {
        // Missing parts count as "0", so "1" equals "1.0.0". For "1.10" against "1.9", the second
        // parts "10" and "9" give 1.
        const QString l = i < left.size() ? left[i] : QStringLiteral("0");
        const QString r = i < right.size() ? right[i] : QStringLiteral("0");
        const bool ln = isNumber(l);
        const bool rn = isNumber(r);
        int c = 0;
        if (ln && rn) {
            c = compareNumbers(l, r);
        } else if (ln != rn) {
            c = ln ? 1 : -1;
        } else {
            // Two parts that are not numbers compare as case-sensitive text, so "b" is above "B".
            c = l.compare(r);
            c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (c != 0) {
            return c;
        }
    }
    return 0;
}

bool parseDescription(const QByteArray& text, RepositoryComponent* c, QString* error)
{
    QMap<QString, QString> values;
    if (!readKeyValues(text, &values, error)) {
        return false;
    }
    // A required key given with an empty value counts as missing, the same as a key that is
    // absent.
    for (const char* required : {"project", "name", "type", "version", "package"}) {
        if (values.value(QLatin1String(required)).isEmpty()) {
            *error = QStringLiteral("missing \"%1\"").arg(QLatin1String(required));
            return false;
        }
    }
    c->project = values.value(QStringLiteral("project"));
    c->name = values.value(QStringLiteral("name"));
    c->type = values.value(QStringLiteral("type"));
    c->version = values.value(QStringLiteral("version"));
    c->package = values.value(QStringLiteral("package"));
    c->description = values.value(QStringLiteral("description"));
    c->copyrights = values.value(QStringLiteral("copyrights"));
    c->author = values.value(QStringLiteral("author"));
    c->webpage = values.value(QStringLiteral("webpage"));
    c->email = values.value(QStringLiteral("email"));
    c->changelog = values.value(QStringLiteral("changelog"));
    if (!isDottedVersion(c->version)) {
        *error =
            QStringLiteral("version \"%1\": must be dotted numbers such as 2.0.1").arg(c->version);
        return false;
    }
    const QString critical = values.value(QStringLiteral("critical"), QStringLiteral("false"));
    // The comparison is case-sensitive, so "True" is refused.
    if (critical != QLatin1String("true") && critical != QLatin1String("false")) {
        *error = QStringLiteral("critical \"%1\": must be true or false").arg(critical);
        return false;
    }
    c->critical = critical == QLatin1String("true");
    const QString timestamp = values.value(QStringLiteral("timestamp"), QStringLiteral("0"));
    bool ok = false;
    const qulonglong stamp = timestamp.toULongLong(&ok, 10);
    // isNumber limits the value to plain ASCII digits, whatever else toULongLong would accept.
    // "4294967295" is accepted and "4294967296" is over the bound.
    if (!ok || stamp > 0xffffffffULL || !isNumber(timestamp)) {
        *error = QStringLiteral("timestamp \"%1\": must be an unsigned 32-bit decimal number")
                     .arg(timestamp);
        return false;
    }
    c->timestamp = static_cast<quint32>(stamp);
    const QString rollout = values.value(QStringLiteral("rollout"), QStringLiteral("100"));
    const int share = rollout.toInt(&ok, 10);
    // Since isNumber rules out a sign, the value can only be 0 to 100. "0100" reads as 100, and a
    // value too large for int fails through ok.
    if (!ok || !isNumber(rollout) || share > 100) {
        *error = QStringLiteral("rollout \"%1\": must be a whole percentage from 0 to 100")
                     .arg(rollout);
        return false;
    }
    c->rollout = share;
    return true;
}

bool load(const QString& dir, QList<RepositoryComponent>* components, QString* error)
{
    const QDir repo(dir);
    if (!QFileInfo(dir).isDir()) {
        *error = QStringLiteral("%1: not a directory").arg(dir);
        return false;
    }
    // Files are sorted by name, so a duplicate component is reported in the later file and names
    // the earlier one.
    const QStringList names =
        repo.entryList(QStringList{QStringLiteral("*.component")}, QDir::Files, QDir::Name);
    QList<RepositoryComponent> result;
    QMap<QString, QString> seen; // component ID -> description file
    for (const QString& name : names) {
        const QString path = repo.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: cannot read (%2)").arg(path, file.errorString());
            return false;
        }
        RepositoryComponent c;
        QString cause;
        if (!parseDescription(file.readAll(), &c, &cause)) {
            *error = QStringLiteral("%1: %2").arg(path, cause);
            return false;
        }
        c.sourceFile = path;
        const QString id = c.project + QLatin1Char('\n') + c.name + QLatin1Char('\n') + c.type;
        if (seen.contains(id)) {
            *error = QStringLiteral("%1: describes %2/%3/%4 again (already in %5)")
                         .arg(path, c.project, c.name, c.type, seen.value(id));
            return false;
        }
        // The package is checked only once the component ID is known to be new, and before that ID
        // is recorded.
        if (!checkPackage(dir, c, error)) {
            return false;
        }
        seen.insert(id, path);
        result.append(c);
    }
    *components = result;
    return true;
}

} // namespace Repository
