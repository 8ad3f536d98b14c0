#pragma once

#include "runenvironment.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// A client installation in a temporary directory: the client program "velk" (a shell script
// that prints a given text), "qt_libs", a "fix.sh" that appends its arguments to a file, and
// a home directory of its own for plug-ins. Nothing of it lives outside the temporary dir.
class Sandbox
{
public:
    Sandbox();

    bool isValid() const { return dir.isValid(); }
    QString root() const;       // the temporary directory
    QString appDir() const;     // root + "/app": velk, qt_libs, fix.sh
    QString homeDir() const;    // root + "/home"
    QString pluginDir() const;  // homeDir + "/.Velk/plugins"
    QString fixLogPath() const; // what fix.sh recorded, one line per run

    // The client prints output (stdout) when started with -updatequery.
    void setClientOutput(const QByteArray& output);
    // Writes a file below appDir (parents created); returns its absolute path.
    QString writeAppFile(const QString& relativePath, const QByteArray& content);
    QString writePluginFile(const QString& relativePath, const QByteArray& content);

    // relative path -> content of every file below dir (sorted, links not followed).
    static QMap<QString, QByteArray> snapshot(const QString& dir);

    // An environment for a run of the updater lying in appDir, with "-root appDir".
    RunEnvironment environment(UserPrompt* prompt, const QStringList& extraArguments = {}) const;

    // Lines that fix.sh recorded, one per run.
    QStringList fixRuns() const;

private:
    QTemporaryDir dir;
};
