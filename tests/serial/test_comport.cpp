// COMPort on the fake backend: every step, I/O state and trace line.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "comport.h"
#include "fake_serial.h"
#include "scripted_device.h"

namespace {

using fake_serial::Op;

const std::string kStamp = "\nSat Jan 02 03:04:05 2021\n";

// Trace entries as the file holds them: blank line, time stamp, message.
std::string Entries(std::initializer_list<std::string> messages) {
    // Each message gets its own stamp in front, so Entries({a, b}) is kStamp+a+kStamp+b, and an
    // empty list gives "", the same as a trace with nothing written.
    std::string text;
    for (const std::string& m : messages) text += kStamp + m;
    return text;
}

// Builds one repeat message exactly as ReadFile prints it; RepeatLine(1, 0, 3) ends in "#1, data
// read so far: 0, expected: 3" and a newline.
std::string RepeatLine(unsigned k, unsigned long got, unsigned long wanted) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "COMPort::ReadFile: Could not read the data, repeating the operation #%u, data "
                  "read so far: %lu, expected: %lu\n",
                  k, got, wanted);
    return line;
}

// Stamps and joins the lines numbered from..to inclusive; RepeatLines(1, 100, 0, 1) is the hundred
// entries of a read that never got its one byte, and from greater than to gives "".
std::string RepeatLines(unsigned from, unsigned to, unsigned long got, unsigned long wanted) {
    std::string text;
    for (unsigned k = from; k <= to; ++k) text += kStamp + RepeatLine(k, got, wanted);
    return text;
}

// Counts only exact matches, so "ReadPort 1 -> 0" does not count a "ReadPort 1 -> 1" entry.
int CountCalls(const std::string& call) {
    int n = 0;
    for (const std::string& c : fake_serial::Calls()) n += c == call;
    return n;
}

// One port on \\.\COM3 with a scripted device behind it and a trace file.
struct Rig {
    ScriptedDevice device;
    std::FILE* trace = nullptr;
    COMPort port;

    Rig() {
        // Reset comes first so calls, failures and devices from an earlier test do not reach this
        // one; Attach then puts the scripted device behind port 3.
        fake_serial::Reset();
        fake_serial::Attach(3, &device);
        trace = std::tmpfile();
        port.DebugFile = trace;
    }
    ~Rig() {
        // DebugFile is cleared before the file is closed, so nothing the port traces later can
        // reach a closed FILE.
        port.DebugFile = nullptr;
        if (trace) std::fclose(trace);
        fake_serial::Reset();
    }

    // Open, then forget how: the test looks at what follows.
    void Open() {
        // ASSERT_TRUE in a void helper returns only from Open, not from the test, so a failed open
        // is still reported but the test's next lines still run.
        ASSERT_TRUE(port.Open(3));
        // Clearing calls and trace here means each test checks only the calls and entries made
        // after the port is open.
        fake_serial::ClearCalls();
        ClearTrace();
    }
    std::string Text() {
        // Flushing first makes writes still held in the stream visible to the fread loop that
        // reads from the start.
        std::fflush(trace);
        std::string text;
        std::rewind(trace);
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, trace)) > 0) text.append(chunk, n);
        return text;
    }
    void ClearTrace() {
        // The old file is replaced, not truncated, so port.DebugFile must be pointed at the new
        // one or it would keep the closed pointer.
        std::fclose(trace);
        trace = std::tmpfile();
        port.DebugFile = trace;
    }
    void Buffer(const std::string& bytes) {
        // No bounds check: callers keep bytes.size() within the port's Buffer, and BufferCount is
        // set to match, as if the port had read the bytes itself.
        std::memcpy(port.Buffer, bytes.data(), bytes.size());
        port.BufferCount = static_cast<std::uint32_t>(bytes.size());
    }
    // Copies only the first BufferCount bytes, so bytes left over from earlier reads past that
    // count never show.
    std::string Buffered() const { return std::string(port.Buffer, port.BufferCount); }
};

// A device that only shows a fixed modem status word.
struct FixedLines : fake_serial::Peer {
    std::uint32_t word = 0;
    void OnHostBytes(unsigned, const char*, std::size_t) override {}
    std::uint32_t ModemStatus(unsigned) override { return word; }
};

// --- Construction, Open, Close ---

TEST(ComPort, StartsClosed) {
    COMPort port;
    EXPECT_EQ(port.DebugFile, nullptr);
    EXPECT_EQ(port.PortHandle, serial_os::kInvalidHandle);
    // IOState 1 is the code ErrorMessage turns into the not-opened text, as the next line and
    // ErrorMessageForEveryCode confirm.
    EXPECT_EQ(port.IOState, 1);
    EXPECT_EQ(port.BufferCount, 0u);
    EXPECT_STREQ(port.ErrorMessage(), "Port has not been opened yet");
}

TEST(ComPort, OpenAppliesTheLineAndRaisesBothLines) {
    Rig r;
    ASSERT_TRUE(r.port.Open(3));
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_EQ(r.Text(), "");
    // Open's order: open the path, read the settings, write them back changed, set normal
    // timeouts, purge, then raise RTS (3) and DTR (5), the same codes Control uses.
    const std::vector<std::string> calls = {
        "OpenPort \\\\.\\COM3", "GetLineSettings",  "SetLineSettings", "SetTimeouts normal",
        "PurgePort 0xF",        "EscapeFunction 3", "EscapeFunction 5"};
    EXPECT_EQ(fake_serial::Calls(), calls);

    const fake_serial::PortView v = fake_serial::View(3);
    EXPECT_TRUE(v.open && v.dtr && v.rts);
    EXPECT_EQ(v.purges, 1);
    const serial_os::LineSettings& s = v.settings;
    EXPECT_EQ(s.baudRate, 230400u);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_EQ(s.parity, 2);
    EXPECT_TRUE(s.parityCheck);
    EXPECT_EQ(s.stopBits, 0);
    EXPECT_FALSE(s.outxCtsFlow || s.outxDsrFlow || s.dsrSensitivity || s.outX || s.inX ||
                 s.errorChar || s.discardNull || s.abortOnError);
    EXPECT_EQ(s.dtrControl, 0);
    EXPECT_EQ(s.rtsControl, 0);
    EXPECT_TRUE(s.txContinueOnXoff);
    EXPECT_EQ(s.eventChar, '\r');
    // Whatever else the driver reported is handed back untouched.
    for (unsigned char b : s.native) ASSERT_EQ(b, 0xA5);
    // The normal timeouts: 10 ms between bytes and a 10 ms total for each read, with both
    // multipliers and the write constant zero, so their sum must be 0.
    EXPECT_EQ(v.timeouts.readInterval, 10u);
    EXPECT_EQ(v.timeouts.readTotalConstant, 10u);
    EXPECT_EQ(v.timeouts.readTotalMultiplier + v.timeouts.writeTotalMultiplier +
                  v.timeouts.writeTotalConstant,
              0u);
}

// Each case fails one backend step in Open and gives the IOState code and trace lines expected;
// staysOpen tells whether the handle survives the failure.
TEST(ComPort, OpenFailsAtEachStepWithItsStateAndLines) {
    struct Case {
        Op op;
        std::int32_t ioState;
        std::vector<std::string> lines;
        bool staysOpen;
    };
    // Steps run through helper methods (SetCommTimeout, Purge, Control) trace their own line first
    // and Open adds its own after it, so those cases expect two entries.
    const Case cases[] = {
        {Op::OpenPort, 2, {"COMPort::Open: Cannot open the port \\\\.\\COM3\n"}, false},
        {Op::GetLineSettings, 3, {"COMPort::Open: Cannot get the port state\n"}, true},
        {Op::SetLineSettings, 4, {"COMPort::Open: Cannot set the port state\n"}, true},
        {Op::SetTimeouts,
         5,
         {"COMPort::SetCommTimeout: Cannot set the port timing\n",
          "COMPort::Open: Cannot set the port timing\n"},
         true},
        {Op::PurgePort,
         6,
         {"COMPort::Purge: Cannot purge the port\n", "COMPort::Open: Cannot purge the port\n"},
         true},
        {Op::EscapeFunction,
         10,
         {"COMPort::Control: Error setting the control lines of the port\n",
          "COMPort::Open: Error setting the control lines of the port\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        Rig r;
        // FailNext makes only the next call of that operation fail, so the steps before it run
        // normally.
        fake_serial::FailNext(c.op);
        EXPECT_FALSE(r.port.Open(3));
        EXPECT_EQ(r.port.IOState, c.ioState);
        std::string expected;
        for (const std::string& line : c.lines) expected += kStamp + line;
        EXPECT_EQ(r.Text(), expected);
        EXPECT_EQ(fake_serial::View(3).open, c.staysOpen);
        EXPECT_EQ(r.port.PortHandle != serial_os::kInvalidHandle, c.staysOpen);
        // After a failed OpenPort there is no handle, so there is nothing more to check for that
        // case.
        if (!c.staysOpen) continue;
        // The port is held until Close.
        r.ClearTrace();
        // With the handle still held, a second Open is refused with IOState 2 and the already-open
        // line, and only Close frees the port.
        EXPECT_FALSE(r.port.Open(3));
        EXPECT_EQ(r.port.IOState, 2);
        EXPECT_EQ(r.Text(), Entries({"COMPort::Open: The port is already open\n"}));
        EXPECT_TRUE(r.port.Close());
        EXPECT_FALSE(fake_serial::View(3).open);
    }
}

TEST(ComPort, OpenOfAnOpenPortLeavesItUsable) {
    Rig r;
    r.Open();
    EXPECT_FALSE(r.port.Open(3));
    EXPECT_EQ(r.port.IOState, 2);
    EXPECT_STREQ(r.port.ErrorMessage(), "Cannot open the port");
    EXPECT_EQ(r.Text(), Entries({"COMPort::Open: The port is already open\n"}));
    // A refused Open makes no backend calls at all, and the port keeps its settings, so the Write
    // below still goes out.
    EXPECT_EQ(fake_serial::Calls(), std::vector<std::string>{});
    EXPECT_TRUE(r.port.Write('x'));
    EXPECT_EQ(fake_serial::View(3).hostWritten, "x");
}

TEST(ComPort, OpenNamesThePortInDecimal) {
    // 0 and 255 are the two ends of the unsigned char argument; the number is written in decimal,
    // and since only port 3 has a device, OpenPort fails and the call is recorded with " failed".
    for (unsigned com : {0u, 255u}) {
        Rig r;
        EXPECT_FALSE(r.port.Open(static_cast<unsigned char>(com)));
        EXPECT_EQ(r.port.IOState, 2);
        const std::string path = "\\\\.\\COM" + std::to_string(com);
        EXPECT_EQ(r.Text(), Entries({"COMPort::Open: Cannot open the port " + path + "\n"}));
        EXPECT_EQ(fake_serial::Calls(), std::vector<std::string>{"OpenPort " + path + " failed"});
    }
}

TEST(ComPort, CloseDropsRtsThenDtrAndReleasesThePort) {
    Rig r;
    r.Open();
    EXPECT_TRUE(r.port.Close());
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_EQ(r.port.PortHandle, serial_os::kInvalidHandle);
    // Close drops RTS (4) before DTR (6) and closes the handle last.
    const std::vector<std::string> calls = {"EscapeFunction 4", "EscapeFunction 6", "ClosePort"};
    EXPECT_EQ(fake_serial::Calls(), calls);
    const fake_serial::PortView v = fake_serial::View(3);
    EXPECT_FALSE(v.open || v.dtr || v.rts);
    EXPECT_EQ(r.Text(), "");
    // After Close the same number can be opened again, so Close gave the port back to the backend.
    EXPECT_TRUE(r.port.Open(3));  // and it can be had again
}

TEST(ComPort, CloseFailures) {
    {
        // Without a handle Close fails without changing IOState, which stays at the not-opened
        // code 1.
        Rig r;  // never opened
        EXPECT_FALSE(r.port.Close());
        EXPECT_EQ(r.port.IOState, 1);
        EXPECT_EQ(r.Text(), Entries({"COMPort::Close: Port handle is invalid\n"}));
    }
    {
        Rig r;  // the lines cannot be dropped: the port stays open
        r.Open();
        // The RTS drop fails first, so Close stops there, reports control code 10 and keeps the
        // handle.
        fake_serial::FailNext(Op::EscapeFunction);
        EXPECT_FALSE(r.port.Close());
        EXPECT_EQ(r.port.IOState, 10);
        EXPECT_NE(r.port.PortHandle, serial_os::kInvalidHandle);
        EXPECT_TRUE(fake_serial::View(3).open);
        EXPECT_EQ(r.Text(),
                  Entries({"COMPort::Control: Error setting the control lines of the port\n"}));
    }
    {
        Rig r;  // the close itself fails: the handle is given up anyway
        r.Open();
        // Even when ClosePort fails the handle is set invalid and IOState is 0; only the return
        // value and the trace show the failure.
        fake_serial::FailNext(Op::ClosePort);
        EXPECT_FALSE(r.port.Close());
        EXPECT_EQ(r.port.IOState, 0);
        EXPECT_EQ(r.port.PortHandle, serial_os::kInvalidHandle);
        EXPECT_EQ(r.Text(), Entries({"COMPort::Close: Cannot close the port\n"}));
    }
}

TEST(ComPort, DestructorClosesAndTracesANeverOpenedPort) {
    Rig r;
    {
        // Leaving this block runs the destructor, which must close the port and drop both lines
        // the Open raised.
        COMPort open;
        ASSERT_TRUE(open.Open(3));
    }
    EXPECT_FALSE(fake_serial::View(3).open);
    EXPECT_FALSE(r.device.HostDtr() || r.device.HostRts());
    {
        // A never-opened port with a trace file traces the invalid-handle line when destroyed, the
        // same line Close gives.
        COMPort idle;
        idle.DebugFile = r.trace;
    }
    EXPECT_EQ(r.Text(), Entries({"COMPort::Close: Port handle is invalid\n"}));
}

// --- Purge, time-outs, lines ---

TEST(ComPort, PurgeEmptiesTheBufferWhateverTheOutcome) {
    Rig r;
    r.Open();
    // Both the port's own buffer and the bytes the driver still holds are emptied by one PurgePort
    // call.
    r.Buffer("left");
    fake_serial::DeviceSend(3, "queued");
    EXPECT_TRUE(r.port.Purge());
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 0u);
    EXPECT_EQ(fake_serial::Calls(), std::vector<std::string>{"PurgePort 0xF"});

    r.Buffer("left");
    // IOState is set to 12 first, so the 6 below shows that a failed purge writes its own code;
    // the buffer is emptied even then.
    r.port.IOState = 12;
    fake_serial::FailNext(Op::PurgePort);
    EXPECT_FALSE(r.port.Purge());
    EXPECT_EQ(r.port.IOState, 6);
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(r.Text(), Entries({"COMPort::Purge: Cannot purge the port\n"}));
}

TEST(ComPort, TimeoutSetsAndTheirFailuresLeaveIOStateAlone) {
    Rig r;
    r.Open();
    // A preset 9 survives both a success and a failure, so the timeout setters never write
    // IOState; the 5 in Open's failure case comes from Open itself.
    r.port.IOState = 9;
    EXPECT_TRUE(r.port.ResetCommTimeout());
    // Immediate mode shows in the view as readInterval with all bits set; normal mode puts back
    // 10.
    EXPECT_EQ(fake_serial::View(3).timeouts.readInterval, 0xFFFFFFFFu);
    EXPECT_TRUE(r.port.SetCommTimeout());
    // FailAlways keeps failing that operation until the backend is reset, so both setters fail
    // here.
    fake_serial::FailAlways(Op::SetTimeouts);
    EXPECT_FALSE(r.port.ResetCommTimeout());
    EXPECT_FALSE(r.port.SetCommTimeout());
    EXPECT_EQ(r.port.IOState, 9);
    EXPECT_EQ(r.Text(), Entries({"COMPort::ResetCommTimeout: Cannot set the port timing\n",
                                 "COMPort::SetCommTimeout: Cannot set the port timing\n"}));
    const std::vector<std::string> calls = {"SetTimeouts immediate", "SetTimeouts normal",
                                            "SetTimeouts immediate failed",
                                            "SetTimeouts normal failed"};
    EXPECT_EQ(fake_serial::Calls(), calls);
}

// Each flag comes from its own bit: 0x10 CTS, 0x20 DSR, 0x40 ring, 0x80 DCD, and the low four bits
// are ignored, so 0x0F gives all four false.
TEST(ComPort, StatusSplitsTheModemWord) {
    struct Case {
        std::uint32_t word;
        bool cts, dsr, ring, dcd;
    };
    const Case cases[] = {
        {0x00, false, false, false, false}, {0x10, true, false, false, false},
        {0x20, false, true, false, false},  {0x40, false, false, true, false},
        {0x80, false, false, false, true},  {0xFF, true, true, true, true},
        {0x0F, false, false, false, false},
    };
    Rig r;
    FixedLines lines;
    // Reattaching port 3 before Open puts FixedLines in place of the rig's device, so only word
    // decides the lines.
    fake_serial::Attach(3, &lines);
    r.Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        lines.word = c.word;
        // Each out value starts as the opposite of the expected one, so a value Status did not
        // write would fail the check.
        bool cts = !c.cts, dsr = !c.dsr, ring = !c.ring, dcd = !c.dcd;
        // IOState 7 is preset so the 0 below proves a successful Status clears it.
        r.port.IOState = 7;
        EXPECT_TRUE(r.port.Status(cts, dsr, ring, dcd));
        EXPECT_EQ(r.port.IOState, 0);
        EXPECT_EQ(cts, c.cts);
        EXPECT_EQ(dsr, c.dsr);
        EXPECT_EQ(ring, c.ring);
        EXPECT_EQ(dcd, c.dcd);
    }
}

TEST(ComPort, StatusFailureLeavesTheOutValues) {
    Rig r;
    r.Open();
    fake_serial::FailNext(Op::GetModemStatus);
    // A failed status read sets code 11 and leaves all four out values as the caller set them.
    bool cts = true, dsr = false, ring = true, dcd = false;
    EXPECT_FALSE(r.port.Status(cts, dsr, ring, dcd));
    EXPECT_EQ(r.port.IOState, 11);
    EXPECT_TRUE(cts && !dsr && ring && !dcd);
    EXPECT_EQ(r.Text(), Entries({"COMPort::Status: Error reading the status lines of the port\n"}));
}

TEST(ComPort, ControlSetsRtsFirstThenDtr) {
    struct Case {
        bool dtr, rts;
        const char* rtsCall;
        const char* dtrCall;
    };
    // rts picks 3 (on) or 4 (off), dtr picks 5 (on) or 6 (off), and the RTS call always comes
    // first.
    const Case cases[] = {
        {true, false, "EscapeFunction 4", "EscapeFunction 5"},
        {false, true, "EscapeFunction 3", "EscapeFunction 6"},
        {true, true, "EscapeFunction 3", "EscapeFunction 5"},
        {false, false, "EscapeFunction 4", "EscapeFunction 6"},
    };
    Rig r;
    r.Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rtsCall) + c.dtrCall);
        fake_serial::ClearCalls();
        r.port.IOState = 5;
        EXPECT_TRUE(r.port.Control(c.dtr, c.rts));
        EXPECT_EQ(r.port.IOState, 0);
        EXPECT_EQ(fake_serial::Calls(), (std::vector<std::string>{c.rtsCall, c.dtrCall}));
        EXPECT_EQ(fake_serial::View(3).dtr, c.dtr);
        EXPECT_EQ(fake_serial::View(3).rts, c.rts);
    }
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, ControlFailureOnRtsLeavesDtrUntouched) {
    const std::string line = "COMPort::Control: Error setting the control lines of the port\n";
    // FailLater lets skip calls succeed before one fails: with 0 the RTS drop fails and nothing
    // else is called (one call, RTS still on); with 1 RTS drops, then the DTR drop fails (two
    // calls).
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        Rig r;
        r.Open();  // both lines on
        fake_serial::FailLater(Op::EscapeFunction, skip);
        EXPECT_FALSE(r.port.Control(false, false));
        EXPECT_EQ(r.port.IOState, 10);
        EXPECT_EQ(r.Text(), Entries({line}));
        EXPECT_EQ(fake_serial::View(3).rts, skip == 0);
        // DTR is still raised in both cases: with skip 0 it is never called, with skip 1 its call
        // failed.
        EXPECT_TRUE(fake_serial::View(3).dtr);
        EXPECT_EQ(fake_serial::Calls().size(), static_cast<std::size_t>(skip + 1));
    }
}

TEST(ComPort, DeviceReadyFollowsCts) {
    Rig r;
    r.Open();
    // Ready means CTS is active; success also sets IOState 0.
    EXPECT_TRUE(r.port.DeviceReady());
    EXPECT_EQ(r.port.IOState, 0);

    r.device.SetCts(false);
    EXPECT_FALSE(r.port.DeviceReady());
    EXPECT_EQ(r.port.IOState, 12);
    EXPECT_STREQ(r.port.ErrorMessage(), "Device is busy");
    EXPECT_EQ(r.Text(), Entries({"COMPort::DeviceReady: Device not ready (CTS inactive)\n"}));

    r.ClearTrace();
    // When the status read itself fails, DeviceReady reports code 11 from Status, and both methods
    // trace a line.
    fake_serial::FailNext(Op::GetModemStatus);
    EXPECT_FALSE(r.port.DeviceReady());
    EXPECT_EQ(r.port.IOState, 11);
    EXPECT_EQ(r.Text(),
              Entries({"COMPort::Status: Error reading the status lines of the port\n",
                       "COMPort::DeviceReady: Error reading the status lines of the port\n"}));
}

// --- Write ---

TEST(ComPort, WritesGoOutInOneCall) {
    Rig r;
    r.Open();
    EXPECT_TRUE(r.port.Write('A'));
    EXPECT_TRUE(r.port.Write("01F4\r", 5));
    // An empty block is still passed to WritePort with length 0 and counts as success.
    EXPECT_TRUE(r.port.Write("", 0));
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_EQ(fake_serial::View(3).hostWritten, "A01F4\r");
    // The char and the block reach the device as one byte stream, and the carriage return ends a
    // single command.
    EXPECT_EQ(r.device.Commands(), std::vector<std::string>{"A01F4"});
    EXPECT_EQ(CountCalls("WritePort 1 -> 1") + CountCalls("WritePort 5 -> 5") +
                  CountCalls("WritePort 0 -> 0"),
              3);
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, WriteFailuresAreNeverRepeated) {
    struct Case {
        bool block;
        bool failCall;  // else a short write
        std::int32_t ioState;
        const char* line;
    };
    // A failed call gives code 8; a short write gives 9 and names the bytes written and asked for,
    // e.g. 2 instead of 5.
    const Case cases[] = {
        {false, true, 8, "COMPort::Write-char: Cannot write the port\n"},
        {true, true, 8, "COMPort::Write-array: Cannot write the port\n"},
        {false, false, 9, "COMPort::Write-char: 0 bytes instead of 1 written to the port\n"},
        {true, false, 9, "COMPort::Write-array: 2 bytes instead of 5 written to the port\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Rig r;
        r.Open();
        if (c.failCall) {
            fake_serial::FailNext(Op::WritePort);
        } else {
            // ShortWrite makes the driver take only that many bytes: 0 of the char, 2 of the
            // five-byte block.
            fake_serial::ShortWrite(c.block ? 2 : 0);
        }
        EXPECT_FALSE(c.block ? r.port.Write("abcd\r", 5) : r.port.Write('a'));
        EXPECT_EQ(r.port.IOState, c.ioState);
        EXPECT_EQ(r.Text(), Entries({c.line}));
        int writes = 0;
        // Counting calls that start with "Write" proves one WritePort only, with no second attempt
        // for the rest.
        for (const std::string& call : fake_serial::Calls()) writes += call.rfind("Write", 0) == 0;
        EXPECT_EQ(writes, 1);
        // Even a failed write ends by reading and clearing line errors.
        EXPECT_EQ(fake_serial::Calls().back().rfind("ClearErrors", 0), 0u);
    }
}

TEST(ComPort, WriteOfANullBlockFailsCleanly) {
    Rig r;
    r.Open();
    // A null block with a nonzero length is a write failure with code 8, and no byte reaches the
    // port.
    EXPECT_FALSE(r.port.Write(nullptr, 3));
    EXPECT_EQ(r.port.IOState, 8);
    EXPECT_EQ(fake_serial::View(3).hostWritten, "");
    EXPECT_EQ(r.Text(), Entries({"COMPort::Write-array: Cannot write the port\n"}));
}

TEST(ComPort, LineErrorsAfterAWriteAreTracedButDoNotFailIt) {
    Rig r;
    r.Open();
    // The error raised after the write shows up in COMErrors and in the trace but leaves the
    // result true and IOState 0.
    fake_serial::RaiseLineErrors(serial_os::kErrTxFull);
    EXPECT_TRUE(r.port.Write('a'));
    EXPECT_EQ(r.port.COMErrors, 0x100u);
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_EQ(r.Text(), kStamp + "CommError = 00000100: full\n");
    EXPECT_TRUE(r.port.Write('b'));
    // COMErrors is reloaded after every write, so the clean second write sets it back to 0.
    EXPECT_EQ(r.port.COMErrors, 0u);
}

// --- ReadFile, the repeat loop ---

TEST(ComPort, ReadFileWithNothingArrivingRepeatsAHundredTimes) {
    Rig r;
    r.Open();
    char data[4] = {};
    std::uint32_t count = 99;
    // With nothing to read, ReadFile still returns true and sets count to 0 in place of the
    // caller's 99.
    EXPECT_TRUE(r.port.ReadFile(data, 1, count, true));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(r.Text(), RepeatLines(1, 100, 0, 1));
    EXPECT_EQ(CountCalls("SleepMs 5"), 100);
    // One read before the loop plus one for each of the 100 repeats gives 101 reads, each followed
    // by ClearErrors.
    EXPECT_EQ(CountCalls("ReadPort 1 -> 0"), 101);
    EXPECT_EQ(CountCalls("ClearErrors -> 0x0"), 101);
    // 10 ms per read and 5 ms per pause: the loop's bound of about 1.5 s.
    EXPECT_EQ(fake_serial::NowMs(), 10u + 100u * 15u);
}

TEST(ComPort, ReadFileCollectsALateAnswer) {
    Rig r;
    r.Open();
    // The reply is due 12 ms after the write; the first read gives up after 10 ms, so exactly one
    // repeat (#1, 0 of 3) is traced before the pause and next read collect all three bytes.
    r.device.SetReplyDelayMs(12);
    r.device.Script("x1\r");
    ASSERT_TRUE(r.port.Write("x\r", 2));
    char data[8] = {};
    std::uint32_t count = 0;
    EXPECT_TRUE(r.port.ReadFile(data, 3, count, false));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(data, count), "x1\r");
    EXPECT_EQ(r.Text(), RepeatLines(1, 1, 0, 3));
}

TEST(ComPort, ReadFileStopsAtACarriageReturnOnlyWhenAsked) {
    {
        Rig r;
        r.Open();
        fake_serial::DeviceSend(3, "ab\r");
        char data[8] = {};
        std::uint32_t count = 0;
        // The last argument true stops at the carriage return: 3 of 8 bytes and no repeats.
        EXPECT_TRUE(r.port.ReadFile(data, 8, count, true));
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(r.Text(), "");
    }
    {
        Rig r;
        r.Open();
        fake_serial::DeviceSend(3, "ab\r");
        char data[8] = {};
        std::uint32_t count = 0;
        EXPECT_TRUE(r.port.ReadFile(data, 8, count, false));
        EXPECT_EQ(count, 3u);
        // With false the loop goes on for the missing 5 bytes, traces all 100 repeats at 3 of 8,
        // and still returns true with 3.
        EXPECT_EQ(r.Text(), RepeatLines(1, 100, 3, 8));
    }
}

TEST(ComPort, ReadFileCarriesOnPastAFailedRepeatOnceBytesArrived) {
    Rig r;
    r.Open();
    // "ab" is already waiting; "cd" comes 25 ms after the write below, so the first read stops at
    // 2 of 4.
    fake_serial::DeviceSend(3, "ab");
    r.device.SetReplyDelayMs(25);
    r.device.Script("cd");
    ASSERT_TRUE(r.port.Write("q\r", 2));
    fake_serial::FailLater(Op::ReadPort, 1);  // the first repeat fails
    char data[8] = {};
    std::uint32_t count = 0;
    EXPECT_TRUE(r.port.ReadFile(data, 4, count, false));
    EXPECT_EQ(std::string(data, count), "abcd");
    // The failed read on repeat #1 is traced but, with bytes already in, the loop goes on, and the
    // counter keeps counting: the next repeat is #2, still at 2 of 4.
    EXPECT_EQ(r.Text(),
              Entries({RepeatLine(1, 2, 4), "COMPort::ReadFile: Could not read the port\n",
                       RepeatLine(2, 2, 4)}));
}

TEST(ComPort, ReadFileFailsWhenAReadFailsBeforeAnyByte) {
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        Rig r;
        r.Open();
        // With skip 0 the first read fails outright; with skip 1 it returns nothing, repeat #1 is
        // traced, then the repeat read fails.
        fake_serial::FailLater(Op::ReadPort, skip);
        char data[4] = {};
        std::uint32_t count = 0;
        r.port.IOState = 0;
        EXPECT_FALSE(r.port.ReadFile(data, 2, count, true));
        // Failing before any byte arrived makes ReadFile return false with code 7 and count 0.
        EXPECT_EQ(r.port.IOState, 7);
        EXPECT_EQ(count, 0u);
        const std::string failed = kStamp + "COMPort::ReadFile: Could not read the port\n";
        EXPECT_EQ(r.Text(), skip ? RepeatLines(1, 1, 0, 2) + failed : failed);
    }
}

TEST(ComPort, ReadFileTracesLineErrorsAfterEveryRead) {
    Rig r;
    r.Open();
    fake_serial::DeviceSend(3, "z");
    fake_serial::RaiseLineErrors(serial_os::kErrRxParity | serial_os::kErrOverrun);
    char data[2] = {};
    std::uint32_t count = 0;
    EXPECT_TRUE(r.port.ReadFile(data, 1, count, true));
    // Line errors are read after every read, even a successful one; parity and overrun together
    // give 0x6, and the names come in the table order that WriteComErrorNamesTheFlagsInTableOrder
    // shows.
    EXPECT_EQ(r.port.COMErrors, 0x6u);
    EXPECT_EQ(r.Text(), kStamp + "CommError = 00000006: overrun parity\n");
}

// --- Read, one character ---

TEST(ComPort, ReadCharServesTheBufferWithoutTouchingThePort) {
    Rig r;
    r.Open();
    // CTS off and failing status and reads show that a char already in the buffer is served with
    // no port call at all.
    r.device.SetCts(false);
    fake_serial::FailAlways(Op::GetModemStatus);
    fake_serial::FailAlways(Op::ReadPort);
    r.Buffer("xyz");
    char c = 0;
    r.port.IOState = 12;
    EXPECT_TRUE(r.port.Read(c, false));
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(r.Buffered(), "yz");
    // Serving from the buffer clears the preset 12.
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_TRUE(fake_serial::Calls().empty());
}

TEST(ComPort, ReadCharFromThePort) {
    Rig r;
    r.Open();
    fake_serial::DeviceSend(3, "pq");
    char c = 0;
    EXPECT_TRUE(r.port.Read(c, false));
    EXPECT_EQ(c, 'p');
    // Only one byte is asked for; the next stays with the driver.
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 1u);
    r.device.SetCts(false);
    // Passing true skips the ready check, so the inactive CTS does not stop this read.
    EXPECT_TRUE(r.port.Read(c, true));  // no ready check asked for
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, ReadCharFailures) {
    const std::string notReady = "COMPort::DeviceReady: Device not ready (CTS inactive)\n";
    const std::string statusLine = "COMPort::Status: Error reading the status lines of the port\n";
    const std::string readyStatus =
        "COMPort::DeviceReady: Error reading the status lines of the port\n";
    const std::string charNotReady = "COMPort::Read-char: Device not ready\n";
    {
        Rig r;
        r.Open();
        r.device.SetCts(false);
        char c = '?';
        // Not ready leaves c as it was and sets code 12.
        EXPECT_FALSE(r.port.Read(c, false));
        EXPECT_EQ(r.port.IOState, 12);
        EXPECT_EQ(c, '?');
        EXPECT_EQ(r.Text(), Entries({notReady, charNotReady}));
    }
    {
        Rig r;
        r.Open();
        fake_serial::FailNext(Op::GetModemStatus);
        char c;
        EXPECT_FALSE(r.port.Read(c, false));
        EXPECT_EQ(r.port.IOState, 11);
        // A failed status read traces three entries, from Status, DeviceReady and Read, and leaves
        // code 11.
        EXPECT_EQ(r.Text(), Entries({statusLine, readyStatus, charNotReady}));
    }
    {
        Rig r;
        r.Open();
        fake_serial::FailNext(Op::ReadPort);
        char c;
        EXPECT_FALSE(r.port.Read(c, false));
        EXPECT_EQ(r.port.IOState, 7);
        EXPECT_EQ(r.Text(), Entries({"COMPort::ReadFile: Could not read the port\n",
                                     "COMPort::Read-char: Could not read the port\n"}));
    }
    {
        Rig r;  // nothing comes: the loop gives up, then the read fails
        r.Open();
        char c;
        // ReadFile gives up with true and no bytes, and Read-char turns that empty result into
        // code 7 with its own line after the 100 repeats.
        EXPECT_FALSE(r.port.Read(c, false));
        EXPECT_EQ(r.port.IOState, 7);
        EXPECT_STREQ(r.port.ErrorMessage(), "Error reading data from the port");
        EXPECT_EQ(
            r.Text(),
            RepeatLines(1, 100, 0, 1) +
                Entries({"COMPort::Read-char: Could not read the character from the port\n"}));
    }
}

// --- Read, a block ---

TEST(ComPort, ReadBlockOfNothingTouchesNothing) {
    Rig r;
    r.Open();
    r.device.SetCts(false);
    fake_serial::FailAlways(Op::GetModemStatus);
    fake_serial::FailAlways(Op::ReadPort);
    char data[4] = "abc";
    std::uint32_t length = 0;
    // A zero length returns true at once: no ready check, no read, only a terminating zero at
    // data[0].
    EXPECT_TRUE(r.port.Read(data, length, false, true));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data[0], '\0');
    EXPECT_EQ(r.port.IOState, 0);
    EXPECT_TRUE(fake_serial::Calls().empty());
}

TEST(ComPort, ReadBlockFromTheBufferAlone) {
    Rig r;
    r.Open();
    r.device.SetCts(false);
    r.Buffer("hello");
    char data[8];
    std::uint32_t length = 3;
    // The buffer alone holds the 3 bytes, so CTS is never checked and the rest ("lo") stays
    // buffered.
    EXPECT_TRUE(r.port.Read(data, length, false, false));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(data, "hel");
    EXPECT_EQ(r.Buffered(), "lo");
    EXPECT_TRUE(fake_serial::Calls().empty());
}

TEST(ComPort, ReadBlockFromThePort) {
    Rig r;
    r.Open();
    fake_serial::DeviceSend(3, "0123\rmore");
    char data[16];
    // The port is asked for exactly length bytes, so the 4 bytes after them stay with the driver.
    std::uint32_t length = 5;
    EXPECT_TRUE(r.port.Read(data, length, false, true));
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(data, "0123\r");
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 4u);  // never asked for
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, ReadBlockStopsAtACarriageReturn) {
    Rig r;
    r.Open();
    fake_serial::DeviceSend(3, "12\r");
    char data[16];
    // length comes back as the bytes delivered, 3, since the read stopped at the carriage return.
    std::uint32_t length = 8;
    EXPECT_TRUE(r.port.Read(data, length, false, true));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(data, "12\r");
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, ReadBlockDeliversBufferedBytesOnceThenThePort) {
    Rig r;
    r.Open();
    r.Buffer("ab");
    fake_serial::DeviceSend(3, "cde");
    char data[8];
    std::uint32_t length = 5;
    // The 2 buffered bytes go first, then a single ReadPort asks for just the 3 still missing.
    EXPECT_TRUE(r.port.Read(data, length, false, false));
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(data, "abcde");
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(CountCalls("ReadPort 3 -> 3"), 1);
}

TEST(ComPort, ReadBlockWithPartBufferedStillSucceedsWhenThePortFails) {
    struct Case {
        bool ctsOff;
        std::vector<std::string> lines;
    };
    // With some bytes already taken from the buffer, a port failure (CTS off or a failed read)
    // still returns true with those bytes, traced but with IOState 0.
    const Case cases[] = {
        {true, {"COMPort::DeviceReady: Device not ready (CTS inactive)\n"}},
        {false,
         {"COMPort::ReadFile: Could not read the port\n",
          "COMPort::Read-array: Cannot read the port\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctsOff);
        Rig r;
        r.Open();
        r.Buffer("ab");
        fake_serial::DeviceSend(3, "cd");
        if (c.ctsOff) {
            r.device.SetCts(false);
        } else {
            fake_serial::FailNext(Op::ReadPort);
        }
        char data[8];
        std::uint32_t length = 4;
        EXPECT_TRUE(r.port.Read(data, length, false, false));
        EXPECT_EQ(length, 2u);
        EXPECT_STREQ(data, "ab");
        EXPECT_EQ(r.port.IOState, 0);
        EXPECT_EQ(r.port.BufferCount, 0u);
        std::string expected;
        for (const std::string& line : c.lines) expected += kStamp + line;
        EXPECT_EQ(r.Text(), expected);
    }
}

TEST(ComPort, ReadBlockFailures) {
    {
        Rig r;
        r.Open();
        r.device.SetCts(false);
        char data[8];
        std::uint32_t length = 4;
        // With nothing buffered, not ready fails: length 0, code 12, and Read-array adds its own
        // line.
        EXPECT_FALSE(r.port.Read(data, length, false, true));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(r.port.IOState, 12);
        EXPECT_EQ(r.Text(), Entries({"COMPort::DeviceReady: Device not ready (CTS inactive)\n",
                                     "COMPort::Read-array: Device not ready\n"}));
    }
    {
        Rig r;
        r.Open();
        fake_serial::FailNext(Op::ReadPort);
        char data[8];
        std::uint32_t length = 4;
        // A failed read with nothing delivered gives code 7 and leaves the buffer empty.
        EXPECT_FALSE(r.port.Read(data, length, true, true));
        EXPECT_EQ(r.port.IOState, 7);
        EXPECT_EQ(r.port.BufferCount, 0u);
        EXPECT_EQ(r.Text(), Entries({"COMPort::ReadFile: Could not read the port\n",
                                     "COMPort::Read-array: Could not read the port\n"}));
    }
    {
        Rig r;
        r.Open();
        std::uint32_t length = 4;
        // A null destination fails with code 7 and length 0 before any port call.
        EXPECT_FALSE(r.port.Read(nullptr, length, true, true));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(r.port.IOState, 7);
        EXPECT_TRUE(fake_serial::Calls().empty());
    }
}

TEST(ComPort, ReadBlockLargerThanTheBufferIsServedInPieces) {
    Rig r;
    r.Open();
    const std::string flood(COMPort::kBufferSize + 100, 'F');
    fake_serial::DeviceSend(3, flood);
    std::vector<char> data(COMPort::kBufferSize + 200, 'x');
    // A request beyond kBufferSize is cut to kBufferSize; the terminator goes at
    // data[kBufferSize], the byte after stays 'x', and 100 of the flood stay with the driver.
    std::uint32_t length = COMPort::kBufferSize + 150;
    EXPECT_TRUE(r.port.Read(data.data(), length, true, false));
    EXPECT_EQ(length, COMPort::kBufferSize);
    EXPECT_EQ(data[COMPort::kBufferSize], '\0');
    EXPECT_EQ(data[COMPort::kBufferSize + 1], 'x');
    EXPECT_EQ(fake_serial::View(3).pendingToHost, 100u);
}

// --- DataAvailable, WaitWriteBufferEmpty ---

TEST(ComPort, DataAvailableLooksWithoutWaiting) {
    Rig r;
    r.Open();
    fake_serial::DeviceSend(3, "abc");
    EXPECT_TRUE(r.port.DataAvailable());
    EXPECT_EQ(r.Buffered(), "abc");
    // DataAvailable switches to immediate timeouts, reads what is there into the buffer, clears
    // errors, restores normal timeouts and checks CTS, all without the clock moving.
    const std::vector<std::string> calls = {"SetTimeouts immediate", "ReadPort 8192 -> 3",
                                            "ClearErrors -> 0x0", "SetTimeouts normal",
                                            "GetModemStatus -> 0xB0"};
    EXPECT_EQ(fake_serial::Calls(), calls);
    EXPECT_EQ(fake_serial::NowMs(), 0u);

    fake_serial::ClearCalls();
    // Bytes already buffered answer at once, with no port call.
    EXPECT_TRUE(r.port.DataAvailable());  // the buffer answers
    EXPECT_TRUE(fake_serial::Calls().empty());
    char data[8];
    std::uint32_t length = 3;
    EXPECT_TRUE(r.port.Read(data, length, false, false));
    EXPECT_STREQ(data, "abc");

    fake_serial::ClearCalls();
    // With the buffer drained and nothing pending it answers false without a status check, and
    // normal timeouts are back in place.
    EXPECT_FALSE(r.port.DataAvailable());
    EXPECT_EQ(CountCalls("GetModemStatus -> 0xB0"), 0);
    EXPECT_EQ(fake_serial::View(3).timeouts.readTotalConstant, 10u);
    EXPECT_EQ(r.Text(), "");
}

TEST(ComPort, DataAvailableKeepsBytesWhileCtsIsInactive) {
    Rig r;
    r.Open();
    r.device.SetCts(false);
    fake_serial::DeviceSend(3, "ab");
    // Bytes are buffered but CTS is off, so the answer is false with code 12; the bytes stay, and
    // the next call answers true from the buffer alone.
    EXPECT_FALSE(r.port.DataAvailable());
    EXPECT_EQ(r.port.IOState, 12);
    EXPECT_EQ(r.Buffered(), "ab");
    EXPECT_EQ(r.Text(), Entries({"COMPort::DeviceReady: Device not ready (CTS inactive)\n"}));
    EXPECT_TRUE(r.port.DataAvailable());
}

TEST(ComPort, DataAvailableReadFailure) {
    Rig r;
    r.Open();
    fake_serial::FailNext(Op::ReadPort);
    // A failed read leaves the buffer empty and still puts the normal timeouts back.
    EXPECT_FALSE(r.port.DataAvailable());
    EXPECT_EQ(r.port.BufferCount, 0u);
    EXPECT_EQ(r.Text(), Entries({"COMPort::DataAvailable: Cannot read the port\n"}));
    EXPECT_EQ(fake_serial::View(3).timeouts.readTotalConstant, 10u);
}

TEST(ComPort, WaitWriteBufferEmptyWantsExactlyTheTransmitEvent) {
    Rig r;
    r.Open();
    r.port.IOState = 4;
    // True needs the reported event mask to be exactly the transmit-empty event; any extra bit
    // gives false with no trace.
    EXPECT_TRUE(r.port.WaitWriteBufferEmpty());
    fake_serial::SetEventMask(serial_os::kEventTxEmpty | 0x1);
    EXPECT_FALSE(r.port.WaitWriteBufferEmpty());
    EXPECT_EQ(r.Text(), "");
    fake_serial::FailNext(Op::WaitEvent);
    EXPECT_FALSE(r.port.WaitWriteBufferEmpty());
    EXPECT_EQ(r.Text(),
              Entries({"COMPort::WaitWriteBufferEmpty: Error waiting for port events\n"}));
    // None of the three outcomes changes IOState.
    EXPECT_EQ(r.port.IOState, 4);
}

// --- Texts ---

TEST(ComPort, ErrorMessageForEveryCode) {
    const char* const texts[] = {
        "No error",
        "Port has not been opened yet",
        "Cannot open the port",
        "Cannot get the state of the port",
        "Cannot set the state of the port",
        "Cannot set the timeouts for the port",
        "Cannot clear the port",
        "Error reading data from the port",
        "Error writing data to the port",
        "Wrong data amount written to the port",
        "Error setting the control lines of the port",
        "Error reading the status lines of the port",
        "Device is busy",
    };
    COMPort port;
    // Codes 0 to 12 index the texts in order; any other value, negative or at either int limit,
    // gives "Unknown error".
    for (std::int32_t code = 0; code <= 12; ++code) {
        port.IOState = code;
        EXPECT_STREQ(port.ErrorMessage(), texts[code]) << code;
    }
    for (std::int32_t code : {-1, 13, INT_MIN, INT_MAX}) {
        port.IOState = code;
        EXPECT_STREQ(port.ErrorMessage(), "Unknown error") << code;
    }
}

TEST(ComPort, WriteComErrorNamesTheFlagsInTableOrder) {
    struct Case {
        std::uint32_t flags;
        std::string text;  // empty: nothing at all
    };
    // Flags are printed as eight uppercase hex digits, then the names of the set bits known to the
    // table in table order; 0x20 gives the header with no names, and 0x10000002 names only
    // overrun.
    const Case cases[] = {
        {0x0000, ""},
        {0x0018, "CommError = 00000018: break framing\n"},
        {0x851F, "CommError = 0000851F: break framing I/O invalid overrun overflow parity full\n"},
        {0x0020, "CommError = 00000020:\n"},
        {0x10000002, "CommError = 10000002: overrun\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig r;
        r.port.COMErrors = c.flags;
        r.port.WriteCOMError();
        EXPECT_EQ(r.Text(), c.text.empty() ? "" : kStamp + c.text);
    }
    // With no trace file both calls must simply return without writing anywhere.
    COMPort silent;  // no trace file: nothing to do
    silent.COMErrors = 0x18;
    silent.WriteCOMError();
    silent.WriteDebugTime();
}

TEST(ComPort, TimeStampIsEnglishWithFixedWidths) {
    struct Case {
        serial_os::LocalTime time;
        const char* text;
    };
    // The fields run year, month, day, hour, minute, second, then weekday, with 0 giving Sun, 1
    // Mon and 5 Fri; day, hour, minute and second are zero-padded to two digits.
    const Case cases[] = {
        {{1999, 12, 31, 23, 59, 9, 5}, "\nFri Dec 31 23:59:09 1999\n"},
        {{2024, 2, 5, 0, 0, 0, 1}, "\nMon Feb 05 00:00:00 2024\n"},
        {{2030, 7, 14, 7, 8, 30, 0}, "\nSun Jul 14 07:08:30 2030\n"},
    };
    for (const Case& c : cases) {
        Rig r;
        fake_serial::SetLocalTime(c.time);
        r.port.WriteDebugTime();
        EXPECT_EQ(r.Text(), c.text);
    }
}

}  // namespace

// --- What the operating system said ---

// The seam's reason follows the failure's own line, once, naming the port as opened.
TEST(ComPort, FailuresAddTheOperatingSystemsReasonAfterTheirOwnLine) {
    struct Case {
        const char* name;
        fake_serial::Op op;
        bool (*act)(COMPort&);
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"open", fake_serial::Op::OpenPort, [](COMPort& p) { return p.Open(3); },
         {"COMPort::Open: Cannot open the port \\\\.\\COM3\n",
          "COMPort::Open: \\\\.\\COM3: Permission denied\n"}},
        {"status", fake_serial::Op::GetModemStatus,
         [](COMPort& p) {
             bool a, b, c, d;
             return p.Status(a, b, c, d);
         },
         {"COMPort::Status: Error reading the status lines of the port\n",
          "COMPort::Status: \\\\.\\COM3: Permission denied\n"}},
        {"write", fake_serial::Op::WritePort, [](COMPort& p) { return p.Write('A'); },
         {"COMPort::Write-char: Cannot write the port\n",
          "COMPort::Write-char: \\\\.\\COM3: Permission denied\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // Every case but open needs an open port first; the open case fails on Open itself.
        if (c.op != fake_serial::Op::OpenPort) r.Open();
        fake_serial::SetFailureReason("Permission denied");
        fake_serial::FailNext(c.op);
        EXPECT_FALSE(c.act(r.port));
        // The reason entry comes right after the failure's own line and reads method, path,
        // reason.
        EXPECT_EQ(r.Text(), kStamp + c.lines[0] + kStamp + c.lines[1]);
        // Handed out once: a later failure without a reason adds nothing.
        fake_serial::SetFailureReason("");
        fake_serial::FailNext(c.op);
        r.ClearTrace();
        EXPECT_FALSE(c.act(r.port));
        EXPECT_EQ(r.Text(), kStamp + c.lines[0]);
    }
}

TEST(ComPort, FailureWithoutAReasonTracesAsBefore) {
    Rig r;
    // With no reason set, a failed open traces only its own line.
    fake_serial::FailNext(fake_serial::Op::OpenPort);
    EXPECT_FALSE(r.port.Open(3));
    EXPECT_EQ(r.Text(), Entries({"COMPort::Open: Cannot open the port \\\\.\\COM3\n"}));
}
