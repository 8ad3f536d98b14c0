/*
 * Decides, before anything is downloaded, whether this user can change the client installation
 * named in the environment, and what to tell them. access classifies the installation by whether
 * it is writable and who owns it. accessNote turns that into a note and a blocked flag, checking
 * in turn that pkexec can prompt, that this updater lies in the installation and that polkit's
 * authority answers. offerNote asks only when an update targets the installation;
 * interruptedByAdministrator reports a journal left where this user cannot write.
 */
#include "systeminstall.h"

#include "journal.h"
#include "outsidetext.h"
#include "polkitauthority.h"
#include "recordtext.h"
#include "statedir.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SystemInstall {

QString installationDir(const RunEnvironment& env)
{
    const QString& root = env.installationDir;
    // A directory without the client program in it counts as no installation, so access returns
    // Own and no note is shown.
    if (root.isEmpty() || !QFileInfo::exists(root + QStringLiteral("/velk"))) {
        return QString();
    }
    // Made absolute and cleaned so the texts and the canonical comparison in accessNote start from
    // one form.
    return QDir::cleanPath(QFileInfo(root).absoluteFilePath());
}

Access access(const RunEnvironment& env)
{
    const QString dir = installationDir(env);
    if (dir.isEmpty()) {
        return Access::Own;
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat info = {};
    // A writable installation is Own, and so is one whose stat fails.
    if (::access(native.constData(), W_OK) == 0 || ::stat(native.constData(), &info) != 0) {
        return Access::Own;
    }
    // Owned by root and not writable by this user.
    if (info.st_uid == 0) {
        return Access::Administrator;
    }
    // A read-only installation of the user's own fails as it always did, with the cause.
    return info.st_uid == ::getuid() ? Access::Own : Access::OtherUser;
}

bool touchesInstallation(const QVector<Update*>& updates)
{
    for (const Update* update : updates) {
        // Only client packages ("app") go into the installation; other types need no check.
        if (RecordText::utf8(update->getType()) == QLatin1String("app")) {
            return true;
        }
    }
    return false;
}

QString pkexecPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("pkexec"));
}

bool canAuthenticate(bool headless)
{
    if (pkexecPath().isEmpty()) {
        return false;
    }
    // Either an X11 or a Wayland display variable is enough.
    const bool display =
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // Without a display, only a headless run whose standard input is a terminal can prompt; an
    // interactive run without a display cannot.
    return display || (headless && ::isatty(STDIN_FILENO) == 1);
}

QString administratorNeededText()
{
    return QCoreApplication::translate(
        "translation",
        "Velk is installed for all users; updating it needs an administrator's password.", "nc");
}

QString noAuthenticationText(bool headless)
{
    // The cause is chosen in the order canAuthenticate checks: pkexec first, then a display or
    // terminal.
    if (pkexecPath().isEmpty()) {
        return QCoreApplication::translate(
            "translation",
            "Velk is installed for all users, and the administrator's password cannot be asked "
            "for: pkexec (polkit) is not installed. Ask an administrator to run the updater as "
            "root.",
            "nc");
    }
    return headless ? QCoreApplication::translate(
                          "translation",
                          "Velk is installed for all users, and the administrator's password "
                          "cannot be asked for: there is neither a display nor a terminal for "
                          "the password prompt. Ask an administrator to run the updater as root.",
                          "nc")
                    : QCoreApplication::translate(
                          "translation",
                          "Velk is installed for all users, and the administrator's password "
                          "cannot be asked for: there is no display for the password prompt.",
                          "nc");
}

QString otherUserText(const QString& dir)
{
    struct stat info = {};
    QString owner;
    // The owner's name comes from the password database, or the numeric uid when there is no
    // entry; it stays empty when stat fails.
    if (::stat(QFile::encodeName(dir).constData(), &info) == 0) {
        const passwd* entry = ::getpwuid(info.st_uid);
        owner = entry != nullptr ? QString::fromLocal8Bit(entry->pw_name)
                                 : QString::number(info.st_uid);
    }
    return QCoreApplication::translate(
               "translation",
               "Velk in %1 was installed by another user (%2); only that user can update it.", "nc")
        .arg(dir, owner);
}

QString offerNote(const RunEnvironment& env, const QVector<Update*>& updates, bool headless,
                  bool* blocked)
{
    *blocked = false;
    // With no client package there is no note, and blocked stays false.
    if (!touchesInstallation(updates)) {
        return QString();
    }
    return accessNote(env, headless, blocked);
}

QString accessNote(const RunEnvironment& env, bool headless, bool* blocked)
{
    *blocked = false;
    switch (access(env)) {
    case Access::Own:
        return QString();
    case Access::OtherUser:
        *blocked = true;
        return otherUserText(installationDir(env));
    case Access::Administrator:
        break;
    }
    // Authentication is checked before the paths, since without a prompt nothing else can help.
    if (!canAuthenticate(headless)) {
        *blocked = true;
        return noAuthenticationText(headless);
    }
    // Root runs only the updater that lies in the installation it updates.
    const QString installation = QFileInfo(installationDir(env)).canonicalFilePath();
    const QString own = QFileInfo(env.applicationFilePath).canonicalPath();
    if (own != installation) {
        *blocked = true;
        return QCoreApplication::translate(
                   "translation",
                   "Velk is installed for all users, and only the updater in %1 can update it; "
                   "this one lies in %2.",
                   "nc")
            .arg(installation, own);
    }
    // pkexec is there, but without polkit's authority it can ask nobody: the run would
    // download everything and then fail as if the password had been refused.
    if (QString cause; !PolkitAuthority::answers(&cause)) {
        *blocked = true;
        return PolkitAuthority::unavailableText(OutsideText::line(cause));
    }
    return administratorNeededText();
}

QString interruptedByAdministrator(const RunEnvironment& env)
{
    const QString dir = installationDir(env);
    // An installation this user can write needs no administrator to finish it.
    if (dir.isEmpty() || access(env) == Access::Own) {
        return QString();
    }
    const QString stateDir = StateDir::of(dir);
    // Only the journal's presence is checked, not whether it was committed.
    if (!QFileInfo::exists(Journal::fileIn(stateDir))) {
        return QString();
    }
    return QCoreApplication::translate(
               "translation",
               "An interrupted update of Velk in %1 must be finished by an administrator: start "
               "the updater as root (for example with sudo), which undoes it.",
               "nc")
        .arg(dir);
}

} // namespace SystemInstall
