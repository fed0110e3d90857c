/*
 * Decodes a Telnet byte stream one byte at a time and builds the outgoing forms: data with every
 * IAC doubled, and IAC SB ... IAC SE frames. Decoder::Push is a five-state machine that leaves its
 * result in byte_, verb_ or sub_ until the next Push overwrites it. Callers must therefore read
 * the accessor that matches an Event before pushing again. BeginSub resets the subnegotiation
 * buffer each time an SB opens, so a dropped or overflowing subnegotiation never leaks into the
 * next one. Escape and Subnegotiation share one rule: output either fits whole or is cut at a byte
 * boundary, never inside an IAC pair.
 */
#include "telnet_codec.h"

namespace telnet {

namespace {

bool IsVerb(std::uint8_t byte) {
    return byte >= kWill && byte <= kDont;
}

}  // namespace

void Decoder::AppendSub(std::uint8_t byte) {
    // Bytes past kSubCapacity are not kept. The overflow flag makes the whole subnegotiation come
    // out as Dropped at its IAC SE instead of reaching the caller truncated.
    if (subLength_ < kSubCapacity) {
        sub_[subLength_++] = byte;
    } else {
        subOverflow_ = true;
    }
}

// Long on purpose: the decoder's state machine, one case per state, reads as its diagram.
Decoder::Event Decoder::Push(std::uint8_t byte) {
    switch (state_) {
        case State::Data:
            if (byte == kIac) {
                state_ = State::Iac;
                return Event::None;
            }
            byte_ = byte;
            return Event::Data;
        case State::Iac:
            if (byte == kIac) {
                state_ = State::Data;
                byte_ = byte;
                return Event::Data;
            }
            // WILL, WONT, DO and DONT still need their option byte, which arrives in State::Verb
            // and is left in byte_ for Option().
            if (IsVerb(byte)) {
                verb_ = byte;
                state_ = State::Verb;
                return Event::None;
            }
            if (byte == kSb) {
                BeginSub();
                return Event::None;
            }
            // Any other byte after IAC, such as NOP, is a complete two-byte command, reported
            // through Command().
            state_ = State::Data;
            byte_ = byte;
            return Event::Command;
        case State::Verb:
            state_ = State::Data;
            byte_ = byte;
            return Event::Negotiation;
        case State::Sub:
            if (byte == kIac) {
                state_ = State::SubIac;
            } else {
                AppendSub(byte);
            }
            return Event::None;
        case State::SubIac:
            // Inside a subnegotiation, IAC IAC stands for one 0xFF value byte and the
            // subnegotiation continues.
            if (byte == kIac) {
                AppendSub(byte);
                state_ = State::Sub;
                return Event::None;
            }
            if (byte == kSe) {
                state_ = State::Data;
                // An empty subnegotiation has no option byte, so it is dropped rather than handed
                // to a caller that reads Sub()[0].
                return subOverflow_ || subLength_ == 0 ? Event::Dropped : Event::Subnegotiation;
            }
            // Any other command ends a subnegotiation that never saw its IAC SE. What
            // was collected cannot be trusted; the command itself still counts.
            if (byte == kSb) {
                BeginSub();
            } else if (IsVerb(byte)) {
                verb_ = byte;
                state_ = State::Verb;
            } else {
                state_ = State::Data;
            }
            return Event::Dropped;
    }
    // Reached only for a state_ outside the enum; it keeps every path returning a value.
    return Event::None;
}

std::size_t Escape(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t capacity,
                   std::size_t& consumed) {
    std::size_t length = 0;
    consumed = 0;
    while (consumed < n) {
        const std::uint8_t byte = data[consumed];
        const std::size_t need = byte == kIac ? 2 : 1;
        // For example, with input {1, 255, 2} and capacity 3, the result is 1 then 255 255; the 2
        // finds no room, so consumed is 2 and the return is 3.
        if (capacity - length < need) break;
        out[length++] = byte;
        if (byte == kIac) out[length++] = kIac;
        ++consumed;
    }
    return length;
}

std::size_t Subnegotiation(std::uint8_t option, const std::uint8_t* value, std::size_t n,
                           std::uint8_t* out, std::size_t capacity) {
    // Five bytes is the smallest frame: IAC SB option IAC SE with an empty value.
    if (capacity < 5) return 0;
    std::size_t length = 0;
    out[length++] = kIac;
    out[length++] = kSb;
    out[length++] = option;
    if (option == kIac) out[length++] = kIac;
    std::size_t consumed = 0;
    // Keep two bytes for IAC SE.
    length += Escape(value, n, out + length, capacity - length - 2, consumed);
    // Only a frame whose whole value fits is valid. For option 44 with value {1}, capacity 6 gives
    // IAC SB 44 1 IAC SE, length 6, and capacity 5 gives 0.
    if (consumed < n || capacity - length < 2) return 0;
    out[length++] = kIac;
    out[length++] = kSe;
    return length;
}

}  // namespace telnet
