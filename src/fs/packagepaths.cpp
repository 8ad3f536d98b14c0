#include "packagepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

namespace PackagePaths {

bool isInsideDir(const QString& path, const QString& dir)
{
    if (path.isEmpty() || dir.isEmpty()) {
        return false;
    }
    const QString cleanDir = QDir::cleanPath(QDir(dir).absolutePath());
    const QString cleanPath = QDir::cleanPath(QDir(dir).absoluteFilePath(path));
    if (cleanPath == cleanDir) {
        return true;
    }
    const QString prefix =
        cleanDir.endsWith(QLatin1Char('/')) ? cleanDir : cleanDir + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}

QString archiveDirName()
{
    return QStringLiteral(".archives");
}

bool archivePath(const QString& workDir, const QString& link, int index, QString* result,
                 QString* errorText)
{
    const QUrl url(link);
    const QString path = url.path(QUrl::FullyDecoded);
    const QString candidate = workDir + QLatin1Char('/') + path;
    const QString clean = QDir::cleanPath(candidate);
    const QString cleanWork = QDir::cleanPath(workDir);
    // A zero byte would cut the name short where it reaches the C library (the unzip
    // library opens by C string), so the two sides could disagree on the file.
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')) || path.contains(QChar(0)) ||
        clean == cleanWork) {
        if (errorText != nullptr) {
            *errorText = QCoreApplication::translate("translation",
                                                     "The link %1 names no package file", "nc")
                             .arg(link);
        }
        return false;
    }
    // Judge the path segment by segment: ".." anywhere is refused even when it would stay
    // inside, since a link has no business climbing.
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.contains(QLatin1String("..")) || !isInsideDir(clean, cleanWork) || index < 0) {
        if (errorText != nullptr) {
            *errorText = QCoreApplication::translate(
                             "translation", "The link %1 leads outside the working directory", "nc")
                             .arg(link);
        }
        return false;
    }
    if (result != nullptr) {
        *result = cleanWork + QLatin1Char('/') + archiveDirName() + QLatin1Char('/') +
                  QString::number(index) + QStringLiteral(".zip");
    }
    return true;
}

} // namespace PackagePaths
