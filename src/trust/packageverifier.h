#pragma once

#include "publisherkeys.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// The fields of an offered update that a package signature is bound to, as the records hold
// them: the answer's UTF-8 bytes, which the signed comment carries unchanged.
struct PackageIdentity
{
    QByteArray project;
    QByteArray name;
    QByteArray type;
    QByteArray version;

    // The trusted comment the publisher signs with the package:
    // "velk-package project=P name=N type=T version=V".
    QByteArray trustedComment() const;
    // Whether the comment names these fields in one way only. A field holding another field's
    // marker (a name "a type=b" with the type "c" reads as the name "a" with the type
    // "b type=c") would let one signed comment stand for two identities, so such an identity
    // is neither signed nor accepted.
    bool isUnambiguous() const;
};

// Decides whether a downloaded package may be installed: it must carry a minisign signature
// by one of the publisher's keys whose trusted comment names exactly this package, so that a
// signed package cannot be passed off as another component, type or version. Every refusal
// comes with a message for the user that names the package and the cause.
class PackageVerifier
{
public:
    explicit PackageVerifier(const PublisherKeys& keys) : keys(keys) {}

    // signatureText is the .minisig file; package is read from its current position to its end.
    bool verify(const PackageIdentity& package, const QByteArray& signatureText, QIODevice& content,
                QString* reason) const;

    // Refuses an offered version older than the installed one. Versions that are not dotted
    // numbers have no order and pass.
    static bool checkVersion(const PackageIdentity& package, const QByteArray& installedVersion,
                             QString* reason);

    // The same against a version that root recorded as installed, where nothing may pass that
    // is not known to be as new: a version that cannot be ordered against the recorded one
    // ("2.0-beta" against "3.0") is refused too.
    static bool checkRecordedVersion(const PackageIdentity& package,
                                     const QByteArray& recordedVersion, QString* reason);

    // Why an identity that is not unambiguous is refused, for the package and its entry index.
    static QString ambiguityReason(const PackageIdentity& package);

private:
    PublisherKeys keys;
};
