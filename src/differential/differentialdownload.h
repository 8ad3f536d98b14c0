#pragma once

#include "centraldirectory.h"
#include "differentialplanner.h"
#include "entryindex.h"
#include "manifestreader.h"
#include "packageverifier.h"
#include "rangefetch.h"
#include "runpackage.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

class PublisherKeys;
class QThread;
class Transfer;
class TransferPool;

// Gets one package without downloading it whole, when its server offers an entry index: the
// index (verified against the publisher's key when there is one), then the package's central
// directory and manifest as byte ranges, then every entry from the installed file that already
// holds it, from an installed file and a patch, or from its bytes in the package. Each entry is
// checked against the index's size and hash and written into a local archive of stored entries
// with the package's names and modes, which the installation then reads as it reads a
// downloaded package. Nothing else of the installation changes.
//
// Anything that does not fit (no index, an index that is not the publisher's or not for this
// package, a server that ignores ranges, a hash that does not match, a patch that does not
// apply) ends the attempt without an archive; the caller downloads the package whole then, and
// fallbackReason() says why in one line. A wrong file is never left at the archive's place.
class DifferentialDownload : public QObject
{
    Q_OBJECT

public:
    struct Package
    {
        PackageIdentity identity;
        QUrl link;
        QString targetDir;   // where the manifest installs to
        QString archivePath; // where the installation reads the package
        QString scratchDir;  // a directory of this attempt's own, emptied afterwards
        // An archive that an earlier run assembled for the same offer (kept for its Retry):
        // entries with content it holds need not be fetched again. Empty: none.
        QString earlierAttempt;
        // Where the package's bytes fetched so far go when the attempt is cancelled, and where
        // they are looked for when it starts: taken only under the very index they were
        // fetched under, and every entry taken from them is checked against it as fetched
        // bytes are. A directory of this offer's own below an owner-only one; empty: nothing
        // is kept.
        QString keptPieces;
    };

    DifferentialDownload(TransferPool& pool, QObject* parent = nullptr);
    ~DifferentialDownload() override;

    // nullptr: no publisher key file; an index is then used without a signature.
    void setKeys(const PublisherKeys* publisherKeys) { keys = publisherKeys; }
    // The proxy as libcurl takes it (empty: direct) and the hosts that go direct.
    void setProxy(const QString& address, const QString& exempt)
    {
        proxy = address;
        noProxy = exempt;
    }
    void setRangeSettings(const RangeFetch::Settings& value) { rangeSettings = value; }
    // The largest package taken this way; a larger one is downloaded whole.
    void setMaxPackageBytes(quint64 bytes) { maxPackageBytes = bytes; }

    // Starts from the event loop; finished() follows. With untilPlanned, the attempt stops
    // once it knows what it would fetch (planned(), or finished() when it falls back) and
    // goes on with proceed().
    void start(const Package& package, bool untilPlanned = false);
    // Goes on past the plan: at once when the attempt waits there, else when it gets there.
    void proceed();
    // The attempt waits at its plan for proceed().
    bool isWaiting() const { return stage == Stage::Planned; }
    // The index is accepted and the package is being assembled (underway() was emitted).
    bool isUnderway() const { return stage >= Stage::Head && stage < Stage::Done; }
    // finished() was emitted.
    bool hasEnded() const { return stage == Stage::Done; }
    // Stops at once; no signal follows, the archive is not left behind.
    void cancel();

    bool succeeded() const { return ok; }
    QString fallbackReason() const { return reason; }
    // Bytes that crossed the network for this package, and what the whole package would have
    // taken (0 until the index is known).
    qint64 bytesFetched() const;
    qint64 packageSize() const { return qint64(index.packageSize); }
    // Everything this package takes from the network, what is fetched already included, once
    // the plan is known; -1 before. Counted as bytesFetched() counts them, but for the few
    // bytes that head each part of a multipart answer.
    qint64 plannedBytes() const { return planBytes; }
    // How many entries came from each source, for the log.
    int fromDisk() const { return counts[0]; }
    int fromPatch() const { return counts[1]; }
    int fetched() const { return counts[2]; }
    // The installed files that already hold their entry's content and are left out of the
    // archive, by the path below the target directory that the manifest names (cleaned), each
    // with its state when it was hashed: the installation leaves them as they stand, and
    // refuses to go on if one has changed since.
    const QHash<QString, DifferentialPlan::FileStamp>& inPlace() const { return inPlaceFiles; }
    // The hash (from the index) of the content each file the manifest puts in place will hold,
    // by its path below the target directory (cleaned).
    const QHash<QString, QByteArray>& contentOf() const { return contentHashes; }
    // Of a package assembled: the entries made into files of their own (see PackageAssembler).
    const PreparedEntries& prepared() const { return preparedEntries; }
    // Installed files read to plan the package, and those whose hash was known without it.
    int filesHashed() const { return int(plan.hashed.size()); }
    int knownHashes() const { return plan.knownHashes; }

signals:
    // The index is accepted: the package is being assembled from now on (unless something
    // found later sends it back to the whole download).
    void underway();
    void progressed();
    // What the package takes is known (plannedBytes()); it waits for proceed() when started
    // until its plan.
    void planned();
    void finished();

private:
    enum class Stage {
        Idle,
        Index,
        Signature,
        Head,
        Planning,
        Planned,
        Body,
        Patches,
        Assembling,
        Done
    };

    void fetchText(const QUrl& url, Stage next);
    void textArrived(Transfer* done);
    void indexReady();
    void startRanges(const QUrl& url, const QVector<DifferentialPlan::Span>& spans, quint64 size,
                     QFile* file, void (DifferentialDownload::*next)());
    void headReady();
    bool matchDirectory(QString* reason);
    bool rebuildManifest(ManifestReader::Manifest* parsed, QString* reason);
    void findTargets(const ManifestReader::Manifest& parsed);
    void planReady();
    void fetchBody();
    void bodyReady();
    void patchesReady();
    void assembled();
    // Runs job on a thread of its own (it hashes and copies files), then next on this one.
    void runInWorker(std::function<bool()> job, void (DifferentialDownload::*next)());
    bool assemble(QString* error);
    // The package's fetched bytes into package.keptPieces, with the index they belong to.
    void keepPieces();
    // Puts the pieces kept under this very index where packageFile lies; they leave keeping
    // either way. False: none, or kept under another index.
    bool takeKeptPieces();
    // In the planning worker: the entries the plan would fetch whose bytes the kept pieces
    // hold already, checked against the index.
    void findKeptEntries();
    void fallBack(const QString& why);
    void succeed();
    void clear();

    TransferPool& pool;
    const PublisherKeys* keys = nullptr;
    QString proxy;
    QString noProxy;
    RangeFetch::Settings rangeSettings;
    quint64 maxPackageBytes = quint64(2) << 30;
    Package package;
    Stage stage = Stage::Idle;

    Transfer* transfer = nullptr;
    QByteArray text;
    QByteArray indexText;
    RangeFetch* ranges = nullptr;
    QFile packageFile; // the package's bytes as far as fetched, at their own offsets
    QFile patchFile;
    qint64 textBytes = 0;  // index and signature
    qint64 rangeBytes = 0; // of range fetches that ended

    EntryIndex index;
    int manifestEntry = -1;
    quint64 tailOffset = 0;
    QVector<CentralDirectory::Record> records; // by the index's entries
    QVector<PlanTarget> targets;
    QStringList removed;
    // By the index's entries: the path (below the target, cleaned) of the file the entry
    // replaces when the manifest names that path once, as a file to put in place; else empty.
    QVector<QString> soleTargets;
    QHash<QString, DifferentialPlan::FileStamp> inPlaceFiles;
    // The record of installed files, by path, and how each of them looks now.
    struct Installed
    {
        QHash<QString, KnownFile> known;
        QHash<QString, FileStamp> looked;
    };
    std::future<Installed> installed;
    PreparedEntries preparedEntries;
    QHash<QString, QByteArray> contentHashes;
    DifferentialPlan plan;
    QVector<DifferentialPlan::Span> bodySpans; // the entries to fetch, merged
    qint64 planBytes = -1;
    bool stopAtPlan = false;
    bool resumed = false;  // packageFile began as the pieces an earlier attempt kept
    QSet<int> keptEntries; // the index's entries those pieces hold whole

    QThread* worker = nullptr;
    std::shared_ptr<std::atomic<bool>> stopWorker;
    QString workerError;
    bool workerOk = false;

    bool ok = false;
    QString reason;
    int counts[3] = {0, 0, 0};
};
