/*
 * Turns quenta-sim's argument list into a ServerOptions. ParseServerOptions walks argv once and
 * splits a "--name=value" argument at its first '='. It then looks the name up in kOptions: a row
 * with a flag member sets that bool, and a row with a parse function gets the value and either
 * stores it or fills error. The first failing argument ends the walk with false. Fields set by
 * earlier arguments stay set, and fields no argument names keep what the caller's ServerOptions
 * already held.
 */
#include "server_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quenta_sim {

// The text shown for --help. Its defaults and ranges are written out literally, so changing a
// limit in the parsers below, or a default in ServerOptions, needs the same change here.
const char kServerUsage[] =
    "Usage: quenta-sim [--listen HOST:PORT] [--seed N] [--interlock open|closed] [--pace]\n"
    "                  [--latency-timer MS]\n"
    "                  [--fault-rate R] [--fault CMD:KIND[:TIMES]]...\n"
    "                  [--cts stuck-inactive|stuck-active] [--report-delay MS] [--verbose]\n"
    "                  [--product-number N] [--product-id TEXT] [--firmware-date TEXT]\n"
    "                  [--offset COLUMN=VALUE]...\n"
    "\n"
    "Serves one simulated QUENTA device as a network serial port (RFC 2217, Telnet\n"
    "COM Port Control), for example for TELVAR_COM3=rfc2217://127.0.0.1:7003.\n"
    "One client at a time; a second one is refused while the first is connected.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:7003); PORT 0 picks\n"
    "                         a free port; an IPv6 HOST goes in brackets: [::1]:7003.\n"
    "                         The bound address is logged as \"listening on HOST:PORT\".\n"
    "  --seed N               seed of the measurement noise and random faults (default 1);\n"
    "                         the same seed and the same traffic give the same replies\n"
    "  --interlock open|closed  state of the interlock input (default closed); with it\n"
    "                         open the RF output stays off\n"
    "  --pace                 send each reply byte no earlier than its time on a 230400\n"
    "                         baud 8E1 line (11 bits, about 47.7 us a byte)\n"
    "  --latency-timer MS     with --pace, deliver the paced bytes in packets, as a USB\n"
    "                         serial adapter does: a packet goes when it holds 62 bytes\n"
    "                         or MS milliseconds (its latency timer, 0.05 to 255,\n"
    "                         fractions allowed) after its first byte; without it each\n"
    "                         byte goes on its own\n"
    "  --fault-rate R         give each reply a random fault (lost, wrong echo, short,\n"
    "                         no carriage return, corrupted byte) with probability R,\n"
    "                         0 to 1 (default 0)\n"
    "  --fault CMD:KIND[:TIMES]  give the next TIMES replies to command CMD (a command\n"
    "                         character such as A, or * for any command) the fault KIND:\n"
    "                         no-answer (carried out, reply lost), wrong-echo (echo in\n"
    "                         the other letter case), short (half the payload), no-cr\n"
    "                         (no carriage return), corrupt (one byte changed). Without\n"
    "                         TIMES every reply. Repeatable; a later one for the same CMD\n"
    "                         replaces the earlier. A command's own fault comes before\n"
    "                         one for *, both before --fault-rate. Counts run over the\n"
    "                         server's life, not per client\n"
    "  --cts stuck-inactive|stuck-active  hold CTS off (the device never ready) or on\n"
    "                         (it no longer follows the host's RTS)\n"
    "  --report-delay MS      hold every acknowledgement and modem-line report for a\n"
    "                         random time up to MS milliseconds (0 to 10000, fractions\n"
    "                         allowed, default 0), keeping their order, as a server whose\n"
    "                         control messages lag behind its data would: reply bytes\n"
    "                         overtake them, so line reports arrive stale\n"
    "  --product-number N     the product number the device reports (0 to 2147483647,\n"
    "                         decimal or 0x hexadecimal; default 334380)\n"
    "  --product-id TEXT      the product identification it reports (printable ASCII, up\n"
    "                         to 2048 characters; default \"QUENTA HV RF generator,\n"
    "                         simulated\")\n"
    "  --firmware-date TEXT   the firmware date it reports (printable ASCII, 1 to 11\n"
    "                         characters, padded with spaces to 11; default \"Apr 20 2015\")\n"
    "  --offset COLUMN=VALUE  add VALUE to every reading of one measured quantity, named\n"
    "                         as the column of Ombrel's samples file and in its unit:\n"
    "                         amplitude1_V, amplitude2_V, drain_V, frequency_Hz,\n"
    "                         rf_heatsink_degC, coil_degC, supply_V, supply_A or\n"
    "                         supply_heatsink_degC (a unit that reads off, for tests).\n"
    "                         Repeatable; a later one for the same column replaces the\n"
    "                         earlier\n"
    "  --verbose              log negotiation, line changes and every command with its\n"
    "                         reply to stderr\n"
    "  --help                 show this text\n"
    "\n"
    "Connections are logged to stderr. SIGINT or SIGTERM stops the server.\n";

namespace {

// A leading '[' selects the bracketed IPv6 form, so "[::1]:7003" gives host "::1" and port "7003".
// Otherwise the split is at the last colon, so "localhost:0" gives host "localhost" and port 0,
// which asks for any free port. options is written only after every check has passed.
bool ParseListen(const std::string& name, const std::string& text, ServerOptions& options,
                 std::string& error) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // The closing bracket must be followed by ':', so "[::1]" and "[::1]7003" are refused
        // here. "[::1]:" passes this test and is then refused below for its empty port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = name + ": expected [IPV6]:PORT, got '" + text + "'";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = name + ": expected HOST:PORT, got '" + text + "'";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char* end = nullptr;
    // Cleared first because strtoul sets errno only on overflow, and a stale value left by earlier
    // code would make a valid port look out of range.
    errno = 0;
    const unsigned long value = std::strtoul(port.c_str(), &end, 10);
    // strtoul would accept a sign and wrap "-1" to a huge value, so a leading sign is refused
    // outright. end must reach the terminator, so "7003x" fails. The 65535 bound keeps the cast to
    // uint16_t below lossless.
    if (host.empty() || port.empty() || *end != '\0' || errno != 0 || value > 65535 ||
        port[0] == '-' || port[0] == '+') {
        error = name + ": expected HOST:PORT with PORT 0 to 65535, got '" + text + "'";
        return false;
    }
    options.host = host;
    options.port = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseSeed(const std::string& name, const std::string& value, ServerOptions& options,
               std::string& error) {
    char* end = nullptr;
    errno = 0;
    // Base 0 takes plain decimal, a 0x prefix as hexadecimal, and a leading 0 as octal, so "010"
    // gives 8. Overflow past 64 bits sets errno, which the check below catches.
    const unsigned long long seed = std::strtoull(value.c_str(), &end, 0);
    // strtoull negates a leading '-' instead of failing, so without this test "-1" would become
    // the largest 64-bit value.
    if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-') {
        error = name + ": expected a non-negative integer, got '" + value + "'";
        return false;
    }
    options.seed = seed;
    return true;
}

bool ParseInterlock(const std::string& name, const std::string& value, ServerOptions& options,
                    std::string& error) {
    if (value != "open" && value != "closed") {
        error = name + ": expected open or closed, got '" + value + "'";
        return false;
    }
    options.interlockClosed = value == "closed";
    return true;
}

bool ParseFaultRate(const std::string& name, const std::string& value, ServerOptions& options,
                    std::string& error) {
    char* end = nullptr;
    const double rate = std::strtod(value.c_str(), &end);
    // strtod also reads exponents, so "5e-1" gives 0.5. isfinite is needed because NaN fails both
    // range comparisons and would otherwise pass. Both 0 and 1 are accepted.
    if (value.empty() || *end != '\0' || !std::isfinite(rate) || rate < 0.0 || rate > 1.0) {
        error = name + ": expected a number from 0 to 1, got '" + value + "'";
        return false;
    }
    options.faultRate = rate;
    return true;
}

struct FaultKind {
    const char* name;
    ReplyFault fault;
};

// ParseFault scans this table. No entry maps to ReplyFault::None, and ParseFault relies on that to
// detect an unknown KIND word.
const FaultKind kFaultKinds[] = {
    {"no-answer", ReplyFault::NoAnswer}, {"wrong-echo", ReplyFault::WrongEcho},
    {"short", ReplyFault::ShortPayload}, {"no-cr", ReplyFault::MissingCr},
    {"corrupt", ReplyFault::Corrupt},
};

// Splits at every colon and keeps empty pieces, so the result always has at least one element.
// "A:short:2" gives three, "A:short:" gives three with an empty last one, and "A" gives one. On
// the last piece colon is npos, so colon - from is large enough for substr to take the rest.
std::vector<std::string> SplitAtColons(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const std::size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos) return parts;
        from = colon + 1;
    }
}

// TIMES of --fault: a count from 1 up.
bool ParseFaultTimes(const std::string& times, const std::string& text, int& into,
                     std::string& error) {
    char* end = nullptr;
    errno = 0;
    // The digit-first test refuses signs and leading spaces that strtol would accept. The bounds
    // keep the cast to int lossless, so "2" gives 2 while "0" and "-1" are refused.
    const long value = std::strtol(times.c_str(), &end, 10);
    if (times.empty() || !std::isdigit(static_cast<unsigned char>(times[0])) || *end != '\0' ||
        errno != 0 || value < 1 || value > INT_MAX) {
        error = "--fault: TIMES must be a count from 1 up, got '" + times + "' in '" + text + "'";
        return false;
    }
    into = static_cast<int>(value);
    return true;
}

// CMD:KIND[:TIMES]
bool ParseFault(const std::string& name, const std::string& text, ServerOptions& options,
                std::string& error) {
    const std::vector<std::string> parts = SplitAtColons(text);
    // Only two or three pieces with a one-character CMD pass. "AB:short", "A" and "A:short:2:9"
    // are all refused before any field is filled.
    if (parts.size() < 2 || parts.size() > 3 || parts[0].size() != 1) {
        error = name + ": expected CMD:KIND[:TIMES], got '" + text + "'";
        return false;
    }
    CommandFault fault;
    const char command = parts[0][0];
    if (command != '*' && std::strchr(kCommandCharacters, command) == nullptr) {
        error = name + ": '" + command + "' is not a command character (one of " +
                kCommandCharacters + ", or * for any) in '" + text + "'";
        return false;
    }
    fault.command = command == '*' ? 0 : command;
    // There is no break, but the words are distinct, so at most one entry matches. fault.fault
    // starts as ReplyFault::None and stays None when no word matches.
    for (const FaultKind& kind : kFaultKinds)
        if (parts[1] == kind.name) fault.fault = kind.fault;
    if (fault.fault == ReplyFault::None) {
        error = name + ": unknown fault '" + parts[1] +
                "' (no-answer, wrong-echo, short, no-cr or corrupt) in '" + text + "'";
        return false;
    }
    // Without TIMES, the CommandFault default DeviceModel::kForever stays. For example,
    // "A:short:2" gives command 'A', ShortPayload, times 2, and "*:no-answer" gives command 0,
    // NoAnswer, kForever.
    if (parts.size() == 3 && !ParseFaultTimes(parts[2], text, fault.times, error)) return false;
    // Appended even when an earlier --fault named the same command. The list keeps command-line
    // order, and nothing is replaced here.
    options.faults.push_back(fault);
    return true;
}

bool ParseCts(const std::string& name, const std::string& value, ServerOptions& options,
              std::string& error) {
    if (value == "stuck-inactive") {
        options.cts = CtsFault::StuckInactive;
    } else if (value == "stuck-active") {
        options.cts = CtsFault::StuckActive;
    } else {
        error = name + ": expected stuck-inactive or stuck-active, got '" + value + "'";
        return false;
    }
    return true;
}

// Milliseconds from low to high, fractions allowed, kept in microseconds.
bool ParseMilliseconds(const std::string& name, const std::string& value, double low, double high,
                       std::uint32_t& us, std::string& error) {
    char* end = nullptr;
    const double ms = std::strtod(value.c_str(), &end);
    // A digit must come first, so "-1", " 5" and ".5" are refused while "0.5" is accepted.
    // isfinite stops an overflowing value such as "1e999" before the range test.
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
        !std::isfinite(ms) || ms < low || ms > high) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", low, high);
        error = name + ": expected milliseconds from " + range + ", got '" + value + "'";
        return false;
    }
    // Rounded to the nearest microsecond. "2.5" gives 2500, the latency timer's lowest "0.05"
    // gives 50, and the report delay's highest "10000" gives 10000000, well within uint32_t.
    us = static_cast<std::uint32_t>(std::lround(ms * 1000));
    return true;
}

bool ParseProductNumber(const std::string& name, const std::string& value, ServerOptions& options,
                        std::string& error) {
    char* end = nullptr;
    errno = 0;
    // Base 0 as for --seed: a 0x prefix means hexadecimal and a leading 0 means octal. The
    // digit-first test refuses signs and spaces, and the INT_MAX bound keeps the value within 0 to
    // 2147483647 before the cast.
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
        errno != 0 || number > INT_MAX) {
        error = name + ": expected a number from 0 to 2147483647, got '" + value + "'";
        return false;
    }
    options.productNumber = static_cast<std::uint32_t>(number);
    return true;
}

// Identity texts travel inside a reply: printable ASCII only, so no terminator.
bool ParseIdentityText(const std::string& name, const std::string& text, std::size_t longest,
                       std::string& into, std::string& error) {
    bool printable = true;
    // Where char is signed, a byte from 0x80 up is negative and fails c < 0x20. Where char is
    // unsigned, it fails c > 0x7E. Either way only 0x20 to 0x7E pass.
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) printable = false;
    if (text.empty() || text.size() > longest || !printable) {
        error = name + ": expected 1 to " + std::to_string(longest) +
                " printable ASCII characters, got '" + text + "'";
        return false;
    }
    into = text;
    return true;
}

// COLUMN=VALUE, VALUE a finite number in the column's unit.
bool ParseOffset(const std::string& name, const std::string& text, ServerOptions& options,
                 std::string& error) {
    // Splits at the first '=', so the column never contains one while the value may. Through
    // ParseServerOptions, "--offset=coil_degC=2" arrives here as "coil_degC=2", because that split
    // also stops at the first '='.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
        error = name + ": expected COLUMN=VALUE, got '" + text + "'";
        return false;
    }
    const std::string column = text.substr(0, eq), number = text.substr(eq + 1);
    Quantity quantity;
    if (!FindQuantity(column, quantity)) {
        std::string names;
        for (const char* known : kQuantityNames)
            names += (names.empty() ? "" : ", ") + std::string(known);
        error = name + ": unknown column '" + column + "' (" + names + ")";
        return false;
    }
    char* end = nullptr;
    // Negative values and exponents are accepted, so "supply_V=-0.5" lowers every supply voltage
    // reading by half a volt. An empty, partly numeric or non-finite value is refused.
    const double value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || !std::isfinite(value)) {
        error = name + ": expected a number for " + column + ", got '" + number + "'";
        return false;
    }
    // Stored by quantity, so a later --offset for the same column overwrites the earlier one.
    options.offsets[static_cast<std::size_t>(quantity)] = value;
    return true;
}

bool ParseLatencyTimer(const std::string& name, const std::string& value, ServerOptions& options,
                       std::string& error) {
    // The 0.05 lower bound means 0, the "each byte on its own" setting, is reached only by leaving
    // the option out.
    return ParseMilliseconds(name, value, 0.05, 255, options.latencyTimerUs, error);
}

bool ParseReportDelay(const std::string& name, const std::string& value, ServerOptions& options,
                      std::string& error) {
    return ParseMilliseconds(name, value, 0, 10000, options.reportDelayUs, error);
}

bool ParseProductId(const std::string& name, const std::string& value, ServerOptions& options,
                    std::string& error) {
    return ParseIdentityText(name, value, kProductIdLength, options.productId, error);
}

bool ParseFirmwareDate(const std::string& name, const std::string& value, ServerOptions& options,
                       std::string& error) {
    return ParseIdentityText(name, value, kFirmwareDateLength, options.firmwareDate, error);
}

// Every option: a switch that takes no value sets its flag; any other takes exactly one
// value, after '=' or as the next argument.
struct OptionRow {
    const char* name;
    const char* shortName;  // or null
    // Each row in kOptions sets exactly one of flag and parse. flag points to the bool member a
    // switch sets; parse checks and stores the value. ParseServerOptions tests flag first and
    // otherwise calls parse, so every new row needs one of the two.
    bool ServerOptions::*flag;
    bool (*parse)(const std::string& name, const std::string& value, ServerOptions& options,
                  std::string& error);
};

const OptionRow kOptions[] = {
    {"--help", "-h", &ServerOptions::help, nullptr},
    {"--listen", nullptr, nullptr, ParseListen},
    {"--seed", nullptr, nullptr, ParseSeed},
    {"--interlock", nullptr, nullptr, ParseInterlock},
    {"--pace", nullptr, &ServerOptions::pace, nullptr},
    {"--latency-timer", nullptr, nullptr, ParseLatencyTimer},
    {"--fault-rate", nullptr, nullptr, ParseFaultRate},
    {"--fault", nullptr, nullptr, ParseFault},
    {"--cts", nullptr, nullptr, ParseCts},
    {"--report-delay", nullptr, nullptr, ParseReportDelay},
    {"--product-number", nullptr, nullptr, ParseProductNumber},
    {"--product-id", nullptr, nullptr, ParseProductId},
    {"--firmware-date", nullptr, nullptr, ParseFirmwareDate},
    {"--offset", nullptr, nullptr, ParseOffset},
    {"--verbose", "-v", &ServerOptions::verbose, nullptr},
};

const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptions) {
        if (name == row.name || (row.shortName != nullptr && name == row.shortName)) return &row;
    }
    return nullptr;
}

}  // namespace

bool ParseServerOptions(int argc, const char* const* argv, ServerOptions& options,
                        std::string& error) {
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes an empty argument, which matches no row and is refused as unknown.
        const std::string argument = argv[i] ? argv[i] : "";
        std::string name = argument;
        std::string value;
        const std::size_t eq = name.find('=');
        // Only arguments beginning with "--" are split at '='. "--seed=5" becomes name "--seed"
        // and value "5", while "-v=1" is looked up whole and refused. "--listen=" still counts as
        // having a value, an empty one, which the parser then refuses.
        const bool hasValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
        if (hasValue) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionRow* row = FindOption(name);
        if (row == nullptr) {
            error = "unknown argument '" + argument + "'";
            return false;
        }
        if (row->flag != nullptr) {
            if (hasValue) {
                error = name + " takes no value";
                return false;
            }
            options.*row->flag = true;
            continue;
        }
        // Without '=', the next argument is taken as the value whatever it looks like, so "--seed
        // --pace" hands "--pace" to ParseSeed, which refuses it. i is advanced so the value is not
        // read again as an option.
        if (!hasValue) {
            if (i + 1 >= argc || !argv[i + 1]) {
                error = name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!row->parse(name, value, options, error)) return false;
    }
    return true;
}

}  // namespace quenta_sim
