#pragma once

#include "runenvironment.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

class Journal;
class Update;
class VelkUpdatePackage;

// One installation run: the packages in list order under one journal, the commit (new files
// durable, then the journal marked done), the rollback newest first, the Retry/Abort question
// and the fix script. It knows no widget and needs no event loop: it talks to the user through
// the prompt of its environment and reports progress through its signals, so that it can run
// on a thread of its own.
class InstallationRun : public QObject
{
    Q_OBJECT

public:
    InstallationRun(const RunEnvironment& env, const QString& workDir,
                    const QVector<Update*>& updates, int fixScriptMs);
    ~InstallationRun() override;

    void run();

    bool succeeded() const { return success; }
    bool rollbackFailed() const { return unwindFailed; }
    // Stopped by SIGTERM, SIGINT or SIGHUP, and rolled back.
    bool stoppedBySignal() const { return stopped; }
    // The user answered Retry.
    bool retryRequested() const { return retry; }
    const QString& report() const { return log; }

signals:
    void installFile(const QString& name);
    void installProgress(int done);

private:
    bool lockRoots(QString* errorText);
    bool commit(Journal& journal, QString* errorText);
    void fail(Journal& journal, std::vector<std::unique_ptr<VelkUpdatePackage>>& packages,
              const QString& name, const QString& errorText);
    bool runFixScript();

    RunEnvironment env;
    QString workDir;
    QVector<Update*> updates;
    int fixScriptMs;
    std::shared_ptr<RunLock> lock;
    QString log;
    bool success = false;
    bool unwindFailed = false;
    bool stopped = false;
    bool retry = false;
};
