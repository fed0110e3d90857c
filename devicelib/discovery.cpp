// Finding ports and devices: the list of the machine's serial ports.
#include <telvar/telvar.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "library.h"
#include "port_list.h"
#include "port_users.h"

namespace telvar {
namespace {

static_assert(TELVAR_PORT_OTHER == serial_os::ListedPort::kOther &&
                  TELVAR_PORT_UART == serial_os::ListedPort::kUart &&
                  TELVAR_PORT_USB == serial_os::ListedPort::kUsb &&
                  TELVAR_PORT_NETWORK == serial_os::ListedPort::kNetwork,
              "the kinds of ports are the interface's");
static_assert(sizeof TELVAR_PortInfo::Name == sizeof serial_os::ListedPort::name,
              "a name is never cut");

template <std::size_t Size, std::size_t From>
void CopyText(char (&to)[Size], const char (&from)[From]) {
    std::snprintf(to, Size, "%s", from);
}

// Into the caller's record at `index`.
void Deliver(const serial_os::ListedPort& from, int index, void* records) {
    TELVAR_PortInfo& to = static_cast<TELVAR_PortInfo*>(records)[index];
    CopyText(to.Name, from.name);
    CopyText(to.Description, from.description);
    to.Kind = from.kind;
    to.VendorId = from.vendorId;
    to.ProductId = from.productId;
    CopyText(to.SerialNumber, from.serialNumber);
    CopyText(to.Manufacturer, from.manufacturer);
    CopyText(to.Product, from.product);
    CopyText(to.Interface, from.interfaceName);
    CopyText(to.Location, from.location);
    CopyText(to.ById, from.byId);
    CopyText(to.ByPath, from.byPath);
}

}  // namespace
}  // namespace telvar

extern "C" int TELVAR_ListPorts(TELVAR_PortInfo* Ports, int Capacity, int* Count) {
    using namespace telvar;
    if (Count == nullptr || Capacity < 0 || (Ports == nullptr && Capacity > 0)) {
        return kWrongArgument;
    }
    *Count = serial_os::ListPorts("", Capacity, Deliver, Ports);
    return kOk;
}

// --- finding devices ---

namespace telvar {
namespace {

// snprintf into a reason, cut to fit: a reason is for people.
void Say(char* text, std::size_t size, const char* format, ...) TELVAR_PRINTF(3, 4);
void Say(char* text, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, size, format, args);
    va_end(args);
}

// The seam words a port that another program (or another slot, or another client of
// a network server) holds as "in use by another ...".
bool InUse(const serial_os::PortError& error) {
    return std::strstr(error.reason, "in use by another") != nullptr;
}

// What the system said about the slot's port ("/dev/ttyS9: No such file or directory"),
// or else the port's I/O state, after the port's name when one is given.
void SystemReason(unsigned short portNumber, const char* label, char* text, std::size_t size) {
    Slot& slot = g_slots[portNumber];
    serial_os::PortError error = slot.osError;
    serial_os::LastError(slot.port.PortHandle, error);
    if (error.Known()) {
        Say(text, size, "%s: %s", error.target, error.reason);
    } else if (label != nullptr) {
        Say(text, size, "%s: %s", label, slot.port.ErrorMessage());
    } else {
        Say(text, size, "%s", slot.port.ErrorMessage());
    }
}

void NotOpened(unsigned short portNumber, const PortName& port, TELVAR_ProbeResult& result) {
    Trace(portNumber, "TELVAR_ProbePort: Error opening the port as %s\n", port.label);
    // A port that opened but would not take its settings or lines is there all the same.
    const bool there = g_slots[portNumber].port.PortHandle != serial_os::kInvalidHandle;
    if (InUse(g_slots[portNumber].osError)) {
        result.Outcome = TELVAR_PROBE_BUSY;
    } else {
        result.Outcome = there ? TELVAR_PROBE_NO_DEVICE : TELVAR_PROBE_ABSENT;
    }
    result.Status = Store(portNumber, kOpenFailed);
    SystemReason(portNumber, port.label, result.Reason, sizeof result.Reason);
}

// No device: what the lines did when the handshake gave up, or else the system's words.
void NoDevice(unsigned short portNumber, int status, TELVAR_ProbeResult& result) {
    result.Outcome = TELVAR_PROBE_NO_DEVICE;
    result.Status = status;
    if (!DescribeGiveUp(portNumber, result.Reason, sizeof result.Reason)) {
        SystemReason(portNumber, nullptr, result.Reason, sizeof result.Reason);
    }
}

// A device is there only when DSR and DCD are on and CTS follows RTS (the host purge
// drops RTS and waits for CTS to drop, then raises it and waits for CTS). Any other
// port is reported now, not after the repairs of an open.
bool LinesLookLikeADevice(unsigned short portNumber, TELVAR_ProbeResult& result) {
    bool cts = false, dsr = false, ring = false, dcd = false;
    if (!g_slots[portNumber].port.Status(cts, dsr, ring, dcd)) {
        NoDevice(portNumber, Store(portNumber, kStatusFailed), result);
        return false;
    }
    if (!dsr || !dcd) {
        NoteGiveUp(portNumber, kNotConnected, cts, dsr, dcd);
        NoDevice(portNumber, Store(portNumber, kNotConnected), result);
        return false;
    }
    const int status = HostPurge(portNumber);
    if (status == kOk) return true;
    NoDevice(portNumber, status, result);
    return false;
}

void NoAnswer(unsigned short portNumber, int status, const char* what,
              TELVAR_ProbeResult& result) {
    result.Outcome = TELVAR_PROBE_NO_ANSWER;
    result.Status = status;
    char system[sizeof result.Reason] = {};
    serial_os::PortError error = g_slots[portNumber].osError;
    serial_os::LastError(g_slots[portNumber].port.PortHandle, error);
    if (error.Known()) Say(system, sizeof system, " (%s: %s)", error.target, error.reason);
    Say(result.Reason, sizeof result.Reason, "%s: %s%s", what, StatusText(status), system);
}

void Probe(unsigned short portNumber, const PortName& port, TELVAR_ProbeResult& result) {
    Slot& slot = g_slots[portNumber];
    slot.osError = serial_os::PortError();
    // Opening sets a port's line settings and raises its lines: not under another user.
    char user[sizeof result.Reason - 64];
    if (serial_os::InUseElsewhere(port.path, user, sizeof user)) {
        Trace(portNumber, "TELVAR_ProbePort: %s left alone: %s\n", port.label, user);
        result.Outcome = TELVAR_PROBE_BUSY;
        result.Status = Store(portNumber, kOpenFailed);
        Say(result.Reason, sizeof result.Reason, "%s: %s", port.label, user);
        return;
    }
    if (!OpenComPort(slot.port, port.path, &slot.osError)) {
        NotOpened(portNumber, port, result);
        return;
    }
    if (!LinesLookLikeADevice(portNumber, result)) return;
    int status = RepairLoop(portNumber);
    if (status != kOk) {
        if (DescribeGiveUp(portNumber, result.Reason, sizeof result.Reason)) {
            NoDevice(portNumber, status, result);
        } else {
            NoAnswer(portNumber, status, "the lines look like a device's, but none answered",
                     result);
        }
        return;
    }
    DeviceIdentity identity;
    status = ReadIdentity(portNumber, identity);
    if (status != kOk) {
        NoAnswer(portNumber, status, "a device answered, but not with its identity", result);
        return;
    }
    result.Outcome = TELVAR_PROBE_DEVICE;
    result.Status = kOk;
    result.ProductNumber = identity.productNumber;
    result.FirmwareVersion = identity.firmwareVersion;
    Say(result.FirmwareDate, sizeof result.FirmwareDate, "%s", identity.firmwareDate);
    Say(result.ProductId, sizeof result.ProductId, "%s", identity.productId);
}

}  // namespace
}  // namespace telvar

extern "C" int TELVAR_ProbePort(unsigned short PortNumber, const char* PortName,
                                TELVAR_ProbeResult* Result) {
    using namespace telvar;
    if (!InRange(PortNumber)) return kPortOutOfRange;
    Slot& slot = g_slots[PortNumber];
    SlotTurn turn(slot.lock);
    if (Result == nullptr) {
        Trace(PortNumber, "TELVAR_ProbePort: Wrong argument passed to the function: null pointer\n");
        return Store(PortNumber, kWrongArgument);
    }
    *Result = TELVAR_ProbeResult();
    telvar::PortName port;
    const char* why = nullptr;
    if (!ResolvePortName(PortName, port, why)) {
        return RefusePortName(PortNumber, "TELVAR_ProbePort", PortName, why);
    }
    if (slot.port.PortHandle != serial_os::kInvalidHandle) {
        Trace(PortNumber, "TELVAR_ProbePort: the slot's port is open; a probe needs it closed\n");
        return Store(PortNumber, kOpenFailed);
    }
    Probe(PortNumber, port, *Result);
    // The port is left closed, its lines down, its last reason kept. A port whose lines
    // cannot be cleared (a pty) stays open after Close; the probe lets go of it anyway.
    if (slot.port.PortHandle != serial_os::kInvalidHandle) {
        serial_os::LastError(slot.port.PortHandle, slot.osError);
        if (!slot.port.Close()) {
            serial_os::ClosePort(slot.port.PortHandle);
            slot.port.PortHandle = serial_os::kInvalidHandle;
        }
    }
    return kOk;
}
