#include "velkupdaterengine.h"

#include "installationrun.h"
#include "runlock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void VelkUpdaterEngine::installUpdates()
{
    // The event loop turns while the run goes on, and a second run must not start from it.
    if (installing) {
        return;
    }
    installing = true;
    InstallationRun run(env, workDir, updates, limits.fixScriptMs);
    // The run emits on its worker thread; its signals reach this thread's receivers in order.
    connect(&run, &InstallationRun::installFile, this, &VelkUpdaterEngine::installFile,
            Qt::QueuedConnection);
    connect(&run, &InstallationRun::installProgress, this, &VelkUpdaterEngine::installProgress,
            Qt::QueuedConnection);
    run.runOnWorker();

    log = run.report();
    installSucceeded = run.succeeded();
    rollbackFailed = run.rollbackFailed();
    stoppedBySignal = run.stoppedBySignal();
    emit installFinished();
    removeDir(workDir);

    if (run.retryRequested()) {
        // The new updater must find the installation free; everything of this run is done.
        if (env.lock) {
            env.lock->release();
        }
        if (env.startDetached) {
            // The same arguments the updater was started with, without its own path.
            env.startDetached(env.applicationFilePath, env.arguments.mid(1));
        }
    }
    // Asked for once the run has finished talking to the user: quitting ends every further
    // box at once.
    if (rollbackFailed || stoppedBySignal || run.retryRequested()) {
        env.requestQuit();
    }
    installing = false;
}

void removeDir(const QString& path)
{
    // An empty path would name the current directory.
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo top(QDir::cleanPath(path));
    if (top.isSymLink() || !top.isDir()) {
        return;
    }
    const QDir dir(top.absoluteFilePath());
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link is removed as a link, whatever it points to: following it could empty a
        // directory outside the tree.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
        } else {
            removeDir(entry.absoluteFilePath());
        }
    }
}
