/*
 * Decides, for each entry of a package index, where its bytes will come from: an installed file
 * with the same size and content hash, a patch applied to an installed base file, or the package
 * download. plan() first gathers every candidate local file into LocalFiles, which groups files by
 * size and hashes one only when its size matches what is sought. It then walks the entries in
 * index order and makes one step for each. The ranges of fetched entries and of chosen patches are
 * merged separately, and requests() and rangeHeader() turn a span list into Range requests of at
 * most maxRanges spans each.
 */
#include "deltaplanner.h"

#include "contenthash.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>

// In a plan built by plan() the spans are already merged, so bytes inside a gap that merge()
// bridged are counted too.
quint64 DeltaPlan::bytesToFetch() const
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

// Groups spans in their given order, at most maxRanges to a group. A maxRanges of zero or less
// counts as one. For example, five spans with maxRanges 2 give groups of 2, 2 and 1, and no spans
// give no group.
QVector<QVector<DeltaPlan::Span>> DeltaPlan::requests(const QVector<Span>& spans, int maxRanges)
{
    QVector<QVector<Span>> out;
    for (const Span& s : spans) {
        if (out.isEmpty() || out.last().size() >= qMax(1, maxRanges)) {
            out.append(QVector<Span>());
        }
        out.last().append(s);
    }
    return out;
}

// Ends are inclusive, so offset 100 with length 50 becomes "100-149". Spans are joined by commas,
// as in "bytes=0-9,100-149", and are expected to have a nonzero length, as merge() leaves them.
QByteArray DeltaPlan::rangeHeader(const QVector<Span>& spans)
{
    QByteArray out = "bytes=";
    for (int i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += QByteArray::number(spans.at(i).offset) + '-' +
               QByteArray::number(spans.at(i).offset + spans.at(i).length - 1);
    }
    return out;
}

// Drops empty spans, sorts the rest by offset, and folds a span into the previous one when it
// starts no more than gap bytes after that one's end. The gap bytes are then fetched too. With a
// gap of 10, [0,100) and [105,200) become one span at offset 0 of length 200, while [0,100) and
// [150,160) stay apart.
QVector<DeltaPlan::Span> DeltaPlanner::merge(QVector<DeltaPlan::Span> spans, quint64 gap)
{
    spans.erase(std::remove_if(spans.begin(), spans.end(),
                               [](const DeltaPlan::Span& s) { return s.length == 0; }),
                spans.end());
    std::sort(spans.begin(), spans.end(), [](const DeltaPlan::Span& a, const DeltaPlan::Span& b) {
        return a.offset < b.offset;
    });
    QVector<DeltaPlan::Span> merged;
    for (const DeltaPlan::Span& s : spans) {
        if (!merged.isEmpty()) {
            DeltaPlan::Span& last = merged.last();
            const quint64 lastEnd = last.offset + last.length;
            if (s.offset <= lastEnd + gap) {
                // The larger end wins, so a span inside the last one does not shrink it: last
                // [0,100) and s [10,20) keep length 100.
                last.length = qMax(lastEnd, s.offset + s.length) - last.offset;
                continue;
            }
        }
        merged.append(s);
    }
    return merged;
}

namespace {

// The installed files that may serve, hashed on demand and once each.
class LocalFiles
{
public:
    void add(const QString& path)
    {
        // A path seen before is ignored even if it was rejected then, so a target that is also
        // among the other local files is checked only once.
        if (path.isEmpty() || known.contains(path)) {
            return;
        }
        known.insert(path);
        const QFileInfo info(path);
        // A link could lead anywhere; the installation's own files are regular files.
        if (info.isSymLink() || !info.isFile()) {
            return;
        }
        // Grouping by size lets find() and hashIfSized() skip, without reading, every file whose
        // size cannot match.
        bySize[quint64(info.size())].append(path);
    }

    // An installed file with this size and content; empty when there is none.
    QString find(quint64 size, const QByteArray& hash)
    {
        // Candidates are tried in the order add() took them, and the first one whose hash matches
        // wins. plan() adds the targets before the other local files.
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
    QByteArray hashIfSized(const QString& path, quint64 size)
    {
        // The path counts only if add() accepted it with exactly this size, so a link, a missing
        // file or a file of another size yields no hash and is never read.
        const auto candidates = bySize.constFind(size);
        if (candidates == bySize.constEnd() || !candidates->contains(path)) {
            return QByteArray();
        }
        return hashOf(path);
    }

private:
    QByteArray hashOf(const QString& path)
    {
        const auto cached = hashes.constFind(path);
        if (cached != hashes.constEnd()) {
            return *cached;
        }
        QByteArray hash;
        QString ignored;
        // An unreadable file is of no use; it stays out of the plan.
        if (!ContentHash::ofFile(path, &hash, nullptr, &ignored)) {
            hash.clear();
        }
        // A failed hash is cached as well, so an unreadable file is read at most once per plan.
        hashes.insert(path, hash);
        return hash;
    }

    QSet<QString> known;
    QHash<quint64, QStringList> bySize;
    QHash<QString, QByteArray> hashes;
};

} // namespace

DeltaPlan DeltaPlanner::plan(const EntryIndex& index, const QVector<PlanTarget>& targets,
                             const QStringList& otherLocalFiles, const Settings& settings)
{
    LocalFiles local;
    // Entry name to the installed path it replaces. If two targets share an entry name, the later
    // one's path is kept.
    QHash<QByteArray, QString> targetOf;
    for (const PlanTarget& t : targets) {
        targetOf.insert(t.entryName, t.installedPath);
        local.add(t.installedPath);
    }
    for (const QString& path : otherLocalFiles) {
        local.add(path);
    }

    DeltaPlan plan;
    plan.packageSize = index.packageSize;
    QVector<DeltaPlan::Span> packageSpans;
    QVector<DeltaPlan::Span> patchSpans;
    for (int i = 0; i < index.entries.size(); ++i) {
        const IndexEntry& entry = index.entries.at(i);
        DeltaPlan::Step step;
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
                step.source = DeltaPlan::Source::Disk;
                step.localPath = found;
            } else {
                // This entry's patches are tried in index order until one finds its base file.
                // That patch makes the step a Patch and adds its own byte range to the patch
                // spans.
                for (int p = 0; p < index.patches.size() && found.isEmpty(); ++p) {
                    const IndexPatch& patch = index.patches.at(p);
                    if (patch.entryName != entry.name) {
                        continue;
                    }
                    // As with the entry itself, the file being replaced is checked first, and only
                    // then any local file with the base's size and hash.
                    found = local.hashIfSized(*target, patch.baseSize) == patch.baseHash
                                ? *target
                                : local.find(patch.baseSize, patch.baseHash);
                    if (!found.isEmpty()) {
                        step.source = DeltaPlan::Source::Patch;
                        step.localPath = found;
                        step.patch = p;
                        patchSpans.append({patch.offset, patch.length});
                    }
                }
            }
        }
        // A step still marked Fetch costs the entry's packed bytes from the package. This covers
        // entries that no target installs and targets with neither a matching file nor a patch
        // base.
        if (step.source == DeltaPlan::Source::Fetch) {
            packageSpans.append({entry.dataOffset, entry.packedSize});
        }
        plan.steps.append(step);
    }
    // Package ranges and patch ranges are kept in separate lists and merged with the same gap, so
    // close ranges share one span at the cost of the bytes between them.
    plan.packageSpans = merge(packageSpans, settings.mergeGap);
    plan.patchSpans = merge(patchSpans, settings.mergeGap);
    return plan;
}
