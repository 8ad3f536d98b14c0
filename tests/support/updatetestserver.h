#pragma once

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// An update server on 127.0.0.1 (ephemeral port) for tests. It runs in a thread of its own
// with its own event loop, because the update check blocks the test's thread in waitFor*
// calls: a server in the same thread would never get to answer.
//
// It records the bytes of the latest connection and answers as its script says: the whole
// answer at once, the answer in pieces with a pause between them, nothing at all, a part of
// it and then a close, or an answer that never ends.
class UpdateTestServer : public QThread
{
    Q_OBJECT

public:
    enum class Behaviour {
        Answer,     // send answer (in pieces if pieceSize > 0), keep the connection open
        Silent,     // accept and read, never send
        CloseEarly, // send answer (normally a part of a document), then close
        Endless,    // send answer, then filler every pieceDelayMs for ever
    };
    enum class Trigger {
        OnConnect,  // start answering as soon as the connection is accepted
        OnQueryEnd, // start once the bytes received end with "</s>"
    };
    struct Script
    {
        Behaviour behaviour = Behaviour::Answer;
        Trigger trigger = Trigger::OnQueryEnd;
        QByteArray answer;
        int pieceSize = 0; // 0: everything in one write
        int pieceDelayMs = 0;
        QByteArray filler = QByteArrayLiteral("<x/>");
    };

    UpdateTestServer();
    ~UpdateTestServer() override;

    // Starts listening; false if no port could be had.
    bool startServer();
    quint16 port() const;

    // Applies to connections accepted from now on.
    void setScript(const Script& script);
    // Shorthand: answer with document, whole or in pieces, once the query has arrived.
    void setAnswer(const QByteArray& document, int pieceSize = 0, int pieceDelayMs = 0);
    // An answer that offers version 2 of the client ("velk", "core", "app") at link.
    static QByteArray offerAt(const QString& link);

    QByteArray receivedQuery() const; // what the latest connection sent so far
    int connectionCount() const;
    int disconnectionCount() const; // connections the client closed or that were closed

protected:
    void run() override;

private:
    mutable QMutex mutex;
    QWaitCondition readyCondition;
    bool ready = false;
    quint16 listenPort = 0;
    Script script;
    QByteArray received;
    int connections = 0;
    int disconnections = 0;
};
