#include "packageassembler.h"

#include "contenthash.h"
#include "entryrebuilder.h"
#include "outsidetext.h"
#include "rebuildqueue.h"
#include "storedarchivewriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace {

// Why a package goes to the whole download: the user reads it in a headless run's output and
// in the run's log.
QString reasonText(const char* text)
{
    return QCoreApplication::translate("translation", text, "nc");
}

// Copies an installed file into the open entry, hashing what it copies: the file may have
// changed since it was planned, and only the content the index names may go in.
bool copyChecked(const QString& path, const IndexEntry& entry, StoredArchiveWriter& out,
                 QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = reasonText("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    ContentHash hash;
    quint64 total = 0;
    QByteArray block(EntryRebuilder::blockBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0) {
            *error = reasonText("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (got == 0) {
            break;
        }
        total += quint64(got);
        if (total > entry.size) {
            break;
        }
        hash.add(block.constData(), got);
        if (!out.write(block.constData(), got, error)) {
            return false;
        }
    }
    if (total != entry.size || hash.result() != entry.hash) {
        *error = reasonText("%1 changed after it was planned as the content of %2")
                     .arg(path, OutsideText::line(entry.name));
        return false;
    }
    return true;
}

// An installed file the planner hashed is taken as it is while it stays exactly as it was
// then (same file, size and times): copied by the kernel, with crc, the checksum the
// publisher's directory records for the entry, which is that content's. A file that changed
// since, or whose hash was known rather than read, is read and hashed as it is copied.
bool copyInstalled(const DifferentialPlan::Step& step, const IndexEntry& entry, quint32 crc,
                   StoredArchiveWriter& out, QString* error)
{
    QFile file(step.localPath);
    if (step.known || step.stamp.size < 0 || !file.open(QIODevice::ReadOnly) ||
        !(DifferentialPlan::FileStamp::of(file.handle()) == step.stamp) ||
        quint64(step.stamp.size) != entry.size) {
        return copyChecked(step.localPath, entry, out, error);
    }
    if (!out.copyFile(file.handle(), entry.size, crc, error)) {
        return false;
    }
    if (!(DifferentialPlan::FileStamp::of(file.handle()) == step.stamp)) {
        *error = reasonText("%1 changed while it was copied").arg(step.localPath);
        return false;
    }
    return true;
}

bool isRebuilt(const DifferentialPlan::Step& step, int manifestEntry)
{
    return step.source == DifferentialPlan::Source::Patch ||
           (step.source == DifferentialPlan::Source::Fetch && step.entry != manifestEntry);
}

} // namespace

// Each thread reads the fetched files through handles of its own, so that one thread's seek
// never moves another's read.
struct PackageAssembler::Sources
{
    QFile packed;
    QFile patches;
};

bool PackageAssembler::run(QString* error)
{
    const QString partial = in.archivePath + QStringLiteral(".rebuilt");
    QDir().mkpath(QFileInfo(in.archivePath).absolutePath());
    QFile::remove(partial);
    const QString dir = preparedDir(in.archivePath);
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir)) {
        *error = reasonText("cannot create %1").arg(dir);
        return false;
    }
    {
        StoredArchiveWriter out;
        if (!out.open(partial, error) || !layOut(out, error) || !rebuildChanged(error)) {
            return false;
        }
        for (const Rebuilt& job : std::as_const(rebuilt)) {
            // Made to be the content the index names, the entry has the checksum that the
            // publisher's directory records, which the index vouches for.
            if (!out.finishEntry(job.slot, in.records->at(job.entry).crc, error)) {
                return false;
            }
        }
        if (!out.close(error)) {
            return false;
        }
    }
    if (std::rename(QFile::encodeName(partial).constData(),
                    QFile::encodeName(in.archivePath).constData()) != 0) {
        *error = reasonText("cannot rename %1 to %2").arg(partial, in.archivePath);
        return false;
    }
    for (const Rebuilt& job : std::as_const(rebuilt)) {
        preparedEntries.insert(in.index->entries.at(job.entry).name,
                               {preparedFile(job.entry), job.slot.dataOffset, job.slot.size});
    }
    return true;
}

QString PackageAssembler::preparedDir(const QString& archivePath)
{
    return archivePath + QStringLiteral(".entries");
}

QString PackageAssembler::preparedFile(int entry) const
{
    return preparedDir(in.archivePath) + QLatin1Char('/') + QString::number(entry);
}

bool PackageAssembler::stopped(QString* error) const
{
    if (*in.stop) {
        *error = QStringLiteral("stopped");
        return true;
    }
    return false;
}

// Every entry in the index's order: left out, written now (copied from an installed file, or
// the fetched manifest), or given its place to be rebuilt into.
bool PackageAssembler::layOut(StoredArchiveWriter& out, QString* error)
{
    rebuilt.clear();
    for (int i = 0; i < in.index->entries.size(); ++i) {
        if (stopped(error)) {
            return false;
        }
        if (leftInPlace(i)) {
            continue;
        }
        if (!isRebuilt(in.plan->steps.at(i), in.manifestEntry)) {
            if (!writeEntry(i, out, error)) {
                return false;
            }
            continue;
        }
        const IndexEntry& entry = in.index->entries.at(i);
        const CentralDirectory::Record& record = in.records->at(i);
        Rebuilt job;
        job.entry = i;
        if (!out.reserveEntry(entry.name, record.madeBy, record.flags, record.external,
                              entry.size, &job.slot, error)) {
            return false;
        }
        rebuilt.append(job);
    }
    return true;
}

// The file the entry replaces holds its content already: the installation leaves it where
// it is while it stays as it was when it was hashed, and needs no copy.
bool PackageAssembler::leftInPlace(int i)
{
    const DifferentialPlan::Step& step = in.plan->steps.at(i);
    const QString& target = in.soleTargets->at(i);
    if (step.source != DifferentialPlan::Source::Disk || target.isEmpty() ||
        step.localPath != in.targetDir + QLatin1Char('/') + target) {
        return false;
    }
    const DifferentialPlan::FileStamp now =
        DifferentialPlan::FileStamp::ofName(AT_FDCWD, QFile::encodeName(step.localPath));
    if (now == step.stamp && now.isPlainOwnFile()) {
        inPlaceFiles.insert(target, now);
        return true;
    }
    return false;
}

bool PackageAssembler::writeEntry(int i, StoredArchiveWriter& out, QString* error)
{
    const IndexEntry& entry = in.index->entries.at(i);
    const CentralDirectory::Record& record = in.records->at(i);
    if (!out.beginEntry(entry.name, record.madeBy, record.flags, record.external, entry.size,
                        error)) {
        return false;
    }
    const bool done = i == in.manifestEntry
                          ? out.writeFile(in.scratchDir + QStringLiteral("/manifest"), error)
                          : copyInstalled(in.plan->steps.at(i), entry, record.crc, out, error);
    return done && out.endEntry(error);
}

// The largest entries go first, so that the threads end close together; patches lead, since
// they are the longest and only a few of them are decoded at a time.
bool PackageAssembler::rebuildChanged(QString* error)
{
    QVector<Rebuilt*> order;
    for (Rebuilt& job : rebuilt) {
        order.append(&job);
    }
    std::stable_sort(order.begin(), order.end(), [](const Rebuilt* a, const Rebuilt* b) {
        return a->slot.size > b->slot.size;
    });
    QVector<RebuildQueue::Job> patches;
    QVector<int> others;
    for (int j = 0; j < order.size(); ++j) {
        const DifferentialPlan::Step& step = in.plan->steps.at(order.at(j)->entry);
        if (step.source != DifferentialPlan::Source::Patch) {
            others.append(j);
            continue;
        }
        RebuildQueue::Job patch;
        patch.id = j;
        patch.patch = true;
        patch.memory = order.at(j)->slot.size + in.index->patches.at(step.patch).baseSize;
        patches.append(patch);
    }
    // As much as the largest patch may hold: the rebuilt file and the earlier one.
    RebuildQueue queue(patches, others, 2 * EntryIndex::maxPatchedFileSize);

    const int jobCount = int(order.size());
    const auto work = [&] {
        Sources sources;
        sources.packed.setFileName(in.scratchDir + QStringLiteral("/package"));
        sources.patches.setFileName(in.scratchDir + QStringLiteral("/patches"));
        for (RebuildQueue::Job job = queue.take(); job.id >= 0; job = queue.take()) {
            if (!*in.stop) {
                rebuildOne(order.at(job.id), &sources);
            }
            queue.release(job);
            if (!order.at(job.id)->done || *in.stop) {
                queue.close();
            }
        }
    };
    const int count = std::min<int>(in.workers > 0 ? in.workers : QThread::idealThreadCount(),
                                     jobCount);
    std::vector<std::thread> threads;
    for (int t = 1; t < count; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the threads there are take every job between them
        }
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (stopped(error)) {
        return false;
    }
    // The first entry in the index's order that failed names the cause, as when they were
    // made one after the other.
    for (const Rebuilt& job : std::as_const(rebuilt)) {
        if (!job.done && !job.error.isEmpty()) {
            *error = job.error;
            return false;
        }
    }
    return true;
}

void PackageAssembler::rebuildOne(Rebuilt* job, Sources* sources)
{
    const IndexEntry& entry = in.index->entries.at(job->entry);
    const DifferentialPlan::Step& step = in.plan->steps.at(job->entry);
    const QString place = preparedFile(job->entry);
    QFile& from = step.source == DifferentialPlan::Source::Patch ? sources->patches : sources->packed;
    if (!from.isOpen() && !from.open(QIODevice::ReadOnly)) {
        job->error = reasonText("cannot read the fetched ranges in %1").arg(in.scratchDir);
        return;
    }
    if (step.source == DifferentialPlan::Source::Patch) {
        const IndexPatch& patch = in.index->patches.at(step.patch);
        QByteArray bytes;
        if (from.seek(qint64(patch.offset))) {
            bytes = from.read(qint64(patch.length));
        }
        if (quint64(bytes.size()) != patch.length) {
            job->error = reasonText("cannot read the patch of %1").arg(OutsideText::line(entry.name));
            return;
        }
        job->done = EntryRebuilder::fromPatch(step.localPath, patch, entry, bytes, place,
                                              &job->error);
        return;
    }
    job->done = from.seek(qint64(entry.dataOffset)) &&
                EntryRebuilder::fromPackageData(from, entry, place, &job->error);
    if (!job->done && job->error.isEmpty()) {
        job->error = reasonText("cannot read the fetched ranges in %1").arg(in.scratchDir);
    }
}
