#pragma once

#include <QString>

// The client's fix script "fix.sh" in its installation directory, run through "sh" with that
// directory as its one argument, after an installation has committed (and again at the next
// start when a run committed but may have died before the script ended).
namespace FixScript {

// Waits for the script at most timeoutMs, then ends it with everything it started. False when
// it could not be started or was stopped; problem then holds a line for the report.
bool run(const QString& appDir, int timeoutMs, QString* problem);

} // namespace FixScript
