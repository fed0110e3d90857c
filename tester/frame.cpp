#include "frame.h"

#include <telvar/telvar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"
#include "console.h"
#include "cycling.h"
#include "discovery.h"
#include "key_loop.h"
#include "operations.h"
#include "program.h"
#include "quenta_version.h"
#include "safe_stop.h"
#include "usage.h"

namespace ombrel {
namespace {

bool connected = false;

[[noreturn]] void EndProgram(int exitCode) {
    std::fflush(stdout);
    console::Restore();
    std::exit(exitCode);
}

void ShortErrorReportIfFailed(int status) {
    if (status != 0) ShortErrorReport();
}

[[noreturn]] void Close() {
    if (modes.debug) std::printf("Closing the communication port...\n");
    ShortErrorReportIfFailed(TELVAR_Close(kSlot));
    if (!modes.quiet) std::printf("Communication port closed\n");
    TELVAR_CloseDebugFile(kSlot);
    if (!modes.quiet) std::printf("Program finished\n");
    // A run that ended normally but met a device error on the way says so.
    EndProgram(OperationFailed() ? 1 : 0);
}

// What the operating system said about the port that did not open, with a hint where
// one is certain.
void ExplainOpenFailure(int status) {
    if (status == -15) {
        std::fprintf(stderr,
                     "%s: '%s' is not a port name: COM3, a device path such as /dev/ttyUSB0, "
                     "or rfc2217://HOST:PORT\n",
                     labels.program.c_str(), labels.port.c_str());
        return;
    }
    const char* detail = TELVAR_OS_ErrorMessage(kSlot);
    if (detail == nullptr || detail[0] == '\0') return;
    std::fprintf(stderr, "%s: %s: %s\n", labels.program.c_str(), labels.port.c_str(), detail);
    // The port as opened is the text before ": " (an rfc2217:// address has no blank).
    const char* separator = std::strstr(detail, ": ");
    if (separator == nullptr) return;
    const std::string device(detail, static_cast<std::size_t>(separator - detail));
    char hint[400];
    if (console::PermissionHint(device.c_str(), hint, sizeof hint)) {
        std::fprintf(stderr, "%s: hint: %s\n", labels.program.c_str(), hint);
    }
}

// Ombrel needs the library of its own release or a later one.
void CheckLibraryVersion() {
    if (modes.debug) std::printf("Checking the DLL Version...\n");
    const unsigned short version = TELVAR_Version();
    const int major = version >> 8;
    const int minor = version & 0xFF;
    if (version < QUENTA_VERSION_CODE) {
        std::printf("Wrong DLL Version, expected " QUENTA_VERSION_TEXT ", found %d.%02d\n", major,
                    minor);
        EndProgram(-1);
    }
    if (modes.debug) std::printf("DLL Version: %d.%02d\n", major, minor);
}

// The usage screen stays as it is; what was wrong goes before it, on its own.
[[noreturn]] void RefuseCommandLine(const CommandLine& line, int argc, const char* const* argv) {
    if (!line.refusal.empty()) {
        std::fprintf(stderr, "%s: %s\n", labels.program.c_str(), line.refusal.c_str());
    }
    PrintUsage(argc > 0 ? argv[0] : "ombrel");
    TELVAR_CloseDebugFile(kSlot);
    EndProgram(-1);
}

}  // namespace

void Connect(const CommandLine& line) {
    if (connected) return;
    connected = true;
    const bool byName = !line.portName.empty();
    if (!byName && (line.comNumber < 1 || line.comNumber > 255)) {
        std::printf("Wrong COMNumber specified: %d, allowed range: 1..255\n", line.comNumber);
    }
    if (modes.debug) modes.quiet = false;
    CheckLibraryVersion();
    if (modes.debug) std::printf("Opening the communication port...\n");
    // The library takes COM numbers as 8 bits: 300 is tried as COM44.
    labels.port = byName ? line.portName : "COM" + std::to_string(line.comNumber & 0xFF);
    const int status = byName ? TELVAR_OpenPort(kSlot, line.portName.c_str())
                              : TELVAR_Open(kSlot, static_cast<unsigned char>(line.comNumber));
    if (status != 0) {
        ShortErrorReport();
        std::fflush(stdout);
        ExplainOpenFailure(status);
        EndProgram(-2);
    }
    if (!modes.quiet) std::printf("Communication port opened\n");
}

void StopNow() {
    std::fflush(stdout);
    // The port's lines drop as it closes; the trace file gets its last lines.
    if (connected) TELVAR_Close(kSlot);
    TELVAR_CloseDebugFile(kSlot);
    std::fprintf(stderr, "Interrupted: %s\n",
                 RFKnownOff() ? "RF switched off" : "RF may still be on!");
    console::EndByStop();
}

void Run(int argc, const char* const* argv) {
    console::Init();
    ProgramClock();  // the program clock counts from the start
    if (argc > 0 && argv[0] != nullptr && BaseName(argv[0]) != "") labels.program = BaseName(argv[0]);
    const CommandLine line = ReadCommandLine(argc, argv);
    if (line.list && !line.bad) EndProgram(ListPorts(line));
    for (const Switch& s : line.switches) {
        if (SwitchConnects(s)) Connect(line);
        // Also a stop during the connection: the switch does not run.
        if (Stopping()) StopNow();
        RunSwitch(s);
    }
    if (Stopping()) StopNow();
    if (line.bad) RefuseCommandLine(line, argc, argv);
    Connect(line);
    if (line.interactive) InteractiveLoop();
    if (Stopping()) StopNow();
    Close();
}

}  // namespace ombrel
