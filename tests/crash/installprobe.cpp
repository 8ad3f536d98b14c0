// The updater's installation, driven as the program drives it (lock, recovery at the start,
// the installation run with its signal handling), over the crash scenario, for tests that
// kill or pause it at a given change to the file system.
//
//   velk-install-probe APP HOME [--recover-only] [--two] [--fail-last]
//
// --two        only the first two packages: one into the installation, one plug-in
// --fail-last  the last package is refused after its files are unpacked: the run rolls back
//
// VELK_PROBE_KILL_AT=n   SIGKILL at the n-th fault point
// VELK_PROBE_PAUSE_AT=n  at the n-th fault point print "paused" and wait for a line on stdin
// Prints "points <n>" (the fault points passed) at the end. Exit status as the program's.
#include "crashscenario.h"
#include "faultpoint.h"
#include "runlock.h"
#include "startrecovery.h"
#include "stopsignals.h"
#include "update.h"
#include "userprompt.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QVector>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace {

long passed = 0;
long killAt = -1;
long pauseAt = -1;

void onFaultPoint()
{
    ++passed;
    if (passed == killAt) {
        ::raise(SIGKILL);
    }
    if (passed == pauseAt) {
        ::write(STDOUT_FILENO, "paused\n", 7);
        // Until a line or the end of input comes, or a stop signal is noted (on whatever
        // thread the kernel delivered it).
        while (!StopSignals::requested()) {
            pollfd in = {STDIN_FILENO, POLLIN, 0};
            if (::poll(&in, 1, 20) > 0) {
                char c;
                (void)::read(STDIN_FILENO, &c, 1);
                break;
            }
        }
    }
}

class StderrPrompt : public UserPrompt
{
public:
    void showMessage(Kind, const QString& title, const QString& text) override
    {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    }
    bool askRetry(const QString& title, const QString& text) override
    {
        std::fprintf(stderr, "%s: %s [Abort/Retry] -> Abort\n", qPrintable(title),
                     qPrintable(text));
        return false;
    }
};

int finish(int status)
{
    std::printf("points %ld\n", passed);
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: velk-install-probe APP HOME [--recover-only]\n");
        return 2;
    }
    killAt = qEnvironmentVariableIntValue("VELK_PROBE_KILL_AT");
    pauseAt = qEnvironmentVariableIntValue("VELK_PROBE_PAUSE_AT");
    FaultPoint::hook = onFaultPoint;

    const QString root = args.at(1);
    StderrPrompt prompt;
    RunEnvironment env;
    env.arguments = {root + "/velk-updater", "-root", root};
    env.applicationDirPath = root;
    env.applicationFilePath = root + "/velk-updater";
    env.homePath = args.at(2);
    env.prompt = &prompt;
    env.quit = [] {};
    env.startDetached = [](const QString&, const QStringList&) { return false; };
    env.handleStopSignals = true;
    env.lock = std::make_shared<RunLock>();

    QString message;
    switch (StartRecovery::run(env, *env.lock, &message)) {
    case StartRecovery::Outcome::Clean:
        break;
    case StartRecovery::Outcome::Recovered:
        std::printf("recovered\n");
        break;
    case StartRecovery::Outcome::Busy:
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return finish(8);
    case StartRecovery::Outcome::Failed:
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return finish(6);
    }
    if (args.contains("--recover-only")) {
        return finish(0);
    }

    VelkUpdaterEngine engine(env);
    QVector<Update*> updates;
    QList<PackageRecipe> recipes = CrashScenario::packages();
    if (args.contains("--two")) {
        recipes = recipes.mid(0, 2);
    }
    if (args.contains("--fail-last")) {
        recipes.last().failAfterEntries();
    }
    for (const PackageRecipe& recipe : std::as_const(recipes)) {
        if (!recipe.writeIntoWorkDir(engine.getWorkDir(), int(updates.size()))) {
            std::fprintf(stderr, "cannot write %s\n", recipe.name.constData());
            return finish(2);
        }
        updates.append(recipe.makeUpdate());
    }
    engine.adoptUpdates(updates);
    engine.installUpdates();
    return finish(engine.isInstallSucceeded() ? 0 : engine.isRollbackFailed() ? 6 : 5);
}
