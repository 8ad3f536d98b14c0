#include "velkupdatepackage.h"

#include "archivereader.h"
#include "containedpath.h"
#include "filemode.h"
#include "manifestlocator.h"
#include "outsidetext.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "statedir.h"
#include "unpackpool.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// An archive entry may only create something below the extraction directory: no absolute
// name, no ".." segment, no zero byte (which would cut the name short on disk), and a file
// entry may not stand for the directory itself.
bool isSafeEntryName(const QString& entry, const QString& extractionDir, bool isDirectory)
{
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || entry.contains(QChar(0))) {
        return false;
    }
    if (entry.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
        return false;
    }
    const QString path = extractionDir + entry;
    if (!PackagePaths::isInsideDir(path, extractionDir)) {
        return false;
    }
    return isDirectory || cleanAbsolute(path) != cleanAbsolute(extractionDir);
}

// The name becomes a directory of the working directory, so it must be one plain path
// component, and not the directory that holds every package's backups.
bool isUsableName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           name != QLatin1String(".unwind") && name != PackagePaths::archiveDirName() &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString cannotCreate()
{
    return QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc");
}

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

// Where the program keeps its journal and backups; no package may put anything there.
bool isReserved(const QString& relative)
{
    return relative == StateDir::name() ||
           relative.startsWith(StateDir::name() + QLatin1Char('/'));
}

// The working directories that living package objects hold. Two packages of one name in one
// run must not share their unpacked files or their backups: the first gets the usual
// directories, every later one fresh siblings of its own.
struct Claims
{
    QMutex lock;
    QSet<QString> dirs;
};

Claims& heldDirs()
{
    static Claims claims;
    return claims;
}

QString title()
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

QString cannotReadArchive()
{
    return QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
}

QString cannotReadEntry(const QString& entry, const QString& cause)
{
    return QCoreApplication::translate("translation", "Cannot read file %1 from archive (%2)!",
                                       "nc")
        .arg(OutsideText::line(entry), cause);
}

// With the cause, when the reader knows it.
QString cannotExtractEntry(const QString& entry, const QString& cause = {})
{
    if (!cause.isEmpty()) {
        return cannotReadEntry(entry, cause);
    }
    return QCoreApplication::translate("translation", "Cannot extract update file (%1)!", "nc")
        .arg(OutsideText::line(entry));
}

// The name of a place in PlannedSoFar::willExist: its directory's identity and its name when
// the directory is open, else its relative path.
QString placeKey(const ContainedPath& place, const QString& relative)
{
    QString key = relative;
    if (place.isOpen()) {
        struct stat dir;
        if (::fstat(place.dir(), &dir) == 0) {
            key = QString::number(dir.st_dev) + QLatin1Char(':') + QString::number(dir.st_ino) +
                  QLatin1Char('/') + QFile::decodeName(place.leaf());
        }
    }
    return key;
}

// The directories to make before a file goes in, each once in a manifest.
void planMissingDirs(const QString& targetDir, const QStringList& missingDirs,
                     QSet<QString>* plannedDirs, QVector<FileOperation>* ops)
{
    for (const QString& dir : missingDirs) {
        if (plannedDirs->contains(dir)) {
            continue;
        }
        plannedDirs->insert(dir);
        FileOperation make;
        make.kind = FileOperation::Kind::MakeDir;
        make.root = targetDir;
        make.relative = dir;
        ops->append(make);
    }
}

} // namespace

VelkUpdatePackage::VelkUpdatePackage(const RunPackage& package, const RunEnvironment& env)
    : package(package), env(env)
{
    setUp();
}

VelkUpdatePackage::VelkUpdatePackage(const Update* update, const RunEnvironment& env)
    : package(update != nullptr ? RunPackage::ofOffer(*update, 0, QString()) : RunPackage()),
      known(update != nullptr), env(env)
{
    setUp();
}

VelkUpdatePackage::~VelkUpdatePackage()
{
    Claims& claims = heldDirs();
    {
        QMutexLocker locker(&claims.lock);
        for (const QString& dir : std::as_const(held)) {
            claims.dirs.remove(dir);
        }
    }
    // Backups of an install outside a run are this object's alone; a run's journal keeps its
    // own until the run commits or has rolled back.
    if (runJournal == nullptr && !ownJournal.operations().isEmpty()) {
        QString left;
        ownJournal.discard(&left);
    }
}

QString VelkUpdatePackage::extractionDirFor(const QString& workDir, const QString& name)
{
    return workDir + QLatin1Char('/') + name + QLatin1Char('/');
}

void VelkUpdatePackage::fail(const QString& text) const
{
    env.message(UserPrompt::Kind::Critical, title(), text);
}

bool VelkUpdatePackage::checkSetUp(const Update& update, const RunEnvironment& env, QString* reason)
{
    return checkSetUp(RecordText::utf8(update.getType()), RecordText::utf8(update.getName()), env,
                      reason);
}

bool VelkUpdatePackage::checkSetUp(const QString& type, const QString& packageName,
                                   const RunEnvironment& env, QString* reason)
{
    if (type == QLatin1String("app")) {
        // The program path comes first, so the search starts behind it.
        const QString& root = env.installationDir;
        if (root.isEmpty()) {
            *reason = translated("The updater was started without -root, which names the client "
                                 "installation that package %1 belongs in.",
                                 "nc")
                          .arg(packageName);
            return false;
        }
        if (!QFileInfo::exists(root + QStringLiteral("/velk"))) {
            *reason = translated("%1 (given with -root) holds no client installation: there is no "
                                 "program velk in it.",
                                 "nc")
                          .arg(root);
            return false;
        }
        return true;
    }
    if (type == QLatin1String("plugin")) {
        if (env.homePath.isEmpty() || QDir::isRelativePath(env.homePath)) {
            *reason =
                translated("The plug-in package %1 cannot be installed: the home directory (HOME) "
                           "is not set to an absolute path.",
                           "nc")
                    .arg(packageName);
            return false;
        }
        return true;
    }
    *reason = translated("Cannot install package %1: unknown package type \"%2\"!", "nc")
                  .arg(packageName, type);
    return false;
}

void VelkUpdatePackage::setUp()
{
    targetDir.clear();
    permissions = {};
    if (!known) {
        refused = true;
        return;
    }

    name = package.name();
    // Without a link (root's side) no manifest is sought by the link's name.
    const QUrl link(package.link);
    QString path = link.path(QUrl::FullyDecoded);
    path.chop(4);
    archiveStem = path;
    linkManifest = package.link.isEmpty() ? QString() : ManifestLocator::linkEntry(link);

    const QString type = package.type();
    if (!checkSetUp(type, name, env, &refusal)) {
        refused = true;
        if (type == QLatin1String("app") || type == QLatin1String("plugin")) {
            // Told here, where the cause is known; ending the run is the run's business, once
            // it has finished talking to the user.
            fail(translated("Cannot run update!", "nc") + QLatin1Char('\n') + refusal);
        }
        if (type == QLatin1String("app")) {
            const QString& given = env.installationDir;
            targetDir = given.isEmpty() ? env.applicationDirPath
                        : QDir::isRelativePath(given)
                            ? QDir::cleanPath(QDir::current().absoluteFilePath(given))
                            : given;
        }
        return;
    }
    if (type == QLatin1String("app")) {
        targetDir = env.installationDir;
        // Resolved once, so that later changes of the current directory cannot move it.
        if (QDir::isRelativePath(targetDir)) {
            targetDir = QDir::cleanPath(QDir::current().absoluteFilePath(targetDir));
        }
    } else {
        targetDir = env.homePath + QStringLiteral("/.Velk/plugins/");
    }
    if (QFileInfo::exists(targetDir)) {
        permissions = QFileInfo(targetDir).permissions();
    }
}

bool VelkUpdatePackage::install(const QString& workDir, QString& errorText, QStringList& fileList)
{
    if (refused) {
        if (targetDir.isEmpty() && known) {
            fail(refusal);
        }
        return false;
    }
    if (!isUsableName(name)) {
        fail(translated("Invalid package name \"%1\"!", "nc").arg(name));
        return false;
    }
    QString archive = package.archivePath;
    QString why;
    if (archive.isEmpty() &&
        !PackagePaths::archivePath(workDir, package.link, package.index, &archive, &why)) {
        fail(why);
        return false;
    }

    failureCause = FailureCause();
    madeDirs.clear();
    archiveModes.clear();
    unpackedAt.clear();
    manifestKey.clear();
    if (extractionDir.isEmpty()) {
        QString dir;
        if (!claimDir(extractionDirFor(workDir, name), &extractionDir, &dir, &errorText)) {
            fail(cannotCreate().arg(dir, errorText));
            return false;
        }
    } else {
        makeDir(extractionDir);
    }

    if (!unpack(archive, errorText, fileList)) {
        return false;
    }
    ManifestReader::Manifest manifest;
    if (!readManifest(&manifest)) {
        return false;
    }
    // The plug-in directory may not exist yet; it is the one thing made outside the journal,
    // and it holds nothing of the user's.
    if (!QFileInfo::exists(targetDir) && !QDir().mkpath(targetDir)) {
        fail(translated("Cannot create directory %1 (%2)", "nc").arg(targetDir, systemError()));
        return false;
    }
    QVector<FileOperation> ops;
    if (!plan(manifest, &ops)) {
        return false;
    }
    for (const QString& entry : std::as_const(leftInPlace)) {
        fileList.append(QStringLiteral(" - ") + entry);
    }
    return carryOut(ops, errorText);
}

bool VelkUpdatePackage::claimDir(const QString& preferred, QString* claimed, QString* dir,
                                 QString* errorText)
{
    const QString clean = cleanAbsolute(preferred);
    Claims& claims = heldDirs();
    QMutexLocker locker(&claims.lock);
    if (!claims.dirs.contains(clean)) {
        // Whatever the usual directory already holds is taken as it stands, as it always was.
        claims.dirs.insert(clean);
        held.append(clean);
        makeDir(preferred);
        *claimed = preferred;
        return true;
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        makeDir(clean.left(slash));
    }
    QByteArray native = QFile::encodeName(clean) + "-XXXXXX";
    if (::mkdtemp(native.data()) == nullptr) {
        *dir = QFile::decodeName(native);
        *errorText = systemError();
        return false;
    }
    const QString fresh = QFile::decodeName(native);
    claims.dirs.insert(fresh);
    held.append(fresh);
    madeDirs.insert(fresh);
    *claimed = fresh + QLatin1Char('/');
    return true;
}

// The jobs of an unpack, collected before any data is read.
struct VelkUpdatePackage::UnpackJobs
{
    QVector<UnpackJob> jobs;
    QStringList entries; // of the jobs, in the same order
    QHash<QString, int> jobAt;
    // Why the walk stopped early: reported once the jobs before it are done.
    QString failure;
};

bool VelkUpdatePackage::unpack(const QString& archive, QString& errorText, QStringList& fileList)
{
    ArchiveReader reader;
    switch (reader.open(archive)) {
    case ArchiveReader::Opened::Ok:
        break;
    case ArchiveReader::Opened::Empty:
        return true;
    case ArchiveReader::Opened::Failed:
        fail(QCoreApplication::translate("translation", "Unable to open update archive", "nc"));
        return false;
    }
    QString problem;
    // A differential package's rebuilt entries take no more room: they are on disk already.
    quint64 present = 0;
    for (const PreparedEntry& entry : std::as_const(package.prepared)) {
        present += entry.size;
    }
    if (!reader.checkSpace(extractionDir, &problem, present)) {
        fail(problem);
        return false;
    }
    UnpackJobs collected;
    collectJobs(reader, archive, &collected);
    manifestKey = ManifestLocator::find(
        linkManifest, name, [&](const QString& key) { return collected.jobAt.contains(key); });
    return runJobs(archive, collected, errorText, fileList);
}

// Every name is decided, checked and given its directory here, in archive order, before
// any data is read; the data of each file entry is located too, so that entries sharing
// data are refused whichever workers would have unpacked them. An entry refused here is
// reported once the entries before it are unpacked, as when they were unpacked one by one.
void VelkUpdatePackage::collectJobs(ArchiveReader& reader, const QString& archive,
                                    UnpackJobs* collected)
{
    const QString archiveOnDisk = cleanAbsolute(archive);
    QVector<UnpackJob>& jobs = collected->jobs;
    QStringList& entries = collected->entries;
    QHash<QString, int>& jobAt = collected->jobAt;
    QString& walkFailure = collected->failure;
    ArchiveReader::Step step = reader.first();
    while (step == ArchiveReader::Step::AtEntry && walkFailure.isEmpty()) {
        QByteArray rawName;
        bool encrypted = false;
        if (!reader.readEntry(&rawName, &encrypted)) {
            walkFailure = cannotReadArchive();
            break;
        }
        const QString entry = ArchiveReader::decodeName(rawName, reader.entryNameFlaggedUtf8());
        const bool isDirectory = entry.endsWith(QLatin1Char('/'));
        // Files are unpacked side by side under names of their own, not in the package's tree:
        // no directory is made for them, and none has to be removed after the run.
        const QString path = extractionDir + unpackedName(int(jobs.size()));
        // The archive itself may lie in the extraction directory; no entry may overwrite it
        // while it is being read.
        if (!isSafeEntryName(entry, extractionDir, isDirectory) ||
            (!isDirectory && cleanAbsolute(path) == archiveOnDisk)) {
            walkFailure = cannotExtractEntry(entry);
            break;
        }

        if (!isDirectory) {
            // Encrypted entries would unpack as garbage or not at all; refuse them before
            // anything is created.
            if (encrypted) {
                walkFailure = cannotExtractEntry(
                    entry, translated("it is encrypted, which is not supported here", "nc"));
                break;
            }
            // Created with the mode a new installed file will have, so that putting it in
            // place needs no change of mode.
            const std::optional<mode_t> archiveMode = FileMode::fromArchive(
                reader.entryVersionMadeBy(), reader.entryExternalAttributes());
            switch (reader.locate()) {
            case ArchiveReader::Unpacked::Done:
            case ArchiveReader::Unpacked::WriteFailed:
                break;
            case ArchiveReader::Unpacked::CannotOpen:
                walkFailure = cannotExtractEntry(entry, reader.failureText());
                break;
            case ArchiveReader::Unpacked::ReadFailed:
                walkFailure = cannotReadEntry(entry, reader.failureText());
                break;
            }
            if (!walkFailure.isEmpty()) {
                break;
            }
            UnpackJob job;
            job.position = reader.position();
            job.path = path;
            job.mode = FileMode::forNewFile(archiveMode, permissions);
            // An entry that an assembled package made into a file of its own is taken as
            // that file; its place in the archive holds nothing.
            const auto prepared = package.prepared.constFind(rawName);
            if (prepared != package.prepared.cend()) {
                job.path = prepared->file;
                job.prepared = true;
                job.size = reader.entryUnpackedSize();
            }
            if (archiveMode) {
                archiveModes.insert(QDir::cleanPath(job.path), uint(*archiveMode));
            }
            // Of entries with the same name, the last one counts.
            const QString key = ArchiveReader::entryKey(entry);
            const auto earlier = jobAt.constFind(key);
            if (earlier != jobAt.cend()) {
                jobs[*earlier].write = false;
            }
            jobAt.insert(key, int(jobs.size()));
            unpackedAt.insert(key, job.path);
            jobs.append(job);
            entries.append(entry);
        }
        step = reader.next();
    }
    // A damaged directory of the archive means some entries were never reached.
    if (walkFailure.isEmpty() && step == ArchiveReader::Step::Damaged) {
        walkFailure = cannotReadArchive();
    }
}

bool VelkUpdatePackage::runJobs(const QString& archive, const UnpackJobs& collected,
                                QString& errorText, QStringList& fileList)
{
    QString failure;
    UnpackPool pool(archive, collected.jobs, UnpackPool::workersFor(unpackWorkers));
    // A run that keeps its journal on disk syncs the new files before its commit: their
    // write-back may as well start now. A package installed on its own never syncs them.
    pool.setStartWriteBack(journal().isDurable());
    pool.run([&](int index, const UnpackPool::Outcome& outcome) {
        const QString& entry = collected.entries.at(index);
        switch (outcome.result) {
        case UnpackPool::Result::Done:
            if (ArchiveReader::entryKey(entry) != manifestKey) {
                fileList.append(QStringLiteral(" - ") + OutsideText::line(entry));
            }
            return true;
        case UnpackPool::Result::ArchiveUnreadable:
            failure = cannotReadArchive();
            break;
        case UnpackPool::Result::CannotOpen:
            failure = cannotExtractEntry(entry, outcome.cause);
            break;
        case UnpackPool::Result::ReadFailed:
            failure = cannotReadEntry(entry, outcome.cause);
            break;
        case UnpackPool::Result::CannotCreate:
            errorText = outcome.cause;
            failure = cannotCreate().arg(OutsideText::line(entry), outcome.cause);
            break;
        }
        return false;
    });
    if (failure.isEmpty()) {
        failure = collected.failure;
    }
    if (!failure.isEmpty()) {
        fail(failure);
        return false;
    }
    return true;
}

bool VelkUpdatePackage::readManifest(ManifestReader::Manifest* manifest)
{
    // Without a manifest the install would change nothing and still report success.
    const QString unpacked = manifestKey.isEmpty() ? QString() : unpackedPath(manifestKey);
    QFile file(unpacked);
    if (unpacked.isEmpty() || !file.exists()) {
        const QStringList sought = ManifestLocator::candidates(linkManifest, name);
        fail(sought.size() == 1
                 ? translated("The manifest %1 is missing from package %2", "nc")
                       .arg(sought.first(), name)
                 : translated("Package %1 holds no manifest: neither %2 nor %3 is in it", "nc")
                       .arg(name, sought.at(0), sought.at(1)));
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        fail(translated("The manifest of package %1 cannot be read: %2", "nc")
                 .arg(name, file.errorString()));
        return false;
    }
    QString why;
    // Never read more than a manifest may hold: the parser refuses the one byte too many.
    if (!ManifestReader::parse(file.read(ManifestReader::maxBytes + 1), manifest, &why)) {
        fail(translated("The manifest of package %1 cannot be used: %2", "nc").arg(name, why));
        return false;
    }
    const QString project = QString::fromUtf8(package.identity.project);
    const QString type = package.type();
    for (const ManifestReader::Identity& identity : std::as_const(manifest->packages)) {
        // In the order the attributes stand, so that the first that differs is reported.
        for (const QString& key : identity.order) {
            if (key == QLatin1String("project") && identity.project != project) {
                fail(translated("Wrong project!", "nc"));
                return false;
            }
            if (key == QLatin1String("name") && identity.name != name) {
                fail(translated("Wrong name!", "nc"));
                return false;
            }
            if (key == QLatin1String("type") && identity.type != type) {
                fail(translated("Wrong type!", "nc"));
                return false;
            }
        }
    }
    // Nothing more is asked of the manifest: publishers' manifests need not name their package
    // at all, and with a publisher's key the signature binds the archive to its identity.
    filePrefix = QStringLiteral("%1_%2_%3").arg(project, name, type);
    return true;
}

mode_t VelkUpdatePackage::installedMode(const QString& source, const ContainedPath& place,
                                        bool stood) const
{
    // The plug-in directory may only have come into being just now.
    const QFile::Permissions directory =
        permissions == QFile::Permissions() ? QFileInfo(targetDir).permissions() : permissions;
    const auto recorded = archiveModes.constFind(QDir::cleanPath(source));
    const std::optional<mode_t> archiveMode =
        recorded == archiveModes.cend() ? std::nullopt : std::optional<mode_t>(mode_t(*recorded));
    // A replaced file keeps the mode it has; a link is judged by what it points to, as the
    // user sees it.
    struct stat st;
    if (stood && place.isOpen() && ::fstatat(place.dir(), place.leaf().constData(), &st, 0) == 0) {
        const QFile::Permissions replaced = FileMode::toPermissions(st.st_mode & 07777);
        return FileMode::toMode(FileMode::forInstalledFile(&replaced, archiveMode, directory));
    }
    return FileMode::toMode(FileMode::forInstalledFile(nullptr, archiveMode, directory));
}

// What the entries of a manifest planned so far leave behind.
struct VelkUpdatePackage::PlannedSoFar
{
    // What each place holds once the earlier entries of this manifest are carried out; a
    // place is named by its directory's identity and its name, so that two paths to one file
    // (through a linked directory inside the target) are one place.
    QHash<QString, bool> willExist;
    QSet<QString> plannedDirs;
    QSet<QString> removedHere; // relative paths that earlier entries remove
    // Planning only looks at the target, so the directories it reached stay valid for the
    // entries that follow.
    ContainedPath::Walked walked;
};

bool VelkUpdatePackage::plan(const ManifestReader::Manifest& manifest, QVector<FileOperation>* ops)
{
    PlannedSoFar planned;
    planned.willExist.reserve(manifest.files.size());
    removedFiles.clear();
    leftInPlace.clear();
    leftInPlace.reserve(manifest.files.size());
    placed.clear();
    for (const ManifestReader::Entry& entry : manifest.files) {
        if (!planEntry(entry, &planned, ops)) {
            return false;
        }
    }
    return true;
}

bool VelkUpdatePackage::planEntry(const ManifestReader::Entry& entry, PlannedSoFar* planned,
                                  QVector<FileOperation>* ops)
{
    QHash<QString, bool>& willExist = planned->willExist;
    const QString named =
        entry.path.isEmpty() ? entry.name : entry.path + QLatin1Char('/') + entry.name;
    QString relative;
    // An entry whose text climbs out of the target is skipped, as it always was.
    if (!ContainedPath::cleanRelative(entry.path + QLatin1Char('/') + entry.name, &relative)) {
        return true;
    }
    if (isReserved(relative)) {
        fail(translated("%1 lies in the directory that the updater keeps for itself", "nc")
                 .arg(named));
        return false;
    }
    const bool add = entry.action == ManifestReader::Action::Add;
    const bool onlyRemove = add && entry.name.startsWith(filePrefix);
    const QString source = unpackedPath(relative);
    const auto kept = source.isEmpty() && add && !onlyRemove ? package.inPlace.constFind(relative)
                                                             : package.inPlace.cend();
    if (add && !onlyRemove && kept == package.inPlace.cend()) {
        const QFileInfo unpacked(source);
        if (source.isEmpty() || !unpacked.isFile() || unpacked.isSymLink()) {
            fail(translated("%1 is missing from package %2", "nc").arg(named, name));
            return false;
        }
    }

    ContainedPath place;
    QStringList missingDirs;
    if (!resolvePlace(relative, add, planned, &place, &missingDirs)) {
        return false;
    }
    const QString key = placeKey(place, relative);
    bool stood = false;
    const auto known = willExist.constFind(key);
    if (known != willExist.cend()) {
        stood = *known;
    } else if (place.present()) {
        if (place.leafIsDir()) {
            // The plug-in directory ends with a slash of its own.
            const QString path = QDir::cleanPath(targetDir + QLatin1Char('/') + relative);
            failureCause = FailureCause::fromError(EISDIR, path);
            fail(translated("%1 is a directory", "nc").arg(path));
            return false;
        }
        stood = true;
    }

    if (kept != package.inPlace.cend()) {
        // Left as it stands only if it is the very file, unchanged, whose content was found
        // to be the new one, and nothing earlier in this manifest touched its place.
        // The place was looked at as it was resolved, a moment ago.
        const bool same = known == willExist.cend() && place.isOpen() && place.present() &&
                          FileStamp::ofStat(place.leafStat()) == *kept;
        if (!same) {
            fail(translated("%1 changed after the update was prepared from it; the update "
                            "has to be prepared again",
                            "nc")
                     .arg(QDir::cleanPath(targetDir + QLatin1Char('/') + relative)));
            return false;
        }
        willExist.insert(key, true);
        leftInPlace.append(relative);
        return true;
    }

    FileOperation op;
    op.root = targetDir;
    op.relative = relative;
    if (!add || onlyRemove) {
        if (!stood) {
            return true;
        }
        op.kind = FileOperation::Kind::Remove;
        willExist.insert(key, false);
        planned->removedHere.insert(relative);
        removedFiles.append(named);
    } else {
        planMissingDirs(targetDir, missingDirs, &planned->plannedDirs, ops);
        op.kind = stood ? FileOperation::Kind::Replace : FileOperation::Kind::Add;
        op.source = source;
        op.mode = installedMode(source, place, stood);
        willExist.insert(key, true);
    }
    ops->append(op);
    return true;
}

// Opens the place of relative in the target, with the directories that have to be made for it.
bool VelkUpdatePackage::resolvePlace(const QString& relative, bool add, PlannedSoFar* planned,
                                     ContainedPath* place, QStringList* missingDirs)
{
    QString why;
    if (place->resolve(targetDir, relative, &why, &planned->walked)) {
        *missingDirs = place->missingDirs();
    } else if (add && planned->removedHere.contains(place->notDirectory())) {
        // A file that an earlier entry removes stands where this one needs a directory:
        // it is made there once the file is gone.
        QString dir;
        const QStringList parts =
            relative.split(QLatin1Char('/')).mid(0, relative.count(QLatin1Char('/')));
        for (const QString& part : parts) {
            dir = dir.isEmpty() ? part : dir + QLatin1Char('/') + part;
            if (dir == place->notDirectory() ||
                dir.startsWith(place->notDirectory() + QLatin1Char('/'))) {
                missingDirs->append(dir);
            }
        }
    } else {
        if (!place->notDirectory().isEmpty()) {
            failureCause = FailureCause::fromError(
                ENOTDIR, QDir::cleanPath(targetDir + QLatin1Char('/') + place->notDirectory()));
        } else if (!place->linkLeadingOut().isEmpty()) {
            failureCause = FailureCause::fromError(ELOOP, place->linkLeadingOut());
        }
        fail(why);
        return false;
    }
    return true;
}

bool VelkUpdatePackage::carryOut(QVector<FileOperation>& ops, QString& errorText)
{
    QString why;
    int error = 0;
    // The journal lives in the state directory of the target: what stops it stops the run.
    const QString stateDir = QDir::cleanPath(StateDir::of(targetDir));
    for (FileOperation& op : ops) {
        if (!journal().prepare(&op, &why, &error)) {
            failureCause = FailureCause::fromError(error, stateDir);
            fail(why);
            return false;
        }
    }
    // Recorded durably before the first change, and known to unwind from then on.
    backedUp = int(operations.size());
    operations += ops;
    if (!journal().record(ops, &why, &error)) {
        failureCause = FailureCause::fromError(error, stateDir);
        fail(why);
        return false;
    }
    const auto failed = [&](const FileOperation& op) {
        failureCause = FailureCause::fromError(error, QDir::cleanPath(op.target()));
        errorText = why;
        fail(why);
        return false;
    };
    // The unpacked file is linked into place; its name in the working directory goes once no
    // later operation takes it, before the file's state is noted. Removed later, that name
    // would change the installed file's change time and belie the record of installed files.
    QHash<QString, qsizetype> lastUse;
    for (qsizetype i = 0; i < ops.size(); ++i) {
        if (!ops.at(i).source.isEmpty()) {
            lastUse.insert(ops.at(i).source, i);
        }
    }
    for (qsizetype first = 0; first < ops.size();) {
        if (stopCheck && stopCheck()) {
            return false;
        }
        qsizetype end = 0;
        if (!backUpAhead(ops, first, &end, &why, &error)) {
            return failed(ops.at(end));
        }
        for (qsizetype i = first; i < end; ++i) {
            const FileOperation& op = ops.at(i);
            if (stopCheck && stopCheck()) {
                return false;
            }
            if (!op.apply(&why, &error)) {
                return failed(op);
            }
            if (op.kind == FileOperation::Kind::Add || op.kind == FileOperation::Kind::Replace) {
                if (lastUse.value(op.source) == i) {
                    ::unlink(QFile::encodeName(op.source).constData());
                }
                placed.insert(op.relative,
                              FileStamp::ofName(AT_FDCWD, QFile::encodeName(op.target())));
            }
        }
        first = end;
    }
    return true;
}

// Backs up ops from first on, up to end, and makes the backups durable with one sync of their
// directory before any of them is applied: a sync for each file was most of what an update of
// many files spent placing them. A file that an earlier operation of the same stretch has to
// put in place first cannot be backed up ahead; the stretch ends before it, and its backup is
// made again once the operations before it are applied, where a real failure is reported. On
// failure, end is the operation that failed.
bool VelkUpdatePackage::backUpAhead(const QVector<FileOperation>& ops, qsizetype first,
                                    qsizetype* end, QString* why, int* error)
{
    for (*end = first; *end < ops.size(); ++*end) {
        const FileOperation& op = ops.at(*end);
        if (op.hasBackup() && !op.makeBackup(why, error)) {
            if (*end == first) {
                return false;
            }
            break;
        }
        ++backedUp;
    }
    // Each directory of backups once, named after the first operation that put one there.
    QSet<QString> synced;
    for (qsizetype i = first; i < *end; ++i) {
        const FileOperation& op = ops.at(i);
        if (!op.hasBackup() || synced.contains(op.backupDir)) {
            continue;
        }
        if (!op.syncBackups(why, error)) {
            *end = i;
            return false;
        }
        synced.insert(op.backupDir);
    }
    return true;
}

QString VelkUpdatePackage::unpackedName(int index)
{
    return QStringLiteral("entry-%1").arg(index);
}

QString VelkUpdatePackage::unpackedPath(const QString& entry) const
{
    return unpackedAt.value(ArchiveReader::entryKey(entry));
}

bool VelkUpdatePackage::makeDir(const QString& path)
{
    // Nothing removes a directory during an install, so each one needs making only once, and
    // with its parents known to exist, one mkdir makes it.
    const QString dir = QDir::cleanPath(path);
    if (dir.isEmpty() || madeDirs.contains(dir)) {
        return !dir.isEmpty();
    }
    const qsizetype slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makeDir(dir.left(slash))) {
        return false;
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::mkdir(native.constData(), 0777) != 0 &&
        (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return false;
    }
    madeDirs.insert(dir);
    return true;
}

bool VelkUpdatePackage::unwind(const QString& /*workDir*/)
{
    // Newest first: a later operation on the same file holds a backup of what an earlier one
    // put there, so the earliest backup, the original, is put back last. Everything is tried:
    // one file that cannot be put back must not keep the others away.
    unrestored.clear();
    for (int i = int(operations.size()) - 1; i >= 0; --i) {
        QString why;
        if (!operations.at(i).undo(&why, i < backedUp)) {
            unrestored.append(why);
        }
    }
    if (!unrestored.isEmpty()) {
        return false;
    }
    if (runJournal == nullptr && !ownJournal.operations().isEmpty()) {
        QString left;
        ownJournal.discard(&left);
        ownJournal = Journal();
    }
    operations.clear();
    backedUp = 0;
    return true;
}
