// The device model on its own: replies, lines, physics, front panel, faults, pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"
#include "rng.h"
#include "sim_test_util.h"

using quenta_sim::CtsFault;
using quenta_sim::DeviceConfig;
using quenta_sim::DeviceModel;
using quenta_sim::ReplyFault;
using sim_test::Hex;
using sim_test::IsUpperHex;
using sim_test::Payload;
using sim_test::Transact;

namespace {

// One second on the microsecond clock that Transact, HostWrite, ReadOutput and NextOutputUs all
// take.
constexpr std::uint64_t kSecond = 1000000;
// CTS, DSR and DCD together: the status of a fresh, connected device, and the only bits
// ModemStatus may ever show, as the random-bytes test checks.
constexpr std::uint32_t kReady = quenta_sim::kCts | quenta_sim::kDsr | quenta_sim::kDcd;

// --- Replies: echo, payload of the documented shape and length, carriage return.

struct Shape {
    const char* line;
    int length;         // payload length; -1: variable
    const char* exact;  // the payload itself where it is fixed, else null
    bool hex;           // payload is upper-case hexadecimal
};

// One row per form of a command line, so a letter can have several rows ("A" reads, "A0010" sets).
// The display read "L" is 2048 hex digits, eight rows of 256. A row read "l3" is the row digit
// plus that row's 256.
const Shape kShapes[] = {
    {"A", 4, "0000", true},
    {"A0010", 4, "0010", true},
    {"B", 1, "N", false},
    {"BY", 1, "Y", false},
    {"I", 1, "Y", false},
    {"H", 16, nullptr, true},
    {"G", 33, nullptr, true},
    {"S", 13, nullptr, true},
    {"W", 13, "00000FA0186A0", true},
    {"V", 4, "0114", true},
    {"D", 11, "Apr 20 2015", false},
    {"P", -1, "QUENTA HV RF generator, simulated", false},
    {"N", 8, "00051A2C", true},
    {"U", 10, nullptr, true},
    {"K10", 2, "10", true},
    {"K1f", 2, "1F", true},
    {"E", 0, "", false},
    {"EA", 1, "A", true},
    {"L", 2048, nullptr, true},
    {"l3", 257, nullptr, true},
    {"z", 1, "Y", false},
    {"Z", 1, "Y", false},
};

// Each first letter is kept once, then sorted. The comparison therefore expects kCommandCharacters
// in sorted order with no repeats, and fails whenever a letter is answered but has no row here, or
// the other way round.
TEST(SimModelReplies, EveryCommandHasItsShape) {
    // The published command set is exactly the one answered here.
    std::string shaped;
    for (const Shape& s : kShapes)
        if (shaped.find(s.line[0]) == std::string::npos) shaped += s.line[0];
    std::sort(shaped.begin(), shaped.end());
    EXPECT_EQ(shaped, quenta_sim::kCommandCharacters);

    // The rows run in table order against one model, so earlier rows set state that later rows
    // see. For example, "B" reads N before "BY" switches RF on.
    DeviceModel model;
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.line);
        const std::string payload = Payload(Transact(model, s.line, kSecond), s.line[0]);
        // A length of -1, a null exact text or hex false each skip their check, so a row states
        // only what is fixed for that command.
        if (s.length >= 0) {
            EXPECT_EQ(payload.size(), static_cast<std::size_t>(s.length));
        }
        if (s.exact) {
            EXPECT_EQ(payload, s.exact);
        }
        if (s.hex) {
            EXPECT_TRUE(IsUpperHex(payload)) << payload;
        }
    }
}

TEST(SimModelReplies, RowReadEchoesItsDigitAndMatchesTheWholeDisplay) {
    DeviceModel model;
    const std::string whole = Payload(Transact(model, "L"), 'L');
    for (int row = 0; row < quenta_sim::kDisplayRows; ++row) {
        const std::string payload = Payload(Transact(model, "l" + std::to_string(row)), 'l');
        ASSERT_EQ(payload.size(), 257u);
        // '0' + row yields the right digit only while the row number stays single-digit.
        EXPECT_EQ(payload[0], '0' + row);
        EXPECT_EQ(payload.substr(1), whole.substr(row * 256, 256));
    }
}

// Amplitudes are four hex digits of tenths of a volt in 16-bit two's complement. 0x007B is 123,
// 12.3 V, and 0xFFF7 is -9, -0.9 V. Anything below the minimum (0xFFF7, 0x8000) clamps to 0000,
// and anything above 0x0FA0 (4000, 400.0 V) clamps to 0FA0.
TEST(SimModelReplies, AmplitudeIsClampedToTheCapability) {
    struct Case {
        const char* sent;
        const char* echoed;
    };
    const Case cases[] = {
        {"A007B", "007B"},                     // 12.3 V
        {"A0FA0", "0FA0"},                     // the maximum, 400.0 V
        {"A0FA1", "0FA0"},                     // above it
        {"A7FFF", "0FA0"}, {"AFFF7", "0000"},  // -0.9 V in two's complement: the minimum
        {"A8000", "0000"}, {"a0010", ""},      // not a command: stays as it was
    };
    DeviceModel model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const std::string reply = Transact(model, c.sent);
        // An empty expected echo means no reply at all; otherwise the reply is the letter, the
        // clamped value and a CR.
        EXPECT_EQ(reply, *c.echoed ? std::string("A") + c.echoed + "\r" : "");
    }
    // The last accepted set was "A8000", clamped to zero. The lower-case line after it changed
    // nothing.
    EXPECT_EQ(model.AmplitudeTenths(), 0);

    // A raised minimum of 100 tenths becomes the floor: both a negative and a too-small request
    // read back 0x0064. "W" reports that minimum in its first four digits, ahead of the maximum
    // 0FA0.
    DeviceConfig config;
    config.minAmplitudeTenths = 100;
    DeviceModel raised(config);
    EXPECT_EQ(Payload(Transact(raised, "AFFFF"), 'A'), "0064");
    EXPECT_EQ(Payload(Transact(raised, "A0001"), 'A'), "0064");
    EXPECT_EQ(Payload(Transact(raised, "W"), 'W'), "00640FA0186A0");
}

// By these cases the first eight hex digits count whole seconds (0xE10 is 3600) and the last two
// count the fraction in 256ths. Half a second gives 0x80, and one microsecond short of 3601 s
// gives 0xFF.
TEST(SimModelReplies, UptimeCountsSecondsAndSixtyFourthsOfTheCallersClock) {
    struct Case {
        std::uint64_t us;
        const char* payload;
    };
    const Case cases[] = {
        {0, "0000000000"},
        {3600 * kSecond + 500000, "00000E1080"},
        {3601 * kSecond - 1, "00000E10FF"},
        {3601 * kSecond, "00000E1100"},
    };
    DeviceModel model;
    // Each case asks at a later time than the one before. The model keeps the latest time it has
    // seen, which the next line relies on.
    for (const Case& c : cases) EXPECT_EQ(Payload(Transact(model, "U", c.us), 'U'), c.payload);
    // Time never runs backwards, whatever the caller says.
    EXPECT_EQ(Payload(Transact(model, "U", 5), 'U'), "00000E1100");
}

// --- Physics.

struct Rfg {
    double amp1V, amp2V, drainV, frequencyHz, heatsinkC, coilC;
};
struct Supply {
    double voltageV, currentA, heatsinkC;
};

// "G" is 33 hex digits: two 6-digit amplitudes in mV, a 5-digit drain voltage in mV, an 8-digit
// frequency in Hz, and two 4-digit temperatures in hundredths of a kelvin. Subtracting 27315 gives
// hundredths of a degree Celsius.
Rfg ReadRfg(DeviceModel& model, std::uint64_t us) {
    const std::string p = Payload(Transact(model, "G", us), 'G');
    EXPECT_EQ(p.size(), 33u);
    return {Hex(p, 0, 6) * 0.001,           Hex(p, 6, 6) * 0.001,
            Hex(p, 12, 5) * 0.001,          static_cast<double>(Hex(p, 17, 8)),
            (Hex(p, 25, 4) - 27315) * 0.01, (Hex(p, 29, 4) - 27315) * 0.01};
}

// "S" is 13 hex digits: a 5-digit voltage in mV, a 4-digit current in mA and a 4-digit temperature
// in hundredths of a kelvin.
Supply ReadSupply(DeviceModel& model, std::uint64_t us) {
    const std::string p = Payload(Transact(model, "S", us), 'S');
    EXPECT_EQ(p.size(), 13u);
    long mv = Hex(p, 0, 5);
    // The voltage is 20-bit two's complement, so with bit 19 set 2^20 is taken off. For example,
    // 0xFFFFF becomes -1 mV. The current below does the same with 16 bits.
    if (mv & 0x80000) mv -= 0x100000;
    long ma = Hex(p, 5, 4);
    if (ma & 0x8000) ma -= 0x10000;
    return {mv * 0.001, ma * 0.001, (Hex(p, 9, 4) - 27315) * 0.01};
}

// "H" carries three 4-digit voltages in mV and a 4-digit temperature. Read one second in, they
// should sit near 12, 5 and 3.3 V and 40 °C.
TEST(SimModelPhysics, HousekeepingIsPlausible) {
    DeviceModel model;
    const std::string p = Payload(Transact(model, "H", kSecond), 'H');
    EXPECT_NEAR(Hex(p, 0, 4) * 0.001, 12.0, 0.1);
    EXPECT_NEAR(Hex(p, 4, 4) * 0.001, 5.0, 0.05);
    EXPECT_NEAR(Hex(p, 8, 4) * 0.001, 3.3, 0.05);
    EXPECT_NEAR((Hex(p, 12, 4) - 27315) * 0.01, 40.0, 3.0);
}

// An amplitude set while RF is off produces no output. Only "BY" brings it out, and the second
// amplitude reads some 6 V lower. The supply voltage and current both rise under load, and the
// drain reading tracks the supply voltage.
TEST(SimModelPhysics, OutputFollowsTheAmplitudeOnlyWithRfOnAndInterlockClosed) {
    DeviceModel model;
    Transact(model, "A0FA0", 0);  // 400.0 V, RF still off
    Rfg off = ReadRfg(model, kSecond);
    EXPECT_LT(off.amp1V, 0.05);
    EXPECT_LT(off.amp2V, 0.05);
    const Supply idle = ReadSupply(model, kSecond);

    Transact(model, "BY", kSecond);
    const Rfg on = ReadRfg(model, 2 * kSecond);
    EXPECT_NEAR(on.amp1V, 400.0, 2.0);
    EXPECT_NEAR(on.amp2V, 394.0, 3.0);
    EXPECT_NEAR(on.frequencyHz, 13.56e6, 2000.0);
    const Supply loaded = ReadSupply(model, 2 * kSecond);
    EXPECT_GT(loaded.voltageV, idle.voltageV + 30.0);
    EXPECT_GT(loaded.currentA, idle.currentA + 3.0);
    EXPECT_LE(loaded.voltageV, 100.0);  // within the capability's supply maximum
    EXPECT_NEAR(on.drainV, loaded.voltageV, 1.0);

    Transact(model, "A07D0", 2 * kSecond);  // 200.0 V
    EXPECT_NEAR(ReadRfg(model, 3 * kSecond).amp1V, 200.0, 1.0);

    // Opening the interlock makes "I" report N and kills the output. Closing it brings back the
    // 200 V without a new "BY", so the RF-on state outlives the opening.
    model.SetInterlockClosed(false);
    EXPECT_EQ(Payload(Transact(model, "I", 3 * kSecond), 'I'), "N");
    EXPECT_LT(ReadRfg(model, 4 * kSecond).amp1V, 0.05);
    model.SetInterlockClosed(true);
    EXPECT_NEAR(ReadRfg(model, 5 * kSecond).amp1V, 200.0, 1.0);

    Transact(model, "BN", 5 * kSecond);
    EXPECT_LT(ReadRfg(model, 6 * kSecond).amp1V, 0.05);
}

// One second of full load barely moves the temperatures, while 600 s heat the RF heat sink by over
// 20 °C, the coil by over 40 °C and the supply heat sink by over 5 °C.
TEST(SimModelPhysics, TemperaturesDriftSlowlyWithLoad) {
    DeviceModel model;
    const Rfg cold = ReadRfg(model, kSecond);
    const Supply coldSupply = ReadSupply(model, kSecond);
    Transact(model, "A0FA0", kSecond);
    Transact(model, "BY", kSecond);
    const Rfg soon = ReadRfg(model, 2 * kSecond);
    EXPECT_NEAR(soon.heatsinkC, cold.heatsinkC, 1.0);
    EXPECT_NEAR(soon.coilC, cold.coilC, 1.5);
    const Rfg warm = ReadRfg(model, 600 * kSecond);
    EXPECT_GT(warm.heatsinkC, cold.heatsinkC + 20.0);
    EXPECT_GT(warm.coilC, cold.coilC + 40.0);
    EXPECT_GT(ReadSupply(model, 600 * kSecond).heatsinkC, coldSupply.heatsinkC + 5.0);
}

TEST(SimModelPhysics, AnOffsetShiftsItsQuantityAndNoOther) {
    // Same seed, same traffic: the two devices differ by the offsets alone.
    DeviceConfig config;
    // The offsets are indexed by Quantity and added to that quantity's reading alone.
    config.offsets[static_cast<std::size_t>(quenta_sim::Quantity::SupplyCurrent)] = 0.5;
    config.offsets[static_cast<std::size_t>(quenta_sim::Quantity::Amplitude2)] = -2.0;
    config.offsets[static_cast<std::size_t>(quenta_sim::Quantity::Coil)] = 10.0;
    DeviceModel good, bad(config);
    for (DeviceModel* model : {&good, &bad}) {
        Transact(*model, "A07D0", 0);  // 200.0 V
        Transact(*model, "BY", 0);
    }
    const Rfg g = ReadRfg(good, kSecond), b = ReadRfg(bad, kSecond);
    const Supply gs = ReadSupply(good, kSecond), bs = ReadSupply(bad, kSecond);
    EXPECT_NEAR(b.amp2V - g.amp2V, -2.0, 1e-9);
    // The coil tolerance is 0.011 rather than 1e-9 because temperatures are sent in hundredths, so
    // rounding can move the difference by up to 0.01.
    EXPECT_NEAR(b.coilC - g.coilC, 10.0, 0.011);
    EXPECT_NEAR(bs.currentA - gs.currentA, 0.5, 1e-9);
    // The drain follows the real supply, not the reading.
    EXPECT_EQ(b.amp1V, g.amp1V);
    EXPECT_EQ(b.drainV, g.drainV);
    EXPECT_EQ(b.frequencyHz, g.frequencyHz);
    EXPECT_EQ(b.heatsinkC, g.heatsinkC);
    EXPECT_EQ(bs.voltageV, gs.voltageV);
    EXPECT_EQ(bs.heatsinkC, gs.heatsinkC);

    // A quantity is looked up by its text name: the name with its unit maps, and "supply_current"
    // is not recognised.
    quenta_sim::Quantity q;
    ASSERT_TRUE(quenta_sim::FindQuantity("supply_heatsink_degC", q));
    EXPECT_EQ(q, quenta_sim::Quantity::SupplyHeatsink);
    EXPECT_FALSE(quenta_sim::FindQuantity("supply_current", q));
}

// --- Lines.

TEST(SimModelLines, CtsFollowsRtsAndDsrDcdStayOn) {
    // Judging by these steps, the second argument drives CTS. The first argument changes nothing
    // in the status, and DSR and DCD stay on throughout.
    DeviceModel model;
    EXPECT_EQ(model.ModemStatus(), kReady);
    model.SetHostLines(true, false, 0);
    EXPECT_EQ(model.ModemStatus(), quenta_sim::kDsr | quenta_sim::kDcd);
    model.SetHostLines(false, false, 0);
    EXPECT_EQ(model.ModemStatus(), quenta_sim::kDsr | quenta_sim::kDcd);
    model.SetHostLines(true, true, 0);
    EXPECT_EQ(model.ModemStatus(), kReady);
}

// With pacing, the "V" reply is still queued and "A00" is a half line. Dropping the second line at
// 10 us empties the output. The clean "zY" afterwards shows the half line went too: "A00z" would
// have had no reply.
TEST(SimModelLines, DroppingRtsForgetsAHalfLineAndUnsentReplies) {
    DeviceModel model;
    model.SetPacing(true);
    model.HostWrite("V\r", 0);
    model.HostWrite("A00", 0);
    EXPECT_GT(model.OutputPending(), 0u);
    model.SetHostLines(true, false, 10);
    EXPECT_EQ(model.OutputPending(), 0u);
    model.SetHostLines(true, true, 20);
    model.HostWrite("z\r", 20);
    EXPECT_EQ(model.ReadOutput(1000), "zY\r");
}

// The "L" reply is the letter, 2048 digits and CR, 2050 bytes. At 47743 ns a byte that is about
// 97.9 ms. Meanwhile "Z" answers N, and once the line has drained, Y.
TEST(SimModelLines, BufferStateAndDevicePurge) {
    DeviceModel model;
    model.SetPacing(true);
    model.HostWrite("L\r", 0);  // 2050 bytes, about 98 ms on the line
    model.HostWrite("Z\r", 0);  // the display is still queued
    std::string out = model.ReadOutput(kSecond);
    ASSERT_EQ(out.size(), 2050u + 3u);
    EXPECT_EQ(out.substr(2050), "ZN\r");
    model.HostWrite("Z\r", 2 * kSecond);
    EXPECT_EQ(model.ReadOutput(3 * kSecond), "ZY\r");

    // A device purge drops what has not gone out yet.
    model.HostWrite("L\r", 3 * kSecond);
    // In 1000 us the line carries 1000000 / 47743, so 20 whole bytes. "z" then drops the remaining
    // 2030, so only its own reply follows.
    out = model.ReadOutput(3 * kSecond + 1000);
    EXPECT_EQ(out.size(), 20u);  // 1 ms of the line
    model.HostWrite("z\r", 3 * kSecond + 1000);
    EXPECT_EQ(model.ReadOutput(4 * kSecond), "zY\r");
}

// Without pacing and without reads, three 2050-byte replies fit. The fourth and fifth are dropped
// whole rather than cut, and counted in overflowed. After one read the device answers normally
// again.
TEST(SimModelLines, AHostThatNeverReadsLosesWholeReplies) {
    DeviceModel model;
    for (int i = 0; i < 5; ++i) model.HostWrite("L\r", 0);  // 2050 bytes each
    EXPECT_EQ(model.OutputPending(), 3 * 2050u);
    EXPECT_EQ(model.GetStats().overflowed, 2u);
    model.ReadOutput(0);
    EXPECT_EQ(Transact(model, "V"), "V0114\r");
}

// --- Pacing.

TEST(SimModelPacing, EachByteTakesElevenBitTimesAt230400Baud) {
    // Eleven bit times at 230400 baud are 11 / 230400 s, which is 47743 ns after truncation.
    EXPECT_EQ(quenta_sim::ByteTimeNs(), 47743u);
    DeviceModel model;
    model.SetPacing(true);
    model.HostWrite("V\r", 1000);  // "V0114\r": 6 bytes, the last due 286.5 us later
    // The first byte is due at 1047.74 us, rounded up to 1048. Bytes two to five fall due by
    // 1238.7 and the sixth at 1286.46, so 1286 still lacks the CR. With nothing queued,
    // NextOutputUs gives UINT64_MAX.
    EXPECT_EQ(model.NextOutputUs(), 1048u);
    EXPECT_EQ(model.ReadOutput(1047), "");
    EXPECT_EQ(model.ReadOutput(1048), "V");
    EXPECT_EQ(model.ReadOutput(1286), "0114");
    EXPECT_EQ(model.ReadOutput(1287), "\r");
    EXPECT_EQ(model.NextOutputUs(), UINT64_MAX);

    // A reply made while the line is busy queues behind the one before.
    model.HostWrite("V\r", 2000);
    model.HostWrite("V\r", 2000);
    EXPECT_EQ(model.ReadOutput(2000 + 286), "V0114");
    EXPECT_EQ(model.ReadOutput(2000 + 573), "\rV0114\r");
}

// Packets as a USB serial adapter sends them: the bytes it has received, when its
// latency timer runs out after a packet's first byte, or when 62 bytes fill it.
TEST(SimModelPacing, PacketsGoWhenTheLatencyTimerRunsOutOrTheyAreFull) {
    DeviceModel model;
    model.SetPacing(true);
    // With a 1000 us timer, the packet leaves 1000 us after its first byte, at 2047.74, rounded up
    // to 2048. All six bytes are in by then, so they come as one packet.
    model.SetPacketLatency(1000);
    model.HostWrite("V\r", 1000);  // "V0114\r": the first byte due at 1048 us, the last at 1287
    EXPECT_EQ(model.NextOutputUs(), 2048u);
    EXPECT_EQ(model.ReadOutput(2047), "");
    EXPECT_EQ(model.ReadOutput(2048), "V0114\r");
    EXPECT_EQ(model.NextOutputUs(), UINT64_MAX);

    // A timer shorter than the reply: the reply goes in pieces, each the bytes that
    // had arrived when its timer ran out.
    model.SetPacketLatency(100);
    model.HostWrite("V\r", 10000);  // bytes due at 10047.7, 10095.5, 10143.2, 10191.0, ...
    EXPECT_EQ(model.ReadOutput(10147), "");
    EXPECT_EQ(model.ReadOutput(10148), "V01");  // timer from 10047.7: the bytes due by then
    EXPECT_EQ(model.NextOutputUs(), 10291u);    // the next packet starts at 10191.0
    EXPECT_EQ(model.ReadOutput(10290), "");
    EXPECT_EQ(model.ReadOutput(10291), "14\r");

    // The whole display, 2050 bytes: full packets of 62 bytes, 2.96 ms apart, long
    // before a 16 ms timer.
    model.SetPacketLatency(16000);
    model.HostWrite("L\r", 20000);
    const std::uint64_t full = model.NextOutputUs();
    EXPECT_EQ(full, 20000u + (62 * 47743u + 999) / 1000);
    EXPECT_EQ(model.ReadOutput(full).size(), 62u);
    EXPECT_EQ(model.ReadOutput(full + 2959).size(), 0u);
    EXPECT_EQ(model.ReadOutput(full + 2961).size(), 62u);
}

// --- Faults.

TEST(SimModelFaults, EachReplyFaultChangesTheReplyAsDocumented) {
    // A null reply marks Corrupt, whose change varies. The check therefore counts differing bytes,
    // expecting six bytes with exactly one changed.
    struct Case {
        ReplyFault fault;
        const char* reply;  // null: checked below
    };
    const Case cases[] = {
        {ReplyFault::NoAnswer, ""},          {ReplyFault::WrongEcho, "v0114\r"},
        {ReplyFault::ShortPayload, "V01\r"}, {ReplyFault::MissingCr, "V0114"},
        {ReplyFault::Corrupt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quenta_sim::ReplyFaultName(c.fault));
        DeviceModel model;
        // The count of 1 limits the fault to one reply. The next transaction is intact and faulted
        // counts 1.
        model.SetReplyFault('V', c.fault, 1);
        const std::string reply = Transact(model, "V");
        if (c.reply) {
            EXPECT_EQ(reply, c.reply);
        } else {
            ASSERT_EQ(reply.size(), 6u);
            int differing = 0;
            for (std::size_t i = 0; i < reply.size(); ++i) differing += reply[i] != "V0114\r"[i];
            EXPECT_EQ(differing, 1);
        }
        EXPECT_EQ(Transact(model, "V"), "V0114\r");  // only once
        EXPECT_EQ(model.GetStats().faulted, 1u);
    }
}

// The count of 2 catches only "A" lines and only the first two. The third "A" reading 0010 shows
// that the silent "A0010" was still carried out.
TEST(SimModelFaults, FaultsAreScopedByCommandAndCount) {
    DeviceModel model;
    model.SetReplyFault('A', ReplyFault::NoAnswer, 2);
    EXPECT_EQ(Transact(model, "V"), "V0114\r");
    EXPECT_EQ(Transact(model, "A0010"), "");  // carried out, reply lost
    EXPECT_EQ(Transact(model, "A"), "");
    EXPECT_EQ(Transact(model, "A"), "A0010\r");

    model.SetReplyFault(0, ReplyFault::WrongEcho);  // every command, until cleared
    EXPECT_EQ(Transact(model, "I"), "iY\r");
    EXPECT_EQ(Transact(model, "z"), "ZY\r");
    model.SetReplyFault(0, ReplyFault::None);
    EXPECT_EQ(Transact(model, "I"), "IY\r");

    // ShortPayload on "E", whose payload is empty, leaves the reply as it is. ClearFaults then
    // lifts the fault, so "E8" echoes normally.
    model.SetReplyFault('E', ReplyFault::ShortPayload);  // an empty payload stays empty
    EXPECT_EQ(Transact(model, "E"), "E\r");
    model.ClearFaults();
    EXPECT_EQ(Transact(model, "E8"), "E8\r");
}

// StuckInactive hides CTS with RTS up, and StuckActive shows it with RTS down. Clearing the fault
// returns CTS to following the still-dropped line, so it reads off.
TEST(SimModelFaults, CtsStuckAndUnplugged) {
    DeviceModel model;
    model.SetCtsFault(CtsFault::StuckInactive);
    EXPECT_EQ(model.ModemStatus(), quenta_sim::kDsr | quenta_sim::kDcd);
    model.SetCtsFault(CtsFault::StuckActive);
    model.SetHostLines(true, false, 0);
    EXPECT_EQ(model.ModemStatus(), kReady);
    model.SetCtsFault(CtsFault::None);
    EXPECT_EQ(model.ModemStatus(), quenta_sim::kDsr | quenta_sim::kDcd);
    model.SetHostLines(true, true, 0);

    // Unplugged, the device shows no status bits and no reply. Bytes written then are discarded,
    // so the "A0" fragment cannot join the "V" written after replugging.
    model.SetConnected(false, 0);
    EXPECT_EQ(model.ModemStatus(), 0u);
    EXPECT_EQ(Transact(model, "V"), "");
    model.HostWrite("A0", 0);  // heard by nobody, so it cannot spoil the next line
    model.SetConnected(true, 0);
    EXPECT_EQ(model.ModemStatus(), kReady);
    EXPECT_EQ(Transact(model, "V"), "V0114\r");
}

// At a rate of 0.25 over 1000 replies about 250 are expected. The bounds 180 and 320 leave room
// for the random draw. Each reply is asked at its own microsecond.
TEST(SimModelFaults, FaultRateHitsAboutThatShareOfReplies) {
    DeviceModel model;
    model.SetFaultRate(0.25);
    int intact = 0;
    for (int i = 0; i < 1000; ++i) intact += Transact(model, "V", i) == "V0114\r";
    const std::uint64_t faulted = model.GetStats().faulted;
    EXPECT_GT(faulted, 180u);
    EXPECT_LT(faulted, 320u);
    // A corrupted byte may turn into the same text only if it flips back, which XOR
    // with a non-zero mask never does.
    EXPECT_EQ(static_cast<std::uint64_t>(1000 - intact), faulted);

    // A rate of 1 faults every reply and 0 faults none, whatever counts came before.
    model.SetFaultRate(1.0);
    for (int i = 0; i < 20; ++i) EXPECT_NE(Transact(model, "V", 2000), "V0114\r");
    model.SetFaultRate(0.0);
    EXPECT_EQ(Transact(model, "V", 2000), "V0114\r");
}

// --- Determinism.

std::string Session(std::uint64_t seed) {
    // The seed in the config drives both the measurement noise and which replies the 0.1 rate
    // faults. Each of the 60 transactions advances the clock by 12345 us, since us is bumped
    // inside each call.
    DeviceConfig config;
    config.seed = seed;
    DeviceModel model(config);
    model.SetFaultRate(0.1);
    std::string all;
    const char* lines[] = {"H", "G", "S", "A0FA0", "BY", "G", "S", "H", "U", "K02", "E9", "L"};
    std::uint64_t us = 0;
    for (int round = 0; round < 5; ++round)
        for (const char* line : lines) all += Transact(model, line, us += 12345);
    return all;
}

// One seed must give identical bytes every time, and seeds 7 and 8 must differ somewhere in the 60
// replies.
TEST(SimModelDeterminism, SameSeedSameBytesOtherSeedOtherNoise) {
    EXPECT_EQ(Session(7), Session(7));
    EXPECT_NE(Session(7), Session(8));
}

// --- Garbage.

TEST(SimModelGarbage, MalformedLinesGetNoReply) {
    const char* lines[] = {
        "X",   "A12",  "A12345", "AXYZW",
        "BX",  "By",   "BYN",    "H1",
        "I?",  "K1",   "K123",   "KZZ",
        "E12", "EG",   "l",      "l8",
        "lF",  "l00",  "Lx",     "zz",
        "Z1",  "\x7F", "\xFF",   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    DeviceModel model;
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Transact(model, line), "");
    }
    // All 24 lines, each one malformed in its own way, are counted as rejected: wrong length, bad
    // digits, unknown letters, row numbers out of range and bytes outside ASCII.
    EXPECT_EQ(model.GetStats().rejected, sizeof lines / sizeof lines[0]);
    // Line feeds and NULs around a command do not disturb it; a bare CR is nothing.
    EXPECT_EQ(Transact(model, "\nV"), "V0114\r");
    // The explicit length of 5 carries the NUL through. The CR after LF and NUL ends a line with
    // nothing in it, which is not counted. The lines count adds only the two "V" lines to the 24.
    model.HostWrite("V\r\n\0\r", 5, 0);
    EXPECT_EQ(model.ReadOutput(0), "V0114\r");
    EXPECT_EQ(model.GetStats().lines, sizeof lines / sizeof lines[0] + 2);
}

// 2000 rounds of up to 299 bytes each. Two characters in three come from the 36-character
// alphabet, the rest are any byte. Line toggles and reads come at random too.
TEST(SimModelGarbage, RandomBytesNeverBreakTheDevice) {
    DeviceModel model;
    model.SetPacing(true);
    quenta_sim::Rng rng(42);
    std::uint64_t us = 0;
    char chunk[300];
    for (int round = 0; round < 2000; ++round) {
        const std::size_t n = rng.Below(sizeof chunk);
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly command characters and digits, so that some lines are valid.
            const char* alphabet = "ABEGHIKLNPSUVWZlz0123456789ABCDEFYN\r";
            chunk[i] = rng.Below(3) ? alphabet[rng.Below(36)] : static_cast<char>(rng.Below(256));
        }
        model.HostWrite(chunk, n, us);
        if (rng.Below(10) == 0) model.SetHostLines(rng.Below(2), rng.Below(2), us);
        us += rng.Below(2000);
        if (rng.Below(2)) model.ReadOutput(us);
        // After every round the output stays within its capacity and the status shows no bits
        // outside kReady.
        ASSERT_LE(model.OutputPending(), DeviceModel::kOutputCapacity);
        ASSERT_EQ(model.ModemStatus() & ~kReady, 0u);
    }
    // Dropping and raising the line forgets any half line and queued reply. The leading CR ends
    // anything left, so "V" gets its plain answer.
    model.SetHostLines(true, false, us);
    model.SetHostLines(true, true, us);
    model.HostWrite("\rV\r", us);
    EXPECT_EQ(model.ReadOutput(us + kSecond), "V0114\r");
}

// --- Front panel.

std::string Row(DeviceModel& model, int row) {
    // The row digit is dropped, and each pair of hex digits becomes one character.
    const std::string hex = Payload(Transact(model, "l" + std::to_string(row)), 'l').substr(1);
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

// Each row is 128 characters: text and then blanks. The title is 19 characters followed by 109
// blanks.
TEST(SimModelPanel, DisplayIsTextPaddedWithBlanks) {
    DeviceModel model;
    const std::string title = Row(model, 0);
    ASSERT_EQ(title.size(), 128u);
    EXPECT_EQ(title, std::string("QUENTA RF generator") + std::string(128 - 19, ' '));
    EXPECT_EQ(Row(model, 2).substr(0, 24), "> Amplitude   0.0 V     ");
    EXPECT_EQ(Row(model, 3).substr(0, 16), "  RF output   OF");
    EXPECT_EQ(Row(model, 5).substr(0, 18), "  Firmware    1.20");
    EXPECT_EQ(Row(model, 7).substr(0, 5), "Ready");
}

TEST(SimModelPanel, KeysAndEncoderWorkTheMenu) {
    struct Step {
        const char* line;
        const char* echo;
        int amplitudeTenths;
        bool rfOn;
        int row;              // a row to look at afterwards
        const char* rowText;  // its start
    };
    // One model runs all the steps, so each step starts at the menu position, edit state,
    // amplitude and RF state the one before left. The expected tenths follow from that: 121 minus
    // 100 gives 21.
    const Step steps[] = {
        {"K08", "08", 10, false, 2, "> Amplitude   1.0 V"},     // right: +1 V
        {"K04", "04", 10, false, 2, "> Amplitude  [1.0 V]"},    // enter: edit
        {"EA", "A", 110, false, 2, "> Amplitude  [11.0 V]"},    // Ctrl+PgUp: +10 V
        {"E9", "9", 120, false, 7, "Last input: encoder 9"},    // Alt+PgUp: +1 V
        {"E8", "8", 121, false, 2, "> Amplitude  [12.1 V]"},    // PgUp: +0.1 V
        {"E2", "2", 21, false, 2, "> Amplitude  [2.1 V]"},      // Ctrl+PgDn: -10 V
        {"E", "", 21, false, 7, "Last input: encoder button"},  // button: edit done
        {"E0", "0", 21, false, 3, "> RF output   OFF"},         // PgDn walks down
        {"K04", "04", 21, true, 3, "> RF output   ON"},         // enter toggles RF
        {"K01", "01", 21, false, 3, "> RF output   OFF"},       // left: off
        {"K02", "02", 21, false, 4, "> Interlock   CLOSED"},    // down
        {"K02", "02", 21, false, 5, "> Firmware    1.20"},
        {"K02", "02", 21, false, 5, "> Firmware"},   // stays at the end
        {"K10", "10", 21, false, 4, "> Interlock"},  // up
        {"K10", "10", 21, false, 3, "> RF output"},
        {"K10", "10", 21, false, 2, "> Amplitude   2.1 V"},
        {"K01", "01", 11, false, 2, "> Amplitude   1.1 V"},
        {"K01", "01", 1, false, 2, "> Amplitude   0.1 V"},
        {"K01", "01", 0, false, 2, "> Amplitude   0.0 V"},  // clamped at the minimum
        {"K55", "55", 0, false, 7, "Last input: key 55"},   // unknown code: only shown
    };
    DeviceModel model;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(Payload(Transact(model, s.line), s.line[0]), s.echo);
        EXPECT_EQ(model.AmplitudeTenths(), s.amplitudeTenths);
        EXPECT_EQ(model.RfOn(), s.rfOn);
        const std::string row = Row(model, s.row);
        EXPECT_EQ(row.substr(0, std::string(s.rowText).size()), s.rowText);
    }
    // What the panel set is what the host reads back.
    EXPECT_EQ(Payload(Transact(model, "A"), 'A'), "0000");
    EXPECT_EQ(Payload(Transact(model, "B"), 'B'), "N");
}

}  // namespace
