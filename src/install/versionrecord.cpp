/*
 * Reads, writes and rolls back the record of installed component versions in a state directory.
 * read checks the path with lstat, caps the size and hands the text to parseVersions, which takes
 * either the current form (header line, then key and percent-encoded version) or the earlier
 * blank-separated form, turning old keys into ComponentKey encodings. write sorts the keys and
 * replaces the file through DurableFs. setBack reads the record, applies each component's earlier
 * version and writes it again.
 */
#include "versionrecord.h"

#include "componentkey.h"
#include "durablefs.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

namespace {

// Its absence as the first line marks a record of the earlier form.
const QByteArray versionsForm = "velk-versions 2";
// A line a component; far more than an installation has.
const qint64 maxVersionsBytes = 64 * 1024;

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

bool parseVersions(const QByteArray& text, VersionRecord::Versions* versions, int* badLine)
{
    QList<QByteArray> lines = text.split('\n');
    // Empty text splits into a single empty line, so it counts as the earlier form; the step below
    // drops that line and the result is an empty record.
    const bool earlierForm = lines.first() != versionsForm;
    if (!earlierForm) {
        lines.removeFirst();
    }
    // Only the empty piece after a final newline is dropped; an empty line anywhere else has no
    // blank and is refused.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    VersionRecord::Versions result;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        // The version follows the last blank, so the key may itself hold blanks: "proj app lib
        // 1.2" gives blank 12, key "proj app lib", version "1.2".
        const qsizetype blank = line.lastIndexOf(' ');
        QByteArray project;
        QByteArray name;
        QByteArray type;
        const QByteArray key = line.left(blank);
        const QByteArray version = earlierForm
                                       ? line.mid(blank + 1)
                                       : QByteArray::fromPercentEncoding(line.mid(blank + 1));
        if (blank < 0 || version.isEmpty() ||
            (earlierForm ? key.count(' ') != 2
                         : !ComponentKey::decode(key, &project, &name, &type))) {
            *badLine = int(i) + (earlierForm ? 1 : 2);
            return false;
        }
        if (earlierForm) {
            const QList<QByteArray> fields = key.split(' ');
            result.insert(ComponentKey::encode(fields.at(0), fields.at(1), fields.at(2)), version);
        } else {
            result.insert(key, version);
        }
    }
    *versions = result;
    return true;
}

} // namespace

QString VersionRecord::fileIn(const QString& stateDir)
{
    return stateDir + QStringLiteral("/versions");
}

bool VersionRecord::read(const QString& stateDir, Versions* versions, QString* why)
{
    const QString path = fileIn(stateDir);
    struct stat info = {};
    // Only a missing path means an empty record; lstat does not follow links, so a symlink here
    // fails the regular-file check below.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT) {
        versions->clear();
        return true;
    }
    const QString untrusted =
        translated("The record of installed versions %1 cannot be trusted: %2", "nc");
    if (!S_ISREG(info.st_mode)) {
        *why = untrusted.arg(path, translated("%1 is not a regular file", "nc").arg(path));
        return false;
    }
    QFile record(path);
    if (!record.open(QIODevice::ReadOnly)) {
        *why = untrusted.arg(path, record.errorString());
        return false;
    }
    const QByteArray text = record.read(maxVersionsBytes + 1);
    int badLine = 0;
    if (text.size() > maxVersionsBytes) {
        *why = untrusted.arg(path,
                             translated("it is larger than %1 bytes", "nc").arg(maxVersionsBytes));
        return false;
    }
    if (!parseVersions(text, versions, &badLine)) {
        *why = untrusted.arg(path, translated("line %1 cannot be read", "nc").arg(badLine));
        return false;
    }
    return true;
}

bool VersionRecord::write(const QString& stateDir, const Versions& versions, QString* why)
{
    QList<QByteArray> keys = versions.keys();
    // Sorting makes equal records produce identical bytes.
    std::sort(keys.begin(), keys.end());
    QByteArray text = versionsForm + '\n';
    for (const QByteArray& key : std::as_const(keys)) {
        text += key + ' ' + versions.value(key).toPercentEncoding() + '\n';
    }
    const QString path = fileIn(stateDir);
    int error = 0;
    if (!DurableFs::replaceFile(path, text, 0644, &error)) {
        *why = translated("Cannot create file %1 (%2)", "nc").arg(path, DurableFs::errorText(error));
        return false;
    }
    return true;
}

bool VersionRecord::setBack(const QString& stateDir,
                            const QVector<PreviousVersion::Component>& components, QString* why)
{
    struct stat info = {};
    // With no record there is nothing to set back, and none is created.
    if (::lstat(QFile::encodeName(fileIn(stateDir)).constData(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    Versions versions;
    if (!read(stateDir, &versions, why)) {
        return false;
    }
    for (const PreviousVersion::Component& c : components) {
        const QByteArray key = ComponentKey::encode(c.project, c.name, c.type);
        // An unknown earlier version drops the component from the record.
        if (c.from.isEmpty()) {
            versions.remove(key);
        } else {
            versions.insert(key, c.from);
        }
    }
    return write(stateDir, versions, why);
}
