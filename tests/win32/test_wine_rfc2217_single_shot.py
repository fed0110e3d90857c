"""ombrel.exe under Wine against quenta-sim through a network serial port
(TELVAR_COM3=rfc2217://127.0.0.1:PORT): single-shot switches in plain, quiet and debug
mode, held to the texts of the Linux end-to-end tests; and a port whose connection is
refused, with the reason in the words of the POSIX build."""

import re
import subprocess

import pytest

from loopback import refused_url
from ombrel_texts import CLOSED, DEBUG_CLOSE, DEBUG_OPEN, HOUSEKEEPING, OPENED, RFG, literal
from telvar.testing import port_environment
from terminal import normalise

# (switches, switches run first on the same device, progress line in debug mode, result
# pattern; None: the buffer state, whose words differ between the modes)
OPERATIONS = [
    (["-b"], [], "Getting the buffer status of the device...\n", None),
    (["-V"], [], "Getting the firmware version:\n", literal("Firmware version: 1.20\n")),
    (["-N"], [], "Getting the product number:\n", literal("Product number: 334380\n")),
    (["-H"], [], "Getting the housekeeping data:\n", HOUSEKEEPING),
    (["-f"], [], "Getting the RF-generator data:\n", RFG),
    (["-A", "100.04"], [], "Setting the amplitude:\n", literal("RF amplitude set to 100.0V\n")),
    (["-a"], ["-A", "100.04"], "Getting the RF amplitude:\n", literal("RF amplitude: 100.0V\n")),
    (["-E", "Y"], [], "Setting the RF state:\n", literal("RF state set to on \n")),
    (["-e"], ["-E", "Y"], "Getting the RF state:\n", literal("RF state: on \n")),
    (["-E", "n"], ["-E", "Y"], "Setting the RF state:\n", literal("RF state set to off\n")),
]


def modes(progress, result):
    """(mode, switch, whole output pattern) for plain, quiet and debug mode."""
    if result is None:
        return [("plain", [], literal(OPENED + "Buffer is empty\n" + CLOSED)),
                ("quiet", ["-Q"], ""),
                ("debug", ["-g"], literal(DEBUG_OPEN + progress + "Buffer of the device is "
                                          "empty\n" + DEBUG_CLOSE))]
    return [("plain", [], literal(OPENED) + result + literal(CLOSED)),
            ("quiet", ["-Q"], result),
            ("debug", ["-g"], literal(DEBUG_OPEN + progress) + result + literal(DEBUG_CLOSE))]


def ombrel_exe(wine, args, url, work):
    """ombrel.exe ARGS with COM3 at url: exit code, output, standard error."""
    result = wine(args, env=port_environment(url), cwd=work, stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, normalise(result.stdout), normalise(result.stderr)


@pytest.mark.parametrize("switches, before, progress, result", OPERATIONS,
                         ids=[" ".join(op[0]) + (" after " + " ".join(op[1]) if op[1] else "")
                              for op in OPERATIONS])
def test_single_shot(wine, linux_sim, work, switches, before, progress, result):
    sim = linux_sim()
    if before:
        assert ombrel_exe(wine, ["3", "-Q", *before, "-T"], sim, work)[0] == 0
    for mode, switch, pattern in modes(progress, result):
        code, out, err = ombrel_exe(wine, ["3", *switch, *switches, "-T"], sim, work)
        assert code == 0 and re.fullmatch(pattern, out) and err == "", \
            "%s mode: exit %d\n%r\nexpected (pattern) %r\nstandard error %r" % (
                mode, code, out, pattern, err)


def test_open_refused(wine, work):
    # Nothing listening: the reason is Winsock's in the words of the POSIX build.
    url = refused_url()
    assert ombrel_exe(wine, ["3", "-b"], url, work) == (
        254, "Error opening the port\n", "ombrel: COM3: %s: Connection refused\n" % url)
