// Ports that fail side by side: every serial seam operation as a table, and a runner that
// calls them on several ports at once, one thread per port, and checks that each failure
// comes back to its caller with its own port's name and reason, and that the port keeps
// it, whatever the other ports are failing with at the same time. Used with every
// backend: the fake, ptys, network ports, the Win32 double.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serial_os.h"

namespace side_by_side {

// One seam operation on an open port. `keeps`: the port keeps its failure (the
// line-error read's failure is its caller's alone).
struct Call {
    const char* name;
    bool (*run)(serial_os::Handle port, serial_os::PortError& error);
    bool keeps;
};

inline const Call kCalls[] = {
    {"GetLineSettings",
     [](serial_os::Handle h, serial_os::PortError& e) {
         serial_os::LineSettings s;
         return serial_os::GetLineSettings(h, s, &e);
     },
     true},
    {"SetLineSettings",
     [](serial_os::Handle h, serial_os::PortError& e) {
         serial_os::LineSettings s;
         s.baudRate = 230400;
         s.byteSize = 8;
         s.parity = serial_os::kEvenParity;
         return serial_os::SetLineSettings(h, s, &e);
     },
     true},
    {"SetTimeouts",
     [](serial_os::Handle h, serial_os::PortError& e) {
         return serial_os::SetTimeouts(h, serial_os::Timeouts{10, 0, 10, 0, 0}, &e);
     },
     true},
    {"PurgePort",
     [](serial_os::Handle h, serial_os::PortError& e) {
         return serial_os::PurgePort(h, serial_os::kPurgeAll, &e);
     },
     true},
    {"EscapeFunction",
     [](serial_os::Handle h, serial_os::PortError& e) {
         return serial_os::EscapeFunction(h, serial_os::kSetRts, &e);
     },
     true},
    {"GetModemStatus",
     [](serial_os::Handle h, serial_os::PortError& e) {
         std::uint32_t status = 0;
         return serial_os::GetModemStatus(h, status, &e);
     },
     true},
    {"ReadPort",
     [](serial_os::Handle h, serial_os::PortError& e) {
         char byte = 0;
         std::uint32_t read = 0;
         return serial_os::ReadPort(h, &byte, 1, read, &e);
     },
     true},
    {"WritePort",
     [](serial_os::Handle h, serial_os::PortError& e) {
         std::uint32_t written = 0;
         return serial_os::WritePort(h, "U\r", 2, written, &e);
     },
     true},
    {"ClearErrors",
     [](serial_os::Handle h, serial_os::PortError& e) {
         std::uint32_t errors = 0;
         return serial_os::ClearErrors(h, errors, &e);
     },
     false},
    {"WaitEvent",
     [](serial_os::Handle h, serial_os::PortError& e) {
         std::uint32_t mask = 0;
         return serial_os::WaitEvent(h, mask, &e);
     },
     true},
};

inline const Call* Named(const std::string& name) {
    for (const Call& call : kCalls) {
        if (name == call.name) return &call;
    }
    return nullptr;
}

struct Port {
    serial_os::Handle handle = serial_os::kInvalidHandle;  // open, or invalid: opens only
    std::string target;                                     // the port's name as opened
    std::vector<std::string> failing;                       // kCalls that fail on it
    std::function<std::string(const std::string& call)> reason;  // each one's reason
    // A name that fails to open in its own way, tried every round; empty: none.
    std::string openName, openTarget, openReason;
};

// What went wrong on one port, or "".
inline std::string CheckRound(const Port& port) {
    if (!port.openName.empty()) {
        serial_os::PortError error;
        const serial_os::Handle h = serial_os::OpenPort(port.openName.c_str(), &error);
        if (h != serial_os::kInvalidHandle) return port.openName + " opened";
        if (port.openTarget != error.target || port.openReason != error.reason) {
            return "open of " + port.openName + " said '" + error.target + ": " + error.reason +
                   "'";
        }
    }
    for (const std::string& name : port.failing) {
        const Call* call = Named(name);
        if (!call) return "no call " + name;
        serial_os::PortError error;
        if (call->run(port.handle, error)) return name + " succeeded";
        const std::string expected = port.reason(name);
        if (port.target != error.target || expected != error.reason) {
            return name + " said '" + error.target + ": " + error.reason + "', not '" +
                   port.target + ": " + expected + "'";
        }
        serial_os::PortError kept;
        const bool known = serial_os::LastError(port.handle, kept);
        if (call->keeps && (!known || expected != kept.reason || port.target != kept.target)) {
            return name + ": the port kept '" + kept.target + ": " + kept.reason + "'";
        }
    }
    return "";
}

// Runs `rounds` rounds on every port at once, each on a thread of its own; one
// complaint per port, "" for a port that always got its own failures back.
inline std::vector<std::string> Run(const std::vector<Port>& ports, int rounds) {
    std::vector<std::string> wrong(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < rounds && wrong[i].empty(); ++round) {
                const std::string what = CheckRound(ports[i]);
                if (!what.empty()) wrong[i] = "round " + std::to_string(round) + ": " + what;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return wrong;
}

}  // namespace side_by_side
