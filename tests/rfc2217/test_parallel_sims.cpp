// The shipped library on eight threads, one slot each, every slot on a quenta-sim
// process of its own over RFC 2217. The devices differ (identity, seed, interlock, and
// the amplitude each thread sets), so a reply that reached the wrong slot, or a connection
// entry shared by two ports, shows as a wrong value.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/findings.h"
#include "peer_processes.h"

namespace {

// Slots 0 to 7, one thread and one simulator process each; every per-slot value below is derived
// from the slot number, so no two threads expect the same answer.
constexpr unsigned short kSlots = 8;
constexpr unsigned kFirstCom = 21;

// Maps slot 0 to COM21 up to slot 7 to COM28, so each slot opens a port number no other slot uses.
unsigned char Com(unsigned short slot) {
    return static_cast<unsigned char>(kFirstCom + slot);
}

// Odd slots have their interlock open.
bool InterlockClosed(unsigned short slot) {
    return slot % 2 == 0;
}

// Each simulator's own identity.
int ProductNumber(unsigned short slot) {
    return 7000 + slot;
}
std::string ProductId(unsigned short slot) {
    return "Rack unit " + std::to_string(slot);
}
std::string FirmwareDate(unsigned short slot) {
    // The day is the slot plus one after a literal "0", so it stays two digits only for slots 0 to
    // 8, which covers kSlots.
    return "Jan 0" + std::to_string(slot + 1) + " 2026";
}

class EightSimulators : public ::testing::Test {
  protected:
    void SetUp() override {
        for (unsigned short slot = 0; slot < kSlots; ++slot) {
            // Each simulator gets seed 1000 plus its slot and the identity and interlock state the
            // checks later compare against, so a reply from another slot's device fails a check.
            sims.push_back(std::make_unique<peers::QuentaSim>(
                QUENTA_SIM, std::vector<std::string>{
                                "--seed", std::to_string(1000 + slot), "--interlock",
                                InterlockClosed(slot) ? "closed" : "open", "--product-number",
                                std::to_string(ProductNumber(slot)), "--product-id",
                                ProductId(slot), "--firmware-date", FirmwareDate(slot)}));
            // A fatal failure here ends SetUp; gtest then skips the test body but still runs
            // TearDown, which unsets all eight variables whether or not they were set.
            ASSERT_FALSE(sims.back()->Url().empty()) << sims.back()->Log();
            // Before any thread starts: opens read these.
            setenv(Variable(slot).c_str(), sims.back()->Url().c_str(), 1);
        }
    }
    void TearDown() override {
        for (unsigned short slot = 0; slot < kSlots; ++slot) unsetenv(Variable(slot).c_str());
    }

    // Slot 2 gives "TELVAR_COM23", the variable an open of COM23 reads.
    static std::string Variable(unsigned short slot) {
        return "TELVAR_COM" + std::to_string(Com(slot));
    }

    // Threads write only their own findings[slot]; the vector is sized before any thread starts,
    // so it never reallocates under them, and slot is captured by value because the loop variable
    // moves on.
    template <typename Body>
    std::vector<Findings> OnEightThreads(Body body) {
        std::vector<Findings> findings(kSlots);
        std::vector<std::thread> threads;
        for (unsigned short slot = 0; slot < kSlots; ++slot) {
            threads.emplace_back([&, slot] { body(slot, findings[slot]); });
        }
        for (std::thread& thread : threads) thread.join();
        return findings;
    }

    // Each slot's count of recorded calls must equal the number the test body makes, so a thread
    // that stopped early also fails.
    static void Report(const std::vector<Findings>& findings, int checks) {
        for (std::size_t slot = 0; slot < findings.size(); ++slot) {
            EXPECT_EQ(findings[slot].calls, checks) << "slot " << slot;
            for (const std::string& wrong : findings[slot].wrong) ADD_FAILURE() << wrong;
        }
    }

    std::vector<std::unique_ptr<peers::QuentaSim>> sims;
};

TEST_F(EightSimulators, EachThreadGetsItsOwnDevicesReplies) {
    // Eight threads times 400 rounds times 7 library calls gives the 22400.
    constexpr int kRounds = 400;  // 7 calls a round: 22400 calls on eight threads
    const auto findings = OnEightThreads([](unsigned short slot, Findings& f) {
        const std::string at = " on slot " + std::to_string(slot);
        f.Call(TELVAR_Open(slot, Com(slot)), "TELVAR_Open", slot);
        unsigned int lastSeconds = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Amplitudes no other thread sets: slot 3 sets 30.5 V to 39.5 V.
            const double volts = 10.0 * slot + 0.5 + round % 10;
            double amplitude = volts;
            f.Call(TELVAR_Set_Amplitude(slot, &amplitude), "TELVAR_Set_Amplitude", slot);
            f.Check(std::fabs(amplitude - volts) < 1e-9, "confirmed amplitude" + at);
            double now = -1;
            f.Call(TELVAR_Get_Amplitude(slot, &now), "TELVAR_Get_Amplitude", slot);
            f.Check(std::fabs(now - volts) < 1e-9, "amplitude" + at);
            int closed = -1;
            f.Call(TELVAR_Get_InterlockState(slot, &closed), "TELVAR_Get_InterlockState", slot);
            f.Check((closed != 0) == InterlockClosed(slot), "interlock" + at);
            unsigned int seconds = 0;
            unsigned short milliseconds = 0;
            f.Call(TELVAR_GetUptime(slot, &seconds, &milliseconds), "TELVAR_GetUptime", slot);
            f.Check(seconds >= lastSeconds, "uptime went back" + at);
            lastSeconds = seconds;
            int number = 0;
            f.Call(TELVAR_Prod_No(slot, &number), "TELVAR_Prod_No", slot);
            f.Check(number == ProductNumber(slot), "product number " + std::to_string(number) + at);
            // Large enough for any identification; thread_local gives each thread its own buffer,
            // and static keeps 8 KB off each thread's stack.
            static thread_local char identification[8192];
            identification[0] = '\0';
            f.Call(TELVAR_Prod_ID(slot, identification), "TELVAR_Prod_ID", slot);
            // Comparing a char array with a std::string compares the text, not the pointer.
            f.Check(identification == ProductId(slot),
                    "product identification '" + std::string(identification) + "'" + at);
            char date[16] = "";
            f.Call(TELVAR_FW_Date(slot, date), "TELVAR_FW_Date", slot);
            f.Check(date == FirmwareDate(slot), "firmware date '" + std::string(date) + "'" + at);
        }
        f.Call(TELVAR_Close(slot), "TELVAR_Close", slot);
    });
    // Per slot: Open and Close, plus seven Call and seven Check entries each round, so 2 + 400 ×
    // 14 = 5602.
    Report(findings, 2 + kRounds * 14);
}

TEST_F(EightSimulators, OpensAndClosesRaceOnDifferentSlots) {
    constexpr int kCycles = 40;
    const auto findings = OnEightThreads([](unsigned short slot, Findings& f) {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            f.Call(TELVAR_Open(slot, Com(slot)), "TELVAR_Open", slot);
            int closed = -1;
            f.Call(TELVAR_Get_InterlockState(slot, &closed), "TELVAR_Get_InterlockState", slot);
            f.Check((closed != 0) == InterlockClosed(slot),
                    "interlock after reopening slot " + std::to_string(slot));
            f.Call(TELVAR_Close(slot), "TELVAR_Close", slot);
        }
    });
    // Each cycle makes three calls and one check, so 40 × 4 = 160 per slot.
    Report(findings, kCycles * 4);
}

}  // namespace
