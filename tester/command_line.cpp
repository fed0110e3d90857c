/*
 * Reads Ombrel's argv into a CommandLine without running anything. argv[1] is --list (handed to
 * ReadListOptions), --port NAME, or a COMNumber. ReadSwitch then takes the remaining arguments one
 * switch at a time: the letter after '-' or '/' selects a kSwitchTable row, that row's parameters
 * come from the following arguments, and the Switch is appended. Reading stops at the first bad
 * argument, with refusal set, or at T/t. The caller later dispatches through each Switch's row
 * with SwitchConnects and RunSwitch.
 */
#include "command_line.h"

#include <telvar/telvar.h>

#include <cctype>
#include <cstring>

#include "conversions.h"
#include "cycling.h"
#include "operations.h"
#include "program.h"
#include "protocol.h"
#include "screens.h"

namespace ombrel {
namespace {

enum class Parameters { None, Amplitude, OnOff, Cycle, Protocol };

}  // namespace

// Declared outside the anonymous namespace so that it is the ombrel::SwitchRow that the header
// declares and Switch::row points to.
struct SwitchRow {
    const char* letters;  // the characters after '-' or '/' that select the row
    Parameters parameters;
    bool connects;      // needs the device: Connect runs first
    bool endsSwitches;  // no further argument is read and the loop is skipped
    void (*run)(const Switch& s);
};

namespace {

// A row listing both cases accepts either. Where upper and lower case sit in separate rows they do
// different things, as a shows the amplitude and A sets it. No letter appears in two rows, which
// FindSwitch's first-match search relies on.
const SwitchRow kSwitchTable[] = {
    {"Qq", Parameters::None, false, false, [](const Switch&) { modes.quiet = true; }},
    {"g", Parameters::None, false, false, [](const Switch&) { modes.debug = true; }},
    {"G", Parameters::None, false, false,
     [](const Switch&) {
         modes.debug = true;
         TELVAR_OpenDebugFile(kSlot, "Debug.txt");
     }},
    {"Tt", Parameters::None, false, true, [](const Switch&) {}},
    {"Bb", Parameters::None, true, false, [](const Switch&) { ShowBufferState(); }},
    {"Zz", Parameters::None, true, false, [](const Switch&) { PurgeCommunication(); }},
    {"u", Parameters::None, true, false, [](const Switch&) { ShowUptime(false); }},
    {"U", Parameters::None, true, false, [](const Switch&) { ShowUptime(true); }},
    {"Kk", Parameters::None, true, false, [](const Switch&) { KeypadSimulation(); }},
    {"l", Parameters::None, true, false, [](const Switch&) { ShowDisplay(false); }},
    {"L", Parameters::None, true, false, [](const Switch&) { ShowDisplay(true); }},
    {"Dd", Parameters::None, true, false, [](const Switch&) { ShowFirmwareDate(); }},
    {"Vv", Parameters::None, true, false, [](const Switch&) { ShowFirmwareVersion(); }},
    {"Pp", Parameters::None, true, false, [](const Switch&) { ShowProductIdentification(); }},
    {"Nn", Parameters::None, true, false, [](const Switch&) { ShowProductNumber(); }},
    {"Cc", Parameters::None, true, false, [](const Switch&) { ShowHardwareCapabilities(); }},
    {"Hh", Parameters::None, true, false, [](const Switch&) { ShowHousekeepingData(); }},
    {"Ff", Parameters::None, true, false, [](const Switch&) { ShowRFGData(); }},
    {"Ss", Parameters::None, true, false, [](const Switch&) { ShowPowerSupplyData(); }},
    {"Ii", Parameters::None, true, false, [](const Switch&) { ShowInterlockState(); }},
    {"a", Parameters::None, true, false, [](const Switch&) { ShowAmplitude(); }},
    {"A", Parameters::Amplitude, true, false, [](const Switch& s) { SetAmplitude(s.values[0]); }},
    {"e", Parameters::None, true, false, [](const Switch&) { ShowRFState(); }},
    {"E", Parameters::OnOff, true, false, [](const Switch& s) { SetRFState(s.state); }},
    {"Ww", Parameters::Cycle, true, false,
     [](const Switch& s) { CycleAmplitude(s.values[0], s.values[1], s.values[2]); }},
    {"x", Parameters::Protocol, true, false,
     [](const Switch& s) {
         CreateTestProtocol(s.fileName, s.values[0], s.values[1], s.values[2], s.values[3], false);
     }},
    {"X", Parameters::Protocol, true, false,
     [](const Switch& s) {
         CreateTestProtocol(s.fileName, s.values[0], s.values[1], s.values[2], s.values[3], true);
     }},
};

const SwitchRow* FindSwitch(char letter) {
    // Without this test, "-" alone would match the first row, because strchr also finds the
    // terminating '\0' of every letters string.
    if (letter == '\0') return nullptr;
    for (const SwitchRow& row : kSwitchTable) {
        if (std::strchr(row.letters, letter) != nullptr) return &row;
    }
    return nullptr;
}

// The float parameters of a switch, in order, as a refusal names them.
struct FloatParameters {
    // count is how many entries of Switch::values ReadFloats fills, and names gives each value's
    // label for refusals.
    int count;
    const char* names[4];
};
const FloatParameters kAmplitudeParameters = {1, {"amplitude in V"}};
const FloatParameters kCycleParameters = {
    3, {"minimum amplitude in V", "maximum amplitude in V", "period in s"}};
const FloatParameters kProtocolParameters = {4,
                                             {"minimum amplitude in V", "maximum amplitude in V",
                                              "amplitude step in V", "step duration in s"}};

std::string Quoted(const char* text) {
    return std::string("'") + text + "'";
}

// The arguments after a switch, taken one at a time; a refusal names the switch.
struct Arguments {
    int argc;
    const char* const* argv;
    int index;

    // When the arguments are used up, argument is left untouched and index does not move.
    bool Take(const char*& argument) {
        if (index >= argc) return false;
        argument = argv[index++];
        return true;
    }
};

// E's one argument: exactly Y or N, in either case.
bool ReadOnOff(Arguments& arguments, const std::string& name, Switch& s, std::string& refusal) {
    const char* answer = nullptr;
    if (!arguments.Take(answer)) {
        refusal = name + ": expects Y or N, got nothing";
        return false;
    }
    // For an empty argument, answer[0] is the terminator, so the length test refuses it. "y" gives
    // 1, "N" gives 0, and "yes" is refused.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
    if (std::strlen(answer) != 1 || (c != 'Y' && c != 'N')) {
        refusal = name + ": expects Y or N, got " + Quoted(answer);
        return false;
    }
    s.state = c == 'Y' ? 1 : 0;
    return true;
}

bool ReadFloats(Arguments& arguments, const std::string& name, const FloatParameters& floats,
                Switch& s, std::string& refusal) {
    // Fills values in order and stops at the first problem. "-W 10 100" at the end of the line
    // gives "-W: missing the period in s".
    for (int i = 0; i < floats.count; ++i) {
        const char* argument = nullptr;
        if (!arguments.Take(argument)) {
            refusal = name + ": missing the " + floats.names[i];
            return false;
        }
        if (!ConvertFloat(argument, s.values[i])) {
            refusal = name + ": " + Quoted(argument) + " is not a number (" + floats.names[i] + ")";
            return false;
        }
    }
    return true;
}

// Takes the switch's parameters from the next arguments. False when one is missing or
// does not convert, with the reason in refusal.
bool ReadParameters(Arguments& arguments, Switch& s, std::string& refusal) {
    // The name is rebuilt with '-', so a switch typed as /A is still reported as -A.
    const std::string name = std::string("-") + s.letter;
    switch (s.row->parameters) {
        case Parameters::None:
            return true;
        case Parameters::Amplitude:
            return ReadFloats(arguments, name, kAmplitudeParameters, s, refusal);
        case Parameters::OnOff:
            return ReadOnOff(arguments, name, s, refusal);
        case Parameters::Cycle:
            return ReadFloats(arguments, name, kCycleParameters, s, refusal);
        case Parameters::Protocol:
            // The file name comes first, and fileName points into argv itself. "-x out.txt 0 100
            // 10 5" gives that name and four values.
            if (!arguments.Take(s.fileName)) {
                refusal = name + ": missing the file name";
                return false;
            }
            return ReadFloats(arguments, name, kProtocolParameters, s, refusal);
    }
    // Reached only for a value outside the enum's five.
    return false;
}

// Why an argument selects no switch; empty for -?, which asks for the usage screen.
std::string NoSwitchRefusal(const char* argument, bool isSwitch) {
    if (!isSwitch) return Quoted(argument) + " is not a switch (switches begin with - or /)";
    // argument[1] is tested before argument[2] is read, so no read goes past the terminator. "-?"
    // and "/?" reach the empty result, while "-?x" is reported as unknown switch -?.
    if (argument[1] == '\0') return Quoted(argument) + ": a switch letter is missing";
    if (argument[1] != '?' || argument[2] != '\0') {
        return std::string("unknown switch ") + argument[0] + argument[1];
    }
    return std::string();
}

// Reads one switch with its parameters into line; false when the command line is bad.
bool ReadSwitch(Arguments& arguments, CommandLine& line) {
    // index moves past the switch before its parameters are read, so ReadParameters starts at the
    // argument after it.
    const char* argument = arguments.argv[arguments.index++];
    const bool isSwitch = argument[0] == '-' || argument[0] == '/';
    const SwitchRow* row = isSwitch ? FindSwitch(argument[1]) : nullptr;
    if (row == nullptr) {
        line.refusal = NoSwitchRefusal(argument, isSwitch);
        return false;
    }
    Switch s;
    s.row = row;
    s.letter = argument[1];
    if (row->parameters == Parameters::None) {
        // Runs, and only then is a third character found bad.
        if (row->endsSwitches) {
            // T/t is not recorded. Clearing interactive ends the loop in ReadCommandLine, so any
            // later arguments are never read.
            line.interactive = false;
        } else {
            line.switches.push_back(s);
        }
        if (argument[2] == '\0') return true;
        line.refusal = Quoted(argument) + ": -" + argument[1] + " takes nothing after its letter";
        return false;
    }
    // A switch with parameters plus extra characters, such as "-A100", is refused before it is
    // recorded, unlike the parameterless case above.
    if (argument[2] != '\0') {
        line.refusal =
            Quoted(argument) + ": -" + argument[1] + " takes its parameters as separate arguments";
        return false;
    }
    if (!ReadParameters(arguments, s, line.refusal)) return false;
    line.switches.push_back(s);
    return true;
}

// --list [--probe] [PORT...]: the options after --list; the ports are names to add.
bool ReadListOptions(Arguments arguments, CommandLine& line) {
    // list is set before any option is checked, so it stays true even when a later option is
    // refused. "--probe" may appear anywhere among the ports, and any other argument not starting
    // with '-' is kept as a port name.
    line.list = true;
    const char* argument = nullptr;
    while (arguments.Take(argument)) {
        if (std::strcmp(argument, "--probe") == 0) {
            line.probe = true;
        } else if (argument[0] == '-' || argument[0] == '\0') {
            line.refusal = "--list: unknown option " + Quoted(argument) +
                           " (--list [--probe] [PORT...], such as rfc2217://HOST:PORT)";
            return false;
        } else {
            line.morePorts.emplace_back(argument);
        }
    }
    return true;
}

}  // namespace

// Both functions need s.row to be set, as it is in every Switch that ReadSwitch records.
bool SwitchConnects(const Switch& s) {
    return s.row->connects;
}

void RunSwitch(const Switch& s) {
    s.row->run(s);
}

CommandLine ReadCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    if (argc < 2) {
        line.bad = true;
        line.refusal = "no COMNumber given";
        return line;
    }
    if (std::strcmp(argv[1], "--list") == 0) {
        line.bad = !ReadListOptions(Arguments{argc, argv, 2}, line);
        return line;
    }
    Arguments arguments{argc, argv, 2};
    // --port consumes argv[2] as the port name, so switches start at argv[3]. An empty name is
    // refused.
    if (std::strcmp(argv[1], "--port") == 0) {
        const char* name = nullptr;
        if (!arguments.Take(name) || name[0] == '\0') {
            line.bad = true;
            line.refusal = "--port: missing the port name (COM3, /dev/ttyUSB0, rfc2217://HOST:PORT)";
            return line;
        }
        line.portName = name;
    } else if (!ConvertInteger(argv[1], line.comNumber)) {
        line.bad = true;
        line.refusal = Quoted(argv[1]) + " is not a COMNumber (a number such as 3)";
        return line;
    }
    // Ends at the first bad argument, at T/t, or when argv runs out. Switches recorded before a
    // bad argument stay in line.switches.
    while (!line.bad && line.interactive && arguments.index < argc) {
        line.bad = !ReadSwitch(arguments, line);
    }
    return line;
}

}  // namespace ombrel
