#pragma once

#include "runenvironment.h"

// "--undo-last" for an installation for all users: root's side, started through pkexec as for
// an installation, puts back the version it kept of its last installation; this user's updater
// then keeps the versions it took back as skipped and writes the history. Returns the exit
// status; every outcome is told through env's prompt.
int undoThroughAdministrator(const RunEnvironment& env, bool headless);
