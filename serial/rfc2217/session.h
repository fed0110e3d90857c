// One network serial port (RFC 2217, Telnet COM Port Control) as the client sees it:
// the connection, the negotiation, the serial operations as COM port commands, and
// the data on its way in and out. A value in the port's object of the port table; a
// new port starts from a fresh one (session = Session()).
//
// Every wait is bounded: connecting (3 s), negotiating (3 s), and a write that makes no
// progress (5 s); a lost connection fails the call instead of hanging. Only clearing RTS
// or DTR still succeeds on a lost connection: the server has dropped the lines of a
// client that went away, and the port must stay closable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_socket.h"
#include "rfc2217/buffers.h"
#include "serial_os.h"
#include "telnet_codec.h"
#include "telnet_negotiator.h"

namespace rfc2217 {

// What the server told us that the serial operations have no place for. Servers
// acknowledge a line setting with the value they actually use, and some never
// acknowledge at all, so no call waits for a setting's acknowledgement; a value that
// differs from the one we set is counted here instead.
//
// Two things are waited for, each at most 100 ms: a receive purge waits for the
// server's PURGE-DATA acknowledgement and drops the data that arrives before it, and a
// modem status read after an RTS or DTR change waits for the change's acknowledgement
// and a line report after it. A server that lets a wait time out is not waited for
// again on that connection.
struct PeerReport {
    bool comPortAgreed = false;    // the server accepted COM port control
    bool modemStateKnown = false;  // at least one modem-state notification arrived
    std::uint8_t modemState = 0;   // the last one, as sent (line bits and delta bits)
    std::uint32_t modemNotifications = 0;
    std::uint32_t settingMismatches = 0;       // acknowledgements that differ from what we set
    std::uint32_t ackedBaudRate = 0;           // last acknowledged values, 0 = none yet;
    std::uint8_t ackedDataSize = 0;            // data size, parity and stop size in the
    std::uint8_t ackedParity = 0;              // protocol's own codes (parity 1 none,
    std::uint8_t ackedStopSize = 0;            // 2 odd, 3 even; stop size 1 one, 2 two)
    std::uint32_t droppedSubnegotiations = 0;  // oversize, cut short or malformed
    std::uint32_t droppedDataBytes = 0;        // arrived while the receive buffer was full
    std::uint32_t droppedReplies = 0;          // answers to the server we had no room for
    std::uint32_t confirmTimeouts = 0;         // purges and line changes never confirmed
    std::uint32_t socketWaits = 0;             // times a read slept until the socket spoke
};

class Session {
  public:
    // Connects to url and agrees COM port control with the server; the socket, or
    // net::kNoSocket with the reason.
    net::Socket Open(const char* url, serial_os::PortError& error);

    bool GetLineSettings(serial_os::LineSettings& settings, serial_os::PortError& error);
    bool SetLineSettings(const serial_os::LineSettings& settings, serial_os::PortError& error);
    bool SetTimeouts(const serial_os::Timeouts& timeouts);
    bool Purge(std::uint32_t flags, serial_os::PortError& error);
    bool EscapeFunction(std::uint32_t function, serial_os::PortError& error);
    bool GetModemStatus(std::uint32_t& status, serial_os::PortError& error);
    bool Read(void* data, std::uint32_t length, std::uint32_t& read, serial_os::PortError& error);
    bool Write(const void* data, std::uint32_t length, std::uint32_t& written,
               serial_os::PortError& error);
    bool ClearErrors(std::uint32_t& errors, serial_os::PortError& error);
    bool WaitEvent(std::uint32_t& eventMask, serial_os::PortError& error);
    bool Close(serial_os::PortError& error);

    const PeerReport& Report() const { return report_; }

  private:
    // A line setting the server acknowledges with the value it really uses.
    struct AckedSetting {
        bool set = false;
        std::uint32_t sent = 0;
        std::uint32_t pending = 0;  // requests whose acknowledgement has not arrived
    };
    // Whether the server confirms what we asked, so that we can wait for it. A
    // confirmation that fails to come once makes the connection fall back to not waiting.
    enum class Confirms : std::uint8_t { Unknown, Yes, No };

    static constexpr std::size_t kRxCapacity = 16384;
    static constexpr std::size_t kSendCapacity = 512;

    // Why the last call failed: the connection's account of it, or none.
    bool Fail(serial_os::PortError& error) const;
    void Lose(const char* why);
    void LoseTo(int code);

    // Receiving.
    void Feed(const std::uint8_t* bytes, std::size_t n);
    void OnComPort(const std::uint8_t* sub, std::size_t length);
    void CheckAck(AckedSetting& setting, std::uint32_t value);
    void Drain();
    bool Received(const net::Transfer& got, const std::uint8_t* bytes);
    void LowWater(int bytes);
    bool WaitSocket(int events, int timeoutMs, int lowWater = 1);
    bool WaitSocketUs(int events, std::int64_t timeoutUs, int lowWater = 1);
    bool ReceiveAll(std::uint32_t missing, std::int64_t waitUs);

    // Sending.
    long SendSome(const std::uint8_t* bytes, std::size_t n, bool more = false);
    void Release();  // sends at once what the last data send left held back
    bool SendAll(const std::uint8_t* bytes, std::size_t n, std::size_t& sent, bool more = false);
    bool Flush(bool wait);
    void Pump();
    bool Queue(const std::uint8_t* bytes, std::size_t n);
    bool QueueCommand(std::uint8_t code, const std::uint8_t* value, std::size_t n);
    bool SendCommand(std::uint8_t code, const std::uint8_t* value, std::size_t n);
    bool SendCommand(std::uint8_t code, std::uint8_t value) { return SendCommand(code, &value, 1); }
    void RequestModemState();
    bool SendLineChange(std::uint8_t control);
    bool WriteData(const std::uint8_t* in, std::uint32_t length, std::uint32_t& written);

    // Waiting for the server.
    bool LinesCurrent() const;
    template <typename Done>
    bool AwaitServer(Done done);
    void AwaitLineChange();
    bool Negotiate(serial_os::PortError& error);

    net::Socket fd_ = net::kNoSocket;
    int lowWater_ = 1;                   // the socket's receive low-water mark
    std::int64_t receiveTimeoutUs_ = 0;  // the socket's receive time-out, for RecvAll
    bool dead_ = false;
    char failure_[96] = {};    // how the connection failed, for the trace
    bool suspended_ = false;   // the server asked us to stop sending data
    bool held_ = false;        // the last data went with MSG_MORE: the system may hold it
    bool discarding_ = false;  // received data goes nowhere (closing)
    // Receive purge: data is dropped until the server acknowledges PURGE-DATA number
    // purgeBarrier_; everything it sent before the acknowledgement predates the purge.
    bool purgeBarrierUp_ = false;
    std::uint32_t purgesSent_ = 0, purgesAcked_ = 0, purgeBarrier_ = 0;
    Confirms purgeAcks_ = Confirms::Unknown;
    // RTS and DTR: the modem state is current only once the server has acknowledged
    // the last command that changed a line (number lineSyncAt_) and reported the lines
    // after that. Commands that repeat a line's state change nothing to wait for.
    std::uint32_t lineCommandsSent_ = 0, lineCommandsAcked_ = 0, lineSyncAt_ = 0;
    std::uint32_t modemReports_ = 0, reportsAtLineAck_ = 0;
    std::uint8_t rtsSent_ = 0, dtrSent_ = 0;  // the last SET-CONTROL value; 0 = none yet
    Confirms lineAcks_ = Confirms::Unknown;
    telnet::Decoder decoder_;
    telnet::Negotiator negotiator_{telnet::kClientRole};
    ReceiveRing<kRxCapacity> rx_;
    SendQueue<kSendCapacity> out_;
    serial_os::LineSettings settings_;
    serial_os::Timeouts timeouts_{10, 0, 10, 0, 0};
    std::uint32_t lineErrors_ = 0;
    std::int64_t lastModemRequestUs_ = 0;
    bool modemRequested_ = false;
    std::int64_t lastReceiveUs_ = 0;  // when bytes last came from the server
    AckedSetting baudRate_, dataSize_, parity_, stopSize_;
    PeerReport report_;
};

}  // namespace rfc2217
