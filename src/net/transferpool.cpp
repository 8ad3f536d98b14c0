#include "transferpool.h"

#include "transfer.h"

#include <QSocketNotifier>

#include <mutex>

#include <poll.h>

namespace {

const int readRounds = 16;

void initialiseCurl()
{
    // libcurl's global set-up is not thread-safe on every build; once per process is enough.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

TransferPool::TransferPool(QObject* parent) : QObject(parent)
{
    initialiseCurl();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &TransferPool::socketCallback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TransferPool::timerCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Files of one host share a connection; over HTTP/2 they share one session.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

TransferPool::~TransferPool()
{
    // Transfers that outlive the pool are ended here; they never touch it again.
    const QList<QPointer<Transfer>> left = running;
    running.clear();
    for (const QPointer<Transfer>& transfer : left) {
        if (transfer) {
            if (transfer->added) {
                curl_multi_remove_handle(multi, transfer->easy);
                transfer->added = false;
            }
            transfer->release();
            transfer->done = true;
        }
    }
    curl_multi_cleanup(multi);
    for (const Watch& watch : qAsConst(watches)) {
        delete watch.read;
        delete watch.write;
    }
}

bool TransferPool::add(Transfer* transfer, QString* error)
{
    const CURLMcode code = curl_multi_add_handle(multi, transfer->easy);
    if (code != CURLM_OK) {
        *error = QString::fromUtf8(curl_multi_strerror(code));
        return false;
    }
    running.append(transfer);
    return true;
}

void TransferPool::remove(Transfer* transfer)
{
    curl_multi_remove_handle(multi, transfer->easy);
    running.removeAll(transfer);
    running.removeAll(nullptr);
}

void TransferPool::act(curl_socket_t socket, int flags)
{
    int stillRunning = 0;
    ++depth;
    curl_multi_socket_action(multi, socket, flags, &stillRunning);
    --depth;
    if (depth == 0) {
        deliver();
    }
}

void TransferPool::readSocket(curl_socket_t socket)
{
    // libcurl reads one buffer per call. While more is waiting on a fast link, a few more
    // calls go on at once instead of a trip through the event loop each; the bound keeps the
    // windows responsive.
    for (int round = 0; round < readRounds; ++round) {
        act(socket, CURL_CSELECT_IN);
        if (!watches.contains(socket)) {
            return;
        }
        pollfd waiting = {socket, POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) {
            return;
        }
    }
}

void TransferPool::deliver()
{
    // Bytes first, then ends: a transfer's last bytes are reported before it finishes.
    const QList<QPointer<Transfer>> snapshot = running;
    for (const QPointer<Transfer>& transfer : snapshot) {
        if (transfer && transfer->moved && transfer->added) {
            transfer->moved = false;
            emit transfer->progressed();
        }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        Transfer* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        const CURLcode result = message->data.result;
        if (owner == nullptr || !running.contains(owner)) {
            curl_multi_remove_handle(multi, message->easy_handle);
            continue;
        }
        // The message is invalid once its handle leaves the multi handle.
        owner->completed(result);
    }
}

void TransferPool::watchSocket(curl_socket_t socket, int what)
{
    Watch& watch = watches[socket];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && watch.read == nullptr) {
        watch.read = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        connect(watch.read, &QSocketNotifier::activated, this,
                [this, socket] { readSocket(socket); });
    }
    if (wantWrite && watch.write == nullptr) {
        watch.write = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(watch.write, &QSocketNotifier::activated, this,
                [this, socket] { act(socket, CURL_CSELECT_OUT); });
    }
    if (watch.read != nullptr) {
        watch.read->setEnabled(wantRead);
    }
    if (watch.write != nullptr) {
        watch.write->setEnabled(wantWrite);
    }
}

void TransferPool::forgetSocket(curl_socket_t socket)
{
    const auto found = watches.find(socket);
    if (found == watches.end()) {
        return;
    }
    // A notifier may be the one whose signal we are in: it goes once that has returned.
    for (QSocketNotifier* notifier : {found->read, found->write}) {
        if (notifier != nullptr) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    }
    watches.erase(found);
}

int TransferPool::socketCallback(CURL*, curl_socket_t socket, int what, void* pool, void*)
{
    auto* self = static_cast<TransferPool*>(pool);
    if (what == CURL_POLL_REMOVE) {
        self->forgetSocket(socket);
    } else {
        self->watchSocket(socket, what);
    }
    return 0;
}

int TransferPool::timerCallback(CURLM*, long timeoutMs, void* pool)
{
    auto* self = static_cast<TransferPool*>(pool);
    if (timeoutMs < 0) {
        self->timer.stop();
    } else {
        // libcurl asks for the time-out to be acted on from outside its own call.
        self->timer.start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    }
    return 0;
}
