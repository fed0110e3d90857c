/*
 * Implements the console interface for tests on the fake serial backend's virtual clock. Scripted
 * keys, queued reply lines and a stop request come back through ReadKey, ReadLine and
 * StopRequested, and keys and the stop show only once virtual time reaches them. All calls share
 * one function-local State, which fake_console::Reset replaces as a whole, so a test resets it
 * before scripting. Write, MoveCursor and ClearToEndOfLine append to one log in call order.
 * SleepMs and ReadKey move the fake serial clock forward, so fake ports see that time pass too.
 */
#include "fake_console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "console.h"
#include "fake_serial.h"

namespace {

// Codes from 0x100 up stand for a two-part key: ReadKey returns 0, then the code minus 0x100.
struct ScriptedKey {
    std::uint64_t atMs;
    int code;
};

struct State {
    std::deque<ScriptedKey> keys;
    std::deque<std::string> lines;
    // The second code of a two-part key waiting for the next ReadKey; -1 when there is none.
    int heldSecond = -1;
    bool inputEnds = false;
    std::uint64_t inputEndsAtMs = 0;
    bool terminal = true;
    int column = 1;
    int row = 10;
    std::uint32_t tickOffset = 0;
    std::vector<std::string> log;
    int keysRead = 0;
    int sleeps = 0;
    std::uint64_t sleptMs = 0;
    std::string stopName;  // a safe stop asked for at stopAtMs
    std::uint64_t stopAtMs = 0;
    std::string permissionHint;
};

// One State for the whole process, built on first use.
State& S() {
    static State state;
    return state;
}

// Only the front key is checked: keys stay in PressKey order, so a key scripted with an earlier
// time still waits behind the one in front of it.
bool KeyDue() {
    return !S().keys.empty() && S().keys.front().atMs <= fake_serial::NowMs();
}

}  // namespace

namespace fake_console {

void Reset() {
    // The fresh State also zeroes the read and sleep counters and drops any stop request or hint.
    S() = State();
}

void PressKey(int keyCode, std::uint64_t atMs) {
    S().keys.push_back({atMs, keyCode});
}

void EndInput(std::uint64_t atMs) {
    S().inputEnds = true;
    S().inputEndsAtMs = atMs;
}

void QueueLine(const std::string& line) {
    S().lines.push_back(line);
}

void RequestStop(const std::string& name, std::uint64_t atMs) {
    S().stopName = name;
    S().stopAtMs = atMs;
}

void SetPermissionHint(const std::string& hint) {
    S().permissionHint = hint;
}

void SetTerminal(bool on) {
    S().terminal = on;
}

void SetCursor(int column, int row) {
    S().column = column;
    S().row = row;
}

void AddTickOffset(std::uint32_t ms) {
    S().tickOffset += ms;
}

const std::vector<std::string>& Log() {
    return S().log;
}
void ClearLog() {
    S().log.clear();
}
int KeysRead() {
    return S().keysRead;
}
int Sleeps() {
    return S().sleeps;
}
std::uint64_t SleptMs() {
    return S().sleptMs;
}

}  // namespace fake_console

namespace console {

void Init() {}
void Restore() {}

bool KeyAvailable() {
    return S().heldSecond >= 0 || KeyDue();
}

int ReadKey() {
    State& s = S();
    // A held second code is returned without moving the clock and without counting as a key read.
    if (s.heldSecond >= 0) {
        const int second = s.heldSecond;
        s.heldSecond = -1;
        return second;
    }
    // A real read blocks until the key comes; here virtual time jumps to it. With no
    // key left the input counts as ended, so a test never hangs.
    if (s.keys.empty()) return -1;
    const ScriptedKey key = s.keys.front();
    s.keys.pop_front();
    // Example: PressKey(0x148, 50) read at time 20 moves the clock to 50, returns 0 and holds 0x48
    // for the next call.
    if (key.atMs > fake_serial::NowMs()) fake_serial::AdvanceMs(key.atMs - fake_serial::NowMs());
    ++s.keysRead;
    if (key.code >= 0x100) {
        s.heldSecond = key.code - 0x100;
        return 0;
    }
    return key.code;
}

bool InputEnded() {
    const State& s = S();
    // Ended only once every key, including a held second code, is consumed and the clock has
    // reached the end time.
    return s.inputEnds && s.keys.empty() && s.heldSecond < 0 &&
           fake_serial::NowMs() >= s.inputEndsAtMs;
}

bool ReadLine(char* text, std::size_t size, bool& truncated) {
    truncated = false;
    if (size == 0 || S().lines.empty()) return false;
    const std::string line = S().lines.front();
    S().lines.pop_front();
    // Example: size 4 and line "abcd" give "abc" and truncated; line "abc" fits exactly.
    truncated = line.size() >= size;
    const std::size_t n = truncated ? size - 1 : line.size();
    std::memcpy(text, line.data(), n);
    text[n] = '\0';
    return true;
}

void Write(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    S().log.push_back(std::string("write ") + text);
    // Each character moves the column by one and a newline resets it to 1: "ab\ncd" leaves column
    // 3.
    for (const char* c = text; *c != '\0'; ++c) S().column = *c == '\n' ? 1 : S().column + 1;
}

bool CursorPosition(int& column, int& row) {
    if (!S().terminal) return false;
    column = S().column;
    row = S().row;
    return true;
}

void MoveCursor(int column, int row) {
    // The row reported stays as set: printf output, which moves the real cursor,
    // does not pass through here.
    S().log.push_back("move " + std::to_string(column) + "," + std::to_string(row));
    // Only the column changes, so a later CursorPosition reports the new column with the old row.
    S().column = column;
}

void ClearToEndOfLine() {
    S().log.push_back("clear");
}

const char* StopRequested() {
    const State& s = S();
    // The stop is not consumed: every call from stopAtMs on reports it.
    if (s.stopName.empty() || fake_serial::NowMs() < s.stopAtMs) return nullptr;
    return s.stopName.c_str();
}

void EndByStop() {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so both streams are flushed first.
    std::_Exit(fake_console::kStopExitCode);
}

bool PermissionHint(const char*, char* text, std::size_t size) {
    if (S().permissionHint.empty()) return false;
    std::snprintf(text, size, "%s", S().permissionHint.c_str());
    return true;
}

void SleepMs(unsigned milliseconds) {
    ++S().sleeps;
    S().sleptMs += milliseconds;
    fake_serial::AdvanceMs(milliseconds);
}

std::uint32_t TickCount() {
    // The sum is computed in 64 bits and then cut to 32, so the tick count wraps every 2^32 ms.
    return static_cast<std::uint32_t>(S().tickOffset + fake_serial::NowMs());
}

}  // namespace console
