// The Win32 serial calls, doubled: a strict serial driver on virtual time with a fake
// serial device behind each port. One lock around all of it, so threads on different
// ports take turns in here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// Built with win32_serial_double_names.h forced in first, as os_win32.cpp is: the
// functions below take the names that the test build of os_win32.cpp calls.
#include "win32_serial_double.h"
#include "port_path.h"

// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

namespace win32_serial_double {
namespace {

// A read with no time-outs at all blocks until its bytes come; here it gives up after
// this much virtual time so that a broken test cannot hang.
constexpr std::uint64_t kBlockingReadCapMs = 60000;

// Log prints a call's name by indexing this table with static_cast<int>(fn), so the names must
// follow the order of Fn. The static_assert below checks only the count, not the order.
const char* const kFnNames[] = {
    "CreateFileA",        "GetCommState",       "SetCommState", "SetCommTimeouts", "PurgeComm",
    "EscapeCommFunction", "GetCommModemStatus", "ReadFile",     "WriteFile",       "ClearCommError",
    "WaitCommEvent",      "CloseHandle",        "Sleep",        "timeBeginPeriod", "timeEndPeriod"};
// Adding a member to Fn without adding its name here stops the build.
static_assert(sizeof kFnNames / sizeof kFnNames[0] == static_cast<std::size_t>(Fn::kCount),
              "one name per call");

// One COM number's driver side and the device behind it. The entry outlives open and close: the
// DCB, the time-outs, hostWritten and the FailOn errors carry over to the next CreateFileA.
struct Port {
    // The fake device, or null when the port was created by FailOn or RaiseLineErrors without
    // Attach; every call into it is guarded by a null check.
    fake_serial::Peer* peer = nullptr;
    // Null means closed. Lookup never matches a null handle, so calls on a closed port fail with
    // ERROR_INVALID_HANDLE.
    HANDLE handle = nullptr;  // while open
    bool dtr = false;
    bool rts = false;
    // Each new port starts from the driver's defaults, and CreateFileA does not reset them, so a
    // test sees what its code configured and not a zeroed record.
    DCB dcb = DriverDefaults();
    // All zero: not Immediate, no total, so a read on a port that was never given time-outs waits
    // up to kBlockingReadCapMs.
    COMMTIMEOUTS timeouts{};
    // Every byte WriteFile accepted, across all opens; only Reset empties it.
    std::string hostWritten;
    // Bytes the device sent and the host has not read yet. It is emptied on open, on close and by
    // PURGE_RXCLEAR.
    std::deque<char> toHost;
    // CE_ flags ORed in by RaiseLineErrors. ClearCommError hands them out and zeroes them, and so
    // does CreateFileA.
    DWORD lineErrors = 0;
    // A nonzero entry fails every call of that function on this port with that error, until FailOn
    // sets it back to ERROR_SUCCESS.
    DWORD failures[static_cast<int>(Fn::kCount)] = {};  // FailOn's errors
};

// Everything the double knows, behind the one lock. Reset replaces it whole: ports, devices,
// clock, counters and log.
struct State {
    // Keyed by COM number. Attach, FailOn and RaiseLineErrors create an entry through operator[]
    // if none exists.
    std::map<unsigned, Port> ports;
    // Virtual milliseconds; only Tick moves it, through Sleep and blocking reads.
    std::uint64_t nowMs = 0;
    // Handles are never reused, so a stale one is caught.
    std::uintptr_t nextHandle = 0x5E10;
    // FailNext counts, per function and shared by all ports: first pass this many calls, then fail
    // the next failNext calls.
    int failSkip[static_cast<int>(Fn::kCount)] = {};
    int failNext[static_cast<int>(Fn::kCount)] = {};
    // One-shot: the next WriteFile on any port takes at most shortWriteAccepted bytes, then writes
    // are whole again.
    bool shortWrite = false;
    DWORD shortWriteAccepted = 0;
    // What every WaitCommEvent reports, at once.
    DWORD waitEvent = EV_TXEMPTY;
    // Successful timeBeginPeriod calls minus successful timeEndPeriod calls.
    int timerPeriods = 0;
    std::vector<Call> calls;
};

// A function-local static, so the state exists before any test touches it and is shared by every
// port and thread.
State& S() {
    static State state;
    return state;
}

// Recursive: a device answers from inside a call (DeviceSend, NowMs).
std::recursive_mutex& Lock() {
    // The peer's callbacks (OnTime, OnHostBytes) run under this lock and may call DeviceSend or
    // NowMs on the same thread, which take it again.
    static std::recursive_mutex lock;
    return lock;
}
using Hold = std::lock_guard<std::recursive_mutex>;

// The error FailOn set for fn on the port, or ERROR_SUCCESS.
DWORD PortFailure(const Port* port, Fn fn) {
    // A null port means no failure here, so the caller goes on to report ERROR_INVALID_HANDLE
    // itself.
    return port ? port->failures[static_cast<int>(fn)] : ERROR_SUCCESS;
}

// Consumes one step of the FailNext schedule for fn. Example: FailNext(ReadFile, 2, 1) lets the
// first ReadFile through, fails the second and third, then lets all later ones through.
bool Injected(Fn fn) {
    State& s = S();
    const int i = static_cast<int>(fn);
    if (s.failSkip[i] > 0) {
        --s.failSkip[i];
        return false;
    }
    if (s.failNext[i] > 0) {
        --s.failNext[i];
        return true;
    }
    return false;
}

// The open port behind a handle, with its COM number, or null.
Port* Lookup(HANDLE handle, unsigned* com = nullptr) {
    // A linear scan over the ports; at most one open port holds a given handle, since every open
    // takes a fresh number.
    for (auto& entry : S().ports) {
        if (entry.second.handle != nullptr && entry.second.handle == handle) {
            if (com) *com = entry.first;
            return &entry.second;
        }
    }
    return nullptr;
}

// Log text for a handle: "h3" for the open COM3, otherwise the raw value in hex, so a stale or
// invalid handle stays visible in the log.
std::string HandleText(HANDLE handle) {
    unsigned com = 0;
    if (Lookup(handle, &com)) return "h" + std::to_string(com);
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// Logs only whether a pointer was given, so call texts do not depend on addresses and can be
// compared as strings.
std::string Pointer(const void* p, const char* name) {
    return p ? std::string("&") + name : std::string("NULL");
}

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

// MAXDWORD is printed in hex because it is a flag value in COMMTIMEOUTS, not a count.
std::string Number(DWORD value) {
    return value == MAXDWORD ? "0xFFFFFFFF" : std::to_string(static_cast<unsigned long>(value));
}

// Logs the call and passes its outcome on, with the error a driver would give.
BOOL Log(Fn fn, const std::string& arguments, bool ok, const std::string& result = "",
         DWORD error = ERROR_INVALID_PARAMETER) {
    // Example: Log(Fn::ReadFile, "h3, ...", true, "4") records "ReadFile(h3, ...) -> 4". A success
    // with an empty result gets no arrow.
    std::string text = kFnNames[static_cast<int>(fn)] + ("(" + arguments + ")");
    if (!ok) {
        text += " -> FALSE";
        // The last error is set only on failure; a success leaves it as it was.
        SetLastError(error);
    } else if (!result.empty()) {
        text += " -> " + result;
    }
    S().calls.push_back(Call{fn, text, ok});
    return ok ? TRUE : FALSE;
}

// Virtual time passes in 1 ms steps; every device sees each step.
void Tick(std::uint64_t ms) {
    // Each step advances the clock before the devices see it, so OnTime gets the new time. Devices
    // of closed ports are ticked too, though what they send is dropped by DeviceSend.
    State& s = S();
    for (std::uint64_t i = 0; i < ms; ++i) {
        ++s.nowMs;
        for (auto& entry : s.ports) {
            if (entry.second.peer) entry.second.peer->OnTime(entry.first, s.nowMs);
        }
    }
}

void SetLines(unsigned com, Port& port, bool dtr, bool rts) {
    // The device hears only of real changes, so setting the same lines again makes no OnHostLines
    // call.
    if (port.dtr == dtr && port.rts == rts) return;
    port.dtr = dtr;
    port.rts = rts;
    if (port.peer) port.peer->OnHostLines(com, dtr, rts);
}

// A line the driver does not hand to EscapeCommFunction: under handshake (or toggle) control.
bool DtrUnderHandshake(const DCB& dcb) {
    return dcb.fDtrControl == DTR_CONTROL_HANDSHAKE;
}
bool RtsUnderHandshake(const DCB& dcb) {
    return dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE;
}

// ReadIntervalTimeout MAXDWORD with both totals zero: a read returns at once with whatever is
// queued.
bool Immediate(const COMMTIMEOUTS& t) {
    return t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
           t.ReadTotalTimeoutConstant == 0;
}

// Waits, on virtual time, as long as the time-outs let a read of `length` bytes wait.
void AwaitBytes(Port& port, DWORD length) {
    const COMMTIMEOUTS& t = port.timeouts;
    if (Immediate(t)) return;
    // Example: constant 100, multiplier 10, a read of 5 bytes gives a limit of 150 ms. With both
    // totals zero the limit becomes kBlockingReadCapMs.
    const std::uint64_t total = std::uint64_t(t.ReadTotalTimeoutConstant) +
                                std::uint64_t(t.ReadTotalTimeoutMultiplier) * length;
    const std::uint64_t limit = total ? total : kBlockingReadCapMs;
    std::uint64_t waited = 0;
    std::uint64_t lastArrival = 0;
    // Bytes already queued do not count as arrivals. With lastArrival at 0, the interval is
    // measured from the start of the wait.
    std::size_t seen = port.toHost.size();
    // Ends when enough bytes are queued, the total runs out, or the interval rule breaks. A read
    // of 0 bytes never enters the loop and takes no time.
    while (port.toHost.size() < length && waited < limit) {
        // The interval time-out runs from the first byte on.
        if (t.ReadIntervalTimeout && !port.toHost.empty() &&
            waited - lastArrival > t.ReadIntervalTimeout) {
            // Example: interval 20, one byte arrives at ms 3; the check first passes 20 at waited
            // 24, and the read returns with what it has.
            break;
        }
        Tick(1);
        ++waited;
        if (port.toHost.size() != seen) {
            seen = port.toHost.size();
            lastArrival = waited;
        }
    }
}

}  // namespace

// GetCommState hands out this record until SetCommState replaces it. DTR and RTS start under
// handshake, so CreateFileA raises both and EscapeCommFunction refuses SETDTR and SETRTS until the
// caller changes those controls.
DCB DriverDefaults() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutxDsrFlow = TRUE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fDsrSensitivity = TRUE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.fNull = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    // With fAbortOnError, raised line errors fail ReadFile and WriteFile until ClearCommError
    // takes them.
    dcb.fAbortOnError = TRUE;
    dcb.fDummy2 = 0x5A5A;
    dcb.wReserved = 0;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    // Framing unlike the common 8N1, so a caller that leaves it unset is seen through View.
    dcb.ByteSize = 7;
    dcb.Parity = ODDPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '#';
    dcb.wReserved1 = 0xBEEF;
    return dcb;
}

// Also drops the attached devices and the call log; a test attaches again afterwards.
void Reset() {
    Hold hold(Lock());
    S() = State();
}

void Attach(unsigned com, fake_serial::Peer* peer) {
    Hold hold(Lock());
    // Attaching again swaps the device and keeps the port as it is.
    S().ports[com].peer = peer;
}

// A new call replaces both counts for fn. Example: FailNext(WriteFile, 1, 0) fails only the next
// WriteFile.
void FailNext(Fn fn, int times, int skip) {
    Hold hold(Lock());
    // Values of Fn from kCount on are ignored, as they would index past the arrays.
    if (fn >= Fn::kCount) return;
    S().failSkip[static_cast<int>(fn)] = skip;
    S().failNext[static_cast<int>(fn)] = times;
}

void FailOn(unsigned com, Fn fn, DWORD error) {
    Hold hold(Lock());
    // Passing ERROR_SUCCESS clears the failure. The port entry is created if the COM number is
    // new.
    if (fn < Fn::kCount) S().ports[com].failures[static_cast<int>(fn)] = error;
}

// Arms one short write; calling it again before a write only changes the number accepted.
void ShortWrite(DWORD accepted) {
    Hold hold(Lock());
    S().shortWrite = true;
    S().shortWriteAccepted = accepted;
}

void RaiseLineErrors(unsigned com, DWORD flags) {
    Hold hold(Lock());
    // ORed in, so flags raised twice before ClearCommError are reported once, together.
    S().ports[com].lineErrors |= flags;
}

void SetWaitEvent(DWORD mask) {
    Hold hold(Lock());
    S().waitEvent = mask;
}

// A copy taken under the lock, so a test can inspect a port while other threads go on. An unknown
// COM number gives a default PortView.
PortView View(unsigned com) {
    Hold hold(Lock());
    PortView view;
    auto it = S().ports.find(com);
    if (it == S().ports.end()) return view;
    const Port& p = it->second;
    view.open = p.handle != nullptr;
    view.dtr = p.dtr;
    view.rts = p.rts;
    view.dcb = p.dcb;
    view.timeouts = p.timeouts;
    view.hostWritten = p.hostWritten;
    view.pendingToHost = p.toHost.size();
    return view;
}

const std::vector<Call>& Calls() {
    Hold hold(Lock());
    return S().calls;
}

// Copies the texts out under the lock, for comparison with an expected list.
std::vector<std::string> CallTexts() {
    Hold hold(Lock());
    std::vector<std::string> texts;
    for (const Call& call : S().calls) texts.push_back(call.text);
    return texts;
}

void ClearCalls() {
    Hold hold(Lock());
    S().calls.clear();
}

int TimerPeriodsHeld() {
    Hold hold(Lock());
    return S().timerPeriods;
}

}  // namespace win32_serial_double

// The device side of the fake serial backend, so that its devices run behind the double.
namespace fake_serial {

// The device's way to put bytes on the line toward the host; ReadFile and ClearCommError see them.
void DeviceSend(unsigned com, const char* data, std::size_t n) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    auto& ports = win32_serial_double::S().ports;
    auto it = ports.find(com);
    // Nobody listens on a closed port: the bytes are lost, as on a real line.
    if (it == ports.end() || it->second.handle == nullptr || !data) return;
    // Appended in order after any bytes still unread.
    it->second.toHost.insert(it->second.toHost.end(), data, data + n);
}

void DeviceSend(unsigned com, const std::string& data) {
    DeviceSend(com, data.data(), data.size());
}

// The double's virtual clock, the same one Tick advances and OnTime receives.
std::uint64_t NowMs() {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    return win32_serial_double::S().nowMs;
}

}  // namespace fake_serial

// The calls themselves. Their names are macros (win32_serial_double_names.h): each
// definition below is the double of the Win32 function it spells.
using win32_serial_double::Fn;
using win32_serial_double::HandleText;
using win32_serial_double::Hex;
using win32_serial_double::Injected;
using win32_serial_double::Log;
using win32_serial_double::Lookup;
using win32_serial_double::Number;
using win32_serial_double::Pointer;
using win32_serial_double::Port;
using win32_serial_double::PortFailure;

extern "C" {

// Refuses in this order: an injected failure (ERROR_GEN_FAILURE), a FailOn error, an unknown port
// (ERROR_FILE_NOT_FOUND), a port already open (ERROR_ACCESS_DENIED), and arguments other than
// exclusive read-write OPEN_EXISTING with no template (ERROR_INVALID_PARAMETER). The flags and
// security attributes are logged but not checked.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    auto& s = win32_serial_double::S();
    const std::string arguments = std::string("\"") + (path ? path : "(null)") + "\", " +
                                  Hex(access) + ", " + Number(share) + ", " +
                                  Pointer(security, "security") + ", " + Number(disposition) +
                                  ", " + Hex(flags) + ", " + Pointer(templateFile, "template");
    unsigned com = 0;
    // A path ParsePortPath does not accept counts as an unknown port.
    auto it = test_ports::ParsePortPath(path, com) ? s.ports.find(com) : s.ports.end();
    DWORD error = ERROR_SUCCESS;
    if (Injected(Fn::CreateFileA)) {
        error = ERROR_GEN_FAILURE;
    } else if (it != s.ports.end() && PortFailure(&it->second, Fn::CreateFileA)) {
        error = PortFailure(&it->second, Fn::CreateFileA);
    } else if (it == s.ports.end()) {
        error = ERROR_FILE_NOT_FOUND;
    } else if (it->second.handle != nullptr) {
        // A COM port is for one user at a time.
        error = ERROR_ACCESS_DENIED;
    } else if (share != 0 || disposition != OPEN_EXISTING || templateFile != nullptr ||
               (access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != ERROR_SUCCESS) {
        Log(Fn::CreateFileA, arguments, false, "", error);
        return INVALID_HANDLE_VALUE;
    }
    Port& port = it->second;
    // A fresh number for every open, so a handle from an earlier open no longer finds the port.
    port.handle = reinterpret_cast<HANDLE>(s.nextHandle++);
    // Bytes sent while the port was closed were already dropped; this also drops any left from an
    // earlier open.
    port.toHost.clear();
    port.lineErrors = 0;
    // The driver raises the lines its record enables.
    win32_serial_double::SetLines(com, port, port.dcb.fDtrControl != DTR_CONTROL_DISABLE,
                                  port.dcb.fRtsControl != RTS_CONTROL_DISABLE);
    // The result is logged as "h" plus the COM number, the same text later calls use for this
    // handle.
    Log(Fn::CreateFileA, arguments, true, "h" + std::to_string(com));
    return port.handle;
}

BOOL WINAPI GetCommState(HANDLE handle, LPDCB dcb) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    const std::string arguments = HandleText(handle) + ", " + Pointer(dcb, "dcb");
    // The caller says which record it passes, as for every versioned Win32 record.
    if (const DWORD failure = PortFailure(port, Fn::GetCommState)) {
        return Log(Fn::GetCommState, arguments, false, "", failure);
    }
    // A wrong DCBlength is refused like an injected failure, with ERROR_GEN_FAILURE when the
    // handle is valid.
    if (Injected(Fn::GetCommState) || !port || !dcb || dcb->DCBlength != sizeof(DCB)) {
        return Log(Fn::GetCommState, arguments, false, "",
                   port ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE);
    }
    *dcb = port->dcb;
    return Log(Fn::GetCommState, arguments, true);
}

BOOL WINAPI SetCommState(HANDLE handle, LPDCB dcb) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    unsigned com = 0;
    Port* port = Lookup(handle, &com);
    const std::string arguments = HandleText(handle) + ", " + Pointer(dcb, "dcb");
    // What a driver refuses: a record of another size, non-binary mode, impossible framing.
    const bool valid = dcb && dcb->DCBlength == sizeof(DCB) && dcb->fBinary && dcb->BaudRate != 0 &&
                       dcb->ByteSize >= 5 && dcb->ByteSize <= 8 && dcb->Parity <= SPACEPARITY &&
                       dcb->StopBits <= TWOSTOPBITS;
    if (const DWORD failure = PortFailure(port, Fn::SetCommState)) {
        return Log(Fn::SetCommState, arguments, false, "", failure);
    }
    if (Injected(Fn::SetCommState) || !port || !valid) {
        return Log(Fn::SetCommState, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    // The whole record is kept as given, reserved fields included, and GetCommState returns it
    // unchanged.
    port->dcb = *dcb;
    // Enabled lines go on, disabled ones off; handshake lines are on while we can receive.
    win32_serial_double::SetLines(com, *port, dcb->fDtrControl != DTR_CONTROL_DISABLE,
                                  dcb->fRtsControl != RTS_CONTROL_DISABLE);
    return Log(Fn::SetCommState, arguments, true);
}

BOOL WINAPI SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    std::string arguments = HandleText(handle) + ", ";
    if (const DWORD failure = PortFailure(port, Fn::SetCommTimeouts)) {
        return Log(Fn::SetCommTimeouts, arguments, false, "", failure);
    }
    if (timeouts) {
        // Printed in COMMTIMEOUTS field order, for example {0xFFFFFFFF, 0, 0, 0, 0} for an
        // immediate read.
        arguments += "{" + Number(timeouts->ReadIntervalTimeout) + ", " +
                     Number(timeouts->ReadTotalTimeoutMultiplier) + ", " +
                     Number(timeouts->ReadTotalTimeoutConstant) + ", " +
                     Number(timeouts->WriteTotalTimeoutMultiplier) + ", " +
                     Number(timeouts->WriteTotalTimeoutConstant) + "}";
    } else {
        arguments += "NULL";
    }
    if (Injected(Fn::SetCommTimeouts) || !port || !timeouts) {
        return Log(Fn::SetCommTimeouts, arguments, false, "",
                   port ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE);
    }
    // The new time-outs rule every later ReadFile, through AwaitBytes.
    port->timeouts = *timeouts;
    return Log(Fn::SetCommTimeouts, arguments, true);
}

BOOL WINAPI PurgeComm(HANDLE handle, DWORD flags) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    const std::string arguments = HandleText(handle) + ", " + Hex(flags);
    // Any bit outside these four makes the call fail.
    const DWORD known = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (const DWORD failure = PortFailure(port, Fn::PurgeComm)) {
        return Log(Fn::PurgeComm, arguments, false, "", failure);
    }
    if (Injected(Fn::PurgeComm) || !port || (flags & ~known) != 0) {
        return Log(Fn::PurgeComm, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    // Only the receive queue exists here: writes complete at once, so the TX flags are accepted
    // and change nothing.
    if (flags & PURGE_RXCLEAR) port->toHost.clear();
    return Log(Fn::PurgeComm, arguments, true);
}

BOOL WINAPI EscapeCommFunction(HANDLE handle, DWORD function) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    unsigned com = 0;
    Port* port = Lookup(handle, &com);
    // Indexed by the EscapeCommFunction codes 1 to 9; other codes are logged as numbers.
    static const char* const kFunctions[] = {"0",        "SETXOFF", "SETXON", "SETRTS",
                                             "CLRRTS",   "SETDTR",  "CLRDTR", "RESETDEV",
                                             "SETBREAK", "CLRBREAK"};
    const std::string arguments =
        HandleText(handle) + ", " + (function < 10 ? kFunctions[function] : Number(function));
    // Only the DTR and RTS functions are carried out; XON/XOFF, break and RESETDEV are refused.
    const bool rts = function == SETRTS || function == CLRRTS;
    const bool dtr = function == SETDTR || function == CLRDTR;
    // A line under handshake control belongs to the driver.
    const bool refused =
        !(rts || dtr) ||
        (rts && win32_serial_double::RtsUnderHandshake(port ? port->dcb : DCB{})) ||
        (dtr && win32_serial_double::DtrUnderHandshake(port ? port->dcb : DCB{}));
    if (const DWORD failure = PortFailure(port, Fn::EscapeCommFunction)) {
        return Log(Fn::EscapeCommFunction, arguments, false, "", failure);
    }
    if (Injected(Fn::EscapeCommFunction) || !port || refused) {
        return Log(Fn::EscapeCommFunction, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    // Changes only the addressed line. Example: CLRDTR with DTR_CONTROL_ENABLE gives SetLines(com,
    // port, false, port.rts).
    win32_serial_double::SetLines(com, *port, dtr ? function == SETDTR : port->dtr,
                                  rts ? function == SETRTS : port->rts);
    return Log(Fn::EscapeCommFunction, arguments, true);
}

BOOL WINAPI GetCommModemStatus(HANDLE handle, LPDWORD status) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    unsigned com = 0;
    Port* port = Lookup(handle, &com);
    const std::string arguments = HandleText(handle) + ", " + Pointer(status, "status");
    if (const DWORD failure = PortFailure(port, Fn::GetCommModemStatus)) {
        return Log(Fn::GetCommModemStatus, arguments, false, "", failure);
    }
    // A null status pointer is refused with ERROR_GEN_FAILURE when the handle is valid.
    if (Injected(Fn::GetCommModemStatus) || !port || !status) {
        return Log(Fn::GetCommModemStatus, arguments, false, "",
                   port ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE);
    }
    // The device's word carries the lines at the bits Windows uses (MS_CTS_ON...).
    *status = port->peer
                  ? port->peer->ModemStatus(com) & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON)
                  : 0;
    // A port with no device reports every line low, and the word is logged in hex.
    return Log(Fn::GetCommModemStatus, arguments, true, Hex(*status));
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID data, DWORD length, LPDWORD read,
                     LPOVERLAPPED overlapped) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    const std::string arguments = HandleText(handle) + ", " + Pointer(data, "buffer") + ", " +
                                  Number(length) + ", " + Pointer(read, "count") + ", " +
                                  Pointer(overlapped, "overlapped");
    if (const DWORD failure = PortFailure(port, Fn::ReadFile)) {
        if (read) *read = 0;
        return Log(Fn::ReadFile, arguments, false, "", failure);
    }
    // A synchronous handle takes no overlapped record and must have somewhere to count.
    if (Injected(Fn::ReadFile) || !port || overlapped || !read || (!data && length > 0)) {
        if (read) *read = 0;
        return Log(Fn::ReadFile, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    *read = 0;
    // Pending line errors abort the read before any waiting, and the count stays 0 until
    // ClearCommError clears them.
    if (port->dcb.fAbortOnError && port->lineErrors != 0) {
        return Log(Fn::ReadFile, arguments, false, "", ERROR_OPERATION_ABORTED);
    }
    // Virtual time passes here, and the device may send during it through OnTime.
    win32_serial_double::AwaitBytes(*port, length);
    // Example: a read of 10 with 4 bytes queued after the wait copies 4 and succeeds; a time-out
    // is a success with a short count.
    const std::size_t n = std::min<std::size_t>(length, port->toHost.size());
    std::copy(port->toHost.begin(), port->toHost.begin() + n, static_cast<char*>(data));
    port->toHost.erase(port->toHost.begin(), port->toHost.begin() + n);
    *read = static_cast<DWORD>(n);
    return Log(Fn::ReadFile, arguments, true, Number(*read));
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written,
                      LPOVERLAPPED overlapped) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    unsigned com = 0;
    Port* port = Lookup(handle, &com);
    const std::string arguments = HandleText(handle) + ", " + Pointer(data, "buffer") + ", " +
                                  Number(length) + ", " + Pointer(written, "count") + ", " +
                                  Pointer(overlapped, "overlapped");
    if (const DWORD failure = PortFailure(port, Fn::WriteFile)) {
        if (written) *written = 0;
        return Log(Fn::WriteFile, arguments, false, "", failure);
    }
    if (Injected(Fn::WriteFile) || !port || overlapped || !written || (!data && length > 0)) {
        if (written) *written = 0;
        return Log(Fn::WriteFile, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    *written = 0;
    if (port->dcb.fAbortOnError && port->lineErrors != 0) {
        return Log(Fn::WriteFile, arguments, false, "", ERROR_OPERATION_ABORTED);
    }
    auto& s = win32_serial_double::S();
    DWORD taken = length;
    // The short write is used up by this call, even when length is already within the limit.
    if (s.shortWrite) {
        taken = std::min(length, s.shortWriteAccepted);
        s.shortWrite = false;
    }
    const char* bytes = static_cast<const char*>(data);
    // Only the accepted bytes reach hostWritten and the device; the rest are the caller's to send
    // again.
    port->hostWritten.append(bytes, taken);
    *written = taken;
    // Logged before the device answers, so the log keeps the order of the line.
    const BOOL ok = Log(Fn::WriteFile, arguments, true, Number(taken));
    // The device answers inside the write, so its reply is already queued for the next ReadFile.
    if (port->peer && taken > 0) port->peer->OnHostBytes(com, bytes, taken);
    return ok;
}

BOOL WINAPI ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT stat) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    const std::string arguments =
        HandleText(handle) + ", " + Pointer(errors, "errors") + ", " + Pointer(stat, "stat");
    if (const DWORD failure = PortFailure(port, Fn::ClearCommError)) {
        return Log(Fn::ClearCommError, arguments, false, "", failure);
    }
    // Both out-pointers may be null; the errors are cleared even when nobody reads them.
    if (Injected(Fn::ClearCommError) || !port) {
        return Log(Fn::ClearCommError, arguments, false, "",
                   port ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE);
    }
    const DWORD flags = port->lineErrors;
    port->lineErrors = 0;
    if (errors) *errors = flags;
    if (stat) {
        // Only cbInQue is filled in; every other COMSTAT field is zero.
        std::memset(stat, 0, sizeof *stat);
        stat->cbInQue = static_cast<DWORD>(port->toHost.size());
    }
    return Log(Fn::ClearCommError, arguments, true, Hex(flags));
}

BOOL WINAPI WaitCommEvent(HANDLE handle, LPDWORD mask, LPOVERLAPPED overlapped) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    Port* port = Lookup(handle);
    const std::string arguments = HandleText(handle) + ", " + Pointer(mask, "mask") + ", " +
                                  Pointer(overlapped, "overlapped");
    if (const DWORD failure = PortFailure(port, Fn::WaitCommEvent)) {
        return Log(Fn::WaitCommEvent, arguments, false, "", failure);
    }
    // Synchronous only: an overlapped record is refused, and there is never a wait.
    if (Injected(Fn::WaitCommEvent) || !port || !mask || overlapped) {
        return Log(Fn::WaitCommEvent, arguments, false, "",
                   port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    *mask = win32_serial_double::S().waitEvent;
    return Log(Fn::WaitCommEvent, arguments, true, Hex(*mask));
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    unsigned com = 0;
    Port* port = Lookup(handle, &com);
    const std::string arguments = HandleText(handle);
    // An unknown or already closed handle fails here without consuming the FailNext schedule.
    if (!port) return Log(Fn::CloseHandle, arguments, false, "", ERROR_INVALID_HANDLE);
    // A handle that fails to close is gone all the same.
    const DWORD failure = PortFailure(port, Fn::CloseHandle);
    const bool ok = !Injected(Fn::CloseHandle) && failure == ERROR_SUCCESS;
    // The port is closed whether or not the call reports success: its queue is dropped and both
    // lines go low.
    port->handle = nullptr;
    port->toHost.clear();
    win32_serial_double::SetLines(com, *port, false, false);
    // A FailOn error wins; an injected failure gives ERROR_GEN_FAILURE.
    return Log(Fn::CloseHandle, arguments, ok, "", failure ? failure : ERROR_GEN_FAILURE);
}

VOID WINAPI Sleep(DWORD milliseconds) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    // Logged before time passes, so the Sleep entry comes before anything the devices do during
    // it.
    Log(Fn::Sleep, Number(milliseconds), true);
    win32_serial_double::Tick(milliseconds);
}

MMRESULT WINAPI timeBeginPeriod(UINT period) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    // Only a 1 ms period is granted. A refusal is reported in the result text and return value,
    // not as a failed call.
    const bool ok = !Injected(Fn::timeBeginPeriod) && period == 1;
    if (ok) ++win32_serial_double::S().timerPeriods;
    Log(Fn::timeBeginPeriod, Number(period), true, ok ? "TIMERR_NOERROR" : "TIMERR_NOCANDO");
    return ok ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT WINAPI timeEndPeriod(UINT period) {
    win32_serial_double::Hold hold(win32_serial_double::Lock());
    auto& s = win32_serial_double::S();
    // Windows refuses to end a period that was not begun.
    const bool ok = !Injected(Fn::timeEndPeriod) && period == 1 && s.timerPeriods > 0;
    if (ok) --s.timerPeriods;
    Log(Fn::timeEndPeriod, Number(period), true, ok ? "TIMERR_NOERROR" : "TIMERR_NOCANDO");
    return ok ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

}  // extern "C"
