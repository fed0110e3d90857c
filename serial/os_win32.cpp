// The Windows platform: COM ports, whose operations are the Win32 calls of the same
// meaning, synchronous, on the handle CreateFileA gave; \\.\COM<n> is the value of
// TELVAR_COM<n> if set, else itself; sleeps and the local time.
//
// The port table (port_table.cpp) opens, dispatches and closes; this file only talks to
// the system. Every call is checked, and a failing one's GetLastError becomes its
// reason at once.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "port.h"
#include "serial_os.h"

namespace serial_os {
namespace {

static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB must fit the native record");
static_assert(alignof(DCB) <= 8, "the native record is 8-byte aligned");

HANDLE Native(const Port& port) {
    return reinterpret_cast<HANDLE>(port.id);
}

// The handshake waits poll in 1 ms sleeps; at the default 15.6 ms timer tick each of
// them would last a whole tick. Ask for 1 ms ticks while any port is open.
std::atomic<int> openPorts{0};

// Whether the 1 ms period was granted, so that it is given back only then.
std::atomic<bool> periodHeld{false};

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

// A failed call's GetLastError, in words, as the reason of the failure; taken at once,
// before anything else can change it.
bool Failed(PortError& error) {
    const DWORD code = GetLastError();
    SystemText(code, error.reason, sizeof error.reason);
    return false;
}

bool Checked(BOOL ok, PortError& error) {
    return ok != FALSE || Failed(error);
}

// The COM port's side of the table: the Win32 calls, one to one.

Handle ComOpen(Port&, const char* path, PortError& error) {
    HANDLE port = CreateFileA(path, kReadWriteAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        Failed(error);
        return kInvalidHandle;
    }
    return reinterpret_cast<Handle>(port);
}

bool ComGetLineSettings(Port& port, LineSettings& settings, PortError& error) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!Checked(GetCommState(Native(port), &dcb), error)) return false;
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

bool ComSetLineSettings(Port& port, const LineSettings& settings, PortError& error) {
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
    return Checked(SetCommState(Native(port), &dcb), error);
}

bool ComSetTimeouts(Port& port, const Timeouts& timeouts, PortError& error) {
    COMMTIMEOUTS native;
    native.ReadIntervalTimeout = timeouts.readInterval;
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return Checked(SetCommTimeouts(Native(port), &native), error);
}

bool ComPurge(Port& port, std::uint32_t flags, PortError& error) {
    return Checked(PurgeComm(Native(port), flags), error);
}

bool ComEscape(Port& port, std::uint32_t function, PortError& error) {
    return Checked(EscapeCommFunction(Native(port), function), error);
}

bool ComModemStatus(Port& port, std::uint32_t& status, PortError& error) {
    DWORD word = 0;
    if (!Checked(GetCommModemStatus(Native(port), &word), error)) return false;
    status = word;
    return true;
}

bool ComRead(Port& port, void* data, std::uint32_t length, std::uint32_t& read,
             PortError& error) {
    DWORD count = 0;
    const BOOL ok = ::ReadFile(Native(port), data, length, &count, nullptr);
    read = count;
    return Checked(ok, error);
}

bool ComWrite(Port& port, const void* data, std::uint32_t length, std::uint32_t& written,
              PortError& error) {
    DWORD count = 0;
    const BOOL ok = ::WriteFile(Native(port), data, length, &count, nullptr);
    written = count;
    return Checked(ok, error);
}

bool ComClearErrors(Port& port, std::uint32_t& errors, PortError& error) {
    DWORD flags = 0;
    if (!Checked(ClearCommError(Native(port), &flags, nullptr), error)) return false;
    errors = flags;
    return true;
}

bool ComWaitEvent(Port& port, std::uint32_t& eventMask, PortError& error) {
    DWORD mask = 0;
    if (!Checked(WaitCommEvent(Native(port), &mask, nullptr), error)) return false;
    eventMask = mask;
    return true;
}

bool ComClose(Port& port, PortError& error) {
    return Checked(CloseHandle(Native(port)), error);
}

const Transport kCom = {
    false,  // the system refuses a second open of a COM port itself
    ComOpen,       ComGetLineSettings, ComSetLineSettings, ComSetTimeouts, ComPurge,
    ComEscape,     ComModemStatus,     ComRead,            ComWrite,       ComClearErrors,
    ComWaitEvent,  ComClose,
};

}  // namespace

namespace platform {
namespace {

void PortOpened() {
    // Refused, the waits keep the system's tick: slower, but they still end.
    if (openPorts.fetch_add(1) == 0) periodHeld = timeBeginPeriod(1) == TIMERR_NOERROR;
}

void PortClosed() {
    int count = openPorts.load();
    while (count > 0 && !openPorts.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1 && periodHeld.exchange(false)) {
        // Nothing to be done if the system will not take it back.
        (void)timeEndPeriod(1);
    }
}

// The value of TELVAR_COM<n> for \\.\COM<n> when it is set (from the process's
// environment, so a host may set it before the open), else the name itself.
const char* ComPortName(const port_names::ComName& com, const char* name, char* storage,
                        std::size_t size, PortError& error) {
    // 0 is also the length of a variable set empty, which leaves the last error alone.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableA(com.variable, storage, static_cast<DWORD>(size));
    if (length >= size) {
        SetReason(error, "its TELVAR_COM variable is too long");
        return nullptr;
    }
    if (length > 0) return storage;
    // Unset (or set empty) is the usual case; anything else the system says is the
    // reason the port cannot be named.
    const DWORD code = GetLastError();
    if (code == ERROR_ENVVAR_NOT_FOUND || code == ERROR_SUCCESS) return name;
    SystemText(code, error.reason, sizeof error.reason);
    return nullptr;
}

}  // namespace

const Platform& Current() {
    static const Platform windows = {kCom, ComPortName, PortOpened, PortClosed};
    return windows;
}

}  // namespace platform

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
