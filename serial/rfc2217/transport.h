// Network serial ports (RFC 2217, Telnet COM Port Control) as a transport of the port
// table: a port name "rfc2217://HOST:PORT" (rfc2217/url.h) opens one, its handle is the
// connection's socket, and its object's session (rfc2217/session.h) does the work.
// Sockets go through net_socket.h, so the same transport serves the POSIX and Windows
// builds.
#pragma once

#include "port.h"

namespace rfc2217 {

// The transport's table, for the port table's open.
const serial_os::Transport& NetworkPorts();

}  // namespace rfc2217
