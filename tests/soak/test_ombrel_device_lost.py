"""Ombrel against quenta-sim when the device goes away, end to end and bounded: the
simulator is killed in the middle of a test protocol. Ombrel reports the failed call,
keeps in the protocol file everything written before the failure, hangs nowhere, and
stays usable until it ends normally."""

import os
import re

from ombrel_texts import CLOSED, HEADER, HELP, HINT, OPENED, error_report
from terminal import Session


def check_partial_protocol(path, console, last_section):
    """The file holds the complete protocol up to the failure and nothing after it."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    assert text.startswith("Test protocol created at ") and text.endswith("\n"), \
        "protocol file cut or missing its start:\n" + text
    for marker in ("Testing finished", "Test protocol finished"):
        assert marker not in text, "protocol file goes on past the failure:\n" + text
    # The identity as the console showed it.
    for key in ("Product number: ", "Product identification: ", "Firmware version: "):
        shown = re.search(re.escape(key) + r"[^\n]*\n", console)
        assert shown and shown.group(0) in text, "%r missing from the file:\n%s" % (key, text)
    assert last_section in text, "%r missing from the file:\n%s" % (last_section, text)
    return text


def test_killed_during_the_housekeeping_readings(ombrel_path, quenta_sim_url, work):
    with Session([ombrel_path, "3", "-x", "housekeeping.txt", "0", "20", "10", "1", "-T"],
                 env=quenta_sim_url.env(), cwd=work, terminal=False, stdin=b"") as ombrel:
        ombrel.wait_for(r"Device uptime: [^\n]*\n")
        ombrel.wait_a_moment(1.5)
        quenta_sim_url.kill()
        assert ombrel.wait_for(error_report()).group(1) == "TELVAR_Get_HousekeepingData"
        code = ombrel.finish()
        console = ombrel.text
    # A run that met a device error ends normally with status 1.
    assert code == 1 and console.endswith(CLOSED) and "Test protocol finished" not in console, \
        "exit %d, output:\n%s" % (code, console)
    text = check_partial_protocol(os.path.join(work, "housekeeping.txt"), console,
                                  "\nDevice uptime: ")
    assert "Housekeeping data:" not in text, "housekeeping block written for a failed reading"


def test_killed_during_the_sweep_keys_still_work(ombrel_path, quenta_sim_url, work):
    # A protocol started by key; the loop goes on after the loss, reports the next
    # failures and ends on Esc.
    with Session([ombrel_path, "3"], env=quenta_sim_url.env(), cwd=work,
                 terminal=False) as ombrel:
        ombrel.wait_for(re.escape(OPENED + HINT))
        ombrel.send(b"xsweep.txt\n0\n20\n10\n5\n")
        ombrel.wait_for(r"Testing RF amplitude:\n", wait=30)
        ombrel.wait_for(r"Setting RF amplitude: [^\n]*\n")
        ombrel.wait_a_moment(0.5)
        quenta_sim_url.kill()
        assert ombrel.wait_for(error_report()).group(1) in (
            "TELVAR_Set_Amplitude", "TELVAR_Get_RFGData", "TELVAR_Get_PowerData")
        check_partial_protocol(os.path.join(work, "sweep.txt"), ombrel.text,
                               "\nTesting RF amplitude:\n" + HEADER + "\n")
        mark = len(ombrel.text)
        ombrel.send(b"?")
        ombrel.wait_for(re.escape(HELP.split("\n")[0]))
        ombrel.send(b"a")
        assert ombrel.wait_for(error_report("(TELVAR_Get_Amplitude)")).start() >= mark, \
            "no error report for the key pressed after the loss"
        ombrel.send(b"\x1b")
        ombrel.wait_for(re.escape(CLOSED))
        code = ombrel.finish()
        assert code == 1 and "Test protocol finished" not in ombrel.text, \
            "exit %d, output:\n%s" % (code, ombrel.text)
