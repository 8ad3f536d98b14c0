#include "velkupdatepackage.h"

#include "packagepaths.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QUrl>
#include <QXmlStreamReader>

#include <unzip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

QString fromLatin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Closes the archive on every way out of the unpacking loop.
class ArchiveCloser
{
public:
    explicit ArchiveCloser(unzFile archive) : archive(archive) {}
    ~ArchiveCloser() { unzClose(archive); }
    ArchiveCloser(const ArchiveCloser&) = delete;
    ArchiveCloser& operator=(const ArchiveCloser&) = delete;

private:
    unzFile archive;
};

// Puts a copy of source at dest without ever leaving dest missing or half-written: the copy is
// written beside dest under a temporary name, given its permissions, and renamed over dest.
// On failure dest is untouched and the temporary file is gone.
bool replaceFile(const QString& source, const QString& dest, QFile::Permissions permissions,
                 QByteArray& buffer, QString* errorText)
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
        *errorText = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    out.setAutoRemove(false);
    return true;
}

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

// The unzip library cannot open an archive that is nothing but its end record (it takes a
// record found at offset 0 for none found), yet that is what an archive without entries is.
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(22);
    if (head.size() != 22 || !head.startsWith(QByteArrayLiteral("PK\x05\x06"))) {
        return false;
    }
    auto word = [&head](int at) {
        return static_cast<quint16>(static_cast<quint8>(head.at(at)) |
                                    (static_cast<quint8>(head.at(at + 1)) << 8));
    };
    // No entries on this disk or in all, and nothing after the record but its comment.
    return word(8) == 0 && word(10) == 0 && file.size() == 22 + word(20);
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

    name = fromLatin1(update->getName());
    QString path = QUrl(fromLatin1(update->getLink())).path(QUrl::FullyDecoded);
    path.chop(4);
    archiveStem = path;

    const QString type = fromLatin1(update->getType());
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
                 .arg(name, fromLatin1(update->getType())));
        return false;
    }
    if (!isUsableName(name)) {
        fail(QCoreApplication::translate("translation", "Invalid package name \"%1\"!", "nc")
                 .arg(name));
        return false;
    }
    QString archive;
    QString why;
    if (!PackagePaths::archivePath(workDir, fromLatin1(update->getLink()), &archive, &why)) {
        fail(why);
        return false;
    }

    const QString extractionDir = extractionDirFor(workDir, name);
    unwindDir = unwindDirFor(workDir, name);
    QDir().mkpath(extractionDir);
    QDir().mkpath(unwindDir);

    QByteArray buffer(blockSize, Qt::Uninitialized);
    if (!unpack(archive, extractionDir, errorText, fileList, buffer)) {
        return false;
    }
    return applyManifest(extractionDir, buffer);
}

bool VelkUpdatePackage::unpack(const QString& archive, const QString& extractionDir,
                               QString& errorText, QStringList& fileList, QByteArray& buffer)
{
    const QString readError =
        QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
    unzFile zip = unzOpen64(QFile::encodeName(archive).constData());
    if (zip == nullptr) {
        if (isEmptyArchive(archive)) {
            return true;
        }
        fail(QCoreApplication::translate("translation", "Unable to open update archive", "nc"));
        return false;
    }
    ArchiveCloser closer(zip);

    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        fail(readError);
        return false;
    }
    if (global.number_entry == 0) {
        return true;
    }

    const QString archiveOnDisk = cleanAbsolute(archive);
    const QString manifestEntry = name + QStringLiteral(".xml");
    int status = unzGoToFirstFile(zip);
    while (status == UNZ_OK) {
        // Ask for the name's length first so that a long name is read whole, never cut into
        // another name.
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            fail(readError);
            return false;
        }
        QByteArray rawName(static_cast<qsizetype>(info.size_filename), '\0');
        if (!rawName.isEmpty() &&
            unzGetCurrentFileInfo64(zip, &info, rawName.data(), static_cast<uLong>(rawName.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            fail(readError);
            return false;
        }
        const QString entry = QString::fromLatin1(rawName);
        const bool isDirectory = entry.endsWith(QLatin1Char('/'));
        const QString path = extractionDir + entry;
        const QString cannotExtract =
            QCoreApplication::translate("translation", "Cannot extract update file (%1)!", "nc")
                .arg(entry);
        // The archive itself may lie in the extraction directory; no entry may overwrite it
        // while it is being read.
        if (!isSafeEntryName(entry, extractionDir, isDirectory) ||
            (!isDirectory && cleanAbsolute(path) == archiveOnDisk)) {
            fail(cannotExtract);
            return false;
        }

        if (isDirectory) {
            if (!QDir(path).exists()) {
                QDir().mkpath(path);
            }
        } else {
            // Encrypted entries would unpack as garbage or not at all; refuse them before
            // anything is created.
            if ((info.flag & 1U) != 0) {
                fail(cannotExtract);
                return false;
            }
            if (entry.contains(QLatin1Char('/'))) {
                QDir().mkpath(QFileInfo(path).absolutePath());
            }
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                errorText = out.errorString();
                fail(QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                         .arg(entry, errorText));
                return false;
            }
            if (unzOpenCurrentFile(zip) != UNZ_OK) {
                out.remove();
                fail(cannotExtract);
                return false;
            }
            for (;;) {
                const int n =
                    unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
                if (n == 0) {
                    break;
                }
                if (n < 0) {
                    unzCloseCurrentFile(zip);
                    out.remove();
                    fail(readError);
                    return false;
                }
                if (out.write(buffer.constData(), n) != n) {
                    errorText = out.errorString();
                    unzCloseCurrentFile(zip);
                    out.remove();
                    fail(QCoreApplication::translate("translation", "Cannot create file %1 (%2)",
                                                     "nc")
                             .arg(entry, errorText));
                    return false;
                }
            }
            // The checksum is only compared when the entry is closed: a mismatch means the
            // bytes on disk are not the ones packed, and they must not be installed.
            if (unzCloseCurrentFile(zip) != UNZ_OK) {
                out.remove();
                fail(readError);
                return false;
            }
            if (!out.flush()) {
                errorText = out.errorString();
                out.remove();
                fail(QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                         .arg(entry, errorText));
                return false;
            }
            out.close();
            if (entry != manifestEntry) {
                fileList.append(QStringLiteral(" - ") + entry);
            }
        }
        status = unzGoToNextFile(zip);
    }
    // Anything but the end of the list means the directory of the archive is damaged and
    // some entries were never reached.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        fail(readError);
        return false;
    }
    return true;
}

bool VelkUpdatePackage::applyManifest(const QString& extractionDir, QByteArray& buffer)
{
    QFile manifest(QStringLiteral("%1/%2.xml").arg(extractionDir, archiveStem));
    if (!manifest.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QString project = fromLatin1(update->getProject());
    const QString updateName = fromLatin1(update->getName());
    const QString type = fromLatin1(update->getType());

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
            if (!carryOut(file, path, action, extractionDir, buffer)) {
                return false;
            }
        }
    }
    return true;
}

bool VelkUpdatePackage::carryOut(const QString& file, const QString& path, const QString& action,
                                 const QString& extractionDir, QByteArray& buffer)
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

    const QString copyFailed =
        QCoreApplication::translate("translation", "Cannot copy file %1 to %2!", "nc");
    const QString removeFailed =
        QCoreApplication::translate("translation", "Cannot remove file %1!", "nc");
    const QFileInfo info(absolute);
    const bool stood = info.isFile();

    // A file this install put where none stood has no original to keep.
    if (stood && !addedFiles.contains(absolute)) {
        if (!backedUp.contains(absolute)) {
            QDir().mkpath(QFileInfo(backup).absolutePath());
            // Whatever lies there is not this install's backup (a leftover of an earlier run).
            if (QFileInfo(backup).isSymLink() || QFileInfo::exists(backup)) {
                QFile::remove(backup);
            }
            // Without a backup the file could not be brought back, so it is left alone.
            if (!QFile::copy(absolute, backup)) {
                fail(copyFailed.arg(absolute, backup));
                return false;
            }
            backedUp.insert(absolute);
        }
        if (!backupPaths.contains(path)) {
            backupPaths.append(path);
        }
        backupFiles.append(entry);
    }

    if (action == QLatin1String("remove")) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed.arg(absolute));
            return false;
        }
        return true;
    }
    if (action != QLatin1String("add")) {
        return true;
    }

    QDir().mkpath(QFileInfo(absolute).absolutePath());
    const QString prefix =
        QStringLiteral("%1_%2_%3")
            .arg(fromLatin1(update->getProject()), name, fromLatin1(update->getType()));
    if (file.startsWith(prefix)) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed.arg(absolute));
            return false;
        }
        return true;
    }

    QString why;
    if (info.isDir() || !QFileInfo(source).isFile()) {
        fail(copyFailed.arg(source, absolute));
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
    if (!replaceFile(source, absolute, mode, buffer, &why)) {
        fail(copyFailed.arg(source, absolute));
        return false;
    }
    if (!stood && !backedUp.contains(absolute) && !addedFiles.contains(absolute)) {
        addedFiles.append(absolute);
    }
    return true;
}

bool VelkUpdatePackage::unwind(const QString& workDir)
{
    if (backupFiles.isEmpty() && backupPaths.isEmpty() && addedFiles.isEmpty()) {
        return true;
    }
    unwindDir = unwindDirFor(workDir, name);
    // Everything is tried: one file that cannot be put back must not keep the others away.
    bool ok = true;
    for (const QString& path : std::as_const(backupPaths)) {
        const QString dir = targetDir + QLatin1Char('/') + path;
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
            ok = false;
        }
    }
    QByteArray buffer(blockSize, Qt::Uninitialized);
    QString why;
    for (const QString& entry : std::as_const(backupFiles)) {
        const QString backup = unwindDir + QLatin1Char('/') + entry;
        const QString target = targetDir + QLatin1Char('/') + entry;
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!replaceFile(backup, target, QFileInfo(backup).permissions(), buffer, &why)) {
            ok = false;
        }
    }
    for (const QString& added : std::as_const(addedFiles)) {
        const QFileInfo info(added);
        if ((info.exists() || info.isSymLink()) && !QFile::remove(added)) {
            ok = false;
        }
    }
    return ok;
}
