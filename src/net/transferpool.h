#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

class QSocketNotifier;
class Transfer;

// One libcurl multi handle driven by the event loop of the thread that owns it: libcurl names
// the sockets and the time-out it waits for, socket notifiers and a timer hand the events
// back. Every transfer of a run goes through one pool, so that connections (and HTTP/2
// sessions) are reused from one file to the next. Signals of the transfers are sent only
// after libcurl has returned, never from inside its callbacks, so a receiver may cancel,
// delete or start transfers freely.
class TransferPool : public QObject
{
    Q_OBJECT

public:
    explicit TransferPool(QObject* parent = nullptr);
    ~TransferPool() override;

private:
    friend class Transfer;

    struct Watch
    {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    bool add(Transfer* transfer, QString* error);
    void remove(Transfer* transfer);
    void act(curl_socket_t socket, int flags);
    void readSocket(curl_socket_t socket);
    void deliver();
    void watchSocket(curl_socket_t socket, int what);
    void forgetSocket(curl_socket_t socket);
    static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* pool,
                              void* socketData);
    static int timerCallback(CURLM* multi, long timeoutMs, void* pool);

    CURLM* multi = nullptr;
    QTimer timer;
    QHash<curl_socket_t, Watch> watches;
    QList<QPointer<Transfer>> running;
    int depth = 0; // > 0 while libcurl is inside a call of ours
};
