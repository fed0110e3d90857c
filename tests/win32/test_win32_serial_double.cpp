// The Win32 serial backend (os_win32.cpp) under COMPort and the library, against a double
// of the Win32 calls it makes (win32_serial_double.h), with a device behind the port.
// Every test ends by holding each call it caused against what the port needs of that
// call: its arguments, the live handle, ClearCommError after every ReadFile and WriteFile.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "comport.h"
#include "library_reset.h"
#include "scripted_device.h"
#include "side_by_side_failures.h"
#include "sim_peer.h"
#include "win32_serial_double.h"

namespace {

namespace dbl = win32_serial_double;
using dbl::Fn;
using Texts = std::vector<std::string>;

// The expected call texts below name this port's handle h3.
constexpr unsigned char kCom = 3;

// What the port needs of each call, as the double writes it (see Call::text).
struct CallRule {
    Fn fn;
    const char* pattern;
};
// Each pattern also accepts the call's failing form, so tests that inject failures pass the
// TearDown check. SetCommTimeouts accepts only the normal set {10, 0, 10, 0, 0} and the immediate
// set {0xFFFFFFFF, 0, 0, 0, 0}.
const CallRule kCallRules[] = {
    {Fn::CreateFileA,
     R"re(CreateFileA\("\\\\\.\\COM\d+", 0xC0000000, 0, NULL, 3, 0x0, NULL\) -> (h\d+|FALSE))re"},
    {Fn::GetCommState, R"re(GetCommState\(h\d+, &dcb\)( -> FALSE)?)re"},
    {Fn::SetCommState, R"re(SetCommState\(h\d+, &dcb\)( -> FALSE)?)re"},
    {Fn::SetCommTimeouts,
     R"re(SetCommTimeouts\(h\d+, \{(10, 0, 10, 0, 0|0xFFFFFFFF, 0, 0, 0, 0)\}\)( -> FALSE)?)re"},
    {Fn::PurgeComm, R"re(PurgeComm\(h\d+, 0xF\)( -> FALSE)?)re"},
    {Fn::EscapeCommFunction,
     R"re(EscapeCommFunction\(h\d+, (SETRTS|CLRRTS|SETDTR|CLRDTR)\)( -> FALSE)?)re"},
    {Fn::GetCommModemStatus, R"re(GetCommModemStatus\(h\d+, &status\) -> (0x[0-9A-F]+|FALSE))re"},
    {Fn::ReadFile, R"re(ReadFile\(h\d+, &buffer, \d+, &count, NULL\) -> (\d+|FALSE))re"},
    {Fn::WriteFile, R"re(WriteFile\(h\d+, &buffer, \d+, &count, NULL\) -> (\d+|FALSE))re"},
    {Fn::ClearCommError, R"re(ClearCommError\(h\d+, &errors, NULL\) -> (0x[0-9A-F]+|FALSE))re"},
    {Fn::WaitCommEvent, R"re(WaitCommEvent\(h\d+, &mask, NULL\) -> (0x[0-9A-F]+|FALSE))re"},
    {Fn::CloseHandle, R"re(CloseHandle\(h\d+\)( -> FALSE)?)re"},
    // 1 ms for the handshake waits, 5 ms between read repeats.
    {Fn::Sleep, R"re(Sleep\((1|5)\))re"},
    {Fn::timeBeginPeriod, R"re(timeBeginPeriod\(1\) -> TIMERR_NOERROR)re"},
    {Fn::timeEndPeriod, R"re(timeEndPeriod\(1\) -> TIMERR_NOERROR)re"},
};
// The rules are looked up by their fn, not by position, so only their number must match
// Fn::kCount. A new Fn without a rule stops the build.
static_assert(sizeof kCallRules / sizeof kCallRules[0] == static_cast<std::size_t>(Fn::kCount),
              "a rule for every call");
// The patterns spell Windows constants as numbers. These asserts tie them to the headers, e.g. the
// 3 in CreateFileA is OPEN_EXISTING.
static_assert(SETRTS == 3 && CLRRTS == 4 && SETDTR == 5 && CLRDTR == 6, "line functions");
static_assert(OPEN_EXISTING == 3 && (GENERIC_READ | GENERIC_WRITE) == 0xC0000000, "open");
static_assert((PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) == 0xF, "purge");
// In the texts below, 0xB0 is CTS, DSR and RLSD on, and 0xA0 is the same without CTS.
static_assert(MS_CTS_ON == 0x10 && MS_DSR_ON == 0x20 && MS_RING_ON == 0x40 && MS_RLSD_ON == 0x80,
              "modem status bits");

void ExpectCallsAsThePortNeeds(const std::vector<dbl::Call>& calls) {
    // The table is indexed by Fn, so each call is matched only against its own function's rule.
    std::vector<std::regex> rules(static_cast<std::size_t>(Fn::kCount));
    for (const CallRule& rule : kCallRules) rules[static_cast<int>(rule.fn)] = rule.pattern;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const dbl::Call& call = calls[i];
        EXPECT_TRUE(std::regex_match(call.text, rules[static_cast<int>(call.fn)])) << call.text;
        if (call.fn != Fn::ReadFile && call.fn != Fn::WriteFile) continue;
        // Line errors are taken after every transfer, whatever its outcome.
        const std::string handle = call.text.substr(call.text.find('(') + 1,
                                                    call.text.find(',') - call.text.find('(') - 1);
        // The bounds check makes a transfer that is the last logged call count as not cleared.
        // ClearCommError must also name the same handle.
        const bool cleared = i + 1 < calls.size() && calls[i + 1].fn == Fn::ClearCommError &&
                             calls[i + 1].text.rfind("ClearCommError(" + handle + ",", 0) == 0;
        EXPECT_TRUE(cleared) << "no ClearCommError after call #" << i << ": " << call.text;
    }
}

// Counts exact matches only, so texts must agree to the character.
long Count(const Texts& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
}

// A trace file of our own in the temporary folder, read back without its time stamps.
class TraceFile {
  public:
    TraceFile() {
        namespace fs = std::filesystem;
        std::error_code error;
        // The steady-clock count keeps names apart within one process.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // Test programs run in parallel: the process id keeps their files apart.
        const std::string name = "win32-double-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(stamp) + ".txt";
        // With the error_code form, a failing temp_directory_path gives an empty path, and the
        // file then lands in the working directory.
        path_ = (fs::temp_directory_path(error) / name).string();
    }
    ~TraceFile() {
        std::error_code ignored;
        // Errors are ignored, e.g. when the file was never created.
        std::filesystem::remove(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    // "wb" truncates. The caller owns the FILE* and must fclose it before Messages, or unflushed
    // lines are missing.
    std::FILE* Open() { return std::fopen(path_.c_str(), "wb"); }

    // The messages, without the blank line and time stamp that start each entry.
    Texts Messages() const {
        // Matches a whole line of weekday, month, day, clock time and year, the stamp line of each
        // trace entry.
        static const std::regex stamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})");
        std::ifstream in(path_);
        Texts messages;
        std::string line;
        while (std::getline(in, line)) {
            // A CR left by CR LF endings is stripped, so the blank and stamp checks and the
            // comparisons work either way.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || std::regex_match(line, stamp)) continue;
            messages.push_back(line);
        }
        return messages;
    }

  private:
    std::string path_;
};

// TearDown checks the calls logged since the last ClearCalls against kCallRules before Reset wipes
// the log. SetUp puts the ScriptedDevice behind COM3.
class Win32Double : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::Reset();
        dbl::Attach(kCom, &device);
    }
    void TearDown() override {
        ExpectCallsAsThePortNeeds(dbl::Calls());
        dbl::Reset();
    }

    // The port opened and its opening forgotten.
    void OpenPort(COMPort& port) {
        ASSERT_TRUE(port.Open(kCom));
        // Only the method under test is left in the log, so expected call lists start at it.
        dbl::ClearCalls();
    }

    // Its CTS follows the host's RTS unless told otherwise, and it records the host's DTR and RTS.
    ScriptedDevice device;
};

// ---------------------------------------------------------------------------------------
// Opening and closing

TEST_F(Win32Double, OpenMakesItsCallsInOrder) {
    COMPort port;
    ASSERT_TRUE(port.Open(kCom));
    // timeBeginPeriod comes right after CreateFileA. PurgeComm comes before RTS and DTR are
    // raised, so nothing queued before the open survives.
    EXPECT_EQ(dbl::CallTexts(),
              (Texts{
                  R"(CreateFileA("\\.\COM3", 0xC0000000, 0, NULL, 3, 0x0, NULL) -> h3)",
                  "timeBeginPeriod(1) -> TIMERR_NOERROR",
                  "GetCommState(h3, &dcb)",
                  "SetCommState(h3, &dcb)",
                  "SetCommTimeouts(h3, {10, 0, 10, 0, 0})",
                  "PurgeComm(h3, 0xF)",
                  "EscapeCommFunction(h3, SETRTS)",
                  "EscapeCommFunction(h3, SETDTR)",
              }));
    const dbl::PortView view = dbl::View(kCom);
    EXPECT_TRUE(view.open);
    EXPECT_TRUE(view.dtr);
    EXPECT_TRUE(view.rts);
    // IOState 0 is success. The FailingCalls cases map each failing call to its own code.
    EXPECT_EQ(port.IOState, 0);
}

// DCB flags are bit-fields, which cannot be named by a member pointer, so each field gets a lambda
// and its name for the failure message.
struct DcbField {
    const char* name;
    std::function<unsigned long(const DCB&)> get;
};
// clang-format off
#define DCB_FIELD(field) {#field, [](const DCB& d) { return static_cast<unsigned long>(d.field); }}
// clang-format on
const DcbField kDcbFields[] = {
    DCB_FIELD(DCBlength),
    DCB_FIELD(BaudRate),
    DCB_FIELD(fBinary),
    DCB_FIELD(fParity),
    DCB_FIELD(fOutxCtsFlow),
    DCB_FIELD(fOutxDsrFlow),
    DCB_FIELD(fDtrControl),
    DCB_FIELD(fDsrSensitivity),
    DCB_FIELD(fTXContinueOnXoff),
    DCB_FIELD(fOutX),
    DCB_FIELD(fInX),
    DCB_FIELD(fErrorChar),
    DCB_FIELD(fNull),
    DCB_FIELD(fRtsControl),
    DCB_FIELD(fAbortOnError),
    DCB_FIELD(fDummy2),
    DCB_FIELD(wReserved),
    DCB_FIELD(XonLim),
    DCB_FIELD(XoffLim),
    DCB_FIELD(ByteSize),
    DCB_FIELD(Parity),
    DCB_FIELD(StopBits),
    DCB_FIELD(XonChar),
    DCB_FIELD(XoffChar),
    DCB_FIELD(ErrorChar),
    DCB_FIELD(EofChar),
    DCB_FIELD(EvtChar),
    DCB_FIELD(wReserved1),
};
#undef DCB_FIELD

TEST_F(Win32Double, OpenSetsTheDeviceLineAndLeavesTheRestAsTheDriverHadIt) {
    // Starting from the driver's defaults means every field not set here must reach SetCommState
    // unchanged, reserved ones included. The port sets 230400 baud, 8 data bits, even parity and
    // one stop bit, with no flow control.
    DCB want = dbl::DriverDefaults();
    want.BaudRate = 230400;
    want.ByteSize = 8;
    want.Parity = 2;  // even
    want.fParity = TRUE;
    want.StopBits = 0;  // one
    want.fOutxCtsFlow = FALSE;
    want.fOutxDsrFlow = FALSE;
    // DTR and RTS control are disabled so that only EscapeCommFunction moves the lines.
    want.fDtrControl = DTR_CONTROL_DISABLE;
    want.fDsrSensitivity = FALSE;
    want.fTXContinueOnXoff = TRUE;
    want.fOutX = FALSE;
    want.fInX = FALSE;
    want.fErrorChar = FALSE;
    want.fNull = FALSE;
    want.fRtsControl = RTS_CONTROL_DISABLE;
    // With abort-on-error off, a line error does not stop later transfers. LineErrors relies on
    // this.
    want.fAbortOnError = FALSE;
    // The event character is CR, the end of each reply.
    want.EvtChar = 0x0D;

    COMPort port;
    ASSERT_TRUE(port.Open(kCom));
    const DCB applied = dbl::View(kCom).dcb;
    // Every listed field is compared, so a change to any one names that field.
    for (const DcbField& field : kDcbFields) {
        EXPECT_EQ(field.get(applied), field.get(want)) << field.name;
    }
}

TEST_F(Win32Double, CloseDropsRtsThenDtrAndGivesThePortBack) {
    {
        COMPort port;
        OpenPort(port);
        ASSERT_TRUE(port.Close());
        // RTS drops before DTR, and the timer period is released only after the handle is gone.
        EXPECT_EQ(dbl::CallTexts(), (Texts{
                                        "EscapeCommFunction(h3, CLRRTS)",
                                        "EscapeCommFunction(h3, CLRDTR)",
                                        "CloseHandle(h3)",
                                        "timeEndPeriod(1) -> TIMERR_NOERROR",
                                    }));
        EXPECT_FALSE(dbl::View(kCom).open);
        EXPECT_EQ(dbl::TimerPeriodsHeld(), 0);
        // Anyone may open it now, this object too.
        ASSERT_TRUE(port.Open(kCom));
        // The log is cleared after the reopen, so the count below sees only the destructor's
        // close.
        dbl::ClearCalls();
    }
    // The destructor closed it.
    EXPECT_EQ(Count(dbl::CallTexts(), "CloseHandle(h3)"), 1);
    EXPECT_FALSE(dbl::View(kCom).open);
}

TEST_F(Win32Double, APortIsOpenedByOneUserAtATime) {
    COMPort first, second;
    OpenPort(first);
    EXPECT_FALSE(second.Open(kCom));
    // IOState 2 is the CreateFileA failure. The log shows no other call, so a refused open touches
    // nothing else.
    EXPECT_EQ(second.IOState, 2);
    EXPECT_EQ(dbl::CallTexts(),
              Texts{R"(CreateFileA("\\.\COM3", 0xC0000000, 0, NULL, 3, 0x0, NULL) -> FALSE)"});
    // The first user keeps a working port.
    EXPECT_TRUE(first.Write('x'));
}

// The timer period acts as one shared hold: taken at the first successful open, released at the
// last close.
TEST_F(Win32Double, TheTimerPeriodIsHeldWhileAnyPortIsOpen) {
    ScriptedDevice other;
    dbl::Attach(4, &other);
    COMPort a, b, missing;
    // COM9 has no device attached, so this open fails and must not take the timer period.
    EXPECT_FALSE(missing.Open(9));
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 0);
    ASSERT_TRUE(a.Open(3));
    ASSERT_TRUE(b.Open(4));
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 1);
    ASSERT_TRUE(a.Close());
    // Closing one of two open ports keeps the hold.
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 1);
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 0);
    const Texts calls = dbl::CallTexts();
    EXPECT_EQ(Count(calls, "timeBeginPeriod(1) -> TIMERR_NOERROR"), 1);
    EXPECT_EQ(Count(calls, "timeEndPeriod(1) -> TIMERR_NOERROR"), 1);
}

// ---------------------------------------------------------------------------------------
// The handshake lines

TEST_F(Win32Double, CtsFollowsRtsThroughControlAndDeviceReady) {
    COMPort port;
    OpenPort(port);
    // Control takes DTR first, then RTS. With RTS off, the device drops CTS and reports 0xA0.
    ASSERT_TRUE(port.Control(true, false));
    EXPECT_FALSE(port.DeviceReady());
    // DeviceReady fails with IOState 12 when CTS is off.
    EXPECT_EQ(port.IOState, 12);
    ASSERT_TRUE(port.Control(true, true));
    EXPECT_TRUE(port.DeviceReady());
    EXPECT_EQ(dbl::CallTexts(), (Texts{
                                    "EscapeCommFunction(h3, CLRRTS)",
                                    "EscapeCommFunction(h3, SETDTR)",
                                    "GetCommModemStatus(h3, &status) -> 0xA0",
                                    "EscapeCommFunction(h3, SETRTS)",
                                    "EscapeCommFunction(h3, SETDTR)",
                                    "GetCommModemStatus(h3, &status) -> 0xB0",
                                }));
    EXPECT_TRUE(device.HostDtr());
    EXPECT_TRUE(device.HostRts());
}

TEST_F(Win32Double, ControlDrivesEachLineAsAsked) {
    struct Case {
        bool dtr, rts;
        Texts calls;
    };
    // Each Control makes exactly two calls, RTS first and then DTR, setting or clearing both even
    // when a line is unchanged.
    const Case cases[] = {
        {true, false, {"EscapeCommFunction(h3, CLRRTS)", "EscapeCommFunction(h3, SETDTR)"}},
        {false, true, {"EscapeCommFunction(h3, SETRTS)", "EscapeCommFunction(h3, CLRDTR)"}},
        {false, false, {"EscapeCommFunction(h3, CLRRTS)", "EscapeCommFunction(h3, CLRDTR)"}},
        {true, true, {"EscapeCommFunction(h3, SETRTS)", "EscapeCommFunction(h3, SETDTR)"}},
    };
    COMPort port;
    OpenPort(port);
    for (const Case& c : cases) {
        dbl::ClearCalls();
        EXPECT_TRUE(port.Control(c.dtr, c.rts));
        EXPECT_EQ(dbl::CallTexts(), c.calls);
        EXPECT_EQ(device.HostDtr(), c.dtr);
        EXPECT_EQ(device.HostRts(), c.rts);
    }
}

TEST_F(Win32Double, StatusReadsEachLineFromItsBit) {
    struct Case {
        bool cts, dsr, ring, dcd;
        const char* word;
    };
    // Each line alone, then all and none. A status of zero is written "0x0", not padded.
    const Case cases[] = {
        {true, false, false, false, "0x10"}, {false, true, false, false, "0x20"},
        {false, false, true, false, "0x40"}, {false, false, false, true, "0x80"},
        {true, true, true, true, "0xF0"},    {false, false, false, false, "0x0"},
    };
    COMPort port;
    OpenPort(port);
    for (const Case& c : cases) {
        device.SetCts(c.cts);
        device.SetDsr(c.dsr);
        device.SetRing(c.ring);
        device.SetDcd(c.dcd);
        dbl::ClearCalls();
        // The outputs start out opposite to the expected values, so each one passes only if Status
        // writes it.
        bool cts = !c.cts, dsr = !c.dsr, ring = !c.ring, dcd = !c.dcd;
        ASSERT_TRUE(port.Status(cts, dsr, ring, dcd));
        EXPECT_EQ(dbl::CallTexts(),
                  Texts{std::string("GetCommModemStatus(h3, &status) -> ") + c.word});
        EXPECT_EQ(cts, c.cts) << c.word;
        EXPECT_EQ(dsr, c.dsr) << c.word;
        EXPECT_EQ(ring, c.ring) << c.word;
        EXPECT_EQ(dcd, c.dcd) << c.word;
    }
}

// ---------------------------------------------------------------------------------------
// Reads, writes and purges

TEST_F(Win32Double, ACommandAndItsReplyTakeTheLineErrorsAfterEachTransfer) {
    // The reply echoes the command letter. The test reads that first, then the 5 bytes "01F4\r".
    device.Rule('A', "A01F4\r");
    COMPort port;
    OpenPort(port);
    ASSERT_TRUE(port.Write("A\r", 2));
    char echo = 0;
    ASSERT_TRUE(port.Read(echo, false));
    char payload[8] = {};
    std::uint32_t length = 5;
    ASSERT_TRUE(port.Read(payload, length, false, true));
    EXPECT_EQ(echo, 'A');
    EXPECT_EQ(std::string(payload, length), "01F4\r");
    // Each Read looks at the modem lines before its ReadFile, and the Write does not.
    // ClearCommError follows every transfer.
    EXPECT_EQ(dbl::CallTexts(), (Texts{
                                    "WriteFile(h3, &buffer, 2, &count, NULL) -> 2",
                                    "ClearCommError(h3, &errors, NULL) -> 0x0",
                                    "GetCommModemStatus(h3, &status) -> 0xB0",
                                    "ReadFile(h3, &buffer, 1, &count, NULL) -> 1",
                                    "ClearCommError(h3, &errors, NULL) -> 0x0",
                                    "GetCommModemStatus(h3, &status) -> 0xB0",
                                    "ReadFile(h3, &buffer, 5, &count, NULL) -> 5",
                                    "ClearCommError(h3, &errors, NULL) -> 0x0",
                                }));
    EXPECT_EQ(dbl::View(kCom).hostWritten, "A\r");
}

TEST_F(Win32Double, PurgeEmptiesTheDriverQueueAndTheReceiveBuffer) {
    COMPort port;
    OpenPort(port);
    // DataAvailable pulls "stale" into the port's own buffer. "more" stays in the driver's queue.
    fake_serial::DeviceSend(kCom, "stale");
    ASSERT_TRUE(port.DataAvailable());
    ASSERT_EQ(port.BufferCount, 5u);
    fake_serial::DeviceSend(kCom, "more");
    dbl::ClearCalls();
    ASSERT_TRUE(port.Purge());
    // PurgeComm empties the driver's queue, and the port's own buffer count drops to zero with it.
    EXPECT_EQ(dbl::CallTexts(), Texts{"PurgeComm(h3, 0xF)"});
    EXPECT_EQ(port.BufferCount, 0u);
    EXPECT_EQ(dbl::View(kCom).pendingToHost, 0u);
    EXPECT_EQ(port.IOState, 0);
}

// Line errors that the port reports after a transfer: recorded and traced, and the
// transfer still succeeds (the driver's abort-on-error was switched off at open).
struct LineErrorCase {
    const char* name;
    bool write;
    DWORD flags;
    const char* message;
};

// Same fixture, so TearDown still checks every call these cases make.
class LineErrors : public Win32Double, public ::testing::WithParamInterface<LineErrorCase> {};

TEST_P(LineErrors, AreTakenAfterTheTransferAndTraced) {
    const LineErrorCase& c = GetParam();
    TraceFile trace;
    COMPort port;
    OpenPort(port);
    // The trace file is set directly on the port here. The library tests open it through
    // TELVAR_OpenDebugFile instead.
    port.DebugFile = trace.Open();
    ASSERT_NE(port.DebugFile, nullptr);
    // A byte is queued so the read case has something to transfer.
    fake_serial::DeviceSend(kCom, "r");
    // The flags wait in the double until the next ClearCommError takes them.
    dbl::RaiseLineErrors(kCom, c.flags);
    char byte = 0;
    EXPECT_TRUE(c.write ? port.Write('w') : port.Read(byte, false));
    // COMErrors holds the flags of the last ClearCommError, and IOState stays 0 because the
    // transfer itself succeeded.
    EXPECT_EQ(port.COMErrors, c.flags);
    EXPECT_EQ(port.IOState, 0);
    // Taken once: the next transfer finds the line clean.
    EXPECT_TRUE(port.Write('w'));
    EXPECT_EQ(port.COMErrors, 0u);
    std::fclose(port.DebugFile);
    port.DebugFile = nullptr;
    // One message per taken set: the flags in eight hex digits, then a word for each known flag.
    EXPECT_EQ(trace.Messages(), Texts{c.message});
    const Texts calls = dbl::CallTexts();
    char taken[64];
    // Built the same way as the double's text, e.g. CE_BREAK | CE_FRAME gives "-> 0x18".
    std::snprintf(taken, sizeof taken, "ClearCommError(h3, &errors, NULL) -> 0x%lX",
                  static_cast<unsigned long>(c.flags));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Count(calls, taken), 1);
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Win32Double, LineErrors,
    ::testing::Values(
        LineErrorCase{"BreakAndFramingOnAWrite", true, CE_BREAK | CE_FRAME,
                      "CommError = 00000018: break framing"},
        LineErrorCase{"OverrunAndParityOnARead", false, CE_OVERRUN | CE_RXPARITY,
                      "CommError = 00000006: overrun parity"},
        LineErrorCase{"EveryOtherFlagOnARead", false, CE_IOE | CE_MODE | CE_RXOVER | CE_TXFULL,
                      "CommError = 00008501: I/O invalid overflow full"},
        LineErrorCase{"AFlagWithoutAWordOnAWrite", true, 0x20000, "CommError = 00020000:"}),
    [](const ::testing::TestParamInfo<LineErrorCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The two time-out sets

TEST_F(Win32Double, TheNormalSetGivesAMissingByteTenMillisecondsPerRead) {
    COMPort port;
    OpenPort(port);
    const std::uint64_t start = fake_serial::NowMs();
    char byte = 0;
    // No byte arrives, so the read fails with IOState 7.
    EXPECT_FALSE(port.Read(byte, false));
    EXPECT_EQ(port.IOState, 7);
    const Texts calls = dbl::CallTexts();
    // One read, then 100 repeats of a 5 ms pause and a read, each read waiting 10 ms.
    EXPECT_EQ(Count(calls, "ReadFile(h3, &buffer, 1, &count, NULL) -> 0"), 101);
    EXPECT_EQ(Count(calls, "Sleep(5)"), 100);
    // The double's clock advances only by simulated waits: 10 ms for the first read, then 100
    // rounds of 5 + 10 ms, 1510 ms in all.
    EXPECT_EQ(fake_serial::NowMs() - start, 10u + 100u * (5u + 10u));
}

TEST_F(Win32Double, TheNormalSetEndsAShortReadTenMillisecondsAfterItBegan) {
    COMPort port;
    OpenPort(port);
    // The reply is delayed 4 ms and lacks the CR, so the read cannot end early.
    device.SetReplyDelayMs(4);
    device.Rule('U', "U000A2B3C");  // no carriage return: the read runs into its time-out
    ASSERT_TRUE(port.Write("U\r", 2));
    // The Write comes before the clearing and the start time, so only the read is logged and
    // timed.
    dbl::ClearCalls();
    const std::uint64_t start = fake_serial::NowMs();
    char reply[16] = {};
    std::uint32_t count = 0;
    // Asking for 12 bytes when 9 come: the read keeps repeating for the rest, then returns the 9
    // with success.
    ASSERT_TRUE(port.ReadFile(reply, 12, count, false));
    EXPECT_EQ(std::string(reply, count), "U000A2B3C");
    // The bytes arrived 4 ms in; the first read still waited out its 10 ms for the rest,
    // and so did each repeat.
    const Texts calls = dbl::CallTexts();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "ReadFile(h3, &buffer, 12, &count, NULL) -> 9");
    EXPECT_EQ(fake_serial::NowMs() - start, 10u + 100u * (5u + 10u));
}

TEST_F(Win32Double, DataAvailableReadsWithTheImmediateSetAndRestoresTheNormalOne) {
    COMPort port;
    OpenPort(port);
    fake_serial::DeviceSend(kCom, "xyz");
    const std::uint64_t start = fake_serial::NowMs();
    EXPECT_TRUE(port.DataAvailable());
    EXPECT_EQ(port.BufferCount, 3u);
    // The immediate set (MAXDWORD interval, zero totals) returns at once with what is queued, up
    // to 8192 bytes. The normal set is put back before the modem lines are read.
    EXPECT_EQ(dbl::CallTexts(), (Texts{
                                    "SetCommTimeouts(h3, {0xFFFFFFFF, 0, 0, 0, 0})",
                                    "ReadFile(h3, &buffer, 8192, &count, NULL) -> 3",
                                    "ClearCommError(h3, &errors, NULL) -> 0x0",
                                    "SetCommTimeouts(h3, {10, 0, 10, 0, 0})",
                                    "GetCommModemStatus(h3, &status) -> 0xB0",
                                }));
    // Nothing pending: the immediate read does not wait either.
    char byte = 0;
    // The three Reads use up the bytes just buffered.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(port.Read(byte, true));
    EXPECT_FALSE(port.DataAvailable());
    // Neither the reads nor the empty DataAvailable moved the clock.
    EXPECT_EQ(fake_serial::NowMs(), start);
    const COMMTIMEOUTS now = dbl::View(kCom).timeouts;
    EXPECT_EQ(now.ReadIntervalTimeout, 10u);
    EXPECT_EQ(now.ReadTotalTimeoutConstant, 10u);
}

// ---------------------------------------------------------------------------------------
// Failing calls

TEST_F(Win32Double, WaitWriteBufferEmptyReportsTheTransmitEmptyEvent) {
    COMPort port;
    OpenPort(port);
    // The double's default event is EV_TXEMPTY (0x4). Any other event, here EV_RXCHAR (0x1), makes
    // the wait fail.
    EXPECT_TRUE(port.WaitWriteBufferEmpty());
    dbl::SetWaitEvent(EV_RXCHAR);
    EXPECT_FALSE(port.WaitWriteBufferEmpty());
    EXPECT_EQ(dbl::CallTexts(), (Texts{"WaitCommEvent(h3, &mask, NULL) -> 0x4",
                                       "WaitCommEvent(h3, &mask, NULL) -> 0x1"}));
}

struct FailureCase {
    const char* name;
    Fn fn;
    int skip;        // calls of fn that succeed first
    bool afterOpen;  // fail a call of an open port, else one of Open
    std::function<bool(COMPort&)> action;
    std::int32_t ioState;  // afterwards
};

class FailingCalls : public Win32Double, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingCalls, FailTheMethodWithItsIOState) {
    // With afterOpen false, the action is Open on a fresh port, so the failing call is one of
    // Open's.
    const FailureCase& c = GetParam();
    COMPort port;
    if (c.afterOpen) OpenPort(port);
    // Exactly one call of fn fails, after skip successful ones. The check below finds exactly one
    // FALSE in the log.
    dbl::FailNext(c.fn, 1, c.skip);
    EXPECT_FALSE(c.action(port));
    EXPECT_EQ(port.IOState, c.ioState);
    const Texts calls = dbl::CallTexts();
    EXPECT_EQ(std::count_if(
                  calls.begin(), calls.end(),
                  [](const std::string& t) { return t.find(" -> FALSE") != std::string::npos; }),
              1);
}

bool Open(COMPort& port) {
    return port.Open(kCom);
}
bool ReadChar(COMPort& port) {
    char c = 0;
    return port.Read(c, true);
}
bool ReadBlock(COMPort& port) {
    char data[8];
    std::uint32_t length = 4;
    return port.Read(data, length, true, false);
}
bool WriteChar(COMPort& port) {
    return port.Write('x');
}
bool WriteBlock(COMPort& port) {
    return port.Write("xy", 2);
}
bool Status(COMPort& port) {
    bool a, b, c, d;
    return port.Status(a, b, c, d);
}

INSTANTIATE_TEST_SUITE_P(
    Win32Double, FailingCalls,
    ::testing::Values(
        FailureCase{"CreateFileA", Fn::CreateFileA, 0, false, Open, 2},
        FailureCase{"GetCommState", Fn::GetCommState, 0, false, Open, 3},
        FailureCase{"SetCommState", Fn::SetCommState, 0, false, Open, 4},
        FailureCase{"SetCommTimeouts", Fn::SetCommTimeouts, 0, false, Open, 5},
        FailureCase{"PurgeComm", Fn::PurgeComm, 0, false, Open, 6},
        FailureCase{"EscapeCommFunctionOnRts", Fn::EscapeCommFunction, 0, false, Open, 10},
        FailureCase{"EscapeCommFunctionOnDtr", Fn::EscapeCommFunction, 1, false, Open, 10},
        FailureCase{"GetCommModemStatus", Fn::GetCommModemStatus, 0, true, Status, 11},
        FailureCase{"ReadFileOfACharacter", Fn::ReadFile, 0, true, ReadChar, 7},
        FailureCase{"ReadFileOfABlock", Fn::ReadFile, 0, true, ReadBlock, 7},
        FailureCase{"WriteFileOfACharacter", Fn::WriteFile, 0, true, WriteChar, 8},
        FailureCase{"WriteFileOfABlock", Fn::WriteFile, 0, true, WriteBlock, 8},
        FailureCase{"WaitCommEvent", Fn::WaitCommEvent, 0, true,
                    [](COMPort& port) { return port.WaitWriteBufferEmpty(); }, 0},
        FailureCase{"CloseHandle", Fn::CloseHandle, 0, true,
                    [](COMPort& port) { return port.Close(); }, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(Win32Double, AShortWriteIsAWrongCount) {
    COMPort port;
    OpenPort(port);
    // WriteFile reports 1 of the 3 bytes as written. That is IOState 9, and ClearCommError still
    // follows.
    dbl::ShortWrite(1);
    EXPECT_FALSE(port.Write("abc", 3));
    EXPECT_EQ(port.IOState, 9);
    EXPECT_EQ(dbl::CallTexts(), (Texts{"WriteFile(h3, &buffer, 3, &count, NULL) -> 1",
                                       "ClearCommError(h3, &errors, NULL) -> 0x0"}));
}

TEST_F(Win32Double, AFailingClearCommErrorReportsNoLineErrors) {
    TraceFile trace;
    COMPort port;
    OpenPort(port);
    port.DebugFile = trace.Open();
    ASSERT_NE(port.DebugFile, nullptr);
    dbl::RaiseLineErrors(kCom, CE_BREAK);
    // The failed ClearCommError takes nothing, so COMErrors stays 0 and nothing is traced for that
    // write.
    dbl::FailNext(Fn::ClearCommError);
    EXPECT_TRUE(port.Write('w'));
    EXPECT_EQ(port.COMErrors, 0u);
    // The port still holds them for the next look.
    EXPECT_TRUE(port.Write('w'));
    EXPECT_EQ(port.COMErrors, static_cast<std::uint32_t>(CE_BREAK));
    std::fclose(port.DebugFile);
    port.DebugFile = nullptr;
    // The pending break (0x10) is traced once, by the second write.
    EXPECT_EQ(trace.Messages(), Texts{"CommError = 00000010: break"});
}

TEST_F(Win32Double, AHandleThatFailsToCloseIsGoneAllTheSame) {
    COMPort port;
    OpenPort(port);
    dbl::FailNext(Fn::CloseHandle);
    EXPECT_FALSE(port.Close());
    // The timer period is released even though CloseHandle failed, and the port opens again.
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 0);
    EXPECT_TRUE(port.Open(kCom));
}

// ---------------------------------------------------------------------------------------
// The library on the double

class LibraryOnWin32 : public Win32Double {
  protected:
    // The library's slot is 7. Slot 6 is the second slot in OpenByName.
    static constexpr unsigned short kSlot = 7;
    void SetUp() override {
        // Library state is reset on both sides, so no slot opened in one test carries over into
        // the next.
        telvar::ResetLibraryState();
        Win32Double::SetUp();
    }
    void TearDown() override {
        telvar::ResetLibraryState();
        Win32Double::TearDown();
    }
};

TEST_F(LibraryOnWin32, OpenRunsTheHandshakeAndCommandsReachTheDevice) {
    SimPeer sim;
    // The simulated generator replaces the ScriptedDevice behind COM3 for this test.
    dbl::Attach(kCom, &sim);
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0);
    const std::string ready = "GetCommModemStatus(h3, &status) -> 0xB0";
    const std::string connected = "GetCommModemStatus(h3, &status) -> 0xA0";
    EXPECT_EQ(dbl::CallTexts(),
              (Texts{// The port's own opening.
                     R"(CreateFileA("\\.\COM3", 0xC0000000, 0, NULL, 3, 0x0, NULL) -> h3)",
                     "timeBeginPeriod(1) -> TIMERR_NOERROR", "GetCommState(h3, &dcb)",
                     "SetCommState(h3, &dcb)", "SetCommTimeouts(h3, {10, 0, 10, 0, 0})",
                     "PurgeComm(h3, 0xF)", "EscapeCommFunction(h3, SETRTS)",
                     "EscapeCommFunction(h3, SETDTR)",
                     // Host purge: RTS off until the device is connected and CTS has
                     // followed, purge, RTS on, then connected and ready again.
                     "EscapeCommFunction(h3, CLRRTS)", "EscapeCommFunction(h3, SETDTR)", connected,
                     connected, "PurgeComm(h3, 0xF)", "EscapeCommFunction(h3, SETRTS)",
                     "EscapeCommFunction(h3, SETDTR)", ready, ready,
                     // Device purge: handshake check, "z" and CR, echo, "Y" and CR.
                     ready, ready, "WriteFile(h3, &buffer, 1, &count, NULL) -> 1",
                     "ClearCommError(h3, &errors, NULL) -> 0x0",
                     "WriteFile(h3, &buffer, 1, &count, NULL) -> 1",
                     "ClearCommError(h3, &errors, NULL) -> 0x0", ready,
                     "ReadFile(h3, &buffer, 1, &count, NULL) -> 1",
                     "ClearCommError(h3, &errors, NULL) -> 0x0", ready,
                     "ReadFile(h3, &buffer, 2, &count, NULL) -> 2",
                     "ClearCommError(h3, &errors, NULL) -> 0x0"}));
    // The device purge writes "z" and CR as two one-byte writes.
    EXPECT_EQ(dbl::View(kCom).hostWritten, "z\r");
    EXPECT_EQ(sim.Model().HostDtr(), true);
    EXPECT_EQ(sim.Model().HostRts(), true);

    double amplitude = 123.4;
    EXPECT_EQ(TELVAR_Set_Amplitude(kSlot, &amplitude), 0);
    amplitude = 0;
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), 0);
    // The amplitude set is read back exactly from the simulated device.
    EXPECT_DOUBLE_EQ(amplitude, 123.4);
    unsigned short version = 0;
    EXPECT_EQ(TELVAR_FW_Ver(kSlot, &version), 0);
    EXPECT_EQ(version, 0x0114);
    char id[8192] = {};
    EXPECT_EQ(TELVAR_Prod_ID(kSlot, id), 0);
    EXPECT_STREQ(id, "QUENTA HV RF generator, simulated");
    EXPECT_EQ(TELVAR_Close(kSlot), 0);
    EXPECT_FALSE(dbl::View(kCom).open);
    EXPECT_EQ(dbl::TimerPeriodsHeld(), 0);
    // No call failed on the way.
    for (const dbl::Call& call : dbl::Calls()) EXPECT_TRUE(call.ok) << call.text;
}

TEST_F(LibraryOnWin32, LineErrorsDuringACommandReachTheSlotsTrace) {
    // The handler raises CE_FRAME (0x8) while answering A, so the next ClearCommError takes it
    // during the command.
    device.SetHandler([](const std::string& command, std::string& reply) {
        if (command != "A") return false;
        dbl::RaiseLineErrors(kCom, CE_FRAME);
        reply = "A01F4\r";
        return true;
    });
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0);
    TraceFile trace;
    ASSERT_EQ(TELVAR_OpenDebugFile(kSlot, trace.Path().c_str()), 0);
    double amplitude = 0;
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), 0);
    // A01F4 is 500 tenths of a volt, so 50.0.
    EXPECT_DOUBLE_EQ(amplitude, 50.0);
    ASSERT_EQ(TELVAR_CloseDebugFile(kSlot), 0);
    const Texts messages = trace.Messages();
    EXPECT_EQ(Count(messages, "CommError = 00000008: framing"), 1);
    EXPECT_EQ(Count(dbl::CallTexts(), "ClearCommError(h3, &errors, NULL) -> 0x8"), 1);
}

TEST_F(LibraryOnWin32, AHostPurgeGivesUpWhenCtsDoesNotFollowRts) {
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0);
    // Changed after the open, so only the purge sees CTS stuck on.
    device.SetCtsFollowsRts(false);
    dbl::ClearCalls();
    const std::uint64_t start = fake_serial::NowMs();
    EXPECT_EQ(TELVAR_Purge(kSlot), -102);
    const Texts calls = dbl::CallTexts();
    // A thousand looks at the lines, 1 ms apart; then RTS goes back on, no purge.
    EXPECT_EQ(Count(calls, "GetCommModemStatus(h3, &status) -> 0xB0"), 1000 + 1);
    EXPECT_EQ(Count(calls, "Sleep(1)"), 1000);
    EXPECT_EQ(Count(calls, "PurgeComm(h3, 0xF)"), 0);
    ASSERT_FALSE(calls.empty());
    // On giving up it raises RTS again with DTR, as Control does, and never purges.
    EXPECT_EQ(calls.back(), "EscapeCommFunction(h3, SETDTR)");
    // 1000 sleeps of 1 ms on the double's clock.
    EXPECT_EQ(fake_serial::NowMs() - start, 1000u);
    EXPECT_TRUE(device.HostRts());
}

// ---------------------------------------------------------------------------------------
// Ports failing side by side

// The system's words for an error, as the backend gives them.
std::string SystemWords(DWORD error) {
    // Access denied gets its own wording to match the backend's.
    if (error == ERROR_ACCESS_DENIED) return "in use by another process (error 5)";
    char text[160] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && std::strchr("\r\n. ", text[length - 1])) text[--length] = '\0';
    // With no system text, the number is given instead.
    return length > 0 ? text : "error " + std::to_string(error);
}

// Two COM ports failing every call side by side, each thread on its own, each port with
// its own GetLastError: every failure comes back to its own caller in its own port's
// words and name, and each port keeps its own; two opens fail at the same time, each
// its own way.
TEST(Win32DoubleSideBySide, PortsFailingSideBySideEachGetTheirOwnReasons) {
    dbl::Reset();
    ScriptedDevice devices[2];
    const std::pair<const char*, Fn> calls[] = {
        {"GetLineSettings", Fn::GetCommState},      {"SetLineSettings", Fn::SetCommState},
        {"SetTimeouts", Fn::SetCommTimeouts},       {"PurgePort", Fn::PurgeComm},
        {"EscapeFunction", Fn::EscapeCommFunction}, {"GetModemStatus", Fn::GetCommModemStatus},
        {"ReadPort", Fn::ReadFile},                 {"WritePort", Fn::WriteFile},
        {"ClearErrors", Fn::ClearCommError},        {"WaitEvent", Fn::WaitCommEvent},
    };
    // Each port gets a different error, so a reason that reaches the wrong caller shows up.
    const DWORD errors[] = {ERROR_GEN_FAILURE, ERROR_OPERATION_ABORTED};
    const DWORD openErrors[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED};
    std::vector<side_by_side::Port> ports(2);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned com = 3 + i;
        dbl::Attach(com, &devices[i]);
        side_by_side::Port& port = ports[i];
        port.target = "\\\\.\\COM" + std::to_string(com);
        // These are opened through serial_os directly, not COMPort, so handle and error come
        // straight from the backend.
        port.handle = serial_os::OpenPort(port.target.c_str());
        ASSERT_NE(port.handle, serial_os::kInvalidHandle);
        const std::string words = SystemWords(errors[i]);
        port.reason = [words](const std::string&) { return words; };
        for (const auto& call : calls) {
            port.failing.push_back(call.first);
            // Every listed call on this port fails with this port's error.
            dbl::FailOn(com, call.second, errors[i]);
        }
        // No device on COM5 and COM6. Their CreateFileA fails with the open error below.
        dbl::Attach(com + 2, nullptr);
        dbl::FailOn(com + 2, Fn::CreateFileA, openErrors[i]);
        port.openName = port.openTarget = "\\\\.\\COM" + std::to_string(com + 2);
        port.openReason = SystemWords(openErrors[i]);
    }
    // Each entry describes what went wrong for that port. It is empty when every failure carried
    // the port's own reason and name.
    const std::vector<std::string> wrong = side_by_side::Run(ports, 100);
    EXPECT_EQ(wrong[0], "") << "COM3";
    EXPECT_EQ(wrong[1], "") << "COM4";

    // A failed close says why, and the port is gone all the same.
    dbl::FailOn(3, Fn::CloseHandle, ERROR_GEN_FAILURE);
    serial_os::PortError error;
    // The failing close still reports the reason, and the port is closed all the same.
    EXPECT_FALSE(serial_os::ClosePort(ports[0].handle, &error));
    EXPECT_EQ(error.reason, SystemWords(ERROR_GEN_FAILURE));
    EXPECT_FALSE(dbl::View(3).open);
    EXPECT_TRUE(serial_os::ClosePort(ports[1].handle));
    dbl::Reset();
}

// Open by name: the COM number in any case, and the device path, reach the same port
// through the same calls; a second slot is refused it.
TEST_F(LibraryOnWin32, OpenByNameTakesTheNumberAndThePathForms) {
    ScriptedDevice twelve;
    dbl::Attach(12, &twelve);
    struct Case {
        const char* name;
        unsigned com;
    };
    const Case cases[] = {{"COM3", 3}, {"com3", 3}, {"\\\\.\\COM3", 3}, {"COM12", 12},
                          {"\\\\.\\COM12", 12}};
    for (const Case& c : cases) {
        dbl::ClearCalls();
        ASSERT_EQ(TELVAR_OpenPort(kSlot, c.name), 0) << c.name;
        const Texts calls = dbl::CallTexts();
        ASSERT_FALSE(calls.empty());
        const std::string open = "CreateFileA(\"\\\\.\\COM" + std::to_string(c.com) +
                                 "\", 0xC0000000, 0, NULL, 3, 0x0, NULL) -> h";
        EXPECT_EQ(calls.front().rfind(open, 0), 0u) << c.name << ": " << calls.front();
        EXPECT_TRUE(dbl::View(c.com).open) << c.name;
        // While slot 7 holds the port, slot 6 is refused with -2.
        EXPECT_EQ(TELVAR_OpenPort(kSlot - 1, c.name), -2) << c.name;
        EXPECT_EQ(TELVAR_Close(kSlot), 0) << c.name;
        EXPECT_FALSE(dbl::View(c.com).open) << c.name;
    }
    // A name that is no port opens nothing.
    dbl::ClearCalls();
    // A name with a trailing colon is refused with -15, before any Win32 call.
    EXPECT_EQ(TELVAR_OpenPort(kSlot, "COM3:"), -15);
    EXPECT_TRUE(dbl::CallTexts().empty());
}

}  // namespace
