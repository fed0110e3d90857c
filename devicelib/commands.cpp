// The device commands: one table says, per command, what is sent and how the reply
// converts; one inner transaction and a few conversions carry all of them out. A row's
// type names its conversion, and each conversion holds the caller's pointers with their
// own types, so the compiler checks every exported function against its row.
#include <telvar/telvar.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "library.h"

namespace telvar {
namespace {

enum class Argument {
    None,       // plain form
    Amplitude,  // "%04hX" of the rounded amplitude in 0.1 V, read from the out-value
    YesNo,      // "Y" or "N", read from the out-value
    Hex,        // long argument form with the table's digit count
    Row,        // long argument form, refused from 8 on before the form is tried
};

// What goes over the line for one command.
struct Wire {
    const char* name;  // the exported function; labels its trace lines
    char character;
    Argument argument;
    int digits;        // of a Hex or Row argument
    int payload;       // characters before the carriage return; 0 = up to it
    const char* code;  // what an echoed code is called in trace lines
    bool repaired;     // wrapped in repair and retry
};

// A table row: the wire part and, as its type, the reply's conversion.
template <typename Reply>
struct Command : Wire {};

// One call of a command, as the conversions see it.
struct Call {
    unsigned short port;
    const Wire& command;
    std::uint32_t value;  // the argument sent
};

std::int32_t Signed32(std::uint32_t value) {
    return value <= 0x7FFFFFFFu ? static_cast<std::int32_t>(value)
                                : -static_cast<std::int32_t>(~value) - 1;
}

std::int32_t Signed16(std::uint32_t value) {
    value &= 0xFFFFu;
    return value < 0x8000u ? static_cast<std::int32_t>(value)
                           : static_cast<std::int32_t>(value) - 0x10000;
}

std::int32_t Signed20(std::uint32_t value) {
    if (value & 0x80000u) value |= 0xFFF00000u;
    return Signed32(value);
}

// --- fields of a multi-value reply

enum class Scan { Short, Long };  // "%hX" or "%X"

enum class Unit {
    Milli,          // x 0.001
    Tenth,          // x 0.1
    Kelvin,         // (raw - 27315) x 0.01, degrees Celsius
    SignedMilli16,  // 16-bit two's complement, x 0.001
    SignedMilli20,  // 20-bit two's complement, x 0.001
};

// A field converted to a physical value.
struct Quantity {
    int position;
    Scan scan;
    Unit unit;
    using Out = double;
};

// A field stored as a signed 32-bit count, unconverted.
struct Count {
    int position;
    Scan scan;
    using Out = int;
};

double Physical(Unit unit, std::uint32_t raw) {
    switch (unit) {
        case Unit::Milli:
            return raw * 0.001;
        case Unit::Tenth:
            return raw * 0.1;
        case Unit::Kelvin:
            return (static_cast<std::int32_t>(raw) - 27315) * 0.01;
        case Unit::SignedMilli16:
            return Signed16(raw) * 0.001;
        case Unit::SignedMilli20:
            return Signed20(raw) * 0.001;
    }
    return raw;
}

// One field and where its value goes; which pointer is set follows from the field's type.
struct BoundField {
    int position;
    Scan scan;
    Unit unit;
    double* quantity;
    int* count;
};

BoundField Bind(const Quantity& field, double* out) {
    return {field.position, field.scan, field.unit, out, nullptr};
}

BoundField Bind(const Count& field, int* out) {
    return {field.position, field.scan, Unit::Milli, nullptr, out};
}

// Right to left: each field is cut off by the terminator put on the field after it.
// Out-values are written as their fields convert; a failure is silent.
int ParseFields(unsigned short portNumber, const BoundField* fields, int count) {
    char* reply = g_slots[portNumber].reply;
    for (int i = count - 1; i >= 0; --i) {
        const BoundField& field = fields[i];
        char* text = reply + field.position;
        std::uint32_t raw = 0;
        if (field.scan == Scan::Short) {
            unsigned short scanned = 0;
            if (std::sscanf(text, "%hX", &scanned) != 1) return Store(portNumber, kWrongReply);
            raw = scanned;
        } else {
            unsigned scanned = 0;
            if (std::sscanf(text, "%X", &scanned) != 1) return Store(portNumber, kWrongReply);
            raw = scanned;
        }
        if (field.count != nullptr) {
            *field.count = Signed32(raw);
        } else {
            *field.quantity = Physical(field.unit, raw);
        }
        *text = '\0';
    }
    return kOk;
}

template <typename Layout>
struct OutsOf;
template <typename... F>
struct OutsOf<std::tuple<F...>> {
    using type = std::tuple<typename F::Out*...>;
};

// A reply of hexadecimal fields laid out as Layout, a tuple of Quantity and Count in
// payload order: one out-value each, of the field's type.
template <const auto& Layout>
struct Fields {
    using Outs = typename OutsOf<std::decay_t<decltype(Layout)>>::type;
    static constexpr std::size_t kCount = std::tuple_size<Outs>::value;
    Outs outs;

    bool Missing() const { return AnyMissing(std::make_index_sequence<kCount>()); }
    int Convert(const Call& call) const {
        return Parse(call.port, std::make_index_sequence<kCount>());
    }

  private:
    template <std::size_t... I>
    bool AnyMissing(std::index_sequence<I...>) const {
        return ((std::get<I>(outs) == nullptr) || ...);
    }
    template <std::size_t... I>
    int Parse(unsigned short portNumber, std::index_sequence<I...>) const {
        const BoundField bound[] = {Bind(std::get<I>(Layout), std::get<I>(outs))...};
        return ParseFields(portNumber, bound, static_cast<int>(kCount));
    }
};

// clang-format off
constexpr std::tuple<Quantity, Quantity, Quantity, Quantity> kHousekeepingFields{
    {0, Scan::Short, Unit::Milli}, {4, Scan::Short, Unit::Milli}, {8, Scan::Short, Unit::Milli},
    {12, Scan::Short, Unit::Kelvin}};
constexpr std::tuple<Quantity, Quantity, Quantity, Count, Quantity, Quantity> kRfGeneratorFields{
    {0, Scan::Long, Unit::Milli}, {6, Scan::Long, Unit::Milli}, {12, Scan::Long, Unit::Milli},
    {17, Scan::Long}, {25, Scan::Short, Unit::Kelvin}, {29, Scan::Short, Unit::Kelvin}};
constexpr std::tuple<Quantity, Quantity, Quantity> kPowerSupplyFields{
    {0, Scan::Long, Unit::SignedMilli20}, {5, Scan::Short, Unit::SignedMilli16},
    {9, Scan::Short, Unit::Kelvin}};
constexpr std::tuple<Quantity, Quantity, Quantity> kCapabilityFields{
    {0, Scan::Short, Unit::Tenth}, {4, Scan::Short, Unit::Tenth}, {8, Scan::Long, Unit::Milli}};
// clang-format on

// --- the other conversions, one type each

int EchoMismatch(const Call& call, std::uint32_t read) {
    Trace(call.port, "%s: Wrong argument received: %s=%02hXh expected, %02hXh read\n",
          call.command.name, call.command.code, static_cast<unsigned short>(call.value),
          static_cast<unsigned short>(read));
    return Store(call.port, kWrongReply);
}

// Anything up to the carriage return.
struct Ignored {
    bool Missing() const { return false; }
    int Convert(const Call&) const { return kOk; }
};

// Integer check; must equal the code sent.
struct EchoedCode {
    bool Missing() const { return false; }
    int Convert(const Call& call) const {
        std::uint32_t value = 0;
        const int status = CheckInteger(call.port, call.command.character, value);
        if (status == kOk && value != call.value) return EchoMismatch(call, value);
        return status;
    }
};

// Integer check; the value x 0.1.
struct Tenths {
    double* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        std::uint32_t value = 0;
        const int status = CheckInteger(call.port, call.command.character, value);
        if (status == kOk) *out = value * 0.1;
        return status;
    }
};

// Y/N check; 1 or 0.
struct Flag {
    int* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        int flag = 0;
        const int status = CheckYesNo(call.port, call.command.character, flag);
        if (status == kOk) *out = flag;
        return status;
    }
};

// Integer check; the low 16 bits.
struct Word {
    unsigned short* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        std::uint32_t value = 0;
        const int status = CheckInteger(call.port, call.command.character, value);
        if (status == kOk) *out = static_cast<unsigned short>(value);
        return status;
    }
};

// Integer check; signed 32-bit.
struct Integer {
    int* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        std::uint32_t value = 0;
        const int status = CheckInteger(call.port, call.command.character, value);
        if (status == kOk) *out = Signed32(value);
        return status;
    }
};

// Copied with its terminator.
struct Text {
    char* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        const Slot& slot = g_slots[call.port];
        std::memcpy(out, slot.reply, slot.replyLength);
        return kOk;
    }
};

// Seconds and 1/256 s; both values or neither.
struct Uptime {
    unsigned* seconds;
    unsigned short* milliseconds;
    bool Missing() const { return seconds == nullptr || milliseconds == nullptr; }
    int Convert(const Call& call) const {
        char* reply = g_slots[call.port].reply;
        unsigned fraction = 0;
        unsigned whole = 0;
        bool converted = std::sscanf(reply + 8, "%X", &fraction) == 1;
        if (converted) {
            reply[8] = '\0';
            converted = std::sscanf(reply, "%X", &whole) == 1;
        }
        if (!converted) {
            Trace(call.port, "%s: Wrong argument received:", call.command.name);
            DumpReply(call.port);
            TraceMore(call.port, "Cannot obtain parameters\n");
            return Store(call.port, kWrongReply);
        }
        *seconds = whole;
        // The device counts 1/256 s; 255 gives 996 ms.
        *milliseconds =
            static_cast<unsigned short>(static_cast<std::uint64_t>(fraction) * 1000 / 256);
        return kOk;
    }
};

constexpr int kDisplayBytes = 1024;
constexpr int kRowBytes = 128;
constexpr unsigned kRows = 8;

// Digits of display data: upper case only.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// gap: the whole-display read ends its message with a space, the row read with the colon.
int Unconvertible(const Call& call, const char* gap, char c) {
    Trace(call.port, "%s: Wrong argument received:%s", call.command.name, gap);
    DumpReply(call.port);
    TraceMore(call.port, "Cannot convert character '%c'\n", c);
    return Store(call.port, kWrongReply);
}

// Bytes decoded before a bad character stay written, a half pair as its high digit.
int DecodeDisplay(const Call& call, const char* gap, const char* text, unsigned char* data,
                  int bytes) {
    for (int i = 0; i < bytes; ++i) {
        const int high = HexDigit(text[2 * i]);
        if (high < 0) return Unconvertible(call, gap, text[2 * i]);
        data[i] = static_cast<unsigned char>(high * 16);
        const int low = HexDigit(text[2 * i + 1]);
        if (low < 0) return Unconvertible(call, gap, text[2 * i + 1]);
        data[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return kOk;
}

// Hex pairs, 1024 bytes.
struct Display {
    unsigned char* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        return DecodeDisplay(call, " ", g_slots[call.port].reply, out, kDisplayBytes);
    }
};

// The row digit, then hex pairs, 128 bytes.
struct DisplayRow {
    unsigned char* out;
    bool Missing() const { return out == nullptr; }
    int Convert(const Call& call) const {
        const char* reply = g_slots[call.port].reply;
        const int row = HexDigit(reply[0]);
        if (row < 0) return Unconvertible(call, "", reply[0]);
        if (static_cast<std::uint32_t>(row) != call.value) {
            return EchoMismatch(call, static_cast<std::uint32_t>(row));
        }
        return DecodeDisplay(call, "", reply + 1, out, kRowBytes);
    }
};

using A = Argument;

// clang-format off
//                                            name                            char argument     digits payload code       repaired
constexpr Command<Tenths> kGetAmplitude{{       "TELVAR_Get_Amplitude",         'A', A::None,      0,    4,   nullptr,   true}};
constexpr Command<Tenths> kSetAmplitude{{       "TELVAR_Set_Amplitude",         'A', A::Amplitude, 0,    4,   nullptr,   true}};
constexpr Command<Flag> kGetEnable{{            "TELVAR_Get_Enable",            'B', A::None,      0,    1,   nullptr,   true}};
constexpr Command<Flag> kSetEnable{{            "TELVAR_Set_Enable",            'B', A::YesNo,     0,    1,   nullptr,   true}};
constexpr Command<Fields<kHousekeepingFields>>
                          kHousekeeping{{       "TELVAR_Get_HousekeepingData",  'H', A::None,      0,   16,   nullptr,   true}};
constexpr Command<Fields<kRfGeneratorFields>>
                          kRfGenerator{{        "TELVAR_Get_RFGData",           'G', A::None,      0,   33,   nullptr,   true}};
constexpr Command<Fields<kPowerSupplyFields>>
                          kPowerSupply{{        "TELVAR_Get_PowerData",         'S', A::None,      0,   13,   nullptr,   true}};
constexpr Command<Flag> kInterlock{{            "TELVAR_Get_InterlockState",    'I', A::None,      0,    1,   nullptr,   true}};
constexpr Command<EchoedCode> kKeypad{{         "TELVAR_SimulateKeypad",        'K', A::Hex,       2,    2,   "KeyCode", true}};
constexpr Command<Ignored> kEncoderButton{{     "TELVAR_SimulateEncoderButton", 'E', A::None,      0,    0,   nullptr,   true}};
constexpr Command<EchoedCode> kEncoder{{        "TELVAR_SimulateEncoder",       'E', A::Hex,       1,    1,   "EncCode", true}};
constexpr Command<Display> kDisplay{{           "TELVAR_ReadDisplay",           'L', A::None,      0, 2048,   nullptr,   true}};
constexpr Command<DisplayRow> kDisplayRow{{     "TELVAR_ReadDisplayRow",        'l', A::Row,       1,  257,   "Row",     true}};
constexpr Command<Fields<kCapabilityFields>>
                          kCapability{{         "TELVAR_GetHardwareCapability", 'W', A::None,      0,   13,   nullptr,   true}};
constexpr Command<Uptime> kUptime{{             "TELVAR_GetUptime",             'U', A::None,      0,   10,   nullptr,   true}};
constexpr Command<Word> kFirmwareVersion{{      "TELVAR_FW_Ver",                'V', A::None,      0,    4,   nullptr,   true}};
constexpr Command<Text> kFirmwareDate{{         "TELVAR_FW_Date",               'D', A::None,      0,   11,   nullptr,   true}};
constexpr Command<Text> kProductId{{            "TELVAR_Prod_ID",               'P', A::None,      0,    0,   nullptr,   true}};
constexpr Command<Integer> kProductNumber{{     "TELVAR_Prod_No",               'N', A::None,      0,    8,   nullptr,   true}};
// The link's own commands; the repair uses the first, so neither is repaired.
constexpr Command<Flag> kDevicePurge{{          "TELVAR_Device_Purge",          'z', A::None,      0,    1,   nullptr,   false}};
constexpr Command<Flag> kBufferState{{          "TELVAR_Buffer_State",          'Z', A::None,      0,    1,   nullptr,   false}};
// clang-format on

// The amplitude in 0.1 V, rounded as the device expects, must fit the four hex digits:
// wrapping a negative or oversized value would send another high voltage.
constexpr double kTopTenths = 65535.0;

// The word to send, or false with the refusal traced and stored.
bool AmplitudeWord(unsigned short portNumber, const Wire& command, double volts,
                   std::uint32_t& word) {
    const double tenths = std::trunc(volts * 10.0 + 0.5);
    const char* why = nullptr;
    if (!std::isfinite(tenths)) {
        why = "not a finite number";
    } else if (tenths < 0.0) {
        why = "below 0 V";
    } else if (tenths > kTopTenths) {
        why = "above 6553.5 V";
    }
    if (why == nullptr) {
        word = static_cast<std::uint32_t>(tenths);
        return true;
    }
    Trace(portNumber, "%s: Wrong argument passed to the function: Amplitude=%g V %s\n",
          command.name, volts, why);
    Store(portNumber, kWrongArgument);
    return false;
}

// The set commands send the out-value's current value; false when it was refused.
template <typename Reply>
bool TakeArgument(unsigned short, const Wire&, const Reply&, std::uint32_t&) {
    return true;
}

bool TakeArgument(unsigned short portNumber, const Wire& command, const Tenths& reply,
                  std::uint32_t& value) {
    return command.argument != Argument::Amplitude ||
           AmplitudeWord(portNumber, command, *reply.out, value);
}

bool TakeArgument(unsigned short, const Wire& command, const Flag& reply, std::uint32_t& value) {
    if (command.argument == Argument::YesNo) value = *reply.out != 0;
    return true;
}

int RefuseArgument(unsigned short portNumber, const Wire& command, const char* why) {
    Trace(portNumber, "%s: Wrong argument passed to the function: %s\n", command.name, why);
    return Store(portNumber, kWrongArgument);
}

int FormatArgument(unsigned short portNumber, const Wire& command, std::uint32_t value) {
    char* argument = g_slots[portNumber].argument;
    switch (command.argument) {
        case Argument::None:
            return kOk;
        case Argument::Amplitude:
            std::snprintf(argument, kArgumentSize, "%04hX", static_cast<unsigned short>(value));
            return kOk;
        case Argument::YesNo:
            std::snprintf(argument, kArgumentSize, "%s", value != 0 ? "Y" : "N");
            return kOk;
        case Argument::Row:
            if (value >= kRows) {
                Trace(portNumber,
                      "%s: Wrong argument passed to the function: %s=%hu out of range\n",
                      command.name, command.code, static_cast<unsigned short>(value));
                return Store(portNumber, kWrongArgument);
            }
            return FormatLongArgument(portNumber, value, command.digits);
        case Argument::Hex:
            return FormatLongArgument(portNumber, value, command.digits);
    }
    return kOk;
}

// Argument, handshake, command out and reply in, up to the conversion.
int Exchange(unsigned short portNumber, const Wire& command, std::uint32_t value) {
    int status = FormatArgument(portNumber, command, value);
    if (status != kOk) return status;
    status = CheckIfc(portNumber);
    if (status != kOk) return status;
    status = command.argument == Argument::None
                 ? WriteCommand(portNumber, command.character)
                 : WriteCommandArgument(portNumber, command.character);
    if (status != kOk) return status;
    return ReadCommand(portNumber, command.character, command.payload);
}

template <typename Reply>
int InnerTransaction(unsigned short portNumber, const Wire& command, std::uint32_t value,
                     const Reply& reply) {
    if (!InRange(portNumber)) return kPortOutOfRange;
    int status = Exchange(portNumber, command, value);
    if (status != kOk) return status;
    status = reply.Convert(Call{portNumber, command, value});
    if (status != kOk) return status;
    return Store(portNumber, kOk);
}

// The transaction, repaired and retried where the command is, on a slot held.
template <typename Reply>
int Perform(const Command<Reply>& command, unsigned short portNumber, std::uint32_t value,
            const Reply& reply) {
    auto inner = [&](unsigned short port) { return InnerTransaction(port, command, value, reply); };
    return command.repaired ? RepairAndRetry(portNumber, inner) : inner(portNumber);
}

// Every exported command: range check, then on the slot's turn the caller's pointers and
// in-values checked once (a bad one is refused without traffic or repair), then the
// transaction.
template <typename Reply>
int Execute(const Command<Reply>& command, unsigned short portNumber, std::uint32_t value,
            const Reply& reply) {
    if (!InRange(portNumber)) return kPortOutOfRange;
    SlotTurn turn(g_slots[portNumber].lock);
    if (reply.Missing()) return RefuseArgument(portNumber, command, "null pointer");
    if (!TakeArgument(portNumber, command, reply, value)) return kWrongArgument;
    return Perform(command, portNumber, value, reply);
}

std::uint32_t LowByte(int code) {
    return static_cast<std::uint32_t>(code) & 0xFFu;
}

}  // namespace

int DevicePurge(unsigned short portNumber, int& purged) {
    return InnerTransaction(portNumber, kDevicePurge, 0, Flag{&purged});
}

int ReadIdentity(unsigned short portNumber, DeviceIdentity& identity) {
    int status = Perform(kProductNumber, portNumber, 0, Integer{&identity.productNumber});
    if (status == kOk) status = Perform(kProductId, portNumber, 0, Text{identity.productId});
    if (status == kOk) {
        status = Perform(kFirmwareVersion, portNumber, 0, Word{&identity.firmwareVersion});
    }
    if (status == kOk) status = Perform(kFirmwareDate, portNumber, 0, Text{identity.firmwareDate});
    return status;
}

}  // namespace telvar

using namespace telvar;

extern "C" {

int TELVAR_Device_Purge(unsigned short PortNumber, int* Purged) {
    return Execute(kDevicePurge, PortNumber, 0, Flag{Purged});
}

int TELVAR_Buffer_State(unsigned short PortNumber, int* Empty) {
    return Execute(kBufferState, PortNumber, 0, Flag{Empty});
}

int TELVAR_Get_Amplitude(unsigned short PortNumber, double* Amplitude) {
    return Execute(kGetAmplitude, PortNumber, 0, Tenths{Amplitude});
}

int TELVAR_Set_Amplitude(unsigned short PortNumber, double* Amplitude) {
    return Execute(kSetAmplitude, PortNumber, 0, Tenths{Amplitude});
}

int TELVAR_Get_Enable(unsigned short PortNumber, int* Enable) {
    return Execute(kGetEnable, PortNumber, 0, Flag{Enable});
}

int TELVAR_Set_Enable(unsigned short PortNumber, int* Enable) {
    return Execute(kSetEnable, PortNumber, 0, Flag{Enable});
}

int TELVAR_Get_HousekeepingData(unsigned short PortNumber, double* Voltage12V, double* Voltage5V,
                                double* Voltage3V, double* CPUTemperature) {
    return Execute(kHousekeeping, PortNumber, 0,
                   {{Voltage12V, Voltage5V, Voltage3V, CPUTemperature}});
}

int TELVAR_Get_RFGData(unsigned short PortNumber, double* Amplitude1, double* Amplitude2,
                       double* DrainVoltage, int* Frequency, double* HeatsinkTemperature,
                       double* CoilTemperature) {
    return Execute(
        kRfGenerator, PortNumber, 0,
        {{Amplitude1, Amplitude2, DrainVoltage, Frequency, HeatsinkTemperature, CoilTemperature}});
}

int TELVAR_Get_PowerData(unsigned short PortNumber, double* Voltage, double* Current,
                         double* HeatsinkTemperature) {
    return Execute(kPowerSupply, PortNumber, 0, {{Voltage, Current, HeatsinkTemperature}});
}

int TELVAR_Get_InterlockState(unsigned short PortNumber, int* Closed) {
    return Execute(kInterlock, PortNumber, 0, Flag{Closed});
}

int TELVAR_SimulateKeypad(unsigned short PortNumber, int KeyCode) {
    return Execute(kKeypad, PortNumber, LowByte(KeyCode), EchoedCode{});
}

int TELVAR_SimulateEncoderButton(unsigned short PortNumber) {
    return Execute(kEncoderButton, PortNumber, 0, Ignored{});
}

int TELVAR_SimulateEncoder(unsigned short PortNumber, int EncCode) {
    return Execute(kEncoder, PortNumber, LowByte(EncCode), EchoedCode{});
}

int TELVAR_ReadDisplay(unsigned short PortNumber, unsigned char* Data) {
    return Execute(kDisplay, PortNumber, 0, Display{Data});
}

int TELVAR_ReadDisplayRow(unsigned short PortNumber, unsigned short Row, unsigned char* Data) {
    return Execute(kDisplayRow, PortNumber, Row, DisplayRow{Data});
}

int TELVAR_GetHardwareCapability(unsigned short PortNumber, double* MinAmplitude,
                                 double* MaxAmplitude, double* MaxSupplyVoltage) {
    return Execute(kCapability, PortNumber, 0, {{MinAmplitude, MaxAmplitude, MaxSupplyVoltage}});
}

int TELVAR_GetUptime(unsigned short PortNumber, unsigned int* Seconds,
                     unsigned short* Milliseconds) {
    return Execute(kUptime, PortNumber, 0, Uptime{Seconds, Milliseconds});
}

int TELVAR_FW_Ver(unsigned short PortNumber, unsigned short* Version) {
    return Execute(kFirmwareVersion, PortNumber, 0, Word{Version});
}

int TELVAR_FW_Date(unsigned short PortNumber, char* Date) {
    return Execute(kFirmwareDate, PortNumber, 0, Text{Date});
}

int TELVAR_Prod_ID(unsigned short PortNumber, char* Identification) {
    return Execute(kProductId, PortNumber, 0, Text{Identification});
}

int TELVAR_Prod_No(unsigned short PortNumber, int* Number) {
    return Execute(kProductNumber, PortNumber, 0, Integer{Number});
}

}  // extern "C"
