#include "keptpackages.h"

#include "componentkey.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "update.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

// The name a package is kept under: it stands for exactly one offer of one component.
QString keyOf(const Update& update)
{
    const auto bytes = [](const std::string& text) { return QByteArray::fromStdString(text); };
    const QByteArray offer =
        ComponentKey::encode(bytes(update.getProject()), bytes(update.getName()),
                             bytes(update.getType())) +
        ' ' + bytes(update.getVersion()).toPercentEncoding() + ' ' +
        bytes(update.getLink()).toPercentEncoding();
    return QString::fromLatin1(QCryptographicHash::hash(offer, QCryptographicHash::Sha256).toHex());
}

QByteArray contentHash(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return QByteArray();
    }
    return hash.result().toHex();
}

// A rename, or a copy when the two lie on different file systems.
bool moveFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    if (QFile::rename(from, to)) {
        return true;
    }
    if (!QFile::copy(from, to)) {
        QFile::remove(to);
        return false;
    }
    QFile::remove(from);
    return true;
}

} // namespace

bool KeptPackages::keep(const QString& workDir, const QVector<Update*>& updates,
                        QString* error, const QVector<int>& rebuilt) const
{
    if (dir.isEmpty()) {
        return true;
    }
    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("%1 cannot be made (%2)")
                     .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool all = true;
    for (int i = 0; i < updates.size(); ++i) {
        const Update* update = updates.at(i);
        QString archive;
        if (!PackagePaths::archivePath(workDir, RecordText::utf8(update->getLink()), i, &archive) ||
            !QFileInfo(archive).isFile()) {
            continue;
        }
        const QString key = keyOf(*update);
        if (rebuilt.contains(i)) {
            const QString kept = assembledPath(key);
            if (!moveFile(archive, kept)) {
                QFile::remove(kept);
                *error = QStringLiteral("%1 cannot be kept in %2").arg(archive, dir);
                all = false;
            }
            continue;
        }
        const QByteArray hash = contentHash(archive);
        const QString kept = dir + QLatin1Char('/') + key + QStringLiteral(".zip");
        QFile note(dir + QLatin1Char('/') + key + QStringLiteral(".sha256"));
        if (hash.isEmpty() || !moveFile(archive, kept) || !note.open(QIODevice::WriteOnly) ||
            note.write(hash) != hash.size()) {
            QFile::remove(kept);
            note.remove();
            *error = QStringLiteral("%1 cannot be kept in %2").arg(archive, dir);
            all = false;
        }
    }
    return all;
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
        if (!offered.contains(QFileInfo(name).baseName())) {
            kept.remove(name);
        }
    }
}

bool KeptPackages::reuse(const Update& update, int index, const QString& workDir) const
{
    if (dir.isEmpty()) {
        return false;
    }
    const QString key = keyOf(update);
    const QString kept = dir + QLatin1Char('/') + key + QStringLiteral(".zip");
    QFile note(dir + QLatin1Char('/') + key + QStringLiteral(".sha256"));
    if (!QFileInfo(kept).isFile() || !note.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray expected = note.readAll().trimmed();
    note.close();
    QString archive;
    bool placed = false;
    // A package changed since it was kept is downloaded anew, never installed.
    if (!expected.isEmpty() && contentHash(kept) == expected &&
        PackagePaths::archivePath(workDir, RecordText::utf8(update.getLink()), index, &archive) &&
        QDir().mkpath(QFileInfo(archive).absolutePath())) {
        placed = moveFile(kept, archive);
    }
    QFile::remove(kept);
    note.remove();
    return placed;
}

bool KeptPackages::takeAssembled(const Update& update, const QString& path) const
{
    if (dir.isEmpty()) {
        return false;
    }
    const QString kept = assembledPath(keyOf(update));
    if (!QFileInfo(kept).isFile()) {
        return false;
    }
    const bool placed = QDir().mkpath(QFileInfo(path).absolutePath()) && moveFile(kept, path);
    QFile::remove(kept);
    return placed;
}

QString KeptPackages::assembledPath(const QString& key) const
{
    return dir + QLatin1Char('/') + key + QStringLiteral(".assembled.zip");
}

QStringList KeptPackages::kept() const
{
    return dir.isEmpty() ? QStringList()
                         : QDir(dir).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
}
