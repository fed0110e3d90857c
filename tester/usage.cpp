/*
 * Prints the two screens that explain the program: the usage screen and the key help. The usage
 * screen starts with the bare program name, its version text and the compiler's build date. Each
 * screen is a fixed table of lines printed one per line. BaseName cuts the program path down to
 * the name shown in the usage screen.
 */
#include "usage.h"

#include <cstdio>
#include <cstring>

#include "quenta_version.h"

namespace ombrel {
namespace {

// The first entry starts with a blank because PrintUsage prints "Usage: " and the name without a
// line end, so this line completes it, e.g. "Usage: tester COMNumber [switches]".
const char* const kUsageText[] = {
    " COMNumber [switches]",
    "  switch: { -option, /option }",
    "    options:",
    "      Q/q:  quiet mode,",
    "      G/g:  debug mode, G: additional I/O debug into Debug.txt,",
    "      B/b:  get device buffer status,      Z/z: purge communication,",
    "      U/u:  get uptime, U: continuous,     K/k: simulate the keypad,",
    "      L/l:  get display data, L: whole display at once,",
    "      D/d:  get firmware date,             V/v: get firmware version,",
    "      P/p:  get product identification,    N/n: get product number,",
    "      C/c:  get hardware capabilities,     H/h:  get housekeeping data",
    "      F/f:  get RF-generator data,         S/s: get power supply data,",
    "      I/i:  get interlock state,",
    "      A f:  set RF amplitude,              a:   get RF amplitude,",
    "      En b: set RF state,                  e:   get RF state,",
    "      W/w f f n: cycle the RF amplitude,",
    "      X/x s f f f f: create test protocol, X: pause after each voltage step,",
    "      T/t:  terminate the program,         ?: get this help",
    "    parameters: n=integer, f=float, b=Boolean (Y/N), s=string",
};

const char* const kHelpText[] = {
    "Press 'b','B' to get device buffer status,   'z','Z' to purge communication,",
    "      'u','U' to get uptime, U: continuous,  'k','K' to simulate the keypad,",
    "      'l','L' to get display data, L: whole display at once,",
    "      'd','D' to get firmware date,          'v','V' to get firmware version,",
    "      'p','P' to get product identification, 'n','N' to get product number,",
    "      'c','C' to get hardware capabilities,  'h','H' to get housekeeping data,",
    "      'f','F' to get RF-generator data,      's','S' to get power supply data,",
    "      'i','I' to get interlock state,",
    "      'a','A' to get/set RF amplitude,       'e','E' to get/set RF state,",
    "      'w','W' to cycle the RF amplitude,",
    "      'x','X' to create test protocol, X: pause after each voltage step,",
    "      'q','Q' to set quiet mode off/on,",
    "      'Esc' to stop,                             '?' to get this help...",
};

}  // namespace

// Scans the whole path, remembering the spot after the last backslash or slash, then cuts that
// text at its first dot; e.g. "C:\bin/tester.exe" gives "tester" and "a\b.c.d" gives "b". A null
// path gives an empty string, and so does a path that ends in a separator.
std::string BaseName(const char* path) {
    if (path == nullptr) return std::string();
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    // strcspn counts the characters before the first dot, or returns the whole length when there
    // is none, so a name without a dot is kept whole.
    return std::string(name, std::strcspn(name, "."));
}

void PrintUsage(const char* programPath) {
    // Computed once because the name is printed twice, in the version line and in the usage line.
    const std::string name = BaseName(programPath);
    // The compiler's own date, e.g. "Apr 20 2015" (a day below 10 is padded with a blank).
    std::printf("%s ver. " QUENTA_VERSION_TEXT ", compilation date: %s\n", name.c_str(), __DATE__);
    std::printf("\nTest utility for QUENTA devices\n\nUsage: %s", name.c_str());
    for (const char* line : kUsageText) std::printf("%s\n", line);
}

void PrintHelp() {
    for (const char* line : kHelpText) std::printf("%s\n", line);
}

}  // namespace ombrel
