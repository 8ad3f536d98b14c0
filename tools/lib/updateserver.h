#pragma once

#include "checkservice.h"
#include "repository.h"
#include "repositorysnapshot.h"
#include "servermetrics.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QFileSystemWatcher;
class QTcpServer;
class QTimer;

// The update server: answers update checks on one TCP port and serves the repository's
// package files, its health and its metrics over HTTP on another. The checks run on worker
// threads of their own (CheckService), each answered from the repository snapshot current
// when its query came; the HTTP side runs in the thread's event loop, each connection deleted
// when it closes. The repository can be read again while checks go on (reload), and the
// server can stop taking checks and finish those it took (drain).
class UpdateServer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 queryPort = 0; // 0 picks a free port
        quint16 httpPort = 0;
        QString linkHost;     // host written into package links; empty: the address
        quint16 linkPort = 0; // port written into package links; 0: the HTTP port
        int idleMs = 60000;   // an HTTP connection silent this long, a check open this long,
                              // is dropped (a check never more than a minute)
        qint64 maxQueryBytes = 128 * 1024;
        int workers = 0;            // check threads, 0: one per core
        int maxConnections = 20000; // check connections open at once
        int accessLogFd = -1;       // one line per check when not -1
    };

    // One component named in a query.
    struct Queried
    {
        QString project;
        QString name;
        QString type;
        QString version;
    };

    using Counts = RepositorySnapshot::Counts;

    UpdateServer(const QString& repositoryDir, const QList<RepositoryComponent>& components,
                 QObject* parent = nullptr);
    ~UpdateServer() override;

    // Binds both ports and starts the check workers.
    bool listen(const Settings& settings, QString* error);
    quint16 queryPort() const;
    quint16 httpPort() const;
    int openConnections() const;
    int workerCount() const;

    // Reads the repository again and, when the whole of it is sound, serves it from the next
    // check on; otherwise keeps serving what it served and says why in error.
    bool reload(QString* error);
    // reload, telling the outcome on logLine.
    bool reloadAndLog();
    // Reloads by itself settleMs after the last change seen in the repository directory (a
    // copy in progress keeps putting it off); a repository still broken then is refused as
    // on any reload.
    void watchRepository(int settleMs);
    // When the repository being served was read, in milliseconds since the epoch.
    qint64 snapshotLoadedAt() const;
    // The health answer turns to "draining" at once; after delayMs no new check is taken, the
    // checks taken are finished, and drained() follows.
    void drain(int delayMs = 0);
    QByteArray metricsText() const;

    // The query text "<s><update><component project='p' ... /></update></s>" read as XML (see
    // CheckQuery).
    static bool parseQuery(const QByteArray& text, QList<Queried>* components, QString* error);
    // The answer document: one "request" element per queried component, in query order.
    QByteArray answer(const QList<Queried>& queried, Counts* counts = nullptr) const;
    QString linkFor(const RepositoryComponent& component) const;

    // Where a request target lies in the repository; empty when it names nothing servable.
    // Servable are the packages the descriptions name and, beside each, its ".minisig", its
    // entry index ".index" with its ".index.minisig", and its patch file ".patch".
    QString fileForTarget(const QByteArray& target) const;

signals:
    // Emitted from the check workers too: connect with an object of the receiving thread.
    void logLine(const QString& line);
    void drained();

private:
    friend class QueryConnection;
    friend class HttpConnection;

    void acceptHttp();
    SnapshotPointer makeSnapshot(const QList<RepositoryComponent>& list);
    void watchDescriptions();
    void track(QObject* connection);
    void log(const QString& line);

    QString repositoryDir;
    QList<RepositoryComponent> components;
    Settings settings;
    SnapshotHolder snapshots;
    ServerMetrics metrics;
    CheckService checks;
    QTcpServer* httpServer;
    QFileSystemWatcher* watcher = nullptr;
    QTimer* settle = nullptr;
    QSet<QObject*> connections;
    bool draining = false;
    std::uint64_t reloads = 0;
    std::uint64_t failedReloads = 0;
};
