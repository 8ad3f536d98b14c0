#pragma once

#include <QString>

// Signs a package for the updater with the minisign program: writes ARCHIVE.minisig with the
// trusted comment that binds the signature to one component, type and version. minisign
// asks for the key's password itself, on the terminal, when the key has one.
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
};

// The trusted comment the updater expects for this package.
QByteArray trustedComment(const Options& options);

// On failure no signature file is left behind (an earlier one is removed, as it no longer
// belongs to the archive) and error names the cause.
bool sign(const Options& options, QString* error);

// Signs any file of a release (the entry index beside a package) with the same key and
// program: writes FILE.minisig with this trusted comment. On failure no signature file is
// left behind and error names the cause.
bool signFile(const QString& file, const QString& secretKey, const QByteArray& trustedComment,
              const QString& minisign, QString* error);

} // namespace PackageSigner
