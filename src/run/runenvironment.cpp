#include "runenvironment.h"

#include "journal.h"
#include "userprompt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

RunEnvironment RunEnvironment::fromApplication(UserPrompt* prompt)
{
    RunEnvironment env;
    env.arguments = QCoreApplication::arguments();
    env.applicationDirPath = QCoreApplication::applicationDirPath();
    env.applicationFilePath = QCoreApplication::applicationFilePath();
    // As set, not QDir::homePath(), which makes "/" of an unset HOME: plug-ins must not go
    // to /.Velk/plugins.
    env.homePath = qEnvironmentVariable("HOME");
    env.prompt = prompt;
    env.handleStopSignals = true;
    env.quit = [] { QCoreApplication::quit(); };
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

QStringList RunEnvironment::stateDirs() const
{
    QStringList dirs;
    const qsizetype at = arguments.indexOf(QStringLiteral("-root"), 1);
    if (at > 0 && at + 1 < arguments.size() && !arguments.at(at + 1).isEmpty() &&
        QFileInfo::exists(arguments.at(at + 1) + QStringLiteral("/velk"))) {
        dirs.append(Journal::stateDirOf(QFileInfo(arguments.at(at + 1)).absoluteFilePath()));
    }
    if (!homePath.isEmpty() && !QDir::isRelativePath(homePath)) {
        dirs.append(Journal::stateDirOf(homePath + QStringLiteral("/.Velk/plugins")));
    }
    return dirs;
}
