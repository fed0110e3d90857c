// The platform's part of the port table for the tests' own ports (the fake backend,
// the fixed-reply device): names are taken as they are, and nothing is asked of the
// system when ports open and close.
#pragma once

#include <cstddef>

#include "platform.h"

namespace test_platform {

// The tests' ports answer to \\.\COM<n> itself; no environment variable renames it.
inline const char* NameAsItIs(const serial_os::port_names::ComName&, const char* name, char*,
                              std::size_t, serial_os::PortError&) {
    return name;
}

inline void Nothing() {}

// The record for a test's local ports.
inline serial_os::platform::Platform With(const serial_os::Transport& ports) {
    return {ports, NameAsItIs, Nothing, Nothing};
}

}  // namespace test_platform
