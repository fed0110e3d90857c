// A double of the Win32 serial calls that serial/os_win32.cpp makes, for a test build of
// that file (see win32_serial_double_names.h). Behind each \\.\COM<n> sits a device of
// the fake serial backend (fake_serial::Peer: ScriptedDevice, SimPeer), on virtual time:
// Sleep and waiting reads advance it. The double keeps the driver's side of a port
// (line settings, time-outs, DTR/RTS, receive queue, line errors) and logs every call
// with its arguments, so tests can hold them against what the port needs.
//
// It behaves as a strict serial driver: arguments outside what a COM port accepts fail
// the call, a set DTR/RTS fails while the line is under handshake control, and pending
// line errors abort reads and writes while the line settings ask for it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_serial.h"

namespace win32_serial_double {

enum class Fn {
    CreateFileA,
    GetCommState,
    SetCommState,
    SetCommTimeouts,
    PurgeComm,
    EscapeCommFunction,
    GetCommModemStatus,
    ReadFile,
    WriteFile,
    ClearCommError,
    WaitCommEvent,
    CloseHandle,
    Sleep,
    timeBeginPeriod,
    timeEndPeriod,
    kCount
};

// One call as the program made it. `text` is the call in C form, with the handle of the
// port written "h" (any other handle in hex), pointers as "&name" or "NULL", and the
// results after " -> ", e.g. "ReadFile(h, &buffer, 1, &count, NULL) -> 1" or
// "ClearCommError(h, &errors, NULL) -> 0x18". A failing call ends in " -> FALSE".
struct Call {
    Fn fn;
    std::string text;
    bool ok;
};

// Back to the start: no ports, no faults, no calls, virtual time 0, no timer period.
void Reset();

// Make \\.\COM<com> exist with peer behind it (null: nothing attached, all lines off).
// Its driver reports DriverDefaults() until the first SetCommState.
void Attach(unsigned com, fake_serial::Peer* peer);
// What a freshly installed driver reports: 9600 8N1 with every kind of handshake,
// abort-on-error and character replacement on, so each setting a port needs must be
// changed on purpose; fields a port leaves alone carry recognisable values.
DCB DriverDefaults();

// Fault injection: the next `times` calls of fn fail (after `skip` that succeed).
void FailNext(Fn fn, int times = 1, int skip = 0);
// Every call of fn on \\.\COM<com> fails with this error until it is set to
// ERROR_SUCCESS again: ports that fail side by side, each in its own way.
void FailOn(unsigned com, Fn fn, DWORD error);
// The next WriteFile takes only `accepted` bytes.
void ShortWrite(DWORD accepted);
// Line errors (CE_ flags) that the port reports at the next ClearCommError.
void RaiseLineErrors(unsigned com, DWORD flags);
// The event that WaitCommEvent reports (EV_TXEMPTY unless set).
void SetWaitEvent(DWORD mask);

// The port's driver state, for assertions.
struct PortView {
    bool open = false;
    bool dtr = false;
    bool rts = false;
    DCB dcb{};                // as last applied (or the driver's defaults)
    COMMTIMEOUTS timeouts{};  // as last applied
    std::string hostWritten;  // every byte the host wrote
    std::size_t pendingToHost = 0;
};
PortView View(unsigned com);

// Every call so far, in order.
const std::vector<Call>& Calls();
std::vector<std::string> CallTexts();
void ClearCalls();
// Timer periods asked for and not yet given back (timeBeginPeriod minus timeEndPeriod).
int TimerPeriodsHeld();

}  // namespace win32_serial_double
