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
