"""ombrel's command line end to end, without a terminal: the exact output on standard
output and standard error, the exit code, whether it talked to the device and whether
it wrote Debug.txt."""

import os
import re

import pytest

from ombrel_texts import CLOSED, DEBUG_CLOSE, DEBUG_OPEN, HINT, OPENED, USAGE, literal
from terminal import run

# What a refused command line says on standard error, before the usage screen on
# standard output; nothing for the rest.
REFUSALS = {
    (): "no COMNumber given",
    ("COM3",): "'COM3' is not a COMNumber (a number such as 3)",
    ("3", "-A"): "-A: missing the amplitude in V",
    ("3", "-A", "volts"): "-A: 'volts' is not a number (amplitude in V)",
    ("3", "-E", "yes"): "-E: expects Y or N, got 'yes'",
    ("3", "-E", "1"): "-E: expects Y or N, got '1'",
    ("3", "-Ex", "Y"): "'-Ex': -E takes its parameters as separate arguments",
    ("3", "-J"): "unknown switch -J",
    ("3", "J"): "'J' is not a switch (switches begin with - or /)",
    ("3", "-W", "1", "2"): "-W: missing the period in s",
    ("3", "-x", "p.txt", "1", "2", "abc", "1"): "-x: 'abc' is not a number (amplitude step in V)",
    ("3", "-Bx"): "'-Bx': -B takes nothing after its letter",
}

usage = literal(USAGE)
# (arguments, exit code, output pattern, connects to the device)
CASES = [
    ([], 255, usage, False),
    (["COM3"], 255, usage, False),
    (["3", "-?"], 255, usage, False),
    (["3", "-A"], 255, usage, False),
    (["3", "-A", "volts"], 255, usage, False),
    (["3", "-E", "yes"], 255, usage, False),
    (["3", "-E", "1"], 255, usage, False),
    (["3", "-Ex", "Y"], 255, usage, False),
    (["3", "-J"], 255, usage, False),
    (["3", "J"], 255, usage, False),
    (["3", "-W", "1", "2"], 255, usage, False),
    (["3", "-x", "p.txt", "1", "2", "abc", "1"], 255, usage, False),
    (["3", "-Bx"], 255, literal(OPENED + "Buffer is empty\n") + usage, True),
    (["3", "-T"], 0, literal(OPENED + CLOSED), True),
    (["3", "-Q", "-T"], 0, "", True),
    (["3", "-B", "-T", "-J"], 0, literal(OPENED + "Buffer is empty\n" + CLOSED), True),
    (["3", "-Q", "-G", "-B"], 0,
     literal(DEBUG_OPEN + "Getting the buffer status of the device...\n"
             "Buffer of the device is empty\n" + HINT + DEBUG_CLOSE), True),
    (["3", "-G", "-B", "-Q"], 0,
     literal(DEBUG_OPEN + "Getting the buffer status of the device...\n"
             "Buffer of the device is empty\nClosing the communication port...\n"), True),
    # 300 reaches the library as 8 bits: COM44.
    (["300", "-T"], 0,
     literal("Wrong COMNumber specified: 300, allowed range: 1..255\n" + OPENED + CLOSED), True),
    (["0"], 254,
     literal("Wrong COMNumber specified: 0, allowed range: 1..255\nError opening the port\n"),
     False),
    # An operation that fails on the way: a normal end, status 1.
    (["3", "-x", "/nonexistent/p.txt", "1", "2", "1", "0", "-T"], 1,
     literal(OPENED + "Cannot open the data file /nonexistent/p.txt\n" + CLOSED), True),
    # Only a COMNumber: the loop, which ends with the input.
    (["3"], 0, literal(OPENED + HINT + CLOSED), True),
    (["3x", "/t"], 0, literal(OPENED + CLOSED), True),
]


@pytest.mark.parametrize("arguments, exit_code, pattern, connects", CASES,
                         ids=["ombrel " + " ".join(case[0]) for case in CASES])
def test_command_line(ombrel_path, quenta_sim_url, work, arguments, exit_code, pattern,
                      connects):
    env = quenta_sim_url.env(3)
    env["TELVAR_COM44"] = quenta_sim_url
    refusal = REFUSALS.get(tuple(arguments))
    errors = literal("ombrel: %s\n" % refusal) if refusal else ""
    if arguments == ["0"]:
        errors = literal("ombrel: COM0: \\\\.\\COM0: ") + r"[^\n]+\n"
    done = run([ombrel_path, *arguments], env=env, cwd=work)
    assert done.code == exit_code and re.fullmatch(pattern, done.out) and \
        re.fullmatch(errors, done.err), "%r\nexpected exit %d, output (pattern):\n%r\n" \
        "standard error (pattern):\n%r" % (done, exit_code, pattern, errors)
    assert os.path.exists(os.path.join(work, "Debug.txt")) == ("-G" in arguments)
    if connects:
        assert quenta_sim_url.wait_for(" connected"), "ombrel did not connect"
    else:
        assert quenta_sim_url.connections() == 0, "ombrel connected"
