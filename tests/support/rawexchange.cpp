/*
 * Does one blocking TCP round trip to the loopback address using plain sockets, so it needs no Qt
 * event loop.
 */
#include "rawexchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

QByteArray rawExchange(quint16 port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "connect failed";
    }
    // SO_RCVTIMEO makes recv return -1 after 10 s without data, which ends the loop as "read
    // failed".
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[4096];
        ssize_t n;
        // Reads until the peer closes, when recv returns 0, or until an error.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, int(n));
        }
        if (n < 0) {
            answer = "read failed";
        }
    } else {
        answer = "connect failed";
    }
    ::close(fd);
    return answer;
}
