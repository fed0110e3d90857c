// The Windows read time-outs as the emulating transports compute them, on virtual time.
#include <gtest/gtest.h>

#include "read_timeouts.h"

namespace {

using serial_os::ReadDeadline;
using serial_os::Timeouts;

constexpr std::uint32_t kAll = serial_os::kMaxDword;
constexpr std::int64_t kStart = 1000000;  // any monotonic time, in microseconds
constexpr std::int64_t kForever = -1;

// A read of 10 bytes: `arrived` bytes come at kStart + arrivedAtUs (none if 0), then
// the wait is asked for at kStart + askedAtUs.
struct Case {
    const char* name;
    Timeouts timeouts;
    std::uint32_t arrived;
    std::int64_t arrivedAtUs;
    std::int64_t askedAtUs;
    bool complete;
    std::int64_t waitUs;
};

const Case kCases[] = {
    {"immediate, nothing there", {kAll, 0, 0, 0, 0}, 0, 0, 0, true, 0},
    {"immediate, some there", {kAll, 0, 0, 0, 0}, 3, 0, 0, true, 0},
    {"first byte, none yet", {kAll, kAll, 500, 0, 0}, 0, 0, 100000, false, 400000},
    {"first byte, one in", {kAll, kAll, 500, 0, 0}, 1, 5000, 5000, true, 495000},
    {"first byte, time up", {kAll, kAll, 500, 0, 0}, 0, 0, 600000, false, 0},
    {"total: multiplier x length + constant", {0, 2, 100, 0, 0}, 0, 0, 20000, false, 100000},
    {"total, half the bytes in", {0, 2, 100, 0, 0}, 5, 60000, 60000, false, 60000},
    {"all bytes in", {0, 2, 100, 0, 0}, 10, 1000, 1000, true, 119000},
    {"interval waits for the first byte forever", {10, 0, 0, 0, 0}, 0, 0, 50000, false, kForever},
    {"interval after a byte", {10, 0, 0, 0, 0}, 2, 3000, 6000, false, 7000},
    {"interval passed", {10, 0, 0, 0, 0}, 2, 3000, 14000, false, 0},
    {"library's normal set: the total ends first", {10, 0, 10, 0, 0}, 1, 5000, 5000, false, 5000},
    {"interval ends before the total", {10, 0, 20, 0, 0}, 1, 0, 0, false, 10000},
    {"no time-outs: wait for all bytes", {0, 0, 0, 0, 0}, 4, 1000, 900000, false, kForever},
    {"interval all ones alone is no interval", {kAll, 0, 30, 0, 0}, 1, 0, 10000, false, 20000},
};

TEST(ReadTimeouts, EachSetEndsTheReadAsWindowsDoes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReadDeadline deadline(c.timeouts, 10, kStart);
        if (c.arrived > 0) deadline.Arrived(c.arrived, kStart + c.arrivedAtUs);
        EXPECT_EQ(deadline.Complete(c.arrived), c.complete);
        EXPECT_EQ(deadline.WaitUs(kStart + c.askedAtUs), c.waitUs);
    }
}

TEST(ReadTimeouts, OnlyTotalEndsWhenNoIntervalIsShorter) {
    struct Only {
        Timeouts timeouts;
        bool onlyTotal;
    };
    const Only cases[] = {
        {{10, 0, 10, 0, 0}, true},        // the library's normal set: interval as long as the total
        {{0, 2, 100, 0, 0}, true},        // a total alone
        {{5, 0, 10, 0, 0}, false},        // a gap of 5 ms ends the read before the total
        {{10, 0, 0, 0, 0}, false},        // an interval alone
        {{0, 0, 0, 0, 0}, false},         // no time-outs
        {{kAll, 0, 0, 0, 0}, false},      // immediate
        {{kAll, kAll, 50, 0, 0}, false},  // first byte
    };
    for (const Only& c : cases) {
        ReadDeadline deadline(c.timeouts, 10, kStart);
        EXPECT_EQ(deadline.OnlyTotalEnds(), c.onlyTotal)
            << c.timeouts.readInterval << "/" << c.timeouts.readTotalMultiplier << "/"
            << c.timeouts.readTotalConstant;
    }
}

TEST(ReadTimeouts, PollRoundsUpAndKeepsForever) {
    EXPECT_EQ(ReadDeadline::PollMs(-1), -1);
    EXPECT_EQ(ReadDeadline::PollMs(0), 0);
    EXPECT_EQ(ReadDeadline::PollMs(1), 1);
    EXPECT_EQ(ReadDeadline::PollMs(1000), 1);
    EXPECT_EQ(ReadDeadline::PollMs(1001), 2);
    // A multiplier of all ones on a long read: no overflow into a negative wait.
    ReadDeadline huge({0, kAll, kAll, 0, 0}, 0xFFFFFFFFu, 0);
    EXPECT_GT(ReadDeadline::PollMs(huge.WaitUs(0)), 0);
}

}  // namespace
