// The port table and the seam's operations, for every platform: one open, one dispatch
// and one close, whatever the transport. A port name decides its transport here, once:
// rfc2217://HOST:PORT is a network port, anything else is the platform's own.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform.h"
#include "port.h"
#include "port_names.h"
#include "port_table.h"
#include "rfc2217/transport.h"
#include "rfc2217/url.h"

namespace serial_os {
namespace {

// The library has eight slots and Ombrel uses one; the rest is room for a host's own
// ports. Every open port of the process, of every transport, has its entry here.
constexpr std::size_t kPortCount = 32;

Port g_ports[kPortCount];
// Taken briefly to claim and release entries, never across a slow step.
std::mutex g_claims;

bool SameName(const char* a, const char* b) {
    // Network addresses are case-blind ("RFC2217://Host:1").
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Copies text, cut to fit.
void Copy(char* to, std::size_t size, const char* from) {
    std::size_t n = 0;
    while (n + 1 < size && from[n] != '\0') ++n;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

void SetTarget(PortError& error, const char* name) {
    Copy(error.target, sizeof error.target, name);
}

// A free entry for `name`, now the caller's, before the open itself, which can take a
// while (a network port connects). Null with the reason in error when there is none.
Port* Claim(const char* name, const Transport& transport, PortError& error) {
    if (std::strlen(name) >= sizeof Port::name) {
        SetReason(error, "the port name is too long");
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_claims);
    Port* free = nullptr;
    for (Port& p : g_ports) {
        if (!p.claimed) {
            if (!free) free = &p;
        } else if (transport.oneOpenPerName && p.transport == &transport &&
                   SameName(p.name, name)) {
            SetReason(error, "in use by another port of this process");
            return nullptr;
        }
    }
    if (!free) {
        SetReason(error, "too many ports open");
        return nullptr;
    }
    free->claimed = true;
    free->transport = &transport;
    Copy(free->name, sizeof free->name, name);
    free->failed = false;
    return free;
}

// The claimed entry is ready: lookups find it by its handle from now on.
void Publish(Port& port, Handle handle) {
    port.id = handle;
    port.handle.store(handle, std::memory_order_release);
}

// Out of lookups before the port closes (a new open may get the same number once it
// has), then free again.
void Release(Port& port) {
    port.handle.store(kInvalidHandle, std::memory_order_release);
    std::lock_guard<std::mutex> hold(g_claims);
    port.id = kInvalidHandle;
    port.transport = nullptr;
    port.claimed = false;
}

// The name a port opens as: \\.\COM<n> as the platform says, anything else itself.
const char* Resolve(const char* name, char* storage, std::size_t size, PortError& error) {
    port_names::ComName com;
    if (!port_names::ParseCom(name, com)) return name;
    return platform::Current().comPortName(com, name, storage, size, error);
}

// A failure of an open port: its name goes with the reason, the port keeps it, and the
// caller gets it when it asked.
void Failed(Port& port, PortError& why, PortError* error, bool keep = true) {
    SetTarget(why, port.name);
    if (keep) {
        port.last = why;
        port.failed = true;
    }
    if (error) *error = why;
}

// Runs an operation of the port's transport; false for a handle that is no open port.
template <typename Op>
bool OnPort(Handle handle, PortError* error, Op op) {
    Port* port = FindPort(handle);
    if (!port) {
        if (error) *error = PortError();
        return false;
    }
    PortError why;
    if (op(*port->transport, *port, why)) return true;
    Failed(*port, why, error);
    return false;
}

}  // namespace

void SetReason(PortError& error, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(error.reason, sizeof error.reason, format, args);
    va_end(args);
}

Port* FindPort(Handle handle) {
    if (handle == kInvalidHandle) return nullptr;
    for (Port& p : g_ports) {
        if (p.handle.load(std::memory_order_acquire) == handle) return &p;
    }
    return nullptr;
}

Handle OpenPortWith(const Transport& transport, const char* name, PortError* error) {
    PortError why;
    SetTarget(why, name);
    Port* port = Claim(name, transport, why);
    const Handle handle = port ? transport.open(*port, name, why) : kInvalidHandle;
    if (handle == kInvalidHandle) {
        if (port) Release(*port);
        if (error) *error = why;
        return kInvalidHandle;
    }
    Publish(*port, handle);
    platform::Current().portOpened();
    return handle;
}

Handle OpenPort(const char* name, PortError* error) {
    if (!name) {
        if (error) *error = PortError();
        return kInvalidHandle;
    }
    PortError why;
    char storage[260];
    const char* resolved = Resolve(name, storage, sizeof storage, why);
    if (!resolved) {
        SetTarget(why, name);
        if (error) *error = why;
        return kInvalidHandle;
    }
    const Transport& transport =
        rfc2217::IsUrl(resolved) ? rfc2217::NetworkPorts() : platform::Current().localPorts;
    return OpenPortWith(transport, resolved, error);
}

bool GetLineSettings(Handle port, LineSettings& settings, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.getLineSettings(p, settings, why);
    });
}

bool SetLineSettings(Handle port, const LineSettings& settings, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.setLineSettings(p, settings, why);
    });
}

bool SetTimeouts(Handle port, const Timeouts& timeouts, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.setTimeouts(p, timeouts, why);
    });
}

bool PurgePort(Handle port, std::uint32_t flags, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.purge(p, flags, why);
    });
}

bool EscapeFunction(Handle port, std::uint32_t function, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.escape(p, function, why);
    });
}

bool GetModemStatus(Handle port, std::uint32_t& status, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.modemStatus(p, status, why);
    });
}

bool ReadPort(Handle port, void* data, std::uint32_t length, std::uint32_t& read,
              PortError* error) {
    read = 0;
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.read(p, data, length, read, why);
    });
}

bool WritePort(Handle port, const void* data, std::uint32_t length, std::uint32_t& written,
               PortError* error) {
    written = 0;
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.write(p, data, length, written, why);
    });
}

bool ClearErrors(Handle port, std::uint32_t& errors, PortError* error) {
    errors = 0;
    Port* p = FindPort(port);
    if (!p) {
        if (error) *error = PortError();
        return false;
    }
    PortError why;
    if (p->transport->clearErrors(*p, errors, why)) return true;
    Failed(*p, why, error, false);
    return false;
}

bool WaitEvent(Handle port, std::uint32_t& eventMask, PortError* error) {
    return OnPort(port, error, [&](const Transport& t, Port& p, PortError& why) {
        return t.waitEvent(p, eventMask, why);
    });
}

bool ClosePort(Handle port, PortError* error) {
    Port* p = FindPort(port);
    if (!p) {
        if (error) *error = PortError();
        return false;
    }
    // Out of lookups before the port closes.
    p->handle.store(kInvalidHandle, std::memory_order_release);
    PortError why;
    const bool closed = p->transport->close(*p, why);
    if (!closed) Failed(*p, why, error, false);
    Release(*p);
    // The caller drops the handle whatever the outcome, so the port counts as closed.
    platform::Current().portClosed();
    return closed;
}

bool LastError(Handle port, PortError& error) {
    const Port* p = FindPort(port);
    if (!p || !p->failed) return false;
    error = p->last;
    return true;
}

}  // namespace serial_os
