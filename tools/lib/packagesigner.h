#pragma once

#include <QString>

// Signs a package for the updater with the minisign program: writes ARCHIVE.minisig with the
// trusted comment that binds the signature to one component, type and version. The password
// of a protected key is asked for once by the caller and handed to every minisign run, so that
// a package and its index take one password, not two prompts that do not say which is which.
namespace PackageSigner {

struct Options
{
    QString archive;   // the package to sign
    QString secretKey; // a minisign secret key file
    QString project;
    QString name;
    QString type;
    QString version;  // dotted numbers, as the update server offers it
    QString minisign; // the program; empty: "minisign" from PATH
    QByteArray password; // of the secret key; empty: the key has none
};

// Whether the minisign secret key file is protected by a password. False (with the file and
// the cause in error) when it is not a minisign secret key.
bool isPasswordProtected(const QString& secretKey, bool* protectedKey, QString* error);

// The trusted comment the updater expects for this package.
QByteArray trustedComment(const Options& options);

// On failure no signature file is left behind (an earlier one is removed, as it no longer
// belongs to the archive) and error names the cause.
bool sign(const Options& options, QString* error);

// Signs any file of a release (the entry index beside a package) with the same key and
// program: writes FILE.minisig with this trusted comment. On failure no signature file is
// left behind and error names the cause.
bool signFile(const QString& file, const QString& secretKey, const QByteArray& trustedComment,
              const QString& minisign, const QByteArray& password, QString* error);

} // namespace PackageSigner
