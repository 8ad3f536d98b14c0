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
                    options.password, error);
}

bool isPasswordProtected(const QString& secretKey, bool* protectedKey, QString* error)
{
    QFile file(secretKey);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the secret key %1 cannot be read (%2)")
                     .arg(secretKey, file.errorString());
        return false;
    }
    // The second line holds the key in base64: the signature algorithm ("Ed"), then the key
    // derivation algorithm, "Sc" (scrypt) for a password and two zero bytes for none.
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    const QByteArray key = QByteArray::fromBase64(lines.value(1).trimmed());
    if (!lines.value(0).startsWith("untrusted comment:") || key.size() < 6 ||
        !key.startsWith("Ed")) {
        *error = QStringLiteral("%1 is not a minisign secret key").arg(secretKey);
        return false;
    }
    const QByteArray derivation = key.mid(2, 2);
    if (derivation != QByteArray("Sc") && derivation != QByteArray(2, '\0')) {
        *error = QStringLiteral("%1: a minisign secret key protected in a way this tool does not "
                                "know")
                     .arg(secretKey);
        return false;
    }
    *protectedKey = derivation == "Sc";
    return true;
}

bool signFile(const QString& file, const QString& secretKey, const QByteArray& trustedComment,
              const QString& minisignProgram, const QByteArray& password, QString* error)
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
    // minisign reads the password from its input when that is not a terminal; its own prompt
    // and progress stay out of the way, and its complaint goes into the error.
    minisign.setProcessChannelMode(QProcess::MergedChannels);
    minisign.start(program, {QStringLiteral("-S"), QStringLiteral("-s"), secretKey,
                             QStringLiteral("-m"), file, QStringLiteral("-x"), pending,
                             QStringLiteral("-t"), QString::fromUtf8(trustedComment)});
    if (minisign.waitForStarted(-1) && !password.isEmpty()) {
        minisign.write(password + '\n');
    }
    minisign.closeWriteChannel();
    if (!minisign.waitForFinished(-1) || minisign.exitStatus() != QProcess::NormalExit ||
        minisign.exitCode() != 0) {
        QFile::remove(pending);
        // What minisign said, on one line, without its own password prompt.
        QStringList said;
        for (const QString& line : QString::fromLocal8Bit(minisign.readAll())
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.trimmed().isEmpty() && !line.startsWith(QLatin1String("Password:"))) {
                said << line.trimmed();
            }
        }
        *error =
            minisign.error() == QProcess::FailedToStart
                ? QStringLiteral("%1 could not be started: %2").arg(program, minisign.errorString())
                : QStringLiteral("minisign could not sign %1 with %2 (exit status %3%4)")
                      .arg(file, secretKey)
                      .arg(minisign.exitCode())
                      .arg(said.isEmpty() ? QString()
                                          : QStringLiteral(": ") + said.join(QLatin1String(" / ")));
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
