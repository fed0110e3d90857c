// The one Telnet negotiator, in both of its roles: the same table of negotiation steps
// played to the client transport (through a scripted server on a socket) and to
// quenta-sim's session, each answering in its role. Refusals, repeated offers, options
// neither knows, and verbs inside subnegotiations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"
#include "fake_rfc2217_server.h"
#include "rfc2217/ports.h"
#include "rfc2217_session.h"
#include "telnet_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250,
                       SE = 240;
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, COMPORT = 44;

// A negotiation as it travels.
Bytes Say(std::uint8_t verb, std::uint8_t option) {
    return {IAC, verb, option};
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One step: what the peer sends, and each role's answer (verb and option pairs, in
// order). Played in order: a step starts from the state the ones before left. At the
// start both have agreed to what they asked for: BINARY and SGA both ways, and COM port
// control in the direction each asked (the client offered it, the server asked for it).
struct Step {
    const char* what;
    Bytes in;
    Bytes client;
    Bytes server;
};

const std::vector<Step> kSteps = {
    {"offers repeated after the agreement", Say(WILL, BINARY) + Say(DO, BINARY) + Say(WILL, SGA),
     {}, {}},
    {"the peer stops doing SGA", Say(WONT, SGA), {DONT, SGA}, {DONT, SGA}},
    {"and says so again", Say(WONT, SGA), {}, {}},
    {"the peer asks us to stop BINARY, twice", Say(DONT, BINARY) + Say(DONT, BINARY),
     {WONT, BINARY}, {WONT, BINARY}},
    {"and asks for it again", Say(DO, BINARY), {WILL, BINARY}, {WILL, BINARY}},
    {"options neither knows are refused when offered",
     Say(WILL, 99) + Say(DO, 98) + Say(DO, ECHO), {DONT, 99, WONT, 98, WONT, ECHO},
     {DONT, 99, WONT, 98, WONT, ECHO}},
    {"and left alone when refused", Say(WONT, 99) + Say(DONT, 98) + Say(WONT, 97), {}, {}},
    {"a verb inside a subnegotiation ends it and counts",
     Bytes{IAC, SB, COMPORT, 107, 0xB0} + Say(WILL, 96), {DONT, 96}, {DONT, 96}},
    {"an agreed option offered inside a broken subnegotiation",
     Bytes{IAC, SB, COMPORT} + Say(WILL, BINARY) + Bytes{IAC, SB, COMPORT, 1} + Say(DO, 95),
     {WONT, 95}, {WONT, 95}},
    {"the peer offers its side of COM port control", Say(WILL, COMPORT), {DO, COMPORT}, {}},
    {"the peer asks for our side of it", Say(DO, COMPORT), {}, {WILL, COMPORT}},
    {"a complete subnegotiation in between changes nothing",
     Bytes{IAC, SB, 24, 1, IAC, SE} + Say(WILL, 99), {DONT, 99}, {DONT, 99}},
};

// The negotiations in a stream from quenta-sim, decoded as the client decodes them.
Bytes Negotiations(const std::string& stream) {
    telnet::Decoder decoder;
    Bytes found;
    for (const char c : stream) {
        if (decoder.Push(static_cast<std::uint8_t>(c)) == telnet::Decoder::Event::Negotiation) {
            found.push_back(decoder.Verb());
            found.push_back(decoder.Option());
        }
    }
    return found;
}

TEST(SharedNegotiator, TheSimulatorAnswersEachStepInItsRole) {
    quenta_sim::DeviceModel model;
    quenta_sim::Rfc2217Session session(model, nullptr, false);
    session.Open(0);
    EXPECT_EQ(Negotiations(session.Outbox()),
              (Bytes{WILL, BINARY, DO, BINARY, WILL, SGA, DO, SGA, DO, COMPORT}));
    const Bytes agreement = Say(DO, BINARY) + Say(WILL, BINARY) + Say(DO, SGA) + Say(WILL, SGA) +
                            Say(WILL, COMPORT);
    session.Receive(agreement.data(), agreement.size(), 0);
    session.Outbox().clear();
    ASSERT_TRUE(session.ComPortActive());
    for (const Step& step : kSteps) {
        session.Receive(step.in.data(), step.in.size(), 0);
        EXPECT_EQ(Negotiations(session.Outbox()), step.server) << step.what;
        session.Outbox().clear();
    }
    EXPECT_TRUE(session.ComPortActive());
}

TEST(SharedNegotiator, TheClientAnswersEachStepInItsRole) {
    FakeRfc2217Server server(FakeRfc2217Server::Habit::ReportsWhenAsked);
    const serial_os::Handle port = rfc2217::Open(server.Url().c_str());
    ASSERT_NE(port, serial_os::kInvalidHandle);
    // Everything the server sent so far has been read, and answered, once the client's
    // signature comes back for a request sent after it.
    const auto sync = [&] {
        const std::size_t signatures = server.CommandsWithCode(0).size();
        server.SendSub(100, {});
        return FakeRfc2217Server::WaitFor(
            [&] {
                std::uint32_t status = 0;
                serial_os::GetModemStatus(port, status);
                return server.CommandsWithCode(0).size() > signatures;
            },
            2000);
    };
    // The server also offers an echo and asks for a terminal type, which the client
    // refuses; that is over before the steps begin.
    ASSERT_TRUE(sync());
    const Bytes opening = {WILL, BINARY, DO, BINARY, WILL, SGA, DO, SGA, WILL, COMPORT};
    const Bytes first = server.Negotiations();
    EXPECT_EQ(Bytes(first.begin(), first.begin() + std::min(first.size(), opening.size())),
              opening);
    for (const Step& step : kSteps) {
        const std::size_t before = server.Negotiations().size();
        server.SendRaw(step.in);
        ASSERT_TRUE(sync()) << step.what;
        const Bytes all = server.Negotiations();
        EXPECT_EQ(Bytes(all.begin() + static_cast<long>(before), all.end()), step.client)
            << step.what;
    }
    rfc2217::PeerReport report;
    ASSERT_TRUE(rfc2217::GetPeerReport(port, report));
    EXPECT_TRUE(report.comPortAgreed);
    EXPECT_TRUE(serial_os::ClosePort(port));
}

}  // namespace
