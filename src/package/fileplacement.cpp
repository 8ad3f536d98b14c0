#include "fileplacement.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

mode_t FilePlacement::toMode(QFile::Permissions p)
{
    mode_t mode = 0;
    mode |= (p & (QFile::ReadOwner | QFile::ReadUser)) ? S_IRUSR : 0;
    mode |= (p & (QFile::WriteOwner | QFile::WriteUser)) ? S_IWUSR : 0;
    mode |= (p & (QFile::ExeOwner | QFile::ExeUser)) ? S_IXUSR : 0;
    mode |= (p & QFile::ReadGroup) ? S_IRGRP : 0;
    mode |= (p & QFile::WriteGroup) ? S_IWGRP : 0;
    mode |= (p & QFile::ExeGroup) ? S_IXGRP : 0;
    mode |= (p & QFile::ReadOther) ? S_IROTH : 0;
    mode |= (p & QFile::WriteOther) ? S_IWOTH : 0;
    mode |= (p & QFile::ExeOther) ? S_IXOTH : 0;
    return mode;
}

FilePlacement::PathState FilePlacement::inspect(const QString& path)
{
    PathState p;
    p.native = QFile::encodeName(path);
    if (::lstat(p.native.constData(), &p.entry) != 0) {
        p.error = errno;
        return p;
    }
    p.present = true;
    struct stat followed = p.entry;
    if (S_ISLNK(p.entry.st_mode) && ::stat(p.native.constData(), &followed) != 0) {
        return p;
    }
    p.isFile = S_ISREG(followed.st_mode);
    p.isDir = S_ISDIR(followed.st_mode);
    return p;
}

bool FilePlacement::placeFile(const QString& source, const PathState& from, const QString& dest,
                              const PathState& to, const QFile::Permissions* mode,
                              QByteArray& buffer, QString* errorText)
{
    switch (linkIntoPlace(from, to, dest, mode, errorText)) {
    case Linked::Done:
        return true;
    case Linked::Failed:
        return false;
    case Linked::Unavailable:
        break;
    }
    return copyIntoPlace(source, dest, mode != nullptr ? *mode : QFileInfo(source).permissions(),
                         buffer, errorText);
}

bool FilePlacement::backUp(const QString& live, const QString& backup, bool leavesTarget)
{
    if (leavesTarget) {
        const QByteArray from = QFile::encodeName(live);
        struct stat liveStat;
        if (::lstat(from.constData(), &liveStat) == 0 && S_ISREG(liveStat.st_mode) &&
            liveStat.st_nlink == 1 &&
            ::link(from.constData(), QFile::encodeName(backup).constData()) == 0) {
            return true;
        }
    }
    return QFile::copy(live, backup);
}

// Puts the regular file from at dest (whose state is to) as a second name of the same file, so
// that not a byte is copied. The file gets its mode first (when mode is given). Where nothing
// stands at dest the link itself makes the whole file appear at once; otherwise the link is
// made beside dest under a temporary name and renamed over dest, the same steps as the copy.
// Unavailable when from is not a regular file or no link can be made (another file system, no
// hard links there): the caller copies then. Only files that are never written again may be
// handed over like this; the unpacked files and the backups are not.
FilePlacement::Linked FilePlacement::linkIntoPlace(const PathState& from, const PathState& to,
                                                   const QString& dest,
                                                   const QFile::Permissions* mode,
                                                   QString* errorText)
{
    if (!from.present || !S_ISREG(from.entry.st_mode)) {
        return Linked::Unavailable;
    }
    if (mode != nullptr && (from.entry.st_mode & 07777) != toMode(*mode) &&
        ::chmod(from.native.constData(), toMode(*mode)) != 0) {
        *errorText = systemError();
        return Linked::Failed;
    }
    if (to.present) {
        // An earlier entry already put this very file there; a rename between two names of
        // one file does nothing and would leave the temporary name behind.
        if (sameFile(from.entry, to.entry)) {
            return Linked::Done;
        }
    } else if (to.error == ENOENT) {
        if (::link(from.native.constData(), to.native.constData()) == 0) {
            return Linked::Done;
        }
        if (errno != EEXIST) {
            return Linked::Unavailable;
        }
    }
    QByteArray temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryNameBeside(dest);
        if (::link(from.native.constData(), temporary.constData()) == 0) {
            break;
        }
        if (errno != EEXIST || attempt == 100) {
            return Linked::Unavailable;
        }
    }
    if (::rename(temporary.constData(), to.native.constData()) != 0) {
        *errorText = systemError();
        ::unlink(temporary.constData());
        return Linked::Failed;
    }
    return Linked::Done;
}

// Puts a copy of source at dest without ever leaving dest missing or half-written: the copy is
// written beside dest under a temporary name, given its permissions, and renamed over dest.
// On failure dest is untouched and the temporary file is gone.
bool FilePlacement::copyIntoPlace(const QString& source, const QString& dest,
                                  QFile::Permissions permissions, QByteArray& buffer,
                                  QString* errorText)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = in.errorString();
        return false;
    }
    QTemporaryFile out(QFileInfo(dest).absolutePath() + QStringLiteral("/.velk-XXXXXX"));
    if (!out.open()) {
        *errorText = out.errorString();
        return false;
    }
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            *errorText = in.errorString();
            return false;
        }
        if (out.write(buffer.constData(), n) != n) {
            *errorText = out.errorString();
            return false;
        }
    }
    if (!out.flush() || !out.setPermissions(permissions)) {
        *errorText = out.errorString();
        return false;
    }
    const QString temporary = out.fileName();
    out.close();
    if (std::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(dest).constData()) != 0) {
        *errorText = systemError();
        return false;
    }
    out.setAutoRemove(false);
    return true;
}

// A name beside dest for a link that is renamed over dest at once. link() never replaces
// what a name already holds (a symbolic link included), so a clash only costs another try.
QByteArray FilePlacement::temporaryNameBeside(const QString& dest)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = QFile::encodeName(QFileInfo(dest).absolutePath()) + "/.velk-";
    for (int i = 0; i < 6; ++i) {
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    }
    return name;
}

bool FilePlacement::sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
