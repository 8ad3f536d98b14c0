#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QTranslator;

// The updater's privileged mode: started as root through pkexec by the user's updater to
// install the client's own packages into an installation for all users. It takes the
// installation directory and, per package, the user's copy of the archive and its signature
// with the identity and SHA-256 the user side verified:
//
//   velk-updater -privileged-install -root DIR
//                [-package ARCHIVE SIGNATURE PROJECT NAME TYPE VERSION SHA256]...
//   velk-updater -privileged-install -root DIR -undo-last
//
// The second form puts back the version root kept of its last installation (UndoRun), from
// root's own state only.
//
// It trusts nothing the user can write: the installation, its publisher key file, its fix
// script and the updater itself must be writable by root alone, along their whole path; every
// package is copied into a private directory of root's before a byte of it is read, and
// checked there. It reports on its standard output in the lines of PrivilegedProtocol.
namespace PrivilegedMode {

const char* const option = "-privileged-install";
const char* const undoOption = "-undo-last";

// Whether the command line asks for this mode: the option stands first.
bool isRequested(int argc, char** argv);

struct Package
{
    QString archive;
    QString signature;
    QByteArray project;
    QByteArray name;
    QByteArray type;
    QByteArray version;
    QByteArray sha256;
};

struct Request
{
    QString installationDir;
    QList<Package> packages;
    bool undoLast = false;
};

// Reads the arguments after the program name; anything else than the form above is refused
// with a message naming it.
bool parse(const QStringList& arguments, Request* request, QString* error);

// Whether path and every directory above it can be changed by root alone: owned by root and
// writable by neither group nor others (a directory with the sticky bit, like /tmp, may be
// writable by all, since what root owns in it stays root's). path must be absolute and free of
// symbolic links.
bool isRootOnly(const QString& path, QString* why);

// Loads and installs the updater's catalogue and the toolkit's into the two translators, once
// the application object exists; start-up knows where they come from.
using CatalogueLoader = std::function<void(QTranslator& own, QTranslator& toolkit)>;

// The whole mode from the raw command line: clears the environment, creates its own
// application object and returns the exit status.
int run(int argc, char** argv, const CatalogueLoader& loadCatalogues);

} // namespace PrivilegedMode
