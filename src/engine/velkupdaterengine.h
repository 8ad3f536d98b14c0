#pragma once

#include "packagedownloader.h"
#include "runenvironment.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <memory>
#include <vector>

class Update;
class UpdateChecker;
class VelkUpdatePackage;

// Carries one update run: the update check over TCP (UpdateChecker), the download over HTTP
// (PackageDownloader) and the installation run with its rollback and fix script. It knows no
// widget: it talks to the user through the prompt of its RunEnvironment and to the windows
// through its signals.
class VelkUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };
    Q_ENUM(DownloadState)

    // Waits and bounds of a run; tests shorten them.
    struct Limits
    {
        int clientMs = 30000;       // the client program printing its query
        int connectMs = 30000;      // connecting to the update server
        int writeMs = 30000;        // writing the query
        int readMs = 30000;         // each wait for more of the answer
        int answerTotalMs = 300000; // the whole answer
        qint64 maxAnswerBytes = 4 * 1024 * 1024;
        int fixScriptMs = 600000; // the client's fix script
    };

    static const char* const defaultServerHost;
    static const quint16 defaultServerPort = 443;

    explicit VelkUpdaterEngine(const RunEnvironment& env);
    ~VelkUpdaterEngine() override;

    void setServer(const QString& host, quint16 port);
    void setLimits(const Limits& limits);
    // Stall, speed, resumption and size rules of the download; tests shorten them.
    void setDownloadLimits(const PackageDownloader::Limits& limits);

    bool checkUpdates();
    // Takes ownership of a ready list of updates in place of a check; for tools and tests
    // that have no update server.
    void adoptUpdates(const QVector<Update*>& list);
    bool updatesAvailable();
    QVector<Update*> getUpdates() const;
    QString getLog() const;
    bool isInstallSucceeded() const { return installSucceeded; }
    bool isRollbackFailed() const { return rollbackFailed; }
    DownloadState getState() const;
    QString getWorkDir() const { return workDir; }
    const RunEnvironment& getEnvironment() const { return env; }

signals:
    void downloadProgress(int done);
    void downloadFile(const QString& name);
    void downloadFinished();
    void installProgress(int done);
    void installFile(const QString& name);
    void installFinished();
    void error(const QString& str);
    // Bytes received and announced over all packages, and the current speed in bytes per
    // second; total is 0 while no size is known.
    void downloadStatus(qint64 received, qint64 total, double bytesPerSecond);
    // The connection of the package name broke or stalled; the download resumes it (try
    // attempt of tries). reason is a short English note for logs.
    void downloadResuming(const QString& name, int attempt, int tries, const QString& reason);
    // True while the update check runs, false when it has ended (before any message).
    void checkActive(bool active);

public slots:
    void beginDownload();
    void abortDownload();
    // After a download error: fetches what is missing, resuming what is already stored.
    void retryDownload();
    void installUpdates();

private:
    // Installation run steps.
    // The packages made so far (the failed one last) are unwound newest first.
    void failInstall(std::vector<std::unique_ptr<VelkUpdatePackage>>& packages, const QString& name,
                     const QString& errorText);
    bool runFixScript();

    QString log;
    QVector<Update*> updates;
    QString workDir;
    bool installSucceeded = false;

    RunEnvironment env;
    Limits limits;
    QString serverHost;
    quint16 serverPort = defaultServerPort;
    QTemporaryDir workDirHolder; // private to this run; removed with the engine
    bool rollbackFailed = false;

    // The last check stays alive with the engine: its connection is closed with it.
    std::unique_ptr<UpdateChecker> checker;
    PackageDownloader downloader;
};

// Deletes every file below path, at every depth, and leaves the directories. A symbolic link
// is deleted as a link and never followed.
void removeDir(const QString& path);
