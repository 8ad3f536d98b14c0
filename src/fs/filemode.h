#pragma once

#include <QFile>

#include <optional>

#include <sys/types.h>

// Which permissions an installed file gets. A file that replaces another keeps the mode of the
// one it replaces: whoever set that mode meant it. A new file takes the mode its archive
// records for it, or else the mode of the directory it is installed into. Whatever the source,
// an installed file never carries set-user-ID, set-group-ID or sticky bits, and never lets
// group or others write to it: the package and the directory decide what may be run and
// read, not who may change the client afterwards.
namespace FileMode {

// The permission bits that a ZIP entry records: the upper half of its external attributes,
// when the entry was made on a Unix host (the upper byte of "version made by" is 3) and those
// bits describe a regular file. None for entries from other hosts or without a mode.
std::optional<mode_t> fromArchive(quint16 versionMadeBy, quint32 externalAttributes);

// mode without set-user-ID, set-group-ID, sticky and group/other write, and readable by
// its owner.
mode_t safe(mode_t mode);

// The mode of a new file: the archive's when it records one, otherwise the directory's;
// made safe. A directory without any permission bit (unknown) gives rw-r--r--.
mode_t forNewFile(std::optional<mode_t> archiveMode, QFile::Permissions directory);

// The permissions an installed file gets: those of the file it replaces (replaced is given),
// otherwise forNewFile.
QFile::Permissions forInstalledFile(const QFile::Permissions* replaced,
                                    std::optional<mode_t> archiveMode,
                                    QFile::Permissions directory);

// Conversions between mode bits and the toolkit's permissions; the special bits have no
// toolkit equivalent and are dropped.
QFile::Permissions toPermissions(mode_t mode);
mode_t toMode(QFile::Permissions permissions);

} // namespace FileMode
