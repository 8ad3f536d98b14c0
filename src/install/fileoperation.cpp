#include "fileoperation.h"

#include "containedpath.h"
#include "durablefs.h"
#include "faultpoint.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

class Fd
{
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

int openDir(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool present(int dirFd, const QByteArray& name, struct stat* st)
{
    return ::fstatat(dirFd, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the entry name in placeDir is what the backup name in backupsDir holds: the same
// file, or a link with the same target, or a file with the same mode and bytes (a backup
// copied to another file system). Then there is nothing to put back.
bool holdsBackup(int placeDir, const QByteArray& leaf, const struct stat& here, int backupsDir,
                 const QByteArray& name, const struct stat& saved)
{
    if (here.st_dev == saved.st_dev && here.st_ino == saved.st_ino) {
        return true;
    }
    if ((here.st_mode & S_IFMT) != (saved.st_mode & S_IFMT) || here.st_size != saved.st_size) {
        return false;
    }
    if (S_ISLNK(here.st_mode)) {
        std::vector<char> a(size_t(here.st_size) + 1);
        std::vector<char> b(size_t(saved.st_size) + 1);
        const ssize_t na = ::readlinkat(placeDir, leaf.constData(), a.data(), a.size());
        const ssize_t nb = ::readlinkat(backupsDir, name.constData(), b.data(), b.size());
        return na >= 0 && na == nb && std::memcmp(a.data(), b.data(), size_t(na)) == 0;
    }
    if (!S_ISREG(here.st_mode) || (here.st_mode & 07777) != (saved.st_mode & 07777)) {
        return false;
    }
    const Fd a(::openat(placeDir, leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const Fd b(::openat(backupsDir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (a.get() < 0 || b.get() < 0) {
        return false;
    }
    std::vector<char> bufferA(64 * 1024);
    std::vector<char> bufferB(64 * 1024);
    for (;;) {
        const ssize_t na = ::read(a.get(), bufferA.data(), bufferA.size());
        if (na < 0) {
            return false;
        }
        ssize_t nb = 0;
        while (nb < na) {
            const ssize_t n = ::read(b.get(), bufferB.data() + nb, size_t(na - nb));
            if (n <= 0) {
                return false;
            }
            nb += n;
        }
        if (na == 0) {
            char extra;
            return ::read(b.get(), &extra, 1) == 0;
        }
        if (std::memcmp(bufferA.data(), bufferB.data(), size_t(na)) != 0) {
            return false;
        }
    }
}

// Hands the cause of a failure to a caller that asked for it.
void tell(int* errorOut, int error)
{
    if (errorOut != nullptr) {
        *errorOut = error;
    }
}

} // namespace

QString FileOperation::backupPath() const
{
    return backupDir + QLatin1Char('/') + QString::number(sequence);
}

QByteArray FileOperation::temporaryName() const
{
    const qsizetype slash = backupDir.lastIndexOf(QLatin1Char('/'));
    return ".velk-new-" + QFile::encodeName(backupDir.mid(slash + 1)) + '-' +
           QByteArray::number(sequence);
}

const char* FileOperation::kindName(Kind kind)
{
    switch (kind) {
    case Kind::MakeDir:
        return "mkdir";
    case Kind::Add:
        return "add";
    case Kind::Replace:
        return "replace";
    case Kind::Remove:
        return "remove";
    case Kind::RemoveDir:
        return "rmdir";
    }
    return "";
}

bool FileOperation::kindFromName(const QByteArray& name, Kind* kind)
{
    for (Kind k : {Kind::MakeDir, Kind::Add, Kind::Replace, Kind::Remove, Kind::RemoveDir}) {
        if (name == kindName(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

bool FileOperation::backUp(QString* errorText, int* errorOut) const
{
    return makeBackup(errorText, errorOut) && syncBackups(errorText, errorOut);
}

bool FileOperation::makeBackup(QString* errorText, int* errorOut) const
{
    tell(errorOut, 0);
    if (!hasBackup()) {
        return true;
    }
    ContainedPath place;
    if (!place.resolve(root, relative, errorText)) {
        return false;
    }
    if (!place.isOpen() || !place.present()) {
        *errorText = translated("%1 disappeared during the installation", "nc").arg(target());
        tell(errorOut, ENOENT);
        return false;
    }
    if (place.leafIsDir()) {
        *errorText = translated("%1 is a directory", "nc").arg(target());
        tell(errorOut, EISDIR);
        return false;
    }
    const Fd backups(openDir(backupDir));
    if (backups.get() < 0) {
        tell(errorOut, errno);
        *errorText = translated("Cannot back up %1 in %2 (%3)", "nc")
                         .arg(target(), backupDir, DurableFs::errorText(errno));
        return false;
    }
    const QByteArray name = QByteArray::number(sequence);
    ::unlinkat(backups.get(), name.constData(), 0);
    // A second name of the file is as good as a copy: nothing ever writes into a file in
    // place, it is only renamed over or removed. A link is linked as a link.
    FaultPoint::hit();
    if (::linkat(place.dir(), place.leaf().constData(), backups.get(), name.constData(), 0) != 0) {
        int error = errno;
        if (!DurableFs::copyEntry(place.dir(), place.leaf(), backups.get(), name, &error)) {
            *errorText = translated("Cannot back up %1 in %2 (%3)", "nc")
                             .arg(target(), backupDir, DurableFs::errorText(error));
            tell(errorOut, error);
            return false;
        }
    }
    return true;
}

bool FileOperation::syncBackups(QString* errorText, int* errorOut) const
{
    tell(errorOut, 0);
    if (!hasBackup()) {
        return true;
    }
    const Fd backups(openDir(backupDir));
    if (backups.get() < 0 || !DurableFs::syncDir(backups.get())) {
        tell(errorOut, errno);
        *errorText = translated("Cannot back up %1 in %2 (%3)", "nc")
                         .arg(target(), backupDir, DurableFs::errorText(errno));
        return false;
    }
    return true;
}

bool FileOperation::apply(QString* errorText, int* errorOut) const
{
    tell(errorOut, 0);
    ContainedPath place;
    if (!place.resolve(root, relative, errorText)) {
        return false;
    }
    if (kind == Kind::MakeDir) {
        return makeDir(place, errorText, errorOut);
    }
    if (kind == Kind::RemoveDir) {
        return removeMadeDir(place, errorText);
    }
    if (!place.isOpen()) {
        return cannotPutInPlace(errorText, ENOENT, errorOut);
    }
    if (place.leafIsDir()) {
        *errorText = translated("%1 is a directory", "nc").arg(target());
        tell(errorOut, EISDIR);
        return false;
    }
    if (kind == Kind::Remove) {
        return removeFile(place, errorText, errorOut);
    }
    return putNewFile(place, errorText, errorOut);
}

bool FileOperation::cannotPutInPlace(QString* errorText, int error, int* errorOut) const
{
    *errorText =
        translated("Cannot put %1 in place (%2)", "nc").arg(target(), DurableFs::errorText(error));
    tell(errorOut, error);
    return false;
}

bool FileOperation::makeDir(ContainedPath& place, QString* errorText, int* errorOut) const
{
    if (!place.isOpen()) {
        return cannotPutInPlace(errorText, ENOENT, errorOut);
    }
    FaultPoint::hit();
    if (::mkdirat(place.dir(), place.leaf().constData(), 0777) != 0 &&
        !(errno == EEXIST && (place.refresh(), place.leafIsDir()))) {
        const int error = errno;
        *errorText = translated("Cannot create directory %1 (%2)", "nc")
                         .arg(target(), DurableFs::errorText(error));
        tell(errorOut, error);
        return false;
    }
    return true;
}

bool FileOperation::removeFile(const ContainedPath& place, QString* errorText,
                               int* errorOut) const
{
    if (!place.present()) {
        return true;
    }
    FaultPoint::hit();
    if (::unlinkat(place.dir(), place.leaf().constData(), 0) != 0) {
        tell(errorOut, errno);
        *errorText = translated("Cannot remove file %1 (%2)", "nc")
                         .arg(target(), DurableFs::errorText(errno));
        return false;
    }
    return true;
}

bool FileOperation::putNewFile(const ContainedPath& place, QString* errorText,
                               int* errorOut) const
{
    // The new file is made whole under a name of its own beside the target and then renamed
    // over it, so that the target is never missing or half-written.
    const QByteArray temporary = temporaryName();
    ::unlinkat(place.dir(), temporary.constData(), 0);
    const QByteArray from = QFile::encodeName(source);
    struct stat st;
    bool linked = false;
    const bool isLink = ::lstat(from.constData(), &st) == 0 && S_ISLNK(st.st_mode);
    if (isLink || (::lstat(from.constData(), &st) == 0 && S_ISREG(st.st_mode))) {
        // The unpacked file is never written again, so it can become the installed file. A
        // link is linked as a link, never followed.
        if (!isLink && (st.st_mode & 07777) != mode) {
            ::chmod(from.constData(), mode);
        }
        FaultPoint::hit();
        linked = ::linkat(AT_FDCWD, from.constData(), place.dir(), temporary.constData(), 0) == 0;
    }
    if (!linked && isLink) {
        const QFileInfo link(source);
        const Fd sourceDir(openDir(link.path()));
        int error = 0;
        FaultPoint::hit();
        if (sourceDir.get() < 0 || !DurableFs::copyEntry(sourceDir.get(),
                                                         QFile::encodeName(link.fileName()),
                                                         place.dir(), temporary, &error)) {
            return cannotPutInPlace(errorText, error != 0 ? error : errno, errorOut);
        }
        linked = true;
    }
    if (!linked) {
        const Fd in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) {
            *errorText =
                translated("Cannot read %1 (%2)", "nc").arg(source, DurableFs::errorText(errno));
            return false;
        }
        FaultPoint::hit();
        const int out = ::openat(place.dir(), temporary.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out < 0) {
            return cannotPutInPlace(errorText, errno, errorOut);
        }
        int error = 0;
        DurableFs::copyAll(in.get(), out, &error);
        if (error == 0 && ::fchmod(out, mode) != 0) {
            error = errno;
        }
        if (::close(out) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlinkat(place.dir(), temporary.constData(), 0);
            return cannotPutInPlace(errorText, error, errorOut);
        }
    }
    FaultPoint::hit();
    if (::renameat(place.dir(), temporary.constData(), place.dir(), place.leaf().constData()) !=
        0) {
        const int error = errno;
        ::unlinkat(place.dir(), temporary.constData(), 0);
        return cannotPutInPlace(errorText, error, errorOut);
    }
    // Renaming one name of a file over another name of the same file does nothing: an entry
    // that named a file already put in place leaves its temporary name behind.
    struct stat left;
    if (present(place.dir(), temporary, &left)) {
        FaultPoint::hit();
        ::unlinkat(place.dir(), temporary.constData(), 0);
    }
    return true;
}

bool FileOperation::undo(QString* errorText, bool backedUp) const
{
    ContainedPath place;
    if (!place.resolve(root, relative, errorText)) {
        // A file stands where one of its directories would be: nothing this operation makes
        // can be there (an earlier entry of the package may have put that file in the way).
        if ((kind == Kind::Add || kind == Kind::MakeDir) && !place.notDirectory().isEmpty()) {
            errorText->clear();
            return true;
        }
        return false;
    }
    if (kind == Kind::MakeDir) {
        return removeMadeDir(place, errorText);
    }
    if (kind == Kind::RemoveDir) {
        // Whatever of its parents went with it is made again by the undo of those first.
        return !place.isOpen() || makeDir(place, errorText, nullptr);
    }
    if (kind == Kind::Add) {
        return removeAdded(place, errorText);
    }
    return restoreBackup(place, errorText, backedUp);
}

bool FileOperation::cannotRestore(QString* errorText, int error) const
{
    *errorText =
        translated("Cannot restore %1 (%2)", "nc").arg(target(), DurableFs::errorText(error));
    return false;
}

bool FileOperation::removeMadeDir(ContainedPath& place, QString* errorText) const
{
    if (place.isOpen() && place.leafIsDir()) {
        FaultPoint::hit();
        // A directory that is not empty holds something that is not this run's; it stays.
        if (::unlinkat(place.dir(), place.leaf().constData(), AT_REMOVEDIR) != 0 &&
            errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
            return cannotRestore(errorText, errno);
        }
    }
    return true;
}

bool FileOperation::removeAdded(ContainedPath& place, QString* errorText) const
{
    if (!place.isOpen()) {
        return true; // its directory never came to be, so neither did the file
    }
    const QByteArray temporary = temporaryName();
    struct stat st;
    if (present(place.dir(), temporary, &st)) {
        FaultPoint::hit();
        ::unlinkat(place.dir(), temporary.constData(), 0);
    }
    if (place.present()) {
        if (place.leafIsDir()) {
            return cannotRestore(errorText, EISDIR);
        }
        FaultPoint::hit();
        if (::unlinkat(place.dir(), place.leaf().constData(), 0) != 0 && errno != ENOENT) {
            return cannotRestore(errorText, errno);
        }
    }
    return true;
}

bool FileOperation::restoreBackup(ContainedPath& place, QString* errorText, bool backedUp) const
{
    // Replace or Remove: the backup, where there is one, holds what stood.
    const Fd backups(openDir(backupDir));
    const QByteArray name = QByteArray::number(sequence);
    struct stat saved;
    if (backups.get() < 0 || !present(backups.get(), name, &saved)) {
        if (backedUp) {
            *errorText =
                translated("The backup %1 of %2 is missing", "nc").arg(backupPath(), target());
            return false;
        }
        // Not backed up yet (so never touched), or put back already.
        if (place.isOpen()) {
            const QByteArray temporary = temporaryName();
            struct stat st;
            if (present(place.dir(), temporary, &st)) {
                FaultPoint::hit();
                ::unlinkat(place.dir(), temporary.constData(), 0);
            }
        }
        return true;
    }
    if (!place.isOpen()) {
        // Its directory went away after the backup; it is made again for the file.
        for (const QString& dir : place.missingDirs()) {
            FaultPoint::hit();
            if (::mkdir(QFile::encodeName(root + QLatin1Char('/') + dir).constData(), 0777) != 0 &&
                errno != EEXIST) {
                return cannotRestore(errorText, errno);
            }
        }
        if (!place.resolve(root, relative, errorText) || !place.isOpen()) {
            return cannotRestore(errorText, ENOENT);
        }
    }
    const QByteArray temporary = temporaryName();
    struct stat st;
    if (present(place.dir(), temporary, &st)) {
        FaultPoint::hit();
        ::unlinkat(place.dir(), temporary.constData(), 0);
    }
    if (place.leafIsDir()) {
        return cannotRestore(errorText, EISDIR);
    }
    if (place.present() &&
        holdsBackup(place.dir(), place.leaf(), place.leafStat(), backups.get(), name, saved)) {
        // Backed up but never changed: what stands is the original. Nothing is written into
        // its directory, which may have turned read-only; a backup that cannot be removed
        // now is removed with the rest of the run's backups.
        FaultPoint::hit();
        ::unlinkat(backups.get(), name.constData(), 0);
        return true;
    }
    FaultPoint::hit();
    if (::renameat(backups.get(), name.constData(), place.dir(), place.leaf().constData()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return cannotRestore(errorText, errno);
    }
    // The backup lies on another file system than the target's directory: copied back.
    int error = 0;
    if (!DurableFs::copyEntry(backups.get(), name, place.dir(), temporary, &error)) {
        return cannotRestore(errorText, error);
    }
    FaultPoint::hit();
    if (::renameat(place.dir(), temporary.constData(), place.dir(), place.leaf().constData()) !=
        0) {
        error = errno;
        ::unlinkat(place.dir(), temporary.constData(), 0);
        return cannotRestore(errorText, error);
    }
    FaultPoint::hit();
    ::unlinkat(backups.get(), name.constData(), 0);
    return true;
}
