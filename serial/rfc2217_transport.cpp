#include "rfc2217_transport.h"

#include <strings.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "com_port_option.h"
#include "net_socket.h"
#include "read_timeouts.h"
#include "telnet_codec.h"

namespace rfc2217 {

namespace {

using serial_os::Handle;

using namespace com_port_option;

// NOTIFY-LINESTATE bits that are line errors, with their ClearCommError flags.
struct LineError {
    std::uint8_t bit;
    std::uint32_t flag;
};
constexpr LineError kLineErrors[] = {
    {kLineOverrun, serial_os::kErrOverrun},
    {kLineParity, serial_os::kErrRxParity},
    {kLineFraming, serial_os::kErrFrame},
    {kLineBreak, serial_os::kErrBreak},
};
constexpr std::uint8_t kLineErrorMask = kLineOverrun | kLineParity | kLineFraming | kLineBreak;

constexpr std::uint8_t kAllModemEvents = 0xFF;

// What a wait on the socket asks for.
constexpr int kIn = net::kReadable;
constexpr int kOut = net::kWritable;

using serial_os::kClearBreak;
using serial_os::kPurgeAll;
using serial_os::kSetBreak;

constexpr int kMaxConnections = 16;
// Beyond this a read wakes for each segment again (a display read, 2050 bytes, is one
// or two segments anyway).
constexpr std::uint32_t kMaxLowWater = 4096;
constexpr std::size_t kRxCapacity = 16384;
constexpr std::size_t kControlCapacity = 512;
constexpr std::size_t kUrlCapacity = 256;
constexpr std::size_t kHostCapacity = 256;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kNegotiationTimeoutMs = 3000;
constexpr int kOpenModemRetryMs = 50;
// Servers differ in when they report the modem lines (some only when asked, some
// once a second), and the host purge gives CTS only a thousand 1 ms polls to drop,
// so a poll of the lines asks again, but no more often than this.
constexpr std::int64_t kModemPollIntervalMs = 5;
constexpr int kStallTimeoutMs = 5000;
constexpr int kCloseLingerMs = 200;
constexpr int kMaxReadsPerDrain = 16;
// How long a purge or a line change waits for the server to confirm it. Servers answer
// in order, so the confirmation also brings in everything the server sent before it; a
// server that lets this pass without a word is taken not to confirm at all.
constexpr int kConfirmTimeoutMs = 100;

const char kSignatureText[] = "Telvar";

// A line setting the server acknowledges with the value it really uses.
struct AckedSetting {
    bool set = false;
    std::uint32_t sent = 0;
    std::uint32_t pending = 0;  // requests whose acknowledgement has not arrived
};

// Whether the server confirms what we asked, so that we can wait for it. A
// confirmation that fails to come once makes the connection fall back to not waiting.
enum class Confirms : std::uint8_t { Unknown, Yes, No };

// An entry of the connection table. Opens and closes on different threads claim and
// release entries under g_connectionLock, briefly: an open claims its entry (and its
// URL, so that a second open of the same port fails at once) before it connects, which
// can take seconds. The rest of an entry belongs to the thread that owns the port.
struct Connection {
    // The socket as the port's handle: set once the connection is negotiated and
    // cleared before the socket is closed, so a lookup never finds an entry half made
    // or a descriptor number reused by another open.
    std::atomic<net::Socket> handle{net::kNoSocket};
    bool claimed = false;  // under g_connectionLock: an open port or an open under way
    net::Socket fd = net::kNoSocket;
    int lowWater = 1;  // the socket's receive low-water mark
    bool dead = false;
    char failure[96] = {};    // how the connection failed, for the trace
    bool suspended = false;   // the server asked us to stop sending data
    bool discarding = false;  // received data goes nowhere (closing)
    // Receive purge: data is dropped until the server acknowledges PURGE-DATA number
    // purgeBarrier; everything it sent before the acknowledgement predates the purge.
    bool purgeBarrierUp = false;
    std::uint32_t purgesSent = 0, purgesAcked = 0, purgeBarrier = 0;
    Confirms purgeAcks = Confirms::Unknown;
    // RTS and DTR: the modem state is current only once the server has acknowledged
    // the last command that changed a line (number lineSyncAt) and reported the lines
    // after that. Commands that repeat a line's state change nothing to wait for.
    std::uint32_t lineCommandsSent = 0, lineCommandsAcked = 0, lineSyncAt = 0;
    std::uint32_t modemReports = 0, reportsAtLineAck = 0;
    std::uint8_t rtsSent = 0, dtrSent = 0;  // the last SET-CONTROL value; 0 = none yet
    Confirms lineAcks = Confirms::Unknown;
    char url[kUrlCapacity] = {};
    telnet::Decoder decoder;
    telnet::Negotiator negotiator;
    std::uint8_t rx[kRxCapacity] = {};
    std::size_t rxHead = 0;
    std::size_t rxCount = 0;
    std::uint8_t control[kControlCapacity] = {};
    std::size_t controlLength = 0;
    serial_os::LineSettings settings;
    serial_os::Timeouts timeouts;
    std::uint32_t lineErrors = 0;
    std::int64_t lastModemRequestMs = 0;
    bool modemRequested = false;
    AckedSetting baudRate, dataSize, parity, stopSize;
    PeerReport report;
};

Connection g_connections[kMaxConnections];
std::mutex g_connectionLock;
// Why the last open on this thread failed.
thread_local char t_openFailure[160];

void OpenFailed(const char* reason) {
    std::snprintf(t_openFailure, sizeof t_openFailure, "%s", reason);
}

// The connection is gone: every later call fails, and says why.
void Lose(Connection& c, const char* why) {
    if (!c.dead) std::snprintf(c.failure, sizeof c.failure, "connection lost (%s)", why);
    c.dead = true;
}

std::int64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t NowMs() {
    return NowUs() / 1000;
}

int Remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

Connection* Find(Handle port) {
    if (port == net::kNoSocket) return nullptr;
    for (Connection& c : g_connections) {
        if (c.handle.load(std::memory_order_acquire) == port) return &c;
    }
    return nullptr;
}

enum class ClaimResult { Claimed, InUse, Full };

// Takes a free entry for url, unless another port of this process has it.
ClaimResult Claim(const char* url, Connection*& claimed) {
    std::lock_guard<std::mutex> hold(g_connectionLock);
    claimed = nullptr;
    for (Connection& c : g_connections) {
        // One user per port, as with a local serial port.
        if (c.claimed && strcasecmp(c.url, url) == 0) return ClaimResult::InUse;
        if (!c.claimed && !claimed) claimed = &c;
    }
    if (!claimed) return ClaimResult::Full;
    claimed->claimed = true;
    std::snprintf(claimed->url, sizeof claimed->url, "%s", url);
    return ClaimResult::Claimed;
}

// ---- receive side ----

void RxPush(Connection& c, std::uint8_t byte) {
    if (c.discarding || c.purgeBarrierUp) return;
    if (c.rxCount == kRxCapacity) {
        // A full driver queue loses bytes and says so; it does not stop the line.
        c.lineErrors |= serial_os::kErrRxOver;
        ++c.report.droppedDataBytes;
        return;
    }
    c.rx[(c.rxHead + c.rxCount) % kRxCapacity] = byte;
    ++c.rxCount;
}

std::uint32_t RxTake(Connection& c, std::uint8_t* out, std::uint32_t n) {
    std::uint32_t taken = 0;
    while (taken < n && c.rxCount > 0) {
        const std::size_t run = kRxCapacity - c.rxHead;
        std::size_t chunk = c.rxCount < run ? c.rxCount : run;
        if (chunk > n - taken) chunk = n - taken;
        std::memcpy(out + taken, c.rx + c.rxHead, chunk);
        c.rxHead = (c.rxHead + chunk) % kRxCapacity;
        c.rxCount -= chunk;
        taken += static_cast<std::uint32_t>(chunk);
    }
    if (c.rxCount == 0) c.rxHead = 0;
    return taken;
}

// Replies and commands wait here, so that they never land inside an escaped data
// pair that is half sent. Replies we have no room for are dropped and counted.
bool QueueControl(Connection& c, const std::uint8_t* bytes, std::size_t n) {
    if (n > kControlCapacity - c.controlLength) {
        ++c.report.droppedReplies;
        return false;
    }
    std::memcpy(c.control + c.controlLength, bytes, n);
    c.controlLength += n;
    return true;
}

bool QueueSub(Connection& c, std::uint8_t code, const std::uint8_t* value, std::size_t n) {
    std::uint8_t payload[16];
    std::uint8_t message[2 * sizeof payload + 6];
    if (n + 1 > sizeof payload) return false;
    payload[0] = code;
    std::memcpy(payload + 1, value, n);
    const std::size_t length =
        telnet::Subnegotiation(telnet::kOptComPort, payload, n + 1, message, sizeof message);
    return length > 0 && QueueControl(c, message, length);
}

bool QueueSub(Connection& c, std::uint8_t code, std::uint8_t value) {
    return QueueSub(c, code, &value, 1);
}

void CheckAck(Connection& c, AckedSetting& setting, std::uint32_t value) {
    if (setting.pending > 0 && --setting.pending > 0) return;  // answers an older request
    if (setting.set && value != setting.sent) ++c.report.settingMismatches;
}

void HandleComPort(Connection& c, const std::uint8_t* sub, std::size_t length) {
    if (length < 2) {
        ++c.report.droppedSubnegotiations;
        return;
    }
    const std::uint8_t code = sub[1];
    const std::uint8_t* value = sub + 2;
    const std::size_t n = length - 2;
    const bool oneByte = n == 1;
    switch (code) {
        case kServerOffset + kSignature:
            // An empty signature is the server asking for ours.
            if (n == 0) {
                QueueSub(c, kSignature, reinterpret_cast<const std::uint8_t*>(kSignatureText),
                         sizeof kSignatureText - 1);
            }
            return;
        case kServerOffset + kSetBaudRate:
            if (n != 4) break;
            c.report.ackedBaudRate = static_cast<std::uint32_t>(value[0]) << 24 |
                                     static_cast<std::uint32_t>(value[1]) << 16 |
                                     static_cast<std::uint32_t>(value[2]) << 8 | value[3];
            CheckAck(c, c.baudRate, c.report.ackedBaudRate);
            return;
        case kServerOffset + kSetDataSize:
            if (!oneByte) break;
            c.report.ackedDataSize = value[0];
            CheckAck(c, c.dataSize, value[0]);
            return;
        case kServerOffset + kSetParity:
            if (!oneByte) break;
            c.report.ackedParity = value[0];
            CheckAck(c, c.parity, value[0]);
            return;
        case kServerOffset + kSetStopSize:
            if (!oneByte) break;
            c.report.ackedStopSize = value[0];
            CheckAck(c, c.stopSize, value[0]);
            return;
        case kServerOffset + kNotifyLineState:
            if (!oneByte) break;
            for (const LineError& e : kLineErrors) {
                if (value[0] & e.bit) c.lineErrors |= e.flag;
            }
            return;
        case kServerOffset + kNotifyModemState:
            if (!oneByte) break;
            // Whatever made the server send it, it is the state of the lines now.
            c.report.modemState = value[0];
            c.report.modemStateKnown = true;
            ++c.report.modemNotifications;
            ++c.modemReports;
            return;
        case kServerOffset + kSetControl:
            if (!oneByte) break;
            // Only the line changes are counted: servers answer those, while what they
            // say to flow control and break varies.
            if (value[0] == kDtrOn || value[0] == kDtrOff || value[0] == kRtsOn ||
                value[0] == kRtsOff) {
                if (c.lineCommandsAcked < c.lineCommandsSent) ++c.lineCommandsAcked;
                if (c.lineCommandsAcked == c.lineSyncAt) c.reportsAtLineAck = c.modemReports;
            }
            return;
        case kServerOffset + kPurgeData:
            if (c.purgesAcked < c.purgesSent) ++c.purgesAcked;
            // Data after the acknowledgement, even in the same packet, is new.
            if (c.purgesAcked >= c.purgeBarrier) c.purgeBarrierUp = false;
            return;
        case kServerOffset + kFlowSuspend:
            c.suspended = true;
            return;
        case kServerOffset + kFlowResume:
            c.suspended = false;
            return;
        default:
            // Acknowledgements of the masks carry nothing we act on.
            return;
    }
    ++c.report.droppedSubnegotiations;
}

void Feed(Connection& c, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (c.decoder.Push(bytes[i])) {
            case telnet::Decoder::Event::Data:
                RxPush(c, c.decoder.Data());
                break;
            case telnet::Decoder::Event::Negotiation: {
                std::uint8_t reply[telnet::Negotiator::kMaxReply];
                const std::size_t length =
                    c.negotiator.Receive(c.decoder.Verb(), c.decoder.Option(), reply);
                if (length > 0) QueueControl(c, reply, length);
                c.report.comPortAgreed = c.negotiator.ComPortAgreed();
                break;
            }
            case telnet::Decoder::Event::Subnegotiation:
                if (c.decoder.Sub()[0] == telnet::kOptComPort) {
                    HandleComPort(c, c.decoder.Sub(), c.decoder.SubLength());
                }
                break;
            case telnet::Decoder::Event::Dropped:
                ++c.report.droppedSubnegotiations;
                break;
            case telnet::Decoder::Event::Command:
            case telnet::Decoder::Event::None:
                break;
        }
    }
}

// Takes what the socket holds without waiting. A closed or failed connection marks
// the port dead; bytes received before stay readable.
void Drain(Connection& c) {
    std::uint8_t buffer[4096];
    for (int i = 0; i < kMaxReadsPerDrain && !c.dead; ++i) {
        const long got = net::Recv(c.fd, buffer, sizeof buffer);
        if (got > 0) {
            Feed(c, buffer, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < sizeof buffer) return;
        } else if (got == 0) {
            Lose(c, "closed by the server");
        } else if (net::WouldBlock()) {
            return;
        } else {
            Lose(c, net::ErrorText());
        }
    }
}

// How many received bytes make the socket readable for poll. A read that can only end
// with all its bytes or at its total time-out raises it to the bytes it still needs,
// so that a reply paced byte by byte wakes its reader once instead of once a byte;
// every other wait puts it back to one.
void LowWater(Connection& c, int bytes) {
    if (c.lowWater == bytes) return;
    if (net::SetReceiveLowWater(c.fd, bytes)) {
        c.lowWater = bytes;
    } else {
        c.lowWater = 1;  // without it every byte wakes the reader, as before
    }
}

// Waits for the socket; true when it is readable or writable as asked (or failed,
// which the next recv or send reports). Readable means lowWater bytes are there.
bool WaitSocket(Connection& c, short events, int timeoutMs, int lowWater = 1) {
    LowWater(c, lowWater);
    return net::Wait(c.fd, events, timeoutMs) != 0;
}

// ---- send side ----

// Sends what the socket takes now. Returns the bytes sent, or -1 when the connection
// is gone (never SIGPIPE).
long SendSome(Connection& c, const std::uint8_t* bytes, std::size_t n) {
    const long sent = net::Send(c.fd, bytes, n);
    if (sent >= 0) return sent;
    if (net::WouldBlock()) return 0;
    Lose(c, net::ErrorText());
    return -1;
}

// Sends n bytes; waits while the socket is full, but gives up after a stall of
// kStallTimeoutMs. Keeps reading meanwhile, so a server blocked on its own sends
// cannot deadlock us. sent: bytes handed to the kernel.
bool SendAll(Connection& c, const std::uint8_t* bytes, std::size_t n, std::size_t& sent) {
    sent = 0;
    std::int64_t deadline = NowMs() + kStallTimeoutMs;
    while (sent < n) {
        if (c.dead) return false;
        const long now = SendSome(c, bytes + sent, n - sent);
        if (now < 0) return false;
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
            deadline = NowMs() + kStallTimeoutMs;
            continue;
        }
        const int left = Remaining(deadline);
        if (left == 0) {
            std::snprintf(c.failure, sizeof c.failure, "the server took no data for %d s",
                          kStallTimeoutMs / 1000);
            return false;
        }
        LowWater(c, 1);
        if (net::Wait(c.fd, kOut | kIn, left) & (kIn | net::kFailed)) Drain(c);
    }
    return true;
}

// Hands the queued control bytes to the kernel. With wait false it only takes what
// the socket accepts at once and leaves the rest queued.
bool FlushControl(Connection& c, bool wait) {
    while (c.controlLength > 0) {
        if (c.dead) return false;
        std::size_t sent = 0;
        bool ok;
        if (wait) {
            // Copy out first: SendAll may read, and reading may queue more replies.
            std::uint8_t bytes[kControlCapacity];
            const std::size_t n = c.controlLength;
            std::memcpy(bytes, c.control, n);
            ok = SendAll(c, bytes, n, sent);
        } else {
            const long now = SendSome(c, c.control, c.controlLength);
            ok = now >= 0;
            sent = ok ? static_cast<std::size_t>(now) : 0;
        }
        std::memmove(c.control, c.control + sent, c.controlLength - sent);
        c.controlLength -= sent;
        if (!ok) return false;
        if (!wait && sent == 0) return true;
    }
    return !c.dead;
}

// Reads what has arrived and answers what needs answering, without waiting.
void Pump(Connection& c) {
    Drain(c);
    if (!c.dead) FlushControl(c, false);
}

bool SendCommand(Connection& c, std::uint8_t code, const std::uint8_t* value, std::size_t n) {
    if (c.dead) return false;
    if (!QueueSub(c, code, value, n)) {
        // Full of replies the server is slow to take: make room once.
        if (!FlushControl(c, true) || !QueueSub(c, code, value, n)) return false;
    }
    return FlushControl(c, true);
}

bool SendCommand(Connection& c, std::uint8_t code, std::uint8_t value) {
    return SendCommand(c, code, &value, 1);
}

// Both ways of asking, because servers answer only one of them: pyserial's reports
// on NOTIFY-MODEMSTATE, ser2net on SET-MODEMSTATE-MASK.
void RequestModemState(Connection& c) {
    QueueSub(c, kSetModemStateMask, kAllModemEvents);
    QueueSub(c, kNotifyModemState, 0);
    c.lastModemRequestMs = NowMs();
    c.modemRequested = true;
}

// An RTS or DTR command. One that changes the line is followed by a request for the
// lines: the server answers it after the change, so the answer tells the lines as the
// change left them.
bool SendLineChange(Connection& c, std::uint8_t control) {
    if (c.dead) return false;
    const bool rts = control == kRtsOn || control == kRtsOff;
    std::uint8_t& last = rts ? c.rtsSent : c.dtrSent;
    const bool changes = last != control;
    last = control;
    ++c.lineCommandsSent;
    if (changes) c.lineSyncAt = c.lineCommandsSent;
    if (!QueueSub(c, kSetControl, control)) {
        if (!FlushControl(c, true) || !QueueSub(c, kSetControl, control)) return false;
    }
    if (changes) RequestModemState(c);
    return FlushControl(c, true);
}

bool LinesCurrent(const Connection& c) {
    return c.lineCommandsAcked >= c.lineSyncAt &&
           (c.lineSyncAt == 0 || c.modemReports > c.reportsAtLineAck);
}

// Reads and answers until done() holds, for at most kConfirmTimeoutMs; false when the
// time ran out or the connection is gone.
template <typename Done>
bool AwaitServer(Connection& c, Done done) {
    const std::int64_t deadline = NowMs() + kConfirmTimeoutMs;
    Pump(c);
    while (!done()) {
        if (c.dead) return false;
        const int left = Remaining(deadline);
        if (left == 0) return false;
        if (WaitSocket(c, c.controlLength > 0 ? kIn | kOut : kIn, left)) Pump(c);
    }
    return true;
}

// Holds a line read until the server has confirmed the last RTS or DTR change and
// reported the lines after it, so that no wait is satisfied by a report that predates
// the change. A server that does not confirm in time is not waited for again.
void AwaitLineChange(Connection& c) {
    if (c.lineAcks == Confirms::No || LinesCurrent(c)) return;
    if (AwaitServer(c, [&c] { return LinesCurrent(c); })) {
        c.lineAcks = Confirms::Yes;
    } else if (!c.dead) {
        c.lineAcks = Confirms::No;
        ++c.report.confirmTimeouts;
    }
}

// ---- connecting ----

bool ParseUrl(const char* url, char* host, char* port) {
    const char* p = url + 10;  // after "rfc2217://"
    const char* hostEnd;
    const char* hostStart = p;
    if (*p == '[') {
        hostStart = p + 1;
        hostEnd = std::strchr(hostStart, ']');
        if (!hostEnd) return false;
        p = hostEnd + 1;
    } else {
        while (*p && *p != ':' && *p != '/' && *p != '?') ++p;
        hostEnd = p;
    }
    const std::size_t hostLength = static_cast<std::size_t>(hostEnd - hostStart);
    if (hostLength == 0 || hostLength >= kHostCapacity || *p != ':') return false;
    std::memcpy(host, hostStart, hostLength);
    host[hostLength] = '\0';
    ++p;
    unsigned long value = 0;
    std::size_t digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 6) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        port[digits++] = *p++;
    }
    port[digits] = '\0';
    if (digits == 0 || value == 0 || value > 65535) return false;
    return *p == '\0' || *p == '/' || *p == '?';
}

net::Socket Connect(const char* host, const char* port) {
    char why[sizeof t_openFailure];
    const net::Socket fd = net::Connect(host, port, kConnectTimeoutMs, why, sizeof why);
    if (fd == net::kNoSocket) OpenFailed(why);
    return fd;
}

void Release(Connection& c) {
    c.handle.store(net::kNoSocket, std::memory_order_release);
    if (c.fd != net::kNoSocket) net::Close(c.fd);
    c.fd = net::kNoSocket;
    std::lock_guard<std::mutex> hold(g_connectionLock);
    c.url[0] = '\0';
    c.claimed = false;
}

// The seam's idea of a port nobody configured yet.
serial_os::LineSettings DefaultSettings() {
    serial_os::LineSettings s;
    s.baudRate = 9600;
    s.byteSize = 8;
    s.parity = 0;
    s.stopBits = serial_os::kOneStopBit;
    s.dtrControl = 1;
    s.rtsControl = 1;
    return s;
}

// Waits (bounded) for the server's side of the opening: COM port control agreed,
// and the modem lines reported once, so that the first status read is the truth.
bool Negotiate(Connection& c) {
    const std::int64_t deadline = NowMs() + kNegotiationTimeoutMs;
    while (!c.negotiator.ComPortAgreed()) {
        if (c.dead) {
            // quenta-sim and ser2net hang up on a second client this way.
            OpenFailed(
                "the server closed the connection before agreeing to COM port control "
                "(is the port in use by another client?)");
            return false;
        }
        if (c.negotiator.ComPortRefused()) {
            OpenFailed("the server refused COM port control (not an RFC 2217 server?)");
            return false;
        }
        if (!FlushControl(c, false)) {
            OpenFailed(c.failure);
            return false;
        }
        const int left = Remaining(deadline);
        if (left == 0) {
            OpenFailed("the server did not agree to COM port control within 3 s");
            return false;
        }
        const short events = c.controlLength > 0 ? kIn | kOut : kIn;
        if (WaitSocket(c, events, left)) Drain(c);
    }
    QueueSub(c, kSetLineStateMask, kLineErrorMask);
    while (!c.report.modemStateKnown && !c.dead) {
        if (NowMs() - c.lastModemRequestMs >= kOpenModemRetryMs || !c.modemRequested) {
            RequestModemState(c);
        }
        if (!FlushControl(c, false)) return false;
        const int left = Remaining(deadline);
        if (left == 0) break;  // a silent server: the lines read as off until it speaks
        const int wait = left < kOpenModemRetryMs ? left : kOpenModemRetryMs;
        if (WaitSocket(c, c.controlLength > 0 ? kIn | kOut : kIn, wait)) Drain(c);
    }
    return FlushControl(c, true);
}

}  // namespace

bool IsUrl(const char* name) {
    return name && strncasecmp(name, "rfc2217://", 10) == 0;
}

bool IsHandle(Handle port) {
    return Find(port) != nullptr;
}

Handle Open(const char* url) {
    char host[kHostCapacity];
    char port[8];
    t_openFailure[0] = '\0';
    if (!IsUrl(url) || std::strlen(url) >= kUrlCapacity || !ParseUrl(url, host, port)) {
        OpenFailed("not an address of the form rfc2217://HOST:PORT");
        return serial_os::kInvalidHandle;
    }
    Connection* slot = nullptr;
    switch (Claim(url, slot)) {
        case ClaimResult::InUse:
            OpenFailed("in use by another port of this process");
            return serial_os::kInvalidHandle;
        case ClaimResult::Full:
            OpenFailed("too many network ports open");
            return serial_os::kInvalidHandle;
        case ClaimResult::Claimed:
            break;
    }
    const net::Socket fd = Connect(host, port);
    Connection& c = *slot;
    c.fd = fd;
    c.lowWater = 1;
    if (fd == net::kNoSocket) {
        Release(c);
        return serial_os::kInvalidHandle;
    }
    c.dead = false;
    c.failure[0] = '\0';
    c.suspended = false;
    c.discarding = false;
    c.decoder = telnet::Decoder();
    c.negotiator = telnet::Negotiator();
    c.rxHead = c.rxCount = 0;
    c.controlLength = 0;
    c.settings = DefaultSettings();
    c.timeouts = serial_os::Timeouts{10, 0, 10, 0, 0};
    c.lineErrors = 0;
    c.lastModemRequestMs = 0;
    c.modemRequested = false;
    c.baudRate = c.dataSize = c.parity = c.stopSize = AckedSetting();
    c.purgeBarrierUp = false;
    c.purgesSent = c.purgesAcked = c.purgeBarrier = 0;
    c.purgeAcks = Confirms::Unknown;
    c.lineCommandsSent = c.lineCommandsAcked = c.lineSyncAt = 0;
    c.modemReports = c.reportsAtLineAck = 0;
    c.rtsSent = c.dtrSent = 0;
    c.lineAcks = Confirms::Unknown;
    c.report = PeerReport();

    std::uint8_t requests[16];
    QueueControl(c, requests, c.negotiator.Start(requests));
    if (!Negotiate(c)) {
        if (t_openFailure[0] == '\0') {
            OpenFailed(c.failure[0] != '\0' ? c.failure : "the server broke off the opening");
        }
        Release(c);
        return serial_os::kInvalidHandle;
    }
    c.handle.store(fd, std::memory_order_release);
    return fd;
}

bool GetLineSettings(Handle port, serial_os::LineSettings& settings) {
    Connection* c = Find(port);
    if (!c || c->dead) return false;
    settings = c->settings;
    return true;
}

bool SetLineSettings(Handle port, const serial_os::LineSettings& s) {
    Connection* c = Find(port);
    if (!c || c->dead) return false;
    // Refuse what the protocol cannot carry rather than pretend it is in force.
    const bool hardwareFlow = s.outxCtsFlow || s.rtsControl == 2;
    const bool softwareFlow = s.outX || s.inX;
    if (s.baudRate == 0 || s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2 ||
        s.dtrControl > 1 || s.rtsControl > 2 || s.outxDsrFlow || s.dsrSensitivity ||
        (hardwareFlow && softwareFlow)) {
        return false;
    }
    static constexpr std::uint8_t kStopCodes[] = {1, 3, 2};  // one, one and a half, two
    const std::uint8_t baud[4] = {
        static_cast<std::uint8_t>(s.baudRate >> 24), static_cast<std::uint8_t>(s.baudRate >> 16),
        static_cast<std::uint8_t>(s.baudRate >> 8), static_cast<std::uint8_t>(s.baudRate)};
    const std::uint8_t parity = static_cast<std::uint8_t>(s.parity + 1);
    const std::uint8_t stop = kStopCodes[s.stopBits];
    const std::uint8_t flow = hardwareFlow   ? kFlowHardware
                              : softwareFlow ? kFlowXonXoff
                                             : kFlowNone;

    c->baudRate = {true, s.baudRate, c->baudRate.pending + 1};
    c->dataSize = {true, s.byteSize, c->dataSize.pending + 1};
    c->parity = {true, parity, c->parity.pending + 1};
    c->stopSize = {true, stop, c->stopSize.pending + 1};
    bool ok = SendCommand(*c, kSetBaudRate, baud, sizeof baud) &&
              SendCommand(*c, kSetDataSize, s.byteSize) && SendCommand(*c, kSetParity, parity) &&
              SendCommand(*c, kSetStopSize, stop) && SendCommand(*c, kSetControl, flow);
    // As SetCommState: a disabled line is driven low, an enabled one high.
    if (ok) ok = SendLineChange(*c, s.dtrControl == 1 ? kDtrOn : kDtrOff);
    if (ok && s.rtsControl != 2) {
        ok = SendLineChange(*c, s.rtsControl == 1 ? kRtsOn : kRtsOff);
    }
    if (ok) c->settings = s;
    return ok;
}

bool SetTimeouts(Handle port, const serial_os::Timeouts& timeouts) {
    Connection* c = Find(port);
    if (!c) return false;
    c->timeouts = timeouts;
    return true;
}

bool Purge(Handle port, std::uint32_t flags) {
    Connection* c = Find(port);
    if (!c || c->dead || (flags & ~kPurgeAll) != 0) return false;
    const bool rx = flags & serial_os::kPurgeRxClear;
    const bool tx = flags & serial_os::kPurgeTxClear;
    // Writes and reads complete within their calls, so there is nothing to abort.
    if (!rx && !tx) return true;
    const std::uint8_t what = rx && tx ? kPurgeBoth : rx ? kPurgeReceive : kPurgeTransmit;
    const bool barrier = rx && c->purgeAcks != Confirms::No;
    if (barrier) {
        // Bytes the device sent before the purge may still be on their way; they
        // end at the server's acknowledgement, so drop everything until it comes.
        c->purgeBarrier = c->purgesSent + 1;
        c->purgeBarrierUp = true;
    }
    if (rx) c->rxHead = c->rxCount = 0;
    ++c->purgesSent;
    if (!SendCommand(*c, kPurgeData, what)) {
        c->purgeBarrierUp = false;
        return false;
    }
    if (!rx) return !c->dead;
    if (barrier && AwaitServer(*c, [c] { return !c->purgeBarrierUp; })) {
        c->purgeAcks = Confirms::Yes;
        return true;
    }
    c->purgeBarrierUp = false;
    if (c->dead) return false;
    if (barrier) {
        c->purgeAcks = Confirms::No;
        ++c->report.confirmTimeouts;
    }
    // Without an acknowledgement: drop what is here, as much as we can know of.
    c->discarding = true;
    Drain(*c);
    c->discarding = false;
    c->rxHead = c->rxCount = 0;
    return !c->dead;
}

bool EscapeFunction(Handle port, std::uint32_t function) {
    struct Escape {
        std::uint32_t function;
        std::uint8_t control;
    };
    static constexpr Escape kEscapes[] = {
        {serial_os::kSetRts, kRtsOn}, {serial_os::kClearRts, kRtsOff},
        {serial_os::kSetDtr, kDtrOn}, {serial_os::kClearDtr, kDtrOff},
        {kSetBreak, kBreakOn},        {kClearBreak, kBreakOff},
    };
    Connection* c = Find(port);
    if (!c) return false;
    if (c->dead) {
        // Servers drop the lines of a client that is gone (pyserial's, ser2net and
        // quenta-sim all do), so on a lost connection they are off already. Saying so
        // lets Close release the port; raising a line is impossible.
        return function == serial_os::kClearRts || function == serial_os::kClearDtr;
    }
    for (const Escape& e : kEscapes) {
        if (e.function != function) continue;
        if (e.control == kBreakOn || e.control == kBreakOff) {
            return SendCommand(*c, kSetControl, e.control);
        }
        return SendLineChange(*c, e.control);
    }
    return false;
}

bool GetModemStatus(Handle port, std::uint32_t& status) {
    Connection* c = Find(port);
    if (!c || c->dead) return false;
    Drain(*c);
    AwaitLineChange(*c);
    if (c->dead) return false;
    if (NowMs() - c->lastModemRequestMs >= kModemPollIntervalMs) RequestModemState(*c);
    if (!FlushControl(*c, false)) return false;
    status = c->report.modemState & kModemLines;
    return true;
}

bool Read(Handle port, void* data, std::uint32_t length, std::uint32_t& read) {
    read = 0;
    Connection* c = Find(port);
    if (!c || (!data && length > 0)) return false;
    serial_os::ReadDeadline deadline(c->timeouts, length, NowUs());
    auto* out = static_cast<std::uint8_t*>(data);
    if (!c->dead) Pump(*c);
    read = RxTake(*c, out, length);
    if (read == length) return true;
    if (read > 0) deadline.Arrived(read, NowUs());
    if (deadline.Complete(read)) return read > 0 || !c->dead;
    for (;;) {
        if (c->dead) return read > 0;
        const std::int64_t wait = deadline.WaitUs(NowUs());
        if (wait == 0) return true;
        const short events = c->controlLength > 0 ? kIn | kOut : kIn;
        // At least the bytes still missing, if nothing but them or the total can end
        // the read (the library's normal set); control messages or doubled IAC bytes
        // among them only wake us sooner.
        const std::uint32_t missing = length - read;
        const int lowWater =
            deadline.OnlyTotalEnds() && missing < kMaxLowWater ? static_cast<int>(missing) : 1;
        if (!WaitSocket(*c, events, serial_os::ReadDeadline::PollMs(wait), lowWater)) continue;
        Pump(*c);
        const std::uint32_t got = RxTake(*c, out + read, length - read);
        if (got > 0) {
            read += got;
            deadline.Arrived(read, NowUs());
            if (deadline.Complete(read)) return true;
        }
    }
}

bool Write(Handle port, const void* data, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    Connection* c = Find(port);
    if (!c || c->dead || (!data && length > 0)) return false;
    const auto* in = static_cast<const std::uint8_t*>(data);
    Pump(*c);
    while (written < length) {
        if (!FlushControl(*c, true)) return false;
        // The server asked us to hold our data; wait for it, within the stall bound.
        const std::int64_t deadline = NowMs() + kStallTimeoutMs;
        while (c->suspended && !c->dead) {
            const int left = Remaining(deadline);
            if (left == 0) return false;
            if (WaitSocket(*c, kIn, left)) Pump(*c);
        }
        std::uint8_t stage[2048];
        std::size_t consumed = 0;
        const std::size_t n =
            telnet::Escape(in + written, length - written, stage, sizeof stage, consumed);
        std::size_t sent = 0;
        if (!SendAll(*c, stage, n, sent)) {
            // Count the data bytes whose coding went out whole.
            for (std::size_t coded = 0; written < length;) {
                const std::size_t size = in[written] == telnet::kIac ? 2 : 1;
                if (coded + size > sent) break;
                coded += size;
                ++written;
            }
            return false;
        }
        written += static_cast<std::uint32_t>(consumed);
    }
    return true;
}

bool ClearErrors(Handle port, std::uint32_t& errors) {
    errors = 0;
    Connection* c = Find(port);
    if (!c) return false;
    if (!c->dead) Pump(*c);
    errors = c->lineErrors;
    c->lineErrors = 0;
    return !c->dead;
}

bool WaitEvent(Handle port, std::uint32_t& eventMask) {
    Connection* c = Find(port);
    if (!c || c->dead) return false;
    // Every write hands all its bytes to the kernel before it returns, so the
    // transmit side is empty by the time anyone can wait for it.
    if (!FlushControl(*c, true)) return false;
    eventMask = serial_os::kEventTxEmpty;
    return true;
}

bool Close(Handle port) {
    Connection* c = Find(port);
    if (!c) return false;
    if (!c->dead) {
        FlushControl(*c, false);
        // Closing with unread bytes would reset the connection and could throw away
        // our last commands at the server; say goodbye and read until it does.
        net::ShutdownSend(c->fd);
        const std::int64_t deadline = NowMs() + kCloseLingerMs;
        c->discarding = true;
        while (!c->dead) {
            const int left = Remaining(deadline);
            if (left == 0 || !WaitSocket(*c, kIn, left)) break;
            Drain(*c);
        }
    }
    Release(*c);
    return true;
}

const char* OpenFailure() {
    return t_openFailure;
}

const char* Failure(Handle port) {
    const Connection* c = Find(port);
    return c != nullptr ? c->failure : "";
}

bool GetPeerReport(Handle port, PeerReport& report) {
    Connection* c = Find(port);
    if (!c) return false;
    report = c->report;
    return true;
}

}  // namespace rfc2217
