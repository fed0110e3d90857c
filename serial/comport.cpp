/*
 * Drives one serial port through the serial_os layer for a device that signals with its modem
 * lines. Opening sets 230400 baud, 8 data bits, even parity, one stop bit and no flow control,
 * then sets timeouts, purges, and raises DTR and RTS; closing lowers both lines first. Received
 * bytes pass through the object's Buffer: both Read forms serve it first and refill it with
 * ReadFile, which repeats short reads. Each operation leaves a code in IOState for ErrorMessage.
 * Line errors are taken after every read and write, and all tracing goes to DebugFile, each entry
 * headed by WriteDebugTime.
 */
#include "comport.h"

#include <cstring>

// A trace line of a port: time stamp, then the message, only while a trace file is set.
#define PORT_TRACE(port, ...)                          \
    do {                                               \
        if ((port).DebugFile) {                        \
            (port).WriteDebugTime();                   \
            std::fprintf((port).DebugFile, __VA_ARGS__); \
        }                                              \
    } while (0)
// The same, in the methods of COMPort.
#define COMPORT_TRACE(...) PORT_TRACE(*this, __VA_ARGS__)

namespace {

// ReadFile repeats a short read up to this many times, pausing kRepeatPauseMs before each. That
// adds about half a second of waiting beyond the first read, plus the reads themselves.
constexpr std::uint32_t kReadRepeats = 100;
constexpr std::uint32_t kRepeatPauseMs = 5;

// Each value indexes kIOStateTexts, so the two lists must keep the same order.
enum IOStates : std::int32_t {
    kNoError = 0,
    kNotOpen = 1,
    kCannotOpen = 2,
    kCannotGetState = 3,
    kCannotSetState = 4,
    kCannotSetTimeouts = 5,
    kCannotPurge = 6,
    kReadError = 7,
    kWriteError = 8,
    kWrongWriteCount = 9,
    kControlError = 10,
    kStatusError = 11,
    kDeviceBusy = 12,
};

const char* const kIOStateTexts[] = {
    "No error",
    "Port has not been opened yet",
    "Cannot open the port",
    "Cannot get the state of the port",
    "Cannot set the state of the port",
    "Cannot set the timeouts for the port",
    "Cannot clear the port",
    "Error reading data from the port",
    "Error writing data to the port",
    "Wrong data amount written to the port",
    "Error setting the control lines of the port",
    "Error reading the status lines of the port",
    "Device is busy",
};

// The device's line, applied over whatever the driver reports.
using LineSetting = void (*)(serial_os::LineSettings&);
// Applied in order to the settings the driver reports, so anything not listed keeps its value.
// Automatic DTR and RTS handling is disabled, which leaves both lines to Control.
const LineSetting kLineSettings[] = {
    [](serial_os::LineSettings& s) { s.baudRate = 230400; },
    [](serial_os::LineSettings& s) { s.byteSize = 8; },
    [](serial_os::LineSettings& s) { s.parity = serial_os::kEvenParity; },
    [](serial_os::LineSettings& s) { s.parityCheck = true; },
    [](serial_os::LineSettings& s) { s.stopBits = serial_os::kOneStopBit; },
    [](serial_os::LineSettings& s) { s.outxCtsFlow = false; },
    [](serial_os::LineSettings& s) { s.outxDsrFlow = false; },
    [](serial_os::LineSettings& s) { s.dtrControl = serial_os::kDtrControlDisable; },
    [](serial_os::LineSettings& s) { s.dsrSensitivity = false; },
    [](serial_os::LineSettings& s) { s.txContinueOnXoff = true; },
    [](serial_os::LineSettings& s) { s.outX = false; },
    [](serial_os::LineSettings& s) { s.inX = false; },
    [](serial_os::LineSettings& s) { s.errorChar = false; },
    [](serial_os::LineSettings& s) { s.discardNull = false; },
    [](serial_os::LineSettings& s) { s.rtsControl = serial_os::kRtsControlDisable; },
    [](serial_os::LineSettings& s) { s.abortOnError = false; },
    [](serial_os::LineSettings& s) { s.eventChar = '\r'; },
};

// DataAvailable switches to kImmediateTimeouts for its single look at the port, then back to
// kNormalTimeouts.
constexpr serial_os::Timeouts kNormalTimeouts = {10, 0, 10, 0, 0};
constexpr serial_os::Timeouts kImmediateTimeouts = {serial_os::kMaxDword, 0, 0, 0, 0};

struct LineError {
    std::uint32_t flag;
    const char* word;
};
// WriteCOMError appends the word of each flag set in COMErrors, in this table's order.
const LineError kLineErrors[] = {
    {serial_os::kErrBreak, " break"},     {serial_os::kErrFrame, " framing"},
    {serial_os::kErrIoe, " I/O"},         {serial_os::kErrMode, " invalid"},
    {serial_os::kErrOverrun, " overrun"}, {serial_os::kErrRxOver, " overflow"},
    {serial_os::kErrRxParity, " parity"}, {serial_os::kErrTxFull, " full"},
};

// English names whatever the locale: the trace format is fixed.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The line errors since the last look go into COMErrors and onto the trace.
void TakeLineErrors(COMPort& port) {
    // The flags replace COMErrors rather than adding to it, so COMErrors holds only what the last
    // read or write met.
    std::uint32_t errors = 0;
    serial_os::ClearErrors(port.PortHandle, errors);
    port.COMErrors = errors;
    port.WriteCOMError();
}

// After a failure's own line: what the operating system said, when it said anything.
void TraceCause(COMPort& port, const char* method, const serial_os::PortError& error) {
    // Writes nothing without a trace file, or when the operating system gave no reason.
    if (port.DebugFile == nullptr || !error.Known()) return;
    port.WriteDebugTime();
    std::fprintf(port.DebugFile, "COMPort::%s: %s: %s\n", method, error.target, error.reason);
}

bool HasCarriageReturn(const char* data, std::uint32_t count) {
    return std::memchr(data, '\r', count) != nullptr;
}

// COMPort::Open's steps for the port `name`; the reason of a failure in `error`.
bool OpenSteps(COMPort& port, const char* name, serial_os::PortError& error) {
    // Opening a port that is already open fails with kCannotOpen and leaves the open handle as it
    // is.
    if (port.PortHandle != serial_os::kInvalidHandle) {
        PORT_TRACE(port, "COMPort::Open: The port is already open\n");
        port.IOState = kCannotOpen;
        return false;
    }
    port.PortHandle = serial_os::OpenPort(name, &error);
    if (port.PortHandle == serial_os::kInvalidHandle) {
        PORT_TRACE(port, "COMPort::Open: Cannot open the port %s\n", name);
        TraceCause(port, "Open", error);
        port.IOState = kCannotOpen;
        return false;
    }
    // The settings are read, changed by kLineSettings and written back whole.
    serial_os::LineSettings settings;
    if (!serial_os::GetLineSettings(port.PortHandle, settings, &error)) {
        PORT_TRACE(port, "COMPort::Open: Cannot get the port state\n");
        TraceCause(port, "Open", error);
        port.IOState = kCannotGetState;
        return false;
    }
    for (LineSetting apply : kLineSettings) apply(settings);
    if (!serial_os::SetLineSettings(port.PortHandle, settings, &error)) {
        PORT_TRACE(port, "COMPort::Open: Cannot set the port state\n");
        TraceCause(port, "Open", error);
        port.IOState = kCannotSetState;
        return false;
    }
    // The steps below trace their own causes; their reasons are the port's last.
    if (!port.SetCommTimeout()) {
        PORT_TRACE(port, "COMPort::Open: Cannot set the port timing\n");
        serial_os::LastError(port.PortHandle, error);
        port.IOState = kCannotSetTimeouts;
        return false;
    }
    // Purge and Control set IOState themselves, so these branches leave it as those calls set it.
    if (!port.Purge()) {
        PORT_TRACE(port, "COMPort::Open: Cannot purge the port\n");
        serial_os::LastError(port.PortHandle, error);
        return false;
    }
    // On success, the kNoError left by Control is the IOState an opened port starts with.
    if (!port.Control(true, true)) {
        PORT_TRACE(port, "COMPort::Open: Error setting the control lines of the port\n");
        serial_os::LastError(port.PortHandle, error);
        return false;
    }
    return true;
}

}  // namespace

// Starts closed: an invalid handle, IOState kNotOpen, an empty buffer and no trace file.
COMPort::COMPort()
    : DebugFile(nullptr),
      PortHandle(serial_os::kInvalidHandle),
      IOState(kNotOpen),
      COMErrors(0),
      Buffer(),
      BufferCount(0) {}

// On a port that was never opened, Close just returns false and traces.
COMPort::~COMPort() {
    Close();
}

// Builds the Windows device path, so COM3 gives \\.\COM3. The cause of a failure is not passed
// out.
bool COMPort::Open(unsigned char COMNumber) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\COM%u", unsigned(COMNumber));
    return OpenComPort(*this, path, nullptr);
}

// The caller's error is written only when opening fails; on success it keeps whatever it held.
bool OpenComPort(COMPort& port, const char* name, serial_os::PortError* error) {
    serial_os::PortError why;
    const bool opened = OpenSteps(port, name, why);
    if (!opened && error) *error = why;
    return opened;
}

// IOState becomes kNotOpen first, whatever the outcome.
bool COMPort::Close() {
    IOState = kNotOpen;
    if (PortHandle == serial_os::kInvalidHandle) {
        COMPORT_TRACE("COMPort::Close: Port handle is invalid\n");
        return false;
    }
    // DTR and RTS are lowered before the handle is closed. If that fails, Close returns false with
    // the handle still set.
    if (!Control(false, false)) return false;
    const bool closed = serial_os::ClosePort(PortHandle);
    // The handle is given up even when ClosePort fails, so a later Open can try again.
    PortHandle = serial_os::kInvalidHandle;
    if (!closed) COMPORT_TRACE("COMPort::Close: Cannot close the port\n");
    return closed;
}

// Empties both OS queues and the local Buffer. The buffer is cleared even when the OS purge fails.
bool COMPort::Purge() {
    serial_os::PortError error;
    const bool ok = serial_os::PurgePort(PortHandle, serial_os::kPurgeAll, &error);
    IOState = ok ? kNoError : kCannotPurge;
    BufferCount = 0;
    if (!ok) {
        COMPORT_TRACE("COMPort::Purge: Cannot purge the port\n");
        TraceCause(*this, "Purge", error);
    }
    return ok;
}

bool COMPort::SetCommTimeout() {
    serial_os::PortError error;
    const bool ok = serial_os::SetTimeouts(PortHandle, kNormalTimeouts, &error);
    if (!ok) {
        COMPORT_TRACE("COMPort::SetCommTimeout: Cannot set the port timing\n");
        TraceCause(*this, "SetCommTimeout", error);
    }
    return ok;
}

bool COMPort::ResetCommTimeout() {
    serial_os::PortError error;
    const bool ok = serial_os::SetTimeouts(PortHandle, kImmediateTimeouts, &error);
    if (!ok) {
        COMPORT_TRACE("COMPort::ResetCommTimeout: Cannot set the port timing\n");
        TraceCause(*this, "ResetCommTimeout", error);
    }
    return ok;
}

// Splits the modem status word into the four line flags. The flags are written only on success.
bool COMPort::Status(bool& CTS, bool& DSR, bool& Ring, bool& DCD) {
    std::uint32_t status = 0;
    serial_os::PortError error;
    if (!serial_os::GetModemStatus(PortHandle, status, &error)) {
        COMPORT_TRACE("COMPort::Status: Error reading the status lines of the port\n");
        TraceCause(*this, "Status", error);
        IOState = kStatusError;
        return false;
    }
    CTS = (status & serial_os::kModemCts) != 0;
    DSR = (status & serial_os::kModemDsr) != 0;
    Ring = (status & serial_os::kModemRing) != 0;
    DCD = (status & serial_os::kModemDcd) != 0;
    IOState = kNoError;
    return true;
}

// RTS is set before DTR, and && stops at the first failure. A failed RTS call therefore leaves DTR
// as it was, and error holds that call's reason.
bool COMPort::Control(bool DTR, bool RTS) {
    serial_os::PortError error;
    const bool ok = serial_os::EscapeFunction(
                        PortHandle, RTS ? serial_os::kSetRts : serial_os::kClearRts, &error) &&
                    serial_os::EscapeFunction(
                        PortHandle, DTR ? serial_os::kSetDtr : serial_os::kClearDtr, &error);
    if (!ok) {
        COMPORT_TRACE("COMPort::Control: Error setting the control lines of the port\n");
        TraceCause(*this, "Control", error);
        IOState = kControlError;
        return false;
    }
    IOState = kNoError;
    return true;
}

// Ready means CTS is active. Low CTS gives kDeviceBusy, while a failed status read leaves the
// kStatusError that Status set.
bool COMPort::DeviceReady() {
    bool cts = false, dsr = false, ring = false, dcd = false;
    if (!Status(cts, dsr, ring, dcd)) {
        COMPORT_TRACE("COMPort::DeviceReady: Error reading the status lines of the port\n");
        return false;
    }
    if (cts) return true;
    COMPORT_TRACE("COMPort::DeviceReady: Device not ready (CTS inactive)\n");
    IOState = kDeviceBusy;
    return false;
}

// Buffered bytes answer at once without touching the port. Otherwise one read under immediate
// timeouts moves whatever the OS holds into Buffer, and normal timeouts are restored. Returns true
// only if bytes arrived and CTS is active; the bytes taken stay buffered even when CTS makes the
// result false.
bool COMPort::DataAvailable() {
    if (BufferCount > 0) return true;
    ResetCommTimeout();
    std::uint32_t read = 0;
    serial_os::PortError error;
    const bool ok = serial_os::ReadPort(PortHandle, Buffer, kBufferSize, read, &error);
    BufferCount = read;
    TakeLineErrors(*this);
    if (!ok) {
        COMPORT_TRACE("COMPort::DataAvailable: Cannot read the port\n");
        TraceCause(*this, "DataAvailable", error);
    }
    SetCommTimeout();
    return ok && BufferCount > 0 && DeviceReady();
}

bool COMPort::ReadFile(char* Data, std::uint32_t Length, std::uint32_t& Count, bool StopAtCR) {
    std::uint32_t read = 0;
    serial_os::PortError error;
    bool ok = Data != nullptr && serial_os::ReadPort(PortHandle, Data, Length, read, &error);
    Count = read;
    TakeLineErrors(*this);
    if (!ok) {
        COMPORT_TRACE("COMPort::ReadFile: Could not read the port\n");
        TraceCause(*this, "ReadFile", error);
        IOState = kReadError;
        return false;
    }
    // Each turn first checks whether the read is complete: Count has reached Length or, with
    // StopAtCR, a carriage return has arrived. For example, Length 5 with 2 bytes and then 3 more
    // returns true on the next turn. After kReadRepeats turns it returns true with a short Count,
    // which the caller must compare.
    for (std::uint32_t k = 1; k <= kReadRepeats; ++k) {
        if (Count >= Length) return true;
        if (StopAtCR && HasCarriageReturn(Data, Count)) return true;
        COMPORT_TRACE(
            "COMPort::ReadFile: Could not read the data, repeating the operation #%u, data "
            "read so far: %lu, expected: %lu\n",
            unsigned(k), static_cast<unsigned long>(Count), static_cast<unsigned long>(Length));
        serial_os::SleepMs(kRepeatPauseMs);
        read = 0;
        ok = serial_os::ReadPort(PortHandle, Data + Count, Length - Count, read, &error);
        TakeLineErrors(*this);
        if (!ok) {
            COMPORT_TRACE("COMPort::ReadFile: Could not read the port\n");
            TraceCause(*this, "ReadFile", error);
            // Only a read that has nothing at all is an error; keep what arrived.
            if (Count == 0) {
                IOState = kReadError;
                return false;
            }
        }
        Count += read;
    }
    return true;
}

// Hands out Buffer's first byte and shifts the rest down: with "AB\r" buffered it returns 'A' and
// leaves "B\r". An empty buffer is refilled by a one-byte ReadFile, after a CTS check unless
// SkipReadyCheck is set.
bool COMPort::Read(char& Character, bool SkipReadyCheck) {
    if (BufferCount == 0) {
        if (!SkipReadyCheck && !DeviceReady()) {
            COMPORT_TRACE("COMPort::Read-char: Device not ready\n");
            return false;
        }
        if (!ReadFile(Buffer, 1, BufferCount, true)) {
            COMPORT_TRACE("COMPort::Read-char: Could not read the port\n");
            IOState = kReadError;
            return false;
        }
        if (BufferCount == 0) {
            COMPORT_TRACE("COMPort::Read-char: Could not read the character from the port\n");
            IOState = kReadError;
            return false;
        }
    }
    Character = Buffer[0];
    --BufferCount;
    std::memmove(Buffer, Buffer + 1, BufferCount);
    IOState = kNoError;
    return true;
}

// Length carries the most bytes wanted in and the bytes delivered out. A Buffer holding at least
// the request is copied straight out. An empty Buffer is refilled by one ReadFile of at most
// kBufferSize bytes. A Buffer holding less is copied first and then topped up.
bool COMPort::Read(char* Data, std::uint32_t& Length, bool SkipReadyCheck, bool StopAtCR) {
    std::uint32_t wanted = Length;
    Length = 0;
    if (!Data) {
        COMPORT_TRACE("COMPort::Read-array: Could not read the port\n");
        IOState = kReadError;
        return false;
    }
    if (BufferCount > 0 && BufferCount < wanted) {
        std::memcpy(Data, Buffer, BufferCount);
        Length = BufferCount;
        wanted -= BufferCount;
        BufferCount = 0;
        // The receive buffer bounds one read; the caller sees the shortfall in Length.
        const std::uint32_t request = wanted < kBufferSize ? wanted : kBufferSize;
        // In the top-up case, a device that is not ready or a failed read is not an error: the
        // call returns true with the buffered part. For example, 3 bytes buffered and 10 wanted
        // copies 3 and asks for 7; if 2 arrive, 5 are delivered.
        if ((SkipReadyCheck || DeviceReady()) &&
            !ReadFile(Buffer, request, BufferCount, StopAtCR)) {
            COMPORT_TRACE("COMPort::Read-array: Cannot read the port\n");
            BufferCount = 0;
        }
    } else if (BufferCount == 0 && wanted > 0) {
        if (!SkipReadyCheck && !DeviceReady()) {
            COMPORT_TRACE("COMPort::Read-array: Device not ready\n");
            BufferCount = 0;
            return false;
        }
        const std::uint32_t request = wanted < kBufferSize ? wanted : kBufferSize;
        if (!ReadFile(Buffer, request, BufferCount, StopAtCR)) {
            COMPORT_TRACE("COMPort::Read-array: Could not read the port\n");
            BufferCount = 0;
            IOState = kReadError;
            return false;
        }
    }
    const std::uint32_t n = wanted < BufferCount ? wanted : BufferCount;
    std::memcpy(Data + Length, Buffer, n);
    // A terminator follows the data, so Data needs room for one byte past what is delivered.
    Data[Length + n] = '\0';
    BufferCount -= n;
    std::memmove(Buffer, Buffer + n, BufferCount);
    Length += n;
    IOState = kNoError;
    return true;
}

// Success needs exactly one byte written; any other count gives kWrongWriteCount.
bool COMPort::Write(char Character) {
    std::uint32_t written = 0;
    serial_os::PortError error;
    const bool ok = serial_os::WritePort(PortHandle, &Character, 1, written, &error);
    TakeLineErrors(*this);
    if (!ok) {
        COMPORT_TRACE("COMPort::Write-char: Cannot write the port\n");
        TraceCause(*this, "Write-char", error);
        IOState = kWriteError;
        return false;
    }
    if (written != 1) {
        COMPORT_TRACE("COMPort::Write-char: %lu bytes instead of 1 written to the port\n",
                      static_cast<unsigned long>(written));
        IOState = kWrongWriteCount;
        return false;
    }
    IOState = kNoError;
    return true;
}

bool COMPort::Write(const char* const Data, unsigned int Length) {
    std::uint32_t written = 0;
    serial_os::PortError error;
    // A null Data is accepted only with Length 0.
    const bool ok = (Data != nullptr || Length == 0) &&
                    serial_os::WritePort(PortHandle, Data, Length, written, &error);
    TakeLineErrors(*this);
    if (!ok) {
        COMPORT_TRACE("COMPort::Write-array: Cannot write the port\n");
        TraceCause(*this, "Write-array", error);
        IOState = kWriteError;
        return false;
    }
    if (written != Length) {
        COMPORT_TRACE("COMPort::Write-array: %lu bytes instead of %u written to the port\n",
                      static_cast<unsigned long>(written), Length);
        IOState = kWrongWriteCount;
        return false;
    }
    IOState = kNoError;
    return true;
}

// Waits for a port event and returns true only when the mask is exactly the transmit-empty event.
// Any other event or combination gives false.
bool COMPort::WaitWriteBufferEmpty() {
    std::uint32_t mask = 0;
    serial_os::PortError error;
    if (!serial_os::WaitEvent(PortHandle, mask, &error)) {
        COMPORT_TRACE("COMPort::WaitWriteBufferEmpty: Error waiting for port events\n");
        TraceCause(*this, "WaitWriteBufferEmpty", error);
        return false;
    }
    return mask == serial_os::kEventTxEmpty;
}

// An IOState outside the table, such as a negative value, gives "Unknown error".
const char* COMPort::ErrorMessage() {
    const std::int32_t count = sizeof kIOStateTexts / sizeof kIOStateTexts[0];
    return IOState >= 0 && IOState < count ? kIOStateTexts[IOState] : "Unknown error";
}

void COMPort::WriteDebugTime() {
    if (!DebugFile) return;
    serial_os::LocalTime now;
    serial_os::GetLocalTime(now);
    const char* weekday = now.weekday >= 0 && now.weekday < 7 ? kWeekdays[now.weekday] : "???";
    const char* month = now.month >= 1 && now.month <= 12 ? kMonths[now.month - 1] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n", weekday, month, now.day,
                  now.hour, now.minute, now.second, now.year);
    std::fprintf(DebugFile, "\n%s", text);
}

// Writes nothing without a trace file or when no error was taken. Otherwise the flags follow in
// hex, then one word per set flag, so break and framing together end the line with " break
// framing".
void COMPort::WriteCOMError() {
    if (!DebugFile || COMErrors == 0) return;
    WriteDebugTime();
    std::fprintf(DebugFile, "CommError = %08lX:", static_cast<unsigned long>(COMErrors));
    for (const LineError& e : kLineErrors) {
        if (COMErrors & e.flag) std::fputs(e.word, DebugFile);
    }
    std::fputs("\n", DebugFile);
}
