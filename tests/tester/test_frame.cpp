// Ombrel's frame: number conversions, the command line as a table of arguments, and
// whole runs of the program (in a child process, on a scripted library, with keys from
// a pipe) with their exact output, library calls and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "conversions.h"
#include "fake_telvar.h"
#include "frame.h"
#include "program.h"
#include "usage.h"

namespace {

// ---- Conversions -------------------------------------------------------------------------

TEST(ConvertInteger, ReadsTheNumberAtTheStart) {
    // Each case gives a text, whether ConvertInteger should accept it and the value it should then
    // store. The table shows that only the leading number counts ("3x" gives 3, "1.9" gives 1).
    // Leading blanks and a sign are allowed, the base is ten ("0x10" gives 0), and a value beyond
    // int ("99999999999") is refused.
    struct Case {
        const char* text;
        bool converts;
        int value;
    };
    const Case cases[] = {
        {"3", true, 3},     {"3x", true, 3},  {"  -12", true, -12},
        {"+7", true, 7},    {"007", true, 7}, {"2147483647", true, 2147483647},
        {"COM3", false, 0}, {"", false, 0},   {"   ", false, 0},
        {"x3", false, 0},   {"-", false, 0},  {"99999999999", false, 0},
        {"0x10", true, 0},  {"1.9", true, 1},
    };
    for (const Case& c : cases) {
        // The -99 start value shows that a refused text leaves the output untouched: the second
        // check expects -99 back whenever the case has converts set to false.
        int value = -99;
        // The text follows the check in quotes, so a failing empty or blank case can still be seen
        // in the message.
        EXPECT_EQ(ombrel::ConvertInteger(c.text, value), c.converts) << '"' << c.text << '"';
        EXPECT_EQ(value, c.converts ? c.value : -99) << '"' << c.text << '"';
    }
}

TEST(ConvertFloat, ReadsTheNumberAtTheStart) {
    // As for integers, only the leading number is read, but a decimal point and an exponent count:
    // "1e2" gives 100 and ".5" gives 0.5. A comma ends the number, so "7,5" gives 7, and "V12" is
    // refused because it does not start with a number.
    struct Case {
        const char* text;
        bool converts;
        double value;
    };
    const Case cases[] = {
        {"12.5", true, 12.5}, {"12.5V", true, 12.5}, {" -3", true, -3.0}, {"1e2", true, 100.0},
        {".5", true, 0.5},    {"7,5", true, 7.0},    {"volts", false, 0}, {"", false, 0},
        {"V12", false, 0},    {"-", false, 0},
    };
    for (const Case& c : cases) {
        // Same sentinel as above: a refused text must leave -99 in place.
        double value = -99;
        EXPECT_EQ(ombrel::ConvertFloat(c.text, value), c.converts) << '"' << c.text << '"';
        EXPECT_EQ(value, c.converts ? c.value : -99) << '"' << c.text << '"';
    }
}

// ---- Command line ------------------------------------------------------------------------

struct LineCase {
    // The arguments as the user types them. Read puts the program name in front, so the first
    // entry here is the COM number or --port.
    std::vector<const char*> arguments;  // after the program name
    bool bad;
    bool interactive;
    // Only switches collected before reading stops count. A switch whose parameters are missing or
    // wrong adds no letter, whereas a switch without parameters is collected before its trailing
    // characters are found bad.
    std::string letters;  // of the switches that run, in order
};

// Joins the letter of each collected switch in order and keeps its case, so -b, /Z, -B gives "bZB"
// and a run of -A differs from a run of -a.
std::string Letters(const ombrel::CommandLine& line) {
    std::string letters;
    // The prefix (- or /) is not stored, only the letter, so -E and /E give the same string.
    for (const ombrel::Switch& s : line.switches) letters += s.letter;
    return letters;
}

// Taking the vector by value lets Read insert argv[0] without changing the caller's list. Its data
// then serves as argv, with argc counting the inserted name.
ombrel::CommandLine Read(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "ombrel");
    return ombrel::ReadCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

// A missing or non-numeric first argument, "-?", a lone "-", a switch without prefix, an unknown
// letter or a digit makes the line bad. Reading stops at the first bad argument, so "-d" after
// "-Bx" is never collected. T clears interactive and ends reading, which is why "-J" after "-T"
// and "-Bx" after "/t" leave the line good. "-Tx" is bad yet still not interactive.
TEST(ReadCommandLine, SwitchesRunInOrderUpToABadArgument) {
    const LineCase cases[] = {
        {{}, true, true, ""},
        {{"COM3"}, true, true, ""},
        {{"3"}, false, true, ""},
        {{"3x"}, false, true, ""},
        {{"3", "-?"}, true, true, ""},
        {{"3", "-"}, true, true, ""},
        {{"3", "B"}, true, true, ""},
        {{"3", "-J"}, true, true, ""},
        {{"3", "-1"}, true, true, ""},
        // A switch without parameters runs before its third character is found bad.
        {{"3", "-Bx"}, true, true, "B"},
        {{"3", "-b", "/Z", "-Bx", "-d"}, true, true, "bZB"},
        {{"3", "-A"}, true, true, ""},
        {{"3", "-A", "volts"}, true, true, ""},
        {{"3", "-Ax", "5"}, true, true, ""},
        {{"3", "-E", "yes"}, true, true, ""},
        {{"3", "-Ex", "Y"}, true, true, ""},
        {{"3", "-E"}, true, true, ""},
        {{"3", "-W", "1", "2"}, true, true, ""},
        {{"3", "-x", "p.txt", "1", "2", "0.5"}, true, true, ""},
        {{"3", "-T"}, false, false, ""},
        {{"3", "-Q", "-T"}, false, false, "Q"},
        {{"3", "-B", "-T", "-J"}, false, false, "B"},
        {{"3", "/t", "-Bx"}, false, false, ""},
        {{"3", "-Tx"}, true, false, ""},
        {{"3", "-Q", "-G", "-B"}, false, true, "QGB"},
        {{"3", "-e", "-a", "-u", "-U", "-l", "-L", "-g", "-k", "-K"}, false, true, "eauUlLgkK"},
        {{"3", "-c", "-H", "-f", "-S", "-i", "-N", "-p", "-V", "-D", "-q"},
         false,
         true,
         "cHfSiNpVDq"},
    };
    // Each case is read independently. The printed argument vector names the failing case in every
    // message.
    for (const LineCase& c : cases) {
        const ombrel::CommandLine line = Read(c.arguments);
        // PrintToString of the vector of C strings shows the texts, so the case is recognisable in
        // the failure output.
        const std::string what = testing::PrintToString(c.arguments);
        EXPECT_EQ(line.bad, c.bad) << what;
        EXPECT_EQ(line.interactive, c.interactive) << what;
        EXPECT_EQ(Letters(line), c.letters) << what;
    }
}

// The COM number is kept as converted, with no range check at this stage: 0, 300 and -5 are stored
// as they are. The range warning appears only in a whole run (ComNumberZero,
// ComNumberWrapsToEightBits).
TEST(ReadCommandLine, ComNumberIsTakenUnchecked) {
    EXPECT_EQ(Read({"3x"}).comNumber, 3);
    EXPECT_EQ(Read({"0"}).comNumber, 0);
    EXPECT_EQ(Read({"300"}).comNumber, 300);
    EXPECT_EQ(Read({"-5"}).comNumber, -5);
}

TEST(ReadCommandLine, ParametersAreConvertedAndConsumed) {
    // "12.5V" goes through the float conversion and gives 12.5. A consumes exactly one argument,
    // so the following "-a" is read as a switch of its own.
    const ombrel::CommandLine amplitude = Read({"3", "-A", "12.5V", "-a"});
    ASSERT_EQ(Letters(amplitude), "Aa");
    EXPECT_EQ(amplitude.switches[0].values[0], 12.5);

    // Both cases of Y give state 1. The parameter is a single character, as the "yes" case in the
    // table above shows.
    for (const char* on : {"Y", "y"}) {
        const ombrel::CommandLine line = Read({"3", "-E", on});
        ASSERT_EQ(Letters(line), "E");
        EXPECT_EQ(line.switches[0].state, 1);
    }
    // The slash prefix works like the dash, and both cases of N give state 0.
    for (const char* off : {"N", "n"}) {
        const ombrel::CommandLine line = Read({"3", "/E", off});
        ASSERT_EQ(Letters(line), "E");
        EXPECT_EQ(line.switches[0].state, 0);
    }

    // w takes three numbers. Whole numbers are stored in the same double array as fractional ones.
    const ombrel::CommandLine cycle = Read({"3", "-w", "10", "20.5", "0.5"});
    ASSERT_EQ(Letters(cycle), "w");
    EXPECT_EQ(cycle.switches[0].values[0], 10);
    EXPECT_EQ(cycle.switches[0].values[1], 20.5);
    EXPECT_EQ(cycle.switches[0].values[2], 0.5);

    // The file name is any text, a switch-like one included.
    const ombrel::CommandLine protocol =
        Read({"3", "-X", "-odd name.txt", "100", "200", "-10", "1.5", "-T"});
    // X takes a file name and four numbers, and only then does reading go on. The -T after them
    // still takes effect and ends interactive mode.
    ASSERT_EQ(Letters(protocol), "X");
    EXPECT_FALSE(protocol.interactive);
    // fileName is a C string, hence STREQ. Spaces and a leading dash are kept as typed.
    EXPECT_STREQ(protocol.switches[0].fileName, "-odd name.txt");
    EXPECT_EQ(protocol.switches[0].values[0], 100);
    EXPECT_EQ(protocol.switches[0].values[1], 200);
    EXPECT_EQ(protocol.switches[0].values[2], -10);
    EXPECT_EQ(protocol.switches[0].values[3], 1.5);
}

TEST(ReadCommandLine, PortByNameAndTheList) {
    // --port takes the place of the COM number as the first argument. Switches after the name are
    // read as usual, so -u is collected and -T clears interactive.
    const ombrel::CommandLine named = Read({"--port", "/dev/ttyUSB0", "-u", "-T"});
    EXPECT_FALSE(named.bad);
    EXPECT_EQ(named.portName, "/dev/ttyUSB0");
    EXPECT_EQ(Letters(named), "u");
    EXPECT_FALSE(named.interactive);
    // Without a name the line is bad, and refusal carries the message that the user sees.
    const ombrel::CommandLine noName = Read({"--port"});
    EXPECT_TRUE(noName.bad);
    EXPECT_NE(noName.refusal.find("missing the port name"), std::string::npos);
    // An empty name counts as missing too.
    EXPECT_TRUE(Read({"--port", ""}).bad);
    // --port is the first argument or nothing: later it is no switch.
    EXPECT_TRUE(Read({"3", "--port", "COM4"}).bad);

    // --list alone sets list and leaves probe off.
    const ombrel::CommandLine list = Read({"--list"});
    EXPECT_TRUE(list.list && !list.probe && !list.bad);
    // --probe may come after --list. Every further argument is collected into morePorts in order,
    // and --probe is not among them.
    const ombrel::CommandLine probe =
        Read({"--list", "rfc2217://lab-pi:2217", "--probe", "rfc2217://[::1]:7003"});
    EXPECT_TRUE(probe.list && probe.probe && !probe.bad);
    EXPECT_EQ(probe.morePorts,
              (std::vector<std::string>{"rfc2217://lab-pi:2217", "rfc2217://[::1]:7003"}));
    // Any other dash argument after --list makes the line bad, with this exact refusal text naming
    // the argument and the accepted form.
    const ombrel::CommandLine wrong = Read({"--list", "-T"});
    EXPECT_TRUE(wrong.bad);
    EXPECT_EQ(wrong.refusal,
              "--list: unknown option '-T' (--list [--probe] [PORT...], such as rfc2217://HOST:PORT)");
}

// BaseName cuts everything up to the last slash or backslash, then cuts what is left at its first
// dot. "ombrel.v2.exe" gives "ombrel", a dot in a directory name goes with the path, and a
// trailing slash leaves the empty string.
TEST(BaseName, CutsPathAndExtension) {
    EXPECT_EQ(ombrel::BaseName("C:\\tools\\ombrel.exe"), "ombrel");
    EXPECT_EQ(ombrel::BaseName("/usr/local/bin/ombrel"), "ombrel");
    EXPECT_EQ(ombrel::BaseName("./build.dir/ombrel"), "ombrel");
    EXPECT_EQ(ombrel::BaseName("C:\\x.y\\ombrel.v2.exe"), "ombrel");
    EXPECT_EQ(ombrel::BaseName("ombrel"), "ombrel");
    EXPECT_EQ(ombrel::BaseName("dir/"), "");
}

// ---- Whole runs ----------------------------------------------------------------------------

struct Outcome {
    // -1000 lies outside both ranges that RunProgram produces: 0..255 for an exit and minus a
    // signal number for a kill. A run that never started, where RunProgram returns {} because a
    // temp file or the pipe could not be made, therefore stands out.
    int exitCode = -1000;  // as the shell sees it
    std::string output;
    std::string errors;  // standard error
    // One entry per library call that the scripted library recorded in the child, in call order,
    // as the function name followed by its arguments.
    std::vector<std::string> calls;
};

// Set only in the child, just before Run. The atexit handler takes no arguments, so WriteCalls
// finds the file here.
std::FILE* callsFile = nullptr;

// Registered with atexit in the child, so the recorded calls reach the shared temp file when the
// program ends through exit. The parent reads them only after waitpid.
void WriteCalls() {
    for (const std::string& call : fake_telvar::Calls())
        std::fprintf(callsFile, "%s\n", call.c_str());
    std::fflush(callsFile);
}

std::string ReadAll(std::FILE* file) {
    // Parent and child share each temp file's offset through fork and dup2, so after the child's
    // writes the offset sits at the end. Rewinding is needed to read anything at all.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// The compilation date varies; the rest of the usage screen does not.
std::string MaskDate(std::string output) {
    // Only the first marker is masked, and the 11 characters after it are replaced by "<date>",
    // which kUsage expects. Output without the marker is returned unchanged.
    const std::string marker = "compilation date: ";
    const std::size_t at = output.find(marker);
    if (at != std::string::npos) output.replace(at + marker.size(), 11, "<date>");
    return output;
}

// Runs the program in a child with keys from a pipe holding `input` and a scripted
// library prepared by setUp.
Outcome RunProgram(
    std::vector<const char*> arguments, const std::string& input,
    const std::function<void()>& setUp = [] {}) {
    // argv[0] is a Windows-style path, so the usage screen shows what BaseName makes of it,
    // "ombrel", on every platform the test runs on.
    arguments.insert(arguments.begin(), "C:\\tools\\ombrel.exe");
    // The three temp files receive standard output, standard error and the call list. tmpfile
    // removes each one when it is closed.
    std::FILE* output = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    std::FILE* calls = std::tmpfile();
    // keys[0] becomes the child's standard input. keys[1] is the parent's writing end.
    int keys[2];
    // Any failure here returns a default Outcome, whose exitCode of -1000 fails every comparison.
    if (output == nullptr || errors == nullptr || calls == nullptr || pipe(keys) != 0) return {};
    // Flushing every stream before fork keeps buffered test output from being written twice, once
    // by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // SIGALRM then ends the child, and exitCode comes out as minus the signal number.
        alarm(10);  // a run that waits for keys it never gets fails instead of hanging
        // Closing the child's copy of the writing end is what lets the child see end of input once
        // the parent closes its own copy. Otherwise reading the keys would wait forever.
        close(keys[1]);
        dup2(keys[0], STDIN_FILENO);
        dup2(fileno(output), STDOUT_FILENO);
        dup2(fileno(errors), STDERR_FILENO);
        // setUp runs after Reset, so the script it writes holds for the whole run and nothing
        // carries over from an earlier case.
        fake_telvar::Reset();
        setUp();
        // modes is global program state that the forked child inherits. Resetting it gives each
        // run the default modes whatever ran before in the parent.
        ombrel::modes = ombrel::Modes();
        // The child's call list goes to the temp file the parent reads afterwards.
        callsFile = calls;
        std::atexit(WriteCalls);
        ombrel::Run(static_cast<int>(arguments.size()), arguments.data());
    }
    // The parent only writes keys, so it drops its reading end.
    close(keys[0]);
    // The whole input is written before waiting. The inputs in this file are a few hundred bytes
    // at most, far below what a pipe holds, so the write does not wait for the child. Empty input
    // skips the write.
    if (!input.empty() && write(keys[1], input.data(), input.size()) < 0) ADD_FAILURE();
    // This close gives the child end of input right after the scripted keys, which the interactive
    // loop treats as Esc.
    close(keys[1]);
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    // The shell sees the low 8 bits of the exit value, so an exit of -1 reads 255 and -2 reads
    // 254. A killed child gives a negative number instead.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    outcome.output = MaskDate(ReadAll(output));
    outcome.errors = ReadAll(errors);
    const std::string callText = ReadAll(calls);
    // Splits the call list at newlines. WriteCalls ends each call with one, so an empty file gives
    // no calls and every line becomes one entry.
    for (std::size_t start = 0; start < callText.size();) {
        const std::size_t end = callText.find('\n', start);
        outcome.calls.push_back(callText.substr(start, end - start));
        start = end + 1;
    }
    // Closing removes the three temp files.
    std::fclose(output);
    std::fclose(errors);
    std::fclose(calls);
    return outcome;
}

// The usage screen that bad command lines print, with the date masked by MaskDate.
const std::string kUsage =
    "ombrel ver. 1.20, compilation date: <date>\n"
    "\n"
    "Test utility for QUENTA devices\n"
    "\n"
    "Usage: ombrel COMNumber [switches]\n"
    "  switch: { -option, /option }\n"
    "    options:\n"
    "      Q/q:  quiet mode,\n"
    "      G/g:  debug mode, G: additional I/O debug into Debug.txt,\n"
    "      B/b:  get device buffer status,      Z/z: purge communication,\n"
    "      U/u:  get uptime, U: continuous,     K/k: simulate the keypad,\n"
    "      L/l:  get display data, L: whole display at once,\n"
    "      D/d:  get firmware date,             V/v: get firmware version,\n"
    "      P/p:  get product identification,    N/n: get product number,\n"
    "      C/c:  get hardware capabilities,     H/h:  get housekeeping data\n"
    "      F/f:  get RF-generator data,         S/s: get power supply data,\n"
    "      I/i:  get interlock state,\n"
    "      A f:  set RF amplitude,              a:   get RF amplitude,\n"
    "      En b: set RF state,                  e:   get RF state,\n"
    "      W/w f f n: cycle the RF amplitude,\n"
    "      X/x s f f f f: create test protocol, X: pause after each voltage step,\n"
    "      T/t:  terminate the program,         ?: get this help\n"
    "    parameters: n=integer, f=float, b=Boolean (Y/N), s=string\n";

// The help screen that the '?' key prints in the interactive loop.
const std::string kHelp =
    "Press 'b','B' to get device buffer status,   'z','Z' to purge communication,\n"
    "      'u','U' to get uptime, U: continuous,  'k','K' to simulate the keypad,\n"
    "      'l','L' to get display data, L: whole display at once,\n"
    "      'd','D' to get firmware date,          'v','V' to get firmware version,\n"
    "      'p','P' to get product identification, 'n','N' to get product number,\n"
    "      'c','C' to get hardware capabilities,  'h','H' to get housekeeping data,\n"
    "      'f','F' to get RF-generator data,      's','S' to get power supply data,\n"
    "      'i','I' to get interlock state,\n"
    "      'a','A' to get/set RF amplitude,       'e','E' to get/set RF state,\n"
    "      'w','W' to cycle the RF amplitude,\n"
    "      'x','X' to create test protocol, X: pause after each voltage step,\n"
    "      'q','Q' to set quiet mode off/on,\n"
    "      'Esc' to stop,                             '?' to get this help...\n";

// Printed around the connection unless quiet mode is on: kOpened after opening, kClosed at the
// end.
const std::string kOpened = "Communication port opened\n";
// Printed once before the interactive loop, only when quiet mode is off at that point.
const std::string kHint = "Press '?' for help\n";
const std::string kClosed = "Communication port closed\nProgram finished\n";

// The operations' own lines are checked elsewhere.
const std::string kAnyOutput = "<any>";

// One whole run: the gtest name, arguments after argv[0], keys for standard input, setUp run in
// the child after Reset, expected exit status, expected output or kAnyOutput, and expected calls.
struct RunCase {
    const char* name;
    std::vector<const char*> arguments;
    std::string input;
    std::function<void()> setUp;
    int exitCode;
    std::string output;
    std::vector<std::string> calls;
};

// A setUp that leaves the scripted library as Reset made it.
void Plain() {}

// The calls of a run that opens COM 3 and closes without any operation in between.
const std::vector<std::string> kOpenedThenClosed = {"TELVAR_Open 7 3", "TELVAR_Close 7",
                                                    "TELVAR_CloseDebugFile 7"};

// Bad lines exit 255 with only the debug-file close recorded. With -Bx the port is opened and B
// runs before the usage screen. T runs no loop, and each switch's call appears between open and
// close. A failed operation or close gives 1, a failed open 254. Runs without T read keys until
// Esc or end of input.
const RunCase kRuns[] = {
    // Bad command lines: the usage screen, exit code -1, no port opened by Ombrel.
    {"NoArgument", {}, "", Plain, 255, kUsage, {"TELVAR_CloseDebugFile 7"}},
    {"ComNumberNotANumber", {"COM3"}, "", Plain, 255, kUsage, {"TELVAR_CloseDebugFile 7"}},
    {"Question", {"3", "-?"}, "", Plain, 255, kUsage, {"TELVAR_CloseDebugFile 7"}},
    {"AmplitudeMissing", {"3", "-A"}, "", Plain, 255, kUsage, {"TELVAR_CloseDebugFile 7"}},
    {"AmplitudeNotANumber",
     {"3", "-A", "volts"},
     "",
     Plain,
     255,
     kUsage,
     {"TELVAR_CloseDebugFile 7"}},
    {"StateNotOneCharacter",
     {"3", "-E", "yes"},
     "",
     Plain,
     255,
     kUsage,
     {"TELVAR_CloseDebugFile 7"}},
    {"StateSwitchTooLong", {"3", "-Ex", "Y"}, "", Plain, 255, kUsage, {"TELVAR_CloseDebugFile 7"}},
    {"SwitchRunsBeforeItsExtraCharacter",
     {"3", "-Bx"},
     "",
     Plain,
     255,
     kOpened + "Buffer is empty\n" + kUsage,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_CloseDebugFile 7"}},

    // Switch T: no loop.
    {"Terminate", {"3", "-T"}, "", Plain, 0, kOpened + kClosed, kOpenedThenClosed},
    {"QuietTerminate", {"3", "-Q", "-T"}, "", Plain, 0, "", kOpenedThenClosed},
    {"TerminateStopsReading",
     {"3", "-B", "-T", "-J"},
     "",
     Plain,
     0,
     kOpened + "Buffer is empty\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"SetAmplitudeFromTheCommandLine",
     {"3", "-A", "12.5V", "-T"},
     "",
     Plain,
     0,
     kOpened + "RF amplitude set to 12.5V\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Set_Amplitude 7 12.500000", "TELVAR_Close 7",
      "TELVAR_CloseDebugFile 7"}},
    {"SetRFStateOn",
     {"3", "-E", "y", "-t"},
     "",
     Plain,
     0,
     kOpened + "RF state set to on \n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Set_Enable 7 1", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"ReadRFState",
     {"3", "-e", "-T"},
     "",
     Plain,
     0,
     kOpened + "RF state: off\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Get_Enable 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    // Closing goes on after a failed close; the exit status tells that something failed.
    {"CloseFailsButTheRunEndsWell",
     {"3", "-T"},
     "",
     [] {
         // Close fails with status -3. Its error text is printed, yet the closing lines still
         // follow and the exit status is 1.
         fake_telvar::script().status["TELVAR_Close"] = -3;
         fake_telvar::script().errorText = "Error closing the port";
     },
     1,
     kOpened + "Error closing the port\n" + kClosed,
     kOpenedThenClosed},
    // A failed operation, by switch or by key, is reported and the run goes on to its
    // normal end, which gives exit status 1.
    {"FailedSwitchGivesStatusOne",
     {"3", "-a", "-T"},
     "",
     [] { fake_telvar::script().status["TELVAR_Get_Amplitude"] = -11; },
     1,
     kOpened +
         "Error at TELVAR_Get_Amplitude: Error receiving data, I/O Error Message: "
         "Timeout while reading\n" +
         kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Get_Amplitude 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"FailedKeyGivesStatusOne",
     {"3", "-Q"},
     "a\x1b",
     [] { fake_telvar::script().status["TELVAR_Get_Amplitude"] = -11; },
     1,
     "Error at TELVAR_Get_Amplitude: Error receiving data, I/O Error Message: "
     "Timeout while reading\n",
     {"TELVAR_Open 7 3", "TELVAR_Get_Amplitude 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},

    // Modes: debug mode switches quiet mode off at the connection.
    {"QuietThenDebug",
     {"3", "-Q", "-G", "-B"},
     "",
     Plain,
     0,
     "Checking the DLL Version...\nDLL Version: 1.20\nOpening the communication port...\n" +
         kOpened + "Getting the buffer status of the device...\nBuffer of the device is empty\n" +
         kHint + "Closing the communication port...\n" + kClosed,
     {"TELVAR_OpenDebugFile 7 Debug.txt", "TELVAR_Open 7 3", "TELVAR_Buffer_State 7",
      "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"DebugThenQuiet",
     {"3", "-G", "-B", "-Q"},
     "",
     Plain,
     0,
     "Checking the DLL Version...\nDLL Version: 1.20\nOpening the communication port...\n" +
         kOpened +
         "Getting the buffer status of the device...\nBuffer of the device is empty\n"
         "Closing the communication port...\n",
     {"TELVAR_OpenDebugFile 7 Debug.txt", "TELVAR_Open 7 3", "TELVAR_Buffer_State 7",
      "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},

    // Connection.
    {"ComNumberZero",
     {"0"},
     "",
     [] {
         // Open fails for COM 0. The range warning is printed, the open is still tried with 0, and
         // the error text follows with exit 254 and no close calls recorded.
         fake_telvar::script().status["TELVAR_Open"] = -2;
         fake_telvar::script().errorText = "Error opening the port";
     },
     254,
     "Wrong COMNumber specified: 0, allowed range: 1..255\nError opening the port\n",
     {"TELVAR_Open 7 0"}},
    {"ComNumberWrapsToEightBits",
     {"300", "-T"},
     "",
     Plain,
     0,
     "Wrong COMNumber specified: 300, allowed range: 1..255\n" + kOpened + kClosed,
     {"TELVAR_Open 7 44", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"LibraryTooOld",
     {"3"},
     "",
     [] { fake_telvar::script().version = 0x113; },
     255,
     "Wrong DLL Version, expected 1.20, found 1.19\n",
     {}},
    {"NewerLibraryAccepted",
     {"3", "-g", "-T"},
     "",
     [] { fake_telvar::script().version = 0x200; },
     0,
     "Checking the DLL Version...\nDLL Version: 2.00\nOpening the communication port...\n" +
         kOpened + "Closing the communication port...\n" + kClosed,
     kOpenedThenClosed},

    // The interactive loop: the end of the input closes it as Esc does.
    {"EndOfInputCloses", {"3"}, "", Plain, 0, kOpened + kHint + kClosed, kOpenedThenClosed},
    {"EscCloses",
     {"3"},
     "\x1b\x1b"
     "b",
     Plain,
     0,
     kOpened + kHint + kClosed,
     kOpenedThenClosed},
    {"HelpAndKeys",
     {"3"},
     "?bh",
     Plain,
     0,
     kOpened + kHint + kHelp + "Buffer is empty\n" +
         "Housekeeping data:\t12V: 12.002V\t5V: 5.001V\t3V: 3.299V\tCPU: 41.50degC\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_Get_HousekeepingData 7", "TELVAR_Close 7",
      "TELVAR_CloseDebugFile 7"}},
    {"ExtendedKeysDigitsAndTAreIgnored",
     {"3"},
     "\x1b[A\x1b[5;5~\x1bOP\x1b"
     "b"
     "t7T\r",
     Plain,
     0,
     kOpened + kHint + kClosed,
     kOpenedThenClosed},
    // Both cases where the key table lists both; the reads of the live screens too.
    {"EveryKeyCallsItsOperation",
     {"3", "-Q"},
     "bBzZdDvVpPnNcChHfFsSiIaeulL",
     Plain,
     0,
     kAnyOutput,
     [] {
         // Keys map to calls in input order. Each of z and Z calls Purge then Device_Purge, so
         // "zZ" yields four entries. a, e and u read once each, l reads display rows 0 to 7 and L
         // reads the whole display once.
         std::vector<std::string> calls = {"TELVAR_Open 7 3"};
         for (const char* call : {"TELVAR_Buffer_State",
                                  "TELVAR_Buffer_State",
                                  "TELVAR_Purge",
                                  "TELVAR_Device_Purge",
                                  "TELVAR_Purge",
                                  "TELVAR_Device_Purge",
                                  "TELVAR_FW_Date",
                                  "TELVAR_FW_Date",
                                  "TELVAR_FW_Ver",
                                  "TELVAR_FW_Ver",
                                  "TELVAR_Prod_ID",
                                  "TELVAR_Prod_ID",
                                  "TELVAR_Prod_No",
                                  "TELVAR_Prod_No",
                                  "TELVAR_GetHardwareCapability",
                                  "TELVAR_GetHardwareCapability",
                                  "TELVAR_Get_HousekeepingData",
                                  "TELVAR_Get_HousekeepingData",
                                  "TELVAR_Get_RFGData",
                                  "TELVAR_Get_RFGData",
                                  "TELVAR_Get_PowerData",
                                  "TELVAR_Get_PowerData",
                                  "TELVAR_Get_InterlockState",
                                  "TELVAR_Get_InterlockState",
                                  "TELVAR_Get_Amplitude",
                                  "TELVAR_Get_Enable",
                                  "TELVAR_GetUptime"}) {
             // Every call here takes the same single argument that open passed first.
             calls.push_back(std::string(call) + " 7");
         }
         // Eight calls, one per row index from 0 to 7, all from the single 'l' key.
         for (int row = 0; row < 8; ++row) {
             calls.push_back("TELVAR_ReadDisplayRow 7 " + std::to_string(row));
         }
         // The single whole-display read from the 'L' key, after the rows of 'l' and before
         // closing.
         calls.push_back("TELVAR_ReadDisplay 7");
         calls.push_back("TELVAR_Close 7");
         calls.push_back("TELVAR_CloseDebugFile 7");
         return calls;
     }()},
    {"QuietKeys",
     {"3"},
     "Qbq",
     Plain,
     0,
     kOpened + kHint + "Quiet mode is on\nQuiet mode is off\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"QuietAtTheStartHasNoHint",
     {"3", "-q"},
     "q",
     Plain,
     0,
     "Quiet mode is off\n" + kClosed,
     kOpenedThenClosed},
    {"SetAmplitudeKey",
     {"3"},
     "A 99.5 V\n",
     Plain,
     0,
     kOpened + kHint + "Enter the new RF amplitude in V: RF amplitude set to 99.5V\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Set_Amplitude 7 99.500000", "TELVAR_Close 7",
      "TELVAR_CloseDebugFile 7"}},
    {"RFStateKeyOn",
     {"3"},
     "E1\n",
     Plain,
     0,
     kOpened + kHint + "Enter the new RF state (0 for off, 1 for on): RF state set to on \n" +
         kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Set_Enable 7 1", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"RFStateKeyOtherNumberDoesNothing",
     {"3"},
     "E2\ne",
     Plain,
     0,
     kOpened + kHint + "Enter the new RF state (0 for off, 1 for on): RF state: off\n" + kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Get_Enable 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"ReplyNotANumber",
     {"3"},
     "Eon\nb",
     Plain,
     0,
     kOpened + kHint +
         "Enter the new RF state (0 for off, 1 for on): Invalid input: not a number\n"
         "Buffer is empty\n" +
         kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"EmptyReplyIsNotANumber",
     {"3"},
     "W\n",
     Plain,
     0,
     kOpened + kHint + "Enter the minimum RF amplitude in V: Invalid input: not a number\n" +
         kClosed,
     kOpenedThenClosed},
    {"EndOfInputAtAPrompt",
     {"3"},
     "w10\n",
     Plain,
     0,
     kOpened + kHint +
         "Enter the minimum RF amplitude in V: Enter the maximum RF amplitude in V: \n"
         "Invalid input: end of input\n" +
         kClosed,
     kOpenedThenClosed},
    {"FileNameTooLong",
     {"3"},
     "x" + std::string(260, 'f') + "\nb",
     Plain,
     0,
     kOpened + kHint +
         "Enter the filename for the test protocol: "
         "Invalid input: file name longer than 259 characters\nBuffer is empty\n" +
         kClosed,
     {"TELVAR_Open 7 3", "TELVAR_Buffer_State 7", "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}},
    {"FileNameOfTheLongestLengthIsTaken",
     {"3"},
     "X  " + std::string(259, 'f') + " rest\n100\nnone\n",
     Plain,
     0,
     kOpened + kHint +
         "Enter the filename for the test protocol: Enter the minimum RF amplitude in V: "
         "Enter the maximum RF amplitude in V: Invalid input: not a number\n" +
         kClosed,
     kOpenedThenClosed},
    {"NoFileName",
     {"3"},
     "x \n",
     Plain,
     0,
     kOpened + kHint + "Enter the filename for the test protocol: Invalid input: no file name\n" +
         kClosed,
     kOpenedThenClosed},
};

// gtest finds PrintTo by argument-dependent lookup in this namespace, so a failing parameter is
// shown by its case name and not as raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// Each RunCase becomes one test.
class WholeRun : public testing::TestWithParam<RunCase> {};

TEST_P(WholeRun, OutputCallsAndExitCode) {
    const RunCase& c = GetParam();
    // Each case runs in its own forked child, so global state of the program and of the scripted
    // library cannot leak from one case to the next.
    const Outcome outcome = RunProgram(c.arguments, c.input, c.setUp);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // The output check is skipped only for kAnyOutput, where the case checks calls and exit status
    // alone.
    if (c.output != kAnyOutput) {
        EXPECT_EQ(outcome.output, c.output);
    }
    EXPECT_EQ(outcome.calls, c.calls);
}

// Test names come from the name field, so each must be a distinct identifier made of letters and
// digits, which all entries in kRuns are.
INSTANTIATE_TEST_SUITE_P(Ombrel, WholeRun, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// ---- Finding ports and devices -------------------------------------------------------------

TELVAR_PortInfo Port(const char* name, int kind, const char* description) {
    // Zero initialisation leaves every text field not set here empty and every numeric id zero.
    // snprintf truncates a text that is too long to its field and keeps it terminated.
    TELVAR_PortInfo port = {};
    std::snprintf(port.Name, sizeof port.Name, "%s", name);
    std::snprintf(port.Description, sizeof port.Description, "%s", description);
    port.Kind = kind;
    return port;
}

// Ports from the library come first, then the names given on the command line, which appear as
// network ports.
TEST(ListPorts, EveryPortWithWhatIsKnownOfIt) {
    const Outcome outcome = RunProgram({"--list", "rfc2217://lab-pi:2217"}, "", [] {
        // This port has only a location, which comes out as an "at" line.
        TELVAR_PortInfo uart = Port("/dev/ttyS0", TELVAR_PORT_UART, "16550A UART");
        std::snprintf(uart.Location, sizeof uart.Location, "pnp 00:01");
        TELVAR_PortInfo ftdi = Port("/dev/ttyUSB0", TELVAR_PORT_USB, "FT232R USB UART");
        std::snprintf(ftdi.Manufacturer, sizeof ftdi.Manufacturer, "FTDI");
        ftdi.VendorId = 0x0403;
        ftdi.ProductId = 0x6001;
        std::snprintf(ftdi.SerialNumber, sizeof ftdi.SerialNumber, "A10K1234");
        std::snprintf(ftdi.Location, sizeof ftdi.Location, "1-2:1.0");
        std::snprintf(ftdi.ById, sizeof ftdi.ById,
                      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
        std::snprintf(ftdi.ByPath, sizeof ftdi.ByPath,
                      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
        // The scripted port list is returned by the library's listing call.
        fake_telvar::script().ports = {uart, ftdi};
    });
    EXPECT_EQ(outcome.exitCode, 0);
    // With the longest name 21 characters long, the kind starts at column 23 and detail lines are
    // indented 32. Only fields that are set produce output, so the second port gets a line of
    // maker, ids, serial and location, then a line each for its by-id and by-path links.
    EXPECT_EQ(outcome.output,
              "/dev/ttyS0             UART     16550A UART\n"
              "                                at pnp 00:01\n"
              "/dev/ttyUSB0           USB      FT232R USB UART\n"
              "                                FTDI, USB 0403:6001, serial A10K1234, at 1-2:1.0\n"
              "                                /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0\n"
              "                                /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
              "rfc2217://lab-pi:2217  network\n");
    // Listing writes nothing to standard error.
    EXPECT_EQ(outcome.errors, "");
    // No port is opened to list them.
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"TELVAR_ListPorts 0", "TELVAR_ListPorts 2"}));
}

// After Reset the library reports no ports, and none are given on the command line.
TEST(ListPorts, AMachineWithoutPorts) {
    const Outcome outcome = RunProgram({"--list"}, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, "No serial ports found\n");
}

// Builds a probe result for a port with a device, giving the product number, identification text,
// firmware version and date that the detail line prints.
TELVAR_ProbeResult Found(int product, const char* id, unsigned short firmware, const char* date) {
    TELVAR_ProbeResult result = {};
    result.Outcome = TELVAR_PROBE_DEVICE;
    result.ProductNumber = product;
    std::snprintf(result.ProductId, sizeof result.ProductId, "%s", id);
    result.FirmwareVersion = firmware;
    std::snprintf(result.FirmwareDate, sizeof result.FirmwareDate, "%s", date);
    return result;
}

// Builds a probe result without a device. The outcome selects the word that starts the detail
// line, and the reason follows it.
TELVAR_ProbeResult Without(int outcome, int status, const char* reason) {
    TELVAR_ProbeResult result = {};
    result.Outcome = outcome;
    result.Status = status;
    std::snprintf(result.Reason, sizeof result.Reason, "%s", reason);
    return result;
}

// Each detail line starts with the probe's outcome: "no device" or "busy" with the scripted
// reason, a device line for a found device, or "absent" for a name without a scripted result. The
// count of devices found comes last.
TEST(ListPorts, ProbeSaysWhatIsBehindEveryPort) {
    const Outcome outcome =
        RunProgram({"--list", "--probe", "rfc2217://lab-pi:2217", "rfc2217://lab-pi:2218"}, "", [] {
            fake_telvar::Script& s = fake_telvar::script();
            s.ports = {Port("/dev/ttyS0", TELVAR_PORT_UART, "16550A UART"),
                       Port("/dev/ttyUSB0", TELVAR_PORT_USB, "FT232R USB UART")};
            s.probes["/dev/ttyS0"] = Without(
                TELVAR_PROBE_NO_DEVICE, -102,
                "CTS stayed on for 1 s after RTS dropped: a port without modem lines");
            s.probes["/dev/ttyUSB0"] =
                Without(TELVAR_PROBE_BUSY, -2, "/dev/ttyUSB0: in use by another process");
            s.probes["rfc2217://lab-pi:2217"] =
                Found(334380, "QUENTA HV RF generator", 0x0114, "Apr 20 2015");
        });
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output,
              "/dev/ttyS0             UART     16550A UART\n"
              "                                no device: CTS stayed on for 1 s after RTS "
              "dropped: a port without modem lines\n"
              "/dev/ttyUSB0           USB      FT232R USB UART\n"
              "                                busy: /dev/ttyUSB0: in use by another process\n"
              "rfc2217://lab-pi:2217  network\n"
              "                                QUENTA device 334380: QUENTA HV RF generator, "
              "firmware 1.20, Apr 20 2015\n"
              "rfc2217://lab-pi:2218  network\n"
              "                                absent: rfc2217://lab-pi:2218: No such file or "
              "directory\n"
              "1 QUENTA device found\n");
    // Each port probed once, on one of the library's eight slots.
    std::vector<std::string> probes;
    // The set gathers every slot that was used, so a slot reused by several probes is checked
    // once.
    std::set<std::string> slots;
    for (const std::string& call : outcome.calls) {
        // rfind with position 0 only tests for the prefix. The 17 characters of "TELVAR_ProbePort
        // " are followed by the slot, a space, then the port name.
        if (call.rfind("TELVAR_ProbePort ", 0) != 0) continue;
        probes.push_back(call.substr(call.find(' ', 17) + 1));
        slots.insert(call.substr(17, call.find(' ', 17) - 17));
    }
    // The test does not fix the order of probe calls, so the names are sorted before the
    // comparison.
    std::sort(probes.begin(), probes.end());
    EXPECT_EQ(probes, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0",
                                                "rfc2217://lab-pi:2217", "rfc2217://lab-pi:2218"}));
    // Each slot must be a single character no greater than '7'.
    for (const std::string& slot : slots) EXPECT_TRUE(slot.size() == 1 && slot[0] <= '7') << slot;
}

TEST(ListPorts, ProbeWithoutADeviceEndsWithOne) {
    // With no device found the exit status is 1. The name given only on the command line is shown
    // as a network port and, with no scripted result, as absent.
    const Outcome outcome = RunProgram({"--list", "--probe", "/dev/ttyS9"}, "");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.output,
              "/dev/ttyS9    network\n"
              "                       absent: /dev/ttyS9: No such file or directory\n"
              "No QUENTA device found\n");
}

TEST(PortByName, OpensTheNamedPortInPlaceOfTheComNumber) {
    // With --port the named port is opened by name through OpenPort, not through Open with a
    // number, and the run otherwise goes as with a COM number.
    const Outcome opened = RunProgram({"--port", "/dev/ttyUSB0", "-T"}, "");
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_EQ(opened.output, kOpened + kClosed);
    EXPECT_EQ(opened.calls, (std::vector<std::string>{"TELVAR_OpenPort 7 /dev/ttyUSB0",
                                                      "TELVAR_Close 7", "TELVAR_CloseDebugFile 7"}));
    // The port's name begins the lines on standard error.
    const Outcome refused = RunProgram({"--port", "rfc2217://127.0.0.1:1", "-u", "-T"}, "", [] {
        fake_telvar::script().status["TELVAR_OpenPort"] = -2;
        fake_telvar::script().errorText = "Error opening the port";
        fake_telvar::script().osText = "rfc2217://127.0.0.1:1: Connection refused";
    });
    // A failed open exits 254. Standard output holds only the error text, and the -u switch never
    // runs.
    EXPECT_EQ(refused.exitCode, 254);
    EXPECT_EQ(refused.output, "Error opening the port\n");
    EXPECT_EQ(refused.errors,
              "ombrel: rfc2217://127.0.0.1:1: rfc2217://127.0.0.1:1: Connection refused\n");
    // A name the library refuses is named as such.
    const Outcome badName = RunProgram({"--port", "tcp://x:1", "-T"}, "", [] {
        // Status -15 makes the error line explain which port name forms are accepted.
        fake_telvar::script().status["TELVAR_OpenPort"] = -15;
        fake_telvar::script().errorText = "Wrong argument passed to the function";
    });
    EXPECT_EQ(badName.exitCode, 254);
    EXPECT_EQ(badName.errors,
              "ombrel: 'tcp://x:1' is not a port name: COM3, a device path such as /dev/ttyUSB0, "
              "or rfc2217://HOST:PORT\n");
}

TEST(WhyNoDevice, TheLinesAreExplainedOnStandardError) {
    const char* kStuck =
        "CTS stayed on for 1 s after RTS dropped: nothing drives it as a device does; usually a "
        "port without modem lines, a loopback plug or a virtual port";
    // The open gives up: the short report, then why.
    const Outcome open = RunProgram({"1", "-u", "-T"}, "", [kStuck] {
        // A failed open with a handshake text prints the error text on standard output and the
        // handshake text on standard error. The line is prefixed with "ombrel: COM1: ", the port
        // named from the number 1.
        fake_telvar::script().status["TELVAR_Open"] = -102;
        fake_telvar::script().errorText = "Device state could not be set to not ready";
        fake_telvar::script().handshakeText = kStuck;
    });
    EXPECT_EQ(open.exitCode, 254);
    EXPECT_EQ(open.output, "Device state could not be set to not ready\n");
    EXPECT_EQ(open.errors, std::string("ombrel: COM1: ") + kStuck + "\n");
    // A command gives up: the error report as always, then why.
    const Outcome command = RunProgram({"3", "-u", "-T"}, "", [] {
        // A command failing with -100 prints the usual error report, ends with exit status 1, and
        // adds the handshake text on standard error under the name COM3.
        fake_telvar::script().status["TELVAR_GetUptime"] = -100;
        fake_telvar::script().errorText = "Device not connected";
        fake_telvar::script().handshakeText = "DSR off, DCD off: no device holds the lines";
    });
    // The run still closes normally after the failed command, which gives status 1.
    EXPECT_EQ(command.exitCode, 1);
    EXPECT_EQ(command.output, kOpened +
                                  "Error at TELVAR_GetUptime: Device not connected, I/O Error "
                                  "Message: Timeout while reading\n" +
                                  kClosed);
    EXPECT_EQ(command.errors, "ombrel: COM3: DSR off, DCD off: no device holds the lines\n");
    // Any other failure has no such line.
    const Outcome other = RunProgram({"3", "-u", "-T"}, "", [] {
        // With status -11 the handshake text is set but not printed, so standard error stays
        // empty.
        fake_telvar::script().status["TELVAR_GetUptime"] = -11;
        fake_telvar::script().handshakeText = "never shown";
    });
    EXPECT_EQ(other.errors, "");
}

}  // namespace
