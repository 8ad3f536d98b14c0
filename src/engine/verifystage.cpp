/*
 * Checks downloaded packages before they are installed. prepare comes first: it warns through
 * unverified when the publisher key file is absent, loads the keys when the file exists, and
 * refuses downgrades. start then fetches one signature per package link, and fetched with
 * checkPackages verifies each whole archive against its signature, recording the signature and
 * SHA-256 on the stage's own copy of the packages. The stage ends with passed, with refused (the
 * packages are rejected) or with fetchFailed (the network failed). cancel and refuse both drop the
 * signature fetch, so no later result arrives.
 */
#include "verifystage.h"

#include "filehash.h"
#include "packageverifier.h"
#include "proxyresolver.h"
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

// The key file lies beside the updater's executable, under PublisherKeys::fileName.
QString keyPathIn(const RunEnvironment& env)
{
    return env.applicationDirPath + QLatin1Char('/') + QLatin1String(PublisherKeys::fileName);
}

} // namespace

VerifyStage::~VerifyStage()
{
    // A fetch still running is disconnected and deleted later, so it cannot call back into a
    // destroyed stage.
    dropFetch();
}

QString VerifyStage::unverifiedWarning() const
{
    const QString keyPath = keyPathIn(env);
    const QFileInfo keyInfo(keyPath);
    // A link that leads nowhere is a broken key file, not a missing one.
    if (keyInfo.exists() || keyInfo.isSymLink()) {
        return QString();
    }
    return QCoreApplication::translate(
               "translation", "Packages are not verified: there is no publisher key file %1", "nc")
        .arg(QDir::toNativeSeparators(keyPath));
}

bool VerifyStage::loadKeys(PublisherKeys* keys, QString* error) const
{
    *keys = PublisherKeys();
    if (!unverifiedWarning().isEmpty()) {
        // A missing key file is no error here; showing the warning is left to the caller.
        return true;
    }
    const QString keyPath = keyPathIn(env);
    QString reason;
    bool unreadable = false;
    // unreadable tells a file that could not be read from one that was read but is not valid, and
    // so picks the message below.
    if (PublisherKeys::readFile(keyPath, keys, &reason, &unreadable)) {
        return true;
    }
    const QString text =
        unreadable
            ? QCoreApplication::translate("translation",
                                          "The publisher key file %1 cannot be read: %2", "nc")
            : QCoreApplication::translate("translation",
                                          "The publisher key file %1 is not valid: %2", "nc");
    *error = text.arg(QDir::toNativeSeparators(keyPath), reason);
    return false;
}

// Stops at the first update offered below its installed version, leaving that update's reason in
// reason; an empty list passes.
bool VerifyStage::checkVersions(const QVector<Update*>& offers, const InstalledVersions& installed,
                                QString* reason)
{
    for (const Update* update : offers) {
        const PackageIdentity package = RunPackage::identityOf(*update);
        if (!PackageVerifier::checkVersion(
                package, installed.versionOf(package.project, package.name, package.type),
                reason)) {
            return false;
        }
    }
    return true;
}

bool VerifyStage::prepare(const QVector<Update*>& offers, const InstalledVersions& installed)
{
    // Cleared so that a stage used again does not start with the last run's refusal or
    // cancellation.
    failed = false;
    cancelled = false;
    publisherKeys = PublisherKeys();

    const QString unverifiedText = unverifiedWarning();
    if (!unverifiedText.isEmpty()) {
        emit unverified(unverifiedText);
        // cancel sets cancelled, so a receiver that cancels on the warning is noticed here before
        // any key is read.
        if (cancelled) {
            return false; // cancelled from a receiver
        }
    }
    QString reason;
    // Downgrades are refused with or without keys, and before any traffic.
    if (!loadKeys(&publisherKeys, &reason) || !checkVersions(offers, installed, &reason)) {
        refuse(reason);
        return false;
    }
    return true;
}

void VerifyStage::start(const RunPackages& packages, TransferPool& pool)
{
    // Signatures and hashes land in this copy, not in the caller's packages.
    run = packages;
    if (publisherKeys.isEmpty()) {
        emit passed();
        return;
    }
    QList<QUrl> links;
    for (const RunPackage& package : std::as_const(run)) {
        links.append(QUrl(package.link));
    }
    // A fetch left from an earlier start is dropped first, so its finished signal cannot reach
    // fetched.
    dropFetch();
    verifying = true;
    signatureFetch = new SignatureFetch(pool, this);
    signatureFetch->setProxies(ProxyResolver::fromProcess());
    connect(signatureFetch, &SignatureFetch::finished, this, &VerifyStage::fetched);
    signatureFetch->start(links);
}

void VerifyStage::fetched()
{
    // Taken and cleared before anything else, so a dropFetch called further down does not delete
    // it a second time.
    SignatureFetch* fetch = signatureFetch;
    signatureFetch = nullptr;
    if (fetch == nullptr) {
        return;
    }
    fetch->disconnect(this);
    fetch->deleteLater();
    // A refusal or cancel that came in the meantime has already ended the stage, so the fetched
    // signatures are ignored.
    if (!verifying) {
        return;
    }
    if (fetch->failure() != SignatureFetch::Failure::None) {
        failFetch(*fetch);
        return;
    }
    if (!checkPackages(fetch->signatures())) {
        return;
    }
    verifying = false;
    emit passed();
}

bool VerifyStage::checkPackages(const QList<QByteArray>& signatures)
{
    // Cleared first so that a package refused part way never keeps a signature or hash from an
    // earlier check.
    for (RunPackage& package : run) {
        package.signature.clear();
        package.sha256.clear();
    }
    const PackageVerifier verifier(publisherKeys);
    // signatures follows the order of the links that start passed, so entry i is the signature of
    // package i.
    for (int i = 0; i < run.size(); ++i) {
        RunPackage& package = run[i];
        // An empty archive path means the download of that package failed; archiveProblem says
        // why.
        if (package.archivePath.isEmpty()) {
            refuse(QCoreApplication::translate("translation",
                                               "The package %1 cannot be downloaded: %2", "nc")
                       .arg(package.name(), package.archiveProblem));
            return false;
        }
        // Assembled from its entries, each checked against an index that the publisher signed
        // for this component, version and package file: the package's own signature is over
        // bytes that were never fetched.
        if (package.origin != RunPackage::Origin::Differential) {
            const QString unreadable =
                QCoreApplication::translate(
                    "translation", "Package %1 could not be read to check its signature", "nc")
                    .arg(package.name());
            QFile archive(package.archivePath);
            if (!archive.open(QIODevice::ReadOnly)) {
                refuse(unreadable);
                return false;
            }
            QString reason;
            // The archive is checked against both the fetched signature and the package's
            // identity.
            if (!verifier.verify(package.identity, signatures.at(i), archive, &reason)) {
                refuse(reason);
                return false;
            }
            // What was verified, for an installation that a privileged part makes from its
            // own copy of the package.
            const QByteArray sha256 = FileHash::sha256Hex(&archive);
            // An empty hash means the archive could not be read through, and it is reported like
            // an archive that cannot be opened.
            if (sha256.isEmpty()) {
                refuse(unreadable);
                return false;
            }
            package.signature = signatures.at(i);
            package.sha256 = sha256;
        }
        // Emitted for assembled packages too, which pass without a signature check.
        emit packageVerified(package.name());
        // A receiver may call cancel, which clears verifying; the loop then stops without passed.
        if (!verifying) {
            return false; // cancelled from a receiver
        }
    }
    return true;
}

// The signatures could not all be fetched: a missing or oversized one refuses the packages,
// a network failure fails the download.
void VerifyStage::failFetch(const SignatureFetch& fetch)
{
    // failedIndex follows the order of run, which is the order the links were given in.
    const QString name = run.at(fetch.failedIndex()).name();
    const QString url = fetch.failedUrl().toDisplayString();
    switch (fetch.failure()) {
    case SignatureFetch::Failure::Missing:
        refuse(QCoreApplication::translate(
                   "translation",
                   "Package %1 is not signed by the publisher: the server answered %2 for %3", "nc")
                   .arg(name, fetch.failureCause(), url));
        break;
    case SignatureFetch::Failure::TooLarge:
        refuse(QCoreApplication::translate("translation",
                                           "The signature of package %1 cannot be read: %2 is "
                                           "larger than %3",
                                           "nc")
                   .arg(name, url, dataSize(SignatureFetch::maxBytes)));
        break;
    default:
        // Unlike refuse, this leaves failed false: only the network failed, and the packages were
        // not judged.
        verifying = false;
        emit fetchFailed(
            QCoreApplication::translate(
                "translation", "The signature of package %1 cannot be downloaded from %2: %3", "nc")
                .arg(name, url, fetch.failureCause()));
        break;
    }
}

void VerifyStage::refuse(const QString& text)
{
    // failed marks that the packages themselves were rejected, as against a failed fetch or a
    // cancel.
    failed = true;
    verifying = false;
    dropFetch();
    emit refused(text);
}

void VerifyStage::cancel()
{
    // cancelled is what prepare checks after emitting unverified; clearing verifying stops fetched
    // and checkPackages.
    cancelled = true;
    verifying = false;
    dropFetch();
}

void VerifyStage::dropFetch()
{
    // Disconnected before deletion so that no finished signal reaches fetched afterwards;
    // deleteLater because this may run inside that very signal.
    if (signatureFetch != nullptr) {
        signatureFetch->disconnect(this);
        signatureFetch->deleteLater();
        signatureFetch = nullptr;
    }
}
