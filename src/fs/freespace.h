#pragma once

#include <QString>

// How much room a file system has, asked of the directory itself (statvfs), so that it also
// answers where the mount table does not show that file system (a chroot, a container).
namespace FreeSpace {

struct Figures
{
    qint64 available = 0; // bytes an unprivileged process may still write
    qint64 size = 0;      // bytes of the whole file system
};

// The figures of the file system that holds dir; false with the cause in *error.
bool of(const QString& dir, Figures* figures, QString* error);

// What a write of unknown length leaves free for the rest of the machine: 5 % of the file
// system, at most 256 MiB.
qint64 reserve(qint64 fileSystemSize);

} // namespace FreeSpace
