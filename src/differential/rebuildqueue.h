#pragma once

#include <QVector>

#include <condition_variable>
#include <mutex>

// Hands the entries of an assembly to the threads that rebuild them. A patch's decoding holds
// memory in proportion to the file it rebuilds (that file and the earlier one), so the patches
// under way together stay within a budget; a thread that cannot start a patch for now takes
// another entry instead of waiting, and waits only when nothing else is left.
class RebuildQueue
{
public:
    struct Job
    {
        int id = -1;          // -1: no job is left
        bool patch = false;
        quint64 memory = 0;   // what a patch holds while it runs
    };

    // Both lists in the order they are to be handed out.
    RebuildQueue(const QVector<Job>& patches, const QVector<int>& others, quint64 budget);

    // The next job. A patch goes out while what the patches under way hold, with it, stays
    // within the budget, or when no other patch is under way.
    Job take();
    // A job that take() gave has ended, well or not.
    void release(const Job& job);
    // No more jobs go out; a thread that waits in take() gets none.
    void close();
    // How many threads wait in take() for a patch to end.
    int waiting();

private:
    QVector<Job> patches;
    QVector<int> others;
    quint64 budget;
    int nextPatch = 0;
    int nextOther = 0;
    quint64 held = 0;
    int patchesUnderWay = 0;
    int waitingThreads = 0;
    bool closed = false;
    std::mutex mutex;
    std::condition_variable freed;
};
