#pragma once

#include "repositorysnapshot.h"
#include "servermetrics.h"

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Answers update checks on one TCP port with one event loop per worker thread, each on a
// listening socket of its own bound to the same port (SO_REUSEPORT), so the kernel spreads
// the connections and no check waits for a lock or another thread. A check is one
// connection: the query comes, the answer goes, the server closes.
class CheckService
{
public:
    struct Settings
    {
        int workers = 0;        // 0: one per core
        int deadlineMs = 60000; // a connection's whole life, query and answer
        std::size_t maxQueryBytes = 128 * 1024;
        // What all the connections of one worker may hold in received bytes beyond the first
        // few kilobytes each; past it, the connection that asks for more is dropped.
        std::size_t bufferBudgetBytes = 64 * 1024 * 1024;
        int backlog = 65535;        // the kernel caps it at net.core.somaxconn
        int maxConnections = 20000; // open at once, over all workers
        int accessLogFd = -1;       // one line per check, when not -1
    };

    // Called from the worker threads.
    using Log = std::function<void(const std::string& line)>;
    using Finished = std::function<void()>;

    CheckService(SnapshotHolder* snapshots, ServerMetrics* metrics);
    // Stops at once: open connections are closed without an answer.
    ~CheckService();

    // Binds every worker's socket; the workers do not run yet.
    bool listen(const QHostAddress& address, quint16 port, const Settings& settings,
                QString* error);
    quint16 port() const { return boundPort; }
    int workerCount() const { return int(workers.size()); }
    static int defaultWorkers();

    // log gets the lines about refused and timed-out checks; finished is called once the
    // last worker has drained.
    void start(Log log, Finished finished);
    // Stops accepting (the connections the kernel has already queued are still taken) and
    // lets every accepted check finish; then the workers end and finished is called.
    void drain();
    void join();

private:
    class Worker;

    SnapshotHolder* snapshots;
    ServerMetrics* metrics;
    Settings settings;
    quint16 boundPort = 0;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    Log log;
    Finished finished;
};
