/*
 * Simulates a serial instrument behind a host link. Host bytes collect into a line, and a CR makes
 * Execute build a reply with Respond. Each reply can be spoiled by a configured or random fault
 * and is then queued with a due time for every byte. Host line changes and disconnects discard the
 * partial line and all pending output. Time is given in microseconds to every entry point and kept
 * internally in nanoseconds, and it never moves backwards. Output leaves at the wire's byte rate
 * when pacing is on, and also in adapter-sized packets when a packet latency is set.
 */
#include "device_model.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace quenta_sim {
namespace {

// The case of a letter is swapped; anything else becomes '?', so the echo always differs from the
// byte it replaces.
char WrongEcho(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isupper(u)) return static_cast<char>(std::tolower(u));
    if (std::islower(u)) return static_cast<char>(std::toupper(u));
    return '?';
}

}  // namespace

const char* ReplyFaultName(ReplyFault fault) {
    switch (fault) {
        case ReplyFault::None:
            return "none";
        case ReplyFault::NoAnswer:
            return "no answer";
        case ReplyFault::WrongEcho:
            return "wrong echo";
        case ReplyFault::ShortPayload:
            return "short payload";
        case ReplyFault::MissingCr:
            return "missing carriage return";
        case ReplyFault::Corrupt:
            return "corrupted byte";
    }
    return "?";
}

DeviceModel::DeviceModel(const DeviceConfig& config)
    : config_(config),
      physics_(config.seed, config.maxAmplitudeTenths * 0.1),
      faultRng_(config.seed ^ 0xF4017F4017ull),
      interlockClosed_(config.interlockClosed) {
    panel_.minAmplitudeTenths = config.minAmplitudeTenths;
    panel_.maxAmplitudeTenths = config.maxAmplitudeTenths;
    panel_.amplitudeTenths = config.minAmplitudeTenths;
    panel_.interlockClosed = interlockClosed_;
    panel_.firmwareVersion = config.firmwareVersion;
    physics_.SetOffsets(config.offsets);
    // The date always goes out as 11 characters.
    config_.firmwareDate.resize(kFirmwareDateLength, ' ');
    // A variable-length reply must not contain its own terminator.
    std::replace(config_.productId.begin(), config_.productId.end(), '\r', ' ');
    if (config_.productId.size() > kProductIdLength) config_.productId.resize(kProductIdLength);
}

void DeviceModel::Tick(std::uint64_t nowUs) {
    // A time earlier than one already seen is ignored, so nowNs_ only grows.
    const std::uint64_t ns = nowUs * 1000;
    if (ns > nowNs_) nowNs_ = ns;
    physics_.Advance(nowNs_);
}

void DeviceModel::Advance(std::uint64_t nowUs) {
    Tick(nowUs);
}

void DeviceModel::ResetLine() {
    lineLen_ = 0;
    lineOverflow_ = false;
}

std::uint32_t DeviceModel::ModemStatus() const {
    if (!connected_) return 0;
    // CTS follows the host's RTS unless a stuck fault is forcing it. DSR and DCD are asserted
    // whenever the link is up, and a closed link reports no lines at all.
    bool cts = rts_;
    if (ctsFault_ == CtsFault::StuckActive) cts = true;
    if (ctsFault_ == CtsFault::StuckInactive) cts = false;
    return kDsr | kDcd | (cts ? kCts : 0);
}

void DeviceModel::SetHostLines(bool dtr, bool rts, std::uint64_t nowUs) {
    Tick(nowUs);
    const bool rtsDropped = rts_ && !rts;
    dtr_ = dtr;
    rts_ = rts;
    // Dropping RTS drops the partial command and any reply not yet read.
    if (rtsDropped) {
        ResetLine();
        DiscardOutput(nowUs);
    }
}

void DeviceModel::SetInterlockClosed(bool closed) {
    interlockClosed_ = closed;
    panel_.interlockClosed = closed;
    DriveRf();
}

void DeviceModel::SetConnected(bool connected, std::uint64_t nowUs) {
    Tick(nowUs);
    if (connected_ && !connected) {
        ResetLine();
        DiscardOutput(nowUs);
    }
    connected_ = connected;
}

void DeviceModel::SetPacing(bool on, std::uint32_t baud, unsigned bitsPerByte) {
    pacing_ = on && baud > 0;
    byteNs_ = ByteTimeNs(baud, bitsPerByte);
}

void DeviceModel::SetReplyFault(char command, ReplyFault fault, int times) {
    const unsigned char c = static_cast<unsigned char>(command);
    if (c >= 128) return;
    faults_[c].fault = fault;
    // A times value of 0 means the slot is off. A negative value is never counted down in
    // TakeFault, so it applies to every reply.
    faults_[c].times = fault == ReplyFault::None ? 0 : times;
}

void DeviceModel::SetFaultRate(double rate) {
    faultRate_ = rate > 0.0 ? std::min(rate, 1.0) : 0.0;  // also turns NaN into 0
}

void DeviceModel::ClearFaults() {
    for (FaultSlot& slot : faults_) slot = FaultSlot();
    faultRate_ = 0.0;
    ctsFault_ = CtsFault::None;
}

ReplyFault DeviceModel::TakeFault(char command) {
    // The command's own slot is tried first, then slot 0 as a slot for every command. A negative
    // char converts to a huge index and is skipped.
    for (const std::size_t index : {static_cast<std::size_t>(command), std::size_t{0}}) {
        if (index >= 128) continue;
        FaultSlot& slot = faults_[index];
        if (slot.fault == ReplyFault::None || slot.times == 0) continue;
        if (slot.times > 0) --slot.times;
        return slot.fault;
    }
    if (faultRate_ > 0.0 && faultRng_.Unit() < faultRate_)
        return static_cast<ReplyFault>(1 + faultRng_.Below(kReplyFaultKinds));
    return ReplyFault::None;
}

void DeviceModel::HostWrite(const char* data, std::size_t n, std::uint64_t nowUs) {
    Tick(nowUs);
    if (!data || !connected_) return;
    for (std::size_t i = 0; i < n; ++i) Receive(data[i]);
}

void DeviceModel::Receive(char c) {
    // The command runs on CR alone. LF and NUL are skipped, so CR LF and CR NUL end a line just
    // once.
    if (c == '\r') {
        Execute();
        ResetLine();
    } else if (c == '\n' || c == '\0') {
        // terminal line ends and Telnet's CR NUL
    } else if (lineLen_ < kMaxLine) {
        line_[lineLen_++] = c;
    } else {
        lineOverflow_ = true;
    }
}

void DeviceModel::Execute() {
    if (lineLen_ == 0 && !lineOverflow_) return;  // a bare CR
    ++stats_.lines;
    const std::string_view line(line_, lineLen_);
    replyLen_ = 0;
    // An overlong line is rejected even though its first kMaxLine bytes look valid. Respond
    // receives the first byte as the command and the rest as its arguments.
    if (lineOverflow_ || !Respond(line_[0], line_ + 1, lineLen_ - 1)) {
        ++stats_.rejected;
        if (trace_) trace_(line, std::string_view());
        return;
    }
    // Append and Appendf always keep one byte free, so this CR always fits.
    reply_[replyLen_++] = '\r';

    std::size_t len = replyLen_;
    const ReplyFault fault = TakeFault(line_[0]);
    switch (fault) {
        case ReplyFault::None:
            break;
        case ReplyFault::NoAnswer:
            len = 0;
            break;
        case ReplyFault::WrongEcho:
            reply_[0] = WrongEcho(reply_[0]);
            break;
        case ReplyFault::ShortPayload: {
            // Keep the first half of the payload, then the carriage return.
            const std::size_t payload = replyLen_ - 2, keep = payload / 2;
            reply_[1 + keep] = '\r';
            len = 2 + keep;
            break;
        }
        case ReplyFault::MissingCr:
            --len;
            break;
        case ReplyFault::Corrupt: {
            const std::size_t at = faultRng_.Below(static_cast<std::uint32_t>(len));
            // XOR with a value from 1 to 255 always changes the chosen byte.
            reply_[at] = static_cast<char>(reply_[at] ^ (1 + faultRng_.Below(255)));
            break;
        }
    }
    if (fault != ReplyFault::None) ++stats_.faulted;
    Queue(reply_, len);
    if (trace_) trace_(line, std::string_view(reply_, len));
}

bool DeviceModel::Append(const char* text, std::size_t n) {
    if (n > sizeof reply_ - 1 - replyLen_) return false;
    std::copy(text, text + n, reply_ + replyLen_);
    replyLen_ += n;
    return true;
}

bool DeviceModel::Appendf(const char* format, ...) {
    const std::size_t room = sizeof reply_ - 1 - replyLen_;
    va_list args;
    va_start(args, format);
    // vsnprintf receives room+1 so that the terminating NUL fits. A return above room means the
    // text was cut, and replyLen_ is left unchanged.
    const int n = std::vsnprintf(reply_ + replyLen_, room + 1, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) > room) return false;
    replyLen_ += static_cast<std::size_t>(n);
    return true;
}

void DeviceModel::DriveRf() {
    physics_.SetDrive(panel_.amplitudeTenths * 0.1, panel_.rfOn, interlockClosed_, nowNs_);
}

void DeviceModel::Queue(const char* data, std::size_t n) {
    if (n == 0) return;
    if (n > kOutputCapacity - outCount_) {
        ++stats_.overflowed;  // a host that never reads loses whole replies, not bytes
        return;
    }
    std::uint64_t due = nowNs_;
    // Under pacing, a reply waits for the bytes already on the wire. With byteNs_ 1000 and an idle
    // wire at nowNs_ 0, three bytes are due at 1000, 2000 and 3000. A reply queued at 1500 then
    // starts at 4000.
    if (pacing_) due = std::max(due, wireFreeNs_);
    for (std::size_t i = 0; i < n; ++i) {
        if (pacing_) due += byteNs_;
        const std::size_t at = (outHead_ + outCount_) % kOutputCapacity;
        out_[at] = data[i];
        outDueNs_[at] = due;
        // The first byte of each reply is marked so that NextPieceUs never merges two replies.
        outStartsReply_[at] = i == 0;
        ++outCount_;
    }
    wireFreeNs_ = due;
}

std::uint64_t DeviceModel::PacketDueNs() const {
    if (outCount_ == 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t first = outDueNs_[outHead_];
    // Without packet latency, bytes leave one by one as each becomes due.
    if (!pacing_ || packetLatencyNs_ == 0) return first;
    // Full before the timer runs out: it goes with its last byte.
    if (outCount_ >= kPacketBytes) {
        const std::uint64_t full = outDueNs_[(outHead_ + kPacketBytes - 1) % kOutputCapacity];
        if (full < first + packetLatencyNs_) return full;
    }
    return first + packetLatencyNs_;
}

std::size_t DeviceModel::ReadOutput(char* out, std::size_t max, std::uint64_t nowUs) {
    Tick(nowUs);
    if (!out) return 0;
    std::size_t n = 0;
    const bool packets = pacing_ && packetLatencyNs_ > 0;
    while (n < max && outCount_ > 0) {
        const std::uint64_t sent = PacketDueNs();
        if (sent > nowNs_) break;
        // One packet: the bytes the adapter holds when it goes.
        std::size_t inPacket = 0;
        // A packet takes only bytes already due when it is sent, and at most kPacketBytes of them.
        // The outer loop then checks whether the next packet is also due.
        while (n < max && outCount_ > 0 && outDueNs_[outHead_] <= sent &&
               (!packets || inPacket < kPacketBytes)) {
            out[n++] = out_[outHead_];
            outHead_ = (outHead_ + 1) % kOutputCapacity;
            --outCount_;
            ++inPacket;
        }
    }
    return n;
}

std::string DeviceModel::ReadOutput(std::uint64_t nowUs) {
    // The buffer is sized to everything queued, so every byte due by nowUs is returned.
    std::string text(outCount_, '\0');
    text.resize(ReadOutput(&text[0], text.size(), nowUs));
    return text;
}

std::uint64_t DeviceModel::NextOutputUs() const {
    if (outCount_ == 0) return std::numeric_limits<std::uint64_t>::max();
    // Rounding up to a whole microsecond, for example 1500 ns to 2 µs, means a caller waking at
    // that time finds the output due.
    return (PacketDueNs() + 999) / 1000;
}

std::uint64_t DeviceModel::NextPieceUs(std::uint64_t spanUs) const {
    // Without packets, the time returned is the due time of the last byte in a run from the same
    // reply that lies within spanUs of the first. This lets the caller collect that run in one
    // read.
    if (outCount_ == 0 || !pacing_ || packetLatencyNs_ > 0) return NextOutputUs();
    const std::uint64_t first = outDueNs_[outHead_];
    std::uint64_t due = first;
    for (std::size_t i = 1; i < outCount_; ++i) {
        const std::size_t at = (outHead_ + i) % kOutputCapacity;
        if (outStartsReply_[at] || outDueNs_[at] > first + spanUs * 1000) break;
        due = outDueNs_[at];
    }
    return (due + 999) / 1000;
}

void DeviceModel::DiscardOutput(std::uint64_t nowUs) {
    Tick(nowUs);
    outHead_ = outCount_ = 0;
    // wireFreeNs_ is pulled back to now, so the next reply does not wait behind bytes that were
    // discarded.
    wireFreeNs_ = std::min(wireFreeNs_, nowNs_);  // the transmitter stops mid-byte
}

}  // namespace quenta_sim
