// The POSIX backend's tty table under threads: eight threads open, use and close ports
// of their own (pseudo-terminals) at the same time, over and over. Every open must get
// an entry of its own, and every handle must lead to its own port: bytes the device
// side sends reach the thread that owns the port, and no other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "port_errors.h"
#include "serial_os.h"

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

// The seam's error details, noted and taken by threads on ports of their own: each
// thread gets back its own port's target and reason, never another's.
TEST(PosixParallel, ErrorDetailsOfDifferentPortsStayApart) {
    namespace errors = serial_os::port_errors;
    constexpr int kRounds = 2000;
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = PortPath(300 + t);
            const std::string target = "/dev/port" + std::to_string(t);
            // Handles no real port has, one per thread.
            const serial_os::Handle port = 100000 + t;
            for (int round = 0; round < kRounds && wrong[t].empty(); ++round) {
                const std::string reason =
                    "reason " + std::to_string(t) + "." + std::to_string(round);
                serial_os::ErrorDetail detail;
                if (round % 2 == 0) {
                    errors::Opening(path.c_str());
                    errors::OpenFailed(path.c_str(), target.c_str(), reason.c_str());
                    if (!serial_os::LastError(path.c_str(), detail) || target != detail.target ||
                        reason != detail.reason) {
                        wrong[t] = "open failure of round " + std::to_string(round) + " read '" +
                                   detail.target + ": " + detail.reason + "'";
                    }
                    continue;
                }
                errors::Opening(path.c_str());
                errors::Opened(path.c_str(), target.c_str(), port);
                errors::Failed(port, reason.c_str());
                if (!serial_os::TakeError(port, detail) || target != detail.target ||
                    reason != detail.reason) {
                    wrong[t] = "failure of round " + std::to_string(round) + " read '" +
                               detail.target + ": " + detail.reason + "'";
                }
                if (serial_os::TakeError(port, detail)) wrong[t] = "a failure taken twice";
                errors::Closed(port);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

// More names than the table has rows: a new name never takes the row of a port that
// is open, so that port's failure still reaches its caller.
TEST(PosixParallel, ErrorDetailsOfOpenPortsSurviveAFullTable) {
    namespace errors = serial_os::port_errors;
    constexpr int kOpen = 64;  // more than the table holds
    for (int i = 0; i < kOpen; ++i) {
        const std::string path = PortPath(400 + i);
        errors::Opening(path.c_str());
        errors::Opened(path.c_str(), ("/dev/open" + std::to_string(i)).c_str(), 200000 + i);
    }
    const std::string other = PortPath(999);
    errors::Opening(other.c_str());
    errors::OpenFailed(other.c_str(), "/dev/other", "no such device");

    errors::Failed(200000, "Input/output error");
    serial_os::ErrorDetail detail;
    ASSERT_TRUE(serial_os::TakeError(200000, detail));
    EXPECT_STREQ(detail.target, "/dev/open0");
    EXPECT_STREQ(detail.reason, "Input/output error");
    for (int i = 0; i < kOpen; ++i) errors::Closed(200000 + i);

    // With the ports closed their rows serve new names again.
    errors::Opening(other.c_str());
    errors::OpenFailed(other.c_str(), "/dev/other", "no such device");
    ASSERT_TRUE(serial_os::LastError(other.c_str(), detail));
    EXPECT_STREQ(detail.reason, "no such device");
}

}  // namespace
