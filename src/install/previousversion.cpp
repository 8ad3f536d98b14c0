/*
 * Keeps the backups of a committed, finished journal as the one version that can be restored
 * later, and writes, reads and removes the record that describes it. keep first gathers every
 * state directory that may hold a kept version: the journal's own, its roots' and those named by
 * the older record. It then drops the older version and moves each root's backup directory to
 * previous/, making every move durable before it stores the record. Any failure drops everything
 * again and discards the journal instead. The record is a sealed text of percent-encoded,
 * space-separated fields that store writes and load parses back, deriving each operation's backup
 * directory from its root.
 */
#include "previousversion.h"

#include "durablefs.h"
#include "faultpoint.h"
#include "freespace.h"
#include "journal.h"
#include "statedir.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>

#include <stdio.h>
#include <unistd.h>

namespace {

// First line of every record; load rejects a body that does not start with it and a line break.
const QByteArray magic = "velk-previous 1";

// The record lies inside the kept directory, next to the backups it describes, so drop can unlink
// it before them.
QString recordIn(const QString& stateDir)
{
    return PreviousVersion::dirIn(stateDir) + QStringLiteral("/record");
}

// Fields are joined by spaces and lines, so percent-encoding keeps spaces and line breaks out of
// them, leaving "/" as it is. An empty field becomes "%", which encoding never yields alone (a
// percent sign encodes as "%25"), so split still finds a field there: "" gives "%", "a b" gives
// "a%20b".
QByteArray encode(const QByteArray& field)
{
    return field.isEmpty() ? QByteArrayLiteral("%")
                           : QUrl::toPercentEncoding(QString::fromUtf8(field), "/");
}

// Reverses encode: a lone "%" is the empty field, anything else is percent-decoded.
QByteArray decode(const QByteArray& field)
{
    return field == "%" ? QByteArray() : QByteArray::fromPercentEncoding(field);
}

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

// The state directories of the journal's roots, the journal's own first.
QStringList stateDirsOf(const Journal& journal)
{
    // The journal's own state directory comes first, and repeats are skipped so drop visits each
    // directory once: two roots sharing one state directory give one entry.
    QStringList dirs{journal.stateDir()};
    for (const QString& root : journal.roots()) {
        const QString dir = StateDir::of(root);
        if (!dirs.contains(dir)) {
            dirs.append(dir);
        }
    }
    return dirs;
}

// Whether the file system of dir still has its reserve free; why not in note.
bool roomToKeep(const QString& dir, qint64 reserveBytes, QString* note)
{
    FreeSpace::Figures room;
    QString error;
    if (!FreeSpace::of(dir, &room, &error)) {
        *note = error;
        return false;
    }
    // A negative reserveBytes takes FreeSpace::reserve for the file system's size; zero always
    // passes, since available space is never below zero.
    const qint64 reserve = reserveBytes >= 0 ? reserveBytes : FreeSpace::reserve(room.size);
    // The MiB figures are rounded down by integer division: 1.5 MiB free is reported as 1.
    if (room.available < reserve) {
        *note = translated("only %1 MiB are free on its file system, less than the %2 MiB kept "
                           "free", "nc")
                    .arg(room.available / (1024 * 1024))
                    .arg(reserve / (1024 * 1024));
        return false;
    }
    return true;
}

} // namespace

QString PreviousVersion::dirIn(const QString& stateDir)
{
    return stateDir + QLatin1Char('/') + dirName();
}

bool PreviousVersion::keep(Journal& journal, const QVector<Component>& components, QString* note,
                           qint64 reserveBytes)
{
    // The version kept before goes first, wherever it lies: it no longer leads back to what is
    // installed now. Its record goes before its files.
    QStringList dirs = stateDirsOf(journal);
    Record older;
    bool found = false;
    QString ignored;
    // An older record that fails to load adds no directories; its roots are then not searched.
    if (load(journal.stateDir(), &older, &found, &ignored) && found) {
        for (const FileOperation& op : older.operations) {
            // The older run may have touched roots this run did not, so their state directories
            // are dropped too.
            const QString dir = StateDir::of(op.root);
            if (!dirs.contains(dir)) {
                dirs.append(dir);
            }
        }
    }
    QString why;
    const bool room = roomToKeep(journal.stateDir(), reserveBytes, &why);
    // Without room, drop is skipped here but runs in the failure branch below, so the older
    // version goes either way.
    bool kept = room && drop(dirs, &why);
    for (const QString& root : journal.roots()) {
        if (!kept) {
            break;
        }
        const QString state = StateDir::of(root);
        // Each root's backups lie in a directory named by the journal's id; a rename moves them to
        // previous/ in one step.
        const QByteArray from = QFile::encodeName(state + QLatin1Char('/') + journal.id());
        const QByteArray to = QFile::encodeName(dirIn(state));
        FaultPoint::hit();
        if (::rename(from.constData(), to.constData()) != 0) {
            // errno is saved before makeDir or errorText can overwrite it.
            int error = errno;
            // A root the run made no backup in has no directory of them.
            kept = error == ENOENT && DurableFs::makeDir(dirIn(state), 0700, &error);
            if (!kept) {
                why = translated("Cannot keep %1 (%2)", "nc")
                          .arg(dirIn(state), DurableFs::errorText(error));
            }
        }
        // The state directory is synced so the move is on disk before the record that points to it
        // is stored.
        if (kept && !DurableFs::syncDir(state)) {
            why = translated("Cannot keep %1 (%2)", "nc").arg(dirIn(state), DurableFs::errorText(errno));
            kept = false;
        }
    }
    if (kept) {
        Record record;
        record.components = components;
        for (FileOperation op : journal.operations()) {
            // The backup directory is re-pointed at previous/, the same value load derives from
            // the root.
            op.backupDir = dirIn(StateDir::of(op.root));
            record.operations.append(op);
        }
        // The record goes last: its presence marks a whole kept version.
        kept = store(journal.stateDir(), record, &why);
    }
    if (!kept) {
        *note = translated("The update cannot be undone later: its backups are not kept (%1).", "nc")
                    .arg(why);
        QString left;
        // Half of a kept version is no version: what was moved goes as well, and so does an
        // older one, which no longer leads back to what is installed.
        drop(dirs, &left);
        // The return value says only whether the journal is gone; note already holds the warning
        // that nothing was kept.
        if (!journal.discard(&left)) {
            *note += QLatin1Char('\n') + left;
            return false;
        }
        return true;
    }
    QString left;
    // On success only the journal's record is removed, since its backups now live under previous/.
    if (!journal.removeRecord(&left)) {
        *note = left;
        return false;
    }
    return true;
}

bool PreviousVersion::drop(const QStringList& stateDirs, QString* errorText)
{
    QStringList left;
    for (const QString& state : stateDirs) {
        // Nothing kept here: nothing to remove, and no step to make durable.
        if (!QFileInfo(dirIn(state)).isDir()) {
            continue;
        }
        const QString record = recordIn(state);
        if (QFileInfo::exists(record)) {
            FaultPoint::hit();
            // When the record cannot be unlinked, its backups stay, so the record never outlives
            // them; ENOENT counts as removed.
            if (::unlink(QFile::encodeName(record).constData()) != 0 && errno != ENOENT) {
                left.append(record + QStringLiteral(" (") + DurableFs::errorText(errno) +
                            QLatin1Char(')'));
                continue;
            }
        }
        // Only a fully removed directory is synced; failures are collected in left, and the loop
        // moves on.
        if (Journal::removeBackups(dirIn(state), &left)) {
            DurableFs::syncDir(state);
        }
    }
    if (!left.isEmpty()) {
        *errorText = left.join(QStringLiteral(", "));
        return false;
    }
    return true;
}

bool PreviousVersion::store(const QString& stateDir, const Record& record, QString* errorText)
{
    // A component not installed before writes its from field as "%", e.g. "component p n t % 2".
    QByteArray text = magic + '\n';
    for (const Component& c : record.components) {
        text += "component " + encode(c.project) + ' ' + encode(c.name) + ' ' + encode(c.type) +
                ' ' + encode(c.from) + ' ' + encode(c.to) + '\n';
    }
    for (const FileOperation& op : record.operations) {
        text += QByteArray("op ") + FileOperation::kindName(op.kind) + ' ' +
                QByteArray::number(op.sequence) + ' ' + encode(op.root.toUtf8()) + ' ' +
                encode(op.relative.toUtf8()) + '\n';
    }
    text += "end\n";
    int error = 0;
    // Written owner-only (0600) and sealed, which load checks with Journal::unsealed.
    if (!DurableFs::replaceFile(recordIn(stateDir), Journal::sealed(text), 0600, &error)) {
        *errorText = translated("Cannot write %1 (%2)", "nc")
                         .arg(recordIn(stateDir), DurableFs::errorText(error));
        return false;
    }
    return true;
}

bool PreviousVersion::load(const QString& stateDir, Record* record, bool* found,
                           QString* errorText)
{
    QByteArray all;
    // The limit passed is 64 MiB; a missing record returns true with found false.
    if (!Journal::readRecord(recordIn(stateDir), 64 * 1024 * 1024, &all, found, errorText) ||
        !*found) {
        return !*found;
    }
    const QString damaged = translated("%1 is damaged", "nc").arg(recordIn(stateDir));
    QByteArray body;
    if (!Journal::unsealed(all, &body) || !body.startsWith(magic + '\n') ||
        !body.endsWith("\nend\n")) {
        *errorText = damaged;
        return false;
    }
    Record result;
    // "velk-previous 1\nop …\nend\n" splits into four pieces, so the loop reads only index 1: 1 +
    // 2 < 4, but 2 + 2 is not.
    const QList<QByteArray> lines = body.split('\n');
    // Between the first line and "end", and the empty piece after the last line break.
    for (qsizetype i = 1; i + 2 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        // A component line with the wrong field count falls through to the op check and is
        // reported damaged.
        if (fields.first() == "component" && fields.size() == 6) {
            result.components.append({decode(fields.at(1)), decode(fields.at(2)),
                                      decode(fields.at(3)), decode(fields.at(4)),
                                      decode(fields.at(5))});
            continue;
        }
        FileOperation op;
        bool number = false;
        if (fields.first() != "op" || fields.size() != 5 ||
            !FileOperation::kindFromName(fields.at(1), &op.kind) ||
            (op.sequence = fields.at(2).toInt(&number), !number)) {
            *errorText = damaged;
            return false;
        }
        op.root = QString::fromUtf8(decode(fields.at(3)));
        op.relative = QString::fromUtf8(decode(fields.at(4)));
        op.backupDir = dirIn(StateDir::of(op.root));
        result.operations.append(op);
    }
    *record = result;
    return true;
}
