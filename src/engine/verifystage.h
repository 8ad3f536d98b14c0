#pragma once

#include "installedversions.h"
#include "publisherkeys.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QObject>
#include <QString>
#include <QVector>

class SignatureFetch;
class TransferPool;
class Update;

// Between the download and the installation: no offered package may go below the installed
// version and, when the publisher's key file exists, each must carry the publisher's signature
// for exactly its component, type and version. Nothing is installed unless every package of
// the run passes. Failures come out as refused() (the packages are refused) or fetchFailed()
// (the network failed, not the package); the caller discards what was downloaded.
class VerifyStage : public QObject
{
    Q_OBJECT

public:
    explicit VerifyStage(const RunEnvironment& env) : env(env) {}
    ~VerifyStage() override;

    // Without the publisher's key file the packages are installed unchecked: the warning that
    // says so, or empty when the key file is there.
    QString unverifiedWarning() const;
    // The publisher's keys into keys, none when there is no key file. False, with the message
    // for the user in error, when the key file cannot be read or is not valid.
    bool loadKeys(PublisherKeys* keys, QString* error) const;
    // False (with the reason) when an offered version is older than the installed one.
    static bool checkVersions(const QVector<Update*>& offers, const InstalledVersions& installed,
                              QString* reason);

    // Before any traffic: warns with unverified() when there is no key file, else reads the
    // keys, and refuses downgrades. False when the run was refused (refused() has been
    // emitted) or cancel() was called from a receiver.
    bool prepare(const QVector<Update*>& offers, const InstalledVersions& installed);
    // The keys that prepare() read; empty: the packages go unverified.
    const PublisherKeys& keys() const { return publisherKeys; }

    // Once the packages are in: fetches every signature over pool and checks each package
    // against it, then passed(), or refused() or fetchFailed(). Without keys passed() comes
    // at once.
    void start(const RunPackages& packages, TransferPool& pool);
    // The packages as verified: with the signature and SHA-256 of each whole package.
    const RunPackages& packages() const { return run; }
    // Stops the verification; nothing more is emitted for it.
    void cancel();
    bool isRunning() const { return verifying; }
    // A package was refused (unsigned, badly signed, a downgrade, an unusable key file).
    bool hasFailed() const { return failed; }

signals:
    void unverified(const QString& warning);
    void packageVerified(const QString& name);
    void passed();
    void refused(const QString& text);
    void fetchFailed(const QString& text);

private:
    void fetched();
    // Checks each package against its signature; false when one was refused or the check
    // was cancelled from a receiver.
    bool checkPackages(const QList<QByteArray>& signatures);
    void failFetch(const SignatureFetch& fetch);
    void refuse(const QString& text);
    void dropFetch();

    RunEnvironment env;
    PublisherKeys publisherKeys; // empty: no key file, packages go unverified
    RunPackages run;
    SignatureFetch* signatureFetch = nullptr;
    bool verifying = false; // the packages are in, their signatures are being checked
    bool cancelled = false; // cancel() since prepare()
    bool failed = false;
};
