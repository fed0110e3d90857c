/*
 * Opens and inspects network ports in the shared port table. A port is a network one when its
 * transport is the NetworkPorts() object itself, compared by address.
 */
#include "rfc2217/ports.h"

#include "port.h"
#include "port_table.h"
#include "rfc2217/transport.h"

namespace rfc2217 {

using serial_os::Handle;
using serial_os::Port;
using serial_os::PortError;

Handle Open(const char* url, PortError* error) {
    // A non-address is refused before any table entry exists, and the error is reset so this
    // reason stands alone.
    if (!IsUrl(url)) {
        if (error) {
            *error = PortError();
            serial_os::SetReason(*error, "not an address of the form rfc2217://HOST:PORT");
        }
        return serial_os::kInvalidHandle;
    }
    return serial_os::OpenPortWith(NetworkPorts(), url, error);
}

bool IsHandle(Handle port) {
    const Port* p = serial_os::FindPort(port);
    return p && p->transport == &NetworkPorts();
}

bool GetPeerReport(Handle port, PeerReport& report) {
    const Port* p = serial_os::FindPort(port);
    if (!p || p->transport != &NetworkPorts()) return false;
    report = p->session.Report();
    return true;
}

}  // namespace rfc2217
