#pragma once

#include "runenvironment.h"

#include <QString>
#include <QVector>

class Update;

// Whether this user can update the client installation named by -root, found before anything
// is downloaded. An installation for all users (owned by root, not writable by the user) is
// updated through pkexec: the user's part installs the plug-ins, the privileged part the
// client's own packages.
namespace SystemInstall {

enum class Access {
    Own,           // writable by this user (or no installation named): installed as always
    Administrator, // owned by root and not writable: needs an administrator's password
    OtherUser      // owned by another user and not writable: only that user can update it
};

// The installation named by -root in env (when it holds the client program "velk").
QString installationDir(const RunEnvironment& env);
Access access(const RunEnvironment& env);
// Whether one of updates is a client package ("app"), which goes to the installation.
bool touchesInstallation(const QVector<Update*>& updates);

// Where pkexec is found on PATH; empty when it is not.
QString pkexecPath();
// Whether the administrator's password can be asked for: pkexec is there and its
// authentication agent can show itself, on a display or, without one, on the terminal that
// standard input is (pkexec's own text agent). A headless run from cron or a service has
// neither. (Whether polkit's authority runs is offerNote's question: it asks the bus.)
bool canAuthenticate(bool headless);

// The texts of the offer and of a headless run.
QString administratorNeededText();
QString noAuthenticationText(bool headless);
QString otherUserText(const QString& dir);
// What the user must know before the download of updates into env's installation: empty
// when it is the user's own; otherwise the note, and blocked when the update cannot be made
// from here at all (no way to ask for the password, another user's installation).
QString offerNote(const RunEnvironment& env, const QVector<Update*>& updates, bool headless,
                  bool* blocked);

// The same for any change to the installation that only root may make (an undo), whatever
// is offered.
QString accessNote(const RunEnvironment& env, bool headless, bool* blocked);

// Found at the start: an interrupted update in an installation this user cannot write, which
// only an administrator can finish; empty when there is none.
QString interruptedByAdministrator(const RunEnvironment& env);

} // namespace SystemInstall
