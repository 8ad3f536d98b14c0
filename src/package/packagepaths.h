#pragma once

#include <QString>

namespace PackagePaths {

// True when path, made absolute and cleaned, is dir itself or lies below it by whole path
// components (/opt/app2 is not inside /opt/app). Symbolic links are not followed.
bool isInsideDir(const QString& path, const QString& dir);

// Where a package's archive lives in the working directory: the decoded path of its link
// below workDir. The download writes it and the installer reads it, so both must use this.
// Returns false, with a reason in errorText, for a link without a usable path or one whose
// path leads out of workDir.
bool archivePath(const QString& workDir, const QString& link, QString* result,
                 QString* errorText = nullptr);

} // namespace PackagePaths
