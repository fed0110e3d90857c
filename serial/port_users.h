// Who else uses a port. A probe opens a port only when nobody does: opening one sets
// its line settings and raises its lines, which would disturb a program that has it
// open without locking it (a terminal, a getty) or the kernel's console on it.
#pragma once

#include <cstddef>

namespace serial_os {

// Whether another process has the port `name` (as OpenPort takes it) open, or the
// kernel writes its console to it; `why` then says who: "the system console",
// "in use by process 812 (agetty)". False for names it cannot tell about (network
// ports, ports that are not there), and on Windows, where an open port is exclusive.
bool InUseElsewhere(const char* name, char* why, std::size_t size);

}  // namespace serial_os
