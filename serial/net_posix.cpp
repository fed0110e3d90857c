// Sockets of the network serial transport on POSIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net_socket.h"

namespace net {

namespace {

std::int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int Remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

int ConnectTo(const sockaddr* address, socklen_t length, std::int64_t deadline, int timeoutMs,
              char* why, std::size_t size) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        return -1;
    }
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            std::snprintf(why, size, "%s", std::strerror(errno));
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, Remaining(deadline));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t errorSize = sizeof error;
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 ||
            error != 0) {
            if (ready == 0) {
                std::snprintf(why, size,
                              "no answer from the server within %d s (connection timed out)",
                              timeoutMs / 1000);
            } else {
                std::snprintf(why, size, "%s", std::strerror(ready < 0 ? errno : error));
            }
            close(fd);
            return -1;
        }
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

Socket Connect(const char* host, const char* port, int timeoutMs, char* why, std::size_t size) {
    const std::int64_t deadline = NowMs() + timeoutMs;
    const auto number = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    // Numeric addresses need no resolver (and no allocation).
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(number);
        return ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, deadline, timeoutMs, why,
                         size);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(number);
        return ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, deadline, timeoutMs, why,
                         size);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host, port, &hints, &found);
    if (resolved != 0) {
        std::snprintf(why, size, "%s",
                      resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
        return kNoSocket;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0 && Remaining(deadline) > 0; a = a->ai_next) {
        fd = ConnectTo(a->ai_addr, a->ai_addrlen, deadline, timeoutMs, why, size);
    }
    freeaddrinfo(found);
    return fd;
}

long Recv(Socket s, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(s), buffer, size, MSG_DONTWAIT);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

long Send(Socket s, const void* bytes, std::size_t size) {
    for (;;) {
        const ssize_t sent = send(static_cast<int>(s), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
    }
}

bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

const char* ErrorText() {
    return std::strerror(errno);
}

int Wait(Socket s, int events, int timeoutMs) {
    pollfd p{static_cast<int>(s), 0, 0};
    if (events & kReadable) p.events |= POLLIN;
    if (events & kWritable) p.events |= POLLOUT;
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    return ((p.revents & POLLIN) ? kReadable : 0) | ((p.revents & POLLOUT) ? kWritable : 0) |
           ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? kFailed : 0);
}

bool SetReceiveLowWater(Socket s, int bytes) {
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void ShutdownSend(Socket s) {
    shutdown(static_cast<int>(s), SHUT_WR);
}

void Close(Socket s) {
    close(static_cast<int>(s));
}

}  // namespace net
