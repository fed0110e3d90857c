// A rack: N devices driven at once, one thread per slot, each running uptime
// transactions back to back through the shipped library for a fixed time. Prints the
// aggregate rate against N times the single-port wire limit, and the CPU time per
// transaction of this process and of the simulators (read from /proc by their pids).
//
//   bench_rack SECONDS URL PID [URL PID]...      (up to eight devices)
#include <pthread.h>
#include <telvar/telvar.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

// Slot i opens COM number 31 + i, whose URL comes from the variable TELVAR_COM<31 + i>; for
// example the third device (i = 2) is slot 2, read from TELVAR_COM33.
constexpr unsigned char kFirstCom = 31;

// Adds up the scheduler CPU time of every simulator pid; if any one cannot be read the whole sum
// is -1 rather than a partial total.
std::int64_t SimulatorsCpuNs(const std::vector<std::string>& pids) {
    std::int64_t total = 0;
    for (const std::string& pid : pids) {
        const std::int64_t ns = bench::ProcessCpuNs(pid);
        if (ns < 0) return -1;
        total += ns;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are the program name, SECONDS, then URL and PID pairs, so argc is 2 + 2N: 4
    // for one device, at most 18 for eight, and never odd.
    if (argc < 4 || argc % 2 != 0 || argc > 2 + 2 * 8) {
        std::fprintf(stderr, "usage: %s SECONDS URL PID [URL PID]... (up to eight)\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::vector<std::string> pids;
    const int devices = (argc - 2) / 2;
    for (int i = 0; i < devices; ++i) {
        const std::string variable = "TELVAR_COM" + std::to_string(kFirstCom + i);
        setenv(variable.c_str(), argv[2 + 2 * i], 1);
        pids.push_back(argv[3 + 2 * i]);
    }
    for (int i = 0; i < devices; ++i) {
        const auto slot = static_cast<unsigned short>(i);
        const int opened = TELVAR_Open(slot, static_cast<unsigned char>(kFirstCom + i));
        if (opened != 0) {
            std::fprintf(stderr, "TELVAR_Open on slot %d: %d %s\n", i, opened,
                         TELVAR_ErrorMessage(slot));
            return 1;
        }
    }

    // ready counts the threads that have finished warming up, go starts them all at once, and stop
    // ends their loops; each thread writes only its own entry of counts and failures, and those
    // are read after join, so they need no lock.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> counts(static_cast<std::size_t>(devices), 0);
    std::vector<long> failures(static_cast<std::size_t>(devices), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < devices; ++i) {
        threads.emplace_back([&, i] {
            const auto slot = static_cast<unsigned short>(i);
            unsigned int up = 0;
            unsigned short ms = 0;
            // Warm up: the first calls meet a cold cache.
            for (int w = 0; w < 50; ++w) TELVAR_GetUptime(slot, &up, &ms);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            long n = 0, bad = 0;
            // A relaxed load is enough, because each thread only has to see stop at some point;
            // join makes its counts visible to main.
            while (!stop.load(std::memory_order_relaxed)) {
                if (TELVAR_GetUptime(slot, &up, &ms) != 0) ++bad;
                ++n;
            }
            counts[static_cast<std::size_t>(i)] = n;
            failures[static_cast<std::size_t>(i)] = bad;
        });
    }
    while (ready.load() < devices) std::this_thread::yield();
    // The baselines are taken once every thread has warmed up, so the warm-up calls are not
    // counted in CPU time or rate.
    const std::int64_t cpu0 = bench::CpuNs();
    const std::int64_t sims0 = SimulatorsCpuNs(pids);
    const std::int64_t start = bench::NowNs();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    // The wall time runs until the last thread has joined, which includes the transaction each
    // thread still had in flight when stop was set.
    const double wall = static_cast<double>(bench::NowNs() - start) / 1e9;
    const std::int64_t cpu = bench::CpuNs() - cpu0;
    const std::int64_t sims = SimulatorsCpuNs(pids) - sims0;
    for (int i = 0; i < devices; ++i) TELVAR_Close(static_cast<unsigned short>(i));

    long total = 0, bad = 0;
    for (int i = 0; i < devices; ++i) {
        total += counts[static_cast<std::size_t>(i)];
        bad += failures[static_cast<std::size_t>(i)];
    }
    const double rate = total / wall;
    // One uptime transaction is 14 characters at about 47.74 us each, 668.4 us on the wire, so one
    // port can do at most about 1496 transactions per second.
    const double wireRate = 1e6 / bench::WireUs(bench::kUptimeCharacters);
    const double ratio = rate / (devices * wireRate);
    const double clientUs = total ? cpu / 1000.0 / total : 0;
    const double simUs = total && sims0 >= 0 ? sims / 1000.0 / total : -1;
    std::printf(
        "N=%d: %.1f uptime transactions/s in %.1f s, %d x wire limit %.1f/s: ratio %.3f; "
        "CPU per transaction: library process %.1f us, simulators %.1f us; failures %ld\n",
        devices, rate, wall, devices, wireRate, ratio, clientUs, simUs, bad);
    for (int i = 0; i < devices; ++i) {
        std::printf("  slot %d: %.1f/s\n", i, counts[static_cast<std::size_t>(i)] / wall);
    }
    std::printf(
        "RESULT rack n=%d per_second=%.1f ratio=%.3f client_cpu_us=%.1f sim_cpu_us=%.1f "
        "failures=%ld\n",
        devices, rate, ratio, clientUs, simUs, bad);
    // Only failures inside the measured window decide the exit status; failures during warm-up are
    // ignored.
    return bad == 0 ? 0 : 1;
}
