// Sockets of the network serial transport on Windows (Winsock 2). Winsock starts on
// the first connect, not when the library loads: a host that never opens a network
// port never starts it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net_socket.h"

namespace net {

namespace {

// Starts Winsock once; its error code when it cannot, else 0.
int Startup() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result;
}

SOCKET ToNative(Socket s) {
    return static_cast<SOCKET>(s);
}

// Winsock's reasons in the words the POSIX build uses, so that a report reads the
// same on both; the system's own text for the rest.
struct Word {
    int error;
    const char* text;
};
constexpr Word kWords[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETDOWN, "Network is down"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAHOST_NOT_FOUND, "Name or service not known"},
    {WSANO_DATA, "No address associated with hostname"},
    {WSATRY_AGAIN, "Temporary failure in name resolution"},
    {WSANOTINITIALISED, "Winsock is not started"},
    {WSASYSNOTREADY, "the network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, "Winsock 2.2 is not available"},
};

const char* Text(int error, char* text, std::size_t size) {
    for (const Word& w : kWords) {
        if (w.error == error) {
            std::snprintf(text, size, "%s", w.text);
            return text;
        }
    }
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    if (length == 0) std::snprintf(text, size, "Winsock error %d", error);
    return text;
}

std::int64_t NowMs() {
    return static_cast<std::int64_t>(GetTickCount64());
}

int Remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// select() for one socket: on Windows the sets hold handles, not bit numbers, so any
// socket value fits. A failed connect shows in the exception set.
int Select(SOCKET s, int events, std::int64_t timeoutUs) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (events & kReadable) FD_SET(s, &readable);
    if (events & kWritable) FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Whole milliseconds, rounded up: Winsock's waits go by the system's tick, and a
    // shorter one would return at once and have its caller ask again and again.
    const std::int64_t ms = (timeoutUs + 999) / 1000;
    timeval limit;
    limit.tv_sec = static_cast<long>(ms / 1000);
    limit.tv_usec = static_cast<long>(ms % 1000 * 1000);
    const int ready = select(0, &readable, &writable, &failed, timeoutUs < 0 ? nullptr : &limit);
    if (ready == 0) return 0;
    // A failed wait is left to the next transfer to explain.
    if (ready == SOCKET_ERROR) return kFailed;
    return (FD_ISSET(s, &readable) ? kReadable : 0) | (FD_ISSET(s, &writable) ? kWritable : 0) |
           (FD_ISSET(s, &failed) ? kFailed : 0);
}

SOCKET ConnectTo(const sockaddr* address, int length, std::int64_t deadline, int timeoutMs,
                 char* why, std::size_t size) {
    // Not inherited: a program the host starts must not keep the port's connection.
    const SOCKET s = WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        Text(WSAGetLastError(), why, size);
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        Text(WSAGetLastError(), why, size);
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (connect(s, address, length) != 0) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
            Text(error, why, size);
            closesocket(s);
            return INVALID_SOCKET;
        }
        const int ready = Select(s, kWritable, std::int64_t(Remaining(deadline)) * 1000);
        int failure = 0;
        int failureSize = sizeof failure;
        if (ready == 0 || (ready & kFailed) ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &failureSize) !=
                0 ||
            failure != 0) {
            if (ready == 0) {
                std::snprintf(why, size,
                              "no answer from the server within %d s (connection timed out)",
                              timeoutMs / 1000);
            } else {
                if (failure == 0 &&
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                               &failureSize) != 0) {
                    failure = WSAGetLastError();
                }
                Text(failure != 0 ? failure : WSAECONNREFUSED, why, size);
            }
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    const BOOL on = TRUE;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        Text(WSAGetLastError(), why, size);
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

Socket Connect(const char* host, const char* port, int timeoutMs, char* why, std::size_t size) {
    if (const int failure = Startup()) {
        Text(failure, why, size);
        return kNoSocket;
    }
    const std::int64_t deadline = NowMs() + timeoutMs;
    const auto number = static_cast<u_short>(std::strtoul(port, nullptr, 10));
    // Numeric addresses need no resolver (and no allocation).
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(number);
        const SOCKET s =
            ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, deadline, timeoutMs, why, size);
        return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(number);
        const SOCKET s =
            ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, deadline, timeoutMs, why, size);
        return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host, port, &hints, &found);
    if (resolved != 0) {
        Text(resolved, why, size);
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = found; a && s == INVALID_SOCKET && Remaining(deadline) > 0; a = a->ai_next) {
        s = ConnectTo(a->ai_addr, static_cast<int>(a->ai_addrlen), deadline, timeoutMs, why, size);
    }
    freeaddrinfo(found);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

Transfer Recv(Socket s, void* buffer, std::size_t size) {
    const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int got = recv(ToNative(s), static_cast<char*>(buffer), n, 0);
    if (got != SOCKET_ERROR) return {got, 0};
    const int error = WSAGetLastError();
    return {-1, error == WSAEWOULDBLOCK ? kWouldBlock : error};
}

Transfer Send(Socket s, const void* bytes, std::size_t size, bool) {
    const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int sent = send(ToNative(s), static_cast<const char*>(bytes), n, 0);
    if (sent != SOCKET_ERROR) return {sent, 0};
    const int error = WSAGetLastError();
    return {-1, error == WSAEWOULDBLOCK ? kWouldBlock : error};
}

Transfer RecvWait(Socket, void*, std::size_t) {
    return {-1, kWouldBlock};
}

std::int64_t ReceiveTimeoutStepUs() {
    return 0;
}

bool SetReceiveTimeout(Socket, std::int64_t) {
    return false;
}

const char* ErrorText(int error, char* text, std::size_t size) {
    return Text(error, text, size);
}

int Wait(Socket s, int events, std::int64_t timeoutUs) {
    return Select(ToNative(s), events, timeoutUs);
}

void Push(Socket) {
    // Winsock holds nothing back: every send goes at once.
}

bool SetReceiveLowWater(Socket, int bytes) {
    // Winsock accepts SO_RCVLOWAT but does not honour it: select wakes at the first byte.
    return bytes == 1;
}

void ShutdownSend(Socket s) {
    // A failure leaves nothing to do: the close that follows ends the connection anyway.
    (void)shutdown(ToNative(s), SD_SEND);
}

bool Close(Socket s, char* why, std::size_t size) {
    if (closesocket(ToNative(s)) == 0) return true;
    Text(WSAGetLastError(), why, size);
    return false;
}

}  // namespace net
