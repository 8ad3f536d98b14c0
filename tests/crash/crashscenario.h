#pragma once

#include "packagemaker.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The run that the crash tests interrupt: three packages (two for the client installation,
// one plug-in) that add, replace and remove files, replace a symbolic link by a file and
// remove another, make new directories, and replace one file twice.
namespace CrashScenario {

// The trees before the run: the client installation app and the plug-in directory plugins.
void writeOldTrees(const QString& app, const QString& plugins);

QList<PackageRecipe> packages();

using Tree = QMap<QString, QByteArray>;

// Every entry below dir by relative path: links as links (their target as written, never
// followed), directories as such, files with their content, preceded by their permission bits
// when withModes is set. The lock file of the state directory may stay between runs; anything
// else of the updater shows.
Tree treeOf(const QString& dir, bool withModes);

} // namespace CrashScenario
