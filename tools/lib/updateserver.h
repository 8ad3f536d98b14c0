#pragma once

#include "repository.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QTcpServer;

// The reference update server: answers update queries on one TCP port and serves the
// repository's package files over HTTP on another. Everything runs in the thread's event
// loop; connections are handled side by side and each one is deleted when it closes.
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
        int idleMs = 60000;   // a connection that stays silent this long is dropped
        qint64 maxQueryBytes = 1024 * 1024;
    };

    // One component named in a query.
    struct Queried
    {
        QString project;
        QString name;
        QString type;
        QString version;
    };

    struct Counts
    {
        int updates = 0;
        int latest = 0;
        int unknown = 0;
    };

    UpdateServer(const QString& repositoryDir, const QList<RepositoryComponent>& components,
                 QObject* parent = nullptr);
    ~UpdateServer() override;

    bool listen(const Settings& settings, QString* error);
    quint16 queryPort() const;
    quint16 httpPort() const;
    int openConnections() const { return connections.size(); }

    // The query text "<s><update><component project='p' ... /></update></s>", as the
    // client renders it: values in apostrophes and not escaped.
    static bool parseQuery(const QByteArray& text, QList<Queried>* components, QString* error);
    // The answer document: one "request" element per queried component, in query order.
    QByteArray answer(const QList<Queried>& queried, Counts* counts = nullptr) const;
    QString linkFor(const RepositoryComponent& component) const;

    // Where a request target lies in the repository; empty when it names nothing servable.
    // Servable are the packages the descriptions name and, beside each, its ".minisig", its
    // entry index ".index" with its ".index.minisig", and its patch file ".patch".
    QString fileForTarget(const QByteArray& target) const;

signals:
    void logLine(const QString& line);

private:
    friend class QueryConnection;
    friend class HttpConnection;

    void acceptQuery();
    void acceptHttp();
    void track(QObject* connection);
    void log(const QString& line);

    QString repositoryDir;
    QList<RepositoryComponent> components;
    Settings settings;
    QTcpServer* queryServer;
    QTcpServer* httpServer;
    QSet<QObject*> connections;
};
