/*
 * Reads single keys and runs the function of the table row whose characters include the key,
 * polling every millisecond while no key waits. The loop ends on Esc, on a negative key code, at
 * end of input, or once a safe stop is requested. Keys that match no row are ignored.
 */
#include "key_loop.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "cycling.h"
#include "operations.h"
#include "program.h"
#include "prompts.h"
#include "safe_stop.h"
#include "screens.h"
#include "usage.h"

namespace ombrel {
namespace {

constexpr int kEsc = 27;
constexpr int kExtendedKey = 0x100;

// The hint prints at most once per run, before the first key, and not at all when quiet mode is on
// at that moment.
bool helpHintPending = true;

void SetQuietMode(bool on) {
    // The new state is reported even when quiet mode is being switched on.
    modes.quiet = on;
    std::printf("Quiet mode is %s\n", on ? "on" : "off");
}

struct KeyRow {
    const char* keys;  // the characters that select the row
    void (*run)();
};

// Upper and lower case share a row unless they run different things, as u and U do.
const KeyRow kKeyTable[] = {
    {"?", PrintHelp},
    {"Bb", ShowBufferState},
    {"Zz", PurgeCommunication},
    {"u", [] { ShowUptime(false); }},
    {"U", [] { ShowUptime(true); }},
    {"Dd", ShowFirmwareDate},
    {"Vv", ShowFirmwareVersion},
    {"Pp", ShowProductIdentification},
    {"Nn", ShowProductNumber},
    {"Kk", KeypadSimulation},
    {"l", [] { ShowDisplay(false); }},
    {"L", [] { ShowDisplay(true); }},
    {"Hh", ShowHousekeepingData},
    {"Ff", ShowRFGData},
    {"Ss", ShowPowerSupplyData},
    {"Ii", ShowInterlockState},
    {"Cc", ShowHardwareCapabilities},
    {"A", PromptAmplitude},
    {"a", ShowAmplitude},
    {"e", ShowRFState},
    {"E", PromptRFState},
    {"Ww", PromptCycle},
    {"x", [] { PromptProtocol(false); }},
    {"X", [] { PromptProtocol(true); }},
    {"q", [] { SetQuietMode(false); }},
    {"Q", [] { SetQuietMode(true); }},
};

// Extended keys (arrows, function keys) match no row.
const KeyRow* FindKey(int key) {
    // Zero would match the terminator at the end of every keys string, so it is refused before the
    // search.
    if (key <= 0 || key >= kExtendedKey) return nullptr;
    for (const KeyRow& row : kKeyTable) {
        if (std::strchr(row.keys, key) != nullptr) return &row;
    }
    return nullptr;
}

}  // namespace

void InteractiveLoop() {
    for (;;) {
        if (Stopping()) return;
        if (helpHintPending && !modes.quiet) std::printf("Press '?' for help\n");
        helpHintPending = false;
        if (!console::KeyAvailable()) {
            if (console::InputEnded()) return;
            console::SleepMs(1);
            continue;
        }
        const int key = ReadKeyCode();
        // A negative code from ReadKeyCode ends the loop the same way Esc does.
        if (key < 0 || key == kEsc) return;
        if (const KeyRow* row = FindKey(key)) row->run();
    }
}

}  // namespace ombrel
