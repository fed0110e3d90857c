/*
 * Sits between the client's telnet byte stream and the DeviceModel: it turns incoming bytes into
 * device writes, option negotiation and COM-PORT-OPTION commands, and turns device output, line
 * changes and acknowledgements back into coded bytes in outbox_. Receive runs each byte through
 * the decoder. Plain data collects in data_ and is flushed to the model before any negotiation or
 * subnegotiation, so writes and commands reach the device in arrival order. Pump is the outbound
 * path: it releases held messages that are due, advances the model, reports line changes, then
 * reads device output with IAC escaping up to kOutboxLimit. Open must precede Receive and Pump for
 * each client, and Close must follow; they reset session state and the model.
 */
#include "rfc2217_session.h"

#include <algorithm>
#include <cstdio>

namespace quenta_sim {
namespace {

using namespace telnet;
using namespace comport;

// Shows \r as \r, printable ASCII other than backslash as itself, and every other byte as \xHH. A
// backslash becomes \x5C, so the text can be read back unambiguously. For example, "V?\n" becomes
// "V?\x0A".
std::string Printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (u >= 0x20 && u < 0x7F && c != '\\') {
            text += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            text += hex;
        }
    }
    return text;
}

const char* OptionName(std::uint8_t option) {
    switch (option) {
        case kBinary:
            return "BINARY";
        case kEcho:
            return "ECHO";
        case kSga:
            return "SGA";
        case kComPort:
            return "COM-PORT-OPTION";
        default:
            return nullptr;
    }
}

std::string OptionText(std::uint8_t option) {
    const char* name = OptionName(option);
    // Unknown options are shown by number, such as "option 44".
    return name ? name : "option " + std::to_string(option);
}

// Any verb that is not WILL, WONT or DO is named DONT.
const char* VerbName(std::uint8_t verb) {
    switch (verb) {
        case kWill:
            return "WILL";
        case kWont:
            return "WONT";
        case kDo:
            return "DO";
        default:
            return "DONT";
    }
}

}  // namespace

Rfc2217Session::Rfc2217Session(DeviceModel& model, Log log, bool verbose)
    : model_(model), log_(std::move(log)), verbose_(verbose) {}

void Rfc2217Session::Verbose(const std::string& message) {
    if (verbose_ && log_) log_(message);
}

// Resets every per-connection setting to its default, so one client's line settings and masks
// never carry over to the next. A modem-state mask of 0xFF reports all lines. The trace lambda
// captures this and is installed only when verbose; Close removes it.
void Rfc2217Session::Open(std::uint64_t nowUs) {
    nowUs_ = nowUs;
    outbox_.clear();
    held_.clear();
    decoder_ = ::telnet::Decoder();
    negotiator_ = ::telnet::Negotiator(::telnet::kServerRole);
    comPortWasActive_ = false;
    dataLen_ = 0;
    baud_ = kLineBaud;
    dataSize_ = 8;
    parity_ = kParityEven;
    stopSize_ = 1;
    flow_ = kFlowNone;
    break_ = kBreakOff;
    inbound_ = kInboundNone;
    lineStateMask_ = 0;
    modemStateMask_ = 0xFF;
    suspended_ = false;

    if (verbose_) {
        model_.SetTrace([this](std::string_view line, std::string_view reply) {
            Verbose("command \"" + Printable(line) + "\" -> " +
                    (reply.empty() ? std::string("no reply") : "\"" + Printable(reply) + "\""));
        });
    }
    // Opening a port raises DTR and RTS, as a tty does.
    model_.SetHostLines(true, true, nowUs);
    ApplyLineTiming();
    lines_ = model_.ModemStatus();

    std::uint8_t offers[::telnet::Negotiator::kMaxStart];
    // Start fills offers and returns its length. The offers go out at once, not held.
    SendOptions(offers, negotiator_.Start(offers));
}

void Rfc2217Session::Close(std::uint64_t nowUs) {
    nowUs_ = nowUs;
    // Receive always ends with a flush, so data_ is usually empty here.
    FlushData();
    model_.SetHostLines(false, false, nowUs);
    model_.DiscardInput();
    model_.DiscardOutput(nowUs);
    model_.SetTrace(nullptr);
    if (model_.Pacing()) model_.SetPacing(true);
    outbox_.clear();
    held_.clear();
}

// A held message's due time is never earlier than the one before it, so messages leave in order
// even when a later draw is shorter. For example, with one due at 1700, a new one drawn for 1200
// is also set to 1700.
void Rfc2217Session::Send(const std::string& bytes, bool held) {
    if (held && reportDelayUs_ > 0) {
        const std::uint64_t due =
            nowUs_ + delayRng_.Below(static_cast<std::uint32_t>(reportDelayUs_) + 1);
        held_.push_back({held_.empty() ? due : std::max(due, held_.back().dueUs), bytes});
    } else {
        outbox_ += bytes;
    }
}

// Pops only from the front. Since due times never decrease, the first one that is not yet due ends
// the scan.
void Rfc2217Session::ReleaseHeld() {
    while (!held_.empty() && held_.front().dueUs <= nowUs_) {
        outbox_ += held_.front().bytes;
        held_.pop_front();
    }
}

// Negotiation bytes, three to a verb, go out at once.
void Rfc2217Session::SendOptions(const std::uint8_t* bytes, std::size_t n) {
    Send(std::string(reinterpret_cast<const char*>(bytes), n), false);
    // Reads the bytes as IAC, verb, option triples, and logs one line per complete triple.
    for (std::size_t i = 0; i + 3 <= n; i += 3) {
        Verbose(std::string("sent ") + VerbName(bytes[i + 1]) + " " + OptionText(bytes[i + 2]));
    }
}

void Rfc2217Session::Negotiate(std::uint8_t verb, std::uint8_t option) {
    Verbose(std::string("received ") + VerbName(verb) + " " + OptionText(option));
    std::uint8_t reply[::telnet::Negotiator::kMaxReply];
    SendOptions(reply, negotiator_.Receive(verb, option, reply));
    // comPortWasActive_ makes this first report happen once per connection. It follows the
    // negotiation reply already in the outbox.
    if (ComPortActive() && !comPortWasActive_) {
        // Clients learn the lines only from notifications, so give them a first one.
        comPortWasActive_ = true;
        lines_ = model_.ModemStatus();
        NotifyModemState(static_cast<std::uint8_t>(lines_ & modemStateMask_));
    }
}

void Rfc2217Session::Receive(const std::uint8_t* data, std::size_t n, std::uint64_t nowUs) {
    // Time only moves forward, so an older timestamp cannot pull due times back.
    nowUs_ = std::max(nowUs_, nowUs);
    if (!data) return;
    using Event = ::telnet::Decoder::Event;
    for (std::size_t i = 0; i < n; ++i) {
        switch (decoder_.Push(data[i])) {
            case Event::Data:
                data_[dataLen_++] = static_cast<char>(decoder_.Data());
                // A full 512-byte buffer is flushed in the middle of a read.
                if (dataLen_ == sizeof data_) FlushData();
                break;
            case Event::Negotiation:
                FlushData();
                Negotiate(decoder_.Verb(), decoder_.Option());
                break;
            case Event::Subnegotiation:
                FlushData();
                SubNegotiation(decoder_.Sub(), decoder_.SubLength());
                break;
            case Event::Dropped:
                // Too long, empty, or broken off by another command (which still counts).
                Verbose("ignored a subnegotiation that was too long or cut short");
                break;
            case Event::Command:  // NOP, GA, AYT... mean nothing for a serial line
            case Event::None:
                break;
        }
    }
    FlushData();
}

void Rfc2217Session::FlushData() {
    if (dataLen_ == 0) return;
    model_.HostWrite(data_, dataLen_, nowUs_);
    dataLen_ = 0;
}

// At most seven argument bytes fit; a larger n sends nothing. The message buffer allows every
// payload byte to be doubled by escaping, plus the six framing bytes. A server's command code is
// the client's plus kServerOffset.
void Rfc2217Session::Reply(std::uint8_t command, const std::uint8_t* data, std::size_t n) {
    std::uint8_t payload[8];
    std::uint8_t message[2 * sizeof payload + 6];
    if (n + 1 > sizeof payload) return;
    payload[0] = static_cast<std::uint8_t>(command + kServerOffset);
    std::copy(data, data + n, payload + 1);
    const std::size_t length =
        ::telnet::Subnegotiation(kComPort, payload, n + 1, message, sizeof message);
    Send(std::string(reinterpret_cast<const char*>(message), length), true);
}

void Rfc2217Session::NotifyModemState(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    Verbose(std::string("sent NOTIFY-MODEMSTATE ") + text);
    Reply(kNotifyModemState, value);
}

// A delta flag is set for each line that changed. For RI the flag is set only when the line drops.
// For example, CTS going away sets kDeltaCts, and the value is the lines plus deltas under the
// mask. lines_ is updated even when nothing is sent, so a change before the option is agreed is
// never reported later. A report goes out only if a delta bit survives the mask.
void Rfc2217Session::CheckLines() {
    const std::uint32_t now = model_.ModemStatus();
    const std::uint32_t changed = now ^ lines_;
    if (changed == 0) return;
    std::uint8_t deltas = 0;
    if (changed & kCts) deltas |= kDeltaCts;
    if (changed & kDsr) deltas |= kDeltaDsr;
    if ((changed & kRing) && !(now & kRing)) deltas |= kRingTrailingEdge;
    if (changed & kDcd) deltas |= kDeltaDcd;
    lines_ = now;
    const std::uint8_t value = static_cast<std::uint8_t>((now | deltas) & modemStateMask_);
    if (ComPortActive() && (value & 0x0F)) NotifyModemState(value);
}

// Counts bit times per character as start + data + parity + stop. For example, 8E1 gives 1+8+1+1 =
// 11. Stop sizes 2 and 3 both count as two.
void Rfc2217Session::ApplyLineTiming() {
    if (!model_.Pacing()) return;
    const unsigned bits =
        1u + dataSize_ + (parity_ == kParityNone ? 0u : 1u) + (stopSize_ == 1 ? 1u : 2u);
    model_.SetPacing(true, baud_, bits);
}

void Rfc2217Session::SetControl(std::uint8_t value) {
    const bool dtr = model_.HostDtr(), rts = model_.HostRts();
    std::uint8_t inForce = value;
    // Request values answer with the current setting and change nothing. Break is only stored, not
    // passed on. DTR and RTS change one host line and keep the other as it was.
    switch (value) {
        case kFlowRequest:
            inForce = flow_;
            break;
        case kBreakRequest:
            inForce = break_;
            break;
        case kBreakOn:
        case kBreakOff:
            break_ = value;
            break;
        case kDtrRequest:
            inForce = dtr ? kDtrOn : kDtrOff;
            break;
        case kDtrOn:
        case kDtrOff:
            Verbose(value == kDtrOn ? "DTR on" : "DTR off");
            model_.SetHostLines(value == kDtrOn, rts, nowUs_);
            break;
        case kRtsRequest:
            inForce = rts ? kRtsOn : kRtsOff;
            break;
        case kRtsOn:
        case kRtsOff:
            Verbose(value == kRtsOn ? "RTS on" : "RTS off");
            model_.SetHostLines(dtr, value == kRtsOn, nowUs_);
            break;
        case kInboundRequest:
            inForce = inbound_;
            break;
        default:
            // Values above kInboundLast get no reply. Other unhandled values are answered with
            // inbound_ or flow_, whichever the condition picks, and are not applied.
            if (value > kInboundLast) {
                Verbose("ignored SET-CONTROL " + std::to_string(value));
                return;
            }
            // The device's line has no flow control: say what stays in force.
            inForce = (value >= kInboundNone && value <= 16) || value == 18 ? inbound_ : flow_;
            break;
    }
    Reply(kSetControl, inForce);
    CheckLines();  // dropping RTS drops CTS at once, and the client waits to see it
}

// Long on purpose: one case per COM-PORT command, each a few lines, is the server's half
// of the protocol's table read at a glance.
void Rfc2217Session::SubNegotiation(const std::uint8_t* sb, std::size_t sbLen) {
    // Needs at least the option byte and a command byte.
    if (sbLen < 2 || sb[0] != kComPort) {
        Verbose("ignored a subnegotiation");
        return;
    }
    // What the device sent and the lines did before this command go out before its answer.
    Pump(nowUs_);
    const std::uint8_t command = sb[1];
    const std::uint8_t* arg = sb + 2;
    const std::size_t argLen = sbLen - 2;
    // 0 when there is no argument. The setters below keep their value for anything out of range,
    // so such a command just reports the current value.
    const std::uint8_t byte = argLen >= 1 ? arg[0] : 0;
    switch (command) {
        case kSetBaudRate: {
            if (argLen < 4) break;
            // Big-endian: bytes 00 00 25 80 give 9600. 0 asks for the current rate without
            // changing it.
            const std::uint32_t asked = std::uint32_t{arg[0]} << 24 | std::uint32_t{arg[1]} << 16 |
                                        std::uint32_t{arg[2]} << 8 | arg[3];
            if (asked != 0) baud_ = asked;
            Verbose("SET-BAUDRATE " + std::to_string(asked) + " -> " + std::to_string(baud_));
            ApplyLineTiming();
            const std::uint8_t reply[4] = {
                static_cast<std::uint8_t>(baud_ >> 24), static_cast<std::uint8_t>(baud_ >> 16),
                static_cast<std::uint8_t>(baud_ >> 8), static_cast<std::uint8_t>(baud_)};
            Reply(kSetBaudRate, reply, sizeof reply);
            return;
        }
        case kSetDataSize:
            if (byte >= 5 && byte <= 8) dataSize_ = byte;
            ApplyLineTiming();
            Reply(kSetDataSize, dataSize_);
            return;
        case kSetParity:
            if (byte >= kParityNone && byte <= kParitySpace) parity_ = byte;
            ApplyLineTiming();
            Reply(kSetParity, parity_);
            return;
        case kSetStopSize:
            if (byte >= 1 && byte <= 3) stopSize_ = byte;
            ApplyLineTiming();
            Reply(kSetStopSize, stopSize_);
            return;
        case kSetControl:
            if (argLen < 1) break;
            SetControl(byte);
            return;
        case kNotifyModemState:  // a client polling the lines
            lines_ = model_.ModemStatus();
            // Answers a poll with the raw lines, without the mask or delta flags.
            NotifyModemState(static_cast<std::uint8_t>(lines_));
            return;
        case kFlowSuspend:
        case kFlowResume:
            // No reply. While suspended, Pump stops reading device output, which stays in the
            // model.
            suspended_ = command == kFlowSuspend;
            Verbose(suspended_ ? "output suspended" : "output resumed");
            return;
        case kSetLineStateMask:
            if (argLen < 1) break;
            lineStateMask_ = byte;
            Reply(kSetLineStateMask, lineStateMask_);
            return;
        case kSetModemStateMask:
            if (argLen < 1) break;
            modemStateMask_ = byte;
            Reply(kSetModemStateMask, modemStateMask_);
            lines_ = model_.ModemStatus();
            // A new mask is followed at once by a report under it.
            NotifyModemState(static_cast<std::uint8_t>(lines_ & modemStateMask_));
            return;
        case kPurgeData:
            if (argLen < 1 || byte < kPurgeReceive || byte > kPurgeBoth) break;
            Verbose("PURGE-DATA " + std::to_string(byte));
            // Receive is the client's receive direction, so it discards device output; transmit
            // discards device input. kPurgeBoth does both.
            if (byte & kPurgeReceive) model_.DiscardOutput(nowUs_);
            if (byte & kPurgeTransmit) model_.DiscardInput();
            Reply(kPurgeData, byte);
            return;
        default:
            break;
    }
    // Also reached by known commands whose argument was too short.
    Verbose("ignored COM-PORT-OPTION command " + std::to_string(command));
}

void Rfc2217Session::Pump(std::uint64_t nowUs) {
    nowUs_ = std::max(nowUs_, nowUs);
    // Held messages that are due go first, so they precede device data read in this same call.
    ReleaseHeld();
    model_.Advance(nowUs_);
    CheckLines();
    if (suspended_) return;
    char chunk[1024];
    std::uint8_t coded[2 * sizeof chunk];
    std::string data;
    for (;;) {
        const std::size_t queued = outbox_.size() + data.size();
        if (queued >= kOutboxLimit) break;
        // Escaping can double every byte, so this caps the read to what fits even if every byte is
        // 0xFF. For example, with 65000 queued, room is (536+1)/2 = 268 bytes. coded is twice the
        // chunk, so a whole chunk always fits after escaping.
        const std::size_t room = (kOutboxLimit - queued + 1) / 2;  // IACs may double
        const std::size_t n = model_.ReadOutput(chunk, std::min(room, sizeof chunk), nowUs_);
        if (n == 0) break;
        std::size_t consumed = 0;
        const std::size_t length = ::telnet::Escape(reinterpret_cast<const std::uint8_t*>(chunk),
                                                    n, coded, sizeof coded, consumed);
        data.append(reinterpret_cast<const char*>(coded), length);
    }
    if (!data.empty()) Send(data, false);
}

std::uint64_t Rfc2217Session::NextWakeUs() const {
    const std::uint64_t held = held_.empty() ? UINT64_MAX : held_.front().dueUs;
    // While suspended, or once the outbox is full, no device output is read, so only held messages
    // can need a wake. A full outbox drains through POLLOUT instead.
    if (suspended_ || outbox_.size() >= kOutboxLimit) return held;
    // A paced reply goes out in pieces, one wake each, not a wake for every byte.
    return std::min(held, model_.NextPieceUs(kPieceSpanUs));
}

}  // namespace quenta_sim
