#pragma once

// A seam before every change that the installer makes to the user's files, so that a test can
// stop the process at exactly the n-th one. The program never sets the hook: then each point
// costs one test of a null pointer.
namespace FaultPoint {

using Hook = void (*)();

// Set by test programs only.
extern Hook hook;

inline void hit()
{
    if (hook != nullptr) {
        hook();
    }
}

} // namespace FaultPoint

// A named seam at a moment where a test must hold a run while it changes the world around it
// (a record read, a path checked but not yet opened). The program never sets the hook.
namespace PausePoint {

using Hook = void (*)(const char* moment);

// Set by test programs only.
extern Hook hook;

inline void reach(const char* moment)
{
    if (hook != nullptr) {
        hook(moment);
    }
}

} // namespace PausePoint
