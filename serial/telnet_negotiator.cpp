/*
 * Runs Telnet option negotiation from a fixed role table, tracking each known option's state
 * separately for our side (local_) and the peer's side (remote_). Start sends the role's opening
 * WILL and DO and marks those options WantYes. Receive then moves an option to Yes or No and
 * writes a reply only when the change was not one we asked for. Start must run before Receive so
 * that the peer's acknowledgements find WantYes and are not answered again.
 */
#include "telnet_negotiator.h"

namespace telnet {

const Role kClientRole = {
    {{kOptBinary, true, true}, {kOptSga, true, true}, {kOptComPort, true, false}}, 3};
const Role kServerRole = {
    {{kOptBinary, true, true}, {kOptSga, true, true}, {kOptComPort, false, true}}, 3};

// A linear search is enough because a role has at most kMaxOptions entries. -1 marks an option the
// role does not know.
int Negotiator::Index(std::uint8_t option) const {
    for (std::size_t i = 0; i < role_->count; ++i) {
        if (role_->options[i].option == option) return static_cast<int>(i);
    }
    return -1;
}

std::size_t Negotiator::Start(std::uint8_t* out) {
    std::size_t length = 0;
    const auto say = [&](std::uint8_t verb, std::uint8_t option) {
        out[length++] = kIac;
        out[length++] = verb;
        out[length++] = option;
    };
    for (std::size_t i = 0; i < role_->count; ++i) {
        const OptionRule& rule = role_->options[i];
        if (rule.offer) {
            local_[i] = Side::WantYes;
            say(kWill, rule.option);
        }
        if (rule.ask) {
            remote_[i] = Side::WantYes;
            say(kDo, rule.option);
        }
    }
    return length;
}

std::size_t Negotiator::Receive(std::uint8_t verb, std::uint8_t option, std::uint8_t* out) {
    const int index = Index(option);
    // WILL and WONT describe the peer's side of an option; DO and DONT describe ours.
    const bool enable = verb == kWill || verb == kDo;
    const bool theirSide = verb == kWill || verb == kWont;
    std::uint8_t answer = 0;
    if (index < 0) {
        // Refuse what we do not know, but only its offers: answering a refusal would
        // start a loop.
        if (enable) answer = theirSide ? kDont : kWont;
    } else {
        Side& side = theirSide ? remote_[index] : local_[index];
        if (enable) {
            // Only an unrequested change is answered. When the peer sends WILL BINARY after our DO
            // BINARY, the option was WantYes, so it moves to Yes silently.
            if (side == Side::No) answer = theirSide ? kDo : kWill;
            side = Side::Yes;
        } else {
            if (side == Side::Yes) answer = theirSide ? kDont : kWont;
            // A refusal that arrives while our COM port request is still pending records that the
            // peer turned it down.
            if (side == Side::WantYes && option == kOptComPort) refusedComPort_ = true;
            side = Side::No;
        }
    }
    // Every verb is a nonzero byte, so 0 can stand for "no reply".
    if (answer == 0) return 0;
    out[0] = kIac;
    out[1] = answer;
    out[2] = option;
    return 3;
}

bool Negotiator::LocalEnabled(std::uint8_t option) const {
    const int index = Index(option);
    return index >= 0 && local_[index] == Side::Yes;
}

bool Negotiator::RemoteEnabled(std::uint8_t option) const {
    const int index = Index(option);
    return index >= 0 && remote_[index] == Side::Yes;
}

}  // namespace telnet
