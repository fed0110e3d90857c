// Many opens of a fresh connection, each followed by one command, against servers that
// report the lines late: quenta-sim holding its acknowledgements and line reports, and
// pyserial's PortManager, which reports only when asked or once a second. A line report
// or reply that predates a purge or an RTS change must never make an open repair twice
// (a second device purge "z") or leave a reply behind for the next command.
#include <gtest/gtest.h>
#include <telvar/telvar.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peer_processes.h"

namespace {

constexpr unsigned short kSlot = 5;
constexpr unsigned char kCom = 11;

struct Tally {
    int opens = 0;
    int failedOpens = 0;
    int doubleRepairs = 0;  // opens that sent the device purge more than once
    int failedCommands = 0;
    std::string firstTrace;  // of the first open that went wrong
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Opens the port `opens` times, each with the uptime command after it, and keeps the
// trace of each open. Every repair sends exactly one "z", so an open that went as it
// should shows one repair in its trace.
Tally OpenRepeatedly(const std::string& url, int opens) {
    Tally tally;
    char trace[] = "/tmp/telvar-stress-trace-XXXXXX";
    const int fd = mkstemp(trace);
    if (fd < 0) return tally;
    close(fd);
    setenv("TELVAR_COM11", url.c_str(), 1);
    for (int i = 0; i < opens; ++i) {
        TELVAR_OpenDebugFile(kSlot, trace);
        const int opened = TELVAR_Open(kSlot, kCom);
        unsigned int seconds = 0;
        unsigned short milliseconds = 0;
        const int command = opened == 0 ? TELVAR_GetUptime(kSlot, &seconds, &milliseconds) : 0;
        TELVAR_Close(kSlot);
        TELVAR_CloseDebugFile(kSlot);
        const std::string text = peers::ReadFile(trace);
        ++tally.opens;
        const bool bad = opened != 0 || command != 0 || Count(text, "Repairing communication") != 1;
        tally.failedOpens += opened != 0;
        tally.failedCommands += command != 0;
        tally.doubleRepairs += Count(text, "Repairing communication") > 1;
        if (bad && tally.firstTrace.empty()) {
            tally.firstTrace = "open " + std::to_string(i) + ": " + std::to_string(opened) +
                               ", command: " + std::to_string(command) + "\n" + text;
        }
    }
    unsetenv("TELVAR_COM11");
    unlink(trace);
    return tally;
}

void ExpectClean(const Tally& tally, int opens) {
    EXPECT_EQ(tally.opens, opens);
    EXPECT_EQ(tally.failedOpens, 0);
    EXPECT_EQ(tally.doubleRepairs, 0);
    EXPECT_EQ(tally.failedCommands, 0);
    EXPECT_TRUE(tally.firstTrace.empty()) << tally.firstTrace;
}

// Each case holds the simulator's acknowledgements and line reports for a random time up
// to its delay while replies go out at once, so late reports land at every step of an
// open: a few hundred microseconds (the time the open's own steps take), a
// millisecond (the line polls' spacing), and a long one with the replies paced.
TEST(OpenStress, QuentaSimWithLateReports) {
    struct Case {
        const char* delayMs;
        bool pace;
        int opens;
    };
    const Case cases[] = {{"0.2", false, 600}, {"1", false, 200}, {"5", true, 60}};
    for (const Case& c : cases) {
        const std::string name =
            std::string("--report-delay ") + c.delayMs + (c.pace ? " --pace" : "");
        SCOPED_TRACE(name);
        std::vector<std::string> options = {"--report-delay", c.delayMs};
        if (c.pace) options.push_back("--pace");
        peers::QuentaSim sim(QUENTA_SIM, options);
        ASSERT_FALSE(sim.Url().empty()) << sim.Log();
        const Tally tally = OpenRepeatedly(sim.Url(), c.opens);
        std::printf("quenta-sim %s: %d opens, %d double repairs\n", name.c_str(), tally.opens,
                    tally.doubleRepairs);
        ExpectClean(tally, c.opens);
    }
}

TEST(OpenStress, PyserialPortManager) {
    constexpr int kOpens = 300;
    peers::PyserialServer server(PYSERIAL_SERVER, kOpens);
    if (server.Url().empty()) GTEST_SKIP() << "pyserial's server did not start:\n" << server.Log();
    const Tally tally = OpenRepeatedly(server.Url(), kOpens);
    std::printf("pyserial PortManager: %d opens, %d double repairs\n", tally.opens,
                tally.doubleRepairs);
    ExpectClean(tally, kOpens);
}

}  // namespace
