// Why there is no device (TELVAR_HandshakeMessage), on the fake backend's virtual time.
#include <string>

#include "telvar_fixture.h"

namespace {

using Discovery = TelvarTest;

// Each row is one way the handshake can find no device. It holds a setup applied to the scripted
// device before the open, the status the open must return, and two fragments that
// TELVAR_HandshakeMessage must contain.
struct NoDevice {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    int status;
    const char* lines;    // what the message says the lines did
    const char* meaning;  // and what that usually means
};

// NothingConnected and CarrierOnly both expect -100 and differ only in the reported line states. A
// CTS that never rises expects -101 and a CTS that never drops expects -102.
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
         // Unhooking CTS from RTS makes it stop following. Forcing it off as well means it never
         // comes on, whatever RTS does.
         d.SetCtsFollowsRts(false);
         d.SetCts(false);
     },
     -101, "CTS never on", "not ready"},
    {"CtsNeverDrops", [](ScriptedDevice& d) { d.SetCtsFollowsRts(false); }, -102,
     "CTS stayed on for 1 s after RTS dropped",
     "a port without modem lines, a loopback plug or a virtual port"},
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes in failure
// output.
void PrintTo(const NoDevice& c, std::ostream* os) {
    *os << c.name;
}

// Combines the TelvarTest fixture, which supplies device, kSlot and kCom, with one NoDevice row
// per instance.
class WhyNoDevice : public TelvarTest, public ::testing::WithParamInterface<NoDevice> {};

TEST_P(WhyNoDevice, TheOpenSaysWhatTheLinesDid) {
    // The setup must run before the open, because the open's handshake is what reads the lines.
    GetParam().arrange(device);
    EXPECT_EQ(TELVAR_Open(kSlot, kCom), GetParam().status);
    const std::string message = TELVAR_HandshakeMessage(kSlot);
    EXPECT_NE(message.find(GetParam().lines), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().meaning), std::string::npos) << message;
    // A command that gives up the same way says the same.
    std::uint32_t seconds = 0;
    std::uint16_t ms = 0;
    // A later command on the slot whose open failed must end with the same status. Comparing the
    // message afterwards with the saved copy shows the command leaves the reason text unchanged.
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &ms), GetParam().status);
    EXPECT_EQ(TELVAR_HandshakeMessage(kSlot), message);
}

// The name generator turns each row's name into the test name, for example
// Lines/WhyNoDevice/CtsNeverOn.
INSTANTIATE_TEST_SUITE_P(Lines, WhyNoDevice, ::testing::ValuesIn(kNoDevice),
                         [](const auto& info) { return std::string(info.param.name); });

// Traces the life of the handshake message. It is empty on a fresh slot, set by a failed open,
// cleared by a later successful command, and stays empty after a failure unrelated to the
// handshake.
TEST_F(Discovery, NoMessageOnceAnotherOutcomeIsStored) {
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    device.SetConnected(false);
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), -100);
    ASSERT_STRNE(TELVAR_HandshakeMessage(kSlot), "");
    // The device comes; the next command succeeds and the reason is over.
    device.SetConnected(true);
    // Rule scripts the device's reply to command N, so the next TELVAR_Prod_No has an answer.
    device.Rule('N', "N000004D2\r");
    int number = 0;
    ASSERT_EQ(TELVAR_Prod_No(kSlot, &number), 0);
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    // A failure that is no handshake's has no such reason.
    device.Rule('N', "X000004D2\r");
    ASSERT_EQ(TELVAR_Prod_No(kSlot, &number), -13);
    EXPECT_STREQ(TELVAR_HandshakeMessage(kSlot), "");
    // Slot 8 is out of range and gets a fixed text instead of a handshake reason.
    EXPECT_STREQ(TELVAR_HandshakeMessage(8), "PortNumber out of range");
}

}  // namespace

// ---- Opening a port by name ---------------------------------------------------------------

namespace {

TEST_F(Discovery, EveryNameOfAPortOpensIt) {
    // The loop closes the slot at the end of each pass, so every spelling is tried on a closed
    // slot and a free port.
    for (const char* name : {"COM3", "com3", "\\\\.\\COM3"}) {
        EXPECT_EQ(TELVAR_OpenPort(kSlot, name), 0) << name;
        EXPECT_TRUE(fake_serial::View(kCom).open) << name;
        EXPECT_EQ(TELVAR_Close(kSlot), 0) << name;
    }
    // The path as the seam got it: COM3 is \\.\COM3, a path stays as it is.
    fake_serial::ClearCalls();
    // A device path is handed to the backend unchanged. The fake has no such port, so the open
    // fails with -2 and the log shows the exact path.
    EXPECT_EQ(TELVAR_OpenPort(kSlot, "/dev/serial/by-id/usb-FTDI-if00-port0"), -2);
    EXPECT_EQ(fake_serial::Calls().front(), "OpenPort /dev/serial/by-id/usb-FTDI-if00-port0 failed");
}

TEST_F(Discovery, NamesThatAreNoPortAreRefusedWithoutTouchingOne) {
    // tooLong has 256 characters, one past the limit. longest is 5 plus 250, which is exactly 255
    // and still allowed.
    const std::string tooLong(256, 'x');
    const std::string longest = "/dev/" + std::string(250, 'x');
    struct Case {
        const char* name;
        const char* why;
    };
    // Two cases share the reason "no other scheme". find only needs one hit per reason, while
    // Count expects the generic argument line once per case, eleven in all.
    const Case cases[] = {
        {nullptr, "null pointer"},
        {"", "empty"},
        {tooLong.c_str(), "longer than 255"},
        {"tcp://lab-pi:2217", "no other scheme"},
        {"socket://lab-pi:2217", "no other scheme"},
        {"rfc2217://lab-pi", "rfc2217://HOST:PORT"},
        {"rfc2217://lab-pi:0", "rfc2217://HOST:PORT"},
        {"rfc2217://:7003", "rfc2217://HOST:PORT"},
        {"ttyUSB0", "not COM<n>"},
        {"COM", "not COM<n>"},
        {"COM3x", "not COM<n>"},
    };
    StartTrace();
    fake_serial::ClearCalls();
    for (const Case& c : cases) {
        // A null pointer is printed as "null" because streaming a null char pointer is undefined.
        EXPECT_EQ(TELVAR_OpenPort(kSlot, c.name), -15) << (c.name ? c.name : "null");
        // A refused name also leaves -15 as the slot's state.
        EXPECT_EQ(TELVAR_State(kSlot), -15);
    }
    EXPECT_TRUE(fake_serial::Calls().empty()) << "no port was touched";
    const std::string trace = FinishTrace();
    for (const Case& c : cases) {
        EXPECT_NE(trace.find(c.why), std::string::npos) << c.why;
    }
    EXPECT_EQ(Count(trace, "TELVAR_OpenPort: Wrong argument passed to the function: port name"),
              static_cast<int>(sizeof cases / sizeof cases[0]));
    // 255 characters is a name; the port just is not there.
    EXPECT_EQ(TELVAR_OpenPort(kSlot, longest.c_str()), -2);
}

// The same three opens, a missing port, a good one and a repeat, are done once by number and once
// by name. The whole trace texts are then compared.
TEST_F(Discovery, TheSameTraceLinesAsTelvarOpen) {
    // A port that is not there, one that opens, and the same one again.
    StartTrace("number.txt");
    TELVAR_Open(kSlot, 9);
    TELVAR_Open(kSlot, kCom);
    TELVAR_Open(kSlot, kCom);
    TELVAR_Close(kSlot);
    const std::string byNumber = FinishTrace();
    EXPECT_NE(byNumber.find("TELVAR_Open: Error opening the port as COM9"), std::string::npos);
    EXPECT_NE(byNumber.find("COMPort::Open: The port is already open"), std::string::npos);
    StartTrace("name.txt");
    TELVAR_OpenPort(kSlot, "COM9");
    TELVAR_OpenPort(kSlot, "com3");
    TELVAR_OpenPort(kSlot, "COM3");
    TELVAR_Close(kSlot);
    // For the texts to be equal, the open by name must log with TELVAR_Open's wording, including
    // "as COM9" and the already-open line.
    EXPECT_EQ(FinishTrace(), byNumber);
}

// A port held by one slot is refused to another slot by name or by number with -2. Reopening the
// same slot is also -2, and slot 8 gives -200. None of this disturbs the holder.
TEST_F(Discovery, APortIsOneSlotsAtATime) {
    ASSERT_EQ(TELVAR_OpenPort(kSlot, "COM3"), 0);
    EXPECT_EQ(TELVAR_OpenPort(kSlot + 1, "\\\\.\\COM3"), -2);
    EXPECT_EQ(TELVAR_Open(kSlot + 1, kCom), -2);
    EXPECT_EQ(TELVAR_OpenPort(kSlot, "COM3"), -2);
    EXPECT_EQ(TELVAR_OpenPort(8, "COM3"), -200);
    int number = 0;
    device.Rule('N', "N000004D2\r");
    EXPECT_EQ(TELVAR_Prod_No(kSlot, &number), 0) << "the first slot still has its port";
}

// ---- Probing ---------------------------------------------------------------------------------

struct ProbeCase {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    // outcome is the probe's classification (TELVAR_PROBE_*). status is the library code, which
    // the test also expects from TELVAR_State afterwards.
    int outcome;
    int status;
    const char* reason;         // part of the reason
    std::uint64_t mostMs;       // virtual time the probe may take at most
    std::uint64_t leastMs;      // and takes at least
};

// Scripts the four identity replies that a successful probe copies into ProductNumber, ProductId,
// FirmwareVersion and FirmwareDate.
void Identity(ScriptedDevice& d) {
    d.Rule('N', "N00051A2C\r");
    d.Rule('P', "PQUENTA HV RF generator\r");
    d.Rule('V', "V0114\r");
    d.Rule('D', "DApr 20 2015\r");
}

// The library gives up on a silent device after ten repairs, each waiting about 1.5 s
// for the purge's echo.
constexpr std::uint64_t kGiveUpMs = 10 * 1500;

// The rows bound virtual time. A device answers within 100 ms and an unplugged port takes no time.
// Either CTS fault costs between 1000 and 1100 ms, and a silent device costs 14000 to 16000 ms
// around kGiveUpMs.
const ProbeCase kProbes[] = {
    {"Device", Identity, TELVAR_PROBE_DEVICE, 0, "", 100, 0},
    {"NothingConnected", [](ScriptedDevice& d) { d.SetConnected(false); }, TELVAR_PROBE_NO_DEVICE,
     -100, "DSR off, DCD off", 0, 0},
    {"CtsStuckOn", [](ScriptedDevice& d) { d.SetCtsFollowsRts(false); }, TELVAR_PROBE_NO_DEVICE,
     -102, "a port without modem lines, a loopback plug or a virtual port", 1100, 1000},
    {"CtsNeverOn",
     [](ScriptedDevice& d) {
         d.SetCtsFollowsRts(false);
         d.SetCts(false);
     },
     TELVAR_PROBE_NO_DEVICE, -101, "CTS never on", 1100, 1000},
    {"Silent", [](ScriptedDevice& d) { d.SetPurgeAnswer(ScriptedDevice::PurgeAnswer::Off); },
     TELVAR_PROBE_NO_ANSWER, -10, "none answered: Error receiving command", kGiveUpMs + 1000,
     kGiveUpMs - 1000},
    {"NoIdentity", [](ScriptedDevice& d) { d.Rule('N', "NXYZ\r"); }, TELVAR_PROBE_NO_ANSWER, -11,
     "not with its identity", 4000, 0},
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class Probing : public TelvarTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probing, SaysWhatIsBehindThePortInTheTimeItTakes) {
    GetParam().arrange(device);
    TELVAR_ProbeResult result;
    const std::uint64_t start = fake_serial::NowMs();
    // ProbePort returns 0 whatever it finds. What is behind the port is reported only through
    // result.Outcome and result.Status.
    ASSERT_EQ(TELVAR_ProbePort(kSlot, "COM3", &result), 0);
    // Both readings come from the fake's virtual clock, so the bounds do not depend on real
    // waiting.
    const std::uint64_t took = fake_serial::NowMs() - start;
    EXPECT_EQ(result.Outcome, GetParam().outcome) << result.Reason;
    EXPECT_EQ(result.Status, GetParam().status) << result.Reason;
    EXPECT_EQ(TELVAR_State(kSlot), GetParam().status);
    EXPECT_NE(std::string(result.Reason).find(GetParam().reason), std::string::npos)
        << result.Reason;
    EXPECT_LE(took, GetParam().mostMs);
    EXPECT_GE(took, GetParam().leastMs);
    // The port is left closed, its lines down.
    EXPECT_FALSE(fake_serial::View(kCom).open);
    EXPECT_EQ(TELVAR_IO_State(kSlot), 0);
    // The identity fields are checked only when a device was found. In that case Reason must be
    // empty.
    if (result.Outcome == TELVAR_PROBE_DEVICE) {
        EXPECT_EQ(result.ProductNumber, 334380);
        EXPECT_STREQ(result.ProductId, "QUENTA HV RF generator");
        EXPECT_EQ(result.FirmwareVersion, 0x0114);
        EXPECT_STREQ(result.FirmwareDate, "Apr 20 2015");
        EXPECT_STREQ(result.Reason, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, Probing, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a port that does not exist, which gives ABSENT with -2 and the name in Reason. It also
// covers a port held by another slot, which gives BUSY with nothing sent, and the argument checks.
TEST_F(Discovery, ProbeOfAMissingOrHeldPortOpensNothing) {
    TELVAR_ProbeResult result;
    ASSERT_EQ(TELVAR_ProbePort(kSlot, "COM9", &result), 0);
    EXPECT_EQ(result.Outcome, TELVAR_PROBE_ABSENT);
    EXPECT_EQ(result.Status, -2);
    EXPECT_NE(std::string(result.Reason).find("COM9"), std::string::npos) << result.Reason;
    // Held by another slot: busy, and the holder keeps it.
    ASSERT_EQ(TELVAR_Open(kSlot + 1, kCom), 0);
    // Clearing the log means the empty check below sees only commands the probe might have sent.
    device.ClearCommands();
    ASSERT_EQ(TELVAR_ProbePort(kSlot, "COM3", &result), 0);
    EXPECT_EQ(result.Outcome, TELVAR_PROBE_BUSY) << result.Reason;
    EXPECT_TRUE(device.Commands().empty());
    EXPECT_TRUE(fake_serial::View(kCom).open);
    // A probe needs a closed slot, a result and a name.
    EXPECT_EQ(TELVAR_ProbePort(kSlot + 1, "COM3", &result), -2);
    EXPECT_TRUE(fake_serial::View(kCom).open);
    EXPECT_EQ(TELVAR_ProbePort(kSlot, "COM3", nullptr), -15);
    EXPECT_EQ(TELVAR_ProbePort(kSlot, "tcp://x:1", &result), -15);
    EXPECT_EQ(TELVAR_ProbePort(8, "COM3", &result), -200);
}

}  // namespace
