// Arbitrary server bytes through the Telnet decoder and the option negotiation of the
// network serial client, and the coding round trip of the same bytes as data and as a
// subnegotiation value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "telnet_codec.h"
#include "telnet_negotiator.h"

namespace {

// Aborts, so the fuzzer keeps the input as a crash, after naming the broken rule on stderr.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Used both on the verb the decoder reports and on the verb the negotiator puts in its reply.
bool IsVerb(std::uint8_t byte) {
    return byte >= telnet::kWill && byte <= telnet::kDont;
}

// The stream as a server might send it.
void Decode(const std::uint8_t* data, std::size_t size) {
    telnet::Decoder decoder;
    telnet::Negotiator negotiator;
    std::uint8_t out[32];
    // What Start writes is not checked; it comes first so that Receive meets a negotiator that has
    // begun.
    negotiator.Start(out);
    for (std::size_t i = 0; i < size; ++i) {
        switch (decoder.Push(data[i])) {
            case telnet::Decoder::Event::Negotiation: {
                if (!IsVerb(decoder.Verb())) Fail("negotiation without a verb");
                const std::size_t n = negotiator.Receive(decoder.Verb(), decoder.Option(), out);
                // A reply is either nothing or exactly three bytes: IAC, a verb, and the very
                // option that was asked about.
                if (n != 0 && (n != 3 || out[0] != telnet::kIac || !IsVerb(out[1]) ||
                               out[2] != decoder.Option())) {
                    Fail("malformed negotiation reply");
                }
                break;
            }
            case telnet::Decoder::Event::Subnegotiation:
                // A finished subnegotiation holds at least its option byte and never more than the
                // decoder's capacity.
                if (decoder.SubLength() == 0 ||
                    decoder.SubLength() > telnet::Decoder::kSubCapacity) {
                    Fail("subnegotiation length out of bounds");
                }
                break;
            default:
                break;
        }
    }
}

// Data coded with IAC doubling decodes to itself, whatever the output room.
void DataRoundTrip(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> coded(2 * size + 1);
    // The first byte picks room from 0 to 2*size, so Escape is also tried with too little room:
    // e.g. size 3 and data[0] 10 give room 10 % 7 = 3.
    const std::size_t room = size == 0 ? 0 : data[0] % (2 * size + 1);
    std::size_t consumed = 0;
    const std::size_t n = telnet::Escape(data, size, coded.data(), room, consumed);
    // n counts output bytes written, consumed counts input bytes taken; neither may pass its
    // limit.
    if (n > room || consumed > size) Fail("escape beyond its bounds");
    telnet::Decoder decoder;
    std::vector<std::uint8_t> decoded;
    // Only the n bytes written are decoded, and none of them may start a command.
    for (std::size_t i = 0; i < n; ++i) {
        const auto event = decoder.Push(coded[i]);
        if (event == telnet::Decoder::Event::Data) {
            decoded.push_back(decoder.Data());
        } else if (event != telnet::Decoder::Event::None) {
            Fail("escaped data decodes to a command");
        }
    }
    // The decoded bytes must equal the first consumed input bytes in count and content; memcmp is
    // skipped at zero, where decoded.data() may be null.
    if (decoded.size() != consumed ||
        (consumed > 0 && std::memcmp(decoded.data(), data, consumed) != 0)) {
        Fail("escaped data does not decode to itself");
    }
}

// A subnegotiation that fits decodes to its option and value.
void SubnegotiationRoundTrip(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // The first byte serves as the option, the rest as the value.
    const std::uint8_t option = data[0];
    const std::uint8_t* value = data + 1;
    const std::size_t n = size - 1;
    std::uint8_t coded[2 * telnet::Decoder::kSubCapacity + 8];
    const std::size_t length = telnet::Subnegotiation(option, value, n, coded, sizeof coded);
    // A zero length means the message did not fit in coded; that case is skipped, not failed.
    if (length == 0) return;
    if (length > sizeof coded) Fail("subnegotiation beyond its bounds");
    telnet::Decoder decoder;
    telnet::Decoder::Event last = telnet::Decoder::Event::None;
    for (std::size_t i = 0; i < length; ++i) {
        last = decoder.Push(coded[i]);
        // Every byte before the last must stay silent; only the closing one may end in an event.
        if (i + 1 < length && last != telnet::Decoder::Event::None) Fail("early event");
    }
    // Option and value together past the capacity must end as Dropped: with capacity C, a value of
    // C bytes makes C + 1 and is dropped.
    if (n + 1 > telnet::Decoder::kSubCapacity) {
        if (last != telnet::Decoder::Event::Dropped) Fail("oversize subnegotiation kept");
        return;
    }
    // Otherwise the option is Sub()[0] and the unescaped value follows it.
    if (last != telnet::Decoder::Event::Subnegotiation || decoder.SubLength() != n + 1 ||
        decoder.Sub()[0] != option || std::memcmp(decoder.Sub() + 1, value, n) != 0) {
        Fail("subnegotiation does not decode to itself");
    }
}

}  // namespace

// Each input serves three ways: as a server stream, as data to escape, and as an option with a
// value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Decode(data, size);
    DataRoundTrip(data, size);
    SubnegotiationRoundTrip(data, size);
    return 0;
}
