// Port slots, status codes and texts, opening and closing, library lifecycle.
#include <telvar/telvar.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "library.h"
#include "library_reset.h"
#include "quenta_version.h"

namespace telvar {

// Constructed at load, before any exported call; destroyed at unload, which closes
// any port still open. Trace files are left to the host.
Slot g_slots[kSlotCount];

namespace {

// Pairs a status code with its fixed English text. StatusMessage finds entries by code, so the
// order of the table carries no meaning, and a code listed twice would get its first entry.
struct StatusText {
    int code;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {kOk, "No error"},
    {kOpenFailed, "Error opening the port"},
    {kCloseFailed, "Error closing the port"},
    {kPurgeFailed, "Error purging the port"},
    {kControlFailed, "Error setting the port control lines"},
    {kStatusFailed, "Error reading the port status lines"},
    {kSendCommandFailed, "Error sending command"},
    {kSendDataFailed, "Error sending data"},
    {kSendTerminatorFailed, "Error sending the termination character"},
    {kReceiveCommandFailed, "Error receiving command"},
    {kReceiveDataFailed, "Error receiving data"},
    {kReceiveTerminatorFailed, "Error receiving the termination character"},
    {kWrongCommand, "Wrong command received"},
    {kWrongReply, "Wrong argument received"},
    {kWrongArgument, "Wrong argument passed to the function"},
    {kNotConnected, "Device not connected"},
    {kNotReady, "Device not ready"},
    {kStillReady, "Device state could not be set to not ready"},
    {kPortOutOfRange, "PortNumber out of range"},
    {kTraceOpenFailed, "Error opening the file for debugging output"},
    {kTraceCloseFailed, "Error closing the file for debugging output"},
};

// Searches kStatusTexts linearly, and any code not listed gives "Unknown error". Every text is a
// string literal, so the returned pointer stays valid after the slot's lock is released.
const char* StatusMessage(int code) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code) return entry.text;
    }
    return "Unknown error";
}

}  // namespace

// Lets the library's other files reach the texts of StatusMessage, which is confined to this file.
const char* StatusText(int code) {
    return StatusMessage(code);
}

// Indexes g_slots directly, so portNumber must already have passed InRange and the slot's lock
// must be held, as TELVAR_Open does. A failed open leaves kOpenFailed. A successful one is
// followed by up to kRepairs purge-and-check rounds, whose result becomes the result of the open.
int OpenSlot(unsigned short portNumber, const char* path, const char* label) {
    Slot& slot = g_slots[portNumber];
    // COMPort::Open, with the reason of a failure kept by the slot.
    slot.osError = serial_os::PortError();
    if (!OpenComPort(slot.port, path, &slot.osError)) {
        Trace(portNumber, "TELVAR_Open: Error opening the port as %s\n", label);
        return Store(portNumber, kOpenFailed);
    }
    return RepairLoop(portNumber);
}

// Starts a trace entry: WriteDebugTime writes a blank line and a time stamp line, then the slot
// number prefixes the message. Does nothing when the slot has no trace file.
void Trace(unsigned short portNumber, const char* format, ...) {
    COMPort& port = g_slots[portNumber].port;
    if (port.DebugFile == nullptr) return;
    port.WriteDebugTime();
    std::fprintf(port.DebugFile, "PortNumber: %hu, ", portNumber);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(port.DebugFile, format, args);
    va_end(args);
}

// Like Trace, but without the slot-number prefix.
void TraceStamped(unsigned short portNumber, const char* format, ...) {
    COMPort& port = g_slots[portNumber].port;
    if (port.DebugFile == nullptr) return;
    port.WriteDebugTime();
    std::va_list args;
    va_start(args, format);
    std::vfprintf(port.DebugFile, format, args);
    va_end(args);
}

// Continues the current entry without a time stamp, for text that finishes a line another trace
// call began.
void TraceMore(unsigned short portNumber, const char* format, ...) {
    COMPort& port = g_slots[portNumber].port;
    if (port.DebugFile == nullptr) return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(port.DebugFile, format, args);
    va_end(args);
}

// Returns every slot to its load-time state. Trace files are closed here first because rebuilding
// the COMPort below only drops the FILE pointer; it does not close the file.
void ResetLibraryState() {
    for (Slot& slot : g_slots) {
        if (slot.port.DebugFile != nullptr) {
            std::fclose(slot.port.DebugFile);
            // Nulling the pointer before the destructor runs also keeps the trace lines of Close
            // away from the closed file.
            slot.port.DebugFile = nullptr;
        }
        // The destructor closes an open OS port through Close. Placement new then gives the slot a
        // fresh COMPort with IOState kNotOpen and an empty buffer. The slot's lock is left
        // untouched.
        slot.port.~COMPort();
        new (&slot.port) COMPort();
        slot.status = 0;
        std::memset(slot.argument, 0, sizeof slot.argument);
        std::memset(slot.reply, 0, sizeof slot.reply);
        slot.replyLength = 0;
        slot.osError = serial_os::PortError();
    }
}

}  // namespace telvar

using namespace telvar;

extern "C" {

unsigned short TELVAR_Version(void) {
    return QUENTA_VERSION_CODE;
}

// The range is checked before the lock is taken, because g_slots[PortNumber] would itself be out
// of bounds. SlotTurn holds the slot's lock for the whole call, so calls on one slot run one at a
// time.
int TELVAR_Open(unsigned short PortNumber, unsigned char COMNumber) {
    if (!InRange(PortNumber)) return kPortOutOfRange;
    SlotTurn turn(g_slots[PortNumber].lock);
    char path[16];
    char label[8];
    // Both buffers fit the widest number: COMNumber 255 gives the 10-character path \\.\COM255 and
    // the 6-character label COM255.
    std::snprintf(path, sizeof path, "\\\\.\\COM%u", unsigned(COMNumber));
    std::snprintf(label, sizeof label, "COM%u", unsigned(COMNumber));
    return OpenSlot(PortNumber, path, label);
}

int TELVAR_Close(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return kPortOutOfRange;
    Slot& slot = g_slots[PortNumber];
    SlotTurn turn(slot.lock);
    // The port's last reason outlives it.
    serial_os::LastError(slot.port.PortHandle, slot.osError);
    return Store(PortNumber, slot.port.Close() ? kOk : kCloseFailed);
}

// Returns the status last recorded for the slot, not a fresh check of the device.
int TELVAR_State(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return kPortOutOfRange;
    SlotTurn turn(g_slots[PortNumber].lock);
    return g_slots[PortNumber].status;
}

const char* TELVAR_ErrorMessage(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return StatusMessage(kPortOutOfRange);
    SlotTurn turn(g_slots[PortNumber].lock);
    return StatusMessage(g_slots[PortNumber].status);
}

// Returns the IOState of the COMPort layer, the code left by its last read, write or line
// operation.
int TELVAR_IO_State(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return kPortOutOfRange;
    SlotTurn turn(g_slots[PortNumber].lock);
    return g_slots[PortNumber].port.IOState;
}

const char* TELVAR_IO_ErrorMessage(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return StatusMessage(kPortOutOfRange);
    SlotTurn turn(g_slots[PortNumber].lock);
    return g_slots[PortNumber].port.ErrorMessage();
}

// Works on a copy: slot.osError keeps the reason stored at open or close, and the copy is updated
// with the handle's current last error. The text lives in slot.osErrorText, so the next call for
// the same slot rewrites it. An unknown reason gives an empty string.
const char* TELVAR_OS_ErrorMessage(unsigned short PortNumber) {
    if (!InRange(PortNumber)) return StatusMessage(kPortOutOfRange);
    Slot& slot = g_slots[PortNumber];
    SlotTurn turn(slot.lock);
    serial_os::PortError error = slot.osError;
    serial_os::LastError(slot.port.PortHandle, error);
    if (error.Known()) {
        std::snprintf(slot.osErrorText, sizeof slot.osErrorText, "%s: %s", error.target,
                      error.reason);
    } else {
        slot.osErrorText[0] = '\0';
    }
    return slot.osErrorText;
}

}  // extern "C"
