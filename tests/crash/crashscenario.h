#pragma once

#include "packagemaker.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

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
// else of the updater shows, but for the previous version kept for an undo.
Tree treeOf(const QString& dir, bool withModes);

// Writes a record of installed files for root that names every regular file below it (the
// updater's directory aside) in its present state, with its hash.
void recordTree(const QString& root);
// The hashes that the record of root names, by relative path (empty without a usable record).
// sound is false when a record is there that cannot be read, or that names another hash than
// the file's own for a file still in the state it records.
QMap<QString, QByteArray> recordOf(const QString& root, bool* sound);
// An undo of an update, killed at each of its changes in turn, from a copy of the updated
// installation each time: after the next start's recovery the installation is exactly old
// (once the undo has committed) or exactly new, and after the last kill that left it new an
// undo run still leads to exactly old. The callbacks: reset copies the updated installation back in place; run starts
// the probe with arguments, killing it at a fault point when killAt > 0, and returns its exit
// status (-1 when killed) and the fault points it passed; tree gives the installation's tree.
struct ProbeRun
{
    int status = -1;
    long points = -1;
};
QString checkUndoKilledEverywhere(const std::function<void()>& reset,
                                  const std::function<ProbeRun(const QStringList&, long)>& run,
                                  const std::function<Tree()>& tree, const Tree& oldTree,
                                  const Tree& newTree);

} // namespace CrashScenario
