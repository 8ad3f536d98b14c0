#include "stopsignals.h"

#include <atomic>
#include <cstring>

namespace {

// Set by the handler on whatever thread the kernel picked, read by the thread that installs:
// a lock-free atomic is both safe in a signal handler and seen across threads.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be lock-free");
const int handled[3] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void noteStop(int signal)
{
    stopSignal = signal;
}

} // namespace

StopSignals::StopSignals()
{
    stopSignal = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress returns, so that the stop is seen soon.
    action.sa_flags = 0;
    for (int i = 0; i < 3; ++i) {
        sigaction(handled[i], &action, &previous[i]);
    }
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 3; ++i) {
        sigaction(handled[i], &previous[i], nullptr);
    }
}

bool StopSignals::requested()
{
    return stopSignal != 0;
}

int StopSignals::signalNumber()
{
    return stopSignal;
}
