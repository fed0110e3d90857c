// telvar.dll over a network serial port under Wine: TELVAR_COM<n> set by the host
// program at run time, commands to quenta-sim through Winsock, the port held by one
// slot at a time, a refused and a lost connection's reasons. Run by test_wine_telvar_rfc2217.py,
// which starts quenta-sim and passes its address in QUENTA_SIM_URL (and a port where
// nothing listens in QUENTA_REFUSED_URL). LostConnection must run last of those that
// need the server: it has the server stopped.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <telvar/telvar.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class NetworkPort : public ::testing::Test {
  protected:
    void SetUp() override {
        url_ = Variable("QUENTA_SIM_URL");
        if (url_.empty()) GTEST_SKIP() << "QUENTA_SIM_URL not set (run by its pytest file)";
        // Set after the library loaded: the open reads the process's environment.
        ASSERT_TRUE(SetEnvironmentVariableA("TELVAR_COM5", url_.c_str()));
    }
    void TearDown() override {
        TELVAR_Close(2);
        TELVAR_Close(3);
        SetEnvironmentVariableA("TELVAR_COM5", nullptr);
    }
    std::string url_;
};

TEST_F(NetworkPort, CommandsReachTheDevice) {
    ASSERT_EQ(TELVAR_Open(2, 5), 0) << TELVAR_OS_ErrorMessage(2);
    unsigned short version = 0;
    EXPECT_EQ(TELVAR_FW_Ver(2, &version), 0);
    EXPECT_EQ(version, (1 << 8) | 20);
    double amplitude = 12.3;
    EXPECT_EQ(TELVAR_Set_Amplitude(2, &amplitude), 0);
    amplitude = 0;
    EXPECT_EQ(TELVAR_Get_Amplitude(2, &amplitude), 0);
    EXPECT_NEAR(amplitude, 12.3, 1e-9);
    int purged = 0;
    EXPECT_EQ(TELVAR_Device_Purge(2, &purged), 0);
    EXPECT_EQ(TELVAR_Purge(2), 0);
    double v12 = 0, v5 = 0, v3 = 0, cpu = 0;
    EXPECT_EQ(TELVAR_Get_HousekeepingData(2, &v12, &v5, &v3, &cpu), 0);
    EXPECT_LT(std::fabs(v12 - 12.0), 0.5);
    EXPECT_EQ(TELVAR_Close(2), 0);
    // Closed means released: the port opens again at once.
    ASSERT_EQ(TELVAR_Open(2, 5), 0) << TELVAR_OS_ErrorMessage(2);
    EXPECT_EQ(TELVAR_Close(2), 0);
}

TEST_F(NetworkPort, OneSlotAtATime) {
    ASSERT_EQ(TELVAR_Open(2, 5), 0) << TELVAR_OS_ErrorMessage(2);
    EXPECT_NE(TELVAR_Open(3, 5), 0);
    EXPECT_EQ(std::string(TELVAR_OS_ErrorMessage(3)),
              url_ + ": in use by another port of this process");
    unsigned short version = 0;
    EXPECT_EQ(TELVAR_FW_Ver(2, &version), 0) << "the first slot keeps its port";
}

TEST(RefusedPort, SaysWhy) {
    const std::string url = Variable("QUENTA_REFUSED_URL");
    if (url.empty()) GTEST_SKIP() << "QUENTA_REFUSED_URL not set (run by its pytest file)";
    ASSERT_TRUE(SetEnvironmentVariableA("TELVAR_COM6", url.c_str()));
    EXPECT_NE(TELVAR_Open(4, 6), 0);
    EXPECT_EQ(std::string(TELVAR_OS_ErrorMessage(4)), url + ": Connection refused");
    SetEnvironmentVariableA("TELVAR_COM6", nullptr);
}

// The server goes away mid-session (the driver stops it when asked through a file):
// the next command fails and says why, and the port still closes.
TEST_F(NetworkPort, LostConnection) {
    ASSERT_EQ(TELVAR_Open(2, 5), 0) << TELVAR_OS_ErrorMessage(2);
    unsigned short version = 0;
    ASSERT_EQ(TELVAR_FW_Ver(2, &version), 0);
    std::fclose(std::fopen("stop-server", "w"));
    bool stopped = false;
    for (int i = 0; i < 3000 && !stopped; ++i) {
        if (FILE* f = std::fopen("server-stopped", "r")) {
            std::fclose(f);
            stopped = true;
        } else {
            Sleep(10);
        }
    }
    ASSERT_TRUE(stopped) << "the driver did not stop quenta-sim";
    EXPECT_NE(TELVAR_FW_Ver(2, &version), 0);
    EXPECT_EQ(std::string(TELVAR_OS_ErrorMessage(2)).rfind(url_ + ": connection lost (", 0), 0u)
        << TELVAR_OS_ErrorMessage(2);
    EXPECT_EQ(TELVAR_Close(2), 0);
}

// The variable names any device path; one too long for a path fails the open.
TEST(PortVariable, NamesAnotherPathOrFails) {
    ASSERT_TRUE(SetEnvironmentVariableA("TELVAR_COM7", "\\\\.\\COM199"));
    EXPECT_NE(TELVAR_Open(5, 7), 0);
    EXPECT_EQ(std::string(TELVAR_OS_ErrorMessage(5)).rfind("\\\\.\\COM199: ", 0), 0u)
        << TELVAR_OS_ErrorMessage(5);
    ASSERT_TRUE(SetEnvironmentVariableA("TELVAR_COM7", std::string(300, 'x').c_str()));
    EXPECT_NE(TELVAR_Open(5, 7), 0);
    EXPECT_EQ(std::string(TELVAR_OS_ErrorMessage(5)),
              "\\\\.\\COM7: its TELVAR_COM variable is too long");
    SetEnvironmentVariableA("TELVAR_COM7", nullptr);
}

}  // namespace
