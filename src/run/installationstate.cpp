/*
 * Names per-installation state files by a hash of the installation path and writes them whole and
 * owner-only, after making their folders private.
 */
#include "installationstate.h"

#include "durablefs.h"
#include "runhistory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace InstallationState {

QString canonical(const QString& installDir)
{
    // canonicalFilePath is empty for a path that does not exist, so the cleaned absolute path is
    // used instead.
    const QString resolved = QFileInfo(installDir).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QDir(installDir).absolutePath()) : resolved;
}

QString fileFor(const QString& stateDir, const QString& folder, const QString& installation)
{
    if (stateDir.isEmpty()) {
        return QString();
    }
    // Only the first 32 hex characters (128 bits) of the SHA-256 name the file, so a different
    // spelling of the same installation gives a different file unless canonical is applied first.
    const QByteArray key =
        QCryptographicHash::hash(installation.toUtf8(), QCryptographicHash::Sha256).toHex();
    return stateDir + QLatin1Char('/') + folder + QLatin1Char('/') +
           QString::fromLatin1(key.left(32));
}

bool write(const QString& stateDir, const QString& path, const QByteArray& data, QString* error)
{
    // An empty path, meaning there is no state directory, fails here without setting error.
    if (path.isEmpty() || !RunHistory::makePrivateDirectory(stateDir, error) ||
        !RunHistory::makePrivateDirectory(QFileInfo(path).absolutePath(), error)) {
        return false;
    }
    int code = 0;
    if (!DurableFs::replaceFile(path, data, S_IRUSR | S_IWUSR, &code)) {
        *error = QStringLiteral("%1 cannot be written (%2)").arg(path, DurableFs::errorText(code));
        return false;
    }
    return true;
}

} // namespace InstallationState
