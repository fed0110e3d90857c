#include "rfc2217/session.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "com_port_option.h"
#include "read_timeouts.h"
#include "rfc2217/url.h"

namespace rfc2217 {

namespace {

using namespace com_port_option;
using serial_os::PortError;
using serial_os::SetReason;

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

// Beyond this a read wakes for each segment again (a display read, 2050 bytes, is one
// or two segments anyway).
constexpr std::uint32_t kMaxLowWater = 4096;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kNegotiationTimeoutMs = 3000;
constexpr std::int64_t kOpenModemRetryUs = 50000;
// Servers differ in when they report the modem lines (some only when asked, some
// once a second), and the host purge gives CTS only a thousand 1 ms polls to drop,
// so a poll of the lines asks again, but no more often than this.
constexpr std::int64_t kModemPollIntervalUs = 5000;
// A status read is a poll of a wait for the lines when nothing has come from the
// server for this long (the polls are 1 ms apart). Only then does it look at the
// socket and ask the server: between the reads of a transaction the lines are as the
// bytes just received left them, and looking would find nothing.
constexpr std::int64_t kQuietUs = 1000;
constexpr int kStallTimeoutMs = 5000;
constexpr int kCloseLingerMs = 200;
constexpr int kMaxReadsPerDrain = 16;
// How long a purge or a line change waits for the server to confirm it. Servers answer
// in order, so the confirmation also brings in everything the server sent before it; a
// server that lets this pass without a word is taken not to confirm at all.
constexpr int kConfirmTimeoutMs = 100;

const char kSignatureText[] = "Telvar";

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t NowMs() {
    return NowUs() / 1000;
}

int Remaining(std::int64_t deadlineMs) {
    const std::int64_t left = deadlineMs - NowMs();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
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

}  // namespace

// ---- failures ----

bool Session::Fail(PortError& error) const {
    SetReason(error, "%s", failure_);
    return false;
}

// The connection is gone: every later call fails, and says why.
void Session::Lose(const char* why) {
    if (!dead_) std::snprintf(failure_, sizeof failure_, "connection lost (%s)", why);
    dead_ = true;
}

void Session::LoseTo(int code) {
    char text[80];
    Lose(net::ErrorText(code, text, sizeof text));
}

// ---- receive side ----

void Session::CheckAck(AckedSetting& setting, std::uint32_t value) {
    if (setting.pending > 0 && --setting.pending > 0) return;  // answers an older request
    if (setting.set && value != setting.sent) ++report_.settingMismatches;
}

// Long on purpose: one case per COM-PORT reply, each a few lines, is the protocol's
// table read at a glance; split up, the table would be scattered over functions.
void Session::OnComPort(const std::uint8_t* sub, std::size_t length) {
    if (length < 2) {
        ++report_.droppedSubnegotiations;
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
                QueueCommand(kSignature, reinterpret_cast<const std::uint8_t*>(kSignatureText),
                             sizeof kSignatureText - 1);
            }
            return;
        case kServerOffset + kSetBaudRate:
            if (n != 4) break;
            report_.ackedBaudRate = static_cast<std::uint32_t>(value[0]) << 24 |
                                    static_cast<std::uint32_t>(value[1]) << 16 |
                                    static_cast<std::uint32_t>(value[2]) << 8 | value[3];
            CheckAck(baudRate_, report_.ackedBaudRate);
            return;
        case kServerOffset + kSetDataSize:
            if (!oneByte) break;
            report_.ackedDataSize = value[0];
            CheckAck(dataSize_, value[0]);
            return;
        case kServerOffset + kSetParity:
            if (!oneByte) break;
            report_.ackedParity = value[0];
            CheckAck(parity_, value[0]);
            return;
        case kServerOffset + kSetStopSize:
            if (!oneByte) break;
            report_.ackedStopSize = value[0];
            CheckAck(stopSize_, value[0]);
            return;
        case kServerOffset + kNotifyLineState:
            if (!oneByte) break;
            for (const LineError& e : kLineErrors) {
                if (value[0] & e.bit) lineErrors_ |= e.flag;
            }
            return;
        case kServerOffset + kNotifyModemState:
            if (!oneByte) break;
            // Whatever made the server send it, it is the state of the lines now.
            report_.modemState = value[0];
            report_.modemStateKnown = true;
            ++report_.modemNotifications;
            ++modemReports_;
            return;
        case kServerOffset + kSetControl:
            if (!oneByte) break;
            // Only the line changes are counted: servers answer those, while what they
            // say to flow control and break varies.
            if (value[0] == kDtrOn || value[0] == kDtrOff || value[0] == kRtsOn ||
                value[0] == kRtsOff) {
                if (lineCommandsAcked_ < lineCommandsSent_) ++lineCommandsAcked_;
                if (lineCommandsAcked_ == lineSyncAt_) reportsAtLineAck_ = modemReports_;
            }
            return;
        case kServerOffset + kPurgeData:
            if (purgesAcked_ < purgesSent_) ++purgesAcked_;
            // Data after the acknowledgement, even in the same packet, is new.
            if (purgesAcked_ >= purgeBarrier_) purgeBarrierUp_ = false;
            return;
        case kServerOffset + kFlowSuspend:
            suspended_ = true;
            return;
        case kServerOffset + kFlowResume:
            suspended_ = false;
            return;
        default:
            // Acknowledgements of the masks carry nothing we act on.
            return;
    }
    ++report_.droppedSubnegotiations;
}

void Session::Feed(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (decoder_.Push(bytes[i])) {
            case telnet::Decoder::Event::Data:
                if (discarding_ || purgeBarrierUp_) break;
                if (!rx_.Push(decoder_.Data())) {
                    // A full driver queue loses bytes and says so; it does not stop the line.
                    lineErrors_ |= serial_os::kErrRxOver;
                    ++report_.droppedDataBytes;
                }
                break;
            case telnet::Decoder::Event::Negotiation: {
                std::uint8_t reply[telnet::Negotiator::kMaxReply];
                const std::size_t length =
                    negotiator_.Receive(decoder_.Verb(), decoder_.Option(), reply);
                if (length > 0) Queue(reply, length);
                report_.comPortAgreed = negotiator_.ComPortAgreed();
                break;
            }
            case telnet::Decoder::Event::Subnegotiation:
                if (decoder_.Sub()[0] == telnet::kOptComPort) {
                    OnComPort(decoder_.Sub(), decoder_.SubLength());
                }
                break;
            case telnet::Decoder::Event::Dropped:
                ++report_.droppedSubnegotiations;
                break;
            case telnet::Decoder::Event::Command:
            case telnet::Decoder::Event::None:
                break;
        }
    }
}

// What one receive brought: true when it brought anything (bytes, or the end of the
// connection), false when there was nothing.
bool Session::Received(const net::Transfer& got, const std::uint8_t* bytes) {
    if (got.bytes > 0) {
        lastReceiveUs_ = NowUs();
        Feed(bytes, static_cast<std::size_t>(got.bytes));
        return true;
    }
    if (got.bytes == 0) {
        Lose("closed by the server");
        return true;
    }
    if (got.error == net::kWouldBlock) return false;
    LoseTo(got.error);
    return true;
}

// Takes what the socket holds without waiting. A closed or failed connection marks
// the port dead; bytes received before stay readable.
void Session::Drain() {
    std::uint8_t buffer[4096];
    for (int i = 0; i < kMaxReadsPerDrain && !dead_; ++i) {
        const net::Transfer got = net::Recv(fd_, buffer, sizeof buffer);
        if (!Received(got, buffer) || dead_) return;
        if (static_cast<std::size_t>(got.bytes) < sizeof buffer) return;
    }
}

// How many received bytes make the socket readable for a wait. A read that can only
// end with all its bytes or at its total time-out raises it to the bytes it still
// needs, so that a reply paced byte by byte wakes its reader once instead of once a
// byte; every other wait puts it back to one.
void Session::LowWater(int bytes) {
    if (lowWater_ == bytes) return;
    if (net::SetReceiveLowWater(fd_, bytes)) {
        lowWater_ = bytes;
    } else {
        lowWater_ = 1;  // without it every byte wakes the reader, as before
    }
}

// Waits for the socket; true when it is readable or writable as asked (or failed,
// which the next receive or send reports). Readable means lowWater bytes are there.
bool Session::WaitSocket(int events, int timeoutMs, int lowWater) {
    return WaitSocketUs(events, std::int64_t(timeoutMs) * 1000, lowWater);
}

bool Session::WaitSocketUs(int events, std::int64_t timeoutUs, int lowWater) {
    LowWater(lowWater);
    return net::Wait(fd_, events, timeoutUs) != 0;
}

// The quickest way for a read that only its bytes or its total time-out can end: one
// receive that waits in the kernel until the bytes still missing are there (the
// low-water mark, as for a wait), and takes all there is. The socket's receive time-out
// is counted in clock ticks, so it is set to the whole ticks that surely end within the
// wait (the same for every fresh read of the library's normal set, so it is set once);
// what is left of the wait after it, if the bytes did not come, is waited for to the
// microsecond as any other wait. False when this way does not apply or brought nothing.
bool Session::ReceiveAll(std::uint32_t missing, std::int64_t waitUs) {
    // A time-out of n ticks ends within n + 1 (the timer never fires early).
    const std::int64_t step = net::ReceiveTimeoutStepUs();
    const std::int64_t ticks = step > 0 ? waitUs / step - 1 : 0;
    if (ticks < 1 || !out_.Empty()) return false;
    const std::int64_t timeout = ticks * step;
    if (timeout != receiveTimeoutUs_) {
        if (!net::SetReceiveTimeout(fd_, timeout)) return false;
        receiveTimeoutUs_ = timeout;
    }
    // Control messages or doubled IAC bytes among the bytes only end the wait sooner.
    LowWater(missing < kMaxLowWater ? static_cast<int>(missing) : 1);
    std::uint8_t buffer[4096];
    ++report_.socketWaits;
    const net::Transfer got = net::RecvWait(fd_, buffer, sizeof buffer);
    if (!Received(got, buffer)) return false;
    // A command the server sent in one piece is there whole: take the rest of it now.
    if (!dead_ && !decoder_.BetweenCommands()) Drain();
    return true;
}

// ---- send side ----

// Sends what the socket takes now. Returns the bytes sent, or -1 when the connection
// is gone (never SIGPIPE).
long Session::SendSome(const std::uint8_t* bytes, std::size_t n, bool more) {
    const net::Transfer sent = net::Send(fd_, bytes, n, more);
    if (sent.bytes > 0) held_ = more;
    if (sent.bytes >= 0) return sent.bytes;
    if (sent.error == net::kWouldBlock) return 0;
    // A send to a connection the server ended only says "Broken pipe"; the receive
    // side knows what happened ("closed by the server", a reset), so it speaks first.
    Drain();
    LoseTo(sent.error);
    return -1;
}

void Session::Release() {
    if (!held_) return;
    net::Push(fd_);
    held_ = false;
}

// Sends n bytes; waits while the socket is full, but gives up after a stall of
// kStallTimeoutMs. Keeps reading meanwhile, so a server blocked on its own sends
// cannot deadlock us. sent: bytes handed to the kernel.
bool Session::SendAll(const std::uint8_t* bytes, std::size_t n, std::size_t& sent, bool more) {
    sent = 0;
    std::int64_t deadline = NowMs() + kStallTimeoutMs;
    while (sent < n) {
        if (dead_) return false;
        const long now = SendSome(bytes + sent, n - sent, more);
        if (now < 0) return false;
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
            deadline = NowMs() + kStallTimeoutMs;
            continue;
        }
        const int left = Remaining(deadline);
        if (left == 0) {
            std::snprintf(failure_, sizeof failure_, "the server took no data for %d s",
                          kStallTimeoutMs / 1000);
            return false;
        }
        LowWater(1);
        if (net::Wait(fd_, kOut | kIn, std::int64_t(left) * 1000) & (kIn | net::kFailed)) Drain();
    }
    return true;
}

// Hands the queued bytes to the kernel. With wait false it only takes what the socket
// accepts at once and leaves the rest queued.
bool Session::Flush(bool wait) {
    while (!out_.Empty()) {
        if (dead_) return false;
        std::size_t sent = 0;
        bool ok;
        if (wait) {
            // Copy out first: SendAll may read, and reading may queue more replies.
            std::uint8_t bytes[kSendCapacity];
            const std::size_t n = out_.Length();
            std::memcpy(bytes, out_.Data(), n);
            ok = SendAll(bytes, n, sent);
        } else {
            const long now = SendSome(out_.Data(), out_.Length());
            ok = now >= 0;
            sent = ok ? static_cast<std::size_t>(now) : 0;
        }
        out_.Consume(sent);
        if (!ok) return false;
        if (!wait && sent == 0) return true;
    }
    return !dead_;
}

// Reads what has arrived and answers what needs answering, without waiting.
void Session::Pump() {
    Drain();
    if (!dead_) Flush(false);
}

// Replies and commands wait here, so that they never land inside an escaped data pair
// that is half sent. Replies we have no room for are dropped and counted.
bool Session::Queue(const std::uint8_t* bytes, std::size_t n) {
    if (out_.Append(bytes, n)) return true;
    ++report_.droppedReplies;
    return false;
}

bool Session::QueueCommand(std::uint8_t code, const std::uint8_t* value, std::size_t n) {
    std::uint8_t payload[16];
    std::uint8_t message[2 * sizeof payload + 6];
    if (n + 1 > sizeof payload) return false;
    payload[0] = code;
    std::memcpy(payload + 1, value, n);
    const std::size_t length =
        telnet::Subnegotiation(telnet::kOptComPort, payload, n + 1, message, sizeof message);
    return length > 0 && Queue(message, length);
}

bool Session::SendCommand(std::uint8_t code, const std::uint8_t* value, std::size_t n) {
    if (dead_) return false;
    if (!QueueCommand(code, value, n)) {
        // Full of replies the server is slow to take: make room once.
        if (!Flush(true) || !QueueCommand(code, value, n)) return false;
    }
    return Flush(true);
}

// Both ways of asking, because servers answer only one of them: pyserial's reports
// on NOTIFY-MODEMSTATE, ser2net on SET-MODEMSTATE-MASK.
void Session::RequestModemState() {
    QueueCommand(kSetModemStateMask, &kAllModemEvents, 1);
    const std::uint8_t none = 0;
    QueueCommand(kNotifyModemState, &none, 1);
    lastModemRequestUs_ = NowUs();
    modemRequested_ = true;
}

// An RTS or DTR command. One that changes the line is followed by a request for the
// lines: the server answers it after the change, so the answer tells the lines as the
// change left them.
bool Session::SendLineChange(std::uint8_t control) {
    if (dead_) return false;
    const bool rts = control == kRtsOn || control == kRtsOff;
    std::uint8_t& last = rts ? rtsSent_ : dtrSent_;
    const bool changes = last != control;
    last = control;
    ++lineCommandsSent_;
    if (changes) lineSyncAt_ = lineCommandsSent_;
    if (!QueueCommand(kSetControl, &control, 1)) {
        if (!Flush(true) || !QueueCommand(kSetControl, &control, 1)) return false;
    }
    if (changes) RequestModemState();
    return Flush(true);
}

// The data in one send with whatever waits in the queue before it (a reply, a request
// for the lines), in pieces that fit the stage.
bool Session::WriteData(const std::uint8_t* in, std::uint32_t length, std::uint32_t& written) {
    while (written < length) {
        // The server asked us to hold our data; wait for it, within the stall bound.
        const std::int64_t deadline = NowMs() + kStallTimeoutMs;
        while (suspended_ && !dead_) {
            const int left = Remaining(deadline);
            if (left == 0) return false;
            if (WaitSocket(kIn, left)) Pump();
        }
        if (dead_) return false;
        std::uint8_t stage[2048];
        const std::size_t queued = out_.Length();
        std::memcpy(stage, out_.Data(), queued);
        out_.Clear();  // sending may read, and reading may queue more replies
        std::size_t consumed = 0;
        const std::size_t n = telnet::Escape(in + written, length - written, stage + queued,
                                             sizeof stage - queued, consumed);
        // A command character and its carriage return go in one segment: bytes that do
        // not end with the line's event character may wait for the next send.
        const bool more = consumed > 0 && settings_.eventChar != '\0' &&
                          in[written + consumed - 1] != static_cast<std::uint8_t>(settings_.eventChar);
        std::size_t sent = 0;
        if (!SendAll(stage, queued + n, sent, more)) {
            // Count the data bytes whose coding went out whole.
            for (std::size_t coded = queued; written < length;) {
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

// ---- waiting for the server ----

bool Session::LinesCurrent() const {
    return lineCommandsAcked_ >= lineSyncAt_ &&
           (lineSyncAt_ == 0 || modemReports_ > reportsAtLineAck_);
}

// Reads and answers until done() holds, for at most kConfirmTimeoutMs; false when the
// time ran out or the connection is gone.
template <typename Done>
bool Session::AwaitServer(Done done) {
    const std::int64_t deadline = NowMs() + kConfirmTimeoutMs;
    Pump();
    while (!done()) {
        if (dead_) return false;
        const int left = Remaining(deadline);
        if (left == 0) return false;
        if (WaitSocket(out_.Empty() ? kIn : kIn | kOut, left)) Pump();
    }
    return true;
}

// Holds a line read until the server has confirmed the last RTS or DTR change and
// reported the lines after it, so that no wait is satisfied by a report that predates
// the change. A server that does not confirm in time is not waited for again.
void Session::AwaitLineChange() {
    if (lineAcks_ == Confirms::No || LinesCurrent()) return;
    if (AwaitServer([this] { return LinesCurrent(); })) {
        lineAcks_ = Confirms::Yes;
    } else if (!dead_) {
        lineAcks_ = Confirms::No;
        ++report_.confirmTimeouts;
    }
}

// Waits (bounded) for the server's side of the opening: COM port control agreed,
// and the modem lines reported once, so that the first status read is the truth.
bool Session::Negotiate(PortError& error) {
    const std::int64_t deadline = NowMs() + kNegotiationTimeoutMs;
    while (!negotiator_.ComPortAgreed()) {
        if (dead_) {
            // quenta-sim and ser2net hang up on a second client this way.
            SetReason(error,
                      "the server closed the connection before agreeing to COM port control "
                      "(is the port in use by another client?)");
            return false;
        }
        if (negotiator_.ComPortRefused()) {
            SetReason(error, "the server refused COM port control (not an RFC 2217 server?)");
            return false;
        }
        if (!Flush(false)) {
            SetReason(error, "%s", failure_);
            return false;
        }
        const int left = Remaining(deadline);
        if (left == 0) {
            SetReason(error, "the server did not agree to COM port control within 3 s");
            return false;
        }
        if (WaitSocket(out_.Empty() ? kIn : kIn | kOut, left)) Drain();
    }
    QueueCommand(kSetLineStateMask, &kLineErrorMask, 1);
    while (!report_.modemStateKnown && !dead_) {
        if (!modemRequested_ || NowUs() - lastModemRequestUs_ >= kOpenModemRetryUs) {
            RequestModemState();
        }
        if (!Flush(false)) return false;
        const int left = Remaining(deadline);
        if (left == 0) break;  // a silent server: the lines read as off until it speaks
        const int wait = left < kOpenModemRetryUs / 1000 ? left : kOpenModemRetryUs / 1000;
        if (WaitSocket(out_.Empty() ? kIn : kIn | kOut, wait)) Drain();
    }
    return Flush(true);
}

// ---- the operations ----

net::Socket Session::Open(const char* url, PortError& error) {
    Address address;
    if (!ParseUrl(url, address)) {
        SetReason(error, "not an address of the form rfc2217://HOST:PORT");
        return net::kNoSocket;
    }
    char why[sizeof error.reason];
    fd_ = net::Connect(address.host, address.port, kConnectTimeoutMs, why, sizeof why);
    if (fd_ == net::kNoSocket) {
        SetReason(error, "%s", why);
        return net::kNoSocket;
    }
    settings_ = DefaultSettings();
    std::uint8_t requests[telnet::Negotiator::kMaxStart];
    Queue(requests, negotiator_.Start(requests));
    if (!Negotiate(error)) {
        if (!error.Known()) {
            SetReason(error, "%s", failure_[0] != '\0' ? failure_ : "the server broke off the opening");
        }
        net::Close(fd_, why, sizeof why);
        fd_ = net::kNoSocket;
        return net::kNoSocket;
    }
    return fd_;
}

bool Session::GetLineSettings(serial_os::LineSettings& settings, PortError& error) {
    if (dead_) return Fail(error);
    settings = settings_;
    return true;
}

bool Session::SetLineSettings(const serial_os::LineSettings& s, PortError& error) {
    if (dead_) return Fail(error);
    // Refuse what the protocol cannot carry rather than pretend it is in force.
    const bool hardwareFlow = s.outxCtsFlow || s.rtsControl == 2;
    const bool softwareFlow = s.outX || s.inX;
    if (s.baudRate == 0 || s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2 ||
        s.dtrControl > 1 || s.rtsControl > 2 || s.outxDsrFlow || s.dsrSensitivity ||
        (hardwareFlow && softwareFlow)) {
        return Fail(error);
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

    baudRate_ = {true, s.baudRate, baudRate_.pending + 1};
    dataSize_ = {true, s.byteSize, dataSize_.pending + 1};
    parity_ = {true, parity, parity_.pending + 1};
    stopSize_ = {true, stop, stopSize_.pending + 1};
    bool ok = SendCommand(kSetBaudRate, baud, sizeof baud) && SendCommand(kSetDataSize, s.byteSize) &&
              SendCommand(kSetParity, parity) && SendCommand(kSetStopSize, stop) &&
              SendCommand(kSetControl, flow);
    // As SetCommState: a disabled line is driven low, an enabled one high.
    if (ok) ok = SendLineChange(s.dtrControl == 1 ? kDtrOn : kDtrOff);
    if (ok && s.rtsControl != 2) ok = SendLineChange(s.rtsControl == 1 ? kRtsOn : kRtsOff);
    if (!ok) return Fail(error);
    settings_ = s;
    return true;
}

bool Session::SetTimeouts(const serial_os::Timeouts& timeouts) {
    timeouts_ = timeouts;
    return true;
}

bool Session::Purge(std::uint32_t flags, PortError& error) {
    if (dead_ || (flags & ~serial_os::kPurgeAll) != 0) return Fail(error);
    const bool rx = flags & serial_os::kPurgeRxClear;
    const bool tx = flags & serial_os::kPurgeTxClear;
    // Writes and reads complete within their calls, so there is nothing to abort.
    if (!rx && !tx) return true;
    const std::uint8_t what = rx && tx ? kPurgeBoth : rx ? kPurgeReceive : kPurgeTransmit;
    const bool barrier = rx && purgeAcks_ != Confirms::No;
    if (barrier) {
        // Bytes the device sent before the purge may still be on their way; they
        // end at the server's acknowledgement, so drop everything until it comes.
        purgeBarrier_ = purgesSent_ + 1;
        purgeBarrierUp_ = true;
    }
    if (rx) rx_.Clear();
    ++purgesSent_;
    if (!SendCommand(kPurgeData, what)) {
        purgeBarrierUp_ = false;
        return Fail(error);
    }
    if (!rx) return dead_ ? Fail(error) : true;
    if (barrier && AwaitServer([this] { return !purgeBarrierUp_; })) {
        purgeAcks_ = Confirms::Yes;
        return true;
    }
    purgeBarrierUp_ = false;
    if (dead_) return Fail(error);
    if (barrier) {
        purgeAcks_ = Confirms::No;
        ++report_.confirmTimeouts;
    }
    // Without an acknowledgement: drop what is here, as much as we can know of.
    discarding_ = true;
    Drain();
    discarding_ = false;
    rx_.Clear();
    return dead_ ? Fail(error) : true;
}

bool Session::EscapeFunction(std::uint32_t function, PortError& error) {
    struct Escape {
        std::uint32_t function;
        std::uint8_t control;
    };
    static constexpr Escape kEscapes[] = {
        {serial_os::kSetRts, kRtsOn},        {serial_os::kClearRts, kRtsOff},
        {serial_os::kSetDtr, kDtrOn},        {serial_os::kClearDtr, kDtrOff},
        {serial_os::kSetBreak, kBreakOn},    {serial_os::kClearBreak, kBreakOff},
    };
    if (dead_) {
        // Servers drop the lines of a client that is gone (pyserial's, ser2net and
        // quenta-sim all do), so on a lost connection they are off already. Saying so
        // lets Close release the port; raising a line is impossible.
        if (function == serial_os::kClearRts || function == serial_os::kClearDtr) return true;
        return Fail(error);
    }
    for (const Escape& e : kEscapes) {
        if (e.function != function) continue;
        const bool ok = e.control == kBreakOn || e.control == kBreakOff
                            ? SendCommand(kSetControl, e.control)
                            : SendLineChange(e.control);
        return ok || Fail(error);
    }
    return Fail(error);
}

bool Session::GetModemStatus(std::uint32_t& status, PortError& error) {
    if (dead_) return Fail(error);
    const bool quiet = NowUs() - lastReceiveUs_ >= kQuietUs;
    if (quiet) Drain();
    AwaitLineChange();
    if (dead_) return Fail(error);
    if (quiet && (!modemRequested_ || NowUs() - lastModemRequestUs_ >= kModemPollIntervalUs)) {
        RequestModemState();
    }
    if (!Flush(false)) return Fail(error);
    status = report_.modemState & kModemLines;
    return true;
}

bool Session::Read(void* data, std::uint32_t length, std::uint32_t& read, PortError& error) {
    read = 0;
    if (!data && length > 0) return Fail(error);
    auto* out = static_cast<std::uint8_t*>(data);
    read = rx_.Take(out, length);
    if (read == length) return true;
    serial_os::ReadDeadline deadline(timeouts_, length, NowUs());
    if (deadline.Complete(read)) {
        // No waiting: what is there now (the immediate set, or the first bytes).
        if (!dead_) Pump();
        read += rx_.Take(out + read, length - read);
        return read > 0 || !dead_ || Fail(error);
    }
    if (read > 0) deadline.Arrived(read, NowUs());
    if (!dead_ && !Flush(false)) return read > 0 || Fail(error);
    // Data held back for its carriage return must not wait for it while we wait for
    // the answer (a caller's own bytes without one).
    Release();
    for (bool first = true;; first = false) {
        if (dead_) return read > 0 || Fail(error);
        const std::int64_t wait = deadline.WaitUs(NowUs());
        if (wait == 0) return true;
        const std::uint32_t missing = length - read;
        const bool onlyTotal = deadline.OnlyTotalEnds();
        if (first && onlyTotal) {
            // Nothing in the kernel's wait (or no such wait here): the rest as below.
            if (!ReceiveAll(missing, wait)) continue;
        } else {
            // At least the bytes still missing, if nothing but them or the total can end
            // the read (the library's normal set); control messages or doubled IAC bytes
            // among them only wake us sooner.
            const int lowWater = onlyTotal && missing < kMaxLowWater ? static_cast<int>(missing) : 1;
            const int events = out_.Empty() ? kIn : kIn | kOut;
            if (!WaitSocketUs(events, wait, lowWater)) continue;
            ++report_.socketWaits;
            Pump();
        }
        const std::uint32_t got = rx_.Take(out + read, length - read);
        if (got > 0) {
            read += got;
            deadline.Arrived(read, NowUs());
            if (deadline.Complete(read)) return true;
        }
    }
}

bool Session::Write(const void* data, std::uint32_t length, std::uint32_t& written,
                    PortError& error) {
    written = 0;
    if (dead_ || (!data && length > 0)) return Fail(error);
    return WriteData(static_cast<const std::uint8_t*>(data), length, written) || Fail(error);
}

bool Session::ClearErrors(std::uint32_t& errors, PortError& error) {
    // The server's line reports come in with the data, so they are known already.
    errors = lineErrors_;
    lineErrors_ = 0;
    return !dead_ || Fail(error);
}

bool Session::WaitEvent(std::uint32_t& eventMask, PortError& error) {
    // Every write hands all its bytes to the kernel before it returns, so the
    // transmit side is empty by the time anyone can wait for it.
    if (dead_ || !Flush(true)) return Fail(error);
    Release();
    eventMask = serial_os::kEventTxEmpty;
    return true;
}

bool Session::Close(PortError& error) {
    if (!dead_) {
        Flush(false);
        // Closing with unread bytes would reset the connection and could throw away
        // our last commands at the server; say goodbye and read until it does.
        net::ShutdownSend(fd_);
        const std::int64_t deadline = NowMs() + kCloseLingerMs;
        discarding_ = true;
        while (!dead_) {
            const int left = Remaining(deadline);
            if (left == 0 || !WaitSocket(kIn, left)) break;
            Drain();
        }
    }
    char why[sizeof error.reason];
    const bool closed = net::Close(fd_, why, sizeof why);
    fd_ = net::kNoSocket;
    if (!closed) SetReason(error, "%s", why);
    // Closing is over whatever the system says: the descriptor is gone.
    return true;
}

}  // namespace rfc2217
