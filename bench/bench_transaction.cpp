// What one paced uptime transaction costs the library's process: CPU time and wall time
// per transaction, over the two transports a port can have.
//
//   bench_transaction net URL PID COUNT   TELVAR_GetUptime against a paced simulator at
//                                         URL (process PID, whose CPU time is counted too)
//   bench_transaction tty COUNT           the same exchange through COMPort on a
//                                         pseudo-terminal, with the paced device in a child
//                                         process writing each reply byte at its time, as a
//                                         UART hands them over
//
// System calls are counted from outside (tools/bench-cost.sh runs this under strace).
// Only the exported interface is used, so an older libtelvar.so can be measured with
// the same program (LD_LIBRARY_PATH).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telvar/telvar.h>

#include "bench_common.h"
#include "comport.h"
#include "device_model.h"

namespace {

constexpr unsigned char kCom = 41;
constexpr int kWarmUp = 50;

void Report(const char* transport, int count, std::int64_t wallNs, std::int64_t cpuNs,
            double peerCpuUs, int failures) {
    const double perSecond = count / (static_cast<double>(wallNs) / 1e9);
    const double ratio = perSecond * bench::WireUs(bench::kUptimeCharacters) / 1e6;
    const double cpuUs = static_cast<double>(cpuNs) / 1000.0 / count;
    std::printf(
        "%s: %d paced uptime transactions, %.1f/s (%.3f of the wire limit); CPU per "
        "transaction: library's process %.1f us, device %.1f us; failures %d\n",
        transport, count, perSecond, ratio, cpuUs, peerCpuUs, failures);
    std::printf("RESULT %s per_second=%.1f ratio=%.3f cpu_us=%.1f peer_cpu_us=%.1f failures=%d\n",
                transport, perSecond, ratio, cpuUs, peerCpuUs, failures);
}

int OverTheNetwork(const char* url, const std::string& pid, int count) {
    setenv(("TELVAR_COM" + std::to_string(kCom)).c_str(), url, 1);
    const int opened = TELVAR_Open(0, kCom);
    if (opened != 0) {
        std::fprintf(stderr, "TELVAR_Open: %d %s\n", opened, TELVAR_ErrorMessage(0));
        return 1;
    }
    unsigned seconds = 0;
    unsigned short ms = 0;
    for (int i = 0; i < kWarmUp; ++i) TELVAR_GetUptime(0, &seconds, &ms);
    int failures = 0;
    const std::int64_t peer0 = bench::ProcessCpuNs(pid);
    const std::int64_t cpu0 = bench::CpuNs();
    const std::int64_t start = bench::NowNs();
    for (int i = 0; i < count; ++i) {
        if (TELVAR_GetUptime(0, &seconds, &ms) != 0) ++failures;
    }
    const std::int64_t wall = bench::NowNs() - start;
    const std::int64_t cpu = bench::CpuNs() - cpu0;
    const std::int64_t peer = bench::ProcessCpuNs(pid);
    TELVAR_Close(0);
    Report("net", count, wall, cpu, peer0 < 0 ? -1.0 : (peer - peer0) / 1000.0 / count,
           failures);
    return failures == 0 ? 0 : 1;
}

// The device on the master side of the pty: commands in, each reply byte out on its own
// at its time on the line. Ends when the master closes.
[[noreturn]] void Device(int master) {
    quenta_sim::DeviceModel model;
    model.SetPacing(true);
    for (;;) {
        const std::uint64_t now = static_cast<std::uint64_t>(bench::NowNs() / 1000);
        const std::uint64_t due = model.NextOutputUs();
        timespec timeout{};
        if (due != UINT64_MAX && due > now) {
            timeout.tv_sec = static_cast<time_t>((due - now) / 1000000);
            timeout.tv_nsec = static_cast<long>((due - now) % 1000000) * 1000;
        }
        pollfd p{master, POLLIN, 0};
        if (ppoll(&p, 1, due == UINT64_MAX ? nullptr : &timeout, nullptr) < 0) continue;
        const std::uint64_t at = static_cast<std::uint64_t>(bench::NowNs() / 1000);
        if (p.revents & POLLIN) {
            char in[256];
            const ssize_t n = read(master, in, sizeof in);
            if (n <= 0) _exit(0);
            model.HostWrite(in, static_cast<std::size_t>(n), at);
        } else if (p.revents & (POLLHUP | POLLERR)) {
            _exit(0);
        }
        char byte;
        while (model.ReadOutput(&byte, 1, at) == 1) {
            if (write(master, &byte, 1) != 1) _exit(0);
        }
    }
}

int OverATty(int count) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        std::perror("pty");
        return 1;
    }
    const pid_t device = fork();
    if (device == 0) Device(master);
    setenv(("TELVAR_COM" + std::to_string(kCom)).c_str(), name, 1);
    int failures = 0;
    {
        // Its close fails at the lines too; the port goes with the process.
        COMPort port;
        // A pty has no modem lines: the open stops at DTR and RTS, with the port held,
        // and the exchange skips the CTS checks.
        port.Open(kCom);
        if (port.PortHandle == serial_os::kInvalidHandle) {
            std::fprintf(stderr, "cannot open %s\n", name);
            return 1;
        }
        const auto transaction = [&port] {
            char echo = 0;
            char reply[16];
            std::uint32_t length = 11;
            return port.Write('U') && port.Write('\r') && port.Read(echo, true) && echo == 'U' &&
                   port.Read(reply, length, true, true) && length == 11 && reply[10] == '\r';
        };
        for (int i = 0; i < kWarmUp; ++i) transaction();
        const std::int64_t peer0 = bench::ProcessCpuNs(std::to_string(device));
        const std::int64_t cpu0 = bench::CpuNs();
        const std::int64_t start = bench::NowNs();
        for (int i = 0; i < count; ++i) {
            if (!transaction()) ++failures;
        }
        const std::int64_t wall = bench::NowNs() - start;
        const std::int64_t cpu = bench::CpuNs() - cpu0;
        const std::int64_t peer = bench::ProcessCpuNs(std::to_string(device));
        Report("tty", count, wall, cpu, (peer - peer0) / 1000.0 / count, failures);
    }
    close(master);
    kill(device, SIGTERM);
    waitpid(device, nullptr, 0);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "net") == 0) {
        return OverTheNetwork(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (argc == 3 && std::strcmp(argv[1], "tty") == 0) return OverATty(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s net URL PID COUNT | %s tty COUNT\n", argv[0], argv[0]);
    return 2;
}
