"""Runs of ombrel against a simulator that the end-to-end tests share: a run that must
succeed, what the device was set to, what it holds now."""

import re
from typing import List, Optional, Tuple

from telvar.testing import SimulatorUrl
from terminal import run

RUN_WAIT = 120.0  # a test protocol takes a while


def completed(ombrel: str, sim: SimulatorUrl, *args: str, cwd: Optional[str] = None) -> str:
    """ombrel 3 ARGS without a terminal, which must end with 0: its output, standard
    error included."""
    done = run([ombrel, "3", *args], env=sim.env(), cwd=cwd, merge=True, wait=RUN_WAIT)
    assert done.code == 0, done
    return done.out


def settings(sim: SimulatorUrl) -> List[str]:
    """The commands that changed RF state or amplitude (a verbose simulator's log)."""
    return [c for c in sim.commands() if c[:1] in ("A", "B") and len(c) > 1]


def read_back(ombrel: str, sim: SimulatorUrl) -> Tuple[str, str]:
    """The amplitude and the RF state ("on " or "off") the device holds, read by a fresh
    ombrel."""
    out = completed(ombrel, sim, "-a", "-e", "-T")
    amplitude = re.search(r"RF amplitude: (-?\d+\.\d)V\n", out)
    state = re.search(r"RF state: (on |off)\n", out)
    assert amplitude and state, "read-back printed:\n" + out
    return amplitude.group(1), state.group(1)
