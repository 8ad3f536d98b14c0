/*
 * Builds a fake client installation inside a QTemporaryDir. The constructor makes app/qt_libs and
 * home and writes the velk and fix.sh scripts, and every path comes from dir.path(). Tests change
 * what velk prints with setClientOutput, add files, snapshot trees and read what fix.sh logged.
 * environment gives the updater a run context rooted in appDir whose quit and launch hooks do
 * nothing real.
 */
#include "sandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

// Parent directories are made first; the result reflects only whether the file could be opened.
bool writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    f.write(content);
    f.close();
    if (executable) {
        f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
    }
    return true;
}

} // namespace

Sandbox::Sandbox()
{
    QDir().mkpath(appDir() + QStringLiteral("/qt_libs"));
    QDir().mkpath(homeDir());
    setClientOutput(QByteArray());
    // Each run of fix.sh appends its arguments, joined by spaces, as one line to fix.log in root,
    // one level above the script's own directory.
    const QByteArray fix = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/../fix.log\"\n";
    writeFile(appDir() + QStringLiteral("/fix.sh"), fix, true);
}

QString Sandbox::root() const
{
    return dir.path();
}
QString Sandbox::appDir() const
{
    return dir.path() + QStringLiteral("/app");
}
QString Sandbox::homeDir() const
{
    return dir.path() + QStringLiteral("/home");
}
QString Sandbox::pluginDir() const
{
    return homeDir() + QStringLiteral("/.Velk/plugins");
}
QString Sandbox::fixLogPath() const
{
    return dir.path() + QStringLiteral("/fix.log");
}

void Sandbox::setClientOutput(const QByteArray& output)
{
    // The output is kept in a file beside the script so that any byte survives unquoted.
    writeFile(dir.path() + QStringLiteral("/client-output"), output);
    // velk prints the client-output file from root verbatim, whatever arguments it gets.
    const QByteArray script = "#!/bin/sh\ncat \"$(dirname \"$0\")/../client-output\"\n";
    writeFile(appDir() + QStringLiteral("/velk"), script, true);
}

QString Sandbox::writeAppFile(const QString& relativePath, const QByteArray& content)
{
    const QString path = appDir() + QLatin1Char('/') + relativePath;
    writeFile(path, content);
    return path;
}

QString Sandbox::writePluginFile(const QString& relativePath, const QByteArray& content)
{
    const QString path = pluginDir() + QLatin1Char('/') + relativePath;
    writeFile(path, content);
    return path;
}

QMap<QString, QByteArray> Sandbox::snapshot(const QString& dir)
{
    QMap<QString, QByteArray> result;
    // Hidden and system files are included; only files are listed, directories are not.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext()) {
        const QString path = it.next();
        // The updater's own state directory (lock, journal, backups) is not part of the
        // tree; tests that care look at it themselves.
        if (base.relativeFilePath(path)
                .split(QLatin1Char('/'))
                .contains(QLatin1String(".velk-update"))) {
            continue;
        }
        QFile f(path);
        QByteArray content;
        // A file that cannot be read is still listed, with empty content.
        if (f.open(QIODevice::ReadOnly)) {
            content = f.readAll();
        }
        result.insert(base.relativeFilePath(path), content);
    }
    return result;
}

RunEnvironment Sandbox::environment(UserPrompt* prompt, const QStringList& extraArguments) const
{
    RunEnvironment env;
    env.arguments =
        QStringList{appDir() + QStringLiteral("/velk-updater"), QStringLiteral("-root"), appDir()} +
        extraArguments;
    // This is derived from the same argument list the updater receives.
    env.installationDir = RunEnvironment::installationDirIn(env.arguments);
    env.applicationDirPath = appDir();
    env.applicationFilePath = appDir() + QStringLiteral("/velk-updater");
    env.homePath = homeDir();
    env.prompt = prompt;
    // quit does nothing and startDetached reports success without starting anything, so a run
    // neither ends the test nor launches a process.
    env.quit = [] {};
    env.startDetached = [](const QString&, const QStringList&) { return true; };
    return env;
}

QStringList Sandbox::fixRuns() const
{
    QFile f(fixLogPath());
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Empty lines are skipped, so a run of fix.sh with no arguments, which writes an empty line,
    // does not show up.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
