#pragma once

#include "runenvironment.h"

#include <QFile>
#include <QString>
#include <QStringList>

class Update;

// One downloaded package during an installation run: its target directory, its installation
// from the archive and manifest (every removed or replaced file backed up first), and its
// unwind, which brings the target back to what it held before the install.
class VelkUpdatePackage
{
public:
    // The set-up reads the arguments, directories and prompt of env; the update is borrowed.
    VelkUpdatePackage(Update* update, const RunEnvironment& env);

    VelkUpdatePackage(const VelkUpdatePackage&) = delete;
    VelkUpdatePackage& operator=(const VelkUpdatePackage&) = delete;

    bool install(const QString& workDir, QString& errorText, QStringList& fileList);
    bool unwind(const QString& workDir);

    // True when the set-up refused the package ("Cannot run update!"); install then refuses.
    bool isRefused() const { return refused; }

    const QString& getName() const { return name; }
    const QString& getTargetDir() const { return targetDir; }
    const QString& getArchiveStem() const { return archiveStem; }
    QFile::Permissions getPermissions() const { return permissions; }
    const QStringList& getBackupPaths() const { return backupPaths; }
    const QStringList& getBackupFiles() const { return backupFiles; }
    const QStringList& getAddedFiles() const { return addedFiles; }

private:
    void setUp();

    Update* update;
    QString unwindDir;
    QString targetDir;
    QString name;
    QString archiveStem;
    QStringList backupPaths;
    QStringList backupFiles;
    QFile::Permissions permissions;

    RunEnvironment env;
    bool refused = false;
    QStringList addedFiles; // files install created where none stood; unwind deletes them
};
