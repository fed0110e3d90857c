// Windows backend of the serial seam. A port name \\.\COM<n> resolves when it opens: to
// the value of TELVAR_COM<n> if set, else to itself. An rfc2217:// name is a network
// port of the rfc2217 transport (over Winsock); anything else is a COM port, whose
// operations are the Win32 calls of the same meaning, synchronous, on the handle
// CreateFileA gave.
//
// Each open port has an entry in one port table, which carries the operations table of
// its transport, chosen when the port opens; every call goes through it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "port_errors.h"
#include "port_names.h"
#include "port_table.h"
#include "rfc2217_transport.h"
#include "serial_os.h"

namespace serial_os {
namespace {

static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB must fit the native record");
static_assert(alignof(DCB) <= 8, "the native record is 8-byte aligned");

HANDLE ToNative(Handle port) {
    return reinterpret_cast<HANDLE>(port);
}

// The handshake waits poll in 1 ms sleeps; at the default 15.6 ms timer tick each of
// them would last a whole tick. Ask for 1 ms ticks while any port is open.
std::atomic<int> openPorts{0};

void PortOpened() {
    if (openPorts.fetch_add(1) == 0) timeBeginPeriod(1);
}

void PortClosed() {
    int count = openPorts.load();
    while (count > 0 && !openPorts.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) timeEndPeriod(1);
}

// GetLastError in words, without the trailing period and line end; a port that
// another program holds reads as such (Windows says only "Access is denied").
void SystemText(DWORD error, char* text, DWORD size) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        std::snprintf(text, size, "in use by another process (error %lu)", error);
        return;
    }
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, size, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    if (length == 0) std::snprintf(text, size, "error %lu", error);
}

// A failed call keeps its GetLastError in the seam's error details.
bool Checked(Handle port, BOOL ok) {
    if (ok) return true;
    char text[160];
    SystemText(GetLastError(), text, sizeof text);
    port_errors::Failed(port, text);
    return false;
}

// The COM port's side of the table: the Win32 calls. A failure keeps its
// GetLastError in the seam's error details itself (Checked).

// Opens a COM port; the invalid handle with the reason in `reason` when it fails.
Handle ComOpen(const char* path, char* reason, std::size_t size) {
    HANDLE port = CreateFileA(path, kReadWriteAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        SystemText(GetLastError(), reason, static_cast<DWORD>(size));
        return kInvalidHandle;
    }
    return reinterpret_cast<Handle>(port);
}

bool ComGetLineSettings(Handle port, LineSettings& settings) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!Checked(port, GetCommState(ToNative(port), &dcb))) return false;
    std::memcpy(settings.native, &dcb, sizeof dcb);
    settings.baudRate = dcb.BaudRate;
    settings.byteSize = dcb.ByteSize;
    settings.parity = dcb.Parity;
    settings.stopBits = dcb.StopBits;
    settings.parityCheck = dcb.fParity != 0;
    settings.outxCtsFlow = dcb.fOutxCtsFlow != 0;
    settings.outxDsrFlow = dcb.fOutxDsrFlow != 0;
    settings.dtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
    settings.dsrSensitivity = dcb.fDsrSensitivity != 0;
    settings.txContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    settings.outX = dcb.fOutX != 0;
    settings.inX = dcb.fInX != 0;
    settings.errorChar = dcb.fErrorChar != 0;
    settings.discardNull = dcb.fNull != 0;
    settings.rtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
    settings.abortOnError = dcb.fAbortOnError != 0;
    settings.eventChar = dcb.EvtChar;
    return true;
}

bool ComSetLineSettings(Handle port, const LineSettings& settings) {
    // Start from the record the driver reported: fields we do not set stay as read.
    DCB dcb;
    std::memcpy(&dcb, settings.native, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.byteSize;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    dcb.fParity = settings.parityCheck;
    dcb.fOutxCtsFlow = settings.outxCtsFlow;
    dcb.fOutxDsrFlow = settings.outxDsrFlow;
    dcb.fDtrControl = settings.dtrControl & 0x3u;
    dcb.fDsrSensitivity = settings.dsrSensitivity;
    dcb.fTXContinueOnXoff = settings.txContinueOnXoff;
    dcb.fOutX = settings.outX;
    dcb.fInX = settings.inX;
    dcb.fErrorChar = settings.errorChar;
    dcb.fNull = settings.discardNull;
    dcb.fRtsControl = settings.rtsControl & 0x3u;
    dcb.fAbortOnError = settings.abortOnError;
    dcb.EvtChar = settings.eventChar;
    return Checked(port, SetCommState(ToNative(port), &dcb));
}

bool ComSetTimeouts(Handle port, const Timeouts& timeouts) {
    COMMTIMEOUTS native;
    native.ReadIntervalTimeout = timeouts.readInterval;
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return Checked(port, SetCommTimeouts(ToNative(port), &native));
}

bool ComPurge(Handle port, std::uint32_t flags) {
    return Checked(port, PurgeComm(ToNative(port), flags));
}

bool ComEscape(Handle port, std::uint32_t function) {
    return Checked(port, EscapeCommFunction(ToNative(port), function));
}

bool ComModemStatus(Handle port, std::uint32_t& status) {
    DWORD word = 0;
    if (!Checked(port, GetCommModemStatus(ToNative(port), &word))) return false;
    status = word;
    return true;
}

bool ComRead(Handle port, void* data, std::uint32_t length, std::uint32_t& read) {
    DWORD count = 0;
    const BOOL ok = ::ReadFile(ToNative(port), data, length, &count, nullptr);
    read = count;
    return Checked(port, ok);
}

bool ComWrite(Handle port, const void* data, std::uint32_t length, std::uint32_t& written) {
    DWORD count = 0;
    const BOOL ok = ::WriteFile(ToNative(port), data, length, &count, nullptr);
    written = count;
    return Checked(port, ok);
}

bool ComClearErrors(Handle port, std::uint32_t& errors) {
    DWORD flags = 0;
    const BOOL ok = ClearCommError(ToNative(port), &flags, nullptr);
    errors = flags;
    return ok != FALSE;
}

bool ComWaitEvent(Handle port, std::uint32_t& eventMask) {
    DWORD mask = 0;
    if (!Checked(port, WaitCommEvent(ToNative(port), &mask, nullptr))) return false;
    eventMask = mask;
    return true;
}

bool ComClose(Handle port) {
    return CloseHandle(ToNative(port)) != FALSE;
}

// What a port does, one table per transport. `failure` gives the reason for a failed
// operation, in words, for transports whose operations do not keep it themselves.
struct PortOps {
    bool (*getLineSettings)(Handle, LineSettings&);
    bool (*setLineSettings)(Handle, const LineSettings&);
    bool (*setTimeouts)(Handle, const Timeouts&);
    bool (*purge)(Handle, std::uint32_t flags);
    bool (*escape)(Handle, std::uint32_t function);
    bool (*modemStatus)(Handle, std::uint32_t& status);
    bool (*read)(Handle, void* data, std::uint32_t length, std::uint32_t& read);
    bool (*write)(Handle, const void* data, std::uint32_t length, std::uint32_t& written);
    bool (*clearErrors)(Handle, std::uint32_t& errors);
    bool (*waitEvent)(Handle, std::uint32_t& eventMask);
    bool (*close)(Handle);
    const char* (*failure)(Handle);
};

const PortOps kComOps = {
    ComGetLineSettings, ComSetLineSettings, ComSetTimeouts, ComPurge,
    ComEscape,          ComModemStatus,     ComRead,        ComWrite,
    ComClearErrors,     ComWaitEvent,       ComClose,       nullptr,
};

// A network port; its handle is the connection's socket. A failure's reason is the
// connection's account of it ("connection lost (...)").
const PortOps kNetOps = {
    rfc2217::GetLineSettings, rfc2217::SetLineSettings, rfc2217::SetTimeouts, rfc2217::Purge,
    rfc2217::EscapeFunction,  rfc2217::GetModemStatus,  rfc2217::Read,        rfc2217::Write,
    rfc2217::ClearErrors,     rfc2217::WaitEvent,       rfc2217::Close,       rfc2217::Failure,
};

// Each open port's entry: its handle and its transport's table.
struct NoState {};
using Ports = PortTable<PortOps, NoState, 48>;  // 32 COM ports and 16 network ports at most
using Port = Ports::Port;
Ports g_ports;

// The name to open: the value of TELVAR_COM<n> for \\.\COM<n> when it is set (from
// the process's environment, so a host may set it before the open), else the name;
// null when the value does not fit.
const char* Resolve(const char* name, char* storage, DWORD size) {
    port_names::ComName com;
    if (!port_names::ParseCom(name, com)) return name;
    const DWORD length = GetEnvironmentVariableA(com.variable, storage, size);
    if (length >= size) return nullptr;
    return length > 0 ? storage : name;
}

// Runs an operation of the port's own table; false for a handle that is no open port.
template <typename Op>
bool OnPort(Handle handle, Op op) {
    Port* port = g_ports.Find(handle);
    if (!port) return false;
    if (op(*port->ops)) return true;
    if (port->ops->failure) port_errors::Failed(handle, port->ops->failure(handle));
    return false;
}

}  // namespace

Handle OpenPort(const char* path) {
    if (!path) return kInvalidHandle;
    port_errors::Opening(path);
    char storage[260];
    const char* name = Resolve(path, storage, sizeof storage);
    if (!name) {
        port_errors::OpenFailed(path, path, "its TELVAR_COM variable is too long");
        return kInvalidHandle;
    }
    // The entry is ours before the open, which can take a while.
    Port* port = g_ports.Claim();
    char reason[160] = "too many ports open";
    Handle handle = kInvalidHandle;
    if (port && rfc2217::IsUrl(name)) {
        handle = rfc2217::Open(name);
        if (handle == kInvalidHandle) {
            std::snprintf(reason, sizeof reason, "%s", rfc2217::OpenFailure());
        } else {
            port->ops = &kNetOps;
        }
    } else if (port) {
        handle = ComOpen(name, reason, sizeof reason);
        port->ops = &kComOps;
    }
    if (handle == kInvalidHandle) {
        if (port) g_ports.Release(*port);
        port_errors::OpenFailed(path, name, reason);
        return kInvalidHandle;
    }
    PortOpened();
    Ports::Publish(*port, handle);
    port_errors::Opened(path, name, handle);
    return handle;
}

bool GetLineSettings(Handle port, LineSettings& settings) {
    return OnPort(port, [&](const PortOps& o) { return o.getLineSettings(port, settings); });
}

bool SetLineSettings(Handle port, const LineSettings& settings) {
    return OnPort(port, [&](const PortOps& o) { return o.setLineSettings(port, settings); });
}

bool SetTimeouts(Handle port, const Timeouts& timeouts) {
    return OnPort(port, [&](const PortOps& o) { return o.setTimeouts(port, timeouts); });
}

bool PurgePort(Handle port, std::uint32_t flags) {
    return OnPort(port, [&](const PortOps& o) { return o.purge(port, flags); });
}

bool EscapeFunction(Handle port, std::uint32_t function) {
    return OnPort(port, [&](const PortOps& o) { return o.escape(port, function); });
}

bool GetModemStatus(Handle port, std::uint32_t& status) {
    return OnPort(port, [&](const PortOps& o) { return o.modemStatus(port, status); });
}

bool ReadPort(Handle port, void* data, std::uint32_t length, std::uint32_t& read) {
    read = 0;
    return OnPort(port, [&](const PortOps& o) { return o.read(port, data, length, read); });
}

bool WritePort(Handle port, const void* data, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    return OnPort(port, [&](const PortOps& o) { return o.write(port, data, length, written); });
}

bool ClearErrors(Handle port, std::uint32_t& errors) {
    errors = 0;
    // Only the operation's own result: a line-error read keeps no detail.
    Port* p = g_ports.Find(port);
    return p && p->ops->clearErrors(port, errors);
}

bool WaitEvent(Handle port, std::uint32_t& eventMask) {
    return OnPort(port, [&](const PortOps& o) { return o.waitEvent(port, eventMask); });
}

bool ClosePort(Handle port) {
    Port* p = g_ports.Find(port);
    if (!p) return false;
    port_errors::Closed(port);
    Ports::Withdraw(*p);  // out of the table before the port closes
    const bool closed = p->ops->close(port);
    g_ports.Release(*p);
    // The caller drops the handle whatever the outcome, so the port counts as closed.
    PortClosed();
    return closed;
}

void SleepMs(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void GetLocalTime(LocalTime& now) {
    SYSTEMTIME time;
    ::GetLocalTime(&time);
    now.year = time.wYear;
    now.month = time.wMonth;
    now.day = time.wDay;
    now.hour = time.wHour;
    now.minute = time.wMinute;
    now.second = time.wSecond;
    now.weekday = time.wDayOfWeek;
}

}  // namespace serial_os
