// The transport against pyserial's RFC 2217 server, an implementation of the protocol
// that owes nothing to ours, with a scripted device behind it (pyserial_server.py).
// Exits with 77 (skipped) when the system interpreter has no pyserial.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer_processes.h"
#include "rfc2217/ports.h"

namespace {

using serial_os::Handle;
using serial_os::kInvalidHandle;
using Clock = std::chrono::steady_clock;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One run of the server script for one client; killed when it goes out of scope.
class PyserialServer : public peers::PyserialServer {
  public:
    // The 1 given to the base class is the number of clients this server run serves.
    PyserialServer() : peers::PyserialServer(PYSERIAL_SERVER, 1) {}
};

// Returns true once the masked modem bits equal want (want 0 means all of them clear), false at
// once if the status cannot be read, and false after 1000 polls at least 1 ms apart, so it gives
// up after one second or more.
bool PollLines(Handle port, std::uint32_t mask, std::uint32_t want) {
    for (int poll = 0; poll < 1000; ++poll) {
        std::uint32_t status = 0;
        if (!serial_os::GetModemStatus(port, status)) return false;
        if ((status & mask) == want) return true;
        SleepMs(1);
    }
    return false;
}

// The library's read: one call, then up to 100 repeats 5 ms apart for what is missing.
std::string ReadReply(Handle port, std::uint32_t length) {
    // Sized to the full length so each read lands after what earlier ones got; shrunk to what
    // actually arrived before returning.
    std::string reply(length, '\0');
    std::uint32_t count = 0;
    // The first read has no sleep before it, so there are at most 101 reads; a failed read stops
    // the loop and returns the partial reply.
    for (int repeat = 0; repeat <= 100 && count < length; ++repeat) {
        if (repeat > 0) SleepMs(5);
        std::uint32_t got = 0;
        if (!serial_os::ReadPort(port, &reply[count], length - count, got)) break;
        count += got;
    }
    reply.resize(count);
    return reply;
}

bool IsDeviceReply(const std::string& reply) {
    // A device reply is exactly 12 bytes: 'U', ten hex digits, then a carriage return.
    if (reply.size() != 12 || reply[0] != 'U' || reply[11] != '\r') return false;
    for (int i = 1; i <= 10; ++i) {
        // The cast keeps bytes above 127 from reaching isxdigit as negative values.
        if (!std::isxdigit(static_cast<unsigned char>(reply[i]))) return false;
    }
    return true;
}

TEST(PyserialServer, LineSettingsHandshakeAndCommandRoundTrips) {
    PyserialServer server;
    ASSERT_FALSE(server.Url().empty()) << "server did not start";
    const Handle port = rfc2217::Open(server.Url().c_str());
    ASSERT_NE(port, kInvalidHandle);

    // What opening a port does: the device's line settings, normal time-outs, purge,
    // then RTS and DTR on.
    serial_os::LineSettings s;
    ASSERT_TRUE(serial_os::GetLineSettings(port, s));
    s.baudRate = 230400;
    s.byteSize = 8;
    s.parity = serial_os::kEvenParity;
    s.parityCheck = true;
    s.stopBits = serial_os::kOneStopBit;
    s.dtrControl = serial_os::kDtrControlDisable;
    s.rtsControl = serial_os::kRtsControlDisable;
    s.txContinueOnXoff = true;
    s.eventChar = '\r';
    ASSERT_TRUE(serial_os::SetLineSettings(port, s));
    ASSERT_TRUE(serial_os::SetTimeouts(port, serial_os::Timeouts{10, 0, 10, 0, 0}));
    ASSERT_TRUE(serial_os::PurgePort(port, 0x0F));
    ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kSetRts));
    ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kSetDtr));

    // DSR, DCD and CTS must all be high before the acknowledged settings are checked.
    ASSERT_TRUE(PollLines(port, serial_os::kModemDsr | serial_os::kModemDcd | serial_os::kModemCts,
                          serial_os::kModemDsr | serial_os::kModemDcd | serial_os::kModemCts));
    rfc2217::PeerReport report;
    ASSERT_TRUE(rfc2217::GetPeerReport(port, report));
    EXPECT_EQ(report.ackedBaudRate, 230400u);
    EXPECT_EQ(report.ackedDataSize, 8);
    // RFC 2217 codes even parity as 3 and one stop bit as 1.
    EXPECT_EQ(report.ackedParity, 3);
    EXPECT_EQ(report.ackedStopSize, 1);
    EXPECT_EQ(report.settingMismatches, 0u);

    for (int round = 0; round < 3; ++round) {
        // The host purge: RTS off, CTS must follow within 1000 polls of 1 ms.
        ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kClearRts));
        ASSERT_TRUE(PollLines(port, serial_os::kModemCts, 0)) << "round " << round;
        ASSERT_TRUE(serial_os::PurgePort(port, 0x0F));
        ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kSetRts));
        ASSERT_TRUE(PollLines(port, serial_os::kModemCts, serial_os::kModemCts));

        std::uint32_t written = 0;
        // The two-byte command whose 12-byte answer ReadReply waits for.
        ASSERT_TRUE(serial_os::WritePort(port, "U\r", 2, written));
        EXPECT_EQ(written, 2u);
        const std::string reply = ReadReply(port, 12);
        EXPECT_TRUE(IsDeviceReply(reply)) << reply;
    }
    // Preset to nonzero so that reading 0 afterwards shows ClearErrors wrote the value.
    std::uint32_t errors = 0xFF;
    EXPECT_TRUE(serial_os::ClearErrors(port, errors));
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(serial_os::ClosePort(port));
}

TEST(PyserialServer, KilledServerFailsCallsInsteadOfHanging) {
    PyserialServer server;
    ASSERT_FALSE(server.Url().empty()) << "server did not start";
    const Handle port = rfc2217::Open(server.Url().c_str());
    ASSERT_NE(port, kInvalidHandle);
    ASSERT_TRUE(serial_os::SetTimeouts(port, serial_os::Timeouts{10, 0, 10, 0, 0}));
    ASSERT_TRUE(serial_os::EscapeFunction(port, serial_os::kSetRts));
    ASSERT_TRUE(PollLines(port, serial_os::kModemCts, serial_os::kModemCts));

    server.Kill();
    const auto start = Clock::now();
    char buffer[16];
    std::uint32_t count = 0;
    bool readFailed = false;
    // Reads may still succeed with no data until the client sees the closed connection, so up to
    // 200 attempts are allowed before requiring a failure.
    for (int i = 0; i < 200 && !readFailed; ++i) {
        readFailed = !serial_os::ReadPort(port, buffer, sizeof buffer, count);
    }
    EXPECT_TRUE(readFailed);
    EXPECT_FALSE(serial_os::WritePort(port, "U\r", 2, count));
    EXPECT_FALSE(serial_os::GetModemStatus(port, count));
    // All of the failing calls together must finish within three seconds rather than block.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              3000);
    EXPECT_TRUE(serial_os::ClosePort(port));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A nonzero status means the interpreter could not import pyserial's RFC 2217 module; exit
    // code 77 is what Automake-style test harnesses report as skipped.
    if (std::system(QUENTA_PYTHON " -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        std::printf("pyserial is not installed for " QUENTA_PYTHON ": skipped\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
