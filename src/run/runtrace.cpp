/*
 * Writes timing marks to standard error when VELK_TRACE_TIMES is set. The flag and the zero point
 * are fixed by the first call to state(), a function-local static that C++ initialises once, even
 * across threads.
 */
#include "runtrace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct State
{
    bool on = false;
    double origin = 0;
    State()
    {
        const char* value = std::getenv("VELK_TRACE_TIMES");
        on = value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
        origin = nowMs();
    }
};

State& state()
{
    static State s;
    return s;
}

} // namespace

namespace RunTrace {

void mark(const char* what)
{
    const State& s = state();
    if (!s.on) {
        return;
    }
    // One write per line, so that marks from several threads do not interleave.
    char line[256];
    const int n =
        std::snprintf(line, sizeof line, "velk-trace %.1f %s\n", nowMs() - s.origin, what);
    if (n > 0) {
        // snprintf returns the length it would have written, so a longer line is cut to the buffer
        // less its terminating zero. For example, 300 becomes 255 bytes.
        std::fwrite(line, 1, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1, stderr);
        std::fflush(stderr);
    }
}

} // namespace RunTrace
