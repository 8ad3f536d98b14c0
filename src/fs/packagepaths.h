#pragma once

#include <QString>

// Where a package's files may be and where its archive is kept in the working directory.
namespace PackagePaths {

// True when path, cleaned, is dir itself or lies below it by whole path components
// (/opt/app2 is not inside /opt/app). A relative dir is taken against the current directory,
// a relative path against dir. The test is on the text: symbolic links are not followed.
bool isInsideDir(const QString& path, const QString& dir);

// The directory of the working directory that holds the archives; no package unpacks there.
QString archiveDirName();

// Where the index-th package of a run keeps its archive in the working directory: a name of
// the updater's own, in a directory apart from every package's extraction directory, so that
// neither the link nor the files of another package can choose or replace it. The download
// writes it, the verification and the installer read it, so all of them must use this.
// Returns false, with a reason in errorText, for a link without a usable file path (none, a
// directory, an embedded zero byte, a ".." segment), which is refused all the same.
bool archivePath(const QString& workDir, const QString& link, int index, QString* result,
                 QString* errorText = nullptr);

} // namespace PackagePaths
