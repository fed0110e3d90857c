/*
 * Connects the port table's network transport to each port object's Session: every slot of the
 * table forwards the port table's call to the matching Session method and returns its result, with
 * outputs and error passed straight through. Opening resets the session to a fresh value before
 * connecting, and the connected socket becomes the port's handle.
 */
#include "rfc2217/transport.h"

#include "rfc2217/session.h"

namespace rfc2217 {

namespace {

using serial_os::Handle;
using serial_os::Port;
using serial_os::PortError;

Handle OpenNetwork(Port& port, const char* url, PortError& error) {
    // Resetting first means no buffers, counters or failure from an earlier connection on this
    // port carry into the new one.
    port.session = Session();
    const net::Socket socket = port.session.Open(url, error);
    // A failed Open yields net::kNoSocket, which becomes kInvalidHandle; otherwise the socket
    // value itself is the handle.
    return socket == net::kNoSocket ? serial_os::kInvalidHandle : static_cast<Handle>(socket);
}

const serial_os::Transport kNetwork = {
    true,  // one user per port, as with a local one
    OpenNetwork,
    [](Port& p, serial_os::LineSettings& s, PortError& e) { return p.session.GetLineSettings(s, e); },
    [](Port& p, const serial_os::LineSettings& s, PortError& e) {
        return p.session.SetLineSettings(s, e);
    },
    [](Port& p, const serial_os::Timeouts& t, PortError&) { return p.session.SetTimeouts(t); },
    [](Port& p, std::uint32_t flags, PortError& e) { return p.session.Purge(flags, e); },
    [](Port& p, std::uint32_t function, PortError& e) {
        return p.session.EscapeFunction(function, e);
    },
    [](Port& p, std::uint32_t& status, PortError& e) { return p.session.GetModemStatus(status, e); },
    [](Port& p, void* data, std::uint32_t length, std::uint32_t& read, PortError& e) {
        return p.session.Read(data, length, read, e);
    },
    [](Port& p, const void* data, std::uint32_t length, std::uint32_t& written, PortError& e) {
        return p.session.Write(data, length, written, e);
    },
    [](Port& p, std::uint32_t& errors, PortError& e) { return p.session.ClearErrors(errors, e); },
    [](Port& p, std::uint32_t& mask, PortError& e) { return p.session.WaitEvent(mask, e); },
    [](Port& p, PortError& e) { return p.session.Close(e); },
};

}  // namespace

const serial_os::Transport& NetworkPorts() {
    return kNetwork;
}

}  // namespace rfc2217
