/*
 * Keeps the record of one run's file operations in a journal file below a state directory.
 * prepare() gives each operation a rising sequence number and, once per root, creates that root's
 * state directory and this run's backup directory inside it. record() and commit() change the
 * in-memory record and rewrite it whole through save(), which writes a temporary file, syncs it
 * and renames it over the old one. discard() removes the run's backups and then the record, and
 * load() reads a record back, refusing any that lacks its end line.
 */
#include "journal.h"

#include "durablefs.h"
#include "faultpoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// First line of every record; load() refuses a file whose first line is anything else.
const QByteArray magic = "velk-update journal 1";

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

QByteArray encode(const QString& text)
{
    // Percent-encoding keeps spaces and newlines out of the fields, so each line splits cleanly on
    // single spaces; "/" stays as it is, so "a b/c" becomes "a%20b/c".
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
        // Links are not followed, so a link to a directory is unlinked as a link rather than
        // descended into.
        if (::fstatat(::dirfd(d), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            ok = removeTree(child, left) && ok;
            continue;
        }
        FaultPoint::hit();
        // ENOENT is accepted because an entry that is already gone is the wanted result.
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

QString Journal::stateDirOf(const QString& root)
{
    return QDir::cleanPath(root) + QLatin1Char('/') + stateDirName();
}

QString Journal::fileIn(const QString& stateDir)
{
    return stateDir + QStringLiteral("/journal");
}

Journal::Journal(const QString& stateDir) : dir(stateDir)
{
    // The run id is "run-" followed by 16 zero-padded lowercase hex digits of a random 64-bit
    // number. It names this run's backup directory under each root's state directory.
    runId = QStringLiteral("run-%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                         QLatin1Char('0'));
}

QStringList Journal::roots() const
{
    // Prepared roots come first, then the roots of recorded operations not yet listed, each once
    // and in first-seen order.
    QStringList result = preparedRoots;
    for (const FileOperation& op : ops) {
        if (!result.contains(op.root)) {
            result.append(op.root);
        }
    }
    return result;
}

bool Journal::prepare(FileOperation* op, QString* errorText)
{
    // The sequence number is used up even when creating the directories fails. The directories are
    // made only for the first operation on a root, and later ones just get their number and backup
    // path.
    op->sequence = nextSequence++;
    const QString state = stateDirOf(op->root);
    op->backupDir = state + QLatin1Char('/') + runId;
    if (preparedRoots.contains(op->root)) {
        return true;
    }
    int error = 0;
    // The state directory is made first because the backup directory lies inside it.
    if (!DurableFs::makeDir(state, 0700, &error) ||
        !DurableFs::makeDir(op->backupDir, 0700, &error)) {
        *errorText = translated("Cannot create directory %1 (%2)", "nc")
                         .arg(op->backupDir, DurableFs::errorText(error));
        return false;
    }
    preparedRoots.append(op->root);
    return true;
}

QByteArray Journal::serialize() const
{
    // Line order: magic, id, state, one "root" line per root, one "op <kind> <sequence> <root>
    // <relative>" line per operation, and "end", which load() requires.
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
    return text;
}

bool Journal::save(QString* errorText)
{
    if (!isDurable()) {
        return true;
    }
    const QString path = fileIn(dir);
    const QByteArray part = QFile::encodeName(path + QStringLiteral(".part"));
    const QByteArray text = serialize();
    int error = 0;
    if (!DurableFs::makeDir(dir, 0700, &error)) {
        *errorText =
            translated("Cannot write %1 (%2)", "nc").arg(path, DurableFs::errorText(error));
        return false;
    }
    FaultPoint::hit();
    // O_TRUNC lets a .part file left by an earlier failed save be written over.
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok) {
        error = errno;
    }
    if (ok && !DurableFs::writeAll(fd, text.constData(), size_t(text.size()), &error)) {
        ok = false;
    }
    if (ok) {
        FaultPoint::hit();
        if (::fsync(fd) != 0) {
            error = errno;
            ok = false;
        }
    }
    // The descriptor is closed even after a failed write. A close error only counts when nothing
    // failed before, so the first error is the one reported.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (ok) {
        FaultPoint::hit();
        // The rename replaces the old record in one step, so a reader finds either the old record
        // or the new one, never a mix.
        if (::rename(part.constData(), QFile::encodeName(path).constData()) != 0) {
            error = errno;
            ok = false;
        }
    }
    // Syncing the directory makes the rename itself durable.
    if (ok && !DurableFs::syncDir(dir)) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(part.constData());
        *errorText =
            translated("Cannot write %1 (%2)", "nc").arg(path, DurableFs::errorText(error));
    }
    return ok;
}

bool Journal::record(const QVector<FileOperation>& more, QString* errorText)
{
    ops += more;
    return save(errorText);
}

bool Journal::commit(QString* errorText)
{
    committed = true;
    return save(errorText);
}

bool Journal::discard(QString* errorText)
{
    QStringList left;
    bool ok = true;
    // Each state directory is synced even when its removal failed, so whatever was removed stays
    // removed.
    for (const QString& root : roots()) {
        const QString backups = stateDirOf(root) + QLatin1Char('/') + runId;
        ok = removeTree(backups, &left) && ok;
        DurableFs::syncDir(stateDirOf(root));
    }
    // The record goes last: while a backup is left, it says what the backup is for.
    if (ok && isDurable()) {
        FaultPoint::hit();
        if (::unlink(QFile::encodeName(fileIn(dir)).constData()) != 0 && errno != ENOENT) {
            left.append(fileIn(dir));
            ok = false;
        }
        DurableFs::syncDir(dir);
    }
    if (!ok) {
        *errorText = left.join(QStringLiteral(", "));
    }
    return ok;
}

bool Journal::load(const QString& stateDir, Journal* journal, bool* found, QString* errorText)
{
    *found = false;
    QFile file(fileIn(stateDir));
    if (!file.exists()) {
        return true;
    }
    *found = true;
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText =
            translated("Cannot read %1 (%2)", "nc").arg(file.fileName(), file.errorString());
        return false;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    const QString damaged = translated("%1 is damaged", "nc").arg(file.fileName());
    if (lines.isEmpty() || lines.first() != magic) {
        *errorText = damaged;
        return false;
    }
    Journal result(stateDir);
    bool ended = false;
    // Parsing stops at "end", so the empty piece after the final newline is never looked at. An
    // unknown or malformed line before it marks the record damaged.
    for (qsizetype i = 1; i < lines.size() && !ended; ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        const QByteArray& key = fields.first();
        if (key == "end" && fields.size() == 1) {
            ended = true;
        } else if (key == "id" && fields.size() == 2) {
            result.runId = decode(fields.at(1));
        } else if (key == "state" && fields.size() == 2) {
            result.committed = fields.at(1) == "committed";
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
            // Rebuilt the same way prepare() sets it, from the root and the run id.
            op.backupDir = stateDirOf(op.root) + QLatin1Char('/') + result.runId;
            // Keeps new operations recorded after loading from reusing a sequence number already
            // in the record.
            result.nextSequence = qMax(result.nextSequence, op.sequence + 1);
            result.ops.append(op);
        } else {
            *errorText = damaged;
            return false;
        }
    }
    // The record is only ever replaced whole, so a record without its end was never ours.
    if (!ended || result.runId.isEmpty() || result.runId.contains(QLatin1Char('/'))) {
        *errorText = damaged;
        return false;
    }
    *journal = result;
    return true;
}
