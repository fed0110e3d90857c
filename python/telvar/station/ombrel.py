"""One Ombrel process per device: finding the program, naming the device's port, starting
a test protocol and stopping it safely.

A device is a COM number ("3"), a tty path ("/dev/ttyUSB0") or a network port
("rfc2217://host:port"). A path or URL reaches Ombrel as TELVAR_COM<n> in the child's
environment only, with n a COM number the station picks.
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

#: COM numbers the station gives to devices named by a path or URL: COM101, COM102...
FIRST_NAMED_COM = 101

_WINDOWS = sys.platform == "win32"


class OmbrelNotFound(RuntimeError):
    """No Ombrel program; the message lists where the station looked."""


@dataclass(frozen=True)
class DevicePort:
    """A device as given on the command line and the COM number Ombrel opens."""

    name: str              # as given: "3", "/dev/ttyUSB0", "rfc2217://127.0.0.1:7003"
    com: int
    target: Optional[str]  # TELVAR_COM<com> for the child; None: the system's own COMn

    @property
    def display(self) -> str:
        """How the station shows it: COM3, /dev/ttyUSB0, rfc2217://127.0.0.1:7003."""
        return "COM%d" % self.com if self.target is None else self.name

    @property
    def label(self) -> str:
        """A folder-safe short name: COM3, ttyUSB0, rfc2217-127.0.0.1-7003."""
        if self.target is None:
            return "COM%d" % self.com
        text = self.name.replace("rfc2217://", "rfc2217-").replace("/dev/", "")
        return re.sub(r"[^A-Za-z0-9._-]+", "-", text).strip("-") or "COM%d" % self.com


def parse_devices(names: Sequence[str]) -> List[DevicePort]:
    """The devices of one rack; raises ValueError for a name that is none of a COM
    number, a tty path or an rfc2217:// URL, or one given twice."""
    out: List[DevicePort] = []
    seen: Dict[str, str] = {}
    named = FIRST_NAMED_COM
    for name in names:
        number = re.fullmatch(r"(?i)(?:com)?(\d+)", name)
        if number:
            com = int(number.group(1))
            if not 1 <= com <= 255:
                raise ValueError("%s: a COM number is 1 to 255" % name)
            port = DevicePort(name, com, None)
        elif name.startswith("rfc2217://") or (not _WINDOWS and name.startswith("/")):
            port = DevicePort(name, named, name)
            named += 1
        else:
            raise ValueError("%s: expected a COM number, %san rfc2217:// URL"
                             % (name, "" if _WINDOWS else "a tty path or "))
        key = port.target or "COM%d" % port.com
        if key in seen:
            raise ValueError("%s: the same device as %s" % (name, seen[key]))
        seen[key] = name
        out.append(port)
    return out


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
    """On Linux, a function for the child (before exec) that asks the kernel for SIGTERM
    when the station dies, so a killed station still leaves every Ombrel to its safe
    stop. Resolved here, in the parent: the child only makes the call."""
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
    term = int(signal.SIGTERM)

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
        self.command = [program, str(port.com), "-x", str(protocol)] + list(sweep_arguments) \
            + ["-T"]
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self._console: Optional[IO[bytes]] = None
        self.stop_signal = ""

    def start(self) -> None:
        env = dict(os.environ)
        if self.port.target is not None:
            env["TELVAR_COM%d" % self.port.com] = self.port.target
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
