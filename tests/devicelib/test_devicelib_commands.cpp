// The device commands: bytes on the wire, payload conversions, and their failures.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "telvar_fixture.h"

namespace {

// Every command test starts with the slot already open and its opening traffic cleared, so Sent(),
// device.Commands() and the fake port's call list hold only what the test itself causes.
class Commands : public TelvarTest {
  protected:
    void SetUp() override {
        TelvarTest::SetUp();
        OpenSlot();
    }
};

// ---------------------------------------------------------------------------------------
// Wire bytes

double g_amplitude;
// Output buffers live at namespace scope so that the capture-free lambdas in the parameter tables
// can pass their addresses. g_text holds the 8192 bytes of a text reply, and g_data holds the 1024
// bytes of a whole display.
int g_int;
double g_d[6];
unsigned g_seconds;
unsigned short g_word;
char g_text[8192];
unsigned char g_data[1024];

// One wire check. The name becomes the test name, call runs the library function, reply is
// scripted into the device first unless it is empty, and sent is the exact text the host must
// write.
struct WireCase {
    const char* name;
    std::function<int()> call;
    std::string reply;
    std::string sent;
};

class Wire : public Commands, public ::testing::WithParamInterface<WireCase> {};

TEST_P(Wire, SendsTheCommandAndArgument) {
    const WireCase& c = GetParam();
    // An empty reply scripts nothing; the purge case relies on this because it expects no answer
    // to "z".
    if (!c.reply.empty()) device.Script(c.reply);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(Sent(), c.sent);
}

// The reply echoes the command so the call succeeds. The amplitude goes through g_amplitude
// because the function takes a pointer and writes the echoed value back. Worked example: 12.34 V
// is 123 tenths, which is 0x7B and is sent as "A007B".
WireCase SetAmplitude(const char* name, double volts, const char* sent) {
    return {name,
            [volts] {
                g_amplitude = volts;
                return TELVAR_Set_Amplitude(2, &g_amplitude);
            },
            std::string(sent) + "\r", std::string(sent) + "\r"};
}

// Any nonzero value is sent as Y and only 0 as N, as the cases 5, -1 and 0 show.
WireCase SetEnable(const char* name, int value, const char* sent) {
    return {name,
            [value] {
                g_int = value;
                return TELVAR_Set_Enable(2, &g_int);
            },
            std::string(sent) + "\r", std::string(sent) + "\r"};
}

// The listed cases put the code on the wire as two hex digits: 0x10 becomes "10", while 0x1FF and
// -1 both become "FF".
WireCase Keypad(const char* name, int code, const char* sent) {
    return {name, [code] { return TELVAR_SimulateKeypad(2, code); }, std::string(sent) + "\r",
            std::string(sent) + "\r"};
}

// Here the code goes on the wire as one hex digit: 10 becomes "A" and 0x10F becomes "F".
WireCase Encoder(const char* name, int code, const char* sent) {
    return {name, [code] { return TELVAR_SimulateEncoder(2, code); }, std::string(sent) + "\r",
            std::string(sent) + "\r"};
}

// Each reply is well formed, so every call must return 0. A whole display reply is 2048 hex
// digits, which make 1024 bytes. A row reply echoes the row digit, then gives 256 hex digits for
// 128 bytes. The amplitude cases mark the edges: -0.149 still goes out as 0, and 6553.54 still
// goes out as FFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wire,
    ::testing::Values(
        WireCase{"GetAmplitude", [] { return TELVAR_Get_Amplitude(2, &g_amplitude); }, "A0064\r",
                 "A\r"},
        SetAmplitude("Amplitude12_34", 12.34, "A007B"),
        SetAmplitude("Amplitude0_04", 0.04, "A0000"),
        // The edges that still fit: rounding lifts small negatives to 0, the top is FFFF.
        SetAmplitude("AmplitudeMinus0_06", -0.06, "A0000"),
        SetAmplitude("AmplitudeMinus0_1", -0.1, "A0000"),
        SetAmplitude("AmplitudeMinus0_149", -0.149, "A0000"),
        SetAmplitude("Amplitude0", 0.0, "A0000"),
        SetAmplitude("AmplitudeMax", 6553.5, "AFFFF"),
        SetAmplitude("AmplitudeMaxRoundedDown", 6553.54, "AFFFF"),
        WireCase{"GetEnable", [] { return TELVAR_Get_Enable(2, &g_int); }, "BY\r", "B\r"},
        SetEnable("Enable5", 5, "BY"), SetEnable("EnableMinus1", -1, "BY"),
        SetEnable("Enable0", 0, "BN"),
        WireCase{"Housekeeping",
                 [] { return TELVAR_Get_HousekeepingData(2, g_d, g_d + 1, g_d + 2, g_d + 3); },
                 "H2EE0138809C4739F\r", "H\r"},
        WireCase{
            "RfGenerator",
            [] { return TELVAR_Get_RFGData(2, g_d, g_d + 1, g_d + 2, &g_int, g_d + 4, g_d + 5); },
            "G0186A000C3500FA0000CB7355739F7530\r", "G\r"},
        WireCase{"PowerSupply", [] { return TELVAR_Get_PowerData(2, g_d, g_d + 1, g_d + 2); },
                 "SFFC1880008000\r", "S\r"},
        WireCase{"Interlock", [] { return TELVAR_Get_InterlockState(2, &g_int); }, "IN\r", "I\r"},
        Keypad("Key10", 0x10, "K10"), Keypad("Key1FF", 0x1FF, "KFF"),
        Keypad("KeyMinus1", -1, "KFF"), Keypad("Key0", 0, "K00"),
        WireCase{"EncoderButton", [] { return TELVAR_SimulateEncoderButton(2); }, "E\r", "E\r"},
        Encoder("Enc10", 10, "EA"), Encoder("Enc0", 0, "E0"), Encoder("Enc10F", 0x10F, "EF"),
        WireCase{"Display", [] { return TELVAR_ReadDisplay(2, g_data); },
                 "L" + std::string(2048, '0') + "\r", "L\r"},
        WireCase{"DisplayRow3", [] { return TELVAR_ReadDisplayRow(2, 3, g_data); },
                 "l3" + std::string(256, '0') + "\r", "l3\r"},
        WireCase{"DisplayRow7", [] { return TELVAR_ReadDisplayRow(2, 7, g_data); },
                 "l7" + std::string(256, '0') + "\r", "l7\r"},
        WireCase{"Capability",
                 [] { return TELVAR_GetHardwareCapability(2, g_d, g_d + 1, g_d + 2); },
                 "W00640FA0186A0\r", "W\r"},
        WireCase{"Uptime", [] { return TELVAR_GetUptime(2, &g_seconds, &g_word); }, "U00000E1080\r",
                 "U\r"},
        WireCase{"FirmwareVersion", [] { return TELVAR_FW_Ver(2, &g_word); }, "V0114\r", "V\r"},
        WireCase{"FirmwareDate", [] { return TELVAR_FW_Date(2, g_text); }, "DMar 05 2024\r", "D\r"},
        WireCase{"ProductId", [] { return TELVAR_Prod_ID(2, g_text); }, "PQUENTA\r", "P\r"},
        WireCase{"ProductNumber", [] { return TELVAR_Prod_No(2, &g_int); }, "N000004D2\r", "N\r"},
        WireCase{"DevicePurge", [] { return TELVAR_Device_Purge(2, &g_int); }, "", "z\r"},
        WireCase{"BufferState", [] { return TELVAR_Buffer_State(2, &g_int); }, "ZY\r", "Z\r"}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// An argument that does not fit its digit: nothing of the command is sent, yet the
// repair runs (and purges) and the retry is refused again.
TEST_F(Commands, EncoderCode16IsRefusedWithRepair) {
    StartTrace();
    // The purge count is taken before the call, so the comparison below sees only the purges that
    // this call's repair causes.
    const int purges = fake_serial::View(kCom).purges;
    EXPECT_EQ(TELVAR_SimulateEncoder(kSlot, 16), -15);
    EXPECT_EQ(TELVAR_State(kSlot), -15);
    // The device receives only the repair's purge "z"; neither the refused first attempt nor the
    // retry sends any part of the "E" command.
    EXPECT_EQ(device.Commands(), std::vector<std::string>{"z"});
    EXPECT_GT(fake_serial::View(kCom).purges, purges);
    const std::string refused = Line(
        "WriteCommand-long: Wrong argument passed to the function: long=16, digits=1 => "
        "'10'\n");
    // The trace shows the refusal logged, then the repair, then the retry refused again with the
    // same line.
    EXPECT_EQ(FinishTrace(), TraceFile(refused + Repair() + refused));
}

TEST_F(Commands, Row8IsRefusedWithRepair) {
    StartTrace();
    // Filling the buffer first lets the check below prove that a refused row writes no byte.
    std::memset(g_data, 0x5A, sizeof g_data);
    EXPECT_EQ(TELVAR_ReadDisplayRow(kSlot, 8, g_data), -15);
    EXPECT_EQ(device.Commands(), std::vector<std::string>{"z"});
    EXPECT_EQ(g_data[0], 0x5A);
    const std::string refused =
        Line("TELVAR_ReadDisplayRow: Wrong argument passed to the function: Row=8 out of range\n");
    EXPECT_EQ(FinishTrace(), TraceFile(refused + Repair() + refused));
}

// ---------------------------------------------------------------------------------------
// Conversions

TEST_F(Commands, AmplitudeIsTenthsOfAVolt) {
    // The set call writes the echoed value back over its argument, so 12.34 becomes 12.3, which is
    // 0x7B = 123 tenths.
    device.Script("A007B\r");
    double amplitude = 12.34;
    EXPECT_EQ(TELVAR_Set_Amplitude(kSlot, &amplitude), 0);
    EXPECT_NEAR(amplitude, 12.3, 1e-9);
    // FFFF is 65535 tenths, which gives 6553.5 V, the largest amplitude.
    device.Script("AFFFF\r");
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), 0);
    EXPECT_NEAR(amplitude, 6553.5, 1e-9);
    // The scan stops at the first non-digit.
    device.Script("A12G4\r");
    EXPECT_EQ(TELVAR_Get_Amplitude(kSlot, &amplitude), 0);
    // Only "12" converts: 0x12 is 18 tenths, which gives 1.8 V, and the call still returns 0.
    EXPECT_NEAR(amplitude, 1.8, 1e-9);
}

TEST_F(Commands, EnableTakesTheEchoedState) {
    device.Script("BN\r");
    int enable = 5;
    // The test sends 5, which goes out as Y, but the device answers N, so the argument becomes the
    // echoed 0 rather than staying 5.
    EXPECT_EQ(TELVAR_Set_Enable(kSlot, &enable), 0);
    EXPECT_EQ(enable, 0);
    device.Script("IY\r");
    EXPECT_EQ(TELVAR_Get_InterlockState(kSlot, &enable), 0);
    EXPECT_EQ(enable, 1);
}

TEST_F(Commands, HousekeepingData) {
    // The 16 digits are four 4-digit fields. 2EE0 = 12000 and 1388 = 5000 are thousandths, so they
    // give 12.0 and 5.0. 09C4 = 2500 gives 2.5. The last field is hundredths minus 273.15: 739F =
    // 29599 gives 295.99 - 273.15 = 22.84.
    device.Script("H2EE0138809C4739F\r");
    double v12 = 0, v5 = 0, v3 = 0, cpu = 0;
    EXPECT_EQ(TELVAR_Get_HousekeepingData(kSlot, &v12, &v5, &v3, &cpu), 0);
    EXPECT_NEAR(v12, 12.0, 1e-9);
    EXPECT_NEAR(v5, 5.0, 1e-9);
    EXPECT_NEAR(v3, 2.5, 1e-9);
    EXPECT_NEAR(cpu, 22.84, 1e-9);
    // These are the extremes: FFFF gives 65.535, and 0000 in the temperature field gives -273.15.
    device.Script("H0000FFFF00000000\r");
    EXPECT_EQ(TELVAR_Get_HousekeepingData(kSlot, &v12, &v5, &v3, &cpu), 0);
    EXPECT_NEAR(v5, 65.535, 1e-9);
    EXPECT_NEAR(cpu, -273.15, 1e-9);
}

TEST_F(Commands, PowerDataSignExtension) {
    // The payload holds a 5-digit signed voltage, a 4-digit signed current, and a 4-digit unsigned
    // temperature in hundredths minus 273.15. Worked example: FFC18 is 0xFFC18 - 0x100000 = -1000
    // thousandths, which gives -1.0 V. 8000 as current is -32768, which gives -32.768. 8000 as
    // temperature is 327.68 - 273.15 = 54.53.
    const struct {
        std::string payload;
        double volts, amperes, celsius;
    } table[] = {
        {"FFC1880008000", -1.0, -32.768, 54.53},
        {"0FA00"
         "03E8"
         "7530",
         64.0, 1.0, 26.85},
        {"7FFFF"
         "7FFF"
         "6AB3",
         524.287, 32.767, 0.0},
        {"80000"
         "FFFF"
         "0000",
         -524.288, -0.001, -273.15},
    };
    for (const auto& c : table) {
        device.Script("S" + c.payload + "\r");
        double v = 0, a = 0, t = 0;
        EXPECT_EQ(TELVAR_Get_PowerData(kSlot, &v, &a, &t), 0) << c.payload;
        EXPECT_NEAR(v, c.volts, 1e-9) << c.payload;
        EXPECT_NEAR(a, c.amperes, 1e-9) << c.payload;
        EXPECT_NEAR(t, c.celsius, 1e-9) << c.payload;
    }
}

TEST_F(Commands, RfGeneratorData) {
    // The 33 digits split as 6, 6, 5, 8, 4 and 4. 0186A0 = 100000 gives 100.0, and 00C350 = 50000
    // gives 50.0. 0FA00 = 64000 gives 64.0. 00CB7355 = 13333333 is the integer frequency. 739F and
    // 7530 give 22.84 and 26.85.
    device.Script("G0186A000C3500FA0000CB7355739F7530\r");
    double a1 = 0, a2 = 0, drain = 0, heatsink = 0, coil = 0;
    int frequency = 0;
    EXPECT_EQ(TELVAR_Get_RFGData(kSlot, &a1, &a2, &drain, &frequency, &heatsink, &coil), 0);
    EXPECT_NEAR(a1, 100.0, 1e-9);
    EXPECT_NEAR(a2, 50.0, 1e-9);
    EXPECT_NEAR(drain, 64.0, 1e-9);
    EXPECT_EQ(frequency, 13333333);
    EXPECT_NEAR(heatsink, 22.84, 1e-9);
    EXPECT_NEAR(coil, 26.85, 1e-9);
    // With every digit F, the 6-digit field gives 16777.215 and the 5-digit field gives 1048.575,
    // while the 8-digit frequency becomes -1 as an int.
    device.Script("G" + std::string(33, 'F') + "\r");
    EXPECT_EQ(TELVAR_Get_RFGData(kSlot, &a1, &a2, &drain, &frequency, &heatsink, &coil), 0);
    EXPECT_NEAR(a1, 16777.215, 1e-9);
    EXPECT_NEAR(drain, 1048.575, 1e-9);
    EXPECT_EQ(frequency, -1);
}

TEST_F(Commands, HardwareCapability) {
    // The 14 digits split as 4, 4 and 6. The first two are tenths: 0x64 = 100 gives 10.0 and 0xFA0
    // = 4000 gives 400.0. The last is thousandths: 0x186A0 = 100000 gives 100.0.
    device.Script("W00640FA0186A0\r");
    double minimum = 0, maximum = 0, supply = 0;
    EXPECT_EQ(TELVAR_GetHardwareCapability(kSlot, &minimum, &maximum, &supply), 0);
    EXPECT_NEAR(minimum, 10.0, 1e-9);
    EXPECT_NEAR(maximum, 400.0, 1e-9);
    EXPECT_NEAR(supply, 100.0, 1e-9);
}

TEST_F(Commands, UptimeFractionInMilliseconds) {
    const struct {
        const char* payload;
        unsigned seconds;
        unsigned short milliseconds;
    } cases[] = {
        {"00000E1080", 3600, 500},
        {"00000E10FF", 3600, 996},
        {"FFFFFFFF00", 0xFFFFFFFFu, 0},
        {"0000000101", 1, 3},
    };
    for (const auto& c : cases) {
        device.Script(std::string("U") + c.payload + "\r");
        // Both outputs start at 7 so that a field the conversion skips would show up as a
        // mismatch.
        unsigned seconds = 7;
        unsigned short milliseconds = 7;
        EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &milliseconds), 0) << c.payload;
        EXPECT_EQ(seconds, c.seconds) << c.payload;
        EXPECT_EQ(milliseconds, c.milliseconds) << c.payload;
    }
}

TEST_F(Commands, VersionAndProductNumber) {
    unsigned short version = 0;
    device.Script("V0114\r");
    EXPECT_EQ(TELVAR_FW_Ver(kSlot, &version), 0);
    // The version digits are kept as a hex word, so "0114" gives 0x0114 and not 114 or 276.
    EXPECT_EQ(version, 0x0114);
    int number = 0;
    device.Script("N000004D2\r");
    EXPECT_EQ(TELVAR_Prod_No(kSlot, &number), 0);
    EXPECT_EQ(number, 1234);
    device.Script("NFFFFFFFF\r");
    EXPECT_EQ(TELVAR_Prod_No(kSlot, &number), 0);
    // All eight digits F land in the int as -1.
    EXPECT_EQ(number, -1);
}

TEST_F(Commands, TextsAreCopiedWithTheirTerminator) {
    char date[16];
    // Filling with '#' shows how far the copy reaches: the 11 characters and the terminator at
    // index 11 are written, and index 12 keeps its '#'.
    std::memset(date, '#', sizeof date);
    device.Script("DMar 05 2024\r");
    EXPECT_EQ(TELVAR_FW_Date(kSlot, date), 0);
    EXPECT_STREQ(date, "Mar 05 2024");
    EXPECT_EQ(date[12], '#');

    std::memset(g_text, '#', sizeof g_text);
    device.Script("P\r");
    EXPECT_EQ(TELVAR_Prod_ID(kSlot, g_text), 0);
    // An empty payload still writes one terminator and nothing beyond it.
    EXPECT_STREQ(g_text, "");
    EXPECT_EQ(g_text[1], '#');

    // The longest identification fills the documented 8192 bytes exactly.
    const std::string longest(8191, 'Q');
    device.Script("P" + longest + "\r");
    EXPECT_EQ(TELVAR_Prod_ID(kSlot, g_text), 0);
    EXPECT_EQ(std::string(g_text), longest);
}

TEST_F(Commands, DisplayBytesFromHexPairs) {
    std::string payload;
    // Each byte is sent as two upper-case hex digits. The pattern (i * 7) & 0xFF gives
    // neighbouring bytes different values, so a shifted or skipped pair would be caught.
    for (int i = 0; i < 1024; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", (i * 7) & 0xFF);
        payload += pair;
    }
    device.Script("L" + payload + "\r");
    std::memset(g_data, 0, sizeof g_data);
    EXPECT_EQ(TELVAR_ReadDisplay(kSlot, g_data), 0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(g_data[i], (i * 7) & 0xFF) << i;

    unsigned char row[129];
    std::memset(row, 0x5A, sizeof row);
    device.Script("l5" + payload.substr(0, 256) + "\r");
    EXPECT_EQ(TELVAR_ReadDisplayRow(kSlot, 5, row), 0);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(row[i], (i * 7) & 0xFF) << i;
    // Exactly 128 bytes are written for a row, because the byte after them keeps its fill.
    EXPECT_EQ(row[128], 0x5A);
}

TEST_F(Commands, EncoderButtonIgnoresThePayloadAndClearsTheStatus) {
    device.Script("ZX\r");
    int empty = 0;
    // "X" is neither Y nor N, so this call fails and leaves -14 as the slot's state, which the
    // encoder button must then clear.
    ASSERT_EQ(TELVAR_Buffer_State(kSlot, &empty), -14);
    device.Script("E\r");
    EXPECT_EQ(TELVAR_SimulateEncoderButton(kSlot), 0);
    EXPECT_EQ(TELVAR_State(kSlot), 0);
    device.Script("Eanything at all\r");
    EXPECT_EQ(TELVAR_SimulateEncoderButton(kSlot), 0);
    EXPECT_EQ(TELVAR_State(kSlot), 0);
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(Commands, HousekeepingFieldFailureIsSilent) {
    StartTrace();
    // The third field is "ZZZZ". The fields are converted from last to first, so cpu is written,
    // and the failure stops v3, v5 and v12 from changing. The trace gets only the repair lines,
    // with no line for the bad field.
    device.Rule('H', "H2EE01388ZZZZ739F\r");
    double v12 = -1, v5 = -1, v3 = -1, cpu = -1;
    EXPECT_EQ(TELVAR_Get_HousekeepingData(kSlot, &v12, &v5, &v3, &cpu), -14);
    EXPECT_EQ(TELVAR_State(kSlot), -14);
    EXPECT_NEAR(cpu, 22.84, 1e-9);
    EXPECT_EQ(v3, -1);
    EXPECT_EQ(v5, -1);
    EXPECT_EQ(v12, -1);
    EXPECT_EQ(FinishTrace(), TraceFile(Repair()));
}

TEST_F(Commands, PowerAndRfGeneratorFieldFailuresAreSilent) {
    StartTrace();
    // The current field is "XXXX". The temperature after it is still converted to 54.53, while the
    // current and voltage stay at -1.
    device.Rule('S', "SFFC18XXXX8000\r");
    double v = -1, a = -1, t = -1;
    EXPECT_EQ(TELVAR_Get_PowerData(kSlot, &v, &a, &t), -14);
    EXPECT_NEAR(t, 54.53, 1e-9);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(v, -1);

    device.Rule('G', "G0186A000C3500FA00 0CB7355739F7530\r");
    double a1 = -1, a2 = -1, drain = -1, heatsink = -1, coil = -1;
    int frequency = -1;
    // A leading blank is skipped by the scan, so this field still converts.
    EXPECT_EQ(TELVAR_Get_RFGData(kSlot, &a1, &a2, &drain, &frequency, &heatsink, &coil), 0);
    EXPECT_EQ(frequency, 0xCB7355);
    // An X in the frequency field stops the conversion there. The two later temperatures are
    // already written, while the frequency and every field before it keep -1.
    device.Rule('G', "G0186A000C3500FA00X0CB7355739F7530\r");
    frequency = -1;
    a1 = a2 = drain = heatsink = coil = -1;
    EXPECT_EQ(TELVAR_Get_RFGData(kSlot, &a1, &a2, &drain, &frequency, &heatsink, &coil), -14);
    EXPECT_NEAR(coil, 26.85, 1e-9);
    EXPECT_NEAR(heatsink, 22.84, 1e-9);
    EXPECT_EQ(frequency, -1);
    EXPECT_EQ(drain, -1);
    EXPECT_EQ(a2, -1);
    EXPECT_EQ(a1, -1);

    // "Z000" spoils the maximum field. The supply after it is written, and the maximum and minimum
    // keep -1.
    device.Rule('W', "W0064Z000186A0\r");
    double minimum = -1, maximum = -1, supply = -1;
    EXPECT_EQ(TELVAR_GetHardwareCapability(kSlot, &minimum, &maximum, &supply), -14);
    EXPECT_NEAR(supply, 100.0, 1e-9);
    EXPECT_EQ(maximum, -1);
    EXPECT_EQ(minimum, -1);
    // Three repairs appear, one for each failed call; the RF call with the blank succeeds and adds
    // none.
    EXPECT_EQ(FinishTrace(), TraceFile(Repair() + Repair() + Repair()));
}

TEST_F(Commands, UptimeFailureTracesAndWritesNothing) {
    StartTrace();
    device.Rule('U', "UG0000E1080\r");
    unsigned seconds = 7;
    unsigned short milliseconds = 7;
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &milliseconds), -14);
    // Neither output is written unless both fields convert.
    EXPECT_EQ(seconds, 7u);
    EXPECT_EQ(milliseconds, 7);
    // The seconds field was cut off at the fraction before it failed.
    const std::string failed = Line("TELVAR_GetUptime: Wrong argument received:") +
                               "Data read: 'G0000E10\\x000\\x00'\nCannot obtain parameters\n";
    device.Rule('U', "U00000E10ZZ\r");
    EXPECT_EQ(TELVAR_GetUptime(kSlot, &seconds, &milliseconds), -14);
    EXPECT_EQ(seconds, 7u);
    const std::string fractionFailed = Line("TELVAR_GetUptime: Wrong argument received:") +
                                       "Data read: '00000E10ZZ\\x00'\nCannot obtain parameters\n";
    EXPECT_EQ(FinishTrace(),
              TraceFile(failed + Repair() + failed + fractionFailed + Repair() + fractionFailed));
}

// Single-value replies fail through the reply checks, each with its line and dump, and
// leave the out-value alone.
struct CheckCase {
    // The name becomes the test name.
    const char* name;
    // The command letter whose reply the device is given.
    char command;
    // The bad reply the device gives for that command.
    std::string reply;
    // The library call under test, expected to fail with -14.
    std::function<int()> call;
    // Returns true when the call left its out-value as the sentinels set it.
    std::function<bool()> untouched;
    std::string failed;  // the failure's lines, twice in the trace around one repair
};

class ReplyChecks : public Commands, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ReplyChecks, FailWithMinus14) {
    const CheckCase& c = GetParam();
    StartTrace();
    device.Rule(c.command, c.reply);
    // Sentinels are set before each call, so untouched() can tell whether the failed call wrote
    // anything.
    g_amplitude = -1;
    g_int = -1;
    g_word = 0xBEEF;
    EXPECT_EQ(c.call(), -14);
    EXPECT_EQ(TELVAR_State(kSlot), -14);
    EXPECT_TRUE(c.untouched());
    EXPECT_EQ(FinishTrace(), TraceFile(c.failed + Repair() + c.failed));
}

// Builds the expected failure line for a numeric reply. The dump shows the payload after the
// command letter, ends with the terminator as \x00, and writes any unprintable byte as \xNN.
std::string IntLine(char command, const std::string& dump) {
    return TelvarTest::Line(std::string("ReadCommand-int: Wrong argument received: command='") +
                            command + "', ") +
           "Data read: '" + dump + "'\n";
}

// Each reply has the right command letter but a payload the checks reject. Examples are a sign
// without digits, a lower-case y, a 1 instead of Y or N, unprintable bytes, and an echo that names
// a different key, encoder code or row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyChecks,
    ::testing::Values(
        CheckCase{"Amplitude", 'A', "AXYZW\r", [] { return TELVAR_Get_Amplitude(2, &g_amplitude); },
                  [] { return g_amplitude == -1; }, IntLine('A', "XYZW\\x00")},
        CheckCase{"SetAmplitudeSignWithoutDigits", 'A', "A-XYZ\r",
                  [] {
                      // The value is set to 1.0 because the -1 sentinel would be refused as below
                      // 0 V before anything is sent, so the reply check would never run.
                      g_amplitude = 1.0;
                      return TELVAR_Set_Amplitude(2, &g_amplitude);
                  },
                  [] { return g_amplitude == 1.0; }, IntLine('A', "-XYZ\\x00")},
        CheckCase{"EnableLowerCase", 'B', "By\r", [] { return TELVAR_Get_Enable(2, &g_int); },
                  [] { return g_int == -1; },
                  TelvarTest::Line("ReadCommand-bool: Wrong argument received: command='B', ") +
                      "Data read: 'y\\x00'\n"},
        CheckCase{"Interlock", 'I', "I1\r", [] { return TELVAR_Get_InterlockState(2, &g_int); },
                  [] { return g_int == -1; },
                  TelvarTest::Line("ReadCommand-bool: Wrong argument received: command='I', ") +
                      "Data read: '1\\x00'\n"},
        CheckCase{"FirmwareVersion", 'V', "V.114\r", [] { return TELVAR_FW_Ver(2, &g_word); },
                  [] { return g_word == 0xBEEF; }, IntLine('V', ".114\\x00")},
        CheckCase{"ProductNumber", 'N', "N\x01\x02\x03\x04\x05\x06\x07\xFF\r",
                  [] { return TELVAR_Prod_No(2, &g_int); }, [] { return g_int == -1; },
                  IntLine('N', "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\xFF\\x00")},
        CheckCase{"KeypadNotANumber", 'K', "KG0\r", [] { return TELVAR_SimulateKeypad(2, 0x10); },
                  [] { return true; }, IntLine('K', "G0\\x00")},
        CheckCase{"KeypadEcho", 'K', "K11\r", [] { return TELVAR_SimulateKeypad(2, 0x10); },
                  [] { return true; },
                  TelvarTest::Line("TELVAR_SimulateKeypad: Wrong argument received: "
                                   "KeyCode=10h expected, 11h read\n")},
        CheckCase{"EncoderEcho", 'E', "EB\r", [] { return TELVAR_SimulateEncoder(2, 10); },
                  [] { return true; },
                  TelvarTest::Line("TELVAR_SimulateEncoder: Wrong argument received: "
                                   "EncCode=0Ah expected, 0Bh read\n")},
        CheckCase{"RowEcho", 'l', "l4" + std::string(256, '1') + "\r",
                  [] {
                      // Filling the buffer first shows that a wrong row echo leaves the whole row
                      // unwritten.
                      std::memset(g_data, 0x5A, sizeof g_data);
                      return TELVAR_ReadDisplayRow(2, 3, g_data);
                  },
                  [] { return g_data[0] == 0x5A && g_data[127] == 0x5A; },
                  TelvarTest::Line("TELVAR_ReadDisplayRow: Wrong argument received: Row=03h "
                                   "expected, 04h read\n")},
        CheckCase{"RowDigit", 'l', "lx" + std::string(256, '1') + "\r",
                  [] {
                      std::memset(g_data, 0x5A, sizeof g_data);
                      return TELVAR_ReadDisplayRow(2, 3, g_data);
                  },
                  [] { return g_data[0] == 0x5A; },
                  TelvarTest::Line("TELVAR_ReadDisplayRow: Wrong argument received:") +
                      "Data read: 'x" + std::string(256, '1') + "\\x00'\n" +
                      "Cannot convert character 'x'\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Lower-case digits are not display data; what was decoded before stays, a half pair
// as its high digit.
TEST_F(Commands, DisplayStopsAtTheFirstBadCharacter) {
    StartTrace();
    // The first pair "01" decodes. The next pair starts with '2' and then has a lower-case 'a',
    // which is rejected.
    const std::string payload =
        "01"
        "2a" +
        std::string(2044, '0');
    device.Rule('L', "L" + payload + "\r");
    std::memset(g_data, 0x5A, sizeof g_data);
    EXPECT_EQ(TELVAR_ReadDisplay(kSlot, g_data), -14);
    EXPECT_EQ(g_data[0], 0x01);
    // The half pair is kept as its high digit, so '2' becomes 0x20. The byte after it keeps its
    // fill.
    EXPECT_EQ(g_data[1], 0x20);
    EXPECT_EQ(g_data[2], 0x5A);
    const std::string failed = Line("TELVAR_ReadDisplay: Wrong argument received: ") +
                               "Data read: '" + payload + "\\x00'\n" +
                               "Cannot convert character 'a'\n";
    // The failure lines appear once for the first attempt and once for the retry after the repair.
    EXPECT_EQ(FinishTrace(), TraceFile(failed + Repair() + failed));
}

// Unusable pointers and values are refused at once: stored, traced, no traffic, no repair.
struct RefusalCase {
    // The name becomes the test name.
    const char* name;
    // The library call under test, expected to be refused with -15.
    std::function<int()> call;
    // The refusal message without its prefix; Line adds the slot number and time stamp.
    std::string line;
};

class Refusals : public Commands, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, GiveMinus15WithoutTraffic) {
    const RefusalCase& c = GetParam();
    StartTrace();
    EXPECT_EQ(c.call(), -15);
    EXPECT_EQ(TELVAR_State(kSlot), -15);
    // No call may reach the fake port and no command may reach the device; the trace holds the
    // single refusal line and no repair.
    EXPECT_TRUE(fake_serial::Calls().empty());
    EXPECT_TRUE(device.Commands().empty());
    EXPECT_EQ(FinishTrace(), TraceFile(Line(c.line)));
}

// Builds a case for a null pointer argument. The expected line is the function's name followed by
// the fixed null-pointer text.
RefusalCase Null(const char* name, const char* function, std::function<int()> call) {
    return {name, std::move(call),
            std::string(function) + ": Wrong argument passed to the function: null pointer\n"};
}

// The amplitude passed by pointer; after the call it is compared with the captured original to
// prove that a refused call leaves it unchanged.
double g_amplitude_in;

// An amplitude that does not fit four hex digits of 0.1 V is refused, never wrapped.
RefusalCase Amplitude(const char* name, double volts, const char* shown, const char* why) {
    return {name,
            [volts] {
                g_amplitude_in = volts;
                const int status = TELVAR_Set_Amplitude(2, &g_amplitude_in);
                // The caller's value stays as it was (bit for bit: NaN too).
                EXPECT_EQ(std::memcmp(&g_amplitude_in, &volts, sizeof volts), 0);
                return status;
            },
            std::string("TELVAR_Set_Amplitude: Wrong argument passed to the function: Amplitude=") +
                shown + " V " + why + "\n"};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The refused amplitudes begin just past the accepted edges: -0.15 is refused although -0.149 was
// sent as 0, and 6553.55 is refused although 6553.54 was sent as FFFF. The shown text is the value
// as the trace prints it, e.g. -1e9 as "-1e+09".
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Null("DevicePurge", "TELVAR_Device_Purge", [] { return TELVAR_Device_Purge(2, nullptr); }),
        Null("BufferState", "TELVAR_Buffer_State", [] { return TELVAR_Buffer_State(2, nullptr); }),
        Null("GetAmplitude", "TELVAR_Get_Amplitude",
             [] { return TELVAR_Get_Amplitude(2, nullptr); }),
        Null("SetAmplitude", "TELVAR_Set_Amplitude",
             [] { return TELVAR_Set_Amplitude(2, nullptr); }),
        Null("GetEnable", "TELVAR_Get_Enable", [] { return TELVAR_Get_Enable(2, nullptr); }),
        Null("SetEnable", "TELVAR_Set_Enable", [] { return TELVAR_Set_Enable(2, nullptr); }),
        Null("Housekeeping", "TELVAR_Get_HousekeepingData",
             [] { return TELVAR_Get_HousekeepingData(2, g_d, g_d, g_d, nullptr); }),
        Null("RfGenerator", "TELVAR_Get_RFGData",
             [] { return TELVAR_Get_RFGData(2, g_d, g_d, g_d, nullptr, g_d, g_d); }),
        Null("PowerSupply", "TELVAR_Get_PowerData",
             [] { return TELVAR_Get_PowerData(2, nullptr, g_d, g_d); }),
        Null("Interlock", "TELVAR_Get_InterlockState",
             [] { return TELVAR_Get_InterlockState(2, nullptr); }),
        Null("Display", "TELVAR_ReadDisplay", [] { return TELVAR_ReadDisplay(2, nullptr); }),
        Null("DisplayRow", "TELVAR_ReadDisplayRow",
             [] { return TELVAR_ReadDisplayRow(2, 1, nullptr); }),
        Null("Capability", "TELVAR_GetHardwareCapability",
             [] { return TELVAR_GetHardwareCapability(2, g_d, nullptr, g_d); }),
        Null("UptimeSeconds", "TELVAR_GetUptime",
             [] { return TELVAR_GetUptime(2, nullptr, &g_word); }),
        Null("UptimeMilliseconds", "TELVAR_GetUptime",
             [] { return TELVAR_GetUptime(2, &g_seconds, nullptr); }),
        Null("FirmwareVersion", "TELVAR_FW_Ver", [] { return TELVAR_FW_Ver(2, nullptr); }),
        Null("FirmwareDate", "TELVAR_FW_Date", [] { return TELVAR_FW_Date(2, nullptr); }),
        Null("ProductId", "TELVAR_Prod_ID", [] { return TELVAR_Prod_ID(2, nullptr); }),
        Null("ProductNumber", "TELVAR_Prod_No", [] { return TELVAR_Prod_No(2, nullptr); }),
        Amplitude("AmplitudeMinus0_15", -0.15, "-0.15", "below 0 V"),
        Amplitude("AmplitudeMinus1", -1.0, "-1", "below 0 V"),
        Amplitude("AmplitudeMinus1e9", -1e9, "-1e+09", "below 0 V"),
        Amplitude("Amplitude6553_55", 6553.55, "6553.55", "above 6553.5 V"),
        Amplitude("Amplitude6554", 6554.0, "6554", "above 6553.5 V"),
        Amplitude("Amplitude6600", 6600.0, "6600", "above 6553.5 V"),
        Amplitude("Amplitude1e9", 1e9, "1e+09", "above 6553.5 V"),
        Amplitude("AmplitudeHuge", 1e308, "1e+308", "not a finite number"),
        Amplitude("AmplitudeNotANumber", kNaN, "nan", "not a finite number"),
        Amplitude("AmplitudeInfinite", kInf, "inf", "not a finite number"),
        Amplitude("AmplitudeMinusInfinite", -kInf, "-inf", "not a finite number")),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
