#pragma once

#include "archivereader.h"

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// Passes the blocks of one unpacked entry to its sink, on a thread of its own when asked to, so
// that writing a block (the copy into the page cache, the start of its write-back) overlaps
// inflating the next ones. The blocks are slices of memory that the caller owns; each comes back
// to the caller once its bytes are written, so what is held stays the same whatever the entry's
// size. Without a thread (none asked for, or none to be had) each block is written as it is
// handed over, on the caller's thread.
class BlockWriter
{
public:
    // memory holds count blocks of blockBytes each.
    BlockWriter(EntrySink& sink, char* memory, size_t blockBytes, int count, bool threaded);
    // Whatever is still queued is dropped: the caller gave up on the entry.
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    size_t blockBytes() const { return size; }

    // The next block to fill, once the sink has taken what it held before; nullptr when the
    // sink refused bytes (finish says why).
    char* next();
    // Hands the block that next returned, filled with count bytes, to the sink.
    void hand(size_t count);
    // Waits until the sink has taken every block handed to it; false, with the sink's cause in
    // errorText, when it refused any.
    bool finish(QString* errorText);

private:
    void work();
    void stopThread();

    EntrySink& sink;
    char* memory;
    size_t size;
    int count;

    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock while the thread runs.
    std::vector<size_t> lengths; // of the handed blocks, by slot
    size_t handed = 0;
    size_t written = 0;
    bool failed = false;
    bool ending = false;    // no more blocks come: the thread ends once it has written all
    bool abandoned = false; // the thread ends at once
    QString failure;
    std::thread thread;
};
