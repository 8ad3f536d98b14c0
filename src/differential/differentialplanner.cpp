#include "differentialplanner.h"

#include "archivereader.h"
#include "contenthash.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

quint64 DifferentialPlan::bytesToFetch() const
{
    quint64 total = 0;
    for (const Span& s : packageSpans) {
        total += s.length;
    }
    for (const Span& s : patchSpans) {
        total += s.length;
    }
    return total;
}

namespace {

// The installed files that may serve, hashed on demand and once each.
class LocalFiles
{
public:
    LocalFiles(const QHash<QString, DifferentialPlan::KnownFile>& known,
               const QHash<QString, DifferentialPlan::FileStamp>& looked)
        : known(known), looked(looked)
    {
    }

    // Adds every path of paths, each looked at once, by up to threads threads at once: the
    // installation's every file is, and looking is most of adding. A file looked at already
    // is taken as it was seen then.
    void addAll(const QStringList& paths, int threads)
    {
        added.reserve(added.size() + paths.size());
        seen.reserve(seen.size() + paths.size());
        QStringList todo;
        for (const QString& path : paths) {
            if (path.isEmpty() || added.contains(path)) {
                continue;
            }
            added.insert(path);
            const auto before = looked.constFind(path);
            if (before != looked.cend()) {
                add(path, *before);
            } else {
                todo.append(path);
            }
        }
        QVector<DifferentialPlan::FileStamp> stamps(todo.size());
        inParallel(int(todo.size()), threads, [&](int i) {
            stamps[i] = DifferentialPlan::FileStamp::ofName(
                AT_FDCWD, QFile::encodeName(todo.at(i)).constData());
        });
        for (int i = 0; i < todo.size(); ++i) {
            add(todo.at(i), stamps.at(i));
        }
    }

    void add(const QString& path, const DifferentialPlan::FileStamp& stamp)
    {
        // A link could lead anywhere; the installation's own files are regular files.
        if (stamp.size < 0 || !S_ISREG(stamp.mode)) {
            return;
        }
        bySize[quint64(stamp.size)].append(path);
        // The look that found it serves to match what is known of it too.
        seen.insert(path, stamp);
    }

    // An installed file with this size and content; empty when there is none.
    QString find(quint64 size, const QByteArray& hash)
    {
        const auto candidates = bySize.constFind(size);
        if (candidates == bySize.constEnd()) {
            return QString();
        }
        for (const QString& path : *candidates) {
            if (hashOf(path) == hash) {
                return path;
            }
        }
        return QString();
    }

    // The content hash of path when it has this size; empty otherwise or when unreadable.
    bool hasSize(const QString& path, quint64 size) const
    {
        const auto candidates = bySize.constFind(size);
        return candidates != bySize.constEnd() && candidates->contains(path);
    }

    QByteArray hashIfSized(const QString& path, quint64 size)
    {
        const auto candidates = bySize.constFind(size);
        if (candidates == bySize.constEnd() || !candidates->contains(path)) {
            return QByteArray();
        }
        return hashOf(path);
    }

    // The state in which path was hashed.
    DifferentialPlan::FileStamp stampOf(const QString& path) const { return stamps.value(path); }
    bool isKnown(const QString& path) const { return fromKnown.contains(path); }
    const QStringList& readPaths() const { return read; }
    int knownCount() const { return int(fromKnown.size()); }

    // The files in paths that still need a hash, hashed by up to threads threads at once.
    void hashAll(const QStringList& paths, int threads)
    {
        hashes.reserve(hashes.size() + paths.size());
        stamps.reserve(stamps.size() + paths.size());
        QStringList todo;
        QSet<QString> queued;
        for (const QString& path : paths) {
            if (!hashes.contains(path) && !queued.contains(path) && !takeKnown(path)) {
                todo.append(path);
                queued.insert(path);
            }
        }
        QVector<Hashed> results(todo.size());
        inParallel(int(todo.size()), threads, [&](int i) { results[i] = hashFile(todo.at(i)); });
        for (int i = 0; i < todo.size(); ++i) {
            remember(todo.at(i), results.at(i));
        }
        read += todo;
    }

private:
    // job(i) for every i below count, on up to threads threads; the threads there are, when
    // no more can be started.
    static void inParallel(int count, int threads, const std::function<void(int)>& job)
    {
        std::atomic<int> next{0};
        auto work = [&] {
            for (int i = next++; i < count; i = next++) {
                job(i);
            }
        };
        std::vector<std::thread> workers;
        for (int t = 1; t < qMin(threads, count); ++t) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    struct Hashed
    {
        QByteArray hash; // empty: unreadable, or changed while it was read
        DifferentialPlan::FileStamp stamp;
    };

    // An unreadable file, or one that changes while it is read, is of no use; it stays out of
    // the plan.
    static Hashed hashFile(const QString& path)
    {
        Hashed out;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return out;
        }
        const DifferentialPlan::FileStamp before = DifferentialPlan::FileStamp::of(file.handle());
        ContentHash content;
        QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
        qint64 got = 0;
        while ((got = file.read(block.data(), block.size())) > 0) {
            content.add(block.constData(), got);
        }
        if (got == 0 && before.size >= 0 &&
            DifferentialPlan::FileStamp::of(file.handle()) == before) {
            out.hash = content.result();
            out.stamp = before;
        }
        return out;
    }

    // Takes path's hash from what is known of it, when the file is still in that state.
    bool takeKnown(const QString& path)
    {
        const auto entry = known.constFind(path);
        if (entry == known.cend()) {
            return false;
        }
        Hashed hashed;
        const auto looked = seen.constFind(path);
        hashed.stamp = looked != seen.cend()
                           ? *looked
                           : DifferentialPlan::FileStamp::ofName(AT_FDCWD, QFile::encodeName(path));
        if (hashed.stamp.size < 0 || !(hashed.stamp == entry->stamp)) {
            return false;
        }
        hashed.hash = entry->hash;
        remember(path, hashed);
        fromKnown.insert(path);
        return true;
    }

    void remember(const QString& path, const Hashed& hashed)
    {
        hashes.insert(path, hashed.hash);
        if (!hashed.hash.isEmpty()) {
            stamps.insert(path, hashed.stamp);
        }
    }

    QByteArray hashOf(const QString& path)
    {
        const auto cached = hashes.constFind(path);
        if (cached != hashes.constEnd()) {
            return *cached;
        }
        if (takeKnown(path)) {
            return hashes.value(path);
        }
        const Hashed hashed = hashFile(path);
        remember(path, hashed);
        read.append(path);
        return hashed.hash;
    }

    const QHash<QString, DifferentialPlan::KnownFile>& known;
    const QHash<QString, DifferentialPlan::FileStamp>& looked;
    QSet<QString> fromKnown;
    QStringList read;
    QSet<QString> added;
    QHash<QString, DifferentialPlan::FileStamp>
        seen; // the regular files added, as add() found them
    QHash<quint64, QStringList> bySize;
    QHash<QString, QByteArray> hashes;
    QHash<QString, DifferentialPlan::FileStamp> stamps;
};

} // namespace

DifferentialPlan DifferentialPlanner::plan(const EntryIndex& index,
                                           const QVector<PlanTarget>& targets,
                                           const QStringList& otherLocalFiles,
                                           const Settings& settings)
{
    LocalFiles local(settings.known, settings.looked);
    QHash<QByteArray, QString> targetOf;
    QStringList paths;
    for (const PlanTarget& t : targets) {
        targetOf.insert(t.entryName, t.installedPath);
        paths.append(t.installedPath);
    }
    local.addAll(paths + otherLocalFiles, settings.hashThreads);

    // The files most likely to serve, each replaced by an entry of its own size, are hashed
    // first, side by side: hashing what is installed is most of a plan's time.
    QStringList likely;
    for (const IndexEntry& entry : index.entries) {
        const auto target = targetOf.constFind(entry.name);
        if (target != targetOf.constEnd() && local.hasSize(*target, entry.size)) {
            likely.append(*target);
        }
    }
    local.hashAll(likely, settings.hashThreads);

    DifferentialPlan plan;
    plan.packageSize = index.packageSize;
    QVector<DifferentialPlan::Span> packageSpans;
    QVector<DifferentialPlan::Span> patchSpans;
    for (int i = 0; i < index.entries.size(); ++i) {
        const IndexEntry& entry = index.entries.at(i);
        DifferentialPlan::Step step;
        step.entry = i;
        // Only entries that the manifest installs can come from the installation; the
        // manifest itself and anything else of the archive is fetched.
        const auto target = targetOf.constFind(entry.name);
        if (target != targetOf.constEnd()) {
            // The file it replaces first: the common case costs one hash.
            QString found = local.hashIfSized(*target, entry.size) == entry.hash
                                ? *target
                                : local.find(entry.size, entry.hash);
            if (!found.isEmpty()) {
                step.source = DifferentialPlan::Source::Disk;
                step.localPath = found;
                step.stamp = local.stampOf(found);
                step.known = local.isKnown(found);
            } else {
                for (int p = 0; p < index.patches.size() && found.isEmpty(); ++p) {
                    const IndexPatch& patch = index.patches.at(p);
                    if (patch.entryName != entry.name) {
                        continue;
                    }
                    found = local.hashIfSized(*target, patch.baseSize) == patch.baseHash
                                ? *target
                                : local.find(patch.baseSize, patch.baseHash);
                    if (!found.isEmpty()) {
                        step.source = DifferentialPlan::Source::Patch;
                        step.localPath = found;
                        step.patch = p;
                        step.known = local.isKnown(found);
                        patchSpans.append({patch.offset, patch.length});
                    }
                }
            }
        }
        if (step.source == DifferentialPlan::Source::Fetch) {
            packageSpans.append({entry.dataOffset, entry.packedSize});
        }
        plan.steps.append(step);
    }
    plan.hashed = local.readPaths();
    plan.knownHashes = local.knownCount();
    plan.packageSpans = ByteRange::merge(packageSpans, settings.mergeGap);
    plan.patchSpans = ByteRange::merge(patchSpans, settings.mergeGap);
    return plan;
}
