#pragma once

#include <QString>

// The updater's own directory inside each root it installs into (the client installation,
// the plug-in directory): the journal, the backups of a run and the run lock live there.
namespace StateDir {

QString name();
// The state directory of root.
QString of(const QString& root);

} // namespace StateDir
