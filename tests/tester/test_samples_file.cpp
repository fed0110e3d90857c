#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ombrel_device_fixture.h"
#include "protocol.h"
#include "samples_file.h"
#include "scripted_device.h"
#include "written_file.h"

#ifdef _WIN32
#include <direct.h>
#define MakeDirectory(path) _mkdir(path)
#define RemoveDirectory(path) _rmdir(path)
#else
#include <unistd.h>
#define MakeDirectory(path) mkdir(path, 0700)
#define RemoveDirectory(path) rmdir(path)
#endif

namespace {

// Fixed readings whatever the amplitude, so every sample row is known to the digit;
// the amplitude clamps at 40.0 V, so a target and its confirmation can differ.
bool Answer(const std::string& command, std::string& reply, int& tenths) {
    char text[64];
    switch (command[0]) {
        case 'N': reply = "N000004D2"; break;
        case 'P': reply = "PQUENTA test device"; break;
        case 'V': reply = "V0114"; break;
        case 'D': reply = "DApr 20 2015"; break;
        case 'W': reply = "W0000019001388"; break;
        case 'H': reply = "H2EE0138809C4739F"; break;
        case 'I': reply = "IY"; break;
        case 'U': reply = "U00000E1080"; break;
        case 'B': reply = command.size() > 1 ? command : "BN"; break;
        case 'A':
            if (command.size() > 1) {
                tenths = static_cast<int>(std::stol(command.substr(1), nullptr, 16));
                if (tenths > 400) tenths = 400;
            }
            std::snprintf(text, sizeof text, "A%04X", static_cast<unsigned>(tenths));
            reply = text;
            break;
        // 1.234 V, 0.567 V, 23.456 V, 13560001 Hz, 30.00 and 35.50 degrees Celsius
        case 'G': reply = "G0004D2000237" "05BA0" "00CEE8C1" "766B" "7891"; break;
        // -1.000 V, -0.002 A, 25.00 degrees Celsius
        case 'S': reply = "SFFC18" "FFFE" "7477"; break;
        default: return false;
    }
    reply += "\r";
    return true;
}

using written_file::Lines;
using written_file::ReadFile;

class SamplesFileTest : public OmbrelDeviceTest {
  protected:
    fake_serial::Peer& Device() override { return device; }

    void SetUp() override {
        device.SetHandler([this](const std::string& command, std::string& reply) {
            return Answer(command, reply, tenths);
        });
        path = ::testing::TempDir() + "ombrel_samples_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        samples = ombrel::SamplesFile::NameFor(path.c_str());
        OmbrelDeviceTest::SetUp();
    }

    void TearDown() override {
        std::remove(path.c_str());
        std::remove(samples.c_str());
        OmbrelDeviceTest::TearDown();
    }

    std::string Create(double start, double end, double step, double duration) {
        return Console([&] {
            ombrel::CreateTestProtocol(path.c_str(), start, end, step, duration, false);
        });
    }

    ScriptedDevice device;
    int tenths = 50;
    std::string path;
    std::string samples;
};

TEST_F(SamplesFileTest, OneRowPerSampleWithStepTargetAndSettling) {
    // Steps 39.0 and 40.5 V (confirmed 40.0), 4 s each: 9 samples per step, counted from
    // 5 s in the first step (none) and from 3 s in the second (3.0, 3.5 and 4.0 s).
    Create(39, 41, 1.5, 4);
    const std::vector<std::string> lines = Lines(ReadFile(samples));
    ASSERT_EQ(lines.size(), 1u + 9 + 9);
    EXPECT_EQ(lines[0] + "\n", ombrel::SamplesFile::kHeader);
    const std::string values = ",1.234,0.567,23.456,13560001,30.00,35.50,-1.000,-0.002,25.00";
    long first = 0;
    for (int i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        const int step = i / 9 + 1;
        const bool counted = step == 2 && i % 9 >= 6;
        std::istringstream row(lines[1 + i]);
        long time = 0;
        char comma = 0;
        row >> time >> comma;
        if (i == 0) first = time;
        // Samples lie 500 ms apart within a step; a new step starts after the set.
        if (step == 1) {
            EXPECT_EQ(time, first + 500 * i);
        }
        std::string rest;
        std::getline(row, rest);
        EXPECT_EQ(rest, std::to_string(step) + (step == 1 ? ",39.0000,39.0," : ",40.5000,40.0,") +
                            (counted ? "1" : "0") + values);
    }
    // The protocol itself has its two rows as ever.
    EXPECT_NE(ReadFile(path).find("\n0040.0V\t0001.2340V \261 0.00mV"), std::string::npos);
}

TEST_F(SamplesFileTest, SamplesFileThatCannotBeCreatedLeavesTheProtocolWhole) {
    // A directory in the way of the samples file.
    ASSERT_EQ(MakeDirectory(samples.c_str()), 0);
    ::testing::internal::CaptureStderr();
    const std::string out = Create(1, 1, 1, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    RemoveDirectory(samples.c_str());
    EXPECT_NE(out.find("Test protocol finished\n"), std::string::npos) << out;
    EXPECT_NE(ReadFile(path).find("\nTest protocol finished\n"), std::string::npos);
    EXPECT_EQ(err, "ombrel: cannot create the samples file " + samples +
                       "; the protocol goes on without it\n");
}

TEST_F(SamplesFileTest, ARunWithoutAProtocolFileWritesNoSamples) {
    std::remove(samples.c_str());
    bool ok = false;
    Console([&] { ok = ombrel::RunTestProtocol(nullptr, 1, 1, 1, 0, false); });
    EXPECT_TRUE(ok);
    std::ifstream in(samples);
    EXPECT_FALSE(in.good());
}

}  // namespace
