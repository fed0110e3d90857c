// The device model behind the fake serial backend: first through the seam itself,
// then with the library on top, on virtual time.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fake_serial.h"
#include "library_reset.h"
#include "serial_os.h"
#include "sim_peer.h"

using quenta_sim::CtsFault;
using quenta_sim::ReplyFault;

namespace {

// COM number 4 must match the "\\\\.\\COM4" path opened in SetUp, because Attach routes that port
// to the device.
constexpr unsigned kCom = 4;
// The device's lines while the host holds RTS off are DSR and DCD. kReady adds CTS, which the
// tests below show following the host's RTS.
constexpr std::uint32_t kConnected = serial_os::kModemDsr | serial_os::kModemDcd;
constexpr std::uint32_t kReady = kConnected | serial_os::kModemCts;

// Talks to SimPeer only through serial_os calls, which fake_serial routes to the attached device,
// with no library in between.
class SimPeerSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset comes before Attach, so no attachment or virtual time from an earlier test carries
        // over.
        fake_serial::Reset();
        fake_serial::Attach(kCom, &device);
        port = serial_os::OpenPort("\\\\.\\COM4");
        ASSERT_NE(port, serial_os::kInvalidHandle);
        serial_os::Timeouts immediate;
        // Sets the read-interval timeout to its maximum in a Timeouts value named immediate. Reads
        // then return at once with whatever is ready, which is why Read can return "" while paced
        // output is still pending.
        immediate.readInterval = 0xFFFFFFFFu;
        ASSERT_TRUE(serial_os::SetTimeouts(port, immediate));
    }
    void TearDown() override { fake_serial::Reset(); }

    // Returns the serial_os modem status bits for the port. A failed call is reported, and its
    // status is then 0.
    std::uint32_t Lines() {
        std::uint32_t status = 0;
        EXPECT_TRUE(serial_os::GetModemStatus(port, status));
        return status;
    }
    void Write(const std::string& text) {
        std::uint32_t written = 0;
        ASSERT_TRUE(serial_os::WritePort(port, text.data(), text.size(), written));
    }
    // 4096 bytes holds the whole 2050-byte L reply in one read.
    std::string Read() {
        char buffer[4096];
        std::uint32_t n = 0;
        EXPECT_TRUE(serial_os::ReadPort(port, buffer, sizeof buffer, n));
        return std::string(buffer, n);
    }

    SimPeer device;
    serial_os::Handle port = serial_os::kInvalidHandle;
};

TEST_F(SimPeerSeam, LinesFollowTheHostsRts) {
    EXPECT_EQ(Lines(), kConnected);  // a fresh port has RTS off
    ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kSetRts));
    EXPECT_EQ(Lines(), kReady);
    ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kClearRts));
    EXPECT_EQ(Lines(), kConnected);
    // Disconnecting drops every line, DSR and DCD included, so RTS no longer matters.
    device.Model().SetConnected(false, 0);
    EXPECT_EQ(Lines(), 0u);
}

TEST_F(SimPeerSeam, RepliesArriveAtOnceOrPacedOnVirtualTime) {
    // Without pacing the whole reply is readable as soon as the command is written.
    Write("V\r");
    EXPECT_EQ(Read(), "V0114\r");

    device.SetPacing(true);
    Write("L\r");  // 2050 bytes at 47.7 us: just under 98 ms
    EXPECT_EQ(Read(), "");
    fake_serial::AdvanceMs(10);
    // 10 ms of virtual time at 47.7 us per byte is 10000 / 47.7 = 209.6, so 209 whole bytes have
    // arrived.
    EXPECT_EQ(Read().size(), 209u);
    fake_serial::AdvanceMs(88);
    // After 98 ms in all, every byte has arrived: 2050 × 47.7 us = 97785 us.
    EXPECT_EQ(Read().size(), 2050u - 209u);
}

TEST_F(SimPeerSeam, UptimeRunsOnVirtualTime) {
    // Uptime is taken from fake_serial's virtual clock, so advancing it changes the reply with no
    // real waiting.
    fake_serial::AdvanceMs(1500);
    Write("U\r");
    EXPECT_EQ(Read(), "U0000000180\r");
}

// The library on top: the model must satisfy everything a host expects of a device.
class SimPeerLibrary : public ::testing::Test {
  protected:
    // The library slot that TELVAR_Open binds to COM 4 and that every call below names.
    static constexpr unsigned short kSlot = 1;

    // Both the library's state and the fake serial layer are cleared, so an open slot or an
    // attachment cannot leak between tests.
    void SetUp() override {
        telvar::ResetLibraryState();
        fake_serial::Reset();
        fake_serial::Attach(kCom, &device);
        ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0);
    }
    void TearDown() override {
        telvar::ResetLibraryState();
        fake_serial::Reset();
    }

    SimPeer device;
};

TEST_F(SimPeerLibrary, EveryCommandConvertsCleanly) {
    double amplitude = 123.4;
    ASSERT_EQ(TELVAR_Set_Amplitude(kSlot, &amplitude), 0);
    // Set_Amplitude takes a pointer and may write through it. The value is expected back
    // unchanged.
    EXPECT_DOUBLE_EQ(amplitude, 123.4);
    int enable = 1;
    ASSERT_EQ(TELVAR_Set_Enable(kSlot, &enable), 0);
    // Gives the model 500 ms of virtual time after RF is enabled, before any readings are taken.
    fake_serial::AdvanceMs(500);

    double a1 = 0, a2 = 0, drain = 0, heatsink = 0, coil = 0;
    int frequency = 0;
    ASSERT_EQ(TELVAR_Get_RFGData(kSlot, &a1, &a2, &drain, &frequency, &heatsink, &coil), 0);
    EXPECT_NEAR(a1, 123.4, 1.0);
    EXPECT_NEAR(frequency, 13560000, 2000);
    double v12 = 0, v5 = 0, v3 = 0, cpu = 0;
    ASSERT_EQ(TELVAR_Get_HousekeepingData(kSlot, &v12, &v5, &v3, &cpu), 0);
    EXPECT_NEAR(v12, 12.0, 0.1);
    double volts = 0, amps = 0, psu = 0;
    ASSERT_EQ(TELVAR_Get_PowerData(kSlot, &volts, &amps, &psu), 0);
    EXPECT_GT(amps, 0.1);
    double lo = -1, hi = -1, supply = -1;
    ASSERT_EQ(TELVAR_GetHardwareCapability(kSlot, &lo, &hi, &supply), 0);
    EXPECT_DOUBLE_EQ(hi, 400.0);
    unsigned short version = 0;
    ASSERT_EQ(TELVAR_FW_Ver(kSlot, &version), 0);
    EXPECT_EQ(version, 0x0114);
    // Twelve bytes hold the longest firmware date the simulator accepts (11 characters) plus its
    // terminator.
    char date[12] = {};
    ASSERT_EQ(TELVAR_FW_Date(kSlot, date), 0);
    EXPECT_STREQ(date, "Apr 20 2015");
    // 8192 bytes is well above the 2048-character product id the options allow. Being static keeps
    // it off the stack.
    static char id[8192];
    ASSERT_EQ(TELVAR_Prod_ID(kSlot, id), 0);
    EXPECT_STREQ(id, "QUENTA HV RF generator, simulated");

    // These steps only work in this order: the keypad moves the cursor, the button then toggles RF
    // off (checked through Get_Enable), and the encoder input later appears on row 7.
    ASSERT_EQ(TELVAR_SimulateKeypad(kSlot, 0x02), 0);   // down to the RF line
    ASSERT_EQ(TELVAR_SimulateEncoderButton(kSlot), 0);  // switches RF off
    ASSERT_EQ(TELVAR_Get_Enable(kSlot, &enable), 0);
    EXPECT_EQ(enable, 0);
    ASSERT_EQ(TELVAR_SimulateEncoder(kSlot, 0x8), 0);
    unsigned char display[1024];
    ASSERT_EQ(TELVAR_ReadDisplay(kSlot, display), 0);
    // The 1024-byte display is 8 rows of 128 bytes, so row 2 starts at offset 2 × 128 = 256.
    EXPECT_EQ(std::memcmp(display + 2 * 128, "> Amplitude   123.4 V", 21), 0);
    unsigned char row[128];
    ASSERT_EQ(TELVAR_ReadDisplayRow(kSlot, 7, row), 0);
    EXPECT_EQ(std::memcmp(row, "Last input: encoder 8", 21), 0);
}

TEST_F(SimPeerLibrary, PurgesWorkAndBrokenRepliesAreRepaired) {
    ASSERT_EQ(TELVAR_Purge(kSlot), 0);  // needs CTS to drop with RTS
    int purged = 0, empty = 0;
    ASSERT_EQ(TELVAR_Device_Purge(kSlot, &purged), 0);
    EXPECT_EQ(purged, 1);
    ASSERT_EQ(TELVAR_Buffer_State(kSlot, &empty), 0);
    EXPECT_EQ(empty, 1);

    const ReplyFault faults[] = {ReplyFault::NoAnswer, ReplyFault::WrongEcho,
                                 ReplyFault::ShortPayload, ReplyFault::MissingCr,
                                 ReplyFault::Corrupt};
    for (const ReplyFault fault : faults) {
        SCOPED_TRACE(quenta_sim::ReplyFaultName(fault));
        // Each fault is armed for a single V reply, with a count of 1.
        device.Model().SetReplyFault('V', fault, 1);
        unsigned short version = 0;
        // Corruption may hit a digit and go unnoticed; the other faults must be noticed
        // and repaired.
        EXPECT_EQ(TELVAR_FW_Ver(kSlot, &version), 0);
        if (fault != ReplyFault::Corrupt) {
            EXPECT_EQ(version, 0x0114);
        }
    }
}

TEST_F(SimPeerLibrary, LineFaultsGiveTheirStatusCodes) {
    device.Model().SetCtsFault(CtsFault::StuckActive);
    // CTS stuck active fails the purge with -102, CTS stuck inactive fails a command with -101,
    // and a disconnected device gives -100.
    EXPECT_EQ(TELVAR_Purge(kSlot), -102);
    device.Model().SetCtsFault(CtsFault::StuckInactive);
    unsigned int seconds = 0;
    unsigned short ms = 0;
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &ms), -101);
    device.Model().SetCtsFault(CtsFault::None);
    // SetConnected takes a time in microseconds, hence the virtual milliseconds × 1000.
    device.Model().SetConnected(false, fake_serial::NowMs() * 1000);
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &ms), -100);
    device.Model().SetConnected(true, fake_serial::NowMs() * 1000);
    EXPECT_EQ(TELVAR_Purge(kSlot), 0);  // RTS back on after the failed purges
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &ms), 0);
    // The reported seconds match the virtual clock, truncated to whole seconds.
    EXPECT_EQ(seconds, fake_serial::NowMs() / 1000);
}

}  // namespace
