#pragma once

#include "archivereader.h"

#include <QMutex>
#include <QString>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/types.h>

// One file entry to unpack: where its record stands in the archive's directory, the new file
// it becomes and that file's mode. Every name is decided and checked before the pool starts.
struct UnpackJob
{
    ArchiveReader::EntryPosition position;
    QString path;
    mode_t mode = 0600;
    // False for an entry that a later entry of the same name replaces: its data is still read
    // and checked, but nothing is written for it, so that the last one wins whatever order
    // the workers finish in.
    bool write = true;
    // The file at path holds the entry's content already (made by this run and checked then):
    // only its size is checked against the archive's record, and it is not removed when the
    // pool stops.
    bool prepared = false;
    quint64 size = 0;
};

// Reads and inflates the entries of one archive on several threads. Each worker has a reader
// of its own (the unzip library's handles are not to be shared) and writes each entry straight
// into its new file, so that what is held in memory stays bounded by the number of workers
// times what one reader holds, whatever the archive holds. The thread that runs the pool takes
// the results in the order of the jobs: whatever it does with them happens in that order,
// exactly as if the entries had been unpacked one after the other.
class UnpackPool
{
public:
    // How one entry ended. ArchiveUnreadable: the worker could not open the archive or find
    // the entry's record again. Otherwise as ArchiveReader::Unpacked, with CannotCreate for a
    // file that could not be created or written; cause says why.
    enum class Result { Done, ArchiveUnreadable, CannotOpen, ReadFailed, CannotCreate };
    struct Outcome
    {
        Result result = Result::Done;
        QString cause;
    };

    // The number of workers for a setting: 0 means one per core; at least one.
    static int workersFor(int setting);

    UnpackPool(const QString& archive, const QVector<UnpackJob>& jobs, int workers);
    ~UnpackPool();
    UnpackPool(const UnpackPool&) = delete;
    UnpackPool& operator=(const UnpackPool&) = delete;

    // For files that will be made durable: their write-back is started as they are written.
    void setStartWriteBack(bool start) { startWriteBack = start; }

    // Unpacks every job and hands each outcome to take, in order, on the calling thread,
    // failures included. The first outcome that is not Done, or a take that returns false,
    // stops the pool; the
    // files of that job and of every later one are then removed, so that what is left is
    // what one worker alone would have left. Returns the index of the job it stopped at, or
    // -1 when every job was taken.
    int run(const std::function<bool(int index, const Outcome& outcome)>& take);

private:
    struct Slot
    {
        bool ready = false;
        Outcome outcome;
    };

    void work();
    Outcome unpackOne(ArchiveReader& reader, const UnpackJob& job, QByteArray& block);
    static Outcome checkPrepared(const UnpackJob& job);
    void stop();

    QString archive;
    QVector<UnpackJob> jobs;
    int workerCount;
    bool startWriteBack = false;

    QMutex lock;
    QWaitCondition finished;
    std::vector<Slot> results; // guarded by lock
    std::atomic<int> nextJob{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> workers;
};
