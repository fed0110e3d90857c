"""Ombrel's texts and the layout of its protocol files, as the end-to-end tests expect
them: the Linux runs and ombrel.exe under Wine are held to the same. Measured values
carry noise, so numbers are matched by form."""

from __future__ import annotations

import re
from typing import List

literal = re.escape

USAGE = (
    "ombrel ver. 1.20, compilation date: <date>\n"
    "\n"
    "Test utility for QUENTA devices\n"
    "\n"
    "Usage: ombrel COMNumber [switches]\n"
    "  switch: { -option, /option }\n"
    "    options:\n"
    "      Q/q:  quiet mode,\n"
    "      G/g:  debug mode, G: additional I/O debug into Debug.txt,\n"
    "      B/b:  get device buffer status,      Z/z: purge communication,\n"
    "      U/u:  get uptime, U: continuous,     K/k: simulate the keypad,\n"
    "      L/l:  get display data, L: whole display at once,\n"
    "      D/d:  get firmware date,             V/v: get firmware version,\n"
    "      P/p:  get product identification,    N/n: get product number,\n"
    "      C/c:  get hardware capabilities,     H/h:  get housekeeping data\n"
    "      F/f:  get RF-generator data,         S/s: get power supply data,\n"
    "      I/i:  get interlock state,\n"
    "      A f:  set RF amplitude,              a:   get RF amplitude,\n"
    "      En b: set RF state,                  e:   get RF state,\n"
    "      W/w f f n: cycle the RF amplitude,\n"
    "      X/x s f f f f: create test protocol, X: pause after each voltage step,\n"
    "      T/t:  terminate the program,         ?: get this help\n"
    "    parameters: n=integer, f=float, b=Boolean (Y/N), s=string\n"
)

HELP = (
    "Press 'b','B' to get device buffer status,   'z','Z' to purge communication,\n"
    "      'u','U' to get uptime, U: continuous,  'k','K' to simulate the keypad,\n"
    "      'l','L' to get display data, L: whole display at once,\n"
    "      'd','D' to get firmware date,          'v','V' to get firmware version,\n"
    "      'p','P' to get product identification, 'n','N' to get product number,\n"
    "      'c','C' to get hardware capabilities,  'h','H' to get housekeeping data,\n"
    "      'f','F' to get RF-generator data,      's','S' to get power supply data,\n"
    "      'i','I' to get interlock state,\n"
    "      'a','A' to get/set RF amplitude,       'e','E' to get/set RF state,\n"
    "      'w','W' to cycle the RF amplitude,\n"
    "      'x','X' to create test protocol, X: pause after each voltage step,\n"
    "      'q','Q' to set quiet mode off/on,\n"
    "      'Esc' to stop,                             '?' to get this help...\n"
)

OPENED = "Communication port opened\n"
HINT = "Press '?' for help\n"
STOPPING = ("\nStopping safely: the device call in flight ends, RF goes off, the files are closed. "
            "Press Ctrl+C again to quit at once.\n")
CLOSED = "Communication port closed\nProgram finished\n"
DEBUG_OPEN = ("Checking the DLL Version...\nDLL Version: 1.20\n"
              "Opening the communication port...\n" + OPENED)
DEBUG_CLOSE = "Closing the communication port...\n" + CLOSED
WRONG_ARGUMENT = ("Error at TELVAR_Set_Amplitude: Wrong argument passed to the function, "
                  "I/O Error Message: No error\n")

N3 = r"-?\d+\.\d{3}"
N2 = r"-?\d+\.\d{2}"
HOUSEKEEPING = (r"Housekeeping data:\t12V: " + N3 + r"V\t5V: " + N3 + r"V\t3V: " + N3 +
                r"V\tCPU: " + N2 + r"degC\n")
RFG = (r"RF-generator data:\tAmplitudes: " + N3 + r"V, " + N3 + r"V\tDrain voltage: " + N3 +
       r"V\tFrequency: \d+\.\d{4}MHz\n\tHeatsink temperature: " + N2 +
       r"degC\tCoil temperature: " + N2 + r"degC\n")
POWER = (r"Power supply data:\tVoltage: " + N3 + r"V\tCurrent: " + N3 + r"A\tHeatsink: " +
         N2 + r"degC\n")


def error_report(label: str = r"(TELVAR_\w+)") -> str:
    """An error report: the label, then the library's status text and the port's text."""
    return r"Error at " + label + r": [A-Za-z][^,\n]*, I/O Error Message: [^\n]+\n"


ERROR_REPORT = error_report()

#: The time stamp of a trace file entry.
STAMP = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}"

# --- The protocol file ---------------------------------------------------------------------

DAY = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat)"


def spread(unit: str, decimals_sd: int, decimals: int) -> str:
    """The " ± sd (+above, -below)" part of a field: numbers never negative."""
    return (r" \xb1 \d+\.\d{%d}%s \(\+\d+\.\d{%d}%s, -\d+\.\d{%d}%s\)"
            % (decimals_sd, unit, decimals, unit, decimals, unit))


TEMPERATURE = r"\t-?\d+\.\d{3}\xb0C" + spread("mK", 1, 1)
ROW = ("(?P<amplitude>\\d{4,}\\.\\d)V"
       "\\t(?P<amplitude1>\\d{4,}\\.\\d{4})V" + spread("mV", 2, 1) +
       "\\t\\d{4,}\\.\\d{4}V" + spread("mV", 2, 1) +
       "\\t\\d{3,}\\.\\d{4}V" + spread("mV", 2, 1) +
       "\\t(?P<frequency>\\d+\\.\\d{5})MHz" + spread("kHz", 3, 2) +
       TEMPERATURE + TEMPERATURE +
       "\\t-?\\d{2,}\\.\\d{4}V" + spread("mV", 2, 1) +
       "\\t-?\\d+\\.\\d{4}A" + spread("mA", 2, 1) +
       TEMPERATURE)
HEADER = ("Amplitude\tAmplitude 1\tAmplitude 2\tDrain Voltage\tFrequency\tHeatsink Temperature"
          "\tCoil Temperature\tVoltage\tCurrent\tHeatsink Temperature")

HEAD = [
    r"Test protocol created at %s, \d\d/\d\d/\d{4}, \d\d:\d\d:\d\d" % DAY,
    "",
    r"Product number: -?\d+",
    r"Product identification: .*",
    r"Firmware version: \d+\.\d\d",
    r"Firmware date: .{11}",
    "",
    "Hardware capabilities:",
    r"\tMinimum amplitude: \d+V",
    r"\tMaximum amplitude: \d+V",
    r"\tMaximum supply voltage: \d+\.\dV",
    "",
    r"Device uptime: \d+:\d\d:\d\d\.\d\d sec\.",
    "",
    "Housekeeping data:",
    r"\t12V: \d+\.\d{3}V" + spread("mV", 2, 2),
    r"\t5V:  \d+\.\d{3}V" + spread("mV", 2, 2),
    r"\t3V:  \d+\.\d{3}V" + spread("mV", 2, 2),
    r"\tCPU: -?\d+\.\d{3}\xb0C" + spread("mK", 1, 1),
    "",
    "Interlock is closed",
    "",
    r"Set RF amplitude: \d+\.\dV",
    "",
    "Testing RF amplitude:",
    HEADER,
]
TAIL = [
    "Testing finished",
    "",
    r"Device uptime: \d+:\d\d:\d\d\.\d\d sec\.",
    "",
    "Test protocol finished",
]
INTERLOCK_OPEN = HEAD[:20] + ["Interlock is open", "", "Interlock is open, amplitude test skipped!",
                              "", "Test protocol finished"]


def protocol_lines(path: str) -> List[str]:
    """The file's lines; the last one is "" when the file ends with a line end."""
    with open(path, "rb") as f:
        data = f.read()
    # The plus-minus and degree signs are single bytes, as in Windows-1252.
    assert b"\xc2" not in data, "UTF-8 in the protocol file"
    return data.decode("latin-1").split("\n")


def check_layout(path: str, rows: List[str], interlock_open: bool = False) -> List["re.Match[str]"]:
    """The protocol file line by line; rows: the expected amplitude texts. Returns the
    row matches."""
    lines = protocol_lines(path)
    assert lines[-1] == "", "no line end at the end of the file"
    lines = lines[:-1]
    expected = INTERLOCK_OPEN if interlock_open else HEAD + [ROW] * len(rows) + TAIL
    assert len(lines) == len(expected), \
        "%d lines instead of %d:\n%s" % (len(lines), len(expected), "\n".join(lines))
    matches = []
    for number, (line, pattern) in enumerate(zip(lines, expected), 1):
        match = re.fullmatch(pattern, line)
        assert match is not None, "line %d %r does not match %r" % (number, line, pattern)
        if pattern == ROW:
            matches.append(match)
    got = [m.group("amplitude") for m in matches]
    assert got == rows, "rows %s instead of %s" % (got, rows)
    return matches


def amplitude_command(volts: float) -> str:
    """The amplitude command ombrel sends for volts."""
    return "A%04X" % int(volts * 10 + 0.5)
