// An installation for all users: the client's own packages are installed by the updater
// itself, started as root through pkexec in its privileged mode, which trusts nothing of
// the user's and checks every package again from its own copy.

#include "velkupdaterengine.h"

#include "installationrun.h"
#include "packagepaths.h"
#include "privilegedpart.h"
#include "recordtext.h"
#include "systeminstall.h"
#include "update.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

bool VelkUpdaterEngine::installThroughAdministrator(InstallationRun& run, QString* report,
                                                    QString* errorText)
{
    QList<PrivilegedPart::Package> packages;
    for (int i = 0; i < updates.size(); ++i) {
        const Update* update = updates.at(i);
        if (RecordText::utf8(update->getType()) != QLatin1String("app")) {
            continue;
        }
        PrivilegedPart::Package package;
        if (!PackagePaths::archivePath(workDir, RecordText::utf8(update->getLink()), i,
                                       &package.file, errorText)) {
            return false;
        }
        // The signature goes beside its archive for the privileged part to copy; without the
        // publisher's keys there is none, and the privileged part refuses.
        package.signature = package.file + QStringLiteral(".minisig");
        QFile signature(package.signature);
        const QByteArray signatureText = verifiedPackages.value(i).signature;
        if (!signature.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            signature.write(signatureText) != signatureText.size() || !signature.flush()) {
            *errorText =
                QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                    .arg(package.signature, signature.errorString());
            return false;
        }
        package.project = QByteArray::fromStdString(update->getProject());
        package.name = QByteArray::fromStdString(update->getName());
        package.type = QByteArray::fromStdString(update->getType());
        package.version = QByteArray::fromStdString(update->getVersion());
        package.sha256 = verifiedPackages.value(i).sha256;
        if (package.sha256.isEmpty()) {
            // Unverified (no key file here): the privileged part refuses it with the cause.
            QFile archive(package.file);
            QCryptographicHash sha256(QCryptographicHash::Sha256);
            if (archive.open(QIODevice::ReadOnly) && sha256.addData(&archive)) {
                package.sha256 = sha256.result().toHex();
            }
        }
        packages.append(package);
    }

    PrivilegedPart part;
    // Called on the installation's thread, like the run's own signals.
    part.onFile = [&run](const QString& name) { emit run.installFile(name); };
    // Its packages fill the rest of the bar, after the plug-ins' share.
    const int before = 100 * (updates.size() - packages.size()) / qMax(1, int(updates.size()));
    part.onProgress = [&run, before](int percent) {
        emit run.installProgress(before + (100 - before) * percent / 100);
    };
    const QString updater = QFileInfo(env.applicationFilePath).canonicalFilePath();
    const QString installation = QFileInfo(SystemInstall::installationDir(env)).canonicalFilePath();
    const PrivilegedPart::Outcome outcome =
        part.run(SystemInstall::pkexecPath(), updater, installation, packages);
    switch (outcome) {
    case PrivilegedPart::Outcome::Installed:
        *report = part.report();
        privilegedOutcome.clear();
        return true;
    case PrivilegedPart::Outcome::NotAuthorized:
        privilegedOutcome = QStringLiteral("not updated, no administrator's password");
        break;
    case PrivilegedPart::Outcome::Refused:
        privilegedOutcome = QStringLiteral("not updated, refused by the administrator's part");
        break;
    case PrivilegedPart::Outcome::RollbackFailed:
        privilegedOutcome = QStringLiteral("failed, administrator's rollback failed");
        break;
    case PrivilegedPart::Outcome::RolledBack:
    case PrivilegedPart::Outcome::Broken:
        privilegedOutcome.clear();
        break;
    }
    administratorNotAuthorized = outcome == PrivilegedPart::Outcome::NotAuthorized;
    administratorRollbackFailed = outcome == PrivilegedPart::Outcome::RollbackFailed;
    *errorText = part.failure();
    return false;
}
