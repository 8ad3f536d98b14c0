#pragma once

#include <QByteArray>
#include <QtGlobal>

// One whole exchange, blocking, on 127.0.0.1:port: connect, send request, read the answer to
// the close, as a client makes an update check (or an HTTP request with "Connection: close").
// For threads that work beside an event loop. "connect failed" or "read failed" when it
// could not; a read waits up to ten seconds.
QByteArray rawExchange(quint16 port, const QByteArray& request);
