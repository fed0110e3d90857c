// Why there is no device (TELVAR_HandshakeMessage), on the fake backend's virtual time.
#include <string>

#include "telvar_fixture.h"

namespace {

using Discovery = TelvarTest;

struct NoDevice {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    int status;
    const char* lines;    // what the message says the lines did
    const char* meaning;  // and what that usually means
};

const NoDevice kNoDevice[] = {
    {"NothingConnected", [](ScriptedDevice& d) { d.SetConnected(false); }, -100,
     "DSR off, DCD off", "the cable"},
    {"CarrierOnly",
     [](ScriptedDevice& d) {
         d.SetDsr(false);
         d.SetDcd(true);
     },
     -100, "DSR off, DCD on", "device's power"},
    {"CtsNeverOn",
     [](ScriptedDevice& d) {
         d.SetCtsFollowsRts(false);
         d.SetCts(false);
     },
     -101, "CTS never on", "not ready"},
    {"CtsNeverDrops", [](ScriptedDevice& d) { d.SetCtsFollowsRts(false); }, -102,
     "CTS stayed on for 1 s after RTS dropped",
     "a port without modem lines, a loopback plug or a virtual port"},
};

class WhyNoDevice : public TelvarTest, public ::testing::WithParamInterface<NoDevice> {};

TEST_P(WhyNoDevice, TheOpenSaysWhatTheLinesDid) {
    GetParam().arrange(device);
    EXPECT_EQ(TELVAR_Open(kSlot, kCom), GetParam().status);
    const std::string message = TELVAR_HandshakeMessage(kSlot);
    EXPECT_NE(message.find(GetParam().lines), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().meaning), std::string::npos) << message;
    // A command that gives up the same way says the same.
    std::uint32_t seconds = 0;
    std::uint16_t ms = 0;
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &ms), GetParam().status);
    EXPECT_EQ(TELVAR_HandshakeMessage(kSlot), message);
}

INSTANTIATE_TEST_SUITE_P(Lines, WhyNoDevice, ::testing::ValuesIn(kNoDevice),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Discovery, NoMessageOnceAnotherOutcomeIsStored) {
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    device.SetConnected(false);
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), -100);
    ASSERT_STRNE(TELVAR_HandshakeMessage(kSlot), "");
    // The device comes; the next command succeeds and the reason is over.
    device.SetConnected(true);
    device.Rule('N', "N000004D2\r");
    int number = 0;
    ASSERT_EQ(TELVAR_Prod_No(kSlot, &number), 0);
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    // A failure that is no handshake's has no such reason.
    device.Rule('N', "X000004D2\r");
    ASSERT_EQ(TELVAR_Prod_No(kSlot, &number), -13);
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    EXPECT_STREQ(TELVAR_HandshakeMessage(8), "PortNumber out of range");
}

}  // namespace
