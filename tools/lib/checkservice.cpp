/*
 * Serves update checks: listen makes one Worker per thread, each with its own non-blocking
 * listening socket on the shared port, an epoll instance and an eventfd, and start runs every
 * Worker's loop on a thread of its own. Inside a worker, acceptAll takes connections, onReadable
 * gathers bytes until CheckQuery::isComplete holds, answer parses and fills the reply from the
 * current snapshot, onWritable sends it and finish closes and frees the connection. Open
 * connections form a circular list in accept order, so expire looks only at its front. Other
 * threads reach a worker only through wake.
 */
#include "checkservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

std::int64_t nowNs()
{
    // Monotonic time, so deadlines and durations do not jump when the wall clock is set.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What stays of a connection's buffer without counting against the worker's budget.
const std::size_t freeBufferBytes = 4096;
// Size of each recv into the worker's one chunk buffer.
const std::size_t readChunk = 16 * 1024;

// Big enough for either family; passed to accept4 and getsockname through its sockaddr member.
union Address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The port is appended after a colon even for IPv6, giving "::1:8080" with no brackets; other
// families give "?".
std::string addressText(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.any.sa_family == AF_INET) {
        inet_ntop(AF_INET, &a.v4.sin_addr, text, sizeof text);
        return std::string(text) + ':' + std::to_string(ntohs(a.v4.sin_port));
    }
    if (a.any.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &a.v6.sin6_addr, text, sizeof text);
        return std::string(text) + ':' + std::to_string(ntohs(a.v6.sin6_port));
    }
    return "?";
}

// UTC wall-clock time in ISO 8601 form with milliseconds and a trailing "Z"; the 19 characters of
// strftime plus ".mmmZ" fit the buffer.
void appendUtcTime(std::string* out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%03dZ", int(ts.tv_nsec / 1000000));
    *out += text;
}

} // namespace

// One event loop; once run starts, its state is touched only by its own thread, except commands
// and the eventfd write in wake.
class CheckService::Worker
{
public:
    Worker(CheckService* service, int index) : service(service), index(index) {}
    ~Worker()
    {
        // Remaining connections go through finish first, so their metrics are counted before the
        // descriptors close.
        closeAll();
        for (int fd : {listenFd, epollFd, wakeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool bind(const Address& address, socklen_t length, bool v6Only, QString* error);
    quint16 localPort() const;
    void run();
    void wake(std::uint64_t what)
    {
        // fetch_or keeps bits set earlier until the loop's exchange, so a drain and a stop both
        // take effect even if the loop wakes once; the eventfd write makes epoll_wait return and
        // its result is ignored.
        commands.fetch_or(what);
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // Distinct bits, so commands can hold both at once.
    static const std::uint64_t drainCommand = 1;
    static const std::uint64_t stopCommand = 2;

private:
    struct Connection
    {
        int fd = -1;
        // Accept time; the deadline counts from it and the list stays sorted by it.
        std::int64_t startNs = 0;
        Connection* prev = nullptr;
        Connection* next = nullptr;
        std::string in;
        std::size_t counted = 0; // of in's capacity, against the budget
        std::string out;
        // Bytes of out already written.
        std::size_t sent = 0;
        // Once set, the connection waits for EPOLLOUT and in has been released.
        bool answered = false;
        bool registered = false; // in the event loop
        Address peer{};
    };

    void acceptAll();
    void setListening(bool on);
    // Each returns whether the connection is finished (and gone).
    bool onReadable(Connection* c);
    bool onWritable(Connection* c);
    bool answer(Connection* c);
    void finish(Connection* c, ServerMetrics::Outcome outcome);
    void expire(std::int64_t now);
    void closeAll();
    void flushAccessLog();

    CheckService* service;
    int index;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    bool listening = false;
    bool draining = false;
    std::int64_t pausedUntilNs = 0; // no accepting before, out of descriptors
    std::atomic<std::uint64_t> commands{0};
    Connection head; // sentinel of the list of open connections, oldest first
    int openCount = 0;
    // Sum of counted over the open connections, compared with bufferBudgetBytes.
    std::size_t buffered = 0;
    SnapshotPointer snapshot;
    // Generation of the held snapshot; a change makes answer fetch the current one.
    std::uint64_t snapshotGeneration = 0;
    std::vector<CheckQueryComponent> queried;
    // Per-check text for the access line, filled by the snapshot only while logging.
    std::string summary;
    std::string accessLog;
    // Shared by all connections of the worker, since one thread reads them one at a time.
    char chunk[readChunk];
};

namespace {
// epoll data of the two descriptors that are not connections.
char listenTag;
char wakeTag;
} // namespace

bool CheckService::Worker::bind(const Address& address, socklen_t length, bool v6Only,
                                QString* error)
{
    // Reports errno of the call that just failed; descriptors opened so far stay open until the
    // destructor closes them.
    const auto fail = [&](const char* what) {
        *error = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what),
                                               QString::fromLocal8Bit(strerror(errno)));
        return false;
    };
    listenFd = ::socket(address.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return fail("cannot make a socket");
    }
    const int on = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Required: without it the second worker's bind to the same port fails.
    if (setsockopt(listenFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return fail("cannot share the port between workers");
    }
    if (address.any.sa_family == AF_INET6) {
        const int only = v6Only ? 1 : 0;
        // With 0 the one wildcard socket also takes IPv4 clients as mapped addresses.
        setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // The accept waits for the query's first bytes, which saves a wake-up per check; a
    // client that sends nothing is accepted after this many seconds all the same.
    const int deferSeconds = 2;
    setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    if (::bind(listenFd, &address.any, length) != 0) {
        return fail("cannot bind");
    }
    if (::listen(listenFd, service->settings.backlog) != 0) {
        return fail("cannot listen");
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0) {
        return fail("cannot make an event loop");
    }
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    // The tag's address tells run which descriptor an event belongs to.
    wakeEvent.data.ptr = &wakeTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent);
    // The list must be linked before any connection is added or finished.
    head.prev = head.next = &head;
    setListening(true);
    return true;
}

// Reads back the port the kernel picked when 0 was bound.
quint16 CheckService::Worker::localPort() const
{
    Address a{};
    socklen_t length = sizeof a;
    getsockname(listenFd, &a.any, &length);
    return a.any.sa_family == AF_INET6 ? ntohs(a.v6.sin6_port) : ntohs(a.v4.sin_port);
}

void CheckService::Worker::setListening(bool on)
{
    // Repeated calls are no-ops, and after a drain closes the listener nothing is registered
    // again.
    if (listenFd < 0 || on == listening) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listenTag;
    // Leaving epoll rather than closing keeps waiting clients in the kernel queue while the worker
    // is full or paused.
    epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &event);
    listening = on;
}

void CheckService::Worker::run()
{
    const Settings& s = service->settings;
    // Integer share per worker, at least 1: 20000 connections over 8 workers allow 2500 each.
    const int maxOpen = qMax(1, s.maxConnections / qMax(1, int(service->workers.size())));
    const std::int64_t deadlineNs = std::int64_t(s.deadlineMs) * 1000000;
    epoll_event events[256];
    while (true) {
        // exchange clears the bits, so each command acts once.
        const std::uint64_t command = commands.exchange(0);
        if (command & stopCommand) {
            break;
        }
        if ((command & drainCommand) && !draining) {
            draining = true;
            // What the kernel has already queued was accepted from the client's side: take
            // it before the socket goes, or the close would reset it.
            acceptAll();
            setListening(false);
            ::close(listenFd);
            listenFd = -1;
        }
        if (draining && openCount == 0) {
            break;
        }
        if (!draining) {
            // The listener leaves epoll while full or paused, so a backlog the worker cannot take
            // does not wake the loop again and again.
            setListening(openCount < maxOpen && nowNs() >= pausedUntilNs);
        }
        int timeout = -1;
        if (head.next != &head) {
            const std::int64_t left = head.next->startNs + deadlineNs - nowNs();
            // Rounded up one millisecond so the wait does not end just short of the oldest
            // deadline: 2.5 ms left gives 3.
            timeout = left <= 0 ? 0 : int(left / 1000000) + 1;
        }
        // While paused for descriptors, wake in time to resume accepting even with no other event.
        if (!listening && !draining && pausedUntilNs != 0) {
            const int pause = int(qMax<std::int64_t>(0, pausedUntilNs - nowNs()) / 1000000) + 1;
            timeout = timeout < 0 ? pause : qMin(timeout, pause);
        }
        // Flushed before sleeping, so log lines do not wait for the next traffic.
        flushAccessLog();
        const int n = epoll_wait(epollFd, events, 256, timeout);
        // On EINTR n is negative, no event is handled and the loop starts its next turn.
        if (n < 0 && errno != EINTR) {
            service->log("check worker " + std::to_string(index) +
                         ": event loop failed: " + strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &listenTag) {
                if (openCount < maxOpen) {
                    acceptAll();
                }
            } else if (tag == &wakeTag) {
                // Reading resets the eventfd counter so its level-triggered readiness stops
                // firing.
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
            } else {
                auto* c = static_cast<Connection*>(tag);
                // A connection is registered for EPOLLOUT once answered, so this flag picks the
                // handler.
                if (c->answered) {
                    onWritable(c);
                } else {
                    onReadable(c);
                }
            }
        }
        expire(nowNs());
    }
    // Reached on stop, drain or loop failure; connections still open are closed unanswered.
    flushAccessLog();
    closeAll();
}

void CheckService::Worker::acceptAll()
{
    while (listenFd >= 0) {
        Address peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd, &peer.any, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED is a client that left before accept; the next one is tried.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: wait for a connection to close, or a tenth of a second,
                // before taking more; the listener would wake the loop at once otherwise.
                pausedUntilNs = nowNs() + 100000000;
                setListening(false);
            }
            return;
        }
        auto* c = new Connection;
        c->fd = fd;
        c->peer = peer;
        c->startNs = nowNs();
        // Appending at the tail keeps the list sorted by startNs, since the clock is monotonic.
        c->prev = head.prev;
        c->next = &head;
        head.prev->next = c;
        head.prev = c;
        ++openCount;
        service->metrics->worker(index).open.fetch_add(1, std::memory_order_relaxed);
        // The query is usually there already (the accept waited for it): most checks end
        // here without ever entering the event loop.
        if (!onReadable(c)) {
            epoll_event event{};
            // An answer that could not be sent at once waits for writability; otherwise the query
            // is still coming.
            event.events = c->answered ? EPOLLOUT : EPOLLIN;
            event.data.ptr = c;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
            c->registered = true;
        }
    }
}

bool CheckService::Worker::onReadable(Connection* c)
{
    const Settings& s = service->settings;
    bool closed = false;
    while (true) {
        const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            // Checked before appending, so in never grows past maxQueryBytes.
            if (c->in.size() + std::size_t(n) > s.maxQueryBytes) {
                service->log("query " + addressText(c->peer) + " refused: more than " +
                             std::to_string(s.maxQueryBytes) + " bytes");
                finish(c, ServerMetrics::TooLarge);
                return true;
            }
            c->in.append(chunk, std::size_t(n));
            // Capacity is what is actually allocated; beyond the first freeBufferBytes it counts,
            // so a capacity of 20000 counts 15904.
            const std::size_t counted =
                c->in.capacity() > freeBufferBytes ? c->in.capacity() - freeBufferBytes : 0;
            // Capacity only grows while reading, so this difference cannot go below zero.
            buffered += counted - c->counted;
            c->counted = counted;
            if (buffered > s.bufferBudgetBytes) {
                service->log("query " + addressText(c->peer) +
                             " refused: the server holds too many unfinished queries");
                finish(c, ServerMetrics::TooLarge);
                return true;
            }
            // A whole query needs no further read to learn that nothing follows.
            if (CheckQuery::isComplete(c->in)) {
                break;
            }
            continue;
        }
        if (n == 0) {
            closed = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Any other receive error is treated like the peer closing.
            closed = true;
        }
        break;
    }
    // Reached after a complete query, EAGAIN or the end of the stream; a complete query is
    // answered even if the peer has also stopped sending.
    if (CheckQuery::isComplete(c->in)) {
        return answer(c);
    }
    if (closed) {
        finish(c, ServerMetrics::Incomplete);
        return true;
    }
    return false;
}

bool CheckService::Worker::answer(Connection* c)
{
    // Fetching the snapshot only when the generation changed lets most answers reuse the one
    // already held.
    const std::uint64_t generation = service->snapshots->generation();
    if (!snapshot || generation != snapshotGeneration) {
        snapshot = service->snapshots->current();
        snapshotGeneration = generation;
    }
    std::string error;
    if (!CheckQuery::parse(c->in, &queried, &error)) {
        service->log("query " + addressText(c->peer) + " refused: " + error);
        finish(c, ServerMetrics::Malformed);
        return true;
    }
    const bool logging = service->settings.accessLogFd >= 0;
    summary.clear();
    RepositorySnapshot::Counts counts;
    // One snapshot from the first byte of the answer to the last.
    snapshot->answer(queried, &c->out, &counts, logging ? &summary : nullptr);
    ServerMetrics::Worker& m = service->metrics->worker(index);
    m.updates.fetch_add(std::uint64_t(counts.updates), std::memory_order_relaxed);
    m.latest.fetch_add(std::uint64_t(counts.latest), std::memory_order_relaxed);
    m.unknown.fetch_add(std::uint64_t(counts.unknown), std::memory_order_relaxed);
    m.stopped.fetch_add(std::uint64_t(counts.stopped), std::memory_order_relaxed);
    // Swapping with an empty string frees in's memory, which clear would keep, and its share
    // leaves the budget.
    buffered -= c->counted;
    c->counted = 0;
    std::string().swap(c->in);
    c->answered = true;
    // The answer is tried at once; most fit the socket buffer and finish here.
    return onWritable(c);
}

bool CheckService::Worker::onWritable(Connection* c)
{
    while (c->sent < c->out.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
        const ssize_t n =
            ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
        if (n > 0) {
            c->sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Not yet registered when called from acceptAll, which then registers for EPOLLOUT
            // itself; otherwise the registration switches from EPOLLIN.
            if (c->registered) {
                epoll_event event{};
                event.events = EPOLLOUT;
                event.data.ptr = c;
                epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &event);
            }
            return false;
        }
        // The client went away while the answer was on its way.
        finish(c, ServerMetrics::Incomplete);
        return true;
    }
    // One line per answered check: time, peer, summary and the seconds since accept with six
    // decimals.
    if (service->settings.accessLogFd >= 0) {
        appendUtcTime(&accessLog);
        accessLog += ' ';
        accessLog += addressText(c->peer);
        accessLog += summary;
        char took[32];
        snprintf(took, sizeof took, " %.6f\n", double(nowNs() - c->startNs) / 1e9);
        accessLog += took;
        // Flushed early past 64 KiB so a busy loop does not hold a large log buffer.
        if (accessLog.size() > 64 * 1024) {
            flushAccessLog();
        }
    }
    finish(c, ServerMetrics::Answered);
    return true;
}

void CheckService::Worker::finish(Connection* c, ServerMetrics::Outcome outcome)
{
    // Duration in microseconds from accept.
    service->metrics->worker(index).count(outcome, std::uint64_t((nowNs() - c->startNs) / 1000));
    // Closing drops the descriptor from the event loop too.
    ::close(c->fd);
    c->prev->next = c->next;
    c->next->prev = c->prev;
    buffered -= c->counted;
    --openCount;
    // A closed connection frees a descriptor, so accepting may resume at once.
    pausedUntilNs = 0;
    service->metrics->worker(index).open.fetch_sub(1, std::memory_order_relaxed);
    // c is gone after this; every caller returns true or moves on without touching it.
    delete c;
}

void CheckService::Worker::expire(std::int64_t now)
{
    const std::int64_t deadlineNs = std::int64_t(service->settings.deadlineMs) * 1000000;
    // The list is in accept order, so the first connection within its deadline ends the scan;
    // answered connections still sending expire too, but only unanswered ones are logged.
    while (head.next != &head && head.next->startNs + deadlineNs <= now) {
        Connection* c = head.next;
        if (!c->answered) {
            service->log("query " + addressText(c->peer) + " timed out before a whole query came");
        }
        finish(c, ServerMetrics::TimedOut);
    }
}

void CheckService::Worker::closeAll()
{
    // head.next is null when bind failed before the list was linked, and then there is nothing to
    // close.
    while (head.next != nullptr && head.next != &head) {
        finish(head.next, ServerMetrics::Incomplete);
    }
}

void CheckService::Worker::flushAccessLog()
{
    std::size_t at = 0;
    while (at < accessLog.size()) {
        // Partial writes are continued from where they stopped; the buffer is cleared in any case.
        const ssize_t n =
            ::write(service->settings.accessLogFd, accessLog.data() + at, accessLog.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // a full disk loses log lines, never checks
        }
        at += std::size_t(n);
    }
    accessLog.clear();
}

CheckService::CheckService(SnapshotHolder* snapshots, ServerMetrics* metrics)
    : snapshots(snapshots), metrics(metrics)
{
}

CheckService::~CheckService()
{
    for (auto& w : workers) {
        // Stop rather than drain: each run closes its connections unanswered, and join waits for
        // that.
        w->wake(Worker::stopCommand);
    }
    join();
}

int CheckService::defaultWorkers()
{
    // hardware_concurrency may return 0, hence the floor of 1.
    return qMax(1, int(std::thread::hardware_concurrency()));
}

bool CheckService::listen(const QHostAddress& address, quint16 port, const Settings& s,
                          QString* error)
{
    settings = s;
    const int count = s.workers > 0 ? s.workers : defaultWorkers();
    // Metrics keep a fixed number of per-worker slots; more workers than slots are refused.
    if (count > metrics->workerCount()) {
        *error = QStringLiteral("%1 workers asked, metrics kept for %2")
                     .arg(count)
                     .arg(metrics->workerCount());
        return false;
    }
    Address a{};
    socklen_t length = 0;
    bool v6Only = false;
    // The wildcard binds IPv6 and stays dual-stack unless IPv6 only was asked.
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv6) {
        a.v6.sin6_family = AF_INET6;
        a.v6.sin6_addr = in6addr_any;
        v6Only = address == QHostAddress::AnyIPv6;
        length = sizeof a.v6;
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        a.v4.sin_family = AF_INET;
        a.v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof a.v4;
    } else {
        a.v6.sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        memcpy(&a.v6.sin6_addr, bytes.c, 16);
        // Scope id for link-local addresses; an empty or non-numeric one gives 0.
        a.v6.sin6_scope_id = address.scopeId().toUInt();
        v6Only = true;
        length = sizeof a.v6;
    }
    for (int i = 0; i < count; ++i) {
        // The first socket picks the port when 0 is asked; the others share it.
        if (a.any.sa_family == AF_INET) {
            a.v4.sin_port = htons(port);
        } else {
            a.v6.sin6_port = htons(port);
        }
        auto worker = std::make_unique<Worker>(this, i);
        QString why;
        if (!worker->bind(a, length, v6Only, &why)) {
            *error = QStringLiteral("cannot listen for queries on %1:%2 (%3)")
                         .arg(address.toString())
                         .arg(port)
                         .arg(why);
            // Destroying the workers bound so far closes their sockets.
            workers.clear();
            return false;
        }
        // After the first bind this is the real port, so the others bind to it even when 0 was
        // asked.
        port = worker->localPort();
        workers.push_back(std::move(worker));
    }
    boundPort = port;
    return true;
}

void CheckService::start(Log logTo, Finished whenFinished)
{
    log = std::move(logTo);
    finished = std::move(whenFinished);
    // Set before any thread starts, so an early-ending worker cannot bring the count to zero while
    // others are still uncounted.
    running = int(workers.size());
    for (auto& w : workers) {
        threads.emplace_back([this, worker = w.get()] {
            worker->run();
            // fetch_sub returns the old value, so only the last worker to end calls finished, on
            // its own thread, whether it ended by drain, stop or loop failure.
            if (running.fetch_sub(1) == 1 && finished) {
                finished();
            }
        });
    }
}

void CheckService::drain()
{
    // Returns at once; join waits for the workers to finish.
    for (auto& w : workers) {
        w->wake(Worker::drainCommand);
    }
}

void CheckService::join()
{
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    // Cleared so a second join, as from the destructor, finds nothing to wait for.
    threads.clear();
}
