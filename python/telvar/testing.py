"""A simulated QUENTA device for tests: quenta-sim on a free loopback port.

    from telvar.testing import quenta_sim
    with quenta_sim(seed=7, interlock="open") as url:
        with telvar.Device(com=3, url=url) as device:
            assert not device.interlock_closed

quenta-sim is found through QUENTA_SIM, then PATH, then the build tree of this
checkout. The pytest plugin (telvar.pytest_plugin, registered as a pytest11 entry
point) offers the same as the fixtures quenta_sim_url and quenta_device.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from typing import Iterator, List, Mapping, Optional, Sequence, Union

from . import _library

#: How long quenta-sim may take to start listening or to stop, in seconds.
START_TIMEOUT = 15.0

_LISTENING = re.compile(r"listening on (\S+):(\d+)")


class SimulatorError(RuntimeError):
    """quenta-sim could not be found, did not start, or was given bad options."""


def find_quenta_sim() -> str:
    """The quenta-sim program: QUENTA_SIM, then PATH, then build/sim/ of this checkout."""
    tried: List[str] = []
    explicit = os.environ.get("QUENTA_SIM")
    if explicit:
        if os.path.isfile(explicit) and os.access(explicit, os.X_OK):
            return explicit
        raise SimulatorError("QUENTA_SIM=%s is not an executable program" % explicit)
    tried.append("QUENTA_SIM: not set")
    name = "quenta-sim.exe" if sys.platform == "win32" else "quenta-sim"
    found = shutil.which(name)
    if found:
        return found
    tried.append("PATH: no %s" % name)
    built = _library.source_tree() / "build" / "sim" / name
    if not _library.in_source_tree():
        tried.append("build tree: none (an installed package)")
    elif built.is_file() and os.access(str(built), os.X_OK):
        return str(built)
    else:
        tried.append("build tree: no %s" % built)
    raise SimulatorError("cannot find quenta-sim. Looked at:\n  " + "\n  ".join(tried)
                         + "\nBuild it (cmake --build build) or set QUENTA_SIM to its path.")


class SimulatorUrl(str):
    """The simulator's URL ("rfc2217://127.0.0.1:PORT"), with a handle on the process.

    Attributes:
        host, port: where it listens.
        process: its subprocess.Popen.
    """

    host: str
    port: int
    process: "subprocess.Popen[bytes]"
    _log: List[str]

    def log(self) -> str:
        """What quenta-sim wrote to standard error so far."""
        return "".join(self._log)

    def kill(self) -> None:
        """Ends the simulator at once (SIGKILL): the device vanishes mid-conversation."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def stop(self) -> None:
        """Ends the simulator the way a user would (SIGTERM), or kills it if it lingers."""
        if self.process.poll() is None:
            if sys.platform == "win32":
                self.process.terminate()
            else:
                self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _options(seed: int, pace: bool, interlock: Union[str, bool],
             fault: Union[None, str, Sequence[str]], fault_rate: Optional[float],
             cts: Optional[str], verbose: bool,
             offset: Optional[Mapping[str, float]] = None,
             identity: Optional[Mapping[str, Union[int, str]]] = None) -> List[str]:
    if isinstance(interlock, bool):
        interlock = "closed" if interlock else "open"
    options = ["--listen", "127.0.0.1:0", "--seed", str(int(seed)), "--interlock", interlock]
    if pace:
        options.append("--pace")
    if isinstance(fault, str):
        fault = [fault]
    for one in fault or ():
        options += ["--fault", one]
    if fault_rate is not None:
        options += ["--fault-rate", repr(float(fault_rate))]
    if cts is not None:
        options += ["--cts", cts]
    for column, value in (offset or {}).items():
        options += ["--offset", "%s=%r" % (column, float(value))]
    for name, value in (identity or {}).items():
        if value is not None:
            options += ["--" + name.replace("_", "-"), str(value)]
    if verbose:
        options.append("--verbose")
    return options


@contextlib.contextmanager
def quenta_sim(seed: int = 1, pace: bool = False, interlock: Union[str, bool] = "closed",
               fault: Union[None, str, Sequence[str]] = None,
               fault_rate: Optional[float] = None, cts: Optional[str] = None,
               verbose: bool = False, program: Optional[str] = None,
               offset: Optional[Mapping[str, float]] = None,
               product_number: Optional[int] = None, product_id: Optional[str] = None,
               firmware_date: Optional[str] = None) -> Iterator[SimulatorUrl]:
    """Runs quenta-sim on a free loopback port and yields its URL.

    Args:
        seed: seed of the measurement noise (same seed, same traffic: same replies).
        pace: send reply bytes at the pace of a 230400 baud line (about 47.7 us a byte).
        interlock: "closed" or "open" (or True/False for closed/open).
        fault: one or more "CMD:KIND[:TIMES]" faults, e.g. "A:no-answer" or "*:short:2";
            KIND is no-answer, wrong-echo, short, no-cr or corrupt.
        fault_rate: probability (0 to 1) of a random fault on each reply.
        cts: "stuck-inactive" or "stuck-active".
        verbose: let quenta-sim log every command and reply (see SimulatorUrl.log()).
        offset: constants added to measured quantities, by samples-file column, e.g.
            {"supply_A": 0.5}: a unit that reads off.
        product_number, product_id, firmware_date: what the device reports instead of
            334380, "QUENTA HV RF generator, simulated" and "Apr 20 2015".
        program: quenta-sim's path; found by find_quenta_sim() when None.

    The simulator is stopped when the block ends, however it ends.
    """
    command = [program or find_quenta_sim()] + _options(seed, pace, interlock, fault,
                                                        fault_rate, cts, verbose, offset,
                                                        {"product_number": product_number,
                                                         "product_id": product_id,
                                                         "firmware_date": firmware_date})
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    log: List[str] = []
    listening = threading.Event()
    found: List[str] = []

    def drain() -> None:
        # Reads standard error to its end, so a verbose simulator never blocks on a full pipe.
        assert process.stderr is not None
        for raw in process.stderr:
            line = raw.decode("latin-1")
            log.append(line)
            match = _LISTENING.search(line)
            if match and not listening.is_set():
                found[:] = [match.group(1), match.group(2)]
                listening.set()
        listening.set()  # ended: nobody waits in vain

    reader = threading.Thread(target=drain, name="quenta-sim stderr", daemon=True)
    reader.start()
    url: Optional[SimulatorUrl] = None
    try:
        if not listening.wait(START_TIMEOUT) or not found:
            raise SimulatorError("quenta-sim did not start (%s):\n%s"
                                 % (" ".join(command), "".join(log).strip()))
        host, port = found
        url = SimulatorUrl("rfc2217://%s:%s" % (host, port))
        url.host, url.port, url.process, url._log = host, int(port), process, log
        yield url
    finally:
        if url is not None:
            url.stop()
        elif process.poll() is None:
            process.kill()
            process.wait()
        reader.join(START_TIMEOUT)
        if process.stderr is not None:
            process.stderr.close()
