// Between the download and the installation: every offered package must not go below the
// installed version and, when the publisher's key file exists, must carry the publisher's
// signature for exactly this component, type and version. Nothing is installed unless every
// package of the run passes, and nothing of a refused download is kept.

#include "velkupdaterengine.h"

#include "filehash.h"
#include "packageverifier.h"
#include "runtrace.h"
#include "signaturefetch.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>


namespace {

// Sizes in messages in the units the download window uses ("64.0 KiB").
QString dataSize(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

} // namespace

bool VelkUpdaterEngine::prepareTrust()
{
    verificationFailed = false;
    publisherKeys = PublisherKeys();

    const QString keyPath =
        env.applicationDirPath + QLatin1Char('/') + QLatin1String(publisherKeyFileName);
    const QString unverified = unverifiedWarning();
    if (!unverified.isEmpty()) {
        emit packagesUnverified(unverified);
        if (downloadCancelled) {
            return false; // cancelled from a receiver
        }
    } else {
        QString reason;
        bool unreadable = false;
        if (!PublisherKeys::readFile(keyPath, &publisherKeys, &reason, &unreadable)) {
            const QString text =
                unreadable ? QCoreApplication::translate(
                                 "translation", "The publisher key file %1 cannot be read: %2", "nc")
                           : QCoreApplication::translate(
                                 "translation", "The publisher key file %1 is not valid: %2", "nc");
            failVerification(text.arg(QDir::toNativeSeparators(keyPath), reason));
            return false;
        }
    }

    // Downgrades are refused with or without keys, and before any traffic.
    QString reason;
    if (!checkVersions(&reason)) {
        failVerification(reason);
        return false;
    }
    return true;
}

bool VelkUpdaterEngine::checkVersions(QString* reason) const
{
    for (const Update* update : qAsConst(updates)) {
        const PackageIdentity package = RunPackage::identityOf(*update);
        if (!PackageVerifier::checkVersion(
                package, installed.versionOf(package.project, package.name, package.type),
                reason)) {
            return false;
        }
    }
    return true;
}

QString VelkUpdaterEngine::unverifiedWarning() const
{
    const QString keyPath =
        env.applicationDirPath + QLatin1Char('/') + QLatin1String(publisherKeyFileName);
    const QFileInfo keyInfo(keyPath);
    // A link that leads nowhere is a broken key file, not a missing one.
    if (keyInfo.exists() || keyInfo.isSymLink()) {
        return QString();
    }
    return QCoreApplication::translate(
               "translation", "Packages are not verified: there is no publisher key file %1", "nc")
        .arg(QDir::toNativeSeparators(keyPath));
}

void VelkUpdaterEngine::finishDownload()
{
    RunTrace::mark("download finished");
    if (publisherKeys.isEmpty()) {
        emit downloadFinished();
        return;
    }
    QList<QUrl> links;
    for (const RunPackage& package : qAsConst(packages)) {
        links.append(QUrl(package.link));
    }
    cancelVerification();
    verifying = true;
    signatureFetch = new SignatureFetch(downloader.transferPool(), this);
    signatureFetch->setProxies(ProxyResolver::fromProcess());
    connect(signatureFetch, &SignatureFetch::finished, this, &VelkUpdaterEngine::verifySignatures);
    signatureFetch->start(links);
}

void VelkUpdaterEngine::verifySignatures()
{
    SignatureFetch* fetch = signatureFetch;
    signatureFetch = nullptr;
    if (fetch == nullptr) {
        return;
    }
    fetch->disconnect(this);
    fetch->deleteLater();
    if (!verifying) {
        return;
    }

    if (fetch->failure() != SignatureFetch::Failure::None) {
        failSignatureFetch(*fetch);
        return;
    }

    for (RunPackage& package : packages) {
        package.signature.clear();
        package.sha256.clear();
    }
    const PackageVerifier verifier(publisherKeys);
    const QList<QByteArray>& signatures = fetch->signatures();
    for (int i = 0; i < packages.size(); ++i) {
        RunPackage& run = packages[i];
        const QString& path = run.archivePath;
        QString reason;
        if (path.isEmpty()) {
            failVerification(QCoreApplication::translate(
                                 "translation", "The package %1 cannot be downloaded: %2", "nc")
                                 .arg(run.name(), run.archiveProblem));
            return;
        }
        if (run.origin == RunPackage::Origin::Differential) {
            // Assembled from its entries, each checked against an index that the publisher
            // signed for this component, version and package file: the package's own
            // signature is over bytes that were never fetched.
            emit packageVerified(run.name());
            if (!verifying) {
                return;
            }
            continue;
        }
        QFile archive(path);
        if (!archive.open(QIODevice::ReadOnly)) {
            failVerification(
                QCoreApplication::translate(
                    "translation", "Package %1 could not be read to check its signature", "nc")
                    .arg(run.name()));
            return;
        }
        if (!verifier.verify(run.identity, signatures.at(i), archive, &reason)) {
            failVerification(reason);
            return;
        }
        // What was verified, for an installation that a privileged part makes from its own
        // copy of the package.
        const QByteArray sha256 = FileHash::sha256Hex(&archive);
        if (sha256.isEmpty()) {
            failVerification(
                QCoreApplication::translate(
                    "translation", "Package %1 could not be read to check its signature", "nc")
                    .arg(run.name()));
            return;
        }
        run.signature = signatures.at(i);
        run.sha256 = sha256;
        emit packageVerified(run.name());
        if (!verifying) {
            return; // cancelled from a receiver
        }
    }
    verifying = false;
    emit downloadFinished();
}

// The signatures could not all be fetched: a missing or oversized one fails the
// verification, a network failure the download.
void VelkUpdaterEngine::failSignatureFetch(const SignatureFetch& fetch)
{
    const QString name = packages.at(fetch.failedIndex()).name();
    const QString url = fetch.failedUrl().toDisplayString();
    switch (fetch.failure()) {
    case SignatureFetch::Failure::Missing:
        failVerification(
            QCoreApplication::translate(
                "translation",
                "Package %1 is not signed by the publisher: the server answered %2 for %3", "nc")
                .arg(name, fetch.failureCause(), url));
        break;
    case SignatureFetch::Failure::TooLarge:
        failVerification(QCoreApplication::translate(
                             "translation",
                             "The signature of package %1 cannot be read: %2 is larger than "
                             "%3",
                             "nc")
                             .arg(name, url, dataSize(SignatureFetch::maxBytes)));
        break;
    default:
        // The network failed, not the package: a download failure, but the packages are
        // still dropped, as nothing unverified may stay behind.
        discardDownload();
        failDownload(
            QCoreApplication::translate(
                "translation", "The signature of package %1 cannot be downloaded from %2: %3", "nc")
                .arg(name, url, fetch.failureCause()));
        break;
    }
}

void VelkUpdaterEngine::failVerification(const QString& text)
{
    verificationFailed = true;
    discardDownload();
    refuseRun(text);
}

void VelkUpdaterEngine::discardDownload()
{
    cancelVerification();
    // Without a working directory there is nothing of ours to remove, and the empty path
    // must never reach removeDir.
    if (!workDir.isEmpty()) {
        removeDir(workDir);
    }
}

void VelkUpdaterEngine::cancelVerification()
{
    if (signatureFetch != nullptr) {
        signatureFetch->disconnect(this);
        signatureFetch->deleteLater();
        signatureFetch = nullptr;
    }
}
