#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "userprompt.h"

class RunLock;

// What a run takes from the process around it: its arguments and directories, the user
// prompt, and the two process-level effects (quit, start a new updater). Tests build one of
// their own so that nothing reads the test binary's own arguments or spawns a real updater.
struct RunEnvironment
{
    QStringList arguments;       // program path first
    QString applicationDirPath;  // where "velk", "qt_libs" and "fix.sh" live
    QString applicationFilePath; // the updater itself, restarted on Retry
    QString homePath;            // the plug-in directory lies below it
    // The client installation that "app" packages go to, as the command line names it with
    // -root (possibly relative); empty when it names none.
    QString installationDir;
    UserPrompt* prompt = nullptr;
    std::function<void()> quit;
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
    // The lock on the installation that start-up took; the installation run takes it itself
    // when there is none.
    std::shared_ptr<RunLock> lock;
    // SIGTERM, SIGINT and SIGHUP roll an installation back before the program ends; only the
    // real program asks for that.
    bool handleStopSignals = false;
    // The updater's own directory in the user's state directory: the record of past updates
    // and the packages kept for a Retry. Empty: neither is kept. Only the real program sets it.
    QString userStateDir;

    // The state directories (".velk-update") of the roots that packages may go to: the
    // client installation (when it holds "velk") and the plug-in directory
    // (when HOME is an absolute path). The journal lies in the first.
    QStringList stateDirs() const;

    // The directory after the first -root of a command line (the program path first, never
    // taken for an option); empty when there is none.
    static QString installationDirIn(const QStringList& arguments);

    // Everything taken from the running application; quit and startDetached do the real thing.
    static RunEnvironment fromApplication(UserPrompt* prompt);

    // Helpers that tolerate an unset prompt or handler.
    void message(UserPrompt::Kind kind, const QString& title, const QString& text) const;
    void requestQuit() const;
};
