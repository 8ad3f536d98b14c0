#pragma once

#include "packagemaker.h"

#include <QList>
#include <QString>

// The run that the crash tests interrupt: three packages (two for the client installation,
// one plug-in) that add, replace and remove files, replace a symbolic link by a file and
// remove another, make new directories, and replace one file twice.
namespace CrashScenario {

// The trees before the run: the client installation app and the plug-in directory plugins.
void writeOldTrees(const QString& app, const QString& plugins);

QList<PackageRecipe> packages();

} // namespace CrashScenario
