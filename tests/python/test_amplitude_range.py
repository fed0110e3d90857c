"""An amplitude that does not fit the wire's 0 to 6553.5 V is refused before any traffic,
never wrapped to another high voltage: from Python, and from Ombrel's -A, -w and -x,
against quenta-sim's log of every command it received."""

import math
import os
import re
import subprocess
import time

import pytest

import telvar

# (volts, what goes on the wire: the "A" command, or None for a refusal)
EDGES = [
    (-0.06, "A0000"),
    (-0.1, "A0000"),
    (-0.149, "A0000"),
    (-0.15, None),
    (0.0, "A0000"),
    (6553.5, "AFFFF"),
    (6553.54, "AFFFF"),
    (6553.55, None),
    (6600.0, None),
    (1e9, None),
    (-1e9, None),
    (math.nan, None),
    (math.inf, None),
    (-math.inf, None),
]


def commands(url):
    """The commands quenta-sim received, in order."""
    return re.findall(r'command "([^"]*)"', "".join(url.log()))


def commands_until_uptime(device, url, start):
    """The commands received from index start on, up to an uptime request sent now: the
    simulator's log arrives through a pipe, so its "U" marks where the log is complete."""
    device.uptime()
    deadline = time.monotonic() + 10
    while True:
        received = commands(url)[start:]
        if "U" in received or time.monotonic() > deadline:
            return received[:received.index("U")] if "U" in received else received
        time.sleep(0.01)


@pytest.mark.quenta_sim(verbose=True)
@pytest.mark.parametrize("volts, sent", EDGES, ids=[repr(v) for v, _ in EDGES])
def test_set_amplitude_edges(quenta_device, quenta_sim_url, volts, sent):
    commands_until_uptime(quenta_device, quenta_sim_url, 0)
    before = len(commands(quenta_sim_url))
    if sent is None:
        with pytest.raises(telvar.ArgumentError) as refused:
            quenta_device.set_amplitude(volts)
        assert refused.value.code == -15
        assert "0 to 6553.5 V" in str(refused.value)
    else:
        quenta_device.set_amplitude(volts)
    assert commands_until_uptime(quenta_device, quenta_sim_url, before) == (
        [sent] if sent else [])


@pytest.mark.quenta_sim(verbose=True)
def test_refusal_names_the_device_range_once_known(quenta_device):
    quenta_device.capability()
    with pytest.raises(telvar.ArgumentError, match="this device's range is 0 to 400 V"):
        quenta_device.set_amplitude(-1)


# (switches, the amplitude named on standard error)
OMBREL_REFUSALS = [
    (["-A", "-1"], "RF amplitude -1 V"),
    (["-x", "{protocol}", "100", "7000", "100", "1"], "test protocol: end amplitude 7000 V"),
    (["-x", "{protocol}", "-5", "100", "100", "1"], "test protocol: start amplitude -5 V"),
    (["-w", "-5", "100", "1"], "cycle: minimum amplitude -5 V"),
    (["-w", "0", "6600", "1"], "cycle: maximum amplitude 6600 V"),
]


@pytest.mark.parametrize("switches, named", OMBREL_REFUSALS,
                         ids=[" ".join(s[:1] + s[2:] if s[0] == "-x" else s)
                              for s, _ in OMBREL_REFUSALS])
def test_ombrel_refuses_before_anything_is_sent(ombrel_path, tmp_path, switches, named):
    protocol = tmp_path / "protocol.txt"
    arguments = [a.format(protocol=protocol) for a in switches]
    with telvar.testing.quenta_sim(verbose=True) as url:
        run = subprocess.run([ombrel_path, "3", *arguments, "-T"], cwd=tmp_path,
                             env=dict(os.environ, TELVAR_COM3=url), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        sent = commands(url)
    assert run.returncode == 1, run.stdout + run.stderr
    assert ("ombrel: %s does not fit the range of 0 to 6553.5 V, refused\n" % named
            in run.stderr)
    assert not [c for c in sent if c.startswith("A") and c != "A"], sent
    assert "BY" not in sent, "RF was switched on"
    assert not protocol.exists()
    if switches[0] == "-A":
        # The library's own refusal, reported as every failed call is.
        assert ("Error at TELVAR_Set_Amplitude: Wrong argument passed to the function, "
                "I/O Error Message: No error\n" in run.stdout)
