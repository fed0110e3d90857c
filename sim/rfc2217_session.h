// The server side of one RFC 2217 (Telnet COM Port Control) connection, with the
// device model behind it. It knows nothing of sockets: bytes from the client go in,
// bytes for the client collect in Outbox().
//
// Everything goes out in the order it happened: before a command is carried out, the
// reply bytes and line changes that came due before it are sent, so its
// acknowledgement follows them. For tests, every COM port message (acknowledgements
// and line reports) can be held back for a random time up to a delay, as a server whose
// control path lags behind its data would: the messages keep their order among
// themselves, but device data goes out at once and overtakes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "com_port_option.h"
#include "device_model.h"
#include "rng.h"
#include "telnet_codec.h"
#include "telnet_negotiator.h"

namespace quenta_sim {

// Telnet codes, under the names the simulator uses: the stream is coded, decoded and
// negotiated by the same code as the client's (serial/telnet_codec.h and
// telnet_negotiator.h, the target telvar_telnet), so both read a stream the same way.
namespace telnet {
using ::telnet::kDo;
using ::telnet::kDont;
using ::telnet::kIac;
using ::telnet::kNop;
using ::telnet::kSb;
using ::telnet::kSe;
using ::telnet::kWill;
using ::telnet::kWont;
constexpr std::uint8_t kBinary = ::telnet::kOptBinary, kEcho = ::telnet::kOptEcho,
                       kSga = ::telnet::kOptSga, kComPort = ::telnet::kOptComPort;
}  // namespace telnet

namespace comport = ::com_port_option;

class Rfc2217Session {
  public:
    using Log = std::function<void(const std::string& message)>;
    static constexpr std::size_t kOutboxLimit = 64 * 1024;

    Rfc2217Session(DeviceModel& model, Log log, bool verbose);

    // Holds each acknowledgement and line report up to this long before it goes out
    // (a seeded random share of it, so bursts spread out).
    void SetReportDelayUs(std::uint64_t delayUs) { reportDelayUs_ = delayUs; }

    // A client connected: its port opens (DTR and RTS on) and negotiation starts.
    void Open(std::uint64_t nowUs);
    void Receive(const std::uint8_t* data, std::size_t n, std::uint64_t nowUs);
    // Moves due device output, line changes and held messages into the outbox.
    void Pump(std::uint64_t nowUs);
    // The client went away: its port closes (DTR and RTS off) and the device forgets
    // whatever was in flight, ready for the next client.
    void Close(std::uint64_t nowUs);

    std::string& Outbox() { return outbox_; }
    // When Pump has device output or a held message to move next; UINT64_MAX if
    // nothing is waiting.
    std::uint64_t NextWakeUs() const;

    bool ComPortActive() const { return negotiator_.ComPortAgreed(); }
    std::uint32_t BaudRate() const { return baud_; }

    // Paced replies go out in pieces of up to this much line time (DeviceModel::
    // NextPieceUs): one timer for a short reply, not one wake for every byte; a reader
    // waiting for a reply's first byte has it within this.
    static constexpr std::uint64_t kPieceSpanUs = 1000;

  private:
    void Negotiate(std::uint8_t verb, std::uint8_t option);
    void SendOptions(const std::uint8_t* bytes, std::size_t n);
    void SubNegotiation(const std::uint8_t* sb, std::size_t sbLen);
    void SetControl(std::uint8_t value);
    // Bytes for the client: plain ones (negotiation, data) go out at once, COM port
    // messages after the report delay.
    void Send(const std::string& bytes, bool held);
    void ReleaseHeld();
    void Reply(std::uint8_t command, const std::uint8_t* data, std::size_t n);
    void Reply(std::uint8_t command, std::uint8_t value) { Reply(command, &value, 1); }
    void NotifyModemState(std::uint8_t value);
    void CheckLines();
    void FlushData();
    void ApplyLineTiming();
    void Verbose(const std::string& message);

    DeviceModel& model_;
    Log log_;
    bool verbose_;
    std::uint64_t nowUs_ = 0;
    std::string outbox_;
    struct Held {
        std::uint64_t dueUs;
        std::string bytes;
    };
    std::deque<Held> held_;  // in order; the first one is due first
    std::uint64_t reportDelayUs_ = 0;
    Rng delayRng_{1};  // fixed seed: the same traffic gives the same delays

    ::telnet::Decoder decoder_;
    ::telnet::Negotiator negotiator_{::telnet::kServerRole};
    bool comPortWasActive_ = false;
    char data_[512];
    std::size_t dataLen_ = 0;

    std::uint32_t baud_ = kLineBaud;
    std::uint8_t dataSize_ = 8, parity_ = comport::kParityEven, stopSize_ = 1;
    std::uint8_t flow_ = comport::kFlowNone, break_ = comport::kBreakOff,
                 inbound_ = comport::kInboundNone;
    std::uint8_t lineStateMask_ = 0, modemStateMask_ = 0xFF;
    bool suspended_ = false;
    std::uint32_t lines_ = 0;  // the modem lines as last reported
};

}  // namespace quenta_sim
