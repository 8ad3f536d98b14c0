/*
 * Fills a RunEnvironment from the running QCoreApplication and adds small helpers on it. message
 * and requestQuit do nothing when no prompt or quit handler is set, and stateDirs derives the
 * state directories of the installation and the plug-in directory through StateDir::of.
 */
#include "runenvironment.h"

#include "statedir.h"
#include "userprompt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

RunEnvironment RunEnvironment::fromApplication(UserPrompt* prompt)
{
    RunEnvironment env;
    env.arguments = QCoreApplication::arguments();
    env.installationDir = installationDirIn(env.arguments);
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

QString RunEnvironment::installationDirIn(const QStringList& arguments)
{
    // The search starts at index 1, so the program path is never taken for -root. For example,
    // {"updater", "-root", "/opt/v"} gives "/opt/v"; a trailing -root gives an empty string
    // through value().
    const qsizetype at = arguments.indexOf(QStringLiteral("-root"), 1);
    return at > 0 ? arguments.value(at + 1) : QString();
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
    // The installation counts only when it holds "velk"; a relative -root is made absolute against
    // the current directory.
    if (!installationDir.isEmpty() &&
        QFileInfo::exists(installationDir + QStringLiteral("/velk"))) {
        dirs.append(StateDir::of(QFileInfo(installationDir).absoluteFilePath()));
    }
    // The installation comes first, then the plug-in directory, so the first entry is the one that
    // holds the journal.
    if (!homePath.isEmpty() && !QDir::isRelativePath(homePath)) {
        dirs.append(StateDir::of(homePath + QStringLiteral("/.Velk/plugins")));
    }
    return dirs;
}
