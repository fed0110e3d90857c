// What a platform file gives the shared port code: os_posix.cpp (ttys), os_win32.cpp
// (COM ports), and in the tests the fake backends that are linked in their place. Each
// also defines the seam's SleepMs and GetLocalTime.
#pragma once

#include <cstddef>

#include "port.h"
#include "port_names.h"

namespace serial_os {
namespace platform {

// The transport of every port that is not a network port.
const Transport& LocalPorts();

// The name \\.\COM<n> opens as when the platform has a say: the value of TELVAR_COM<n>
// when it is set (into storage), else the platform's own name for COMn. Null, with the
// reason in error, when there is none.
const char* ComPortName(const port_names::ComName& com, const char* name, char* storage,
                        std::size_t size, PortError& error);

// A port opened, a port closed (Windows asks for 1 ms timer ticks while any is open).
void PortOpened();
void PortClosed();

}  // namespace platform
}  // namespace serial_os
