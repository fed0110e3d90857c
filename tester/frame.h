// Ombrel's frame: the run from start to end. The command line's switches run in order,
// the connection is made once, the key loop runs, and closing ends the program.
#pragma once

namespace ombrel {

struct CommandLine;

// Opens slot 7 once per run, on the COMNumber or the --port name; ends the process on a
// library too old (-1) or a port that does not open (-2), with what the operating
// system said on standard error.
void Connect(const CommandLine& line);

// Ends the program after a safe stop: closes the port and the trace file, says on
// standard error whether RF is off, and ends by the stop's signal.
[[noreturn]] void StopNow();

// The whole program; ends the process with its exit code.
[[noreturn]] void Run(int argc, const char* const* argv);

}  // namespace ombrel
