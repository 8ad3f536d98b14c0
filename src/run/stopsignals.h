#pragma once

#include <csignal>

// While an object lives, SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C) no longer
// end the process at once: they are noted, and the installation stops at its next safe point
// and rolls back. Outside its life they end the process as before. Not nested.
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static bool requested();
    // The signal that asked for the stop, 0 for none.
    static int signalNumber();

private:
    struct sigaction previous[3];
};
