#pragma once

#include "runenvironment.h"

#include <QByteArray>
#include <QFile>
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

    VelkUpdatePackage(const VelkUpdatePackage&) = delete;
    VelkUpdatePackage& operator=(const VelkUpdatePackage&) = delete;

    bool install(const QString& workDir, QString& errorText, QStringList& fileList);
    bool unwind(const QString& workDir);

    // Archive entries and installed files are moved through a buffer of this many bytes.
    static constexpr int blockSize = 256 * 1024;

    // The running CRC-32 of ZIP entries (the value zlib's crc32 gives) after size more bytes.
    static quint32 checksum(quint32 crc, const char* data, size_t size);

    // The backups live apart from the unpacked files, below the working directory, so that no
    // archive entry can stand in for what a rollback restores.
    static QString extractionDirFor(const QString& workDir, const QString& name);
    static QString unwindDirFor(const QString& workDir, const QString& name);

    // True when the set-up refused the package ("Cannot run update!"); install then refuses.
    bool isRefused() const { return refused; }

    const QString& getName() const { return name; }
    const QString& getTargetDir() const { return targetDir; }
    const QString& getUnwindDir() const { return unwindDir; }
    const QString& getArchiveStem() const { return archiveStem; }
    QFile::Permissions getPermissions() const { return permissions; }
    const QStringList& getBackupPaths() const { return backupPaths; }
    const QStringList& getBackupFiles() const { return backupFiles; }
    const QStringList& getAddedFiles() const { return addedFiles; }

private:
    void setUp();
    void fail(const QString& text) const;
    bool unpack(const QString& archive, const QString& extractionDir, QString& errorText,
                QStringList& fileList, QByteArray& buffer);
    bool applyManifest(const QString& extractionDir, QByteArray& buffer);
    bool carryOut(const QString& file, const QString& path, const QString& action,
                  const QString& extractionDir, QByteArray& buffer);
    bool makeDir(const QString& dir);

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
    QSet<QString> added;    // the same paths, for the test made once per manifest entry
    QSet<QString> backedUp; // cleaned target paths whose original is already in the unwind dir
    QSet<QString> madeDirs; // directories known to exist during one install
    QString filePrefix;     // a file whose name begins with it is only removed, never installed
};
