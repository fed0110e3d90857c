// Port slots driven from parallel threads. Each slot has its own fake port and its own
// simulated device with an identity and values of its own, so a reply that went to the
// wrong slot, or was torn by another thread's call, shows as a wrong value.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/findings.h"
#include "fake_serial.h"
#include "library_reset.h"
#include "sim_peer.h"

namespace {

// Slots 0 to 7 each get their own thread, port and simulated device.
constexpr unsigned short kSlots = 8;

// Slot 0 maps to port 11 and slot 7 to port 18, so every slot has a port of its own.
unsigned char Com(unsigned short slot) {
    return static_cast<unsigned char>(11 + slot);
}

// Every field is offset by the slot, so each slot's device differs. For slot 3 that gives seed
// 103, 3 to 1300 tenths, 53000 mV, firmware 0x0103, "Jan 04 2020" and product number 0x00051A03.
quenta_sim::DeviceConfig Identity(unsigned short slot) {
    quenta_sim::DeviceConfig config;
    config.seed = 100 + slot;
    config.minAmplitudeTenths = slot;
    config.maxAmplitudeTenths = 1000 + 100 * slot;
    config.maxSupplyMv = 50000 + 1000 * slot;
    config.firmwareVersion = static_cast<std::uint16_t>(0x0100 + slot);
    config.firmwareDate = "Jan 0" + std::to_string(slot + 1) + " 2020";
    config.productId = "QUENTA rack unit " + std::to_string(slot);
    config.productNumber = 0x00051A00u + slot;
    return config;
}

// The tolerance absorbs the rounding of tenths * 0.1 and mV * 0.001 without hiding a value from
// another slot.
bool Near(double a, double b) {
    return std::fabs(a - b) < 1e-9;
}

// Calls whose results are fixed by the slot's device, each checked against it.
constexpr int kIdentityChecks = 10;
void IdentityRound(unsigned short slot, Findings& f) {
    const quenta_sim::DeviceConfig expected = Identity(slot);
    const std::string at = " on slot " + std::to_string(slot);

    // The buffer is static so 8192 bytes stay off the stack. thread_local gives each thread its
    // own copy, so two threads never write into one buffer.
    static thread_local char id[8192];
    f.Call(TELVAR_Prod_ID(slot, id), "TELVAR_Prod_ID", slot);
    f.Check(expected.productId == id, "product identification" + at + ": " + id);

    int number = 0;
    f.Call(TELVAR_Prod_No(slot, &number), "TELVAR_Prod_No", slot);
    f.Check(static_cast<std::uint32_t>(number) == expected.productNumber, "product number" + at);

    unsigned short version = 0;
    f.Call(TELVAR_FW_Ver(slot, &version), "TELVAR_FW_Ver", slot);
    f.Check(version == expected.firmwareVersion, "firmware version" + at);

    char date[12] = {};
    f.Call(TELVAR_FW_Date(slot, date), "TELVAR_FW_Date", slot);
    f.Check(expected.firmwareDate == date, "firmware date" + at + ": " + date);

    double minimum = -1, maximum = -1, supply = -1;
    f.Call(TELVAR_GetHardwareCapability(slot, &minimum, &maximum, &supply),
           "TELVAR_GetHardwareCapability", slot);
    // Converts tenths and millivolts to the library's units. For slot 3 the maximum is 130.0 and
    // the supply is 53.0.
    f.Check(Near(minimum, expected.minAmplitudeTenths * 0.1) &&
                Near(maximum, expected.maxAmplitudeTenths * 0.1) &&
                Near(supply, expected.maxSupplyMv * 0.001),
            "hardware capability" + at);
}

// The amplitude this thread sets is the one its device confirms and reports.
constexpr int kAmplitudeChecks = 4;
// The set writes the confirmed amplitude back into amplitude, which is checked before it is read
// again with a get.
void AmplitudeRound(unsigned short slot, int tenths, Findings& f) {
    const std::string at = " on slot " + std::to_string(slot);
    double amplitude = tenths * 0.1;
    f.Call(TELVAR_Set_Amplitude(slot, &amplitude), "TELVAR_Set_Amplitude", slot);
    f.Check(Near(amplitude, tenths * 0.1), "confirmed amplitude" + at);
    double now = -1;
    f.Call(TELVAR_Get_Amplitude(slot, &now), "TELVAR_Get_Amplitude", slot);
    f.Check(Near(now, tenths * 0.1), "amplitude" + at);
}

// Each thread's count must match exactly, so a skipped or doubled call shows up. Every wrong text
// becomes a separate failure.
void Report(const std::vector<Findings>& findings, int checks) {
    for (std::size_t t = 0; t < findings.size(); ++t) {
        EXPECT_EQ(findings[t].calls, checks) << "thread " << t;
        for (const std::string& wrong : findings[t].wrong) ADD_FAILURE() << wrong;
    }
}

class ParallelSlots : public ::testing::Test {
  protected:
    // Each slot's SimPeer is attached to that slot's port before any test opens it.
    void SetUp() override {
        telvar::ResetLibraryState();
        fake_serial::Reset();
        fake_serial::RecordCalls(false);
        for (unsigned short slot = 0; slot < kSlots; ++slot) {
            devices.push_back(std::make_unique<SimPeer>(Identity(slot)));
            fake_serial::Attach(Com(slot), devices.back().get());
        }
    }
    void TearDown() override {
        telvar::ResetLibraryState();
        fake_serial::Reset();
    }

    // Runs body(thread, slot, findings) on a thread of its own for each of `slots`.
    template <typename Body>
    std::vector<Findings> OnThreads(const std::vector<unsigned short>& slots, Body body) {
        // findings is sized before any thread starts, so each thread writes only its own element
        // and the vector never reallocates under them.
        std::vector<Findings> findings(slots.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < slots.size(); ++t) {
            // t is captured by value because the loop changes it. Everything else is captured by
            // reference and stays valid until the joins.
            threads.emplace_back([&, t] { body(t, slots[t], findings[t]); });
        }
        for (std::thread& thread : threads) thread.join();
        return findings;
    }

    // unique_ptr keeps each peer at a fixed address while the vector grows, so the pointer given
    // to Attach stays valid.
    std::vector<std::unique_ptr<SimPeer>> devices;
};

TEST_F(ParallelSlots, EightThreadsOnEightSlotsEachGetTheirOwnDevicesReplies) {
    constexpr int kRounds = 400;  // 7 calls a round: over 22000 calls in all
    const std::vector<unsigned short> slots = {0, 1, 2, 3, 4, 5, 6, 7};
    const auto findings = OnThreads(slots, [](std::size_t, unsigned short slot, Findings& f) {
        f.Call(TELVAR_Open(slot, Com(slot)), "TELVAR_Open", slot);
        for (int round = 0; round < kRounds; ++round) {
            IdentityRound(slot, f);
            // Slot 2 in round 13 gets 20 + 3 + 5 = 28 tenths. Each slot uses 10*slot+5 to
            // 10*slot+14, which is within its device's range and distinct from every other slot's
            // values.
            AmplitudeRound(slot, 10 * slot + round % 10 + 5, f);
        }
        f.Call(TELVAR_Close(slot), "TELVAR_Close", slot);
    });
    // 2 for the open and close, plus 400 rounds of 14, gives 5602 per thread.
    Report(findings, 2 + kRounds * (kIdentityChecks + kAmplitudeChecks));
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        const auto& stats = devices[slot]->Model().GetStats();
        // rejected counts command lines the device model could not parse. A line spliced from two
        // calls would show up here.
        EXPECT_EQ(stats.rejected, 0u) << "slot " << slot << " saw garbled command lines";
    }
}

TEST_F(ParallelSlots, TwoThreadsOnOneSlotTakeTurns) {
    constexpr unsigned short kSlot = 3;
    namespace fs = std::filesystem;
    const fs::path trace =
        fs::temp_directory_path() /
        ("telvar-parallel-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt");
    // The trace file is opened before the port, so the open's repair is recorded. The clock count
    // in the name keeps separate runs from sharing a file.
    ASSERT_EQ(TELVAR_OpenDebugFile(kSlot, trace.string().c_str()), 0);
    ASSERT_EQ(TELVAR_Open(kSlot, Com(kSlot)), 0);

    constexpr int kRounds = 300;
    const auto findings =
        OnThreads({kSlot, kSlot}, [](std::size_t thread, unsigned short slot, Findings& f) {
            // Each thread sets amplitudes the other never does; a set's confirmation is
            // part of its own transaction, so it must be the value this thread sent.
            for (int round = 0; round < kRounds; ++round) {
                // Thread 0 uses 100 to 149 tenths and thread 1 uses 200 to 249, so a confirmation
                // from the other thread's set can never pass.
                const int tenths = (thread == 0 ? 100 : 200) + round % 50;
                double amplitude = tenths * 0.1;
                f.Call(TELVAR_Set_Amplitude(slot, &amplitude), "TELVAR_Set_Amplitude", slot);
                f.Check(Near(amplitude, tenths * 0.1), "confirmed amplitude on the shared slot");
                IdentityRound(slot, f);
                f.Check(TELVAR_State(slot) == 0, "state of the shared slot");
            }
        });
    // 300 rounds of 13, two for the set, ten for the identity round and one state check, gives
    // 3900 per thread.
    Report(findings, kRounds * (2 + kIdentityChecks + 1));

    EXPECT_EQ(TELVAR_Close(kSlot), 0);
    ASSERT_EQ(TELVAR_CloseDebugFile(kSlot), 0);
    const auto& stats = devices[kSlot]->Model().GetStats();
    EXPECT_EQ(stats.rejected, 0u) << "the two threads' command lines were mixed";
    // The file is read in full, closed and deleted before its text is checked.
    std::ifstream in(trace);
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    fs::remove(trace);
    // The open repairs once; any other repair is a transaction that failed.
    const std::string all = text.str();
    const std::size_t repair = all.find("Repairing communication");
    EXPECT_NE(repair, std::string::npos);
    // Searching again from repair + 1 must find nothing, so exactly one repair was logged.
    EXPECT_EQ(all.find("Repairing communication", repair + 1), std::string::npos)
        << "a transaction failed and was repaired";
    EXPECT_NE(text.str().find("File closed by TELVAR_CloseDebugFile"), std::string::npos);
}

TEST_F(ParallelSlots, OpenAndCloseRaceOnDifferentSlots) {
    constexpr int kCycles = 60;
    const std::vector<unsigned short> slots = {0, 1, 2, 3, 4, 5, 6, 7};
    // Each thread repeats open, read and close on its own slot while the others do the same.
    const auto findings = OnThreads(slots, [](std::size_t, unsigned short slot, Findings& f) {
        const quenta_sim::DeviceConfig expected = Identity(slot);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            f.Call(TELVAR_Open(slot, Com(slot)), "TELVAR_Open", slot);
            int number = 0;
            f.Call(TELVAR_Prod_No(slot, &number), "TELVAR_Prod_No", slot);
            f.Check(static_cast<std::uint32_t>(number) == expected.productNumber,
                    "product number after reopening slot " + std::to_string(slot));
            f.Call(TELVAR_Close(slot), "TELVAR_Close", slot);
        }
        // Closed for good: the slot says so, and its port is free for the next open.
        f.Check(TELVAR_Close(slot) == -3, "second close of slot " + std::to_string(slot));
    });
    // 60 cycles of four, plus the final close check, gives 241 per thread.
    Report(findings, kCycles * 4 + 1);
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        EXPECT_FALSE(fake_serial::View(Com(slot)).open) << "slot " << slot;
    }
}

// Slots failing side by side, each thread on its own: what the system said about each
// slot's port is that slot's alone, for a port that fails while open (kept after the
// close too) and for one that does not open at all.
TEST_F(ParallelSlots, EachSlotSaysWhatTheSystemSaidAboutItsOwnPort) {
    constexpr int kRounds = 40;
    const auto reason = [](unsigned short slot) {
        // The text varies in content and length by slot. Slot 3 gives "reason 3!!!".
        return "reason " + std::to_string(slot) + std::string(slot, '!');
    };
    const auto said = [&](unsigned short slot) {
        // The OS message is the port path followed by the reason. For slot 2 that is \\.\COM13:
        // reason 2!!.
        return "\\\\.\\COM" + std::to_string(Com(slot)) + ": " + reason(slot);
    };
    for (unsigned short slot : {2, 3}) {
        // Slots 2 and 3 fail at open from the start. Slots 0 and 1 fail later, once each is open.
        fake_serial::FailOnPort(Com(slot), fake_serial::Op::OpenPort, reason(slot));
    }
    const auto findings =
        OnThreads({0, 1, 2, 3}, [&](std::size_t, unsigned short slot, Findings& f) {
            const std::string at = " of slot " + std::to_string(slot);
            const bool opens = slot < 2;
            if (opens) {
                f.Call(TELVAR_Open(slot, Com(slot)), "TELVAR_Open", slot);
                f.Check(std::string(TELVAR_OS_ErrorMessage(slot)).empty(), "fresh port" + at);
                // Once the slot is open, every modem status read fails, so Get_Amplitude returns
                // -6.
                fake_serial::FailOnPort(Com(slot), fake_serial::Op::GetModemStatus, reason(slot));
            }
            for (int round = 0; round < kRounds; ++round) {
                double amplitude = 0;
                const int status = opens ? TELVAR_Get_Amplitude(slot, &amplitude)
                                         : TELVAR_Open(slot, Com(slot));
                f.Check(status == (opens ? -6 : -2), "status" + at);
                const std::string text = TELVAR_OS_ErrorMessage(slot);
                f.Check(text == said(slot), "'" + text + "' as the reason" + at);
            }
            if (opens) {
                // An empty reason lifts the failure so the close runs normally. The check that
                // follows shows that the last OS message survives the close.
                fake_serial::FailOnPort(Com(slot), fake_serial::Op::GetModemStatus, "");
                f.Call(TELVAR_Close(slot), "TELVAR_Close", slot);
                f.Check(TELVAR_OS_ErrorMessage(slot) == said(slot), "reason after the close" + at);
            }
        });
    // Report is not used because this test does not fix the number of checks per thread.
    for (const Findings& found : findings) {
        for (const std::string& wrong : found.wrong) ADD_FAILURE() << wrong;
    }
}

}  // namespace
