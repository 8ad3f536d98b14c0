#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "userprompt.h"

// What a run takes from the process around it: its arguments and directories, the user
// prompt, and the two process-level effects (quit, start a new updater). Tests build one of
// their own so that nothing reads the test binary's own arguments or spawns a real updater.
struct RunEnvironment
{
    QStringList arguments;       // program path first
    QString applicationDirPath;  // where "velk", "qt_libs" and "fix.sh" live
    QString applicationFilePath; // the updater itself, restarted on Retry
    QString homePath;            // the plug-in directory lies below it
    UserPrompt* prompt = nullptr;
    std::function<void()> quit;
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;

    // Everything taken from the running application; quit and startDetached do the real thing.
    static RunEnvironment fromApplication(UserPrompt* prompt);

    // Helpers that tolerate an unset prompt or handler.
    void message(UserPrompt::Kind kind, const QString& title, const QString& text) const;
    void requestQuit() const;
};
