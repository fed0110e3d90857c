// What a platform file gives the port table, as one record: os_posix.cpp (ttys),
// os_win32.cpp (COM ports), and in the tests the fake ports linked in place of them (the
// link then leaves the platform's object out of the serial archive). Each also defines
// the seam's SleepMs and GetLocalTime.
#pragma once

#include <cstddef>

#include "port.h"
#include "port_names.h"

namespace serial_os {
namespace platform {

struct Platform {
    // The transport of every port that is not a network port.
    const Transport& localPorts;
    // The name \\.\COM<n> opens as when the platform has a say: the value of
    // TELVAR_COM<n> when it is set (into storage), else the platform's own name for
    // COMn. Null, with the reason in error, when there is none.
    const char* (*comPortName)(const port_names::ComName& com, const char* name, char* storage,
                               std::size_t size, PortError& error);
    // A port opened, a port closed (Windows asks for 1 ms timer ticks while any is open).
    void (*portOpened)();
    void (*portClosed)();
};

const Platform& Current();

}  // namespace platform
}  // namespace serial_os
