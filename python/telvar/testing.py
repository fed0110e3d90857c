"""A simulated QUENTA device for tests: quenta-sim on a free loopback port.

    from telvar.testing import quenta_sim
    with quenta_sim(seed=7, interlock="open") as url:
        with telvar.Device(port=url) as device:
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
from typing import Dict, Iterator, List, Mapping, Optional, Sequence, Union

from . import _library

#: How long quenta-sim may take to start listening or to stop, in seconds.
START_TIMEOUT = 15.0

_LISTENING = re.compile(r"listening on (\S+):(\d+)")
_COMMAND = re.compile(r'command "([^"]*)" ->')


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


def port_environment(url: str, com: int = 3,
                     base: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
    """An environment (this process's, or base) in which COM<com> is at url and no other
    TELVAR_COM<n> is set: for a program such as ombrel."""
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if not k.startswith("TELVAR_COM")}
    env["TELVAR_COM%d" % com] = str(url)
    return env


class SimulatorUrl(str):
    """The simulator's URL ("rfc2217://127.0.0.1:PORT"), with a handle on the process.

    Attributes:
        host, port: where it listens.
        process: its subprocess.Popen.
        stop_timeout: how long stop() waits before it kills, in seconds.
    """

    host: str
    port: int
    process: "subprocess.Popen[bytes]"
    stop_timeout: float
    _log: List[str]
    _logged: threading.Condition
    _drained: threading.Event
    _reader: threading.Thread

    def log(self) -> str:
        """What quenta-sim wrote to standard error so far."""
        return "".join(self._log)

    def wait_for(self, text: str, timeout: Optional[float] = None) -> bool:
        """Waits until the log holds text (at most timeout seconds, stop_timeout when
        None); False when it does not by then, or the simulator ended without it."""
        with self._logged:
            return self._logged.wait_for(
                lambda: text in self.log() or self._drained.is_set(),
                self.stop_timeout if timeout is None else timeout) and text in self.log()

    def commands(self) -> List[str]:
        """Every command line the device received, in order (needs verbose=True)."""
        return _COMMAND.findall(self.log())

    def connections(self) -> int:
        """How many clients have connected so far."""
        return self.log().count(" connected")

    def env(self, com: int = 3, base: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
        """An environment in which COM<com> is this simulator: see port_environment()."""
        return port_environment(self, com, base)

    def kill(self) -> None:
        """Ends the simulator at once (SIGKILL): the device vanishes mid-conversation."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._read_to_the_end()

    def stop(self) -> Optional[int]:
        """Ends the simulator the way a user would (SIGTERM), or kills it if it lingers.
        Returns its exit status; None when it had to be killed."""
        status = self.process.poll()
        if status is None:
            if sys.platform == "win32":
                self.process.terminate()
            else:
                self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                return None
        self._read_to_the_end()
        return status

    def _read_to_the_end(self) -> None:
        # The last lines of the log, written as the process ended.
        self._reader.join(self.stop_timeout)


def _options(seed: int, pace: bool, interlock: Union[str, bool],
             fault: Union[None, str, Sequence[str]], fault_rate: Optional[float],
             cts: Optional[str], verbose: bool,
             offset: Optional[Mapping[str, float]] = None) -> List[str]:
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
    if verbose:
        options.append("--verbose")
    return options


@contextlib.contextmanager
def quenta_sim(seed: int = 1, pace: bool = False, interlock: Union[str, bool] = "closed",
               fault: Union[None, str, Sequence[str]] = None,
               fault_rate: Optional[float] = None, cts: Optional[str] = None,
               verbose: bool = False, program: Optional[str] = None,
               offset: Optional[Mapping[str, float]] = None, options: Sequence[str] = (),
               start_timeout: float = START_TIMEOUT) -> Iterator[SimulatorUrl]:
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
        program: quenta-sim's path; found by find_quenta_sim() when None.
        options: more command-line options, as quenta-sim --help lists them.
        start_timeout: how long it may take to listen, and to stop, in seconds.

    The simulator is stopped when the block ends, however it ends.
    """
    command = ([program or find_quenta_sim()]
               + _options(seed, pace, interlock, fault, fault_rate, cts, verbose, offset)
               + list(options))
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        url = _started(process, command, start_timeout)
    except BaseException:
        if process.poll() is None:
            process.kill()
        process.wait()
        raise
    try:
        yield url
    finally:
        url.stop()


def _started(process: "subprocess.Popen[bytes]", command: List[str],
             start_timeout: float) -> SimulatorUrl:
    """Waits for "listening on HOST:PORT"; standard error is read to its end all along,
    so a verbose simulator never blocks on a full pipe."""
    log: List[str] = []
    logged = threading.Condition()
    drained = threading.Event()
    listening = threading.Event()
    found: List[str] = []

    def drain() -> None:
        assert process.stderr is not None
        with process.stderr:
            for raw in process.stderr:
                line = raw.decode("latin-1")
                with logged:
                    log.append(line)
                    logged.notify_all()
                match = _LISTENING.search(line)
                if match and not found:
                    found[:] = [match.group(1), match.group(2)]
                    listening.set()
        with logged:
            drained.set()
            logged.notify_all()
        listening.set()  # ended: nobody waits in vain

    reader = threading.Thread(target=drain, name="quenta-sim stderr", daemon=True)
    reader.start()
    if not listening.wait(start_timeout) or not found:
        raise SimulatorError("quenta-sim did not start (%s):\n%s"
                             % (" ".join(command), "".join(log).strip()))
    url = SimulatorUrl("rfc2217://%s:%s" % (found[0], found[1]))
    url.host, url.port, url.process, url._log = found[0], int(found[1]), process, log
    url._reader, url._logged, url._drained = reader, logged, drained
    url.stop_timeout = start_timeout
    return url
