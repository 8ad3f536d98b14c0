/*
 * Decides whether a downloaded package may be used. verify refuses identities whose fields could
 * blur the signed comment, parses the minisign signature, and checks it against the publisher
 * keys. Only then does it require the trusted comment to equal the one built from the package
 * identity, and it turns each failure into a translated reason naming the package. The version
 * checks are separate and refuse downgrades; checkRecordedVersion also refuses a version that
 * cannot be ordered against the recorded one.
 */
#include "packageverifier.h"

#include "minisignsignature.h"
#include "outsidetext.h"
#include "versionorder.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

QString displayName(const PackageIdentity& package)
{
    return QString::fromUtf8(package.name);
}

// The component that a trusted comment of ours names, e.g. "velk core (app)"; empty when the
// comment is not one of ours.
QString componentOf(const QByteArray& comment, QString* version)
{
    // Each field is \S*, so another program's comment, or one whose fields hold whitespace, does
    // not match and the caller quotes the whole comment instead; "velk-package project=velk
    // name=core type=app version=2.0.1" gives "velk core (app)" and version "2.0.1".
    static const QRegularExpression form(
        QStringLiteral("^velk-package project=(\\S*) name=(\\S*) type=(\\S*) version=(\\S*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(comment));
    if (!match.hasMatch()) {
        return QString();
    }
    // Signed or not, the comment is the signature file's text.
    *version = OutsideText::line(match.captured(4));
    return OutsideText::line(QStringLiteral("%1 %2 (%3)")
                                 .arg(match.captured(1), match.captured(2), match.captured(3)));
}

// minisign's own comment puts a tab between its fields, and a comment is one line of the
// signature file: its tabs stay, any other control shows as a sign.
QString shownComment(const QByteArray& comment)
{
    return OutsideText::lines(QString::fromUtf8(comment));
}

// Why a signature that is valid in itself does not fit this package.
QString commentMismatch(const PackageIdentity& package, const QByteArray& signedComment)
{
    const QByteArray expected = package.trustedComment();
    QString signedVersion;
    QString expectedVersion;
    const QString signedComponent = componentOf(signedComment, &signedVersion);
    const QString expectedComponent = componentOf(expected, &expectedVersion);
    // Both comments must parse; the expected one can fail too when the package's own fields hold
    // whitespace.
    if (!signedComponent.isEmpty() && !expectedComponent.isEmpty()) {
        // Same project, name and type means only the version differs, e.g. signed for 2.0.0 while
        // 2.0.1 was expected.
        if (signedComponent == expectedComponent) {
            return QCoreApplication::translate("translation",
                                               "Package %1 was signed for version %2, not %3", "nc")
                .arg(displayName(package), signedVersion, expectedVersion);
        }
        return QCoreApplication::translate(
                   "translation", "Package %1 was signed for the component %2, not %3", "nc")
            .arg(displayName(package), signedComponent, expectedComponent);
    }
    return QCoreApplication::translate(
               "translation", "Package %1 was signed with the trusted comment \"%2\", not \"%3\"",
               "nc")
        .arg(displayName(package), shownComment(signedComment), QString::fromUtf8(expected));
}

} // namespace

QByteArray PackageIdentity::trustedComment() const
{
    // Fields are joined without escaping, so isUnambiguous must hold for this text to stand for a
    // single identity.
    return "velk-package project=" + project + " name=" + name + " type=" + type +
           " version=" + version;
}

bool PackageIdentity::isUnambiguous() const
{
    // The entry index's comment adds " package=" after the version.
    static const char* const markers[] = {" project=", " name=", " type=", " version=",
                                          " package="};
    // Without this check two identities could share one comment: name "a type=b" with type "c",
    // and name "a" with type "b type=c", both give "name=a type=b type=c", so a signature for one
    // would pass for the other.
    for (const QByteArray* field : {&project, &name, &type, &version}) {
        for (const char* marker : markers) {
            if (field->contains(marker)) {
                return false;
            }
        }
    }
    return true;
}

QString PackageVerifier::ambiguityReason(const PackageIdentity& package)
{
    return QCoreApplication::translate(
               "translation",
               "Package %1 cannot be verified: its name, type or version holds the marker of "
               "another field of the signed comment",
               "nc")
        .arg(displayName(package));
}

bool PackageVerifier::verify(const PackageIdentity& package, const QByteArray& signatureText,
                             QIODevice& content, QString* reason) const
{
    // Refused before any signature work, since a match on an ambiguous comment would prove nothing
    // about this package.
    if (!package.isUnambiguous()) {
        *reason = ambiguityReason(package);
        return false;
    }
    MinisignSignature signature;
    QString formatError;
    if (!MinisignSignature::parse(signatureText, &signature, &formatError)) {
        *reason = QCoreApplication::translate(
                      "translation", "The signature of package %1 cannot be read: %2", "nc")
                      .arg(displayName(package), formatError);
        return false;
    }
    // Every case but Valid returns, so only a signature whose content and global signature both
    // check reaches the byte-for-byte comment comparison below, where any difference, trailing
    // blanks included, is refused and commentMismatch only explains it.
    switch (signature.verify(keys, content)) {
    case MinisignSignature::Check::Valid:
        break;
    case MinisignSignature::Check::UnknownKey:
        *reason = QCoreApplication::translate(
                      "translation",
                      "Package %1 is not signed by the publisher: it was signed with the unknown "
                      "key %2",
                      "nc")
                      .arg(displayName(package), PublisherKeys::idText(signature.keyId()));
        return false;
    case MinisignSignature::Check::ContentChanged:
        *reason = QCoreApplication::translate(
                      "translation",
                      "Package %1 is not what the publisher signed: its content does not match the "
                      "signature",
                      "nc")
                      .arg(displayName(package));
        return false;
    case MinisignSignature::Check::CommentChanged:
        *reason =
            QCoreApplication::translate(
                "translation",
                "The signature of package %1 is not valid: its trusted comment was altered", "nc")
                .arg(displayName(package));
        return false;
    case MinisignSignature::Check::ContentUnreadable:
        *reason = QCoreApplication::translate(
                      "translation", "Package %1 could not be read to check its signature", "nc")
                      .arg(displayName(package));
        return false;
    }
    // Only now is the comment known to be the publisher's.
    if (signature.trustedComment() != package.trustedComment()) {
        *reason = commentMismatch(package, signature.trustedComment());
        return false;
    }
    return true;
}

bool PackageVerifier::checkVersion(const PackageIdentity& package,
                                   const QByteArray& installedVersion, QString* reason)
{
    // Equal or newer versions pass; only an older one, as VersionOrder::isDowngrade judges it, is
    // refused.
    if (!VersionOrder::isDowngrade(package.version, installedVersion)) {
        return true;
    }
    *reason =
        QCoreApplication::translate(
            "translation",
            "Package %1 is refused: its version %2 is older than the installed version %3", "nc")
            .arg(displayName(package), QString::fromUtf8(package.version),
                 QString::fromUtf8(installedVersion));
    return false;
}

bool PackageVerifier::checkRecordedVersion(const PackageIdentity& package,
                                           const QByteArray& recordedVersion, QString* reason)
{
    int order = 0;
    // A pair that compare cannot order is refused outright rather than treated as no downgrade;
    // once they are comparable, checkVersion gives the verdict.
    if (VersionOrder::compare(package.version, recordedVersion, &order)) {
        return checkVersion(package, recordedVersion, reason);
    }
    *reason = QCoreApplication::translate("translation",
                                          "Package %1 is refused: its version %2 cannot be "
                                          "compared with the installed version %3",
                                          "nc")
                  .arg(displayName(package), QString::fromUtf8(package.version),
                       QString::fromUtf8(recordedVersion));
    return false;
}
