// The updater's privileged mode with the pause points a test holds it at: when it reaches the
// moment named by VELK_PROBE_PAUSE_AT ("versions-read", "user-file-checked", or "change" for
// its first change to the installation) for the first time, it writes "paused MOMENT" on its
// standard error and waits for a line on its standard input.

#include "faultpoint.h"
#include "privilegedmode.h"
#include "velkstartup.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

QByteArray pauseAt;

void pause(const char* moment)
{
    if (pauseAt.isEmpty() || pauseAt != moment) {
        return;
    }
    pauseAt.clear();
    std::fprintf(stderr, "paused %s\n", moment);
    std::fflush(stderr);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
}

void pauseAtChange()
{
    pause("change");
}

} // namespace

int main(int argc, char** argv)
{
    pauseAt = qgetenv("VELK_PROBE_PAUSE_AT");
    PausePoint::hook = pause;
    FaultPoint::hook = pauseAtChange;
    return PrivilegedMode::run(argc, argv, loadPrivilegedCatalogues);
}
