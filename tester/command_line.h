// Ombrel's command line: the COMNumber, then switches read one after another against
// the switch table.
#pragma once

#include <string>
#include <vector>

namespace ombrel {

struct SwitchRow;

// One switch as read from the command line, its parameters converted.
struct Switch {
    const SwitchRow* row = nullptr;
    char letter = 0;
    // A: amplitude. W/w: minimum, maximum, period. X/x: minimum, maximum, step, duration.
    double values[4] = {0, 0, 0, 0};
    int state = 0;                   // E: 1 on, 0 off
    const char* fileName = nullptr;  // X/x: the argument itself
};

// Whether the switch needs the device (Connect runs first), and its action.
bool SwitchConnects(const Switch& s);
void RunSwitch(const Switch& s);

struct CommandLine {
    bool bad = false;
    // Why the command line is bad, naming the argument ("-A: 'abc' is not a number");
    // empty when the usage screen was asked for (-?).
    std::string refusal;
    int comNumber = 0;
    // --port NAME in place of the COMNumber: COM3, /dev/ttyUSB0, rfc2217://HOST:PORT.
    std::string portName;
    // --list [--probe] [PORT...]: the serial ports (and the devices behind them), then end.
    bool list = false;
    bool probe = false;
    std::vector<std::string> morePorts;  // ports to add to the list (rfc2217://HOST:PORT)
    bool interactive = true;
    // The switches to run, in order: those before a bad argument run all the same.
    std::vector<Switch> switches;
};

CommandLine ReadCommandLine(int argc, const char* const* argv);

}  // namespace ombrel
