#pragma once

// Where the time of a run goes, for whoever tunes it: with VELK_TRACE_TIMES set (to anything
// but "0"), every mark writes one line "velk-trace <ms> <what>" to standard error, <ms> being
// milliseconds since the program entered main (the first mark). Without it a mark costs one
// load of a flag.
namespace RunTrace {

void mark(const char* what);

} // namespace RunTrace
