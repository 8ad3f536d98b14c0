#pragma once

#include <QString>

namespace PackagePaths {

// True when path, cleaned, is dir itself or lies below it by whole path components
// (/opt/app2 is not inside /opt/app). A relative dir is taken against the current directory,
// a relative path against dir. The test is on the text: symbolic links are not followed.
bool isInsideDir(const QString& path, const QString& dir);

// Where a package's archive lives in the working directory: the decoded path of its link
// below workDir. The download writes it and the installer reads it, so both must use this.
// Returns false, with a reason in errorText, for a link without a usable file path (none, a
// directory, an embedded zero byte) or one whose path leads out of workDir.
bool archivePath(const QString& workDir, const QString& link, QString* result,
                 QString* errorText = nullptr);

} // namespace PackagePaths
