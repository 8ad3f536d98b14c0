/*
 * Feeds a sink from a ring of count equal blocks in the caller's memory. The caller takes a block
 * with next, fills it and returns it with hand, while a worker thread started here writes handed
 * blocks in order. The handed and written counters, shared under one mutex and condition variable,
 * pick the slot on each side. A failed write ends the worker and makes next return nullptr; finish
 * drains the queue, the destructor drops it.
 */
#include "blockwriter.h"

#include <system_error>

BlockWriter::BlockWriter(EntrySink& sink, char* memory, size_t blockBytes, int count, bool threaded)
    : sink(sink), memory(memory), size(blockBytes), count(threaded ? count : 1),
      lengths(size_t(this->count), 0)
{
    if (threaded && count > 1) {
        try {
            thread = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: one block, written as it comes.
            this->count = 1;
        }
    } else {
        this->count = 1;
    }
}

BlockWriter::~BlockWriter()
{
    {
        std::lock_guard<std::mutex> locker(lock);
        abandoned = true;
    }
    stopThread();
}

void BlockWriter::stopThread()
{
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

char* BlockWriter::next()
{
    if (!thread.joinable()) {
        return failed ? nullptr : memory;
    }
    std::unique_lock<std::mutex> locker(lock);
    // Waits while every slot is handed but not yet written: with count 3, handed 5 and written 2
    // it waits, then gives slot 5 % 3 = 2.
    changed.wait(locker, [this] { return failed || handed - written < size_t(count); });
    return failed ? nullptr : memory + (handed % size_t(count)) * size;
}

void BlockWriter::hand(size_t bytes)
{
    if (!thread.joinable()) {
        failed = failed || !sink.write(memory, bytes, &failure);
        return;
    }
    {
        std::lock_guard<std::mutex> locker(lock);
        lengths[handed % size_t(count)] = bytes;
        ++handed;
    }
    changed.notify_all();
}

bool BlockWriter::finish(QString* errorText)
{
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> locker(lock);
            ending = true;
        }
        stopThread();
    }
    if (failed) {
        *errorText = failure;
    }
    return !failed;
}

void BlockWriter::work()
{
    std::unique_lock<std::mutex> locker(lock);
    for (;;) {
        changed.wait(locker, [this] { return abandoned || written < handed || ending; });
        // With ending set, the worker leaves only once written has caught up with handed.
        if (abandoned || written == handed) {
            return;
        }
        const size_t slot = written % size_t(count);
        const char* block = memory + slot * size;
        const size_t bytes = lengths[slot];
        // The lock is released during the write so the caller can fill and hand other slots
        // meanwhile; this slot is not handed out again until written moves past it.
        locker.unlock();
        QString why;
        const bool ok = sink.write(block, bytes, &why);
        locker.lock();
        if (!ok) {
            failed = true;
            failure = why;
            changed.notify_all();
            return;
        }
        ++written;
        changed.notify_all();
    }
}
