// The serial platform seam: one operation per Windows serial call that COMPort uses,
// in portable types. Behind it, one port table (port_table.cpp) holds a per-port object
// for every open port and sends each call to its transport: a tty (POSIX), a COM port
// (Win32), a network port (rfc2217://), or the fake port of the tests, which is linked
// in place of the platform's local ports.
#pragma once

#include <cstdint>

namespace serial_os {

// An open port. All bits set means "no port", as INVALID_HANDLE_VALUE does on Windows.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;

// MAXDWORD: in COMMTIMEOUTS it marks the immediate and first-byte read sets.
constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// CreateFileA access bits: GENERIC_READ | GENERIC_WRITE.
constexpr std::uint32_t kReadWriteAccess = 0xC0000000u;

// PurgeComm flags.
constexpr std::uint32_t kPurgeTxAbort = 0x0001;
constexpr std::uint32_t kPurgeRxAbort = 0x0002;
constexpr std::uint32_t kPurgeTxClear = 0x0004;
constexpr std::uint32_t kPurgeRxClear = 0x0008;
constexpr std::uint32_t kPurgeAll = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;

// EscapeCommFunction codes.
constexpr std::uint32_t kSetRts = 3;
constexpr std::uint32_t kClearRts = 4;
constexpr std::uint32_t kSetDtr = 5;
constexpr std::uint32_t kClearDtr = 6;
constexpr std::uint32_t kSetBreak = 8;
constexpr std::uint32_t kClearBreak = 9;

// GetCommModemStatus bits.
constexpr std::uint32_t kModemCts = 0x10;
constexpr std::uint32_t kModemDsr = 0x20;
constexpr std::uint32_t kModemRing = 0x40;
constexpr std::uint32_t kModemDcd = 0x80;

// ClearCommError flags (CE_ values).
constexpr std::uint32_t kErrRxOver = 0x0001;
constexpr std::uint32_t kErrOverrun = 0x0002;
constexpr std::uint32_t kErrRxParity = 0x0004;
constexpr std::uint32_t kErrFrame = 0x0008;
constexpr std::uint32_t kErrBreak = 0x0010;
constexpr std::uint32_t kErrTxFull = 0x0100;
constexpr std::uint32_t kErrIoe = 0x0400;
constexpr std::uint32_t kErrMode = 0x8000;

// WaitCommEvent mask bit for "transmit buffer empty".
constexpr std::uint32_t kEventTxEmpty = 0x0004;

// DCB values used by the line settings.
constexpr std::uint8_t kEvenParity = 2;
constexpr std::uint8_t kOneStopBit = 0;
constexpr std::uint8_t kDtrControlDisable = 0;
constexpr std::uint8_t kRtsControlDisable = 0;

// The line-settings record (DCB). GetLineSettings fills every field and keeps the
// platform's own record in `native`, so that SetLineSettings changes only the fields
// below and leaves everything else as the driver reported it.
struct LineSettings {
    std::uint32_t baudRate = 0;
    std::uint8_t byteSize = 0;
    std::uint8_t parity = 0;
    std::uint8_t stopBits = 0;
    bool parityCheck = false;       // fParity
    bool outxCtsFlow = false;       // fOutxCtsFlow
    bool outxDsrFlow = false;       // fOutxDsrFlow
    std::uint8_t dtrControl = 0;    // fDtrControl
    bool dsrSensitivity = false;    // fDsrSensitivity
    bool txContinueOnXoff = false;  // fTXContinueOnXoff
    bool outX = false;              // fOutX
    bool inX = false;               // fInX
    bool errorChar = false;         // fErrorChar
    bool discardNull = false;       // fNull
    std::uint8_t rtsControl = 0;    // fRtsControl
    bool abortOnError = false;      // fAbortOnError
    char eventChar = 0;             // EvtChar
    alignas(8) unsigned char native[128] = {};
};

// COMMTIMEOUTS, in milliseconds. kMaxDword as read interval with both read totals 0
// means "return at once with what the driver holds"; read_timeouts.h has the rest.
struct Timeouts {
    std::uint32_t readInterval = 0;
    std::uint32_t readTotalMultiplier = 0;
    std::uint32_t readTotalConstant = 0;
    std::uint32_t writeTotalMultiplier = 0;
    std::uint32_t writeTotalConstant = 0;
};

struct LocalTime {
    int year = 0;   // four digits
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;  // 0 = Sunday
};

// Why an operation failed: the port as it was opened (a tty path, rfc2217://host:port,
// \\.\COM3 on Windows) and the operating system's reason in its own words ("Permission
// denied", "Connection refused", "connection lost (closed by the server)"), taken at
// the moment of the failure. An empty reason: the failure has none to give.
struct PortError {
    char target[160];
    char reason[160];
    PortError() { target[0] = reason[0] = '\0'; }
    bool Known() const { return reason[0] != '\0'; }
};

// For the transports: writes the reason of a failure, printf-style, cut to fit.
void SetReason(PortError& error, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Every operation that fails says why in *error when the caller passes one (a handle
// that is no open port has no reason). An open port also keeps its last failure, for
// LastError.
Handle OpenPort(const char* name, PortError* error = nullptr);  // CreateFileA
bool GetLineSettings(Handle port, LineSettings& settings,       // GetCommState
                     PortError* error = nullptr);
bool SetLineSettings(Handle port, const LineSettings& settings,  // SetCommState
                     PortError* error = nullptr);
bool SetTimeouts(Handle port, const Timeouts& timeouts,  // SetCommTimeouts
                 PortError* error = nullptr);
bool PurgePort(Handle port, std::uint32_t flags, PortError* error = nullptr);  // PurgeComm
bool EscapeFunction(Handle port, std::uint32_t function,                     // EscapeCommFunction
                    PortError* error = nullptr);
bool GetModemStatus(Handle port, std::uint32_t& status,  // GetCommModemStatus
                    PortError* error = nullptr);
bool ReadPort(Handle port, void* data, std::uint32_t length,  // ReadFile
              std::uint32_t& read, PortError* error = nullptr);
bool WritePort(Handle port, const void* data, std::uint32_t length,  // WriteFile
               std::uint32_t& written, PortError* error = nullptr);
// A failure to read the line errors is the caller's alone: the port keeps the failure
// of the transfer before it.
bool ClearErrors(Handle port, std::uint32_t& errors, PortError* error = nullptr);  // ClearCommError
bool WaitEvent(Handle port, std::uint32_t& eventMask, PortError* error = nullptr);  // WaitCommEvent
bool ClosePort(Handle port, PortError* error = nullptr);                            // CloseHandle
// The last failure of an open port since it opened; false when it has had none (or
// the handle is no open port).
bool LastError(Handle port, PortError& error);
void SleepMs(std::uint32_t milliseconds);  // Sleep
void GetLocalTime(LocalTime& now);

}  // namespace serial_os
