"""ombrel.exe under Wine without a device: the usage screen and exit codes (-1 and -2
arrive as 255 and 254), and a port that opens but whose modem lines Wine cannot drive on
a pty, with what Debug.txt says about it."""

import os
import subprocess

import pytest

from terminal import normalise
from wine import PtyPort


def ombrel(wine, args, work):
    result = wine(args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    return result.returncode, normalise(result.stdout)


@pytest.mark.parametrize("args, code, shown", [
    ([], 255, "ombrel ver. 1.20, compilation date: <date>\n\nTest utility for QUENTA devices\n"
              "\nUsage: ombrel COMNumber [switches]\n"),
    (["COM3"], 255, "Usage: ombrel COMNumber [switches]\n"),
    (["0", "-T"], 254, "Wrong COMNumber specified: 0, allowed range: 1..255\n"
                       "Error opening the port\n"),
], ids=["no arguments", "COM3", "COM0"])
def test_command_line(wine, work, args, code, shown):
    got, text = ombrel(wine, args, work)
    assert got == code and shown in text, "exit %d, expected %d; output:\n%s" % (got, code, text)


def test_port_whose_modem_lines_wine_cannot_drive(wine, build_dir, work):
    # The Win32 backend opens and configures it, then fails on the first modem-line call,
    # which Wine cannot make on a pty.
    with PtyPort(build_dir, 42):
        code, text = ombrel(wine, ["42", "-G", "-T"], work)
    assert code == 254 and "Error opening the port\n" in text, "exit %d:\n%s" % (code, text)
    with open(os.path.join(work, "Debug.txt"), encoding="ascii") as trace:
        log = trace.read()
    for line in ("COMPort::Control: Error setting the control lines of the port\n",
                 "COMPort::Open: Error setting the control lines of the port\n",
                 "PortNumber: 7, TELVAR_Open: Error opening the port as COM42\n"):
        assert line in log, "Debug.txt lacks %r:\n%s" % (line, log)
