#include "unpackpool.h"

#include "unpackedfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the bytes of an entry whose file a later entry replaces: the data is checked all the
// same, as it would be if the file were written and then written over.
class NoFile final : public EntrySink
{
public:
    bool write(const char*, size_t, QString*) override { return true; }
};

// Gives up on an entry as soon as the pool stops: its result is thrown away anyway.
class StoppableSink final : public EntrySink
{
public:
    StoppableSink(EntrySink& to, const std::atomic<bool>& stopping) : to(to), stopping(stopping) {}
    bool write(const char* data, size_t count, QString* errorText) override
    {
        return !stopping.load(std::memory_order_relaxed) && to.write(data, count, errorText);
    }

private:
    EntrySink& to;
    const std::atomic<bool>& stopping;
};

} // namespace

int UnpackPool::workersFor(int setting)
{
    return std::max(1, setting > 0 ? setting : QThread::idealThreadCount());
}

UnpackPool::UnpackPool(const QString& archive, const QVector<UnpackJob>& jobs, int workers)
    : archive(archive), jobs(jobs), workerCount(std::max(1, workers)), results(size_t(jobs.size()))
{
}

UnpackPool::~UnpackPool()
{
    stop();
}

void UnpackPool::stop()
{
    stopping = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    workers.clear();
}

int UnpackPool::run(const std::function<bool(int, const Outcome&)>& take)
{
    const int count = int(jobs.size());
    const int started = std::min(workerCount, count);
    for (int i = 0; i < started; ++i) {
        try {
            workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: those already started do the work.
            break;
        }
    }
    if (count > 0 && workers.empty()) {
        work();
    }
    int stoppedAt = -1;
    for (int i = 0; i < count; ++i) {
        Outcome outcome;
        {
            QMutexLocker locker(&lock);
            while (!results[size_t(i)].ready) {
                finished.wait(&lock);
            }
            outcome = results[size_t(i)].outcome;
        }
        const bool taken = take(i, outcome);
        if (outcome.result != Result::Done || !taken) {
            stoppedAt = i;
            break;
        }
    }
    stop();
    if (stoppedAt >= 0) {
        // The workers ran ahead; what they made after the job that stopped the pool goes, and
        // so does that job's own file (which the caller did not take).
        for (int i = stoppedAt; i < count; ++i) {
            const Slot& slot = results[size_t(i)];
            if (slot.ready && slot.outcome.result == Result::Done && jobs.at(i).write &&
                !jobs.at(i).prepared) {
                ::unlink(QFile::encodeName(jobs.at(i).path).constData());
            }
        }
    }
    return stoppedAt;
}

// Its bytes were checked against the publisher's index as they were written; a file that is
// not there, is something else now, or has another size than the entry is not the entry.
UnpackPool::Outcome UnpackPool::checkPrepared(const UnpackJob& job)
{
    struct stat st;
    if (::lstat(QFile::encodeName(job.path).constData(), &st) != 0) {
        return {Result::ReadFailed, QString::fromLocal8Bit(std::strerror(errno))};
    }
    if (!S_ISREG(st.st_mode) || quint64(st.st_size) != job.size) {
        return {Result::ReadFailed,
                QCoreApplication::translate("translation",
                                            "%1 does not hold the entry it was made for", "nc")
                    .arg(job.path)};
    }
    return {};
}

void UnpackPool::work()
{
    ArchiveReader reader;
    const bool opened = reader.open(archive) == ArchiveReader::Opened::Ok;
    QByteArray block(ArchiveReader::blockSize, Qt::Uninitialized);
    const int count = int(jobs.size());
    while (!stopping.load()) {
        const int i = nextJob.fetch_add(1);
        if (i >= count) {
            break;
        }
        const Outcome outcome =
            opened ? unpackOne(reader, jobs.at(i), block) : Outcome{Result::ArchiveUnreadable, {}};
        QMutexLocker locker(&lock);
        results[size_t(i)] = {true, outcome};
        finished.wakeAll();
    }
}

UnpackPool::Outcome UnpackPool::unpackOne(ArchiveReader& reader, const UnpackJob& job,
                                          QByteArray& block)
{
    if (job.prepared) {
        return job.write ? checkPrepared(job) : Outcome{};
    }
    QByteArray name;
    bool encrypted = false;
    // The sizes and checksum the entry is checked against come from its record.
    if (!reader.goTo(job.position) || !reader.readEntry(&name, &encrypted)) {
        return {Result::ArchiveUnreadable, {}};
    }
    QString errorText;
    NoFile nowhere;
    UnpackedFile file(job.path, startWriteBack);
    if (job.write && !file.open(job.mode, &errorText)) {
        return {Result::CannotCreate, errorText};
    }
    StoppableSink out(job.write ? static_cast<EntrySink&>(file) : nowhere, stopping);
    switch (reader.unpack(out, block, &errorText)) {
    case ArchiveReader::Unpacked::Done:
        break;
    case ArchiveReader::Unpacked::CannotOpen:
        return {Result::CannotOpen, reader.failureText()};
    case ArchiveReader::Unpacked::ReadFailed:
        return {Result::ReadFailed, reader.failureText()};
    case ArchiveReader::Unpacked::WriteFailed:
        return {Result::CannotCreate, errorText};
    }
    if (job.write && !file.finish(&errorText)) {
        return {Result::CannotCreate, errorText};
    }
    return {};
}
