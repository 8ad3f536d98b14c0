#pragma once

#include "proxyresolver.h"
#include "transferpool.h"
#include "updateanswerreader.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

#include <memory>

class Transfer;
class Update;

// One update check, driven by the event loop: asks the client program for its update query,
// sends it to the update server (through the proxy the environment names) and reads the
// answer. Every wait is bounded by a timer; a failure ends the check at once with a text that
// names what failed.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int clientMs = 30000;
        int connectMs = 30000;
        int readMs = 30000;        // each wait for more of the answer
        int answerTotalMs = 60000; // the whole answer, counted from connecting
        qint64 maxAnswerBytes = 4 * 1024 * 1024;
    };

    UpdateChecker(const QString& clientProgram, const QString& host, quint16 port,
                  const Limits& limits, const ProxyResolver& proxies, QObject* parent = nullptr);
    ~UpdateChecker() override;

    // Starts the check; finished() follows (at once when the client cannot be started).
    void start();
    bool isFinished() const { return done; }
    bool succeeded() const { return done && errorText.isEmpty(); }
    // The message for the user when the check failed, empty otherwise.
    QString error() const { return errorText; }
    // The update query sent (or about to be sent) to the server; empty before the client
    // answered.
    const QByteArray& sentQuery() const { return query; }
    // The offered updates of a successful check; the caller owns them.
    QVector<Update*> takeUpdates();

signals:
    void finished(bool ok);

private:
    void clientFailed(QProcess::ProcessError failure);
    void clientFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void clientTimedOut();
    void useClientOutput(const QString& failure);
    void connectToServer();
    void openConnection();
    void tunnelOpened();
    void connected();
    void socketFailed(QAbstractSocket::SocketError failure);
    void readAnswer();
    void answerTimedOut();
    void fail(const QString& text);
    void succeed();
    QString serverName() const;
    QString refusedAnswer(const QString& cause) const;

    QString clientProgram;
    QString host;
    quint16 port;
    Limits limits;
    ProxyResolver proxies;
    QString proxy; // the proxy the stream goes through; empty: direct

    QProcess client;
    QByteArray query;
    QTcpSocket socket;
    // Through a proxy, libcurl opens the tunnel (and answers the proxy's questions for
    // credentials); the socket then carries the stream as on a direct connection.
    TransferPool pool;
    Transfer* tunnel = nullptr;
    UpdateAnswerReader answer;
    QTimer clientTimer;
    QTimer connectTimer;
    QTimer readTimer;
    QTimer totalTimer;
    bool clientDone = false;
    bool clientCutOff = false;
    bool isConnected = false;
    bool anyAnswer = false;
    bool done = false;
    QString errorText;
    QVector<Update*> updates;
};
