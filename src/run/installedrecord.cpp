#include "installedrecord.h"

#include "containedpath.h"
#include "contenthash.h"
#include "durablefs.h"
#include "statedir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fcntl.h>

namespace {

const QByteArray magic = "velk-update installed 1";
// Some 150 bytes a file: far beyond any installation's record.
const qint64 maxBytes = 64 * 1024 * 1024;
const qint64 second = 1000000000;

// Whether the percent coding leaves text as it is: the names of most files are plain, and a
// record holds thousands of them.
bool plain(const QByteArray& utf8)
{
    for (const char c : utf8) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || c == '/';
        if (!unreserved) {
            return false;
        }
    }
    return true;
}

QByteArray encode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return plain(utf8) ? utf8 : QUrl::toPercentEncoding(text, "/");
}

QString decode(const QByteArray& text)
{
    return plain(text) ? QString::fromLatin1(text) : QUrl::fromPercentEncoding(text);
}

// The record's last line names the hash of every byte before it.
QByteArray sumLine(const QByteArray& body)
{
    return "sum " + ContentHash::of(body).toHex() + '\n';
}

bool toNumber(const QByteArray& text, qint64* value)
{
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok;
}

bool toUnsigned(const QByteArray& text, quint64* value)
{
    bool ok = false;
    *value = text.toULongLong(&ok);
    return ok;
}

} // namespace

QString InstalledRecord::fileIn(const QString& stateDir)
{
    return stateDir + QStringLiteral("/installed");
}

InstalledRecord::InstalledRecord(const QString& root)
    : rootDir(root.isEmpty() ? QString() : QDir::cleanPath(root))
{
}

QHash<QString, InstalledRecord::File> InstalledRecord::byPath() const
{
    QHash<QString, File> out;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        out.insert(rootDir + QLatin1Char('/') + it.key(), it.value());
    }
    return out;
}

qint64 InstalledRecord::clockNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return qint64(now.tv_sec) * second + now.tv_nsec;
}

void InstalledRecord::note(const QString& relative, const QByteArray& hash, qint64 nowNs,
                           const FileStamp* expected)
{
    if (hash.size() != ContentHash::size) {
        files.remove(relative);
        return;
    }
    // The state in which the content was known is the one to record, as it was seen then: if
    // the file changed since, it no longer matches the record and is read again next time, so
    // it is not looked at once more here.
    const FileStamp stamp =
        expected != nullptr
            ? *expected
            : FileStamp::ofName(
                  AT_FDCWD, QFile::encodeName(rootDir + QLatin1Char('/') + relative).constData());
    // A file system that keeps whole seconds only shows its ticks as seconds.
    const qint64 tick =
        stamp.changedNs % second == 0 && stamp.modifiedNs % second == 0 ? second : 1;
    if (!stamp.isPlainOwnFile() || stamp.changedNs + tick > nowNs) {
        files.remove(relative);
        return;
    }
    files.insert(relative, {stamp, hash});
}

QByteArray InstalledRecord::serialize() const
{
    QByteArray text = magic + '\n';
    text += "root " + encode(rootDir) + '\n';
    QStringList names = files.keys();
    std::sort(names.begin(), names.end());
    // Written at the end of every run, for every installed file: appended in place, without a
    // temporary for each piece.
    text.reserve(text.size() + names.size() * 192);
    const auto number = [&text](auto value) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, end.ptr - digits);
        text += ' ';
    };
    for (const QString& name : std::as_const(names)) {
        const File& f = files.value(name);
        text += "file ";
        number(f.stamp.device);
        number(f.stamp.inode);
        number(f.stamp.size);
        number(f.stamp.modifiedNs);
        number(f.stamp.changedNs);
        text += f.hash.toHex();
        text += ' ';
        text += encode(name);
        text += '\n';
    }
    text += "end\n";
    return text + sumLine(text);
}

// Every run reads the record once or twice, thousands of lines: its lines and fields are
// looked at where they lie, not copied into lists.
bool InstalledRecord::parse(const QByteArray& text, const QString& root, QHash<QString, File>* out)
{
    const qsizetype sumAt = text.lastIndexOf("\nsum ", text.size() - 2);
    if (!text.startsWith(magic + '\n') || sumAt < 0) {
        return false;
    }
    const QByteArray body = QByteArray::fromRawData(text.constData(), sumAt + 1);
    if (text.mid(sumAt + 1) != sumLine(body)) {
        return false;
    }
    qsizetype at = magic.size() + 1;
    // The next line, without its line break; false after the last.
    const auto nextLine = [&body, &at](QByteArray* line) {
        const qsizetype end = body.indexOf('\n', at);
        if (end < 0) {
            return false;
        }
        *line = QByteArray::fromRawData(body.constData() + at, end - at);
        at = end + 1;
        return true;
    };
    QByteArray line;
    if (!nextLine(&line) || line != "root " + encode(root)) {
        return false;
    }
    out->reserve(body.count('\n'));
    while (nextLine(&line)) {
        if (line == "end") {
            // The body ends with it.
            return at == body.size();
        }
        File f;
        QByteArray encoded;
        if (!parseFile(line, &f.stamp, &f.hash, &encoded)) {
            return false;
        }
        const QString name = decode(encoded);
        QString clean;
        if (f.hash.size() != ContentHash::size || f.stamp.size < 0 || name.isEmpty() ||
            !ContainedPath::cleanRelative(name, &clean) || clean != name) {
            return false;
        }
        out->insert(name, f);
    }
    return false;
}

// "file DEVICE INODE SIZE MODIFIED CHANGED HASH NAME", one space between fields.
bool InstalledRecord::parseFile(const QByteArray& line, FileStamp* stamp, QByteArray* hash,
                                QByteArray* name)
{
    QByteArray fields[8];
    qsizetype from = 0;
    for (int i = 0; i < 7; ++i) {
        const qsizetype space = line.indexOf(' ', from);
        if (space < 0) {
            return false;
        }
        fields[i] = QByteArray::fromRawData(line.constData() + from, space - from);
        from = space + 1;
    }
    fields[7] = QByteArray::fromRawData(line.constData() + from, line.size() - from);
    if (fields[0] != "file" || fields[7].contains(' ') || !toUnsigned(fields[1], &stamp->device) ||
        !toUnsigned(fields[2], &stamp->inode) || !toNumber(fields[3], &stamp->size) ||
        !toNumber(fields[4], &stamp->modifiedNs) || !toNumber(fields[5], &stamp->changedNs) ||
        fields[6].size() != 2 * ContentHash::size) {
        return false;
    }
    *hash = QByteArray::fromHex(fields[6]);
    *name = fields[7];
    return true;
}

InstalledRecord InstalledRecord::load(const QString& root, bool* usable)
{
    InstalledRecord record(root);
    QFile file(fileIn(StateDir::of(root)));
    QHash<QString, File> read;
    const bool present = file.exists();
    const bool parsed = file.open(QIODevice::ReadOnly) && file.size() <= maxBytes &&
                        parse(file.read(maxBytes), record.rootDir, &read);
    if (parsed) {
        record.files = read;
    }
    if (usable != nullptr) {
        *usable = parsed || !present;
    }
    return record;
}

bool InstalledRecord::save(QString* errorText) const
{
    const QString dir = StateDir::of(rootDir);
    const QString path = fileIn(dir);
    int error = 0;
    if (!DurableFs::makeDir(dir, 0700, &error) ||
        !DurableFs::replaceFile(path, serialize(), 0600, &error)) {
        *errorText = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                         .arg(path, DurableFs::errorText(error));
        return false;
    }
    return true;
}
