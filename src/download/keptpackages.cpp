/*
 * Keeps the archives of one run in an owner-only directory so that a later run can take them
 * instead of fetching them again. Every kept file is named by a SHA-256 hex key of the offer, with
 * a suffix for its kind: .zip with a .sha256 note for whole archives, .part with a .note for
 * downloads cut short, .assembled.zip for archives assembled from entries, and .pieces for a
 * differential download's directory. Taking a kept file moves it to the working path and removes
 * the kept copy whether or not the move worked, so each kept file is tried at most once.
 */
#include "keptpackages.h"

#include "componentkey.h"
#include "durablefs.h"
#include "filehash.h"
#include "update.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name a package is kept under: it stands for exactly one offer of one component.
QString keyOf(const Update& update)
{
    const auto bytes = [](const std::string& text) { return QByteArray::fromStdString(text); };
    // The version and the link are percent-encoded, so a space in them becomes %20 and the two
    // spaces added here stay the only separators between the parts.
    const QByteArray offer =
        ComponentKey::encode(bytes(update.getProject()), bytes(update.getName()),
                             bytes(update.getType())) +
        ' ' + bytes(update.getVersion()).toPercentEncoding() + ' ' +
        bytes(update.getLink()).toPercentEncoding();
    // The key is 64 lowercase hex digits with no dot, so QFileInfo::baseName in forgetOthers gives
    // back the whole key for every suffix used here.
    return QString::fromLatin1(QCryptographicHash::hash(offer, QCryptographicHash::Sha256).toHex());
}

// A rename, or a copy when the two lie on different file systems.
bool moveFile(const QString& from, const QString& to)
{
    // QFile::rename and QFile::copy both refuse an existing target, so any old file at to is
    // removed first.
    QFile::remove(to);
    if (QFile::rename(from, to)) {
        return true;
    }
    // A copy that fails partway leaves no half file behind.
    if (!QFile::copy(from, to)) {
        QFile::remove(to);
        return false;
    }
    // The source goes only once the copy is whole. A failure to remove it still counts as a move.
    QFile::remove(from);
    return true;
}

// Writes the entries an assembled package made into files of their own back into their places
// in its archive, for the run that Retry starts to take what it can from. An entry whose file
// the installation took already stays a hole: that run finds it damaged and makes it again.
// Nothing goes past an entry's place, whatever its file holds by now.
void fillIn(const QString& archive, const PreparedEntries& prepared)
{
    // There is no O_CREAT and no O_TRUNC: the archive must already exist, and the bytes between
    // entries stay as they are.
    const int out = ::open(QFile::encodeName(archive).constData(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        return;
    }
    for (const PreparedEntry& entry : prepared) {
        const int in = ::open(QFile::encodeName(entry.file).constData(), O_RDONLY | O_CLOEXEC);
        // An entry whose file cannot be opened is skipped and stays a hole.
        if (in < 0) {
            continue;
        }
        if (::lseek(out, off_t(entry.dataOffset), SEEK_SET) >= 0) {
            quint64 copied = 0;
            int error = 0;
            // The callback returns false once the running count passes entry.size, which tells
            // copyAll to stop. The error it collects is not looked at, so filling in goes on with
            // the next entry.
            DurableFs::copyAll(in, out, &error, [&](const char*, size_t count) {
                copied += count;
                return copied <= entry.size;
            });
        }
        ::close(in);
    }
    ::close(out);
}

} // namespace

bool KeptPackages::makeDir(QString* error) const
{
    // chmod runs even when the directory already existed, so a looser existing mode is brought
    // back to owner-only (0700).
    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("%1 cannot be made (%2)")
                     .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool KeptPackages::keep(const RunPackages& packages, QString* error) const
{
    if (dir.isEmpty()) {
        return true;
    }
    if (!makeDir(error)) {
        return false;
    }
    bool all = true;
    for (const RunPackage& package : packages) {
        const QString& archive = package.archivePath;
        // Packages without an offer, without a path, or whose archive is not a file are passed
        // over without counting as a failure.
        if (package.offer == nullptr || archive.isEmpty() || !QFileInfo(archive).isFile()) {
            continue;
        }
        const Update* update = package.offer;
        // Assembled archives get no hash note. They are found again only by takeDifferential,
        // under their own suffix.
        if (package.origin == RunPackage::Origin::Differential) {
            fillIn(archive, package.prepared);
            const QString kept = differentialPath(keyOf(*update));
            if (!moveFile(archive, kept)) {
                QFile::remove(kept);
                *error = QStringLiteral("%1 cannot be kept in %2").arg(archive, dir);
                all = false;
            }
            continue;
        }
        // keepWhole is called before && all, so every package is still kept after an earlier
        // failure. error then holds the last failure.
        all = keepWhole(*update, archive, error) && all;
    }
    return all;
}

bool KeptPackages::keepWhole(const Update& update, const QString& archive, QString* error) const
{
    if (dir.isEmpty()) {
        return true;
    }
    if (!makeDir(error)) {
        return false;
    }
    const QString key = keyOf(update);
    // The hash is taken before the move, from the archive as it stands. An empty hash means it
    // could not be read.
    const QByteArray hash = FileHash::sha256Hex(archive);
    const QString kept = dir + QLatin1Char('/') + key + QStringLiteral(".zip");
    QFile note(dir + QLatin1Char('/') + key + QStringLiteral(".sha256"));
    // On any failure both the .zip and its note are removed, so reuse never finds a .zip without a
    // note.
    if (hash.isEmpty() || !moveFile(archive, kept) || !note.open(QIODevice::WriteOnly) ||
        note.write(hash) != hash.size()) {
        QFile::remove(kept);
        note.remove();
        *error = QStringLiteral("%1 cannot be kept in %2").arg(archive, dir);
        return false;
    }
    return true;
}

bool KeptPackages::keepPart(const Update& update, const QString& archive, const Part& part,
                            QString* error) const
{
    if (dir.isEmpty()) {
        return true;
    }
    if (!makeDir(error)) {
        return false;
    }
    // The note is written first and names the length: a part without its note, or one that
    // grew or shrank since, is never taken.
    const QString kept = partPath(keyOf(update));
    QFile note(kept + QStringLiteral(".note"));
    // The note is "stored total\n" followed by the validator. For example, 1048576 bytes of
    // unknown length give "1048576 -1\n" and then the validator. The validator must not hold a
    // newline, because takePart reads the sizes from the first line and the rest as the validator.
    const QByteArray text = QByteArray::number(part.stored) + ' ' +
                            QByteArray::number(part.total) + '\n' + part.validator;
    if (part.stored <= 0 || part.validator.isEmpty() || part.validator.contains('\n') ||
        !note.open(QIODevice::WriteOnly) || note.write(text) != text.size() ||
        !note.flush() || !moveFile(archive, kept)) {
        note.remove();
        QFile::remove(kept);
        *error = QStringLiteral("%1 cannot be kept in %2").arg(archive, dir);
        return false;
    }
    return true;
}

bool KeptPackages::takePart(const RunPackage& package, Part* part) const
{
    if (dir.isEmpty() || package.offer == nullptr) {
        return false;
    }
    const QString kept = partPath(keyOf(*package.offer));
    QFile note(kept + QStringLiteral(".note"));
    // Either half missing makes the other useless, so both are removed.
    if (!QFileInfo(kept).isFile() || !note.open(QIODevice::ReadOnly)) {
        note.remove();
        QFile::remove(kept);
        return false;
    }
    // The first line is read for at most 64 bytes and the validator for at most 4096. The note is
    // removed at once, so a part gets one try.
    const QByteArray sizes = note.readLine(64).trimmed();
    const QByteArray validator = note.read(4096);
    note.close();
    note.remove();
    const QList<QByteArray> numbers = sizes.split(' ');
    bool storedRead = false;
    bool totalRead = false;
    Part found;
    found.stored = numbers.value(0).toLongLong(&storedRead);
    found.total = numbers.value(1).toLongLong(&totalRead);
    found.validator = validator;
    const QString& archive = package.archivePath;
    // For example, a note "500 1000" with a 500-byte part fits. A 480-byte part, a note "1000
    // 1000" (already whole) or a third number is refused and deleted.
    const bool fits = numbers.size() == 2 && storedRead && totalRead && found.stored > 0 &&
                      (found.total < 0 || found.stored < found.total) &&
                      !found.validator.isEmpty() && QFileInfo(kept).size() == found.stored &&
                      !archive.isEmpty() && QDir().mkpath(QFileInfo(archive).absolutePath()) &&
                      moveFile(kept, archive);
    // After a successful move this removes nothing; after a refusal it drops the part.
    QFile::remove(kept);
    if (fits) {
        *part = found;
    }
    return fits;
}

void KeptPackages::forgetOthers(const QVector<Update*>& updates) const
{
    if (dir.isEmpty() || !QFileInfo::exists(dir)) {
        return;
    }
    QStringList offered;
    for (const Update* update : updates) {
        offered << keyOf(*update);
    }
    QDir kept(dir);
    for (const QString& name : kept.entryList(QDir::Files)) {
        // baseName cuts at the first dot, so key.zip, key.sha256, key.part, key.note and
        // key.assembled.zip all map to key and are kept together while the offer holds it.
        if (!offered.contains(QFileInfo(name).baseName())) {
            kept.remove(name);
        }
    }
    for (const QString& name : kept.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!offered.contains(QFileInfo(name).baseName())) {
            // A .pieces directory of an offer no longer held is removed with all it holds.
            QDir(kept.filePath(name)).removeRecursively();
        }
    }
}

QString KeptPackages::piecesDir(const Update& update) const
{
    QString error;
    // The error from makeDir is dropped; an empty path tells the caller nothing is kept. Only the
    // kept packages' directory is made here, not the returned path.
    if (dir.isEmpty() || !makeDir(&error)) {
        return QString();
    }
    return dir + QLatin1Char('/') + keyOf(update) + QStringLiteral(".pieces");
}

bool KeptPackages::reuse(const RunPackage& package) const
{
    if (dir.isEmpty() || package.offer == nullptr) {
        return false;
    }
    const QString key = keyOf(*package.offer);
    const QString kept = dir + QLatin1Char('/') + key + QStringLiteral(".zip");
    QFile note(dir + QLatin1Char('/') + key + QStringLiteral(".sha256"));
    // Unlike takePart, a lone .zip or a lone note is left where it is here; forgetOthers or the
    // next keepWhole deals with it.
    if (!QFileInfo(kept).isFile() || !note.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray expected = note.readAll().trimmed();
    note.close();
    const QString& archive = package.archivePath;
    bool placed = false;
    // A package changed since it was kept is downloaded anew, never installed.
    if (!expected.isEmpty() && FileHash::sha256Hex(kept) == expected && !archive.isEmpty() &&
        QDir().mkpath(QFileInfo(archive).absolutePath())) {
        placed = moveFile(kept, archive);
    }
    // The kept copy and its note go whether it was placed or refused, so a changed or unplaceable
    // package is not tried again.
    QFile::remove(kept);
    note.remove();
    return placed;
}

bool KeptPackages::takeDifferential(const Update& update, const QString& path) const
{
    if (dir.isEmpty()) {
        return false;
    }
    const QString kept = differentialPath(keyOf(update));
    if (!QFileInfo(kept).isFile()) {
        return false;
    }
    // The kept archive is removed even when the move fails.
    const bool placed = QDir().mkpath(QFileInfo(path).absolutePath()) && moveFile(kept, path);
    QFile::remove(kept);
    return placed;
}

QString KeptPackages::partPath(const QString& key) const
{
    return dir + QLatin1Char('/') + key + QStringLiteral(".part");
}

QString KeptPackages::differentialPath(const QString& key) const
{
    return dir + QLatin1Char('/') + key + QStringLiteral(".assembled.zip");
}

QStringList KeptPackages::kept() const
{
    // The pattern *.zip also matches .assembled.zip, so both kinds are listed, sorted by name.
    return dir.isEmpty() ? QStringList()
                         : QDir(dir).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
}
