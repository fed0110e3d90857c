"""A test protocol of two steps written by ombrel.exe under Wine and by the Linux ombrel,
each against a quenta-sim of its own: the same layout and lines (time stamps and
measured values aside), CR LF line ends on Windows, and the device set the same way."""

import os
import re

from ombrel_runs import settings
from ombrel_texts import CLOSED, check_layout
from terminal import run
from wine import WAIT


def masked(line):
    """A protocol line with its time stamps and measured values as # (the set amplitude
    of a row stays)."""
    if re.match(r"\d{4}\.\dV\t", line):
        amplitude, rest = line.split("\t", 1)
        return amplitude + "\t" + re.sub(r"-?\d+", "#", rest)
    if line.startswith(("Test protocol created at", "Device uptime:", "\t12V:", "\t5V:",
                        "\t3V:", "\tCPU:")):
        return re.sub(r"-?\d+", "#", line)
    return line


def protocol_run(command, sim, work, name):
    """The protocol file's bytes and what the device was set to."""
    done = run(command + ["3", "-x", name, "1", "2", "1", "0", "-T"], env=sim.env(), cwd=work,
               wait=WAIT)
    assert done.code == 0, done
    assert done.out.endswith("Test protocol finished\n" + CLOSED), done.out[-500:]
    with open(os.path.join(work, name), "rb") as f:
        return f.read(), settings(sim)


def test_protocol_as_on_linux(wine, ombrel_path, linux_sim, work):
    windows, windows_settings = protocol_run(wine.command, linux_sim(), work, "windows.txt")
    linux, linux_settings = protocol_run([ombrel_path], linux_sim(), work, "linux.txt")
    # A text file on each system: CR LF line ends on Windows.
    assert b"\r\n" not in linux, "CR LF in the Linux protocol file"
    assert windows.count(b"\n") == windows.count(b"\r\n"), "bare LF in the Windows protocol file"
    path = os.path.join(work, "windows-lf.txt")
    with open(path, "wb") as f:
        f.write(windows.replace(b"\r\n", b"\n"))
    check_layout(path, ["0001.0", "0002.0"])
    win_lines = windows.replace(b"\r\n", b"\n").decode("latin-1").split("\n")
    linux_lines = linux.decode("latin-1").split("\n")
    assert len(win_lines) == len(linux_lines)
    for number, (w, l) in enumerate(zip(win_lines, linux_lines), 1):
        assert masked(w) == masked(l), "line %d differs:\n  Windows: %r\n  Linux:   %r" % (
            number, w, l)
    assert windows_settings == linux_settings, "the device was set differently"
