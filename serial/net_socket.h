// TCP sockets for the network serial transport, in the shape of the POSIX calls it
// makes; net_posix.cpp and net_win32.cpp (Winsock) implement them. Sockets are
// non-blocking: Recv and Send take what is there now and never wait, Wait alone waits.
// Failures leave their reason on the calling thread (ErrorText), as errno does.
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
constexpr int kFailed = 4;  // only reported: the connection failed or hung up

// Connects to HOST (an IPv4 or IPv6 address, or a name for the resolver) and PORT
// within timeoutMs; the socket comes back non-blocking, with Nagle's delay off. On
// failure kNoSocket and the reason in `why` ("Connection refused").
Socket Connect(const char* host, const char* port, int timeoutMs, char* why, std::size_t size);

// Bytes received, 0 when the server closed the connection, -1 on a failure.
long Recv(Socket s, void* buffer, std::size_t size);
// Bytes the system took, -1 on a failure; a lost connection never raises a signal.
long Send(Socket s, const void* bytes, std::size_t size);
// Whether the last failed Recv or Send on this thread only found nothing to do now.
bool WouldBlock();
// The last failure on this thread, in words.
const char* ErrorText();

// Waits at most timeoutMs (-1: no limit) for any of `events`; the events that
// happened (kFailed among them), 0 when the time ran out.
int Wait(Socket s, int events, int timeoutMs);

// Asks that Wait report kReadable only once `bytes` have arrived (or the connection
// ended), so a reply paced byte by byte wakes its reader once. False where the system
// has no such mark (Winsock): every byte then wakes the reader, as without it.
bool SetReceiveLowWater(Socket s, int bytes);

void ShutdownSend(Socket s);
void Close(Socket s);

}  // namespace net
