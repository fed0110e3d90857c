// The network ports of the port table, as the tests and diagnostics see them.
#pragma once

#include "rfc2217/session.h"
#include "rfc2217/url.h"
#include "serial_os.h"

namespace rfc2217 {

// Opens url as a network port (any other name fails): OpenPort for this transport only.
serial_os::Handle Open(const char* url, serial_os::PortError* error = nullptr);
// Whether the handle is an open network port.
bool IsHandle(serial_os::Handle port);
// What the server told us (session.h); false for a handle that is not an open network
// port.
bool GetPeerReport(serial_os::Handle port, PeerReport& report);

}  // namespace rfc2217
