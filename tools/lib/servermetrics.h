#pragma once

#include "repository.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// The check server's counters, rendered in the Prometheus text format. Each worker thread
// counts into a block of its own, so a check never waits for another thread; only the
// rendering reads them all. Offers are counted per component and version in counters that
// live as long as the server, so a reload keeps the totals going.
class ServerMetrics
{
public:
    enum Outcome {
        Answered,   // a well-formed query got its answer
        Malformed,  // not a query: closed without an answer
        TooLarge,   // longer than a query may be
        TimedOut,   // no whole query before the deadline
        Incomplete, // the client closed before a whole query came
        OutcomeCount
    };

    // Upper bounds of the latency histogram, in microseconds.
    static constexpr std::array<std::uint64_t, 13> bucketMicros = {
        250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 5000000};

    struct alignas(64) Worker
    {
        std::atomic<std::uint64_t> outcomes[OutcomeCount] = {};
        std::atomic<std::uint64_t> updates{0};
        std::atomic<std::uint64_t> latest{0};
        std::atomic<std::uint64_t> unknown{0};
        std::atomic<std::uint64_t> stopped{0};
        std::atomic<std::uint64_t> buckets[bucketMicros.size() + 1] = {};
        std::atomic<std::uint64_t> latencySumMicros{0};
        std::atomic<std::uint64_t> open{0};

        void count(Outcome outcome, std::uint64_t micros);
    };

    explicit ServerMetrics(int workers);

    Worker& worker(int index) { return *workers[size_t(index)]; }
    int workerCount() const { return int(workers.size()); }
    std::uint64_t openConnections() const;

    // The counter of offers of this component in its version; the same one for the same
    // component and version, however often the repository is reloaded.
    std::atomic<std::uint64_t>* offerCounter(const RepositoryComponent& component);

    QByteArray render(qint64 snapshotLoadedMs, std::uint64_t reloads,
                      std::uint64_t failedReloads) const;

private:
    struct Offer
    {
        QString component; // project/name/type
        QString version;
        std::atomic<std::uint64_t> count{0};
    };

    std::vector<std::unique_ptr<Worker>> workers;
    mutable std::mutex offersLock; // taken when a snapshot is made and when rendering
    std::deque<Offer> offers;      // never shrinks: snapshots point into it
};
