// The whole library over the network: libtelvar.so through its exported functions,
// TELVAR_COM<n> pointing at a quenta-sim process, commands and both purges, and the
// simulator killed in the middle of a session.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer_processes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kSlot = 3;
constexpr unsigned char kCom = 9;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class OverQuentaSim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(sim_.Url().empty()) << "quenta-sim did not start";
        setenv("TELVAR_COM9", sim_.Url().c_str(), 1);
    }
    void TearDown() override {
        TELVAR_Close(kSlot);
        unsetenv("TELVAR_COM9");
    }
    peers::QuentaSim sim_{QUENTA_SIM};
};

TEST_F(OverQuentaSim, CommandsAndBothPurges) {
    ASSERT_EQ(TELVAR_Version(), 0x0114);
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0) << TELVAR_ErrorMessage(kSlot);

    unsigned short version = 0;
    EXPECT_EQ(TELVAR_FW_Ver(kSlot, &version), 0);
    EXPECT_NE(version, 0);
    static char identification[8192];
    EXPECT_EQ(TELVAR_Prod_ID(kSlot, identification), 0);
    EXPECT_GT(std::string(identification).size(), 0u);

    double minimum = 0, maximum = 0, supply = 0;
    ASSERT_EQ(TELVAR_GetHardwareCapability(kSlot, &minimum, &maximum, &supply), 0);
    ASSERT_LT(minimum, maximum);
    double amplitude = std::round((minimum + maximum) / 2);
    const double wanted = amplitude;
    ASSERT_EQ(TELVAR_Set_Amplitude(kSlot, &amplitude), 0);
    double readBack = -1;
    ASSERT_EQ(TELVAR_Get_Amplitude(kSlot, &readBack), 0);
    EXPECT_NEAR(readBack, wanted, 0.05);

    // The host purge drops RTS and waits for CTS to follow, over the network.
    EXPECT_EQ(TELVAR_Purge(kSlot), 0) << TELVAR_ErrorMessage(kSlot);
    int purged = -1, empty = -1;
    EXPECT_EQ(TELVAR_Device_Purge(kSlot, &purged), 0);
    EXPECT_EQ(purged, 1);
    EXPECT_EQ(TELVAR_Buffer_State(kSlot, &empty), 0);
    EXPECT_EQ(empty, 1);
    unsigned int seconds = 0;
    unsigned short milliseconds = 0;
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &milliseconds), 0);

    EXPECT_EQ(TELVAR_Close(kSlot), 0);
    EXPECT_EQ(TELVAR_Close(kSlot), -3);
    // The simulator takes the next client once the first has gone.
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0) << TELVAR_ErrorMessage(kSlot);
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &readBack), 0);
    EXPECT_EQ(TELVAR_Close(kSlot), 0);
}

TEST_F(OverQuentaSim, KilledSimulatorGivesFailuresNotHangs) {
    ASSERT_EQ(TELVAR_Open(kSlot, kCom), 0) << TELVAR_ErrorMessage(kSlot);
    double amplitude = 0;
    ASSERT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), 0);

    sim_.Kill();
    const auto start = Clock::now();
    // The status lines cannot be read, and every repair fails to raise DTR; the
    // device purge of the last repair found the lines unreadable.
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), -5);
    EXPECT_EQ(TELVAR_State(kSlot), -5);
    EXPECT_EQ(TELVAR_IO_State(kSlot), 11);
    EXPECT_EQ(TELVAR_Purge(kSlot), -5);
    int purged = -1;
    EXPECT_EQ(TELVAR_Device_Purge(kSlot, &purged), -6);
    EXPECT_EQ(purged, -1);
    // Closing still releases the port, and nothing answers at that address any more.
    EXPECT_EQ(TELVAR_Close(kSlot), 0);
    EXPECT_EQ(TELVAR_Open(kSlot, kCom), -2);
    EXPECT_LT(MsSince(start), 5000);
}

}  // namespace
