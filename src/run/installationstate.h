#pragma once

#include <QByteArray>
#include <QString>

// The files the updater keeps per installation in the user's state directory (the rollout
// bucket, the user's choices about offers): one owner-only file per installation directory in
// a folder of its own, named by a hash of the installation's canonical path, outside the
// installation so that it survives its updates.
namespace InstallationState {

// The installation's canonical path, or its cleaned absolute path when it does not exist.
QString canonical(const QString& installDir);

// stateDir/folder/<hash of installation>; empty without a state directory.
QString fileFor(const QString& stateDir, const QString& folder, const QString& installation);

// Writes data to path (whole or not at all, owner-only), making the state directory and the
// file's folder private first. False with the path and the cause in error.
bool write(const QString& stateDir, const QString& path, const QByteArray& data, QString* error);

} // namespace InstallationState
