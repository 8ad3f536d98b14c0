#include "velkupdatepackage.h"

#include "archivereader.h"
#include "fileplacement.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// One file being unpacked. It is always a new file, never one written over: what lay at its
// name may be a second name of an installed file (a package unpacked into the same directory
// before), and that must not change under the user's feet.
class UnpackedFile final : public EntrySink
{
public:
    explicit UnpackedFile(const QString& path) : path(QFile::encodeName(path)) {}
    ~UnpackedFile() { discard(); }
    UnpackedFile(const UnpackedFile&) = delete;
    UnpackedFile& operator=(const UnpackedFile&) = delete;

    bool open(mode_t mode, QString* errorText)
    {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        fd = ::open(path.constData(), flags, mode);
        if (fd < 0 && errno == EEXIST && ::unlink(path.constData()) == 0) {
            fd = ::open(path.constData(), flags, mode);
        }
        if (fd < 0) {
            *errorText = systemError();
            return false;
        }
        return true;
    }

    bool write(const char* data, size_t count, QString* errorText) override
    {
        while (count > 0) {
            const ssize_t n = ::write(fd, data, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *errorText = n < 0 ? systemError() : QString::fromLocal8Bit(std::strerror(EIO));
                return false;
            }
            data += n;
            count -= size_t(n);
        }
        return true;
    }

    // Closes the file and keeps it; false (and the file gone) when the last writes failed.
    bool finish(QString* errorText)
    {
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            *errorText = systemError();
            ::unlink(path.constData());
            return false;
        }
        return true;
    }

    void discard()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ::unlink(path.constData());
        }
    }

private:
    QByteArray path;
    int fd = -1;
};

// An archive entry may only create something below the extraction directory: no absolute
// name, no ".." segment, no zero byte (which would cut the name short on disk), and a file
// entry may not stand for the directory itself.
bool isSafeEntryName(const QString& entry, const QString& extractionDir, bool isDirectory)
{
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || entry.contains(QChar(0))) {
        return false;
    }
    if (entry.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
        return false;
    }
    const QString path = extractionDir + entry;
    if (!PackagePaths::isInsideDir(path, extractionDir)) {
        return false;
    }
    return isDirectory || cleanAbsolute(path) != cleanAbsolute(extractionDir);
}

// The name becomes a directory of the working directory, so it must be one plain path
// component, and not the directory that holds every package's backups.
bool isUsableName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           name != QLatin1String(".unwind") && !name.contains(QLatin1Char('/')) &&
           !name.contains(QChar(0));
}

QString copyFailed()
{
    return QCoreApplication::translate("translation", "Cannot copy file %1 to %2!", "nc");
}

QString cannotCreate()
{
    return QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc");
}

QString removeFailed()
{
    return QCoreApplication::translate("translation", "Cannot remove file %1!", "nc");
}

// The working directories that living package objects hold. Two packages of one name in one
// run must not share their unpacked files or their backups: the first gets the usual
// directories, every later one fresh siblings of its own.
struct Claims
{
    QMutex lock;
    QSet<QString> dirs;
};

Claims& heldDirs()
{
    static Claims claims;
    return claims;
}

QString title()
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

} // namespace

VelkUpdatePackage::VelkUpdatePackage(Update* update, const RunEnvironment& env)
    : update(update), env(env)
{
    setUp();
}

VelkUpdatePackage::~VelkUpdatePackage()
{
    Claims& claims = heldDirs();
    QMutexLocker locker(&claims.lock);
    for (const QString& dir : std::as_const(held)) {
        claims.dirs.remove(dir);
    }
}

QString VelkUpdatePackage::extractionDirFor(const QString& workDir, const QString& name)
{
    return workDir + QLatin1Char('/') + name + QLatin1Char('/');
}

QString VelkUpdatePackage::unwindDirFor(const QString& workDir, const QString& name)
{
    return workDir + QStringLiteral("/.unwind/") + name + QLatin1Char('/');
}

void VelkUpdatePackage::fail(const QString& text) const
{
    env.message(UserPrompt::Kind::Critical, title(), text);
}

void VelkUpdatePackage::setUp()
{
    unwindDir.clear();
    targetDir.clear();
    backupPaths.clear();
    backupFiles.clear();
    permissions = {};
    if (update == nullptr) {
        refused = true;
        return;
    }

    name = RecordText::latin1(update->getName());
    QString path = QUrl(RecordText::latin1(update->getLink())).path(QUrl::FullyDecoded);
    path.chop(4);
    archiveStem = path;

    const QString type = RecordText::latin1(update->getType());
    if (type == QLatin1String("app")) {
        // The program path comes first, so the search starts behind it.
        const qsizetype at = env.arguments.indexOf(QStringLiteral("-root"), 1);
        bool usable = false;
        if (at > 0 && at + 1 < env.arguments.size() && !env.arguments.at(at + 1).isEmpty()) {
            targetDir = env.arguments.at(at + 1);
            // Resolved once, so that later changes of the current directory cannot move it and
            // every entry can be judged against an absolute directory.
            if (QDir::isRelativePath(targetDir)) {
                targetDir = QDir::cleanPath(QDir::current().absoluteFilePath(targetDir));
            }
            usable = QFileInfo::exists(targetDir + QStringLiteral("/velk"));
        } else {
            targetDir = env.applicationDirPath;
        }
        if (!usable) {
            refused = true;
            fail(QCoreApplication::translate("translation", "Cannot run update!", "nc"));
            env.requestQuit();
            return;
        }
    } else if (type == QLatin1String("plugin")) {
        targetDir = env.homePath + QStringLiteral("/.Velk/plugins/");
    }

    if (!targetDir.isEmpty() && QFileInfo::exists(targetDir)) {
        permissions = QFileInfo(targetDir).permissions();
    }
}

bool VelkUpdatePackage::install(const QString& workDir, QString& errorText, QStringList& fileList)
{
    if (refused) {
        return false;
    }
    if (targetDir.isEmpty()) {
        fail(QCoreApplication::translate(
                 "translation", "Cannot install package %1: unknown package type \"%2\"!", "nc")
                 .arg(name, RecordText::latin1(update->getType())));
        return false;
    }
    if (!isUsableName(name)) {
        fail(QCoreApplication::translate("translation", "Invalid package name \"%1\"!", "nc")
                 .arg(name));
        return false;
    }
    QString archive;
    QString why;
    if (!PackagePaths::archivePath(workDir, RecordText::latin1(update->getLink()), &archive,
                                   &why)) {
        fail(why);
        return false;
    }

    madeDirs.clear();
    dirKeys.clear();
    // Claimed once per object: a second install of the same object keeps its backups where
    // the first one put them, so that unwind still finds them.
    if (extractionDir.isEmpty() || unwindDir.isEmpty()) {
        QString dir;
        if (!claimDir(extractionDirFor(workDir, name), &extractionDir, &dir, &errorText) ||
            !claimDir(unwindDirFor(workDir, name), &unwindDir, &dir, &errorText)) {
            fail(cannotCreate().arg(dir, errorText));
            return false;
        }
    } else {
        makeDir(extractionDir);
        makeDir(unwindDir);
    }

    QByteArray buffer(ArchiveReader::blockSize, Qt::Uninitialized);
    if (!unpack(archive, errorText, fileList, buffer)) {
        return false;
    }
    return applyManifest(buffer);
}

bool VelkUpdatePackage::claimDir(const QString& preferred, QString* claimed, QString* dir,
                                 QString* errorText)
{
    const QString clean = cleanAbsolute(preferred);
    Claims& claims = heldDirs();
    QMutexLocker locker(&claims.lock);
    if (!claims.dirs.contains(clean)) {
        // Whatever the usual directory already holds is taken as it stands, as it always was.
        claims.dirs.insert(clean);
        held.append(clean);
        makeDir(preferred);
        *claimed = preferred;
        return true;
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        makeDir(clean.left(slash));
    }
    QByteArray native = QFile::encodeName(clean) + "-XXXXXX";
    if (::mkdtemp(native.data()) == nullptr) {
        *dir = QFile::decodeName(native);
        *errorText = systemError();
        return false;
    }
    const QString fresh = QFile::decodeName(native);
    claims.dirs.insert(fresh);
    held.append(fresh);
    madeDirs.insert(fresh);
    *claimed = fresh + QLatin1Char('/');
    return true;
}

bool VelkUpdatePackage::unpack(const QString& archive, QString& errorText, QStringList& fileList,
                               QByteArray& buffer)
{
    const QString readError =
        QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
    ArchiveReader reader;
    switch (reader.open(archive)) {
    case ArchiveReader::Opened::Ok:
        break;
    case ArchiveReader::Opened::Empty:
        return true;
    case ArchiveReader::Opened::Failed:
        fail(QCoreApplication::translate("translation", "Unable to open update archive", "nc"));
        return false;
    }
    QString problem;
    if (!reader.checkSpace(extractionDir, &problem)) {
        fail(problem);
        return false;
    }

    const QString archiveOnDisk = cleanAbsolute(archive);
    const mode_t unpackMode =
        permissions == QFile::Permissions() ? mode_t(0666) : FilePlacement::toMode(permissions);
    const QString manifestEntry = name + QStringLiteral(".xml");
    ArchiveReader::Step step = reader.first();
    while (step == ArchiveReader::Step::AtEntry) {
        QByteArray rawName;
        bool encrypted = false;
        if (!reader.readEntry(&rawName, &encrypted)) {
            fail(readError);
            return false;
        }
        const QString entry = QString::fromLatin1(rawName);
        const bool isDirectory = entry.endsWith(QLatin1Char('/'));
        const QString path = extractionDir + entry;
        const auto cannotExtract = [&entry] {
            return QCoreApplication::translate("translation", "Cannot extract update file (%1)!",
                                               "nc")
                .arg(entry);
        };
        // The archive itself may lie in the extraction directory; no entry may overwrite it
        // while it is being read.
        if (!isSafeEntryName(entry, extractionDir, isDirectory) ||
            (!isDirectory && cleanAbsolute(path) == archiveOnDisk)) {
            fail(cannotExtract());
            return false;
        }

        if (isDirectory) {
            makeDir(path);
        } else {
            // Encrypted entries would unpack as garbage or not at all; refuse them before
            // anything is created.
            if (encrypted) {
                fail(cannotExtract());
                return false;
            }
            if (entry.contains(QLatin1Char('/'))) {
                makeDir(QFileInfo(path).absolutePath());
            }
            UnpackedFile out(path);
            // Created with the mode the installed file will have, so that putting it in place
            // needs no change of mode.
            if (!out.open(unpackMode, &errorText)) {
                fail(cannotCreate().arg(entry, errorText));
                return false;
            }
            switch (reader.unpack(out, buffer, &errorText)) {
            case ArchiveReader::Unpacked::Done:
                break;
            case ArchiveReader::Unpacked::CannotOpen:
                fail(cannotExtract());
                return false;
            case ArchiveReader::Unpacked::ReadFailed:
                fail(QCoreApplication::translate("translation",
                                                 "Cannot read file %1 from archive (%2)!", "nc")
                         .arg(entry, reader.failureText()));
                return false;
            case ArchiveReader::Unpacked::WriteFailed:
                fail(cannotCreate().arg(entry, errorText));
                return false;
            }
            if (!out.finish(&errorText)) {
                fail(cannotCreate().arg(entry, errorText));
                return false;
            }
            if (entry != manifestEntry) {
                fileList.append(QStringLiteral(" - ") + entry);
            }
        }
        step = reader.next();
    }
    // A damaged directory of the archive means some entries were never reached.
    if (step == ArchiveReader::Step::Damaged) {
        fail(readError);
        return false;
    }
    return true;
}

bool VelkUpdatePackage::applyManifest(QByteArray& buffer)
{
    QFile manifest(QStringLiteral("%1/%2.xml").arg(extractionDir, archiveStem));
    if (!manifest.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QString project = RecordText::latin1(update->getProject());
    const QString updateName = RecordText::latin1(update->getName());
    const QString type = RecordText::latin1(update->getType());
    filePrefix = QStringLiteral("%1_%2_%3").arg(project, name, type);

    QXmlStreamReader xml(&manifest);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("package")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringView key = attribute.name();
                const QStringView value = attribute.value();
                if (key == QLatin1String("project") && value != project) {
                    fail(QCoreApplication::translate("translation", "Wrong project!", "nc"));
                    return false;
                }
                if (key == QLatin1String("name") && value != updateName) {
                    fail(QCoreApplication::translate("translation", "Wrong name!", "nc"));
                    return false;
                }
                if (key == QLatin1String("type") && value != type) {
                    fail(QCoreApplication::translate("translation", "Wrong type!", "nc"));
                    return false;
                }
            }
        } else if (xml.name() == QLatin1String("file")) {
            QString file;
            QString path;
            QString action;
            const QXmlStreamAttributes attributes = xml.attributes();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringView key = attribute.name();
                if (key == QLatin1String("name")) {
                    file = attribute.value().toString();
                } else if (key == QLatin1String("path")) {
                    path = attribute.value().toString();
                } else if (key == QLatin1String("action")) {
                    action = attribute.value().toString().toLower();
                }
            }
            if (!carryOut(file, path, action, buffer)) {
                return false;
            }
        }
    }
    return true;
}

bool VelkUpdatePackage::makeDir(const QString& path)
{
    // Nothing removes a directory during an install, so each one needs making only once, and
    // with its parents known to exist, one mkdir makes it.
    const QString dir = QDir::cleanPath(path);
    if (dir.isEmpty() || madeDirs.contains(dir)) {
        return !dir.isEmpty();
    }
    const qsizetype slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makeDir(dir.left(slash))) {
        return false;
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::mkdir(native.constData(), 0777) != 0 &&
        (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return false;
    }
    madeDirs.insert(dir);
    return true;
}

QString VelkUpdatePackage::placeKey(const QString& absolute)
{
    // A directory has one identity however it is reached, and an install never removes or
    // replaces one, so each is looked up once. Where the directory does not exist (yet),
    // nothing can stand in it, and the text is the only name there is.
    const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash > 0 ? absolute.left(slash) : QStringLiteral("/");
    auto known = dirKeys.constFind(dir);
    if (known == dirKeys.cend()) {
        struct stat st;
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
            return absolute;
        }
        known = dirKeys.insert(dir, QStringLiteral("%1:%2/").arg(st.st_dev).arg(st.st_ino));
    }
    return *known + absolute.mid(slash + 1);
}

bool VelkUpdatePackage::carryOut(const QString& file, const QString& path, const QString& action,
                                 QByteArray& buffer)
{
    const QString entry = path + QLatin1Char('/') + file;
    const QString absolute = cleanAbsolute(targetDir + QLatin1Char('/') + entry);
    const QString source = extractionDir + QLatin1Char('/') + entry;
    const QString backup = unwindDir + QLatin1Char('/') + entry;
    // An entry that leads out of the target directory is skipped. Its source and its backup
    // must stay in their own directories too, or a path that climbs out and back in could
    // read or write elsewhere.
    if (!PackagePaths::isInsideDir(absolute, targetDir) ||
        !PackagePaths::isInsideDir(source, extractionDir) ||
        !PackagePaths::isInsideDir(backup, unwindDir)) {
        return true;
    }

    const FilePlacement::PathState target = FilePlacement::inspect(absolute);
    const bool stood = target.isFile;
    const bool remove = action == QLatin1String("remove");
    const bool add = action == QLatin1String("add");
    const bool onlyRemove = add && file.startsWith(filePrefix);
    const FilePlacement::PathState from =
        add && !onlyRemove ? FilePlacement::inspect(source) : FilePlacement::PathState();
    const bool replace = add && !onlyRemove && !target.isDir && from.isFile;

    // A file this install put where none stood has no original to keep. One file can be
    // named by several entries, through a linked directory even by different paths; only the
    // first backup holds what stood there before the install, so every later entry for the
    // same file records that one.
    if (stood) {
        const QString key = placeKey(absolute);
        if (!added.contains(key)) {
            auto original = backedUp.constFind(key);
            if (original == backedUp.cend()) {
                makeDir(QFileInfo(backup).absolutePath());
                // The directory is this object's own, so anything found here is nothing that
                // a rollback may restore.
                if (QFileInfo(backup).isSymLink() || QFileInfo::exists(backup)) {
                    QFile::remove(backup);
                }
                // Without a backup the file could not be brought back, so it is left alone.
                if (!FilePlacement::backUp(absolute, backup, remove || onlyRemove || replace)) {
                    fail(copyFailed().arg(absolute, backup));
                    return false;
                }
                original = backedUp.insert(key, entry);
                if (!backupPaths.contains(path)) {
                    backupPaths.append(path);
                }
            }
            backupFiles.append(*original);
        }
    }

    if (remove) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed().arg(absolute));
            return false;
        }
        return true;
    }
    if (!add) {
        return true;
    }

    makeDir(QFileInfo(absolute).absolutePath());
    if (onlyRemove) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed().arg(absolute));
            return false;
        }
        return true;
    }

    QString why;
    if (!replace) {
        fail(copyFailed().arg(source, absolute));
        return false;
    }
    QFile::Permissions mode = permissions;
    if (mode == QFile::Permissions()) {
        // The plug-in directory may only have come into being just now; a file without any
        // permission bit could not even be read by its owner.
        mode = QFileInfo(targetDir).permissions();
        if (mode == QFile::Permissions()) {
            mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                   QFile::ReadGroup | QFile::ReadOther;
        }
    }
    // The unpacked file is never written again (the working directory is this run's own and
    // is only emptied at its end), so it can become the installed file as it is.
    if (!FilePlacement::placeFile(source, from, absolute, target, &mode, buffer, &why)) {
        fail(copyFailed().arg(source, absolute));
        return false;
    }
    if (!stood) {
        // Known only now that the file and its directory exist.
        const QString key = placeKey(absolute);
        if (!backedUp.contains(key) && !added.contains(key)) {
            addedFiles.append(absolute);
            added.insert(key);
        }
    }
    return true;
}

bool VelkUpdatePackage::unwind(const QString& /*workDir*/)
{
    if (backupFiles.isEmpty() && backupPaths.isEmpty() && addedFiles.isEmpty()) {
        return true;
    }
    // The backups lie where this object's install put them (unwindDir), never in a directory
    // worked out again from the name, which another package of the same name may own.
    // Everything is tried: one file that cannot be put back must not keep the others away.
    bool ok = true;
    for (const QString& path : std::as_const(backupPaths)) {
        const QString dir = targetDir + QLatin1Char('/') + path;
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
            ok = false;
        }
    }
    QByteArray buffer(ArchiveReader::blockSize, Qt::Uninitialized);
    QString why;
    // Newest first, so that should one file ever have two backups, the earliest, which holds
    // what stood there before the install, is the one that stays.
    for (auto it = backupFiles.crbegin(); it != backupFiles.crend(); ++it) {
        const QString backup = unwindDir + QLatin1Char('/') + *it;
        const QString target = targetDir + QLatin1Char('/') + *it;
        QDir().mkpath(QFileInfo(target).absolutePath());
        // A backup that is a second name of the original brings back the original itself,
        // its mode and owner included.
        if (!FilePlacement::placeFile(backup, FilePlacement::inspect(backup), target,
                                      FilePlacement::inspect(target), nullptr, buffer, &why)) {
            ok = false;
        }
    }
    for (const QString& file : std::as_const(addedFiles)) {
        const QFileInfo info(file);
        if ((info.exists() || info.isSymLink()) && !QFile::remove(file)) {
            ok = false;
        }
    }
    return ok;
}
