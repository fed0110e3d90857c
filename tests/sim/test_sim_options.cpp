// quenta-sim's option table, in process: every option lands in its field, in both
// forms (--name value, --name=value), and every kind of refusal names the option and
// the value. (test_sim_server runs the program itself on a table of refusals.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server_options.h"

namespace {

using quenta_sim::ServerOptions;

// Bundles what ParseServerOptions reports (its success flag, the options it filled in and its
// error text) so each case can check all three.
struct Parsed {
    bool ok;
    ServerOptions options;
    std::string error;
};

// Takes the arguments by value and puts the program name in front, so they act as argv[1] onward.
// The argv pointers point into `args`, which outlives the parse call.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quenta-sim");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    Parsed parsed;
    // argc includes the program name, so an empty case parses as argc 1 and yields the defaults.
    parsed.ok = quenta_sim::ParseServerOptions(static_cast<int>(argv.size()), argv.data(),
                                               parsed.options, parsed.error);
    return parsed;
}

// Each case pairs a command line with a predicate on the parsed options. Only the fields that case
// sets are checked.
TEST(SimOptions, EveryOptionLandsInItsField) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const ServerOptions&)> holds;
    };
    const Case cases[] = {
        {{}, [](const ServerOptions& o) { return o.host == "127.0.0.1" && o.port == 7003; }},
        {{"--listen", "0.0.0.0:0"},
         [](const ServerOptions& o) { return o.host == "0.0.0.0" && o.port == 0; }},
        {{"--listen=[::1]:7010"},
         [](const ServerOptions& o) { return o.host == "::1" && o.port == 7010; }},
        {{"--seed", "0x10"}, [](const ServerOptions& o) { return o.seed == 16; }},
        {{"--interlock=open"}, [](const ServerOptions& o) { return !o.interlockClosed; }},
        {{"--pace", "--latency-timer", "2.5"},
         [](const ServerOptions& o) { return o.pace && o.latencyTimerUs == 2500; }},
        {{"--fault-rate=0.25"}, [](const ServerOptions& o) { return o.faultRate == 0.25; }},
        {{"--fault", "A:short:2", "--fault=*:no-cr"},
         [](const ServerOptions& o) {
             // Faults are kept in command-line order. The '*' command is stored as 0, and a fault
             // given without TIMES gets DeviceModel::kForever.
             return o.faults.size() == 2 && o.faults[0].command == 'A' &&
                    o.faults[0].fault == quenta_sim::ReplyFault::ShortPayload &&
                    o.faults[0].times == 2 && o.faults[1].command == 0 &&
                    o.faults[1].fault == quenta_sim::ReplyFault::MissingCr &&
                    o.faults[1].times == quenta_sim::DeviceModel::kForever;
         }},
        {{"--cts", "stuck-active"},
         [](const ServerOptions& o) { return o.cts == quenta_sim::CtsFault::StuckActive; }},
        {{"--report-delay=0.5"}, [](const ServerOptions& o) { return o.reportDelayUs == 500; }},
        {{"--product-number", "0x7FFFFFFF", "--product-id", "Rack 7", "--firmware-date=May 1"},
         [](const ServerOptions& o) {
             // 0x7FFFFFFF is the largest product number accepted, the 2147483647 named in the
             // refusal test. Values with spaces pass through unchanged.
             return o.productNumber == 0x7FFFFFFFu && o.productId == "Rack 7" &&
                    o.firmwareDate == "May 1";
         }},
        {{"--offset", "drain_V=-1.5", "--offset=supply_A=2", "--offset", "drain_V=0.25"},
         [](const ServerOptions& o) {
             using quenta_sim::Quantity;
             // drain_V is given twice, and the later 0.25 replaces the earlier -1.5. A column
             // never named stays at 0.
             return o.offsets[static_cast<std::size_t>(Quantity::Drain)] == 0.25 &&
                    o.offsets[static_cast<std::size_t>(Quantity::SupplyCurrent)] == 2.0 &&
                    o.offsets[static_cast<std::size_t>(Quantity::Coil)] == 0.0;
         }},
        {{"-v", "-h"}, [](const ServerOptions& o) { return o.verbose && o.help; }},
        {{"--verbose", "--help"}, [](const ServerOptions& o) { return o.verbose && o.help; }},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.args);
        // The empty case has no c.args[0], so it is labelled "(none)" to avoid indexing past the
        // end.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        // On failure, the parser's own error text is printed. The ASSERT ends the test, so the
        // predicate never sees options from a failed parse.
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_TRUE(c.holds(parsed.options));
    }
}

// Each refusal is compared against the whole error string, not just a fragment of it.
TEST(SimOptions, RefusalsNameTheOptionAndTheValue) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // "--interlock=" counts as a value that was given and is empty, unlike "--cts" with nothing
    // after it. "--pace --listen" shows that a flag never takes the next word as its value.
    const Case cases[] = {
        {{"--listen", "[::1]7003"}, "--listen: expected [IPV6]:PORT, got '[::1]7003'"},
        {{"--listen=:7003"}, "--listen: expected HOST:PORT with PORT 0 to 65535, got ':7003'"},
        {{"--seed", "7 "}, "--seed: expected a non-negative integer, got '7 '"},
        {{"--interlock="}, "--interlock: expected open or closed, got ''"},
        {{"--fault-rate", "nan"}, "--fault-rate: expected a number from 0 to 1, got 'nan'"},
        {{"--fault", "A:short:x"},
         "--fault: TIMES must be a count from 1 up, got 'x' in 'A:short:x'"},
        {{"--latency-timer", "300"},
         "--latency-timer: expected milliseconds from 0.05 to 255, got '300'"},
        {{"--report-delay", "inf"},
         "--report-delay: expected milliseconds from 0 to 10000, got 'inf'"},
        {{"--product-number", "+5"},
         "--product-number: expected a number from 0 to 2147483647, got '+5'"},
        {{"--firmware-date", ""},
         "--firmware-date: expected 1 to 11 printable ASCII characters, got ''"},
        {{"--offset", "drain_V"}, "--offset: expected COLUMN=VALUE, got 'drain_V'"},
        {{"--offset=drain_V=1V"}, "--offset: expected a number for drain_V, got '1V'"},
        // Flags take no value; the others need one.
        {{"--help=yes"}, "--help takes no value"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--cts"}, "--cts needs a value"},
        {{"--pace", "--listen"}, "--listen needs a value"},
        // Short forms have no '=' form; options are whole words.
        {{"-h=1"}, "unknown argument '-h=1'"},
        {{"--fault-rates=1"}, "unknown argument '--fault-rates=1'"},
        {{"listen"}, "unknown argument 'listen'"},
        {{""}, "unknown argument ''"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.args);
        // Every case here has at least one argument (even if it is ""), so c.args[0] is always
        // valid.
        SCOPED_TRACE(c.args[0]);
        // EXPECT rather than ASSERT, so every refusal in the table is checked even after one
        // fails.
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error, c.error);
    }
}

}  // namespace
