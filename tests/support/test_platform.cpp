// The platform's part of the port table for the tests' own ports (the fake backend,
// the fixed-reply device): names are taken as they are, and nothing is asked of the
// system when ports open and close. Each of them gives its LocalPorts().
#include "platform.h"

namespace serial_os {
namespace platform {

// The tests' ports answer to \\.\COM<n> itself; no environment variable renames it.
const char* ComPortName(const port_names::ComName&, const char* name, char*, std::size_t,
                        PortError&) {
    return name;
}

void PortOpened() {}
void PortClosed() {}

}  // namespace platform
}  // namespace serial_os
