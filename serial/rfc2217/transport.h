// Network serial ports (RFC 2217, Telnet COM Port Control) in the port table: a port
// name "rfc2217://HOST:PORT" opens one (rfc2217/url.h), its handle is the connection's
// socket, and its object's session (rfc2217/session.h) does the work. Sockets go
// through net_socket.h, so the same transport serves the POSIX and Windows builds.
#pragma once

#include "port.h"
#include "rfc2217/session.h"
#include "rfc2217/url.h"
#include "serial_os.h"

namespace rfc2217 {

// The transport's table, for the port table's open.
const serial_os::Transport& NetworkPorts();

// Opens url as a network port (any other name fails): OpenPort for this transport only.
serial_os::Handle Open(const char* url, serial_os::PortError* error = nullptr);
// Whether the handle is an open network port.
bool IsHandle(serial_os::Handle port);
// What the server told us (session.h); false for a handle that is not an open network
// port.
bool GetPeerReport(serial_os::Handle port, PeerReport& report);

}  // namespace rfc2217
