/*
 * A fake serial transport with one scripted device. Bytes the library writes are gathered into a
 * command line until a carriage return, and then Answer queues a fixed reply into one outgoing
 * buffer that reads drain. The kFixed table sends every port operation to this shared g_device
 * state, and each operation after open returns true only when the port's id is kHandle. Pauses
 * return at once and the local time is fixed, so tests never wait. Only one port can be open at a
 * time, and BreakNextReply turns the next reply to anything but 'z' into garbage.
 */
#include "fixed_reply_serial.h"

#include <cstring>

#include "platform.h"
#include "port.h"
#include "test_platform.h"
#include "serial_os.h"

namespace {

constexpr serial_os::Handle kHandle = 0x1000;
constexpr std::size_t kDisplayBytes = 2048;
constexpr std::size_t kRowBytes = 256;

struct Device {
    bool open = false;
    bool rts = false;
    char command[64] = {};  // the line being received, NUL-terminated
    std::size_t commandLength = 0;
    char toHost[4096] = {};
    std::size_t head = 0;
    std::size_t pending = 0;
    bool breakNextReply = false;
} g_device;

// When nothing is pending, the buffer rewinds to its start; otherwise n bytes are placed after the
// pending ones. A null result means the whole reply is dropped: with head 2000 and 1500 pending,
// the 2050-byte display reply finds only 596 bytes free.
char* Room(std::size_t n) {
    if (g_device.pending == 0) g_device.head = 0;
    if (n > sizeof g_device.toHost - g_device.head - g_device.pending) return nullptr;
    char* at = g_device.toHost + g_device.head + g_device.pending;
    g_device.pending += n;
    return at;
}

void Queue(const char* bytes, std::size_t n) {
    if (char* at = Room(n)) std::memcpy(at, bytes, n);
}

void Queue(const char* text) {
    Queue(text, std::strlen(text));
}

void QueueZeros(std::size_t n) {
    if (char* at = Room(n)) std::memset(at, '0', n);
}

void Answer() {
    const char c = g_device.command[0];
    // 'z' is exempt, so the flag outlasts a 'z' exchange and breaks the next other command's reply
    // instead.
    if (g_device.breakNextReply && c != 'z') {
        g_device.breakNextReply = false;
        Queue("?garbage\r");
        return;
    }
    switch (c) {
        case 'z':
            Queue("zY\r");
            break;
        case 'A':
            // A line longer than the bare letter gets a different fixed reply than the letter
            // alone.
            Queue(g_device.commandLength > 1 ? "A007B\r" : "A0064\r");
            break;
        case 'H':
            Queue("H2EE0138809C4739F\r");
            break;
        case 'U':
            Queue("U00000E1080\r");
            break;
        case 'P':
            Queue("PQUENTA\r");
            break;
        case 'N':
            Queue("N00051A2C\r");
            break;
        case 'V':
            Queue("V0114\r");
            break;
        case 'D':
            Queue("DApr 20 2015\r");
            break;
        case 'L':
            // The reply is the letter, 2048 '0' characters and a carriage return, built in three
            // appends.
            Queue("L");
            QueueZeros(kDisplayBytes);
            Queue("\r");
            break;
        case 'l':
            Queue("l");
            // Echoes the single character that followed 'l' in the command.
            Queue(g_device.command + 1, 1);
            QueueZeros(kRowBytes);
            Queue("\r");
            break;
        case 'K':
        case 'E':
            // These letters are answered by echoing the whole received line.
            Queue(g_device.command, g_device.commandLength);
            Queue("\r");
            break;
        // Unknown letters get no reply at all.
        default:
            break;
    }
}

}  // namespace

namespace fixed_reply {

void BreakNextReply() {
    g_device.breakNextReply = true;
}

}  // namespace fixed_reply

namespace serial_os {
namespace {

bool Mine(const serial_os::Port& port) {
    return port.id == kHandle;
}

Handle FixedOpen(serial_os::Port&, const char*, PortError&) {
    // A second open fails. A successful open resets all device state, including pending bytes and
    // the break flag.
    if (g_device.open) return kInvalidHandle;
    g_device = Device();
    g_device.open = true;
    return kHandle;
}

bool FixedRead(serial_os::Port& port, void* data, std::uint32_t length, std::uint32_t& read,
               PortError&) {
    // Takes the smaller of the requested length and the pending count. When pending reaches zero,
    // Room may rewind the buffer.
    read = length < g_device.pending ? length : static_cast<std::uint32_t>(g_device.pending);
    std::memcpy(data, g_device.toHost + g_device.head, read);
    g_device.head += read;
    g_device.pending -= read;
    return Mine(port);
}

bool FixedWrite(serial_os::Port& port, const void* data, std::uint32_t length,
                std::uint32_t& written, PortError&) {
    const char* bytes = static_cast<const char*>(data);
    for (std::uint32_t i = 0; i < length; ++i) {
        // A carriage return answers the line and starts a new one. Characters past 63 are dropped,
        // and the line stays NUL-terminated.
        if (bytes[i] == '\r') {
            Answer();
            g_device.commandLength = 0;
        } else if (g_device.commandLength < sizeof g_device.command - 1) {
            g_device.command[g_device.commandLength++] = bytes[i];
            g_device.command[g_device.commandLength] = '\0';
        }
    }
    // The whole write is always reported as sent.
    written = length;
    return Mine(port);
}

const Transport kFixed = {
    false,
    FixedOpen,
    [](serial_os::Port& p, LineSettings& settings, PortError&) {
        settings = LineSettings();
        return Mine(p);
    },
    [](serial_os::Port& p, const LineSettings&, PortError&) { return Mine(p); },
    [](serial_os::Port& p, const Timeouts&, PortError&) { return Mine(p); },
    [](serial_os::Port& p, std::uint32_t, PortError&) {
        // A purge throws away every byte still waiting for the host.
        g_device.pending = 0;
        return Mine(p);
    },
    [](serial_os::Port& p, std::uint32_t function, PortError&) {
        if (function == kSetRts) g_device.rts = true;
        if (function == kClearRts) g_device.rts = false;
        return Mine(p);
    },
    [](serial_os::Port& p, std::uint32_t& status, PortError&) {
        // CTS mirrors the RTS state the host last set through the escape function.
        status = kModemDsr | kModemDcd | (g_device.rts ? kModemCts : 0);
        return Mine(p);
    },
    FixedRead,
    FixedWrite,
    [](serial_os::Port& p, std::uint32_t& errors, PortError&) {
        errors = 0;
        return Mine(p);
    },
    [](serial_os::Port& p, std::uint32_t& eventMask, PortError&) {
        eventMask = kEventTxEmpty;
        return Mine(p);
    },
    [](serial_os::Port& p, PortError&) {
        g_device.open = false;
        return Mine(p);
    },
};

}  // namespace

namespace platform {

const Platform& Current() {
    static const Platform fixed = test_platform::With(kFixed);
    return fixed;
}

}  // namespace platform

// Pauses return at once, so retries and timeouts take no real time.
void SleepMs(std::uint32_t) {}

// A fixed date, so that trace lines do not depend on the day.
void GetLocalTime(LocalTime& now) {
    now = LocalTime();
    now.year = 2024;
    now.month = 3;
    now.day = 5;
}

}  // namespace serial_os
