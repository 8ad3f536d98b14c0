/*
 * Serves scripted answers on a localhost TCP port from a thread of its own. startServer starts the
 * thread and blocks on readyCondition until run has published listenPort and ready; run then
 * accepts connections in its own event loop. Every field the test's thread reads (port, script,
 * received and the counters) is guarded by mutex. Each accepted socket copies the script at that
 * moment and starts answering either at once or once the accumulated bytes end with "</s>".
 * sendNext then writes one piece per timer tick.
 */
#include "updatetestserver.h"

#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

UpdateTestServer::UpdateTestServer() = default;

UpdateTestServer::~UpdateTestServer()
{
    // quit ends the exec loop in run, and wait joins the thread before the members it uses are
    // destroyed.
    quit();
    wait();
}

bool UpdateTestServer::startServer()
{
    start();
    QMutexLocker lock(&mutex);
    while (!ready) {
        readyCondition.wait(&mutex);
    }
    // run sets ready even when listen fails, so this wait ends then too; a port of 0 marks the
    // failure.
    return listenPort != 0;
}

quint16 UpdateTestServer::port() const
{
    QMutexLocker lock(&mutex);
    return listenPort;
}

void UpdateTestServer::setScript(const Script& newScript)
{
    QMutexLocker lock(&mutex);
    script = newScript;
}

void UpdateTestServer::setAnswer(const QByteArray& document, int pieceSize, int pieceDelayMs)
{
    Script s;
    s.answer = document;
    s.pieceSize = pieceSize;
    s.pieceDelayMs = pieceDelayMs;
    setScript(s);
}

QByteArray UpdateTestServer::offerAt(const QString& link)
{
    return "<?xml version=\"1.0\"?><answer><request project=\"velk\" name=\"core\" "
           "type=\"app\"><version>2</version><link>" +
           link.toLatin1() + "</link></request></answer>";
}

QByteArray UpdateTestServer::receivedQuery() const
{
    QMutexLocker lock(&mutex);
    return received;
}

int UpdateTestServer::connectionCount() const
{
    QMutexLocker lock(&mutex);
    return connections;
}

int UpdateTestServer::disconnectionCount() const
{
    QMutexLocker lock(&mutex);
    return disconnections;
}

namespace {

// One accepted connection, living in the server thread.
struct Connection
{
    QTcpSocket* socket = nullptr;
    UpdateTestServer::Script script;
    // The answer split into writes, which sendNext consumes front first.
    QList<QByteArray> pieces;
    bool sending = false;
};

void sendNext(const std::shared_ptr<Connection>& c)
{
    if (c->socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    if (!c->pieces.isEmpty()) {
        c->socket->write(c->pieces.takeFirst());
    } else if (c->script.behaviour == UpdateTestServer::Behaviour::Endless) {
        c->socket->write(c->script.filler);
    } else {
        if (c->script.behaviour == UpdateTestServer::Behaviour::CloseEarly) {
            c->socket->disconnectFromHost();
        }
        return;
    }
    c->socket->flush();
    // With the socket as context the timer is dropped once the socket is deleted; a delay of 0
    // sends the next piece on the next event loop turn.
    QTimer::singleShot(c->script.pieceDelayMs, c->socket, [c] { sendNext(c); });
}

void startSending(const std::shared_ptr<Connection>& c)
{
    // sending keeps a later readyRead, whose buffer may still end with "</s>", from splitting and
    // queueing the answer a second time.
    if (c->sending || c->script.behaviour == UpdateTestServer::Behaviour::Silent) {
        return;
    }
    c->sending = true;
    const QByteArray& answer = c->script.answer;
    if (c->script.pieceSize <= 0) {
        c->pieces.append(answer);
    } else {
        // For a 10-byte answer and pieceSize 4 the pieces are 4, 4 and 2 bytes; an empty answer
        // gives none, and sendNext goes straight to its ending step.
        for (int i = 0; i < answer.size(); i += c->script.pieceSize) {
            c->pieces.append(answer.mid(i, c->script.pieceSize));
        }
    }
    sendNext(c);
}

} // namespace

void UpdateTestServer::run()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port.
    const bool listening = server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    {
        QMutexLocker lock(&mutex);
        listenPort = listening ? server.serverPort() : 0;
        ready = true;
        readyCondition.wakeAll();
    }
    if (!listening) {
        return;
    }

    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
        // The loop takes every pending connection, not just one, on each newConnection signal.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            auto c = std::make_shared<Connection>();
            c->socket = socket;
            {
                QMutexLocker lock(&mutex);
                ++connections;
                // Clearing here means only the latest connection's bytes are kept.
                received.clear();
                c->script = script;
            }
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] {
                const QByteArray data = c->socket->readAll();
                bool queryComplete = false;
                {
                    QMutexLocker lock(&mutex);
                    received.append(data);
                    // The test runs on the whole buffer, so a query split across several reads
                    // still completes.
                    queryComplete = received.endsWith("</s>");
                }
                if (queryComplete && c->script.trigger == Trigger::OnQueryEnd) {
                    startSending(c);
                }
            });
            // deleteLater is used because the socket is still emitting this signal when the
            // handler runs.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                {
                    QMutexLocker lock(&mutex);
                    ++disconnections;
                }
                socket->deleteLater();
            });
            if (c->script.trigger == Trigger::OnConnect) {
                startSending(c);
            }
        }
    });
    exec();
}
