#pragma once

#include "runenvironment.h"

#include <QString>

class RunLock;

// What a run does before its update check: it takes the lock of the installation (the state
// directories of env whose roots exist) and finishes what an interrupted run left behind: an
// interrupted installation is undone; one that had committed has the client's fix script run
// again (waiting at most fixScriptMs) before its record goes.
namespace StartRecovery {

enum class Outcome {
    Clean,     // nothing was left
    Recovered, // an interrupted update was undone; message says so
    Busy,      // another updater holds the installation; message says so
    Failed     // the recovery could not finish; message names the kept directory
};

Outcome run(const RunEnvironment& env, RunLock& lock, QString* message, int fixScriptMs = 600000);

} // namespace StartRecovery
