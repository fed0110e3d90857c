"""One Ombrel process per device: finding the program, naming the device's port, starting
a test protocol and stopping it safely.

A device is a COM number ("3"), a port by name ("/dev/ttyUSB0", "rfc2217://host:port",
which Ombrel opens with --port) or a product number ("product:334380": the port whose
device reports it, found by probing every port before the rack starts).
"""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, Callable, Dict, List, Optional, Sequence

from .. import _library

#: COM numbers the station gives to devices named by a path, a URL or a product number,
#: for its records: COM101, COM102...
FIRST_NAMED_COM = 101

_WINDOWS = sys.platform == "win32"


class OmbrelNotFound(RuntimeError):
    """No Ombrel program; the message lists where the station looked."""


@dataclass(frozen=True)
class DevicePort:
    """A device as given on the command line and the port Ombrel opens."""

    name: str              # as given: "3", "/dev/ttyUSB0", "rfc2217://...", "product:334380"
    com: int               # the COM number, or the station's number for a named port
    target: Optional[str]  # the port by name (ombrel --port); None: the system's own COMn
    product: Optional[int] = None  # for "product:N": the product number looked for

    @property
    def display(self) -> str:
        """How the station shows it: COM3, /dev/ttyUSB0, product:334380 at /dev/ttyUSB1."""
        if self.product is not None:
            return "%s at %s" % (self.name, self.target) if self.target else self.name
        return "COM%d" % self.com if self.target is None else self.name

    @property
    def label(self) -> str:
        """A folder-safe short name: COM3, ttyUSB0, rfc2217-127.0.0.1-7003, product-334380."""
        if self.target is None and self.product is None:
            return "COM%d" % self.com
        text = self.name.replace("rfc2217://", "rfc2217-").replace("/dev/", "")
        return re.sub(r"[^A-Za-z0-9._-]+", "-", text).strip("-") or "COM%d" % self.com


def parse_devices(names: Sequence[str]) -> List[DevicePort]:
    """The devices of one rack; raises ValueError for a name that is none of a COM
    number, a tty path, an rfc2217:// URL or product:N, or one given twice."""
    from ..discovery import parse_product
    out: List[DevicePort] = []
    seen: Dict[str, str] = {}
    named = FIRST_NAMED_COM
    for name in names:
        number = re.fullmatch(r"(?i)(?:com)?(\d+)", name)
        product = parse_product(name)
        if number:
            com = int(number.group(1))
            if not 1 <= com <= 255:
                raise ValueError("%s: a COM number is 1 to 255" % name)
            port = DevicePort(name, com, None)
        elif product is not None:
            port = DevicePort(name, named, None, product)
            named += 1
        elif name.startswith("rfc2217://") or (not _WINDOWS and name.startswith("/")):
            port = DevicePort(name, named, name)
            named += 1
        else:
            raise ValueError("%s: expected a COM number, %san rfc2217:// URL or product:N"
                             % (name, "" if _WINDOWS else "a tty path, "))
        _note_once(port, seen)
        out.append(port)
    return out


def _note_once(port: DevicePort, seen: Dict[str, str]) -> None:
    if port.target is not None:
        key = port.target
    elif port.product is not None:
        key = "product:%d" % port.product
    else:
        key = "COM%d" % port.com
    if key in seen:
        raise ValueError("%s: the same device as %s" % (port.name, seen[key]))
    seen[key] = port.name


def find_products(ports: Sequence[DevicePort]) -> List[DevicePort]:
    """The ports with every product:N resolved to the port whose device reports N, all
    in one search (telvar.find_devices); raises ValueError naming a product that no
    device, or more than one, reports, with what each port showed."""
    if all(p.product is None or p.target is not None for p in ports):
        return list(ports)
    from ..discovery import Probe, find_devices
    from ..errors import TelvarError
    try:
        probes = find_devices()
    except TelvarError as error:
        raise ValueError("finding the devices by product number failed: %s" % error) from None

    def shown(probe: Probe) -> str:
        if probe.identity is None:
            return "%s: %s" % (probe.port.name, probe.reason)
        return "%s: product number %d" % (probe.port.name, probe.identity.product_number)

    resolved: List[DevicePort] = []
    seen: Dict[str, str] = {}
    for port in ports:
        if port.product is not None and port.target is None:
            found = [p.port.name for p in probes
                     if p.identity is not None and p.identity.product_number == port.product]
            if len(found) != 1:
                why = ("%d devices report it: %s" % (len(found), ", ".join(found)) if found
                       else "no device reports it")
                raise ValueError("%s: %s (%s)" % (port.name, why,
                                                  "; ".join(map(shown, probes)) or "no ports"))
            port = DevicePort(port.name, port.com, found[0], port.product)
        _note_once(port, seen)
        resolved.append(port)
    return resolved


def find_ombrel() -> str:
    """TELVAR_OMBREL, else beside the library the package loads (or in the bin folder of
    its installed tree), else the build tree of this checkout, else PATH."""
    exe = "ombrel.exe" if _WINDOWS else "ombrel"
    explicit = os.environ.get("TELVAR_OMBREL")
    if explicit:
        if os.path.isfile(explicit) and os.access(explicit, os.X_OK):
            return explicit
        raise OmbrelNotFound("TELVAR_OMBREL=%s is not an executable program" % explicit)
    tried = ["TELVAR_OMBREL: not set"]
    try:
        library = Path(_library.library().origin)
        places = [library.parent / exe, library.parent.parent / "bin" / exe]
    except (_library.LibraryNotFoundError, OSError) as error:
        places = []
        tried.append("beside the library: %s" % str(error).splitlines()[0])
    if _library.in_source_tree():
        places.append(_library.source_tree() / "build" / "tester" / exe)
    for place in places:
        if place.is_file() and os.access(str(place), os.X_OK):
            return str(place)
        tried.append("no %s" % place)
    found = shutil.which(exe)
    if found:
        return found
    tried.append("PATH: no %s" % exe)
    raise OmbrelNotFound("cannot find Ombrel. Looked at:\n  " + "\n  ".join(tried)
                         + "\nBuild it (cmake --build build), install it, or set "
                           "TELVAR_OMBREL to its path.")


def ombrel_version(program: str) -> str:
    """The version line Ombrel prints with its usage screen ("1.20"), "" if none."""
    try:
        done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10)
    except (OSError, subprocess.SubprocessError):
        return ""
    found = re.search(rb"ver\. (\S+?),", done.stdout)
    return found.group(1).decode("ascii", "replace") if found else ""


# --- The process -----------------------------------------------------------------------

def _parent_death_hook() -> Optional[Callable[[], None]]:
    """On Linux, a function for the child (before exec) that asks the kernel for SIGHUP
    when the station dies, so a killed station still leaves every Ombrel to its safe
    stop. Resolved here, in the parent: the child only makes the call.

    SIGHUP, not SIGTERM: the kernel sends the parent-death signal again each time the
    child passes to another thread of the dying station, and a second SIGTERM would make
    Ombrel quit at once with RF on; Ombrel takes a repeated SIGHUP as the same notice."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong]
    prctl.restype = ctypes.c_int
    pr_set_pdeathsig = 1
    parent = os.getpid()
    term = int(signal.SIGHUP)

    def hook() -> None:
        prctl(pr_set_pdeathsig, term, 0, 0, 0)
        if os.getppid() != parent:  # the station died before the call
            os.kill(os.getpid(), term)

    return hook


class OmbrelRun:
    """One Ombrel writing one test protocol.

    The death signal is tied to the thread that starts the process, so start all
    processes from a thread that outlives them (the rack's supervisor does).
    """

    def __init__(self, program: str, port: DevicePort, protocol: Path,
                 sweep_arguments: Sequence[str], console: Path) -> None:
        self.program = program
        self.port = port
        self.protocol = protocol
        self.console_path = console
        where = ["--port", port.target] if port.target is not None else [str(port.com)]
        self.command = [program, *where, "-x", str(protocol)] + list(sweep_arguments) + ["-T"]
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self._console: Optional[IO[bytes]] = None
        self.stop_signal = ""

    def start(self) -> None:
        env = dict(os.environ)
        self._console = open(self.console_path, "wb")
        options: Dict[str, Any] = {}
        if _WINDOWS:
            # Its own group: a console break reaches this Ombrel alone.
            options["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP  # type: ignore[attr-defined]
        else:
            # Its own session: the terminal's Ctrl+C reaches the station only, which
            # then asks each Ombrel once (a second SIGINT would make Ombrel quit at once).
            options["start_new_session"] = True
            hook = _parent_death_hook()
            if hook is not None:
                options["preexec_fn"] = hook
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=self._console, stderr=subprocess.STDOUT,
                                        env=env, **options)

    def poll(self) -> Optional[int]:
        """Ombrel's exit status once it ended (negative: the signal that ended it)."""
        if self.process is None:
            return None
        status = self.process.poll()
        if status is not None and self._console is not None:
            self._console.close()
            self._console = None
        return status

    def stop(self) -> None:
        """Asks Ombrel for its safe stop (RF off, amplitude restored, files closed), once."""
        if self.process is None or self.process.poll() is not None or self.stop_signal:
            return
        if _WINDOWS:
            self.stop_signal = "CTRL_BREAK_EVENT"
            self.process.send_signal(signal.CTRL_BREAK_EVENT)  # type: ignore[attr-defined]
        else:
            self.stop_signal = "SIGINT"
            self.process.send_signal(signal.SIGINT)

    def kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.poll()

    def console_tail(self, lines: int = 3) -> str:
        """The last lines Ombrel wrote that say something went wrong (its standard
        error goes to the same log), last first."""
        try:
            with open(self.console_path, "rb") as f:
                f.seek(max(0, os.path.getsize(self.console_path) - 4096))
                text = f.read().decode("latin-1")
        except OSError:
            return ""
        found = [ln.strip() for ln in text.splitlines()
                 if ln.startswith("ombrel:") or ln.startswith("Error") or
                 ln.startswith("Interrupted")]
        return " / ".join(reversed(found[-lines:]))
