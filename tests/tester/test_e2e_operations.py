"""ombrel's single-shot switches end to end against quenta-sim, each in plain, quiet
and debug mode: the exact output and exit code."""

import re

import pytest

from ombrel_texts import (CLOSED, DEBUG_CLOSE, DEBUG_OPEN, HOUSEKEEPING, OPENED, POWER, RFG,
                          literal)
from terminal import run

# (switches, switches run first on the same device, progress line, result pattern,
# result in debug mode and in quiet mode when they differ from it)
OPERATIONS = [
    (["-b"], [], "Getting the buffer status of the device...\n", literal("Buffer is empty\n"),
     literal("Buffer of the device is empty\n"), ""),
    (["-Z"], [], "Purging the buffers of the communication port...\n",
     literal("Port purged\n"), literal("Buffers of the communication port were purged\n"), ""),
    (["-d"], [], "Getting the firmware date:\n", literal("Firmware date: Apr 20 2015\n"),
     None, None),
    (["-V"], [], "Getting the firmware version:\n", literal("Firmware version: 1.20\n"),
     None, None),
    (["-p"], [], "Getting the product identification:\n",
     literal("Product identification: QUENTA HV RF generator, simulated\n"), None, None),
    (["-N"], [], "Getting the product number:\n", literal("Product number: 334380\n"),
     None, None),
    (["-c"], [], "Getting hardware capabilities:\n",
     literal("Hardware capabilities:\n\tMinimum amplitude: 0V\n\tMaximum amplitude: "
             "400V\n\tMaximum supply voltage: 100.0V\n"), None, None),
    (["-H"], [], "Getting the housekeeping data:\n", HOUSEKEEPING, None, None),
    (["-f"], [], "Getting the RF-generator data:\n", RFG, None, None),
    (["-s"], [], "Getting the power supply data:\n", POWER, None, None),
    (["-I"], [], "Getting the interlock state:\n", literal("Interlock is closed\n"), None,
     None),
    (["-A", "100.04"], [], "Setting the amplitude:\n",
     literal("RF amplitude set to 100.0V\n"), None, None),
    (["-a"], ["-A", "100.04"], "Getting the RF amplitude:\n",
     literal("RF amplitude: 100.0V\n"), None, None),
    (["-E", "Y"], [], "Setting the RF state:\n", literal("RF state set to on \n"), None, None),
    (["-e"], ["-E", "Y"], "Getting the RF state:\n", literal("RF state: on \n"), None, None),
    (["-E", "n"], ["-E", "Y"], "Setting the RF state:\n", literal("RF state set to off\n"),
     None, None),
    (["-e"], ["-E", "Y", "-E", "n"], "Getting the RF state:\n", literal("RF state: off\n"),
     None, None),
]

CASES = []
for switches, before, progress, plain, debug, quiet in OPERATIONS:
    debug = plain if debug is None else debug
    quiet = plain if quiet is None else quiet
    name = " ".join(switches) + (" after " + " ".join(before) if before else "")
    CASES += [
        pytest.param(switches, before, [], literal(OPENED) + plain + literal(CLOSED),
                     id=name + " plain"),
        pytest.param(switches, before, ["-Q"], quiet, id=name + " quiet"),
        pytest.param(switches, before, ["-g"],
                     literal(DEBUG_OPEN + progress) + debug + literal(DEBUG_CLOSE),
                     id=name + " debug"),
    ]


@pytest.mark.parametrize("switches, before, mode, pattern", CASES)
def test_operation(ombrel_path, quenta_sim_url, switches, before, mode, pattern):
    env = quenta_sim_url.env()
    if before:
        assert run([ombrel_path, "3", "-Q", *before, "-T"], env=env).code == 0
    done = run([ombrel_path, "3", *mode, *switches, "-T"], env=env)
    assert done.code == 0 and re.fullmatch(pattern, done.out) and done.err == "", \
        "%r\nexpected (pattern):\n%r" % (done, pattern)


@pytest.mark.quenta_sim(interlock="open")
def test_interlock_as_the_device_has_it(ombrel_path, quenta_sim_url):
    done = run([ombrel_path, "3", "-Q", "-i", "-t"], env=quenta_sim_url.env())
    assert (done.code, done.out, done.err) == (0, "Interlock is open\n", "")
