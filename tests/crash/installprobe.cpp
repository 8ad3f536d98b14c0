// The updater's installation, driven as the program drives it (lock, recovery at the start,
// the installation run with its signal handling), over the crash scenario, for tests that
// kill or pause it at a given change to the file system.
//
//   velk-install-probe APP HOME [--recover-only] [--two] [--fail-last]
//   velk-install-probe APP HOME --download PROJECT:NAME:TYPE:VERSION:LINK...
//
// --two        only the first two packages: one into the installation, one plug-in
// --fail-last  the last package is refused after its files are unpacked: the run rolls back
// --undo       no update: the last one is undone from what was kept of the version before
//              (exit status 0 undone, 1 nothing kept or refused, 5 rolled back, 6 not all
//              put back)
// --download   the packages are downloaded from their links (assembled from their entries
//              where the server offers an index), then installed
//
// VELK_PROBE_KILL_AT=n   SIGKILL at the n-th fault point
// VELK_PROBE_PAUSE_AT=n  at the n-th fault point print "paused" and wait for a line on stdin
// VELK_PROBE_KILL_ON=e   SIGKILL at an event of the download: "underway" (a package is being
//                        assembled from its entries), "assembling" (the first bytes of the
//                        local archive are written), "rebuilt" (the archive is complete) or
//                        "downloaded" (every package is in and verified)
// Prints "underway", "rebuilt <fetched> <whole>", "whole <reason>" and "downloaded" as the
// download goes, "points <n>" (the fault points passed) at the end. Exit status as the
// program's; 7 when the download failed.
#include "crashscenario.h"
#include "faultpoint.h"
#include "runlock.h"
#include "startrecovery.h"
#include "stopsignals.h"
#include "update.h"
#include "userprompt.h"
#include "undorun.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QFile>
#include <QVector>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <thread>

#include <poll.h>
#include <sys/inotify.h>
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

void say(const QByteArray& line)
{
    const QByteArray out = line + '\n';
    (void)::write(STDOUT_FILENO, out.constData(), size_t(out.size()));
}

// Kills the process as soon as a file whose name ends in suffix is written to in dir, from a
// thread of its own: the writer is caught in the middle of its work.
void killOnFirstWrite(const QString& dir, const QByteArray& suffix)
{
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_MODIFY) < 0) {
        std::fprintf(stderr, "cannot watch %s\n", qPrintable(dir));
        std::_Exit(3);
    }
    std::thread([fd, suffix] {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && QByteArray(event->name).endsWith(suffix)) {
                    ::raise(SIGKILL);
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }).detach();
}

// As the program runs an update: the download, and once it is in (verified), the
// installation. Returns the exit status.
int downloadAndInstall(VelkUpdaterEngine& engine, const QStringList& offers)
{
    QVector<Update*> updates;
    for (const QString& offer : offers) {
        const QString link = offer.section(QLatin1Char(':'), 4);
        if (link.isEmpty()) {
            std::fprintf(stderr, "not PROJECT:NAME:TYPE:VERSION:LINK: %s\n", qPrintable(offer));
            qDeleteAll(updates);
            return 2;
        }
        const auto part = [&offer](int i) {
            return offer.section(QLatin1Char(':'), i, i).toStdString();
        };
        updates.append(new Update(part(0), part(1), part(2), part(3), "", "", "", "", "", "",
                                  link.toStdString(), false, 0));
    }
    engine.adoptUpdates(updates);

    const QByteArray killOn = qgetenv("VELK_PROBE_KILL_ON");
    const QString archives = engine.getWorkDir() + QStringLiteral(".archives");
    QObject::connect(&engine, &VelkUpdaterEngine::downloadFile, &engine, [&] {
        say("underway");
        if (killOn == "underway") {
            ::raise(SIGKILL);
        }
        if (killOn == "assembling") {
            killOnFirstWrite(archives, ".rebuilt");
        }
    });
    QObject::connect(&engine, &VelkUpdaterEngine::packageDifferential, &engine,
                     [&](const QString&, qint64 fetched, qint64 whole) {
                         say("rebuilt " + QByteArray::number(fetched) + ' ' +
                             QByteArray::number(whole));
                         if (killOn == "rebuilt") {
                             ::raise(SIGKILL);
                         }
                     });
    QObject::connect(
        &engine, &VelkUpdaterEngine::packageWhole, &engine,
        [](const QString&, const QString& reason) { say("whole " + reason.toUtf8()); });
    int status = -1;
    QObject::connect(&engine, &VelkUpdaterEngine::error, &engine, [&](const QString& text) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        status = 7;
        QCoreApplication::exit();
    });
    QObject::connect(&engine, &VelkUpdaterEngine::downloadFinished, &engine, [&] {
        say("downloaded");
        if (killOn == "downloaded") {
            ::raise(SIGKILL);
        }
        status = 0;
        QCoreApplication::exit();
    });
    engine.beginDownload();
    QCoreApplication::exec();
    if (status != 0) {
        return status < 0 ? 7 : status;
    }
    engine.installUpdates();
    return engine.isInstallSucceeded() ? 0 : engine.isRollbackFailed() ? 6 : 5;
}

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
    env.installationDir = root;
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
    if (args.contains("--undo")) {
        UndoRun undo(env, 60000);
        const UndoRun::Outcome outcome = undo.run();
        std::fprintf(stderr, "%s\n", qPrintable(undo.message()));
        return finish(outcome == UndoRun::Outcome::Undone           ? 0
                      : outcome == UndoRun::Outcome::RolledBack     ? 5
                      : outcome == UndoRun::Outcome::RollbackFailed ? 6
                                                                    : 1);
    }

    VelkUpdaterEngine engine(env);
    const qsizetype download = args.indexOf(QStringLiteral("--download"));
    if (download >= 0) {
        return finish(downloadAndInstall(engine, args.mid(download + 1)));
    }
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
