#include "journal.h"

#include "durablefs.h"
#include "faultpoint.h"
#include "statedir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>

#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line of every record written now: its last line is a CRC-32 of every byte before
// it. The record is only ever replaced whole by a rename, but a power cut may keep the rename
// and lose the data, or a disk may return other bytes than it was given; a record that does not
// match its sum is never acted on.
const QByteArray magic = "velk-update journal 2";
// The first line of the records of earlier releases: the same lines, ending with "end", and no
// sum. Records are told apart by their first line, not by whether a sum is there, so that a
// record of today that lost its sum line is refused instead of being read as an earlier one.
const QByteArray earlierMagic = "velk-update journal 1";

QByteArray sumLine(const QByteArray& body)
{
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0),
                              reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    return "sum " + QByteArray::number(quint32(crc), 16).rightJustified(8, '0') + '\n';
}

// The lines of a record up to its "end" line, without the sum; false when the record is not
// whole. A record of an earlier release ends with its "end" line; builds that added the sum
// before the first line changed wrote it with the earlier first line, and their sum must match
// as well.
bool bodyOf(const QByteArray& all, QByteArray* body)
{
    const QByteArray first = all.left(all.indexOf('\n'));
    if (first != magic && first != earlierMagic) {
        return false;
    }
    if (first == earlierMagic && all.endsWith("\nend\n")) {
        *body = all;
        return true;
    }
    return Journal::unsealed(all, body);
}

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

QByteArray encode(const QString& text)
{
    return QUrl::toPercentEncoding(text, "/");
}

QString decode(const QByteArray& text)
{
    return QUrl::fromPercentEncoding(text);
}

// Removes every entry of dir that a run may leave there; fails on the first it cannot.
bool removeTree(const QString& path, QStringList* left)
{
    const QByteArray native = QFile::encodeName(path);
    DIR* d = ::opendir(native.constData());
    if (d == nullptr) {
        return errno == ENOENT;
    }
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        const QByteArray name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(::dirfd(d), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            ok = removeTree(child, left) && ok;
            continue;
        }
        FaultPoint::hit();
        if (::unlinkat(::dirfd(d), name.constData(), 0) != 0 && errno != ENOENT) {
            left->append(child);
            ok = false;
        }
    }
    ::closedir(d);
    if (ok) {
        FaultPoint::hit();
        if (::rmdir(native.constData()) != 0 && errno != ENOENT) {
            left->append(path);
            ok = false;
        }
    }
    return ok;
}

} // namespace

QByteArray Journal::sealed(const QByteArray& body)
{
    return body + sumLine(body);
}

bool Journal::unsealed(const QByteArray& all, QByteArray* body)
{
    // The sum line is the last, after "end".
    const qsizetype sumAt = all.lastIndexOf("\nsum ", all.size() - 2);
    if (sumAt < 0 || all.mid(sumAt + 1) != sumLine(all.left(sumAt + 1))) {
        return false;
    }
    *body = all.left(sumAt + 1);
    return true;
}

bool Journal::removeBackups(const QString& path, QStringList* left)
{
    return removeTree(path, left);
}

QString Journal::fileIn(const QString& stateDir)
{
    return stateDir + QStringLiteral("/journal");
}

Journal::Journal(const QString& stateDir) : dir(stateDir)
{
    runId = QStringLiteral("run-%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                         QLatin1Char('0'));
}

QStringList Journal::roots() const
{
    QStringList result = preparedRoots;
    for (const FileOperation& op : ops) {
        if (!result.contains(op.root)) {
            result.append(op.root);
        }
    }
    return result;
}

QStringList Journal::directories() const
{
    QStringList result;
    for (const QString& root : roots()) {
        result << root << StateDir::of(root);
    }
    for (const FileOperation& op : ops) {
        const QString dir =
            op.kind == FileOperation::Kind::MakeDir ? op.target() : QFileInfo(op.target()).path();
        if (!result.contains(dir)) {
            result.append(dir);
        }
    }
    return result;
}

bool Journal::prepare(FileOperation* op, QString* errorText, int* errorOut)
{
    op->sequence = nextSequence++;
    const QString state = StateDir::of(op->root);
    op->backupDir = state + QLatin1Char('/') + runId;
    if (preparedRoots.contains(op->root)) {
        return true;
    }
    int error = 0;
    if (!DurableFs::makeDir(state, 0700, &error) ||
        !DurableFs::makeDir(op->backupDir, 0700, &error)) {
        *errorText = translated("Cannot create directory %1 (%2)", "nc")
                         .arg(op->backupDir, DurableFs::errorText(error));
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return false;
    }
    preparedRoots.append(op->root);
    return true;
}

QByteArray Journal::serialize() const
{
    QByteArray text = magic + '\n';
    text += "id " + encode(runId) + '\n';
    text += QByteArray("state ") + (committed ? "committed" : "open") + '\n';
    for (const QString& root : roots()) {
        text += "root " + encode(root) + '\n';
    }
    for (const FileOperation& op : ops) {
        text += QByteArray("op ") + FileOperation::kindName(op.kind) + ' ' +
                QByteArray::number(op.sequence) + ' ' + encode(op.root) + ' ' +
                encode(op.relative) + '\n';
    }
    text += "end\n";
    return sealed(text);
}

bool Journal::save(QString* errorText, bool* replaced, int* errorOut)
{
    if (replaced != nullptr) {
        *replaced = false;
    }
    if (!isDurable()) {
        return true;
    }
    const QString path = fileIn(dir);
    const QByteArray text = serialize();
    int error = 0;
    if (!DurableFs::makeDir(dir, 0700, &error) ||
        !DurableFs::replaceFile(path, text, 0600, &error, replaced)) {
        *errorText =
            translated("Cannot write %1 (%2)", "nc").arg(path, DurableFs::errorText(error));
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return false;
    }
    return true;
}

bool Journal::record(const QVector<FileOperation>& more, QString* errorText, int* error)
{
    ops += more;
    return save(errorText, nullptr, error);
}

bool Journal::commit(QString* errorText)
{
    committed = true;
    commitDurable = false;
    bool replaced = false;
    if (save(errorText, &replaced)) {
        commitDurable = true;
        return true;
    }
    if (!replaced) {
        committed = false;
        return false;
    }
    // The record that says "committed" has replaced the open one: from here on nothing may be
    // rolled back, since a start after a crash would take the record at its word and keep
    // whatever the rollback had not yet put back. Only the directory entry may not be on disk
    // yet; the sync is tried again, and if it still fails the backups stay until the next
    // start, so that a record that a power cut turns back to "open" still finds them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (DurableFs::syncDir(dir)) {
            commitDurable = true;
            errorText->clear();
            return true;
        }
    }
    qWarning("%s", qPrintable(*errorText));
    return true;
}

bool Journal::discard(QString* errorText)
{
    QStringList left;
    bool ok = true;
    for (const QString& root : roots()) {
        const QString backups = StateDir::of(root) + QLatin1Char('/') + runId;
        const bool removed = removeTree(backups, &left);
        if (removed && !DurableFs::syncDir(StateDir::of(root)) && errno != ENOENT) {
            left.append(StateDir::of(root) + QStringLiteral(" (") + DurableFs::errorText(errno) +
                        QLatin1Char(')'));
            ok = false;
        }
        ok = removed && ok;
    }
    // The record goes last, and only once the backups are gone for good: while a backup is
    // left, it says what the backup is for.
    if (!ok) {
        *errorText = left.join(QStringLiteral(", "));
        return false;
    }
    return removeRecord(errorText);
}

bool Journal::removeRecord(QString* errorText)
{
    if (!isDurable()) {
        return true;
    }
    FaultPoint::hit();
    if (::unlink(QFile::encodeName(fileIn(dir)).constData()) != 0 && errno != ENOENT) {
        *errorText = fileIn(dir);
        return false;
    }
    if (!DurableFs::syncDir(dir)) {
        *errorText = fileIn(dir) + QStringLiteral(" (") + DurableFs::errorText(errno) +
                     QLatin1Char(')');
        return false;
    }
    return true;
}

bool Journal::readRecord(const QString& path, qint64 limit, QByteArray* all, bool* found,
                         QString* errorText)
{
    *found = false;
    QFile file(path);
    if (!file.exists()) {
        return true;
    }
    *found = true;
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = translated("Cannot read %1 (%2)", "nc").arg(path, file.errorString());
        return false;
    }
    *all = limit < 0 ? file.readAll() : file.read(limit);
    return true;
}

bool Journal::load(const QString& stateDir, Journal* journal, bool* found, QString* errorText)
{
    QByteArray all;
    if (!readRecord(fileIn(stateDir), -1, &all, found, errorText) || !*found) {
        return !*found;
    }
    const QString damaged = translated("%1 is damaged", "nc").arg(fileIn(stateDir));
    QByteArray body;
    if (!bodyOf(all, &body)) {
        *errorText = damaged;
        return false;
    }
    // The body ends with a line break, so its last piece is empty.
    const QList<QByteArray> lines = body.split('\n');
    Journal result(stateDir);
    bool ended = false;
    bool stated = false;
    qsizetype i = 1;
    for (; i < lines.size() && !ended; ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        const QByteArray& key = fields.first();
        if (key == "end" && fields.size() == 1) {
            ended = true;
        } else if (key == "id" && fields.size() == 2) {
            result.runId = decode(fields.at(1));
        } else if (key == "state" && fields.size() == 2 &&
                   (fields.at(1) == "committed" || fields.at(1) == "open")) {
            result.committed = fields.at(1) == "committed";
            stated = true;
        } else if (key == "root" && fields.size() == 2) {
            result.preparedRoots.append(decode(fields.at(1)));
        } else if (key == "op" && fields.size() == 5) {
            FileOperation op;
            bool number = false;
            op.sequence = fields.at(2).toInt(&number);
            if (!FileOperation::kindFromName(fields.at(1), &op.kind) || !number) {
                *errorText = damaged;
                return false;
            }
            op.root = decode(fields.at(3));
            op.relative = decode(fields.at(4));
            op.backupDir = StateDir::of(op.root) + QLatin1Char('/') + result.runId;
            result.nextSequence = qMax(result.nextSequence, op.sequence + 1);
            result.ops.append(op);
        } else {
            *errorText = damaged;
            return false;
        }
    }
    // The record is only ever replaced whole, so a record without its end, or with more after
    // it, was never ours.
    if (!ended || i != lines.size() - 1 || !stated || result.runId.isEmpty() ||
        result.runId.contains(QLatin1Char('/'))) {
        *errorText = damaged;
        return false;
    }
    *journal = result;
    return true;
}
