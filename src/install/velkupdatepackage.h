#pragma once

#include "failurecause.h"
#include "filestamp.h"
#include "fileoperation.h"
#include "journal.h"
#include "manifestreader.h"
#include "runenvironment.h"
#include "runpackage.h"

class ArchiveReader;
class ContainedPath;

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class Update;

// One downloaded package during an installation run: its target directory, its installation
// from the archive and manifest, and its unwind, which brings the target back to what it held
// before the install. The manifest is read and checked whole before the first change; each
// file then becomes an operation (FileOperation) that is recorded in a journal, backed up and
// applied, so that a rollback, or the recovery after a crash, can undo any prefix of it.
class VelkUpdatePackage
{
public:
    // The set-up reads the arguments, directories and prompt of env. A package that can never
    // be installed is marked refused and the user told why; the set-up never ends the run
    // itself. The archive is the package's archivePath or, when that is empty, the one its
    // link and place name in the working directory that install() is given.
    VelkUpdatePackage(const RunPackage& package, const RunEnvironment& env);
    // The offer as the first package of a run; nullptr: a package refused from the start.
    VelkUpdatePackage(const Update* update, const RunEnvironment& env);
    // Gives up the working directories the object held, and the backups of an install made
    // without a run's journal.
    ~VelkUpdatePackage();

    VelkUpdatePackage(const VelkUpdatePackage&) = delete;
    VelkUpdatePackage& operator=(const VelkUpdatePackage&) = delete;

    // Whether an update can be installed at all in env (its type, -root, the home directory),
    // before anything is downloaded; reason says why not.
    static bool checkSetUp(const Update& update, const RunEnvironment& env, QString* reason);
    static bool checkSetUp(const QString& type, const QString& packageName,
                           const RunEnvironment& env, QString* reason);

    // The run's journal: every operation is recorded there, durably, before it is made. Without
    // one the package keeps a journal of its own in memory.
    void setJournal(Journal* journal) { runJournal = journal; }
    // Asked before each change; true stops the install at that safe point (it returns false
    // without a message).
    void setStopCheck(std::function<bool()> check) { stopCheck = std::move(check); }

    // The package's inPlace files need no change and are left out of its archive: the
    // installed file at each path (below the target directory, cleaned) holds the new content
    // already, as long as it is still exactly the file in the state given (the archive was
    // assembled from what is installed). Such a file is left as it stands, with nothing to back
    // up or undo; if one has changed, the install refuses before its first change.

    // How many threads read and inflate the archive's entries: 0, the default, means one per
    // core. Whatever the number, files are placed in the order of the manifest.
    void setUnpackWorkers(int count) { unpackWorkers = count; }

    bool install(const QString& workDir, QString& errorText, QStringList& fileList);
    // Undoes this object's operations, newest first. What could not be put back is listed in
    // getUnrestored().
    bool unwind(const QString& workDir);

    // The directory a package unpacks into, unless another living package object holds it
    // already (a package of the same name earlier in the run): then it makes a fresh sibling
    // of its own (name-XXXXXX), so that no package can find another's unpacked files.
    static QString extractionDirFor(const QString& workDir, const QString& name);

    // True when the set-up refused the package; install then refuses.
    bool isRefused() const { return refused; }
    const QString& getRefusal() const { return refusal; }

    const QString& getName() const { return name; }
    const QString& getTargetDir() const { return targetDir; }
    const QString& getExtractionDir() const { return extractionDir; }
    // Where the last install unpacked the archive's file entry (empty: no such file entry).
    QString unpackedPath(const QString& entry) const;
    // The name in the extraction directory of the index-th file entry of an archive.
    static QString unpackedName(int index);
    const QString& getArchiveStem() const { return archiveStem; }
    QFile::Permissions getPermissions() const { return permissions; }
    // The operations of the last install, in order.
    const QVector<FileOperation>& getOperations() const { return operations; }
    // Files of the last install left as they stood (paths below the target, cleaned).
    const QStringList& getLeftInPlace() const { return leftInPlace; }
    // The state of each file the last install put in place, just after it went there (by path
    // below the target, cleaned): a file in another state since was changed by someone else.
    const QHash<QString, FileStamp>& getPlacedStamps() const { return placed; }
    // Files the install removed (path below the target, as the manifest names them).
    const QStringList& getRemovedFiles() const { return removedFiles; }
    // Targets that unwind could not put back, with the cause.
    const QStringList& getUnrestored() const { return unrestored; }
    // After a failed install: what stood in the way on disk, when the installer can tell.
    const FailureCause& getFailureCause() const { return failureCause; }

private:
    void setUp();
    void fail(const QString& text) const;
    bool claimDir(const QString& preferred, QString* claimed, QString* dir, QString* errorText);
    bool unpack(const QString& archive, QString& errorText, QStringList& fileList);
    // Unpacking: collect the jobs from the archive's directory, then run them.
    struct UnpackJobs;
    void collectJobs(ArchiveReader& reader, const QString& archive, UnpackJobs* collected);
    bool runJobs(const QString& archive, const UnpackJobs& collected, QString& errorText,
                 QStringList& fileList);
    bool readManifest(ManifestReader::Manifest* manifest);
    bool plan(const ManifestReader::Manifest& manifest, QVector<FileOperation>* ops);
    struct PlannedSoFar;
    bool planEntry(const ManifestReader::Entry& entry, PlannedSoFar* planned,
                   QVector<FileOperation>* ops);
    bool resolvePlace(const QString& relative, bool add, PlannedSoFar* planned,
                      ContainedPath* place, QStringList* missingDirs);
    bool carryOut(QVector<FileOperation>& ops, QString& errorText);
    bool backUpAhead(const QVector<FileOperation>& ops, qsizetype first, qsizetype* end,
                     QString* why, int* error);
    mode_t installedMode(const QString& source, const ContainedPath& place, bool stood) const;
    bool makeDir(const QString& dir);
    Journal& journal() { return runJournal != nullptr ? *runJournal : ownJournal; }

    RunPackage package;
    bool known = true; // false: made without a package, and refused
    QString targetDir;
    QString name;
    QString archiveStem;
    QString linkManifest; // the manifest's entry as the link names it; empty: it names none
    QFile::Permissions permissions;

    RunEnvironment env;
    bool refused = false;
    QString refusal;
    QString extractionDir;              // this object's own; set by the first install
    QStringList held;                   // the directories this object holds, cleaned
    QSet<QString> madeDirs;             // directories known to exist during one install
    QHash<QString, uint> archiveModes;  // unpacked file -> the mode its archive entry records
    QHash<QString, QString> unpackedAt; // entry name, cleaned -> its unpacked file
    QString manifestKey;                // the manifest's entry, cleaned; empty: there is none
    QString filePrefix; // a file whose name begins with it is only removed, never installed
    QStringList leftInPlace; // of the last install, for its report
    QHash<QString, FileStamp> placed;

    Journal* runJournal = nullptr;
    Journal ownJournal;
    std::function<bool()> stopCheck;
    int unpackWorkers = 0;
    QVector<FileOperation> operations;
    int backedUp = 0; // operations[0, backedUp) are known to have their backup
    QStringList removedFiles;
    QStringList unrestored;
    FailureCause failureCause;
};
