/*
 * Decides the mode of an installed file and converts between mode bits and QFile flags.
 * fromArchive reads a ZIP entry's Unix mode, safe strips special and group/other write bits, and
 * forNewFile and forInstalledFile choose which source applies.
 */
#include "filemode.h"

#include <sys/stat.h>

namespace FileMode {

std::optional<mode_t> fromArchive(quint16 versionMadeBy, quint32 externalAttributes)
{
    constexpr int unixHost = 3;
    // The host sits in the upper byte: 0x031E gives 3 and is read, 0x001E gives 0 and is refused.
    if ((versionMadeBy >> 8) != unixHost) {
        return std::nullopt;
    }
    // The mode sits in the upper 16 bits: attributes 0x81A40000 give 0100644, a regular file with
    // rw-r--r--, returned as 0644.
    const mode_t recorded = mode_t(externalAttributes >> 16);
    // Some writers leave the type out and record nothing else; a link or a device is no mode
    // for a file.
    if (recorded == 0 || (recorded & S_IFMT) != S_IFREG) {
        return std::nullopt;
    }
    return recorded & 07777;
}

// For example, 04775 becomes 0755, and 0022 becomes 0400, since only owner read is forced on.
mode_t safe(mode_t mode)
{
    // A file its owner cannot read is of no use to the client; that much is always granted.
    return (mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH)) | S_IRUSR;
}

mode_t forNewFile(std::optional<mode_t> archiveMode, QFile::Permissions directory)
{
    if (archiveMode) {
        return safe(*archiveMode);
    }
    // A directory with no known bit cannot lend its mode, so 0644 is used.
    if (directory == QFile::Permissions()) {
        return S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    }
    // The directory's execute bits pass to the file, so a 0775 directory gives 0755.
    return safe(toMode(directory));
}

QFile::Permissions forInstalledFile(const QFile::Permissions* replaced,
                                    std::optional<mode_t> archiveMode, QFile::Permissions directory)
{
    // A known replaced mode is kept as it is, without safe(); an empty set counts as unknown.
    if (replaced != nullptr && *replaced != QFile::Permissions()) {
        return toPermissions(toMode(*replaced));
    }
    return toPermissions(forNewFile(archiveMode, directory));
}

QFile::Permissions toPermissions(mode_t mode)
{
    QFile::Permissions p;
    if (mode & S_IRUSR) {
        p |= QFile::ReadOwner | QFile::ReadUser;
    }
    if (mode & S_IWUSR) {
        p |= QFile::WriteOwner | QFile::WriteUser;
    }
    if (mode & S_IXUSR) {
        p |= QFile::ExeOwner | QFile::ExeUser;
    }
    if (mode & S_IRGRP) {
        p |= QFile::ReadGroup;
    }
    if (mode & S_IWGRP) {
        p |= QFile::WriteGroup;
    }
    if (mode & S_IXGRP) {
        p |= QFile::ExeGroup;
    }
    if (mode & S_IROTH) {
        p |= QFile::ReadOther;
    }
    if (mode & S_IWOTH) {
        p |= QFile::WriteOther;
    }
    if (mode & S_IXOTH) {
        p |= QFile::ExeOther;
    }
    return p;
}

mode_t toMode(QFile::Permissions p)
{
    mode_t mode = 0;
    // Each Owner flag and its User flag share one mode bit: toPermissions sets both, and this sets
    // the bit when either is set.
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

} // namespace FileMode
