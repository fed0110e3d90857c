// Probing with the shipped library, every port at once on slots of their own, over
// RFC 2217 to quenta-sim processes: eight devices with identities of their own, two
// silent ones whose lines look like a device's (each costs the library's whole give-up
// time), one that another client holds (busy) and one where nothing listens (absent).
// The search costs about one give-up time, not the sum of its probes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <telvar/telvar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_processes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kSlots = 8;
constexpr int kDevices = 8;

struct Expected {
    std::string name;
    int outcome;
    int productNumber = 0;
    std::string productId;
    std::string firmwareDate;
};

// A plain TCP client that holds a port of the simulator, as another program would.
class Holder {
  public:
    explicit Holder(const std::string& port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        connected_ = fd_ >= 0 &&
                     connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Holder() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return connected_; }
    // The server has not closed the connection.
    bool StillHeld() const {
        char byte;
        const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

struct Probed {
    TELVAR_ProbeResult result{};
    int call = -1;
    double seconds = 0;
};

TEST(ProbeManyPorts, AllAtOnceInAboutTheTimeOfTheSlowest) {
    std::vector<std::unique_ptr<peers::QuentaSim>> sims;
    std::vector<Expected> expected;
    // The silent ones first, so that their give-up times start together.
    for (int i = 0; i < 2; ++i) {
        sims.push_back(std::make_unique<peers::QuentaSim>(
            QUENTA_SIM, std::vector<std::string>{"--fault", "*:no-answer"}));
        expected.push_back({sims.back()->Url(), TELVAR_PROBE_NO_ANSWER, 0, "", ""});
    }
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = "Rack unit " + std::to_string(i);
        const std::string date = "Feb 0" + std::to_string(i + 1) + " 2026";
        sims.push_back(std::make_unique<peers::QuentaSim>(
            QUENTA_SIM,
            std::vector<std::string>{"--seed", std::to_string(300 + i), "--product-number",
                                     std::to_string(9000 + i), "--product-id", id,
                                     "--firmware-date", date}));
        expected.push_back({sims.back()->Url(), TELVAR_PROBE_DEVICE, 9000 + i, id, date});
    }
    sims.push_back(std::make_unique<peers::QuentaSim>(QUENTA_SIM));
    Holder holder(sims.back()->Port());
    ASSERT_TRUE(holder.Connected());
    expected.push_back({sims.back()->Url(), TELVAR_PROBE_BUSY, 0, "", ""});
    expected.push_back({peers::LoopbackUrl(std::to_string(peers::FreeLoopbackPort())),
                        TELVAR_PROBE_ABSENT, 0, "", ""});
    for (const auto& sim : sims) ASSERT_FALSE(sim->Url().empty()) << sim->Log();

    std::vector<Probed> probed(expected.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        workers.emplace_back([&, slot] {
            for (std::size_t i = next++; i < expected.size(); i = next++) {
                const Clock::time_point began = Clock::now();
                probed[i].call =
                    TELVAR_ProbePort(slot, expected[i].name.c_str(), &probed[i].result);
                probed[i].seconds = std::chrono::duration<double>(Clock::now() - began).count();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    double sum = 0;
    double slowest = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const TELVAR_ProbeResult& r = probed[i].result;
        SCOPED_TRACE(e.name + ": " + r.Reason);
        EXPECT_EQ(probed[i].call, 0);
        EXPECT_EQ(r.Outcome, e.outcome);
        if (e.outcome == TELVAR_PROBE_DEVICE) {
            EXPECT_EQ(r.ProductNumber, e.productNumber);
            EXPECT_EQ(r.ProductId, e.productId);
            EXPECT_EQ(r.FirmwareDate, e.firmwareDate);
            EXPECT_EQ(r.FirmwareVersion, 0x0114);
        } else {
            EXPECT_NE(r.Reason[0], '\0');
        }
        sum += probed[i].seconds;
        slowest = std::max(slowest, probed[i].seconds);
    }
    EXPECT_NE(std::string(probed[kDevices + 2].result.Reason).find("in use by another"),
              std::string::npos);
    EXPECT_TRUE(holder.StillHeld()) << "the busy port was left alone";
    // Two give-up times run side by side: the whole search costs about one of them. The
    // margins are wide (a loaded machine), but far from the sum.
    std::printf("probes: %zu ports, %.1f s in all, %.1f s the slowest, %.1f s their sum\n",
                expected.size(), total, slowest, sum);
    EXPECT_GT(slowest, 5.0) << "a silent device costs the give-up time";
    EXPECT_LT(total, slowest * 1.3 + 2.0);
    EXPECT_LT(total, sum * 0.7);
}

}  // namespace
