#pragma once

#include "runenvironment.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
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
    // Gives up the working directories the object held; touches no file.
    ~VelkUpdatePackage();

    VelkUpdatePackage(const VelkUpdatePackage&) = delete;
    VelkUpdatePackage& operator=(const VelkUpdatePackage&) = delete;

    bool install(const QString& workDir, QString& errorText, QStringList& fileList);
    // Puts back what this object's install changed, from the directories that install
    // recorded; workDir is the one install was given.
    bool unwind(const QString& workDir);

    // The directories that a package gets below the working directory, unless another living
    // package object holds them already (a package of the same name earlier in the run): then
    // it makes fresh siblings of its own (name-XXXXXX), so that no package can find another's
    // unpacked files or replace its backups. The backups live apart from the unpacked files,
    // so that no archive entry can stand in for what a rollback restores.
    static QString extractionDirFor(const QString& workDir, const QString& name);
    static QString unwindDirFor(const QString& workDir, const QString& name);

    // True when the set-up refused the package ("Cannot run update!"); install then refuses.
    bool isRefused() const { return refused; }

    const QString& getName() const { return name; }
    const QString& getTargetDir() const { return targetDir; }
    const QString& getExtractionDir() const { return extractionDir; }
    const QString& getUnwindDir() const { return unwindDir; }
    const QString& getArchiveStem() const { return archiveStem; }
    QFile::Permissions getPermissions() const { return permissions; }
    const QStringList& getBackupPaths() const { return backupPaths; }
    const QStringList& getBackupFiles() const { return backupFiles; }
    const QStringList& getAddedFiles() const { return addedFiles; }

private:
    void setUp();
    void fail(const QString& text) const;
    // Takes preferred, or a fresh sibling when another package object holds it; on failure
    // dir and errorText name the directory and the cause.
    bool claimDir(const QString& preferred, QString* claimed, QString* dir, QString* errorText);
    bool unpack(const QString& archive, QString& errorText, QStringList& fileList,
                QByteArray& buffer);
    bool applyManifest(QByteArray& buffer);
    bool carryOut(const QString& file, const QString& path, const QString& action,
                  QByteArray& buffer);
    bool makeDir(const QString& dir);
    QString placeKey(const QString& absolute); // see backedUp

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
    QString extractionDir;  // this object's own, like unwindDir; set by the first install
    QStringList held;       // the two, cleaned, while this object holds them
    QStringList addedFiles; // files install created where none stood; unwind deletes them
    QSet<QString> added;    // their place keys, for the test made once per manifest entry
    // Place key of every file backed up -> the entry (of backupFiles) whose backup holds it.
    // A place key names where a file stands however the path reached it: the identity of its
    // directory and its name, so that dirlink/x and real/x (dirlink -> real) are one file.
    QHash<QString, QString> backedUp;
    QHash<QString, QString> dirKeys;   // directory path -> its identity, during one install
    QSet<QString> madeDirs;            // directories known to exist during one install
    QHash<QString, uint> archiveModes; // unpacked file -> the mode its archive entry records
    QString filePrefix; // a file whose name begins with it is only removed, never installed
};
