// The command transaction layer: handshake, send forms, reply reader and checks,
// received-data dump, host purge and the communication repair.
#include <telvar/telvar.h>

#include <cstdio>
#include <cstring>

#include "library.h"

namespace telvar {

namespace {

// Each wait in AwaitLines polls at most this many times with a 1 ms sleep after each poll, so one
// wait lasts about a second before it gives up.
constexpr int kPolls = 1000;
// The number of CommunicationRepair rounds RepairLoop tries before it returns the last failure.
constexpr int kRepairs = 10;
constexpr int kTimedOut = 1;  // a CTS wait ran out of polls; its caller traces why

// Connection waits for DSR and DCD both active. Ready waits for CTS active and NotReady for CTS
// inactive, both only while the connection holds.
enum class Await { Connection, Ready, NotReady };

// The handshake check and the host purge word their line failures differently.
struct LineTexts {
    const char* statusFailed;
    const char* notConnected;  // takes DSR and DCD as "Y" or "N"
};
// The caller picks the set, so the same waits trace in the wording of CheckIfc or of the purge.
constexpr LineTexts kCheckIfcTexts = {"CheckIfc: Error getting status\n",
                                      "CheckIfc: device not connected - DSR=%s, DCD=%s\n"};
constexpr LineTexts kHostPurgeTexts = {"TELVAR_Open: Error reading the port status lines\n",
                                       "TELVAR_Open: Device not connected - DSR=%s, DCD=%s\n"};

const char* YesNo(bool line) {
    return line ? "Y" : "N";
}

// Polls the status lines up to 1000 times, 1 ms apart. The connection wait fails with
// -100 only when it runs out; the CTS waits fail at once when the device goes away.
int AwaitLines(unsigned short portNumber, Await what, const LineTexts& texts) {
    COMPort& port = g_slots[portNumber].port;
    bool cts = false, dsr = false, ring = false, dcd = false;
    // Counting from 1 makes the comparison with kPolls, after the sleep, end the loop on the
    // 1000th poll.
    for (int poll = 1;; ++poll) {
        if (!port.Status(cts, dsr, ring, dcd)) {
            Trace(portNumber, "%s", texts.statusFailed);
            return Store(portNumber, kStatusFailed);
        }
        const bool connected = dsr && dcd;
        if (what == Await::Connection) {
            if (connected) return kOk;
        } else {
            if (!connected) break;
            // CTS must be true for Ready and false for NotReady; for example NotReady with CTS
            // already low returns kOk on the first poll.
            if (cts == (what == Await::Ready)) return kOk;
        }
        serial_os::SleepMs(1);
        // A connection wait that runs out leaves the loop and fails as not connected. A CTS wait
        // that runs out returns kTimedOut without storing a status, leaving CheckIfc or HostPurge
        // to choose kNotReady or kStillReady.
        if (poll == kPolls) {
            if (what == Await::Connection) break;
            NoteGiveUp(portNumber, what == Await::Ready ? kNotReady : kStillReady, cts, dsr, dcd);
            return kTimedOut;
        }
    }
    // Reached when the connection wait ran out, or when a CTS wait saw DSR or DCD drop.
    NoteGiveUp(portNumber, kNotConnected, cts, dsr, dcd);
    Trace(portNumber, texts.notConnected, YesNo(dsr), YesNo(dcd));
    return Store(portNumber, kNotConnected);
}

// One repair round: the host purge, then DevicePurge whatever the host result was. A `purged`
// value of 1 means the device purge succeeded.
int CommunicationRepair(unsigned short portNumber) {
    TraceStamped(portNumber, "Repairing communication\n");
    const int host = HostPurge(portNumber);
    int purged = 0;
    DevicePurge(portNumber, purged);
    TraceStamped(portNumber, "Port %spurged\n", purged == 1 ? "" : "not ");
    // Storing the host failure after DevicePurge makes it the slot status returned below. When the
    // host purge succeeded, the result is whatever status the slot holds after DevicePurge.
    if (host != kOk) Store(portNumber, host);
    return g_slots[portNumber].status;
}

}  // namespace

// Checks that the device is connected, then that it is ready. Only the CTS timeout is traced and
// stored here; AwaitLines has already stored every other failure.
int CheckIfc(unsigned short portNumber) {
    int status = AwaitLines(portNumber, Await::Connection, kCheckIfcTexts);
    if (status != kOk) return status;
    status = AwaitLines(portNumber, Await::Ready, kCheckIfcTexts);
    if (status != kTimedOut) return status;
    Trace(portNumber, "CheckIfc: device not ready - CTS=false\n");
    return Store(portNumber, kNotReady);
}

// Sends the one-character command and then a carriage return. The two writes fail with different
// statuses, so the trace shows which byte was lost.
int WriteCommand(unsigned short portNumber, char command) {
    COMPort& port = g_slots[portNumber].port;
    if (!port.Write(command)) {
        Trace(portNumber, "WriteCommand: Error sending command '%c'\n", command);
        return Store(portNumber, kSendCommandFailed);
    }
    if (!port.Write('\r')) {
        Trace(portNumber, "WriteCommand: Error sending the termination character '%c'\n", command);
        return Store(portNumber, kSendTerminatorFailed);
    }
    return kOk;
}

// Sends the command, then the argument text held in the slot, then a carriage return. An empty
// argument makes a zero-length write, which COMPort::Write accepts.
int WriteCommandArgument(unsigned short portNumber, char command) {
    COMPort& port = g_slots[portNumber].port;
    const char* argument = g_slots[portNumber].argument;
    if (!port.Write(command)) {
        Trace(portNumber, "WriteCommand: Error sending command '%c%s'\n", command, argument);
        return Store(portNumber, kSendCommandFailed);
    }
    if (!port.Write(argument, static_cast<unsigned>(std::strlen(argument)))) {
        Trace(portNumber, "WriteCommand: Error sending data '%c%s'\n", command, argument);
        return Store(portNumber, kSendDataFailed);
    }
    if (!port.Write('\r')) {
        Trace(portNumber, "WriteCommand: Error sending the termination character '%c%s'\n", command,
              argument);
        return Store(portNumber, kSendTerminatorFailed);
    }
    return kOk;
}

// Writes value into the slot's argument as upper-case hex, zero-padded to exactly `digits`
// characters. For example 0x1A with 4 digits gives "001A". 0x12345 with 4 digits gives "12345",
// five characters, and fails with kWrongArgument.
int FormatLongArgument(unsigned short portNumber, std::uint32_t value, int digits) {
    char* argument = g_slots[portNumber].argument;
    const int length =
        std::snprintf(argument, kArgumentSize, "%0*X", digits, static_cast<unsigned>(value));
    if (length != digits) {
        Trace(portNumber,
              "WriteCommand-long: Wrong argument passed to the function: long=%lu, digits=%d => "
              "'%s'\n",
              static_cast<unsigned long>(value), digits, argument);
        return Store(portNumber, kWrongArgument);
    }
    return kOk;
}

int ReadCommand(unsigned short portNumber, char command, int payload) {
    Slot& slot = g_slots[portNumber];
    COMPort& port = slot.port;
    // A fixed payload expects its bytes plus the carriage return, so payload 4 asks for 5.
    // Otherwise up to kReplySize bytes are read, stopping at a carriage return. Read then replaces
    // replyLength with the count actually read.
    slot.replyLength = payload >= 1 ? static_cast<std::uint32_t>(payload) + 1 : kReplySize;
    char echo = 0;
    if (!port.Read(echo, false)) {
        Trace(portNumber, "ReadCommand: Error receiving command '%c'\n", command);
        return Store(portNumber, kReceiveCommandFailed);
    }
    if (!port.Read(slot.reply, slot.replyLength, false, true)) {
        Trace(portNumber, "ReadCommand: Error receiving data of the command '%c'\n", echo);
        DumpReply(portNumber);
        return Store(portNumber, kReceiveDataFailed);
    }
    // The echo is judged only now, so that a wrong reply is consumed whole.
    if (echo != command) {
        Trace(portNumber, "ReadCommand: Wrong command received: '%c' instead of '%c'\n", echo,
              command);
        DumpReply(portNumber);
        return Store(portNumber, kWrongCommand);
    }
    // A fixed payload must arrive whole: payload 4 with only 3 bytes read fails here.
    if (payload >= 1 && slot.replyLength != static_cast<std::uint32_t>(payload) + 1) {
        Trace(portNumber,
              "ReadCommand: Error receiving data: '%d' byte(s) expected, '%lu' byte(s) read\n",
              payload + 1, static_cast<unsigned long>(slot.replyLength));
        DumpReply(portNumber);
        return Store(portNumber, kReceiveDataFailed);
    }
    // Rejects an empty reply before replyLength - 1 is used as an index.
    if (slot.replyLength == 0 || slot.reply[slot.replyLength - 1] != '\r') {
        Trace(portNumber,
              "ReadCommand: Error receiving the termination character of the command '%c'\n",
              command);
        DumpReply(portNumber);
        return Store(portNumber, kReceiveTerminatorFailed);
    }
    // Turning the carriage return into a terminator leaves a C string for CheckYesNo and
    // CheckInteger.
    slot.reply[slot.replyLength - 1] = '\0';
    return kOk;
}

// Only the first reply character counts; anything after 'Y' or 'N' is ignored.
int CheckYesNo(unsigned short portNumber, char command, int& flag) {
    switch (g_slots[portNumber].reply[0]) {
        case 'Y':
            flag = 1;
            return kOk;
        case 'N':
            flag = 0;
            return kOk;
        default:
            // The trace line ends with ", ". DumpReply writes no time stamp, so it completes this
            // same line with the data read.
            Trace(portNumber, "ReadCommand-bool: Wrong argument received: command='%c', ", command);
            DumpReply(portNumber);
            return Store(portNumber, kWrongReply);
    }
}

// Parses the reply as hex. Leading spaces are skipped and trailing characters ignored, so "1F" and
// "1Fxx" both give 31.
int CheckInteger(unsigned short portNumber, char command, std::uint32_t& value) {
    unsigned scanned = 0;
    if (std::sscanf(g_slots[portNumber].reply, "%X", &scanned) != 1) {
        Trace(portNumber, "ReadCommand-int: Wrong argument received: command='%c', ", command);
        DumpReply(portNumber);
        return Store(portNumber, kWrongReply);
    }
    value = scanned;
    return kOk;
}

// Writes the received bytes onto the current trace line, bytes 0x20 to 0x7F as they are and all
// others as \xHH, so a carriage return shows as \x0D.
void DumpReply(unsigned short portNumber) {
    const Slot& slot = g_slots[portNumber];
    std::FILE* file = slot.port.DebugFile;
    if (file == nullptr) return;
    std::fputs("Data read: '", file);
    // Clamped so that a replyLength above the buffer size never reads past reply.
    const std::uint32_t length = slot.replyLength < kReplySize ? slot.replyLength : kReplySize;
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(slot.reply[i]);
        if (byte >= 0x20 && byte <= 0x7F) {
            std::fputc(byte, file);
        } else {
            std::fprintf(file, "\\x%02X", byte);
        }
    }
    std::fputs("'\n", file);
}

// Lowers RTS with DTR on, waits for the connection and then for CTS to fall, and purges both
// queues. It then raises RTS again and confirms through CheckIfc that the device is connected and
// ready. The timeout and purge-failure branches raise RTS before returning.
int HostPurge(unsigned short portNumber) {
    if (!InRange(portNumber)) return kPortOutOfRange;
    COMPort& port = g_slots[portNumber].port;
    // Dropping RTS asks the device to become not ready while the queues are emptied.
    if (!port.Control(true, false)) {
        Trace(portNumber, "TELVAR_Open: Error setting the port status lines\n");
        return Store(portNumber, kControlFailed);
    }
    int status = AwaitLines(portNumber, Await::Connection, kHostPurgeTexts);
    if (status != kOk) return status;
    status = AwaitLines(portNumber, Await::NotReady, kHostPurgeTexts);
    if (status == kTimedOut) {
        port.Control(true, true);
        Trace(portNumber, "TELVAR_Purge: Device state could not be set to not ready\n");
        return Store(portNumber, kStillReady);
    }
    if (status != kOk) return status;
    if (!port.Purge()) {
        port.Control(true, true);
        Trace(portNumber, "TELVAR_Purge: Error purging the port\n");
        return Store(portNumber, kPurgeFailed);
    }
    if (!port.Control(true, true)) {
        Trace(portNumber, "TELVAR_Purge: Error setting the port control lines\n");
        return Store(portNumber, kControlFailed);
    }
    return CheckIfc(portNumber);
}

// Returns kOk at the first successful round; after kRepairs failures, the status left by the last
// round.
int RepairLoop(unsigned short portNumber) {
    for (int repair = 0; repair < kRepairs; ++repair) {
        if (CommunicationRepair(portNumber) == kOk) return kOk;
    }
    return g_slots[portNumber].status;
}

}  // namespace telvar

// Purges the host side once under the slot's lock. Unlike an open, no device purge or repeated
// rounds follow.
extern "C" int TELVAR_Purge(unsigned short PortNumber) {
    using namespace telvar;
    if (!InRange(PortNumber)) return kPortOutOfRange;
    SlotTurn turn(g_slots[PortNumber].lock);
    return HostPurge(PortNumber);
}
