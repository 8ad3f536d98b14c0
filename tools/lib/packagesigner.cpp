#include "packagesigner.h"

#include "packageverifier.h"
#include "versionorder.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace PackageSigner {

QByteArray trustedComment(const Options& options)
{
    // The updater compares the comment with the answer's bytes, which are UTF-8.
    return PackageIdentity{options.project.toUtf8(), options.name.toUtf8(), options.type.toUtf8(),
                           options.version.toUtf8()}
        .trustedComment();
}

bool sign(const Options& options, QString* error)
{
    if (!VersionOrder::isDotted(options.version.toUtf8())) {
        // An old signature beside a new archive would only be refused later, by the updater.
        QFile::remove(options.archive + QStringLiteral(".minisig"));
        *error = QStringLiteral("--version \"%1\" is not a dotted version such as 2.0.1")
                     .arg(options.version);
        return false;
    }
    return signFile(options.archive, options.secretKey, trustedComment(options), options.minisign,
                    error);
}

bool signFile(const QString& file, const QString& secretKey, const QByteArray& trustedComment,
              const QString& minisignProgram, QString* error)
{
    const QString signature = file + QStringLiteral(".minisig");
    const QString pending = signature + QStringLiteral(".part");
    // An old signature beside a new file would only be refused later, by the updater.
    QFile::remove(signature);
    QFile::remove(pending);
    if (!QFileInfo(secretKey).isFile()) {
        *error = QStringLiteral("the secret key %1 does not exist").arg(secretKey);
        return false;
    }
    const QString program = minisignProgram.isEmpty()
                                ? QStandardPaths::findExecutable(QStringLiteral("minisign"))
                                : minisignProgram;
    if (program.isEmpty()) {
        *error = QStringLiteral("signing needs the minisign program (Debian package minisign)");
        return false;
    }
    QProcess minisign;
    // The password prompt, if any, is between minisign and the terminal.
    minisign.setProcessChannelMode(QProcess::ForwardedChannels);
    minisign.setInputChannelMode(QProcess::ForwardedInputChannel);
    minisign.start(program, {QStringLiteral("-S"), QStringLiteral("-s"), secretKey,
                             QStringLiteral("-m"), file, QStringLiteral("-x"), pending,
                             QStringLiteral("-t"), QString::fromUtf8(trustedComment)});
    if (!minisign.waitForFinished(-1) || minisign.exitStatus() != QProcess::NormalExit ||
        minisign.exitCode() != 0) {
        QFile::remove(pending);
        *error =
            minisign.error() == QProcess::FailedToStart
                ? QStringLiteral("%1 could not be started: %2").arg(program, minisign.errorString())
                : QStringLiteral("minisign could not sign %1 with %2 (exit status %3)")
                      .arg(file, secretKey)
                      .arg(minisign.exitCode());
        return false;
    }
    if (!QFile::rename(pending, signature)) {
        QFile::remove(pending);
        *error = QStringLiteral("the signature cannot be stored as %1").arg(signature);
        return false;
    }
    return true;
}

} // namespace PackageSigner
