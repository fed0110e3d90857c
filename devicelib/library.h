// Internal pieces of the Telvar library shared by its source files: the slot table,
// the status codes, trace lines and the transaction building blocks. Not exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "comport.h"

#if defined(__GNUC__)
#define TELVAR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TELVAR_PRINTF(fmt, args)
#endif

namespace telvar {

// Status codes of the exported functions.
enum Status : int {
    kOk = 0,
    kOpenFailed = -2,
    kCloseFailed = -3,
    kPurgeFailed = -4,
    kControlFailed = -5,
    kStatusFailed = -6,
    kSendCommandFailed = -7,
    kSendDataFailed = -8,
    kSendTerminatorFailed = -9,
    kReceiveCommandFailed = -10,
    kReceiveDataFailed = -11,
    kReceiveTerminatorFailed = -12,
    kWrongCommand = -13,
    kWrongReply = -14,
    kWrongArgument = -15,
    kNotConnected = -100,
    kNotReady = -101,
    kStillReady = -102,
    kPortOutOfRange = -200,
    kTraceOpenFailed = -400,
    kTraceCloseFailed = -401,
};

constexpr unsigned short kSlotCount = 8;
constexpr std::uint32_t kArgumentSize = 512;
constexpr std::uint32_t kReplySize = 8192;

// The modem lines as the handshake last gave up on them: -100 (DSR or DCD off), -101
// (CTS never on), -102 (CTS stayed on when RTS dropped), with the lines last seen.
struct LinesSeen {
    int status = 0;
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
};

// One port slot. Every exported call on a slot holds its lock throughout, so calls on
// one slot take turns while calls on different slots run side by side; everything
// below the lock is the slot's own.
struct Slot {
    std::mutex lock;
    COMPort port;
    int status = 0;
    // What the operating system said about the slot's last failed port operation: a
    // failed open's reason, or the port's last reason when it closed. While the port
    // is open, the port's own (serial_os::LastError) comes first.
    serial_os::PortError osError;
    char osErrorText[sizeof serial_os::PortError::target + sizeof serial_os::PortError::reason + 2] =
        {};
    char argument[kArgumentSize] = {};
    char reply[kReplySize + 1] = {};
    std::uint32_t replyLength = 0;
    LinesSeen linesSeen;
    char linesText[320] = {};  // handed out by TELVAR_HandshakeMessage
};

extern Slot g_slots[kSlotCount];

// Held for the whole of an exported call: SlotTurn turn(g_slots[PortNumber].lock).
using SlotTurn = std::lock_guard<std::mutex>;

inline bool InRange(unsigned short portNumber) {
    return portNumber < kSlotCount;
}

// Keeps code as the slot's stored status and hands it back.
inline int Store(unsigned short portNumber, int code) {
    g_slots[portNumber].status = code;
    return code;
}

// Trace lines go to the slot's trace file only when one is open.
// Trace: time stamp, "PortNumber: %hu, " and the message.
void Trace(unsigned short portNumber, const char* format, ...) TELVAR_PRINTF(2, 3);
// TraceStamped: time stamp and the message, without the slot prefix.
void TraceStamped(unsigned short portNumber, const char* format, ...) TELVAR_PRINTF(2, 3);
// TraceMore: continues the current entry, no time stamp.
void TraceMore(unsigned short portNumber, const char* format, ...) TELVAR_PRINTF(2, 3);

// Transaction building blocks. Each failing step traces, stores and returns its code;
// none of them stores success.
int CheckIfc(unsigned short portNumber);
int WriteCommand(unsigned short portNumber, char command);          // plain form
int WriteCommandArgument(unsigned short portNumber, char command);  // the slot's argument
// The long argument form's formatting and check. It runs before the handshake, so an
// unfit value sends nothing; the text then goes out with WriteCommandArgument.
int FormatLongArgument(unsigned short portNumber, std::uint32_t value, int digits);
// payload <= 0 reads up to the carriage return.
int ReadCommand(unsigned short portNumber, char command, int payload);
int CheckYesNo(unsigned short portNumber, char command, int& flag);
int CheckInteger(unsigned short portNumber, char command, std::uint32_t& value);
void DumpReply(unsigned short portNumber);

// The handshake gave up with `status` on these lines (TELVAR_HandshakeMessage tells).
void NoteGiveUp(unsigned short portNumber, int status, bool cts, bool dsr, bool dcd);
// While the stored status is the handshake's give-up: what the lines did and what that
// usually means, into text; false (and "") otherwise.
bool DescribeGiveUp(unsigned short portNumber, char* text, std::size_t size);

// The text of a status code (TELVAR_ErrorMessage's table).
const char* StatusText(int code);

int HostPurge(unsigned short portNumber);
// The device purge transaction, defined with the other commands.
int DevicePurge(unsigned short portNumber, int& purged);

// Opens the slot's port `path` as TELVAR_Open does, then repairs the link until the
// device answers; `label` names the port in the trace ("COM3", "/dev/ttyUSB0"). The
// caller holds the slot.
int OpenSlot(unsigned short portNumber, const char* path, const char* label);

// A port name as TELVAR_OpenPort takes it: "COM3" opens as \\.\COM3 and is traced as
// COM3, a device path or an rfc2217:// URL as it is. False, with why, for any other.
struct PortName {
    char path[260];
    char label[260];
};
bool ResolvePortName(const char* name, PortName& port, const char*& why);
// Traces a name that is refused and stores -15.
int RefusePortName(unsigned short portNumber, const char* function, const char* name,
                   const char* why);

// What a device says about itself, read on a slot the caller holds, each command
// repaired and retried as the exported ones are; the first failure ends it.
struct DeviceIdentity {
    int productNumber = 0;
    char productId[kReplySize] = {};
    unsigned short firmwareVersion = 0;
    char firmwareDate[12] = {};
};
int ReadIdentity(unsigned short portNumber, DeviceIdentity& identity);
int RepairLoop(unsigned short portNumber);

// The wrapper of every device command: the inner transaction once and, when it fails
// and a repair succeeds, once more. The second attempt's result is final.
template <typename Inner>
int RepairAndRetry(unsigned short portNumber, Inner inner) {
    if (!InRange(portNumber)) return kPortOutOfRange;
    if (inner(portNumber) == kOk) return g_slots[portNumber].status;
    if (RepairLoop(portNumber) != kOk) return g_slots[portNumber].status;
    return inner(portNumber);
}

}  // namespace telvar
