// Telnet option negotiation for both ends of a network serial port: the client
// transport and quenta-sim each run one Negotiator, with the table of their role. The
// rules are RFC 1143's, reduced to what we use: a reply goes out only when an option's
// state changes, so two peers never loop on each other's acknowledgements; options a
// role does not know are refused when offered and left alone when refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "telnet_codec.h"

namespace telnet {

// One option of a role: accepted in both directions, and offered (WILL) or asked for
// (DO) at the start, in this order.
struct OptionRule {
    std::uint8_t option;
    bool offer;
    bool ask;
};

struct Role {
    static constexpr std::size_t kMaxOptions = 4;
    OptionRule options[kMaxOptions];
    std::size_t count;
};

// The client offers and asks for BINARY and SGA, and offers COM-PORT-OPTION.
extern const Role kClientRole;
// The server offers and asks for BINARY and SGA, and asks for COM-PORT-OPTION.
extern const Role kServerRole;

class Negotiator {
  public:
    static constexpr std::size_t kMaxReply = 3;
    static constexpr std::size_t kMaxStart = 2 * 3 * Role::kMaxOptions;

    explicit Negotiator(const Role& role = kClientRole) : role_(&role) {}

    // The opening offers and requests into out (room for kMaxStart bytes); the length.
    std::size_t Start(std::uint8_t* out);

    // A WILL/WONT/DO/DONT from the peer; writes the reply to out (room for kMaxReply)
    // and returns its length, 0 or 3.
    std::size_t Receive(std::uint8_t verb, std::uint8_t option, std::uint8_t* out);

    bool LocalEnabled(std::uint8_t option) const;   // we WILL, the peer said DO
    bool RemoteEnabled(std::uint8_t option) const;  // the peer WILL, we said DO

    // COM port commands flow once it is agreed in either direction; some servers only
    // answer one of the two.
    bool ComPortAgreed() const { return LocalEnabled(kOptComPort) || RemoteEnabled(kOptComPort); }
    // The peer turned our COM port offer or request down and did not agree the other way.
    bool ComPortRefused() const { return refusedComPort_ && !ComPortAgreed(); }

  private:
    enum class Side : std::uint8_t { No, WantYes, Yes };
    int Index(std::uint8_t option) const;

    const Role* role_;
    Side local_[Role::kMaxOptions] = {};
    Side remote_[Role::kMaxOptions] = {};
    bool refusedComPort_ = false;
};

}  // namespace telnet
