// Who else uses a port, on pseudo-terminals and this machine's consoles: another process
// that has the tty open (without any lock), the kernel's console; and a probe through the
// library that leaves such a port exactly as it was, its settings untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <telvar/telvar.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "port_users.h"

namespace {

// A pty pair; the slave's path is what a probe is given.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
            ptsname_r(master_, name, sizeof name) == 0) {
            path_ = name;
        }
    }
    ~Pty() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    const std::string& Path() const { return path_; }

    // Another process opens the slave, as a terminal program does: no lock, no
    // exclusive mode. Returns once it holds it.
    bool HeldByAnotherProcess() {
        int ready[2];
        if (pipe(ready) != 0) return false;
        holder_ = fork();
        if (holder_ == 0) {
            const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY);
            const char ok = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 'n';
        const bool held = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
        return held;
    }

  private:
    int master_ = -1;
    pid_t holder_ = -1;
    std::string path_;
};

TEST(PortUsers, AnotherProcessWithTheTtyOpen) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    char why[256] = {};
    EXPECT_FALSE(serial_os::InUseElsewhere(pty.Path().c_str(), why, sizeof why));
    ASSERT_TRUE(pty.HeldByAnotherProcess());
    ASSERT_TRUE(serial_os::InUseElsewhere(pty.Path().c_str(), why, sizeof why));
    EXPECT_NE(std::string(why).find("in use by another process ("), std::string::npos) << why;
    // This process's own opens are no one else's.
    const int own = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(own, 0);
    if (own >= 0) close(own);
}

TEST(PortUsers, NamesItCannotTellAbout) {
    char why[64] = {};
    for (const char* name : {"rfc2217://127.0.0.1:7003", "/dev/ttyQUENTA-missing", "/tmp", ""}) {
        EXPECT_FALSE(serial_os::InUseElsewhere(name, why, sizeof why)) << name;
    }
    EXPECT_FALSE(serial_os::InUseElsewhere(nullptr, why, sizeof why));
}

// The kernel's console, where this machine has one on a tty of its own.
TEST(PortUsers, TheSystemConsole) {
    std::ifstream active("/sys/class/tty/console/active");
    std::string name;
    while (active >> name) {
        const std::string path = "/dev/" + name;
        if (name.rfind("tty", 0) != 0 || access(path.c_str(), F_OK) != 0) continue;
        char why[128] = {};
        EXPECT_TRUE(serial_os::InUseElsewhere(path.c_str(), why, sizeof why)) << path;
        EXPECT_STREQ(why, "the system console (the kernel writes its messages there)");
        return;
    }
    GTEST_SKIP() << "no console on a tty of its own here";
}

// A probe opens nothing that another process holds: the port's settings stay as they
// were, and the probe says who holds it.
TEST(PortUsers, AProbeLeavesAHeldPortAlone) {
    Pty pty;
    ASSERT_TRUE(pty.HeldByAnotherProcess());
    const int look = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(look, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(look, &before), 0);
    TELVAR_ProbeResult result;
    ASSERT_EQ(TELVAR_ProbePort(3, pty.Path().c_str(), &result), 0);
    EXPECT_EQ(result.Outcome, TELVAR_PROBE_BUSY);
    EXPECT_EQ(result.Status, -2);
    EXPECT_NE(std::string(result.Reason).find(pty.Path() + ": in use by another process ("),
              std::string::npos)
        << result.Reason;
    termios after{};
    ASSERT_EQ(tcgetattr(look, &after), 0);
    close(look);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the settings were changed";
    EXPECT_EQ(TELVAR_IO_State(3), 1) << "the slot's port never opened";
}

// A probe leaves no port open, not even one whose lines cannot be cleared (a pty).
TEST(PortUsers, AProbeOfAPtyLetsGoOfIt) {
    Pty pty;
    TELVAR_ProbeResult result;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TELVAR_ProbePort(6, pty.Path().c_str(), &result), 0) << "round " << round;
        EXPECT_EQ(result.Outcome, TELVAR_PROBE_NO_DEVICE);
        EXPECT_NE(std::string(result.Reason).find(pty.Path()), std::string::npos)
            << result.Reason;
    }
    const int again = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(again, 0);
    EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0) << "the probe still holds the pty";
    close(again);
}

// The library opens a tty by its path, and COM<n> as TELVAR_Open(n) does. A pty has no
// modem lines: the open reaches the tty and stops at its lines (I/O state 10), and the
// slot cannot close it either (clearing the lines fails too), so each name has its own.
TEST(PortUsers, TheLibraryOpensATtyByItsPathAndCOMnAsTelvarOpenDoes) {
    Pty byPath;
    Pty byNumber;
    ASSERT_FALSE(byPath.Path().empty() || byNumber.Path().empty());
    setenv("TELVAR_COM202", byNumber.Path().c_str(), 1);
    const struct {
        unsigned short slot;
        std::string name;
        std::string tty;
    } cases[] = {{4, byPath.Path(), byPath.Path()}, {5, "COM202", byNumber.Path()}};
    for (const auto& c : cases) {
        EXPECT_EQ(TELVAR_OpenPort(c.slot, c.name.c_str()), -2) << c.name;
        EXPECT_EQ(TELVAR_IO_State(c.slot), 10) << c.name;
        EXPECT_NE(std::string(TELVAR_OS_ErrorMessage(c.slot)).find(c.tty), std::string::npos)
            << TELVAR_OS_ErrorMessage(c.slot);
    }
    unsetenv("TELVAR_COM202");
}

}  // namespace
