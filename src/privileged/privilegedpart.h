#pragma once

#include "previousversion.h"
#include "runpackage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The user's side of an installation for all users: starts the updater itself as root through
// pkexec, in its privileged mode, with the installation and the verified packages, and reads
// the lines it reports (PrivilegedProtocol). Blocking; meant for the installation's worker
// thread.
class PrivilegedPart
{
public:
    enum class Outcome {
        Installed,  // every package went in (or the undo put the kept version back), the fix
                    // script ran
        RolledBack, // a package failed and the installation is as it was
        RollbackFailed,
        Refused,       // the privileged part refused before changing anything
        NotAuthorized, // the password was not given (cancelled, refused, no agent)
        Broken         // it could not be started or ended without its result
    };

    // The arguments the privileged mode takes, program path first: each package by its
    // verified archive, the signature file beside it (signatureFileOf), its identity and the
    // SHA-256 of the archive as the user verified it.
    static QStringList arguments(const QString& updater, const QString& installationDir,
                                 const RunPackages& packages);
    // Where the signature of package is put for root's side to copy: beside its archive.
    static QString signatureFileOf(const RunPackage& package);

    // Runs pkexec (or, for tests, the given program in its place) with the updater and its
    // arguments and waits for the result. Progress is reported through the callbacks as it
    // arrives.
    Outcome run(const QString& pkexec, const QString& updater, const QString& installationDir,
                const RunPackages& packages);

    // The same for the undo of root's last installation: it puts back the version root kept of
    // it, from root's own state; components() then names what it took back.
    Outcome undo(const QString& pkexec, const QString& updater, const QString& installationDir);
    const QVector<PreviousVersion::Component>& components() const { return taken; }

    std::function<void(const QString& name)> onFile;
    std::function<void(int percent)> onProgress;

    const QString& report() const { return reportText; }
    // What went wrong, as the user is told; empty after success.
    const QString& failure() const { return failureText; }

private:
    Outcome exchange(const QString& pkexec, const QStringList& arguments);
    void readLine(const QByteArray& line);

    bool undoing = false;
    QVector<PreviousVersion::Component> taken;
    bool greeted = false;
    QByteArray outcomeWord;
    QString reportText;
    QString failureText;
    QString refusal;
    QStringList messages;
};
