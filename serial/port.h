// The one shape of an open port, for every transport: a per-port object in the port
// table (port_table.cpp) owns its transport's state, and a transport is one table of
// operations over that object. The shared code opens, dispatches and closes; a
// transport only talks to its operating system (or, in the tests, to a fake).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rfc2217/session.h"
#include "serial_os.h"

namespace serial_os {

struct Port;

// What a kind of port does. Every operation works on its port's own state and, when it
// fails, writes the operating system's reason into error.reason at the moment of the
// failure (the port table adds the port's name). `open` gives the handle the port is
// known by from then on, or kInvalidHandle.
struct Transport {
    // Whether a second open of the same name in this process must fail before the
    // transport is asked (a network port; a tty locks itself).
    bool oneOpenPerName;
    Handle (*open)(Port&, const char* name, PortError& error);
    bool (*getLineSettings)(Port&, LineSettings&, PortError&);
    bool (*setLineSettings)(Port&, const LineSettings&, PortError&);
    bool (*setTimeouts)(Port&, const Timeouts&, PortError&);
    bool (*purge)(Port&, std::uint32_t flags, PortError&);
    bool (*escape)(Port&, std::uint32_t function, PortError&);
    bool (*modemStatus)(Port&, std::uint32_t& status, PortError&);
    bool (*read)(Port&, void* data, std::uint32_t length, std::uint32_t& read, PortError&);
    bool (*write)(Port&, const void* data, std::uint32_t length, std::uint32_t& written,
                  PortError&);
    bool (*clearErrors)(Port&, std::uint32_t& errors, PortError&);
    bool (*waitEvent)(Port&, std::uint32_t& eventMask, PortError&);
    bool (*close)(Port&, PortError&);
};

// A driver's line-error counters, as last looked at (a tty's).
struct LineErrorCounts {
    int frame = 0;
    int parity = 0;
    int overrun = 0;
    int brk = 0;
    int bufferOverrun = 0;
};

// What a port of the platform's own (a tty, a COM port, a test's fake) keeps besides
// its handle.
struct LocalState {
    Timeouts timeouts;        // for a transport that makes the read time-outs itself
    bool counted = false;     // the driver keeps line-error counters
    LineErrorCounts seen;     // as they were at the last look
    LineSettings applied;     // as last applied, the driver's own record included
    std::uint8_t lowWater = 0;  // a tty's VMIN in force: the bytes that wake a wait
};

struct Port {
    // The handle, set once the port is ready and cleared before it closes, so a lookup
    // never finds a port half made or a handle reused. The rest of the object belongs
    // to the thread that owns the port.
    std::atomic<Handle> handle{kInvalidHandle};
    Handle id = kInvalidHandle;  // the same, for the transport's own calls
    const Transport* transport = nullptr;
    char name[256] = {};  // as opened
    PortError last;                            // its last failure
    bool failed = false;                       // since it opened
    LocalState local;
    rfc2217::Session session;
    bool claimed = false;  // under the table's lock: an open port or an open under way
};

// The open port behind a handle, or null (for the transports' own helpers).
Port* FindPort(Handle handle);

}  // namespace serial_os
