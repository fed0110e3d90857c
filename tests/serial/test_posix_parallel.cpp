// The POSIX backend's tty table under threads: eight threads open, use and close ports
// of their own (pseudo-terminals) at the same time, over and over. Every open must get
// an entry of its own, and every handle must lead to its own port: bytes the device
// side sends reach the thread that owns the port, and no other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial_os.h"
#include "side_by_side_failures.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCycles = 150;
constexpr unsigned kFirstCom = 211;
// A total time-out, so that a lost byte fails the test instead of hanging it.
constexpr serial_os::Timeouts kBounded = {0, 0, 2000, 0, 0};

struct Pty {
    int master = -1;
    std::string path;
};

Pty MakePty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return pty;
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) == 0) pty.path = name;
    return pty;
}

std::string PortPath(unsigned com) {
    return "\\\\.\\COM" + std::to_string(com);
}

// One cycle on the thread's own port; empty when all went right.
std::string Cycle(const Pty& pty, unsigned com, int cycle) {
    const serial_os::Handle port = serial_os::OpenPort(PortPath(com).c_str());
    if (port == serial_os::kInvalidHandle) return "open failed";
    std::string wrong;
    serial_os::LineSettings settings;
    if (!serial_os::GetLineSettings(port, settings) ||
        !serial_os::SetLineSettings(port, settings) ||  // raw mode
        !serial_os::SetTimeouts(port, kBounded)) {
        wrong = "setting up the port failed";
    }
    const std::string token = "port " + std::to_string(com) + " cycle " + std::to_string(cycle);
    if (wrong.empty() &&
        write(pty.master, token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
        wrong = "the device side could not send";
    }
    if (wrong.empty()) {
        char got[64] = {};
        std::uint32_t n = 0;
        if (!serial_os::ReadPort(port, got, static_cast<std::uint32_t>(token.size()), n) ||
            std::string(got, n) != token) {
            wrong = "read '" + std::string(got, n) + "' instead of '" + token + "'";
        }
    }
    if (!serial_os::ClosePort(port) && wrong.empty()) wrong = "close failed";
    return wrong;
}

TEST(PosixParallel, OpensAndClosesOnEightThreadsKeepTheirPortsApart) {
    std::vector<Pty> ptys;
    for (int t = 0; t < kThreads; ++t) {
        ptys.push_back(MakePty());
        ASSERT_FALSE(ptys.back().path.empty());
        // Before any thread starts: the backend reads these while opening.
        setenv(("TELVAR_COM" + std::to_string(kFirstCom + t)).c_str(), ptys.back().path.c_str(), 1);
    }
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int cycle = 0; cycle < kCycles && wrong[t].empty(); ++cycle) {
                const std::string what = Cycle(ptys[t], kFirstCom + t, cycle);
                if (!what.empty()) wrong[t] = "cycle " + std::to_string(cycle) + ": " + what;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], "") << "COM" << kFirstCom + t;
        unsetenv(("TELVAR_COM" + std::to_string(kFirstCom + t)).c_str());
        close(ptys[t].master);
    }
}

// Two ptys failing side by side, each thread on its own: one whose device side is gone
// fails every call the system answers with EIO, one that is there fails the modem-line
// calls a pty has no lines for. Each failure comes back to its own caller, named by its
// own pty, and each port keeps its own; two opens fail at the same time, each its way.
TEST(PosixParallel, PtysFailingSideBySideEachGetTheirOwnReasons) {
    Pty there = MakePty(), gone = MakePty();
    ASSERT_FALSE(there.path.empty());
    ASSERT_FALSE(gone.path.empty());
    std::vector<side_by_side::Port> ports(2);
    for (int i = 0; i < 2; ++i) {
        side_by_side::Port& port = ports[i];
        port.target = i == 0 ? there.path : gone.path;
        port.handle = serial_os::OpenPort(port.target.c_str());
        ASSERT_NE(port.handle, serial_os::kInvalidHandle) << port.target;
        serial_os::LineSettings settings;
        ASSERT_TRUE(serial_os::GetLineSettings(port.handle, settings));
        ASSERT_TRUE(serial_os::SetLineSettings(port.handle, settings));  // raw mode
    }
    close(gone.master);
    const std::string noLines = std::strerror(ENOTTY), hungUp = std::strerror(EIO);
    ports[0].failing = {"EscapeFunction", "GetModemStatus"};
    ports[0].reason = [noLines](const std::string&) { return noLines; };
    ports[0].openName = ports[0].openTarget = "/dev/null";
    ports[0].openReason = "not a terminal device";
    ports[1].failing = {"GetLineSettings", "SetLineSettings", "PurgePort", "EscapeFunction",
                        "GetModemStatus",  "WritePort",       "WaitEvent"};
    ports[1].reason = [hungUp](const std::string&) { return hungUp; };
    ports[1].openName = ports[1].openTarget = "/dev/telvar-no-such-port";
    ports[1].openReason = std::strerror(ENOENT);

    const std::vector<std::string> wrong = side_by_side::Run(ports, 200);
    EXPECT_EQ(wrong[0], "") << there.path;
    EXPECT_EQ(wrong[1], "") << gone.path;
    for (const side_by_side::Port& port : ports) serial_os::ClosePort(port.handle);
    close(there.master);
}

}  // namespace
