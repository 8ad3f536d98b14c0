#pragma once

#include "runenvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVector>

#include <memory>
#include <vector>

class QNetworkReply;
class Update;
class VelkUpdatePackage;

// Carries one update run: the update check over TCP, the download over HTTP and the
// installation run with its rollback and fix script. It knows no widget: it talks to the
// user through the prompt of its RunEnvironment and to the windows through its signals.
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
        int answerTotalMs = 60000;  // the whole answer, counted from connecting
        qint64 maxAnswerBytes = 4 * 1024 * 1024;
        int fixScriptMs = 600000; // the client's fix script
    };

    static const char* const defaultServerHost;
    static const quint16 defaultServerPort = 443;

    explicit VelkUpdaterEngine(const RunEnvironment& env);
    ~VelkUpdaterEngine() override;

    void setServer(const QString& host, quint16 port);
    void setLimits(const Limits& limits);

    bool checkUpdates();
    // Takes ownership of a ready list of updates in place of a check; for tools and tests
    // that have no update server.
    void adoptUpdates(const QVector<Update*>& list);
    bool updatesAvailable();
    QVector<Update*> getUpdates() const;
    QString getLog() const;
    bool isInstallSucceeded() const { return installSucceeded; }
    bool isRollbackFailed() const { return rollbackFailed; }
    DownloadState getState() const { return state; }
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

public slots:
    void beginDownload();
    void abortDownload();
    void installUpdates();

private slots:
    // Follow QNetworkReply's signals: finished, readyRead/downloadProgress, metaDataChanged.
    void requestFinished();
    void dataReadProgress();
    void responseHeaderReceived();

private:
    // Download steps.
    void getUpdatesSize();
    void downloadUpdates();
    void getCurUpdate();
    void getNextUpdate();
    void failDownload(const QString& text);
    void failStatus(QNetworkReply* failed);
    void failNetwork(QNetworkReply* failed);
    bool storeAvailable(QNetworkReply* from);
    void reportProgress();
    void stopRequests();
    void discardPartialFile();

    // Installation run steps.
    // The packages made so far (the failed one last) are unwound newest first.
    void failInstall(std::vector<std::unique_ptr<VelkUpdatePackage>>& packages, const QString& name,
                     const QString& errorText);
    bool runFixScript();

    QTcpSocket socket;
    QNetworkAccessManager http;
    QString log;
    QFile file;
    QVector<Update*> updates;
    int curUpdate = 0;
    QString workDir;
    qint64 lastDone = 0;
    qint64 doneBytes = 0;
    qint64 totalBytes = 0;
    QNetworkReply* reply = nullptr; // the request under way; stands in for a request id
    DownloadState state = Idle;
    bool installSucceeded = false;

    RunEnvironment env;
    Limits limits;
    QString serverHost;
    quint16 serverPort = defaultServerPort;
    QTemporaryDir workDirHolder; // private to this run; removed with the engine
    bool rollbackFailed = false;

    // Download bookkeeping.
    QList<QNetworkReply*> sizingReplies; // HEAD requests still under way
    qint64 expectedBytes = -1;           // Content-Length of the GET under way; -1 when unknown
    QByteArray readBuffer;               // one bounded piece between socket and file
    QElapsedTimer speedClock;
    qint64 speedBytes = 0;
    double bytesPerSecond = 0.0;
};

// Deletes every file below path, at every depth, and leaves the directories. A symbolic link
// is deleted as a link and never followed.
void removeDir(const QString& path);
