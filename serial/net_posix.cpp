// Sockets of the network serial transport on POSIX. A connected socket is in blocking
// mode: every call that must not wait says so, and RecvWait waits in the kernel.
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
        int error = 0;
        do {
            ready = poll(&p, 1, Remaining(deadline));
            error = ready < 0 ? errno : 0;
        } while (ready < 0 && error == EINTR);
        socklen_t errorSize = sizeof error;
        if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0) {
            error = errno;
        }
        if (ready <= 0 || error != 0) {
            if (ready == 0) {
                std::snprintf(why, size,
                              "no answer from the server within %d s (connection timed out)",
                              timeoutMs / 1000);
            } else {
                std::snprintf(why, size, "%s", std::strerror(error));
            }
            close(fd);
            return -1;
        }
    }
    // Nagle's delay off: a command goes out at once. Blocking from now on: every call
    // that must not wait says so (MSG_DONTWAIT), and RecvWait waits in the kernel.
    const int on = 1;
    const int flags = fcntl(fd, F_GETFL);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        close(fd);
        return -1;
    }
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

Transfer Recv(Socket s, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(s), buffer, size, MSG_DONTWAIT);
        if (got >= 0) return {static_cast<long>(got), 0};
        const int error = errno;
        if (error == EINTR) continue;
        return {-1, error == EAGAIN || error == EWOULDBLOCK ? kWouldBlock : error};
    }
}

Transfer Send(Socket s, const void* bytes, std::size_t size, bool more) {
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    for (;;) {
        const ssize_t sent = send(static_cast<int>(s), bytes, size, flags);
        if (sent >= 0) return {static_cast<long>(sent), 0};
        const int error = errno;
        if (error == EINTR) continue;
        return {-1, error == EAGAIN || error == EWOULDBLOCK ? kWouldBlock : error};
    }
}

Transfer RecvWait(Socket s, void* buffer, std::size_t size) {
    const ssize_t got = recv(static_cast<int>(s), buffer, size, 0);
    if (got >= 0) return {static_cast<long>(got), 0};
    const int error = errno;
    // A signal or the time-out with nothing: the caller waits on in its own way.
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return {-1, kWouldBlock};
    return {-1, error};
}

std::int64_t ReceiveTimeoutStepUs() {
    // The kernel counts a socket's receive time-out in clock ticks; the coarse clocks
    // tick with them.
    static const std::int64_t step = [] {
        timespec resolution{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return std::int64_t(0);
        return std::int64_t(resolution.tv_sec) * 1000000 + (resolution.tv_nsec + 999) / 1000;
    }();
    return step;
}

bool SetReceiveTimeout(Socket s, std::int64_t microseconds) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(microseconds / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

const char* ErrorText(int error, char* text, std::size_t size) {
    std::snprintf(text, size, "%s", std::strerror(error));
    return text;
}

int Wait(Socket s, int events, std::int64_t timeoutUs) {
    pollfd p{static_cast<int>(s), 0, 0};
    if (events & kReadable) p.events |= POLLIN;
    if (events & kWritable) p.events |= POLLOUT;
    // ppoll: a read's time-out is counted to the microsecond, not in whole milliseconds.
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    limit.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    const int ready = ppoll(&p, 1, timeoutUs < 0 ? nullptr : &limit, nullptr);
    if (ready == 0) return 0;
    // A failed wait (other than a signal) is left to the next transfer to explain.
    if (ready < 0) return errno == EINTR ? 0 : kFailed;
    return ((p.revents & POLLIN) ? kReadable : 0) | ((p.revents & POLLOUT) ? kWritable : 0) |
           ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? kFailed : 0);
}

void Push(Socket s) {
    // Setting TCP_NODELAY (again) sends the frames held back by MSG_MORE; a failure
    // leaves them to go within the system's own bound.
    const int on = 1;
    (void)setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SetReceiveLowWater(Socket s, int bytes) {
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void ShutdownSend(Socket s) {
    // A failure leaves nothing to do: the close that follows ends the connection anyway.
    (void)shutdown(static_cast<int>(s), SHUT_WR);
}

bool Close(Socket s, char* why, std::size_t size) {
    if (close(static_cast<int>(s)) == 0) return true;
    const int error = errno;
    // After EINTR the descriptor is gone on Linux all the same.
    if (error == EINTR) return true;
    std::snprintf(why, size, "%s", std::strerror(error));
    return false;
}

}  // namespace net
