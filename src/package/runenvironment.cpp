/*
 * Fills a RunEnvironment from the running application and carries out its guarded effects.
 * message() and requestQuit() do nothing when the prompt or the quit handler is unset.
 */
#include "runenvironment.h"

#include "userprompt.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

RunEnvironment RunEnvironment::fromApplication(UserPrompt* prompt)
{
    RunEnvironment env;
    env.arguments = QCoreApplication::arguments();
    env.applicationDirPath = QCoreApplication::applicationDirPath();
    env.applicationFilePath = QCoreApplication::applicationFilePath();
    env.homePath = QDir::homePath();
    env.prompt = prompt;
    env.quit = [] { QCoreApplication::quit(); };
    // Returns whether the program could be started; the new process is not waited for.
    env.startDetached = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    return env;
}

void RunEnvironment::message(UserPrompt::Kind kind, const QString& title, const QString& text) const
{
    if (prompt != nullptr) {
        prompt->showMessage(kind, title, text);
    }
}

void RunEnvironment::requestQuit() const
{
    if (quit) {
        quit();
    }
}
