// velk-loadcheck: keeps N update checks in flight against a check server on this machine and
// reports how many it answered a second, the latency and the failures.
//
// Each check is what a client does: connect, send the query, read the answer to the close.
// The queries name the components given with --component; each check says, per component,
// either the latest version (expects <latest/>) or an old one (expects an offer), drawn at
// random with --outdated percent. An answer fails when it does not hold one request element
// per component with what was expected; a refused, reset or timed-out connection fails too.
// A repository reloaded under load may offer a newer version than --component says: with
// --any-offer, an offer is as good as <latest/> for a component asked at its latest version.

#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Defaults for each command-line option; main bounds connections, seconds, threads, timeout and
// the outdated percent before use, and rejects a port outside 1 to 65535.
struct Options
{
    std::string host = "127.0.0.1";
    int port = 0;
    int connections = 100;
    double seconds = 5;
    long long maxChecks = 10000000;
    int outdatedPercent = 50;
    int threads = 1;
    int timeoutMs = 10000;
    bool anyOffer = false;
    bool idle = false;
    // Each one is split at every slash and must give exactly four parts, so "velk/core/app/2.0" is
    // accepted and a name holding a slash is not.
    std::vector<std::string> components; // "project/name/type/latest"
};

// The monotonic clock drives both the deadline and each check's latency, so a change of the system
// time moves neither.
std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Never returns, so the argument lambda in main can call it in place of returning a value; the
// exit status is 2.
[[noreturn]] void usage(const char* why)
{
    std::fprintf(
        stderr,
        "velk-loadcheck: %s\n"
        "usage: velk-loadcheck --port PORT [--host 127.0.0.1|::1] [--connections N]\n"
        "       [--seconds S] [--max-checks N] [--outdated PERCENT] [--threads T]\n"
        "       [--timeout MS] [--any-offer] [--idle] [--component PROJECT/NAME/TYPE/LATEST]...\n"
        "--idle opens the connections, sends the start of a query and holds them for --seconds.\n",
        why);
    std::exit(2);
}

struct Component
{
    std::string project, name, type, latest;
};

// One rendered query; latest plus outdated always equals the number of components, and
// finishAnswer expects one request element per component.
struct Query
{
    std::string text;
    int latest = 0; // components asked at their latest version
    int outdated = 0;
};


// Every mix of latest and outdated, rendered as the client renders a query.
std::vector<Query> makeQueries(const std::vector<Component>& components)
{
    // Bit i of mask set means component i is asked at 0.0.1; with two components the masks 0 to 3
    // give all-latest, first-old, second-old and both-old, so n components give 2^n queries.
    std::vector<Query> queries;
    const size_t n = components.size();
    for (size_t mask = 0; mask < (size_t(1) << n); ++mask) {
        Query q;
        q.text = "<s><update>";
        for (size_t i = 0; i < n; ++i) {
            const Component& c = components[i];
            const bool old = (mask >> i) & 1;
            q.text += "<component project='" + Util::escapeXml(c.project) + "' name='" + Util::escapeXml(c.name) +
                      "' type='" + Util::escapeXml(c.type) + "' version='" +
                      (old ? std::string("0.0.1") : Util::escapeXml(c.latest)) + "' />";
            (old ? q.outdated : q.latest) += 1;
        }
        q.text += "</update></s>";
        queries.push_back(q);
    }
    return queries;
}

// Searches again one past each hit, so overlapping matches are counted too; text without the
// pattern gives 0.
size_t countOf(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Per-thread tallies merged in main; micros holds one entry per good check, firstBad at most the
// first 300 characters of the first failing answer.
struct Result
{
    std::vector<std::uint32_t> micros;
    long long refused = 0, reset = 0, timedOut = 0, badAnswer = 0, held = 0;
    std::string firstBad;
};

// Drives one thread's share of connections through its own epoll instance; a slot is reused as
// soon as its check ends, so the number in flight stays at connections until the budget or the
// deadline stops new starts.
class Runner
{
public:
    Runner(const Options& o, const sockaddr_storage& target, socklen_t targetLength,
           const std::vector<Query>& queries, int connections, long long budget, std::int64_t endNs,
           unsigned seed)
        : o(o), target(target), targetLength(targetLength), queries(queries),
          connections(connections), budget(budget), endNs(endNs), random(seed)
    {
    }

    // Only the slots and their descriptors belong to this runner; the options and queries are
    // read-only and shared with the other threads.
    void run()
    {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        slots.resize(size_t(connections));
        for (Slot& s : slots) {
            start(&s);
        }
        epoll_event events[512];
        // inFlight reaches zero only once start declines to open new checks, that is after the
        // budget is spent or endNs has passed and every open check has ended.
        while (inFlight > 0) {
            // Held connections were taken out of epoll, so in idle mode only this deadline closes
            // them and leaves the loop.
            if (o.idle && nowNs() >= endNs) {
                for (Slot& s : slots) {
                    if (s.fd >= 0) {
                        end(&s, false);
                    }
                }
                break;
            }
            // The 100 ms wait keeps the deadline and the sweep below running even when no socket
            // has events.
            const int n = epoll_wait(epollFd, events, 512, 100);
            for (int i = 0; i < n; ++i) {
                auto* s = static_cast<Slot*>(events[i].data.ptr);
                handle(s, events[i].events);
            }
            // Sweeps at most every 100 ms; lastSweep starts at 0, so the first pass sweeps at
            // once. The timeout counts from startNs, so connect time is included; idle connections
            // are skipped because they are held silent on purpose.
            if (nowNs() - lastSweep > 100000000) {
                lastSweep = nowNs();
                for (Slot& s : slots) {
                    if (s.fd >= 0 && !o.idle &&
                        lastSweep - s.startNs > std::int64_t(o.timeoutMs) * 1000000) {
                        ++result.timedOut;
                        end(&s, false);
                    }
                }
            }
        }
        ::close(epollFd);
    }

    Result result;

private:
    // fd is -1 while the slot is unused; query points into the shared queries vector, which must
    // outlive the runner.
    struct Slot
    {
        int fd = -1;
        std::int64_t startNs = 0;
        const Query* query = nullptr;
        size_t sent = 0;
        bool connected = false;
        std::string answer;
    };

    void start(Slot* s)
    {
        // Leaves the slot with fd -1 when no more checks may start, which is how run's loop
        // drains.
        if (started >= budget || nowNs() >= endNs) {
            return;
        }
        // Counted before connecting, so refused attempts use up the budget as well.
        ++started;
        s->fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        s->startNs = nowNs();
        // weighted holds each mix in proportion, so a uniform draw gives each component the
        // --outdated chance of being old.
        s->query = &queries[random() % queries.size()];
        s->sent = 0;
        s->connected = false;
        s->answer.clear();
        ++inFlight;
        // On a non-blocking socket EINPROGRESS means the connect is pending; its outcome arrives
        // as EPOLLOUT or an error event.
        if (::connect(s->fd, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0 &&
            errno != EINPROGRESS) {
            ++result.refused;
            end(s, false);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.ptr = s;
        // Both directions are watched: EPOLLOUT for connect completion and sending, EPOLLIN for an
        // answer.
        epoll_ctl(epollFd, EPOLL_CTL_ADD, s->fd, &event);
    }

    void handle(Slot* s, std::uint32_t events)
    {
        // Drops events for a slot whose check has already ended.
        if (s->fd < 0) {
            return;
        }
        if (!s->connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            // SO_ERROR holds the result of the pending connect: 0 on success, otherwise the reason
            // it failed.
            getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                ++result.refused;
                end(s, false);
                return;
            }
            s->connected = true;
            if (o.idle) {
                // The start of a query, so that the server takes the connection and holds
                // what came, as it does for a slow client.
                (void)!::send(s->fd, "<s><update>", 11, MSG_NOSIGNAL);
                ++result.held;
                // With no events left, the held connection stays open untouched until run closes
                // it at the deadline.
                epoll_ctl(epollFd, EPOLL_CTL_DEL, s->fd, nullptr);
                return;
            }
        }
        if (s->connected && s->sent < s->query->text.size()) {
            // A partial send advances sent and the rest goes out on the next writable event.
            const ssize_t n = ::send(s->fd, s->query->text.data() + s->sent,
                                     s->query->text.size() - s->sent, MSG_NOSIGNAL);
            if (n > 0) {
                s->sent += size_t(n);
            } else if (errno != EAGAIN) {
                ++result.reset;
                end(s, false);
                return;
            }
            // Once the whole query is out, only reads are watched, so a writable socket stops
            // waking the loop.
            if (s->sent == s->query->text.size()) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = s;
                epoll_ctl(epollFd, EPOLL_CTL_MOD, s->fd, &event);
            }
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buffer[16384];
            // Reads until EAGAIN; a return of 0 means the server closed, which is where the answer
            // ends.
            while (true) {
                const ssize_t n = ::recv(s->fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    s->answer.append(buffer, size_t(n));
                    continue;
                }
                if (n == 0) {
                    finishAnswer(s);
                    return;
                }
                if (errno == EAGAIN) {
                    return;
                }
                // A server that closes without reading the query to its end resets the
                // connection after the answer; the answer still counts when it is whole.
                if (errno == ECONNRESET && !s->answer.empty()) {
                    finishAnswer(s);
                    return;
                }
                ++result.reset;
                end(s, false);
                return;
            }
        }
    }

    // Example: a query with 2 latest and 1 outdated passes with 3 request elements, 2 <latest/>
    // and 1 <link>; with --any-offer, 1 <latest/> and 2 <link> also pass.
    void finishAnswer(Slot* s)
    {
        const Query& q = *s->query;
        const size_t requests = countOf(s->answer, "<request ");
        const size_t latest = countOf(s->answer, "<latest/>");
        const size_t offers = countOf(s->answer, "<link>");
        // An answer must end in "</updates>\n", 11 bytes, to count as whole rather than cut off.
        const bool whole = s->answer.size() >= 11 &&
                           s->answer.compare(s->answer.size() - 11, 11, "</updates>\n") == 0;
        bool good =
            whole && requests == size_t(q.latest + q.outdated) && latest + offers == requests;
        if (good && !o.anyOffer) {
            good = latest == size_t(q.latest) && offers == size_t(q.outdated);
        }
        if (!good) {
            if (result.firstBad.empty()) {
                result.firstBad =
                    s->answer.empty() ? std::string("(nothing)") : s->answer.substr(0, 300);
            }
            ++result.badAnswer;
            end(s, false);
            return;
        }
        // Latency runs from startNs, connect included, in microseconds capped to fit 32 bits.
        result.micros.push_back(
            std::uint32_t(std::min<std::int64_t>((nowNs() - s->startNs) / 1000, 0xffffffff)));
        end(s, true);
    }

    // inFlight drops before start raises it again for the slot's next check, so the count is right
    // even when start declines.
    void end(Slot* s, bool)
    {
        ::close(s->fd);
        s->fd = -1;
        --inFlight;
        start(s);
    }

    // Refers to main's Options, which outlives every runner.
    const Options& o;
    sockaddr_storage target;
    socklen_t targetLength;
    const std::vector<Query>& queries;
    int connections;
    long long budget;
    long long started = 0;
    long long inFlight = 0;
    std::int64_t endNs;
    std::int64_t lastSweep = 0;
    int epollFd = -1;
    std::vector<Slot> slots;
    // Seeded per thread with t+1, so threads draw different sequences that repeat from run to run.
    std::minstd_rand random;
};

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, or stops with usage when none is left.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(("missing value after " + a).c_str());
            }
            return argv[++i];
        };
        if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            // atoi yields 0 for non-numeric text, which the port check below then rejects.
            o.port = std::atoi(value().c_str());
        } else if (a == "--connections") {
            o.connections = std::atoi(value().c_str());
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--max-checks") {
            o.maxChecks = std::atoll(value().c_str());
        } else if (a == "--outdated") {
            o.outdatedPercent = std::atoi(value().c_str());
        } else if (a == "--threads") {
            o.threads = std::atoi(value().c_str());
        } else if (a == "--timeout") {
            o.timeoutMs = std::atoi(value().c_str());
        } else if (a == "--idle") {
            o.idle = true;
        } else if (a == "--any-offer") {
            o.anyOffer = true;
        } else if (a == "--component") {
            o.components.push_back(value());
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (o.port <= 0 || o.port > 65535) {
        usage("--port must be 1 to 65535");
    }
    // Bounded, so that a mistyped figure cannot keep a shared machine busy.
    if (o.connections < 1 || o.connections > 20000 || o.seconds <= 0 || o.seconds > 120 ||
        o.maxChecks < 1 || o.threads < 1 || o.threads > 64 || o.timeoutMs < 1 ||
        o.outdatedPercent < 0 || o.outdatedPercent > 100) {
        usage("connections 1..20000, seconds up to 120, threads 1..64, outdated 0..100");
    }
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    // Only numeric addresses are accepted, with no name lookup; for IPv4 the first byte must be
    // 127.
    if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            usage("only loopback addresses (127.0.0.0/8, ::1) are loaded");
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(std::uint16_t(o.port));
        targetLength = sizeof *v4;
    } else if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            usage("only loopback addresses (127.0.0.0/8, ::1) are loaded");
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(std::uint16_t(o.port));
        targetLength = sizeof *v6;
    } else {
        usage("--host must be a numeric loopback address");
    }

    std::vector<Component> components;
    // Without --component, a single default component is checked.
    if (o.components.empty()) {
        o.components.push_back("velk/core/app/2.0");
    }
    for (const std::string& text : o.components) {
        Component c;
        std::vector<std::string> parts;
        size_t at = 0;
        for (size_t slash; (slash = text.find('/', at)) != std::string::npos; at = slash + 1) {
            parts.push_back(text.substr(at, slash - at));
        }
        parts.push_back(text.substr(at));
        if (parts.size() != 4) {
            usage("--component takes PROJECT/NAME/TYPE/LATEST");
        }
        components.push_back({parts[0], parts[1], parts[2], parts[3]});
    }
    // Eight components already give 2^8 = 256 mixes.
    if (components.size() > 8) {
        usage("at most 8 components");
    }
    // The queries in proportion: each component outdated with the given chance.
    const std::vector<Query> all = makeQueries(components);
    std::vector<Query> weighted;
    for (const Query& q : all) {
        // p is the chance of this mix; at 50 percent with two components each mix has 0.25 and
        // gets 25 copies.
        double p = 1;
        for (int i = 0; i < q.outdated; ++i) {
            p *= o.outdatedPercent / 100.0;
        }
        for (int i = 0; i < q.latest; ++i) {
            p *= 1 - o.outdatedPercent / 100.0;
        }
        // Rounds to the nearest percent, so a mix below 0.5 percent gets no copy.
        for (int k = int(p * 100 + 0.5); k > 0; --k) {
            weighted.push_back(q);
        }
    }
    // Happens when every mix rounds to zero, such as eight components at 50 percent with p about
    // 0.0039 each; the draw is then uniform over all mixes.
    if (weighted.empty()) {
        weighted = all;
    }

    // One descriptor per connection.
    rlimit limit{};
    // Raises the soft limit to the hard one; a failure here is ignored and shows up as refused
    // connections.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::int64_t begin = nowNs();
    // One deadline shared by all threads.
    const std::int64_t endNs = begin + std::int64_t(o.seconds * 1e9);
    std::vector<Runner*> runners;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        // The remainder goes to the first threads: 100 connections over 3 threads give 34, 33 and
        // 33; the budget is split the same way.
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        const long long budget = o.maxChecks / o.threads + (t < o.maxChecks % o.threads ? 1 : 0);
        runners.push_back(
            new Runner(o, target, targetLength, weighted, share, budget, endNs, unsigned(t + 1)));
    }
    for (Runner* r : runners) {
        // Threads start only after every runner exists, and each touches only its own runner until
        // the joins.
        threads.emplace_back([r] { r->run(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = double(nowNs() - begin) / 1e9;

    Result total;
    std::vector<long long> heldCounts;
    for (Runner* r : runners) {
        heldCounts.push_back(r->result.held);
        total.micros.insert(total.micros.end(), r->result.micros.begin(), r->result.micros.end());
        total.refused += r->result.refused;
        total.reset += r->result.reset;
        total.timedOut += r->result.timedOut;
        total.badAnswer += r->result.badAnswer;
        if (total.firstBad.empty()) {
            total.firstBad = r->result.firstBad;
        }
        delete r;
    }
    // Sorted so that a percentile is an index into micros.
    std::sort(total.micros.begin(), total.micros.end());
    const auto at = [&](double q) {
        if (total.micros.empty()) {
            return 0.0;
        }
        // Floors q times the count and clamps to the last entry: with 1000 checks, 0.5 picks index
        // 500 and 0.999 index 999.
        const size_t i = std::min(total.micros.size() - 1, size_t(q * double(total.micros.size())));
        return total.micros[i] / 1000.0;
    };
    const long long failures = total.refused + total.reset + total.timedOut + total.badAnswer;
    // In idle mode no answers are read, so only held and refused connections are reported, and
    // success means none was refused.
    if (o.idle) {
        std::printf(
            "held=%lld refused=%lld\n",
            [&] {
                long long n = 0;
                for (const long long h : heldCounts) {
                    n += h;
                }
                return n;
            }(),
            total.refused);
        return total.refused == 0 ? 0 : 1;
    }
    std::printf("checks=%zu failures=%lld seconds=%.3f rate=%.0f p50_ms=%.3f p99_ms=%.3f "
                "p999_ms=%.3f refused=%lld reset=%lld timed_out=%lld bad_answer=%lld\n",
                total.micros.size(), failures, elapsed, double(total.micros.size()) / elapsed,
                at(0.5), at(0.99), at(0.999), total.refused, total.reset, total.timedOut,
                total.badAnswer);
    if (!total.firstBad.empty()) {
        std::fprintf(stderr, "velk-loadcheck: first bad answer: %s\n", total.firstBad.c_str());
    }
    // Any failure of any kind gives exit status 1.
    return failures == 0 ? 0 : 1;
}
