/*
 * Provides console screens for the device: a one-shot or live uptime readout, keypad and encoder
 * simulation driven by PC keys, and a hex dump of the display memory. Text goes out both through
 * buffered printf and straight to the terminal, so stdout is flushed before each direct console
 * write or cursor query to keep them in order. The interactive loops end on Esc, a failed key
 * read, ended input or a requested safe stop. A failed library call goes to ErrorReport.
 */
#include "screens.h"

#include <telvar/telvar.h>

#include <cstdio>

#include "console.h"
#include "cycling.h"
#include "operations.h"
#include "program.h"
#include "safe_stop.h"

namespace ombrel {

namespace {

// Esc ends both the live uptime loop and the keypad loop; a negative key read ends them the same
// way.
constexpr int kEsc = 27;
// The display is 8 rows of 128 bytes, so a whole read fills 1024 bytes and prints 2048 hex digits
// on one line.
constexpr int kDisplayRows = 8;
constexpr int kDisplayRowBytes = 128;

// Console writes go straight to the terminal; what printf holds must go first.
void Write(const char* text) {
    std::fflush(stdout);
    console::Write(text);
}

enum class PanelAction { Keypad, EncoderButton, Encoder };

struct PanelKey {
    int keyCode;  // as read: character code, or 0x100 plus the second code
    PanelAction action;
    int code;  // KeyCode or EncCode
};

// PC keys and the front-panel element each one stands for. The EncCode has bit 3
// set for up, and 1 (Alt) or 2 (Ctrl) in its low bits.
const PanelKey kPanelKeys[] = {
    {0x14B, PanelAction::Keypad, 0x01},      // Left arrow
    {0x150, PanelAction::Keypad, 0x02},      // Down arrow
    {0x00D, PanelAction::Keypad, 0x04},      // Enter
    {0x14D, PanelAction::Keypad, 0x08},      // Right arrow
    {0x148, PanelAction::Keypad, 0x10},      // Up arrow
    {0x020, PanelAction::EncoderButton, 0},  // Space
    {0x151, PanelAction::Encoder, 0x0},      // PgDn
    {0x1A1, PanelAction::Encoder, 0x1},      // Alt+PgDn
    {0x176, PanelAction::Encoder, 0x2},      // Ctrl+PgDn
    {0x149, PanelAction::Encoder, 0x8},      // PgUp
    {0x199, PanelAction::Encoder, 0x9},      // Alt+PgUp
    {0x184, PanelAction::Encoder, 0xA},      // Ctrl+PgUp
};

// A failed simulation is reported and not retried; the keypad loop carries on with the next key.
void PressPanelKey(const PanelKey& key) {
    switch (key.action) {
        case PanelAction::Keypad:
            if (TELVAR_SimulateKeypad(kSlot, key.code) != 0) ErrorReport("TELVAR_SimulateKeypad");
            break;
        case PanelAction::EncoderButton:
            if (TELVAR_SimulateEncoderButton(kSlot) != 0) {
                ErrorReport("TELVAR_SimulateEncoderButton");
            }
            break;
        case PanelAction::Encoder:
            if (TELVAR_SimulateEncoder(kSlot, key.code) != 0) ErrorReport("TELVAR_SimulateEncoder");
            break;
    }
}

// With a known cursor row, the echo overwrites the current line and puts the cursor back at column
// 1 of that row, so the next echo replaces it. Left arrow (0x14B) shows "KeyCode: 14B".
void EchoKeyCode(int keyCode) {
    char text[32];
    std::snprintf(text, sizeof text, "KeyCode: %03X", static_cast<unsigned>(keyCode));
    int row = 0;
    if (CurrentRow(row)) {
        console::ClearToEndOfLine();
        console::Write(text);
        console::MoveCursor(1, row);
    } else {
        std::printf("%s\n", text);
    }
}

// Prints two uppercase hex digits per byte with no separators, then one newline; a 128-byte row
// becomes 256 characters.
void PrintHex(const unsigned char* data, int n) {
    for (int i = 0; i < n; ++i) std::printf("%02X", data[i]);
    std::printf("\n");
}

}  // namespace

// Milliseconds are cut to hundredths, not rounded, and leading zero fields are dropped. For
// example, 3725 s and 456 ms give "1:02:05.45 sec.", while 65 s and 7 ms give "1:05.00 sec.". A
// null or zero-size buffer gets nothing.
void FormatUptime(char* text, unsigned size, std::uint32_t seconds, std::uint16_t milliseconds) {
    if (text == nullptr || size == 0) return;
    const unsigned hours = seconds / 3600;
    const unsigned minutes = seconds % 3600 / 60;
    const unsigned secs = seconds % 60;
    const unsigned hundredths = milliseconds / 10u;
    if (hours != 0) {
        std::snprintf(text, size, "%u:%02u:%02u.%02u sec.", hours, minutes, secs, hundredths);
    } else if (minutes != 0) {
        std::snprintf(text, size, "%u:%02u.%02u sec.", minutes, secs, hundredths);
    } else {
        std::snprintf(text, size, "%u.%02u sec.", secs, hundredths);
    }
}

// Returns false when the cursor position cannot be read, for example without a terminal.
bool CurrentRow(int& row) {
    std::fflush(stdout);
    int column = 0;
    return console::CursorPosition(column, row);
}

void ShowOnRow(int row, const char* text) {
    std::fflush(stdout);
    console::MoveCursor(1, row);
    console::ClearToEndOfLine();
    console::Write(text);
}

// The live readout records the cursor position just after the "Device uptime: " prefix, so each
// pass rewrites only the value. A read error first ends the line and then reports.
void ShowUptime(bool continuous) {
    if (modes.debug) std::printf("Getting the device uptime:\n");
    char time[48] = "";
    std::uint32_t seconds = 0;
    std::uint16_t milliseconds = 0;
    if (!continuous) {
        if (TELVAR_GetUptime(kSlot, &seconds, &milliseconds) != 0) {
            ErrorReport("TELVAR_GetUptime");
            return;
        }
        FormatUptime(time, sizeof time, seconds, milliseconds);
        std::printf("Device uptime: %s\n", time);
        return;
    }

    if (!modes.quiet) std::printf("Press 'Esc' to quit\n");
    Write("Device uptime: ");
    int column = 0;
    int row = 0;
    // Without a terminal the value cannot be refreshed in place; the last one read
    // is written when the display stops.
    const bool live = console::CursorPosition(column, row);
    for (;;) {
        seconds = 0;
        milliseconds = 0;
        if (TELVAR_GetUptime(kSlot, &seconds, &milliseconds) != 0) {
            std::printf("\n");
            ErrorReport("TELVAR_GetUptime");
            return;
        }
        FormatUptime(time, sizeof time, seconds, milliseconds);
        if (live) {
            console::MoveCursor(column, row);
            console::Write(time);
            console::ClearToEndOfLine();
        }
        // One read per pass: the second code of an extended key comes on a later pass.
        if (Stopping()) break;
        if (console::KeyAvailable()) {
            const int key = console::ReadKey();
            if (key == kEsc || key < 0) break;
        } else if (console::InputEnded()) {
            break;
        }
    }
    if (!live) Write(time);
    std::printf("\n");
}

// Nothing is pressed until a key matches kPanelKeys; keys missing from the table are read and
// ignored.
void KeypadSimulation() {
    if (modes.debug) std::printf("Simulating the keypad and the encoder:\n");
    if (!modes.quiet) {
        std::printf(
            "Press 'Esc' to quit, arrow keys or 'Enter' to simulate the keypad, 'Space' or "
            "'PgDn'/'PgUp' to simulate the encoder\n");
    }
    for (;;) {
        if (Stopping()) break;
        if (!console::KeyAvailable()) {
            // No key can come any more: end as if Esc had been pressed.
            if (console::InputEnded()) break;
            // Flushing here lets pending printf output, such as error reports, appear while the
            // loop waits 1 ms for a key.
            std::fflush(stdout);
            console::SleepMs(1);
            continue;
        }
        const int keyCode = ReadKeyCode();
        if (keyCode == kEsc || keyCode < 0) break;
        if (modes.debug) EchoKeyCode(keyCode);
        for (const PanelKey& key : kPanelKeys) {
            if (key.keyCode == keyCode) {
                PressPanelKey(key);
                break;
            }
        }
    }
    if (!modes.quiet) std::printf("Keypad simulation stopped\n");
}

// In row mode each of the 8 rows is read separately. The first failing row stops the dump, and
// rows already printed stay on the console.
void ShowDisplay(bool whole) {
    if (modes.debug) std::printf("Getting the display data:\n");
    if (whole) {
        unsigned char display[kDisplayRows * kDisplayRowBytes];
        if (TELVAR_ReadDisplay(kSlot, display) != 0) {
            ErrorReport("TELVAR_ReadDisplay");
            return;
        }
        PrintHex(display, sizeof display);
        return;
    }
    unsigned char row[kDisplayRowBytes];
    for (unsigned short r = 0; r < kDisplayRows; ++r) {
        if (TELVAR_ReadDisplayRow(kSlot, r, row) != 0) {
            ErrorReport("TELVAR_ReadDisplayRow");
            return;
        }
        std::printf("LDC row %d: ", r);
        PrintHex(row, sizeof row);
    }
}

}  // namespace ombrel
