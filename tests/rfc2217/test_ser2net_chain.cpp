// ser2net 4 as a second real peer: the library and ombrel talk to a ser2net
// telnet(rfc2217) accepter, whose telnet(rfc2217) connector talks to quenta-sim. Every
// result must equal what the same calls give over a direct connection. Skipped, with
// ser2net's own words, when ser2net is missing or does not start.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peer_processes.h"

namespace {

// Every TELVAR call in EveryCall passes kSlot, and kCom is the COM number given to TELVAR_Open and
// to ombrel. The variable name carries the same number 12, and EveryCall and ProtocolRun point it
// at the URL under test before opening.
constexpr unsigned short kSlot = 6;
constexpr unsigned char kCom = 12;
constexpr char kComVariable[] = "TELVAR_COM12";

// A ser2net configuration with one connection from a loopback port to quenta-sim.
std::string Ser2netConfig(int listenPort, const std::string& simPort) {
    return "%YAML 1.1\n"
           "---\n"
           "connection: &quenta\n"
           "  accepter: telnet(rfc2217),tcp,127.0.0.1," +
           std::to_string(listenPort) +
           "\n"
           "  connector: telnet(rfc2217),tcp,127.0.0.1," +
           simPort +
           "\n"
           "  options:\n"
           "    kickolduser: true\n"
           "    mdns: false\n";
}

// ser2net in the foreground with a generated configuration, in front of a simulator.
class Ser2net {
  public:
    // If mkdtemp fails, dir_, child_ and url_ all stay empty. Log then gives an empty string and
    // SetUp skips the test.
    explicit Ser2net(const std::string& simPort) {
        char dir[] = "/tmp/telvar-ser2net-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        // The port is only free at the moment it is picked, and ser2net must bind it from the
        // configuration written next.
        const int port = peers::FreeLoopbackPort();
        std::ofstream(dir_ + "/ser2net.yaml") << Ser2netConfig(port, simPort);
        // -c and -P keep both the configuration and the pid file inside the temporary directory,
        // so the destructor can remove them.
        child_ = std::make_unique<peers::Child>(std::vector<std::string>{
            SER2NET, "-n", "-d", "-u", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"});
        // The loop polls up to 5000 times with 1 ms sleeps, about 5 s. url_ is set only once
        // something listens on the port. If ser2net exits or never listens, url_ stays empty and
        // SetUp skips with ser2net's log.
        for (int wait = 0; wait < 5000 && child_->Running(); ++wait) {
            if (peers::Listening(port)) {
                url_ = "rfc2217://127.0.0.1:" + std::to_string(port);
                break;
            }
            usleep(1000);
        }
    }
    ~Ser2net() {
        // The child is released before the files it was given are removed.
        child_.reset();
        // The directory exists only if mkdtemp succeeded. rmdir can only remove it once both files
        // are gone.
        if (dir_.empty()) return;
        std::remove((dir_ + "/ser2net.yaml").c_str());
        std::remove((dir_ + "/ser2net.pid").c_str());
        rmdir(dir_.c_str());
    }
    const std::string& Url() const { return url_; }
    // Safe before or without a child: it then yields an empty log.
    std::string Log() const { return child_ ? child_->Log() : std::string(); }

  private:
    std::string dir_;
    std::unique_ptr<peers::Child> child_;
    std::string url_;
};

// The printf format attribute lets the compiler check each Format call's arguments against its
// format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Output longer than 511 characters is cut off, and vsnprintf still ends the buffer with a
    // NUL.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

struct Result {
    std::string call;
    // Holds the formatted outputs, for example "12.5" for the amplitude. Only the status of
    // measurements is kept, because they drift between runs.
    std::string value;  // the call's outputs; empty for those that change with time
    int status;
};

// Every device command once, both purges and the buffer state, between open and close.
// Measurements carry the device's noise and drift, so only their status is compared.
std::vector<Result> EveryCall(const std::string& url) {
    std::vector<Result> results;
    // The 1 overwrites any URL left from an earlier run.
    setenv(kComVariable, url.c_str(), 1);
    auto add = [&](const char* call, int status, const std::string& value = std::string()) {
        results.push_back({call, value, status});
    };
    int status = TELVAR_Open(kSlot, kCom);
    add("TELVAR_Open", status);
    unsigned short version = 0;
    status = TELVAR_FW_Ver(kSlot, &version);
    // The version is written as four uppercase hex digits, for example 0x12 becomes "0012".
    add("TELVAR_FW_Ver", status, Format("%04X", version));
    // One static 8193-byte buffer serves both text calls. add copies it into a std::string before
    // TELVAR_Prod_ID overwrites it.
    static char text[8192 + 1];
    status = TELVAR_FW_Date(kSlot, text);
    add("TELVAR_FW_Date", status, text);
    status = TELVAR_Prod_ID(kSlot, text);
    add("TELVAR_Prod_ID", status, text);
    int number = 0;
    status = TELVAR_Prod_No(kSlot, &number);
    add("TELVAR_Prod_No", status, Format("%d", number));
    double minimum = 0, maximum = 0, supply = 0;
    status = TELVAR_GetHardwareCapability(kSlot, &minimum, &maximum, &supply);
    add("TELVAR_GetHardwareCapability", status, Format("%.1f %.1f %.1f", minimum, maximum, supply));
    // 12.5 is set and then read back into the same variable. Both runs therefore print "12.5"
    // unless a call changes it.
    double amplitude = 12.5;
    status = TELVAR_Set_Amplitude(kSlot, &amplitude);
    add("TELVAR_Set_Amplitude", status, Format("%.1f", amplitude));
    status = TELVAR_Get_Amplitude(kSlot, &amplitude);
    add("TELVAR_Get_Amplitude", status, Format("%.1f", amplitude));
    int enable = 1;
    status = TELVAR_Set_Enable(kSlot, &enable);
    add("TELVAR_Set_Enable", status, Format("%d", enable));
    status = TELVAR_Get_Enable(kSlot, &enable);
    add("TELVAR_Get_Enable", status, Format("%d", enable));
    // Shared scratch space for the measurement calls, whose values are thrown away.
    double v[6] = {};
    int frequency = 0;
    add("TELVAR_Get_HousekeepingData",
        TELVAR_Get_HousekeepingData(kSlot, &v[0], &v[1], &v[2], &v[3]));
    add("TELVAR_Get_RFGData",
        TELVAR_Get_RFGData(kSlot, &v[0], &v[1], &v[2], &frequency, &v[4], &v[5]));
    add("TELVAR_Get_PowerData", TELVAR_Get_PowerData(kSlot, &v[0], &v[1], &v[2]));
    // Starting at -1 makes an output the call never wrote show up as "-1" in both runs alike.
    int closed = -1;
    status = TELVAR_Get_InterlockState(kSlot, &closed);
    add("TELVAR_Get_InterlockState", status, Format("%d", closed));
    // The output is switched off again before the keypad and encoder are simulated.
    enable = 0;
    status = TELVAR_Set_Enable(kSlot, &enable);
    add("TELVAR_Set_Enable", status, Format("%d", enable));
    add("TELVAR_SimulateKeypad", TELVAR_SimulateKeypad(kSlot, 1));
    add("TELVAR_SimulateEncoder", TELVAR_SimulateEncoder(kSlot, 1));
    add("TELVAR_SimulateEncoderButton", TELVAR_SimulateEncoderButton(kSlot));
    static unsigned char display[1024];
    status = TELVAR_ReadDisplay(kSlot, display);
    // All 1024 bytes are compared, including NULs, so trailing zeros count too. The row read below
    // keeps its first 128 bytes.
    add("TELVAR_ReadDisplay", status,
        std::string(reinterpret_cast<const char*>(display), sizeof display));
    status = TELVAR_ReadDisplayRow(kSlot, 0, display);
    add("TELVAR_ReadDisplayRow", status, std::string(reinterpret_cast<const char*>(display), 128));
    unsigned int seconds = 0;
    unsigned short milliseconds = 0;
    add("TELVAR_GetUptime", TELVAR_GetUptime(kSlot, &seconds, &milliseconds));
    add("TELVAR_Purge", TELVAR_Purge(kSlot));
    int purged = -1;
    status = TELVAR_Device_Purge(kSlot, &purged);
    add("TELVAR_Device_Purge", status, Format("%d", purged));
    int empty = -1;
    status = TELVAR_Buffer_State(kSlot, &empty);
    add("TELVAR_Buffer_State", status, Format("%d", empty));
    add("TELVAR_Close", TELVAR_Close(kSlot));
    // The variable is removed so the next EveryCall or ProtocolRun sets its own URL.
    unsetenv(kComVariable);
    return results;
}

class ThroughSer2net : public ::testing::Test {
  protected:
    // A missing ser2net or one that does not listen skips the test. A chained simulator without a
    // port fails it.
    void SetUp() override {
        if (access(SER2NET, X_OK) != 0)
            GTEST_SKIP() << "ser2net is not installed (" << SER2NET << ")";
        ASSERT_FALSE(chainedSim_.Port().empty()) << chainedSim_.Log();
        ser2net_ = std::make_unique<Ser2net>(chainedSim_.Port());
        if (ser2net_->Url().empty()) {
            GTEST_SKIP() << "ser2net (" << SER2NET << ") did not start:\n" << ser2net_->Log();
        }
    }
    // Built with the fixture, so the simulator is running before SetUp reads its port.
    peers::QuentaSim chainedSim_{QUENTA_SIM};
    std::unique_ptr<Ser2net> ser2net_;
};

// The two runs go one after the other on separate simulators. The direct run must succeed call by
// call, and the chained run must match it in both status and value.
TEST_F(ThroughSer2net, EveryCallGivesWhatTheDirectConnectionGives) {
    peers::QuentaSim directSim(QUENTA_SIM);
    ASSERT_FALSE(directSim.Url().empty()) << directSim.Log();
    const std::vector<Result> direct = EveryCall(directSim.Url());
    const std::vector<Result> chained = EveryCall(ser2net_->Url());
    // Each run records the same fixed sequence of calls, so a size difference means one run
    // stopped early.
    ASSERT_EQ(direct.size(), chained.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
        SCOPED_TRACE(direct[i].call);
        EXPECT_EQ(direct[i].status, 0);
        EXPECT_EQ(chained[i].status, direct[i].status);
        EXPECT_EQ(chained[i].value, direct[i].value);
    }
}

// ombrel's protocol file with every digit masked: times and measurements differ from run
// to run, the layout and the texts must not.
std::string Masked(const std::string& text) {
    // Every digit becomes '#', so "0001.0V\t" turns into "####.#V\t".
    std::string masked = text;
    for (char& c : masked) {
        if (c >= '0' && c <= '9') c = '#';
    }
    return masked;
}

// A protocol of two amplitude steps (1 V and 2 V, no settling time), without a
// terminal, started at once and collected when it has ended.
class ProtocolRun {
  public:
    ProtocolRun(const std::string& url, const std::string& path) : path_(path) {
        // The URL is set only around the child's start and removed right after. The next
        // ProtocolRun can then set its own.
        setenv(kComVariable, url.c_str(), 1);
        ombrel_ = std::make_unique<peers::Child>(std::vector<std::string>{
            OMBREL, std::to_string(kCom), "-x", path, "1", "2", "1", "0", "-T"});
        unsetenv(kComVariable);
    }
    ~ProtocolRun() { std::remove(path_.c_str()); }
    void Finish() {
        // Waits up to 60000 sleeps of 1 ms, about 60 s. The log, exit status and file are
        // collected whether or not ombrel has ended.
        for (int wait = 0; wait < 60000 && ombrel_->Running(); ++wait) usleep(1000);
        output = ombrel_->Log();
        exitStatus = ombrel_->ExitStatus();
        protocol = peers::ReadFile(path_);
    }

    std::string output, protocol;
    // Stays -1 until Finish is called.
    int exitStatus = -1;

  private:
    std::string path_;
    std::unique_ptr<peers::Child> ombrel_;
};

TEST_F(ThroughSer2net, OmbrelProtocolMatchesTheDirectConnection) {
    peers::QuentaSim directSim(QUENTA_SIM);
    ASSERT_FALSE(directSim.Url().empty()) << directSim.Log();
    // The process id in the file names keeps parallel test processes from sharing files.
    const std::string base = "/tmp/telvar-ser2net-protocol-" + std::to_string(getpid());
    // Both at once: each protocol takes seconds on its fixed sampling schedule.
    ProtocolRun direct(directSim.Url(), base + "-direct.txt");
    ProtocolRun chained(ser2net_->Url(), base + "-chained.txt");
    direct.Finish();
    chained.Finish();
    // A failed direct run would make the comparisons meaningless, so it stops the test.
    ASSERT_NE(direct.output.find("Test protocol finished"), std::string::npos) << direct.output;
    EXPECT_EQ(chained.exitStatus, 0) << chained.output;
    EXPECT_NE(chained.output.find("Test protocol finished"), std::string::npos) << chained.output;
    // Before masking, these checks confirm that rows for 1 V and 2 V really exist.
    EXPECT_NE(chained.protocol.find("\n0001.0V\t"), std::string::npos) << chained.protocol;
    EXPECT_NE(chained.protocol.find("\n0002.0V\t"), std::string::npos) << chained.protocol;
    EXPECT_EQ(Masked(chained.protocol), Masked(direct.protocol));
    EXPECT_EQ(Masked(chained.output), Masked(direct.output));
}

}  // namespace
