#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Small file-system steps that the journal, the file operations and the recovery share. Every
// step that changes something passes a fault point first.
namespace DurableFs {

QString errorText(int error);

// Makes the entries of the directory (renames, links, removals) durable. dirFd may be an
// O_PATH descriptor.
bool syncDir(int dirFd);
bool syncDir(const QString& path);

// Writes all of data to fd, through a fault point before each write.
bool writeAll(int fd, const char* data, size_t size, int* error);

// Copies the entry name of dirFd (not followed: a symbolic link is copied as a link) to
// toName in toDirFd under the temporary name toName + ".part" first, synced, then renamed, so
// that toName is either absent or whole. The copy keeps the mode.
bool copyEntry(int dirFd, const QByteArray& name, int toDirFd, const QByteArray& toName,
               int* error);

// Makes dir (mode) when it is missing and syncs its parent; true when it exists afterwards.
bool makeDir(const QString& dir, mode_t mode, int* error);

} // namespace DurableFs
