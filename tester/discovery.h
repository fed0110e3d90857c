// Ombrel --list: the serial ports of this computer with what the system knows of each,
// and with --probe the QUENTA devices behind them.
#pragma once

#include <telvar/telvar.h>

#include <string>

#include "command_line.h"

namespace ombrel {

// Prints the list and returns the exit code: 0; with --probe, 0 when a device was
// found and 1 when none was.
int ListPorts(const CommandLine& line);

// One port's lines of the list, the name padded to `width`.
std::string PortLines(const TELVAR_PortInfo& port, int width);
// What a probe found, in one line without its end.
std::string ProbeLine(const TELVAR_ProbeResult& result);

}  // namespace ombrel
