#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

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

// How a block copy ended: every byte copied, a read or a write failed, or the caller's look at
// a block refused it.
enum class CopyEnd { Done, ReadFailed, WriteFailed, Refused };

// Copies what in holds, from its offset to its end, into out block by block, each block
// written with writeAll. look (where given) sees each block before it is written and ends the
// copy by returning false. After a failed read or write *error holds the errno value; it is
// left alone otherwise.
CopyEnd copyAll(int in, int out, int* error,
                const std::function<bool(const char*, size_t)>& look = nullptr);

// Writes data to path + ".part" (mode), syncs it, renames it over path and syncs the
// directory, each step through a fault point: path holds either what it held or data, whole.
// renamed, when given, says whether the rename was made (true also when the directory's sync
// after it failed).
bool replaceFile(const QString& path, const QByteArray& data, mode_t mode, int* error,
                 bool* renamed = nullptr);

// Copies the entry name of dirFd (not followed: a symbolic link is copied as a link) to
// toName in toDirFd under the temporary name toName + ".part" first, synced, then renamed, so
// that toName is either absent or whole. The copy keeps the mode.
bool copyEntry(int dirFd, const QByteArray& name, int toDirFd, const QByteArray& toName,
               int* error);

// Writes back everything cached for the file system of each directory, once per file system
// (a mount point inside an installation puts part of it on another one). A directory that does
// not exist stands for its nearest parent that does, where its removal is recorded. False,
// with the directory and the cause in errorText, at the first that cannot be synced.
bool syncFileSystems(const QStringList& dirs, QString* errorText);

// Makes dir (mode) when it is missing and syncs its parent; true when it exists afterwards
// and its entry is durable.
bool makeDir(const QString& dir, mode_t mode, int* error);

} // namespace DurableFs
