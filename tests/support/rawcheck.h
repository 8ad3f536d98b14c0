#pragma once

#include <QByteArray>
#include <QtGlobal>

// One whole update check as a client makes it, blocking, on 127.0.0.1:port: connect, send
// the query, read the answer to the close. For threads that check beside an event loop.
// "connect failed" or "read failed" when it could not; a read waits up to ten seconds.
QByteArray rawCheck(quint16 port, const QByteArray& query);
