// The fake backend and the scripted device: what the library tests build on.
#include <gtest/gtest.h>

#include <string>

#include "fake_serial.h"
#include "scripted_device.h"
#include "serial_os.h"
#include "side_by_side_failures.h"

namespace {

using fake_serial::Op;
using serial_os::Handle;
using serial_os::kInvalidHandle;

// With these timeouts the tests below show that a read already satisfied from the queue costs no
// virtual time, while one that comes up short costs 10 ms.
constexpr serial_os::Timeouts kNormal = {10, 0, 10, 0, 0};
// Under these timeouts ReadPort hands back whatever is queued at once and never advances the fake
// clock. Tests that need a delayed reply to arrive must move time themselves with SleepMs or
// AdvanceMs.
constexpr serial_os::Timeouts kImmediate = {0xFFFFFFFFu, 0, 0, 0, 0};

// Each test starts from a reset backend with the scripted device attached as COM3. TearDown resets
// again, so faults, the clock, the call log and open ports never carry into the next test.
class FakeSerial : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_serial::Reset();
        // Attach has to come after Reset, because Reset forgets attachments:
        // ResetForgetsEverything shows COM3 refusing to open once Reset has run.
        fake_serial::Attach(3, &device);
    }
    void TearDown() override { fake_serial::Reset(); }

    // Opens COM3 through the full device path and applies the given timeouts. The checks are
    // EXPECTs, so the test goes on with whatever handle came back.
    Handle OpenCom3(const serial_os::Timeouts& timeouts = kNormal) {
        Handle h = serial_os::OpenPort("\\\\.\\COM3");
        EXPECT_NE(h, kInvalidHandle);
        EXPECT_TRUE(serial_os::SetTimeouts(h, timeouts));
        return h;
    }
    // The buffer holds 64 bytes, so n must not exceed 64. The string has only the bytes actually
    // delivered, which is empty when the read ended with nothing queued.
    std::string Read(Handle h, std::uint32_t n) {
        char data[64] = {};
        std::uint32_t got = 0;
        EXPECT_TRUE(serial_os::ReadPort(h, data, n, got));
        return std::string(data, got);
    }
    // A refused or short write fails the test and returns from this helper, because later reads
    // only make sense if the device saw the whole command.
    void Write(Handle h, const std::string& bytes) {
        std::uint32_t written = 0;
        ASSERT_TRUE(serial_os::WritePort(h, bytes.data(), std::uint32_t(bytes.size()), written));
        ASSERT_EQ(written, bytes.size());
    }

    // Attached as COM3 in SetUp. Tests script its replies and read back the commands it has parsed
    // from host writes.
    ScriptedDevice device;
};

// Only the device path with an attached number opens; a missing number, a leading zero, trailing
// text or another form is refused. COM12 is attached with a null device, which shows a port opens
// even with nothing behind it.
TEST_F(FakeSerial, OnlyAttachedComPathsOpen) {
    fake_serial::Attach(12, nullptr);
    for (const char* bad :
         {"\\\\.\\COM4", "\\\\.\\COM", "\\\\.\\COM03", "\\\\.\\COM3x", "COM3", "/dev/ttyS2", ""}) {
        EXPECT_EQ(serial_os::OpenPort(bad), kInvalidHandle) << bad;
    }
    EXPECT_EQ(serial_os::OpenPort(nullptr), kInvalidHandle);
    EXPECT_NE(serial_os::OpenPort("\\\\.\\COM12"), kInvalidHandle);
}

// A second open fails while the first handle is live, and a second close of the same handle fails.
// Once closed, COM3 opens again.
TEST_F(FakeSerial, OpenIsExclusiveUntilClosed) {
    const Handle h = OpenCom3();
    EXPECT_EQ(serial_os::OpenPort("\\\\.\\COM3"), kInvalidHandle);
    EXPECT_TRUE(serial_os::ClosePort(h));
    EXPECT_FALSE(serial_os::ClosePort(h));
    std::uint32_t status = 0;
    EXPECT_FALSE(serial_os::GetModemStatus(h, status));  // a stale handle is refused
    EXPECT_NE(serial_os::OpenPort("\\\\.\\COM3"), kInvalidHandle);
}

// Asking for 2 bytes with 2 queued takes no time. Asking for 4 with 1 queued returns that byte
// after 10 ms, and an empty queue also costs 10 ms, so the clock reads 0, then 10, then 20.
TEST_F(FakeSerial, NormalReadWaitsTenMsOfVirtualTimeOnlyWhenShort) {
    const Handle h = OpenCom3();
    fake_serial::DeviceSend(3, "ab");
    EXPECT_EQ(Read(h, 2), "ab");
    EXPECT_EQ(fake_serial::NowMs(), 0u);

    fake_serial::DeviceSend(3, "c");
    EXPECT_EQ(Read(h, 4), "c");
    EXPECT_EQ(fake_serial::NowMs(), 10u);
    EXPECT_EQ(Read(h, 1), "");
    EXPECT_EQ(fake_serial::NowMs(), 20u);
}

// The reply lands 3 ms after the write. The 3-byte read stops as soon as it is complete, at 3 ms
// rather than after the full 10 ms.
TEST_F(FakeSerial, NormalReadCollectsALateAnswerAndReturnsWhenComplete) {
    const Handle h = OpenCom3();
    device.SetReplyDelayMs(3);
    device.Script("x1\r");
    Write(h, "x\r");
    EXPECT_EQ(Read(h, 3), "x1\r");
    EXPECT_EQ(fake_serial::NowMs(), 3u);
}

TEST_F(FakeSerial, ImmediateReadNeverWaits) {
    const Handle h = OpenCom3(kImmediate);
    EXPECT_EQ(Read(h, 8), "");
    fake_serial::DeviceSend(3, "xyz");
    EXPECT_EQ(Read(h, 8), "xyz");
    EXPECT_EQ(fake_serial::NowMs(), 0u);
}

// Under kImmediate only SleepMs moves the clock. At 4 ms the 5 ms reply has not arrived yet; one
// more millisecond brings it.
TEST_F(FakeSerial, SleepRunsTheDeviceClock) {
    const Handle h = OpenCom3(kImmediate);
    device.SetReplyDelayMs(5);
    device.Script("late\r");
    Write(h, "q\r");
    serial_os::SleepMs(4);
    EXPECT_EQ(Read(h, 8), "");
    serial_os::SleepMs(1);
    EXPECT_EQ(Read(h, 8), "late\r");
}

// A transmit-only purge keeps the 4 queued bytes, while the wider mask 0x0F empties the receive
// queue. Both calls are counted as purges.
TEST_F(FakeSerial, PurgeDropsOnlyTheReceiveQueueWhenAsked) {
    const Handle h = OpenCom3();
    fake_serial::DeviceSend(3, "junk");
    EXPECT_TRUE(serial_os::PurgePort(h, serial_os::kPurgeTxClear));
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 4u);
    EXPECT_TRUE(serial_os::PurgePort(h, 0x0F));
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 0u);
    EXPECT_EQ(fake_serial::View(3).purges, 2);
}

// ShortWrite(2) makes the next write take 2 of 6 bytes. The device gets "ab" without a terminator,
// so it has no command yet. The next whole write of "\r" completes "ab", and "cd\r" is never
// delivered.
TEST_F(FakeSerial, ShortWriteDeliversOnlyTheAcceptedPrefix) {
    const Handle h = OpenCom3();
    fake_serial::ShortWrite(2);
    std::uint32_t written = 0;
    EXPECT_TRUE(serial_os::WritePort(h, "ab\rcd\r", 6, written));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(fake_serial::View(3).hostWritten, "ab");
    EXPECT_TRUE(device.Commands().empty());
    Write(h, "\r");  // the next write is whole again
    EXPECT_EQ(device.Commands(), std::vector<std::string>{"ab"});
}

// FailNext counts down per operation: two GetModemStatus calls fail, the EscapeFunction in between
// is untouched, and the third call succeeds. FailAlways holds until it is switched off, and a
// failed read sets got to 0. FailNext on OpenPort costs exactly one open.
TEST_F(FakeSerial, FaultsHitTheNamedOperationOnly) {
    const Handle h = OpenCom3();
    std::uint32_t status = 0;
    fake_serial::FailNext(Op::GetModemStatus, 2);
    EXPECT_FALSE(serial_os::GetModemStatus(h, status));
    EXPECT_TRUE(serial_os::EscapeFunction(h, serial_os::kSetRts));
    EXPECT_FALSE(serial_os::GetModemStatus(h, status));
    EXPECT_TRUE(serial_os::GetModemStatus(h, status));

    fake_serial::FailAlways(Op::ReadPort);
    char c;
    std::uint32_t got = 7;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(serial_os::ReadPort(h, &c, 1, got));
    EXPECT_EQ(got, 0u);
    fake_serial::FailAlways(Op::ReadPort, false);
    EXPECT_TRUE(serial_os::ReadPort(h, &c, 1, got));

    fake_serial::FailNext(Op::OpenPort);
    EXPECT_TRUE(serial_os::ClosePort(h));
    EXPECT_EQ(serial_os::OpenPort("\\\\.\\COM3"), kInvalidHandle);
    EXPECT_NE(serial_os::OpenPort("\\\\.\\COM3"), kInvalidHandle);
}

// Raised line errors build up and come back together once, here as 0x18, and are then cleared.
// WaitEvent reports kEventTxEmpty until SetEventMask replaces the mask.
TEST_F(FakeSerial, LineErrorsAreReportedOnceAndEventsAsSet) {
    const Handle h = OpenCom3();
    std::uint32_t errors = 0;
    fake_serial::RaiseLineErrors(serial_os::kErrBreak);
    fake_serial::RaiseLineErrors(serial_os::kErrFrame);
    EXPECT_TRUE(serial_os::ClearErrors(h, errors));
    EXPECT_EQ(errors, 0x18u);
    EXPECT_TRUE(serial_os::ClearErrors(h, errors));
    EXPECT_EQ(errors, 0u);

    std::uint32_t mask = 0;
    EXPECT_TRUE(serial_os::WaitEvent(h, mask));
    EXPECT_EQ(mask, serial_os::kEventTxEmpty);
    fake_serial::SetEventMask(0x0001);
    EXPECT_TRUE(serial_os::WaitEvent(h, mask));
    EXPECT_EQ(mask, 0x0001u);
}

// A new port reads 9600 baud. A valid change is stored on the port; byteSize 9 is refused and the
// stored byte size stays 8.
TEST_F(FakeSerial, SettingsAreKeptAndBadOnesRefused) {
    const Handle h = OpenCom3();
    serial_os::LineSettings s;
    ASSERT_TRUE(serial_os::GetLineSettings(h, s));
    EXPECT_EQ(s.baudRate, 9600u);
    s.baudRate = 230400;
    EXPECT_TRUE(serial_os::SetLineSettings(h, s));
    EXPECT_EQ(fake_serial::View(3).settings.baudRate, 230400u);
    s.byteSize = 9;
    EXPECT_FALSE(serial_os::SetLineSettings(h, s));
    EXPECT_EQ(fake_serial::View(3).settings.byteSize, 8);
}

// Each call is logged in order with its arguments and result. ReadPort gets 3 bytes because the
// device answers "z" with its three-byte purge answer. EscapeFunction 9 is logged as failed.
TEST_F(FakeSerial, CallsAreLoggedInOrder) {
    const Handle h = OpenCom3();
    Write(h, "z\r");
    char buf[4];
    std::uint32_t got = 0;
    serial_os::ReadPort(h, buf, 3, got);
    std::uint32_t errors = 0;
    serial_os::ClearErrors(h, errors);
    serial_os::EscapeFunction(h, 9);
    serial_os::SleepMs(5);
    const std::vector<std::string> expected = {
        "OpenPort \\\\.\\COM3", "SetTimeouts normal",      "WritePort 2 -> 2", "ReadPort 3 -> 3",
        "ClearErrors -> 0x0",   "EscapeFunction 9 failed", "SleepMs 5"};
    EXPECT_EQ(fake_serial::Calls(), expected);
}

// Reset clears the clock, the call log, faults, open state and attachments, so h is never used
// afterwards.
TEST_F(FakeSerial, ResetForgetsEverything) {
    const Handle h = OpenCom3();
    fake_serial::FailAlways(Op::WritePort);
    fake_serial::AdvanceMs(7);
    fake_serial::Reset();
    EXPECT_EQ(fake_serial::NowMs(), 0u);
    EXPECT_TRUE(fake_serial::Calls().empty());
    EXPECT_FALSE(fake_serial::View(3).open);
    EXPECT_EQ(serial_os::OpenPort("\\\\.\\COM3"), kInvalidHandle);  // detached
    (void)h;
}

// The scripted device.

class Device : public FakeSerial {
  protected:
    // Expects the status read to succeed and returns 0 if it did not.
    std::uint32_t Status(Handle h) {
        std::uint32_t status = 0;
        EXPECT_TRUE(serial_os::GetModemStatus(h, status));
        return status;
    }
};

// With default settings the status is 0xA0 with RTS off and 0xB0 once RTS is set. With following
// switched off it stays 0xB0 even with RTS cleared. The ring, DCD and connected switches then move
// it to the values checked.
TEST_F(Device, CtsFollowsRtsUnlessSwitchedOff) {
    const Handle h = OpenCom3();
    EXPECT_EQ(Status(h), 0xA0u);  // connected, RTS still off
    ASSERT_TRUE(serial_os::EscapeFunction(h, serial_os::kSetRts));
    EXPECT_EQ(Status(h), 0xB0u);
    ASSERT_TRUE(serial_os::EscapeFunction(h, serial_os::kClearRts));
    EXPECT_EQ(Status(h), 0xA0u);
    device.SetCtsFollowsRts(false);
    EXPECT_EQ(Status(h), 0xB0u);
    device.SetCts(false);
    device.SetRing(true);
    device.SetDcd(false);
    EXPECT_EQ(Status(h), 0x60u);
    device.SetConnected(false);
    EXPECT_EQ(Status(h), 0x40u);
}

// Answers come in a fixed priority. First, "z" gets the purge answer "zY\r" before any script.
// Next, each scripted reply is used up by one command, even a malformed or empty one. Then come
// rules keyed by the first character, and last the handler, which returning false (for "q") means
// no reply. Every command is recorded, answered or not.
TEST_F(Device, AnswersPurgeScriptRuleHandlerInThatOrder) {
    const Handle h = OpenCom3();
    device.Rule('A', "A0123\r");
    device.SetHandler([](const std::string& command, std::string& reply) {
        reply = command + "!\r";
        return command[0] == 'h';
    });
    device.Script("A\xff\r");  // malformed on purpose
    device.Script("");         // silent once

    Write(h, "z\r");
    EXPECT_EQ(Read(h, 3), "zY\r");
    Write(h, "A\r");
    EXPECT_EQ(Read(h, 8), "A\xff\r");
    Write(h, "A\r");
    EXPECT_EQ(Read(h, 8), "");
    Write(h, "A\r");
    EXPECT_EQ(Read(h, 8), "A0123\r");
    Write(h, "h1\r");
    EXPECT_EQ(Read(h, 8), "h1!\r");
    Write(h, "q\r");
    EXPECT_EQ(Read(h, 8), "");

    // NotPurged changes the purge answer to "zN\r". Off lets "z" fall through to the script queue.
    device.SetPurgeAnswer(ScriptedDevice::PurgeAnswer::NotPurged);
    Write(h, "z\r");
    EXPECT_EQ(Read(h, 3), "zN\r");
    device.SetPurgeAnswer(ScriptedDevice::PurgeAnswer::Off);
    device.Script("zX\r");
    Write(h, "z\r");
    EXPECT_EQ(Read(h, 3), "zX\r");

    const std::vector<std::string> commands = {"z", "A", "A", "A", "h1", "q", "z", "z"};
    EXPECT_EQ(device.Commands(), commands);
}

// Bytes build up across writes until the terminator. Only then is the command recorded, without
// the terminator, and answered.
TEST_F(Device, ACommandSplitAcrossWritesIsAnsweredOnceComplete) {
    const Handle h = OpenCom3();
    device.Script("a\r");
    Write(h, "a0");
    Write(h, "1F4");
    EXPECT_EQ(Read(h, 2), "");
    Write(h, "\r");
    EXPECT_EQ(Read(h, 2), "a\r");
    EXPECT_EQ(device.Commands(), std::vector<std::string>{"a01F4"});
}

// Two commands in one write, each delayed 2 ms: after 2 ms both replies are queued in scripted
// order.
TEST_F(Device, DelayedAnswersKeepTheirOrder) {
    const Handle h = OpenCom3(kImmediate);
    device.SetReplyDelayMs(2);
    device.Script("1\r");
    device.Script("2\r");
    Write(h, "a\rb\r");
    fake_serial::AdvanceMs(2);
    EXPECT_EQ(Read(h, 8), "1\r2\r");
}

// Ports failing side by side, each thread on a port of its own: every operation's
// failure comes back to its own caller with its own port's name and reason, and the
// port keeps it, while the other port fails the same operations for other reasons. The
// opens of two more ports fail, each in its own way, at the same time.
TEST_F(FakeSerial, PortsFailingSideBySideEachGetTheirOwnReasons) {
    // COM4 is the second port under test. COM5 and COM6 are attached only so their opens can be
    // made to fail.
    for (unsigned com : {4u, 5u, 6u}) fake_serial::Attach(com, nullptr);
    fake_serial::RecordCalls(false);
    std::vector<side_by_side::Port> ports(2);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned com = 3 + i;
        side_by_side::Port& port = ports[i];
        port.target = "\\\\.\\COM" + std::to_string(com);
        port.handle = serial_os::OpenPort(port.target.c_str());
        ASSERT_NE(port.handle, kInvalidHandle);
        // Each port's reason text differs, so a failure coming back with the other port's reason
        // would stand out.
        port.reason = [com](const std::string& call) {
            return call + (com == 3 ? " refused by the driver" : ": device removed");
        };
        for (const side_by_side::Call& call : side_by_side::kCalls) {
            port.failing.push_back(call.name);
        }
        // COM3 is paired with a failing open of COM5, and COM4 with COM6, each with its own
        // reason.
        port.openTarget = port.openName = "\\\\.\\COM" + std::to_string(com + 2);
        port.openReason = com == 3 ? "Access is denied" : "The device is not ready";
        fake_serial::FailOnPort(com + 2, Op::OpenPort, port.openReason);
    }
    // The order must match side_by_side::kCalls, because entry k of each is paired by index below.
    const Op ops[] = {Op::GetLineSettings, Op::SetLineSettings, Op::SetTimeouts,
                      Op::PurgePort,       Op::EscapeFunction,  Op::GetModemStatus,
                      Op::ReadPort,        Op::WritePort,       Op::ClearErrors,
                      Op::WaitEvent};
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k < sizeof ops / sizeof ops[0]; ++k) {
            fake_serial::FailOnPort(3 + unsigned(i), ops[k], ports[i].reason(side_by_side::kCalls[k].name));
        }
    }
    // Run returns one string per port, and the test expects each to be empty.
    const std::vector<std::string> wrong = side_by_side::Run(ports, 300);
    EXPECT_EQ(wrong[0], "") << "COM3";
    EXPECT_EQ(wrong[1], "") << "COM4";

    // A failed close says why too, and the table lets the port go all the same.
    fake_serial::FailOnPort(3, Op::ClosePort, "the handle is gone");
    serial_os::PortError error;
    // The faulted close fails and fills in the reason. LastError then returns false, which fits
    // the port having been released anyway.
    EXPECT_FALSE(serial_os::ClosePort(ports[0].handle, &error));
    EXPECT_STREQ(error.reason, "the handle is gone");
    EXPECT_FALSE(serial_os::LastError(ports[0].handle, error));
    EXPECT_TRUE(serial_os::ClosePort(ports[1].handle));
}

}  // namespace
