// TCP sockets for the network serial transport, in the shape of the POSIX calls it
// makes; net_posix.cpp and net_win32.cpp (Winsock) implement them. Every call that can
// fail hands back the system's error code with its result, taken right after the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// A connected socket. kNoSocket is none: -1 here, INVALID_SOCKET on Windows.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Wait's events.
constexpr int kReadable = 1;  // data, or the server closed the connection
constexpr int kWritable = 2;
constexpr int kFailed = 4;  // only reported: the connection failed or hung up, or the
                            // wait itself failed (the next Recv or Send says why)

// What a transfer did: bytes moved (0 from Recv: the server closed the connection), or
// -1 with the system's error code; error kWouldBlock when there was nothing to do now.
struct Transfer {
    long bytes = 0;
    int error = 0;
};
constexpr int kWouldBlock = -1;

// The words for an error code of a Transfer ("Connection reset by peer").
const char* ErrorText(int error, char* text, std::size_t size);

// Connects to HOST (an IPv4 or IPv6 address, or a name for the resolver) and PORT
// within timeoutMs; the socket comes back with Nagle's delay off. On failure kNoSocket
// and the reason in `why` ("Connection refused").
Socket Connect(const char* host, const char* port, int timeoutMs, char* why, std::size_t size);

// Takes what is there now, without waiting.
Transfer Recv(Socket s, void* buffer, std::size_t size);
// Hands over what the system takes now, without waiting; a lost connection never
// raises a signal. With `more`, the system may hold the bytes back for the next send
// (or a moment at most, some 200 ms) so that both go in one segment; where it cannot,
// they go at once.
Transfer Send(Socket s, const void* bytes, std::size_t size, bool more = false);
// Sends at once what an earlier send with `more` left held back.
void Push(Socket s);

// Waits in one call until the socket's receive low-water mark of bytes is there, or
// its receive time-out passed, and takes what is there, up to size: 0 when the server
// closed the connection first, -1 (kWouldBlock) when nothing came in time. Only where
// ReceiveTimeoutStepUs() is not 0.
Transfer RecvWait(Socket s, void* buffer, std::size_t size);
// The step in which the system counts a receive time-out (its clock tick, in
// microseconds): a time-out of n steps ends after n to n + 1 steps. 0 where RecvWait is
// not to be used (Winsock, whose sockets are not to be read again after a time-out).
std::int64_t ReceiveTimeoutStepUs();
// Sets the receive time-out for RecvWait.
bool SetReceiveTimeout(Socket s, std::int64_t microseconds);

// Waits at most timeoutUs (-1: no limit) for any of `events`; the events that
// happened (kFailed among them), 0 when the time ran out.
int Wait(Socket s, int events, std::int64_t timeoutUs);

// Asks that Wait report kReadable, and RecvWait return, only once `bytes` have arrived
// (or the connection ended), so a reply paced byte by byte wakes its reader once. False
// where the system has no such mark (Winsock): every byte then wakes the reader.
bool SetReceiveLowWater(Socket s, int bytes);

void ShutdownSend(Socket s);
// False when the system reports a failure (the descriptor is gone all the same).
bool Close(Socket s, char* why, std::size_t size);

}  // namespace net
