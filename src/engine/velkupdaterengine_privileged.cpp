// An installation for all users: the client's own packages are installed by the updater
// itself, started as root through pkexec in its privileged mode, which trusts nothing of
// the user's and checks every package again from its own copy.

#include "velkupdaterengine.h"

#include "filehash.h"
#include "installationrun.h"
#include "privilegedpart.h"
#include "systeminstall.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

bool VelkUpdaterEngine::installThroughAdministrator(InstallationRun& run, QString* report,
                                                    QString* errorText)
{
    RunPackages clientPackages;
    for (RunPackage package : packages) {
        if (!package.isClient()) {
            continue;
        }
        if (package.archivePath.isEmpty()) {
            *errorText = package.archiveProblem;
            return false;
        }
        // The signature goes beside its archive for the privileged part to copy; without the
        // publisher's keys there is none, and the privileged part refuses.
        const QString signaturePath = PrivilegedPart::signatureFileOf(package);
        QFile signature(signaturePath);
        if (!signature.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            signature.write(package.signature) != package.signature.size() ||
            !signature.flush()) {
            *errorText =
                QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                    .arg(signaturePath, signature.errorString());
            return false;
        }
        if (package.sha256.isEmpty()) {
            // Unverified (no key file here): the privileged part refuses it with the cause.
            package.sha256 = FileHash::sha256Hex(package.archivePath);
        }
        clientPackages.append(package);
    }

    PrivilegedPart part;
    // Called on the installation's thread, like the run's own signals.
    part.onFile = [&run](const QString& name) { emit run.installFile(name); };
    // Its packages fill the rest of the bar, after the plug-ins' share.
    const int before =
        100 * (packages.size() - clientPackages.size()) / qMax(1, int(packages.size()));
    part.onProgress = [&run, before](int percent) {
        emit run.installProgress(before + (100 - before) * percent / 100);
    };
    const QString updater = QFileInfo(env.applicationFilePath).canonicalFilePath();
    const QString installation = QFileInfo(SystemInstall::installationDir(env)).canonicalFilePath();
    const PrivilegedPart::Outcome outcome =
        part.run(SystemInstall::pkexecPath(), updater, installation, clientPackages);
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
