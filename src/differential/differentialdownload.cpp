/*
 * Fetches only the changed parts of a package and assembles the full archive from those parts plus
 * content already on disk. The entry index comes first, with its signature when publisher keys are
 * set. The manifest and central directory (the tail) then arrive as byte ranges into a sparse
 * pieces file. A worker thread plans which entries to fetch, fetch as patches or reuse, after
 * which the body and patch ranges are fetched and a second worker assembles the archive. The stage
 * member orders these steps and lets stale callbacks notice a cancel. Every failure ends in
 * fallBack with a reason and a finished signal, so the caller can download the whole package.
 */
#include "differentialdownload.h"

#include "archivereader.h"
#include "centraldirectory.h"
#include "containedpath.h"
#include "contenthash.h"
#include "entryrebuilder.h"
#include "installedrecord.h"
#include "manifestlocator.h"
#include "manifestreader.h"
#include "outsidetext.h"
#include "packageassembler.h"
#include "publisherkeys.h"
#include "runtrace.h"
#include "transfer.h"
#include "unpackedfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why a package goes to the whole download: the user reads it in a headless run's output and
// in the run's log.
QString reasonText(const char* text)
{
    // Callers fill in %1 and %2 with arg() after translating, so each translation must keep those
    // placeholders.
    return QCoreApplication::translate("translation", text, "nc");
}

// A central directory is some 100 bytes an entry; this is far beyond any package's.
const quint64 maxTailBytes = 64 * 1024 * 1024;
// Between the entries to fetch, a gap of up to this many bytes is fetched along: fewer ranges.
const quint64 mergeGap = 4096;

// Appends to the encoded path, leaving the query alone: a path /p/app.zip becomes
// /p/app.zip.index.
QUrl withSuffix(const QUrl& link, const QString& suffix)
{
    QUrl url = link;
    url.setPath(url.path(QUrl::FullyEncoded) + suffix, QUrl::TolerantMode);
    return url;
}

// Entry names become paths below the extraction directory, checked as the installer checks
// them: never absolute, never climbing out, never cut short by a zero byte.
bool isSafeName(const QString& name, QString* clean)
{
    // Splitting on '/' catches a ".." segment anywhere: "a/../b" is refused, while "a/..b" is
    // passed on to cleanRelative.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)) ||
        name.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
        return false;
    }
    // The cleaned form is also the key that indexReady uses to find duplicate names and the
    // manifest.
    return ContainedPath::cleanRelative(name, clean);
}

// The file entries of an archive that an earlier attempt assembled, unpacked below dir, one
// file each: content that the plan may take instead of fetching it again. Nothing of it is
// trusted; the plan uses a file only where its hash is one the index names. An archive that
// cannot be read gives what it gave until then.
QStringList unpackEarlier(const QString& archive, const QString& dir)
{
    QStringList files;
    ArchiveReader reader;
    // An archive that cannot be opened, or a directory that cannot be made, gives an empty list.
    if (reader.open(archive) != ArchiveReader::Opened::Ok || !QDir().mkpath(dir)) {
        return files;
    }
    QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
    for (ArchiveReader::Step step = reader.first(); step == ArchiveReader::Step::AtEntry;
         step = reader.next()) {
        QByteArray name;
        bool encrypted = false;
        // An entry header that cannot be read ends the walk; the files listed so far are kept.
        if (!reader.readEntry(&name, &encrypted)) {
            break;
        }
        // Encrypted entries cannot be unpacked, and directory entries hold no content.
        if (encrypted || name.endsWith('/')) {
            continue;
        }
        // Files are named by their position in the list (0, 1, 2 …), so names from the archive
        // never become paths.
        const QString path = dir + QStringLiteral("/%1").arg(files.size());
        UnpackedFile file(path);
        QString error;
        if (!file.open(S_IRUSR | S_IWUSR, &error) ||
            reader.unpack(file, block, &error) != ArchiveReader::Unpacked::Done ||
            !file.finish(&error)) {
            // A failed file is not listed, and files.size() does not grow, so the next entry is
            // unpacked under the same number.
            continue;
        }
        files.append(path);
    }
    return files;
}

// Moves the pieces of a package (a file with holes where nothing was fetched) to to, owner-only:
// renamed, or across file systems copied region by region, so that the holes stay holes and
// the copy takes no more room than what was fetched.
bool movePieces(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    ::unlink(target.constData());
    // On one file system the rename keeps every hole as it is.
    if (::rename(source.constData(), target.constData()) == 0) {
        return ::chmod(target.constData(), S_IRUSR | S_IWUSR) == 0;
    }
    // If rename fails (for example across file systems), the file is copied instead.
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    const int out =
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    struct stat info = {};
    // The target is sized to the source first, so regions never written stay holes and a trailing
    // hole still gives the right size.
    bool copied = in >= 0 && out >= 0 && ::fstat(in, &info) == 0 &&
                  ::ftruncate(out, info.st_size) == 0;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (off_t at = 0; copied && at < info.st_size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // nothing but a hole up to the end
        }
        // A data region runs up to the next hole. For a 10 MiB source whose data lies at 2–3 MiB,
        // the first turn copies that 1 MiB at offset 2 MiB, and the next turn finds no more data
        // and stops.
        off_t hole = data < 0 ? info.st_size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            // A file system that does not tell holes: all of it, from here.
            data = at;
            hole = info.st_size;
        }
        // Each region is copied in blocks of at most 1 MiB to the same offsets; a read of zero or
        // less, or a short write, ends the copy as failed.
        for (off_t pos = data; copied && pos < hole;) {
            const ssize_t got = ::pread(in, block.data(), size_t(qMin<off_t>(hole - pos, block.size())), pos);
            copied = got > 0 && ::pwrite(out, block.constData(), size_t(got), pos) == got;
            pos += got > 0 ? got : 0;
        }
        at = hole;
    }
    if (in >= 0) {
        ::close(in);
    }
    // A close that fails may have lost written data, so it counts as a failed copy.
    if (out >= 0 && ::close(out) != 0) {
        copied = false;
    }
    // A partial target is removed and the source is left in place, so the pieces are never lost
    // halfway.
    if (!copied) {
        ::unlink(target.constData());
        return false;
    }
    ::unlink(source.constData());
    return true;
}

} // namespace

DifferentialDownload::DifferentialDownload(TransferPool& pool, QObject* parent)
    : QObject(parent), pool(pool)
{
}

DifferentialDownload::~DifferentialDownload()
{
    // Cancelling here joins any worker thread and drops transfers before the members they use go
    // away.
    cancel();
}

// Adds the finished text and range fetches to what the running transfer and range fetch have
// received so far, so the progress count includes work still in flight.
qint64 DifferentialDownload::bytesFetched() const
{
    qint64 bytes = textBytes + rangeBytes;
    if (transfer != nullptr) {
        bytes += transfer->bodyBytes();
    }
    if (ranges != nullptr) {
        bytes += ranges->bytesReceived();
    }
    return bytes;
}

void DifferentialDownload::start(const Package& what, bool untilPlanned)
{
    // An attempt still under way is cancelled first; from its head stage on, its pieces are kept,
    // and this attempt may take them.
    cancel();
    package = what;
    // The record of installed files is read, and the files it names looked at, while the
    // index and the package's directory come, ready for the plan.
    try {
        // The thread only reads the record and stamps files; its result is taken in headReady's
        // worker through get(), which waits for it.
        installed = std::async(std::launch::async, [dir = package.targetDir] {
            Installed found;
            found.known = InstalledRecord::load(dir).byPath();
            found.looked.reserve(found.known.size());
            for (auto it = found.known.cbegin(); it != found.known.cend(); ++it) {
                found.looked.insert(it.key(), FileStamp::ofName(AT_FDCWD,
                                                                QFile::encodeName(it.key())));
            }
            return found;
        });
    } catch (const std::system_error&) {
        // When no thread can be started, installed stays invalid and the planning worker loads the
        // record itself.
        installed = {}; // read by the plan itself
    }
    stopAtPlan = untilPlanned;
    bodySpans.clear();
    planBytes = -1;
    index = EntryIndex();
    plan = DifferentialPlan();
    records.clear();
    targets.clear();
    removed.clear();
    soleTargets.clear();
    contentHashes.clear();
    inPlaceFiles.clear();
    preparedEntries.clear();
    manifestEntry = -1;
    resumed = false;
    keptEntries.clear();
    textBytes = 0;
    rangeBytes = 0;
    ok = false;
    reason.clear();
    // One counter per plan source, filled by planReady.
    counts[0] = counts[1] = counts[2] = 0;
    stage = Stage::Index;
    // Deferred to the event loop so the caller can connect to the signals first. A cancel or a new
    // start in between changes the stage, and this stale call then returns.
    QTimer::singleShot(0, this, [this] {
        if (stage != Stage::Index) {
            return;
        }
        if (!QDir().mkpath(package.scratchDir)) {
            fallBack(reasonText("cannot create %1").arg(package.scratchDir));
            return;
        }
        fetchText(withSuffix(package.link, QStringLiteral(".index")), Stage::Index);
    });
}

void DifferentialDownload::cancel()
{
    // The flag is set before waiting, so a job that checks it, as findKeptEntries does, ends
    // early.
    if (stopWorker) {
        *stopWorker = true;
    }
    if (worker != nullptr) {
        // Disconnected first, so its finished handler does not run the next step after the cancel.
        worker->disconnect(this);
        worker->wait();
        delete worker;
        worker = nullptr;
    }
    if (transfer != nullptr) {
        transfer->discard(this);
        transfer = nullptr;
    }
    if (ranges != nullptr) {
        ranges->disconnect(this);
        ranges->cancel();
        ranges->deleteLater();
        ranges = nullptr;
    }
    // Only an attempt under way leaves files behind. The test relies on the enum's order to tell
    // stages from Head on, which have pieces worth keeping, before the scratch directory, archive
    // and prepared entries are removed.
    if (stage != Stage::Idle && stage != Stage::Done) {
        // From the head on, what came is the package's and may serve the next attempt.
        if (stage >= Stage::Head) {
            keepPieces();
        }
        clear();
        QFile::remove(package.archivePath + QStringLiteral(".rebuilt"));
        QFile::remove(package.archivePath);
        QDir(PackageAssembler::preparedDir(package.archivePath)).removeRecursively();
    }
    stage = Stage::Idle;
}

void DifferentialDownload::fetchText(const QUrl& url, Stage next)
{
    stage = next;
    text.clear();
    Transfer::Request request;
    request.url = url;
    request.proxy = proxy;
    request.noProxy = noProxy;
    // An index is a few hundred KiB: a server that does not send it within the time that
    // counts as a stalled download is not waited for.
    request.timeoutMs = qMax(1000, 2 * rangeSettings.stallMs);
    request.connectTimeoutMs = rangeSettings.connectTimeoutMs;
    transfer = new Transfer(pool, request, this);
    transfer->setSink([this](const char* data, qint64 size) {
        // Refusing data past maxTextBytes ends the transfer; textArrived reads that as
        // Failure::Stopped and names the size limit.
        if (text.size() + size > EntryIndex::maxTextBytes) {
            return false;
        }
        text.append(data, int(size));
        return true;
    });
    // The transfer is captured by value, so its handler deletes that very transfer even if the
    // member has since changed.
    Transfer* current = transfer;
    connect(transfer, &Transfer::progressed, this, &DifferentialDownload::progressed);
    connect(transfer, &Transfer::finished, this, [this, current] { textArrived(current); });
    transfer->start();
}

void DifferentialDownload::textArrived(Transfer* done)
{
    transfer = nullptr;
    done->deleteLater();
    // Counted before the failure checks, so bytes spent on a failed fetch still show in
    // bytesFetched.
    textBytes += done->bodyBytes();
    const bool ofIndex = stage == Stage::Index;
    if (done->failure() == Transfer::Failure::Stopped) {
        fallBack((ofIndex ? reasonText("the entry index is larger than %1 bytes")
                          : reasonText("the entry index's signature is larger than %1 bytes"))
                     .arg(EntryIndex::maxTextBytes));
        return;
    }
    if (done->failure() != Transfer::Failure::None) {
        fallBack((ofIndex ? reasonText("the entry index cannot be fetched: %1")
                          : reasonText("the entry index's signature cannot be fetched: %1"))
                     .arg(done->errorText()));
        return;
    }
    // Any status other than 200 counts as no index. The reason phrase comes from the server, so it
    // is cut to 100 characters.
    if (done->status() != 200) {
        fallBack((ofIndex ? reasonText("the server has no entry index (%1 %2)")
                          : reasonText("the server has no signature of the entry index (%1 %2)"))
                     .arg(done->status())
                     .arg(done->reasonPhrase().left(100)));
        return;
    }
    // The index text is kept aside. With publisher keys, the signature is fetched next into text;
    // without keys, text is emptied and the verifier gets an empty signature.
    if (stage == Stage::Index) {
        indexText = text;
        if (keys != nullptr) {
            fetchText(withSuffix(package.link, QStringLiteral(".index.minisig")), Stage::Signature);
            return;
        }
        text.clear();
    }
    indexReady();
}

void DifferentialDownload::indexReady()
{
    RunTrace::mark("entry index in");
    const EntryIndexVerifier verifier(keys);
    QString why;
    if (!verifier.verify(package.identity, indexText, text, &index, &why)) {
        fallBack(reasonText("the entry index cannot be used: %1").arg(why));
        return;
    }
    if (index.packageSize > maxPackageBytes) {
        fallBack(reasonText("the package is larger than %1 bytes").arg(maxPackageBytes));
        return;
    }
    QHash<QString, int> seen; // entry name, cleaned -> its place in the index
    quint64 end = 0;
    // Each name is checked and cleaned. end becomes the first byte past the furthest entry's data,
    // which is where the tail starts: entries at 0 (100 bytes) and 150 (50 bytes) give 200.
    for (int i = 0; i < index.entries.size(); ++i) {
        const IndexEntry& entry = index.entries.at(i);
        const QString name = ArchiveReader::decodeName(entry.name, false);
        QString clean;
        if (!isSafeName(name, &clean)) {
            fallBack(reasonText("the entry index names \"%1\", which leads out of the package")
                         .arg(OutsideText::line(name)));
            return;
        }
        if (seen.contains(clean)) {
            fallBack(reasonText("the entry index names %1 twice").arg(OutsideText::line(clean)));
            return;
        }
        seen.insert(clean, i);
        end = qMax(end, entry.dataOffset + entry.packedSize);
    }
    // The entry the installation will take for the manifest, found as it finds it.
    const QString packageName = QString::fromUtf8(package.identity.name);
    const QString linkManifest = ManifestLocator::linkEntry(package.link);
    // The lookup runs against the cleaned names just collected, the same way the installation
    // finds its manifest.
    const QString manifestKey = ManifestLocator::find(
        linkManifest, packageName, [&seen](const QString& key) { return seen.contains(key); });
    if (manifestKey.isEmpty()) {
        fallBack(reasonText("the entry index names no manifest %1")
                     .arg(ManifestLocator::candidates(linkManifest, packageName)
                              .join(QStringLiteral(", "))));
        return;
    }
    manifestEntry = seen.value(manifestKey);
    // Entry data must end inside the package, and the tail must be at most maxTailBytes. A package
    // of 1000 bytes whose last entry ends at 900 has a 100-byte tail.
    if (end > index.packageSize || index.packageSize - end > maxTailBytes) {
        fallBack(reasonText("the entry index does not describe a package's layout"));
        return;
    }
    tailOffset = end;
    packageFile.setFileName(package.scratchDir + QStringLiteral("/package"));
    // Kept pieces are taken only when their index text is byte for byte this one; the file is then
    // opened without truncating, so they survive.
    resumed = takeKeptPieces();
    if (!packageFile.open(resumed ? QIODevice::ReadWrite
                                  : QIODevice::ReadWrite | QIODevice::Truncate) ||
        !packageFile.resize(qint64(index.packageSize))) {
        fallBack(reasonText("cannot write %1: %2")
                     .arg(packageFile.fileName(), packageFile.errorString()));
        return;
    }
    const IndexEntry& manifest = index.entries.at(manifestEntry);
    // If the bytes already fetched plus the manifest and the tail reach the package size, the
    // whole download costs no more. For a package of 1000 with 300 fetched, a 200-byte manifest
    // and a 500-byte tail, that sum is 1000, so the whole package is taken.
    if (quint64(bytesFetched()) + manifest.packedSize + (index.packageSize - tailOffset) >=
        index.packageSize) {
        fallBack(reasonText("the package is smaller than its parts would be to fetch"));
        return;
    }
    // The manifest and the tail are merged into one range when at most mergeGap bytes lie between
    // them.
    const QVector<DifferentialPlan::Span> spans =
        ByteRange::merge({{manifest.dataOffset, manifest.packedSize},
                             {tailOffset, index.packageSize - tailOffset}},
                            mergeGap);
    // The manifest and the directory an earlier attempt fetched serve as they are, when they
    // are the ones the index names.
    QString unused;
    ManifestReader::Manifest parsed;
    // With kept pieces the head may already be complete: a tail with the right hash and a manifest
    // that rebuilds skip the head fetch.
    const bool headKept =
        resumed && matchDirectory(&unused) && rebuildManifest(&parsed, &unused);
    stage = Stage::Head;
    // Receivers of underway may cancel, which resets the stage; that is checked next.
    emit underway();
    if (stage != Stage::Head) {
        return; // cancelled from a receiver
    }
    if (headKept) {
        headReady();
        return;
    }
    startRanges(package.link, spans, index.packageSize, &packageFile,
                &DifferentialDownload::headReady);
}

void DifferentialDownload::startRanges(const QUrl& url,
                                       const QVector<DifferentialPlan::Span>& spans, quint64 size,
                                       QFile* file, void (DifferentialDownload::*next)())
{
    ranges = new RangeFetch(pool, this);
    ranges->setSettings(rangeSettings);
    ranges->setProxy(proxy, noProxy);
    connect(ranges, &RangeFetch::progressed, this, &DifferentialDownload::progressed);
    RangeFetch* current = ranges;
    // The member is cleared before next runs, so next can start another fetch. next names the step
    // that follows this fetch.
    connect(ranges, &RangeFetch::finished, this, [this, current, next] {
        ranges = nullptr;
        current->deleteLater();
        rangeBytes += current->bytesReceived();
        if (current->failure() != RangeFetch::Failure::None) {
            fallBack(reasonText("fetching byte ranges of %1 failed: %2")
                         .arg(current->property("url").toUrl().toDisplayString(),
                              current->errorText()));
            return;
        }
        (this->*next)();
    });
    // The URL is kept on the object so that the failure message can name it.
    ranges->setProperty("url", url);
    ranges->start(url, spans, size, file);
}

void DifferentialDownload::headReady()
{
    RunTrace::mark("package directory and manifest in");
    QString reason;
    ManifestReader::Manifest parsed;
    // Run again even when the head was kept, because this fills records and the parsed manifest
    // that the plan needs.
    if (!matchDirectory(&reason) || !rebuildManifest(&parsed, &reason)) {
        fallBack(reason);
        return;
    }
    findTargets(parsed);
    stage = Stage::Planning;
    runInWorker([this] {
        // Files the manifest removes, and files unpacked from an earlier attempt, are offered to
        // the planner as more places where content may be found.
        QStringList others = removed;
        if (!package.earlierAttempt.isEmpty()) {
            others += unpackEarlier(package.earlierAttempt,
                                    package.scratchDir + QStringLiteral("/earlier"));
        }
        DifferentialPlanner::Settings settings;
        // get() waits for the thread started in start and may be called once only; valid() is
        // false when that thread never ran.
        if (installed.valid()) {
            Installed found = installed.get();
            settings.known = std::move(found.known);
            settings.looked = std::move(found.looked);
        } else {
            settings.known = InstalledRecord::load(package.targetDir).byPath();
        }
        plan = DifferentialPlanner::plan(index, targets, others, settings);
        // Only a resumed attempt has pieces in which whole entries may already sit.
        if (resumed) {
            findKeptEntries();
        }
        return true;
    }, &DifferentialDownload::planReady);
}

// The package's directory, read from the tail just fetched, must be the one the index names and
// hold exactly its entries; records then holds its record for each entry of the index.
bool DifferentialDownload::matchDirectory(QString* reason)
{
    // Flushed so that the read below sees everything written through packageFile.
    packageFile.flush();
    if (!packageFile.seek(qint64(tailOffset))) {
        *reason = reasonText("cannot read %1").arg(packageFile.fileName());
        return false;
    }
    const QByteArray tail = packageFile.read(qint64(index.packageSize - tailOffset));
    // The directory gives the entries' modes: it is the publisher's only if the index says so.
    if (ContentHash::of(tail) != index.tailHash) {
        *reason = reasonText("the package's directory is not the one its entry index names");
        return false;
    }
    QVector<CentralDirectory::Record> found;
    QString why;
    // The count of index entries is passed in, to be checked against the records found.
    if (!CentralDirectory::parse(tail, index.entries.size(), &found, &why)) {
        *reason = reasonText("the package's directory cannot be used: %1").arg(why);
        return false;
    }
    QHash<QByteArray, int> byName;
    for (int i = 0; i < found.size(); ++i) {
        byName.insert(found.at(i).name, i);
    }
    records.clear();
    for (const IndexEntry& entry : std::as_const(index.entries)) {
        const auto at = byName.constFind(entry.name);
        if (at == byName.cend()) {
            *reason = reasonText("the package's directory does not hold %1, which the index names")
                          .arg(OutsideText::line(entry.name));
            return false;
        }
        // Records are stored in index order, so records.at(i) belongs to index.entries.at(i).
        records.append(found.at(*at));
    }
    // Every name in the index was found, so a larger directory means extra or repeated records.
    if (found.size() != index.entries.size()) {
        *reason = reasonText("the package's directory holds entries the index does not name");
        return false;
    }
    return true;
}

bool DifferentialDownload::rebuildManifest(ManifestReader::Manifest* parsed, QString* reason)
{
    QString why;
    const IndexEntry& manifest = index.entries.at(manifestEntry);
    const QString manifestPath = package.scratchDir + QStringLiteral("/manifest");
    // The manifest's compressed data is read at its offset in the pieces file and rebuilt into
    // scratchDir/manifest.
    if (!packageFile.seek(qint64(manifest.dataOffset)) ||
        !EntryRebuilder::fromPackageData(packageFile, manifest, manifestPath, &why)) {
        *reason = reasonText("the manifest cannot be rebuilt: %1").arg(why);
        return false;
    }
    QFile manifestFile(manifestPath);
    // Reading one byte past maxBytes means a longer manifest reaches the parser longer than
    // maxBytes instead of being cut to the limit.
    if (!manifestFile.open(QIODevice::ReadOnly) ||
        !ManifestReader::parse(manifestFile.read(ManifestReader::maxBytes + 1), parsed, &why)) {
        *reason = reasonText("the manifest cannot be read: %1").arg(why);
        return false;
    }
    return true;
}

void DifferentialDownload::findTargets(const ManifestReader::Manifest& parsed)
{
    // The files the manifest puts in place, each beside the installed file it replaces; the
    // files it removes may hold content too (the old name of a renamed file).
    QHash<QString, int> entryByClean;
    entryByClean.reserve(index.entries.size());
    for (int i = 0; i < index.entries.size(); ++i) {
        QString clean;
        ContainedPath::cleanRelative(
            ArchiveReader::decodeName(index.entries.at(i).name,
                                      (records.at(i).flags & (1U << 11)) != 0),
            &clean);
        entryByClean.insert(clean, i);
    }
    targets.clear();
    removed.clear();
    contentHashes.clear();
    // One slot per index entry, empty unless a single manifest file installs that entry.
    soleTargets.fill(QString(), index.entries.size());
    targets.reserve(parsed.files.size());
    contentHashes.reserve(parsed.files.size());
    QHash<QString, int> mentions;
    mentions.reserve(parsed.files.size());
    for (const ManifestReader::Entry& file : std::as_const(parsed.files)) {
        QString relative;
        // A manifest path that does not clean to a relative path is skipped altogether and is not
        // counted in mentions.
        if (!ContainedPath::cleanRelative(file.path + QLatin1Char('/') + file.name, &relative)) {
            continue;
        }
        mentions[relative] += 1;
        const QString installed = package.targetDir + QLatin1Char('/') + relative;
        if (file.action == ManifestReader::Action::Remove) {
            removed.append(installed);
            continue;
        }
        // Only a file that some index entry provides becomes a target; a file with no entry of
        // that name is left out.
        const auto entry = entryByClean.constFind(relative);
        if (entry != entryByClean.cend()) {
            targets.append({index.entries.at(*entry).name, installed});
            soleTargets[*entry] = relative;
            contentHashes.insert(relative, index.entries.at(*entry).hash);
        }
    }
    // A file the manifest names more than once (added and removed, or added twice) may change
    // during the install; only one it names once can be left as it stands.
    for (QString& relative : soleTargets) {
        // For example, a path added once and removed once has two mentions, so its slot is
        // emptied.
        if (!relative.isEmpty() && mentions.value(relative) != 1) {
            relative.clear();
        }
    }
}

void DifferentialDownload::planReady()
{
    RunTrace::mark("entries planned");
    bodySpans.clear();
    for (const DifferentialPlan::Step& step : std::as_const(plan.steps)) {
        counts[int(step.source)] += 1;
        // Only fetched entries become body spans. The manifest came with the head, and entries
        // found whole among the kept pieces need no fetch.
        if (step.source == DifferentialPlan::Source::Fetch && step.entry != manifestEntry &&
            !keptEntries.contains(step.entry)) {
            const IndexEntry& entry = index.entries.at(step.entry);
            bodySpans.append({entry.dataOffset, entry.packedSize});
        }
    }
    bodySpans = ByteRange::merge(bodySpans, mergeGap);
    quint64 more = 0;
    for (const DifferentialPlan::Span& span : std::as_const(bodySpans)) {
        more += span.length;
    }
    for (const DifferentialPlan::Span& span : std::as_const(plan.patchSpans)) {
        more += span.length;
    }
    // What is fetched already is spent either way; the rest must cost less than the package.
    if (more >= index.packageSize) {
        // For example, changed parts of 1200 bytes in a package of 1000 mean the whole package is
        // downloaded instead.
        fallBack(reasonText("its changed parts (%1 bytes) are not smaller than the package")
                     .arg(more));
        return;
    }
    // planBytes is what the attempt costs in total: the bytes spent so far plus what remains to
    // fetch.
    planBytes = bytesFetched() + qint64(more);
    stage = Stage::Planned;
    emit planned();
    // A receiver of planned may have cancelled or already called proceed, which moves the stage to
    // Body; the check keeps the body from being fetched twice.
    if (stage == Stage::Planned && !stopAtPlan) {
        fetchBody();
    }
}

void DifferentialDownload::proceed()
{
    // Called before the plan is ready, this only clears the stop, and planReady then goes on by
    // itself.
    stopAtPlan = false;
    if (stage == Stage::Planned) {
        fetchBody();
    }
}

void DifferentialDownload::fetchBody()
{
    stage = Stage::Body;
    // Nothing to fetch, because every entry is reused or kept: the step moves straight on.
    if (bodySpans.isEmpty()) {
        bodyReady();
        return;
    }
    startRanges(package.link, bodySpans, index.packageSize, &packageFile,
                &DifferentialDownload::bodyReady);
}

void DifferentialDownload::bodyReady()
{
    RunTrace::mark("changed entries in");
    // Closed so the assembler reads the pieces from the file as written.
    packageFile.close();
    if (plan.patchSpans.isEmpty()) {
        patchesReady();
        return;
    }
    stage = Stage::Patches;
    patchFile.setFileName(package.scratchDir + QStringLiteral("/patches"));
    // The patch file is sized to the whole .patch file, and the spans are fetched to their own
    // offsets in it; the rest stays as holes.
    if (!patchFile.open(QIODevice::ReadWrite | QIODevice::Truncate) ||
        !patchFile.resize(qint64(index.patchFileSize))) {
        fallBack(reasonText("cannot write %1: %2")
                     .arg(patchFile.fileName(), patchFile.errorString()));
        return;
    }
    startRanges(withSuffix(package.link, QStringLiteral(".patch")), plan.patchSpans,
                index.patchFileSize, &patchFile, &DifferentialDownload::patchesReady);
}

void DifferentialDownload::patchesReady()
{
    RunTrace::mark("patches in");
    patchFile.close();
    stage = Stage::Assembling;
    runInWorker([this] { return assemble(&workerError); }, &DifferentialDownload::assembled);
}

void DifferentialDownload::runInWorker(std::function<bool()> job,
                                       void (DifferentialDownload::*next)())
{
    // Each job gets a fresh flag; cancel sets it, and the job's own code decides when to look at
    // it.
    stopWorker = std::make_shared<std::atomic<bool>>(false);
    workerError.clear();
    workerOk = false;
    // The job's result is written on the worker and read only after finished, on this object's
    // thread.
    worker = QThread::create([this, job] { workerOk = job(); });
    // The handler runs in this object's thread. It waits for the thread to end, deletes it, and
    // then calls next.
    connect(worker, &QThread::finished, this, [this, next] {
        worker->wait();
        delete worker;
        worker = nullptr;
        (this->*next)();
    });
    worker->start();
}

void DifferentialDownload::assembled()
{
    RunTrace::mark("package assembled");
    if (!workerOk) {
        fallBack(workerError);
        return;
    }
    succeed();
}

// Runs on the worker thread; the stop flag is handed to the assembler.
bool DifferentialDownload::assemble(QString* error)
{
    PackageAssembler::Input input;
    input.index = &index;
    input.records = &records;
    input.plan = &plan;
    input.soleTargets = &soleTargets;
    input.manifestEntry = manifestEntry;
    input.targetDir = package.targetDir;
    input.scratchDir = package.scratchDir;
    input.archivePath = package.archivePath;
    input.stop = stopWorker;
    PackageAssembler assembler(input);
    const bool done = assembler.run(error);
    // The files left in place and the entries prepared are recorded even when assembly fails.
    inPlaceFiles = assembler.inPlace();
    preparedEntries = assembler.prepared();
    return done;
}

void DifferentialDownload::keepPieces()
{
    // Nothing is kept without a path to keep it in, or before the pieces file has been opened,
    // which happens in indexReady.
    if (package.keptPieces.isEmpty() || !packageFile.isOpen()) {
        return;
    }
    packageFile.close();
    const QString kept = package.keptPieces;
    // Pieces kept earlier are replaced. The directory is owner-only, and the pieces and the index
    // are owner read-write.
    QDir(kept).removeRecursively();
    // The pieces first, the index they belong to last: pieces without it are never taken.
    QFile indexFile(kept + QStringLiteral("/index"));
    const bool keptThem =
        QDir().mkpath(kept) && ::chmod(QFile::encodeName(kept).constData(), S_IRWXU) == 0 &&
        movePieces(packageFile.fileName(), kept + QStringLiteral("/package")) &&
        indexFile.open(QIODevice::WriteOnly) &&
        indexFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        indexFile.write(indexText) == indexText.size() && indexFile.flush();
    indexFile.close();
    // Anything half-kept is removed, so a later attempt never finds pieces without their index.
    if (!keptThem) {
        QDir(kept).removeRecursively();
    }
}

bool DifferentialDownload::takeKeptPieces()
{
    const QString kept = package.keptPieces;
    if (kept.isEmpty() || !QFileInfo::exists(kept)) {
        return false;
    }
    QFile indexFile(kept + QStringLiteral("/index"));
    const QString pieces = kept + QStringLiteral("/package");
    // Reading one byte past maxTextBytes means a longer stored index can never match. The pieces
    // must also have exactly the package's size before they are moved in.
    const bool taken = indexFile.open(QIODevice::ReadOnly) &&
                       indexFile.read(EntryIndex::maxTextBytes + 1) == indexText &&
                       QFileInfo(pieces).size() == qint64(index.packageSize) &&
                       movePieces(pieces, packageFile.fileName());
    indexFile.close();
    // The kept directory is removed whether or not it was taken, so pieces serve one attempt at
    // most.
    QDir(kept).removeRecursively();
    return taken;
}

void DifferentialDownload::findKeptEntries()
{
    keptEntries.clear();
    QFile pieces(package.scratchDir + QStringLiteral("/package"));
    if (!pieces.open(QIODevice::ReadOnly)) {
        return;
    }
    const QString check = package.scratchDir + QStringLiteral("/kept-entry");
    for (const DifferentialPlan::Step& step : std::as_const(plan.steps)) {
        // A cancel stops the scan; the entries checked so far stay kept.
        if (*stopWorker) {
            break;
        }
        if (step.source != DifferentialPlan::Source::Fetch || step.entry == manifestEntry) {
            continue;
        }
        const IndexEntry& entry = index.entries.at(step.entry);
        QString why;
        // An entry whose bytes at its offset rebuild is not fetched again. The rebuilt file is
        // removed straight away, since only the verdict counts.
        if (pieces.seek(qint64(entry.dataOffset)) &&
            EntryRebuilder::fromPackageData(pieces, entry, check, &why)) {
            keptEntries.insert(step.entry);
        }
        QFile::remove(check);
    }
}

void DifferentialDownload::fallBack(const QString& why)
{
    ok = false;
    reason = why;
    // The scratch directory and any rebuilt or prepared output are removed; reason tells the
    // caller why the whole package is needed.
    clear();
    QFile::remove(package.archivePath + QStringLiteral(".rebuilt"));
    QDir(PackageAssembler::preparedDir(package.archivePath)).removeRecursively();
    stage = Stage::Done;
    emit finished();
}

void DifferentialDownload::succeed()
{
    ok = true;
    // Only the scratch directory goes; the assembled archive and the prepared entries stay for the
    // installation.
    clear();
    stage = Stage::Done;
    emit finished();
}

void DifferentialDownload::clear()
{
    packageFile.close();
    patchFile.close();
    // Only a set scratch directory is removed; it stays empty until a package has been started.
    if (!package.scratchDir.isEmpty()) {
        QDir(package.scratchDir).removeRecursively();
    }
}
