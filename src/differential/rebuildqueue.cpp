/*
 * Hands out rebuild jobs to worker threads under one mutex. Patch jobs go in their given order
 * while their memory fits the budget, and other jobs are given out meanwhile. A thread waits only
 * when the remaining patches do not fit. release() returns a patch's memory and wakes the waiters,
 * and close() makes every take() return an empty Job.
 */
#include "rebuildqueue.h"

RebuildQueue::RebuildQueue(const QVector<Job>& patches, const QVector<int>& others,
                           quint64 budget)
    : patches(patches), others(others), budget(budget)
{
}

RebuildQueue::Job RebuildQueue::take()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (closed) {
            return Job();
        }
        if (nextPatch < patches.size()) {
            const Job& patch = patches.at(nextPatch);
            // The first patch is admitted even when it alone exceeds the budget, so held can pass
            // budget. The qMin keeps the unsigned room at zero instead of wrapping: with budget 10
            // and held 12, the room is 0.
            if (patchesUnderWay == 0 || patch.memory <= budget - qMin(held, budget)) {
                ++nextPatch;
                ++patchesUnderWay;
                held += patch.memory;
                return patch;
            }
        }
        if (nextOther < others.size()) {
            Job other;
            other.id = others.at(nextOther++);
            return other;
        }
        // Nothing is left at all, so the caller stops. Otherwise patches remain that do not fit
        // yet, so the thread waits.
        if (nextPatch >= patches.size()) {
            return Job();
        }
        ++waitingThreads;
        freed.wait(lock);
        --waitingThreads;
    }
}

void RebuildQueue::release(const Job& job)
{
    if (job.id < 0 || !job.patch) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    held -= job.memory;
    --patchesUnderWay;
    freed.notify_all();
}

void RebuildQueue::close()
{
    const std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    freed.notify_all();
}

int RebuildQueue::waiting()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return waitingThreads;
}
