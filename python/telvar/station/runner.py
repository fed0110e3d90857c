"""Running a plan on a rack of devices at once: one Ombrel per device, each run followed
and judged as its files grow, its samples stored as they arrive, and its record, report
and verdict written when it ends.

    from telvar.station import Rack, load_plan
    rack = Rack(load_plan("plan.toml"), ["3", "rfc2217://127.0.0.1:7003"], out_dir="runs")
    rack.subscribe(lambda state: print(state.label, state.step, state.outcome))
    rack.start()
    rack.wait()
    print(rack.verdict, [r["cause"] for r in rack.records])

stop() stops one device or all of them safely (Ombrel's own safe stop: RF off, files
closed) from any thread; a web application keeps a Rack per session and shows
snapshot() or what subscribe() hands it.
"""

from __future__ import annotations

import getpass
import os
import platform
import socket
import threading
import time
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Union

from .. import LibraryNotFoundError, library_version
from .. import __version__ as package_version
from ..protocol import End, Protocol, Sample
from . import record as rec
from .follow import ProtocolFollower, SamplesFollower
from .ombrel import (DevicePort, OmbrelRun, find_ombrel, find_products, ombrel_version,
                     parse_devices)
from .plan import Plan, plan_summary
from .report import render_report, render_summary
from .store import Store, utc_now
from .verdict import Judgement, RunEnd, Verdict, judge, verdict_of, worst
from .watch import FolderWatch
from .writer import StoreWriter

#: How often the station looks at the runs' files, in seconds, where it cannot be told
#: of their changes (no inotify).
POLL_S = 0.05
#: With inotify: how often every run is looked at all the same (Ombrel's exit).
FULL_LOOK_S = 0.25
#: How long the end of a session waits for an absent database before it leaves the
#: records for `telvar-station upload`.
STORE_GRACE_S = 10.0


def new_id() -> str:
    """Run and session ids: random UUIDs, so two stations never collide."""
    return str(uuid.uuid4())


def station_name() -> str:
    return socket.gethostname() or "station"


def software_versions(program: str) -> Dict[str, Optional[str]]:
    try:
        library: Optional[str] = str(library_version())
    except (LibraryNotFoundError, OSError):
        library = None
    return {"library": library, "ombrel": ombrel_version(program) or None,
            "package": package_version, "ombrel_path": program,
            "python": platform.python_version()}


@dataclass(frozen=True)
class DeviceState:
    """What the station shows of one device at a moment.

    phase: "starting", "identity", "housekeeping", "sweep", "stopping" or "finished".
    outcome: the worst check so far (PASS before any check); verdict once finished.
    """

    port: str
    label: str
    run_id: str
    folder: str
    phase: str
    product_number: Optional[int]
    step: int
    steps: int
    amplitude: Optional[float]
    latest: Optional[Sample]
    passed: int
    marginal: int
    failed: int
    outcome: str
    verdict: Optional[str]
    cause: str
    samples: int


Observer = Callable[[DeviceState], None]


class DeviceRun:
    """One device's run: its Ombrel, its files, its checks so far."""

    def __init__(self, rack: "Rack", port: DevicePort, folder: Path) -> None:
        self.rack = rack
        self.port = port
        self.folder = folder
        self.run_id = new_id()
        self.ombrel = OmbrelRun(rack.program, port, folder / rec.PROTOCOL,
                                rack.plan.sweep.ombrel_arguments(), folder / rec.CONSOLE)
        self.protocol_follower = ProtocolFollower(folder / rec.PROTOCOL)
        self.samples_follower = SamplesFollower(folder / rec.SAMPLES)
        self.samples: List[Sample] = []
        self.judgement = Judgement()
        self.started = utc_now()
        self.stopped_by: Optional[str] = None
        self.stop_signal = ""
        self.exit_status: Optional[int] = None
        self.verdict: Optional[Verdict] = None
        self.cause = ""
        self.record: Optional[Dict[str, Any]] = None
        self.finished = False
        self._told_identity = False
        self._told_step = 0
        self._told_checks: List[Dict[str, Any]] = []
        self.meta: Dict[str, Any] = {}

    @property
    def protocol(self) -> Optional[Protocol]:
        return self.protocol_follower.protocol

    def write_meta(self) -> None:
        rack = self.rack
        self.meta = {
            "run_id": self.run_id, "session_id": rack.session_id, "station": rack.station,
            "host": rack.host, "operator": rack.operator, "started": rec.iso(self.started),
            "port": self.port.name, "com": self.port.com, "target": self.port.target,
            "plan": plan_summary(rack.plan), "software": rack.software,
            "command": self.ombrel.command, "folder": str(self.folder),
            "ombrel_pid": self.ombrel.process.pid if self.ombrel.process else None,
        }
        rec.write_json(self.folder / rec.RUN_META, self.meta)

    def start(self) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        try:
            self.ombrel.start()
        finally:
            self.write_meta()
        self.rack.writer.submit("run %s started" % self.run_id, lambda s: s.run_started({
            "id": self.run_id, "session_id": self.rack.session_id, "station": self.rack.station,
            "operator": self.rack.operator, "port": self.port.name, "com": self.port.com,
            "plan_name": self.rack.plan.name, "plan_revision": self.rack.plan.revision,
            "plan_sha256": self.rack.plan.sha256, "started": self.started,
            "folder": str(self.folder)}))

    def poll(self) -> bool:
        """Reads what the files gained; True when something changed."""
        # The protocol first: a step row is written after its last sample, so the
        # samples read next hold every sample of every row seen.
        changed = self.protocol_follower.poll()
        new = self.samples_follower.poll()
        if new:
            first = len(self.samples) + 1
            self.samples += new
            self.rack.writer.submit_samples(self.run_id, list(enumerate(new, first)))
        if changed:
            self.judgement = judge(self.rack.plan, self.protocol, self.samples)
            self._tell_progress()
            self._tell_checks()
            if self.judgement.identity_failed() and self.stopped_by is None:
                self.stopped_by = "identity"
                self.ombrel.stop()
                self.stop_signal = self.ombrel.stop_signal
        return changed or bool(new)

    def _tell_progress(self) -> None:
        protocol = self.protocol
        if protocol is None:
            return
        values: Dict[str, Any] = {}
        if not self._told_identity and protocol.firmware_date is not None:
            self._told_identity = True
            values.update(product_number=protocol.product_number,
                          product_id=protocol.product_id,
                          firmware_version=str(protocol.firmware_version),
                          firmware_date=protocol.firmware_date)
        if len(protocol.steps) != self._told_step:
            self._told_step = len(protocol.steps)
            values["progress_step"] = self._told_step
        if values:
            self.rack.writer.submit("progress of run %s" % self.run_id,
                                    lambda s: s.run_progress(self.run_id, values))

    def _tell_checks(self) -> None:
        """The checks so far, for dashboards that follow the run through the database."""
        checks = [rec._check(c) for c in self.judgement.checks]
        if checks != self._told_checks:
            self._told_checks = checks
            self.rack.writer.submit("checks of run %s" % self.run_id,
                                    lambda s: s.run_checks(self.run_id, checks))

    def stop(self, by: str, signal_name: str = "") -> None:
        if self.finished:
            return
        if self.stopped_by is None:
            self.stopped_by = by
        self.ombrel.stop()
        self.stop_signal = signal_name or self.ombrel.stop_signal

    def phase(self) -> str:
        if self.finished:
            return "finished"
        if self.stopped_by is not None:
            return "stopping"
        p = self.protocol
        if p is None or p.firmware_date is None:
            return "starting" if p is None else "identity"
        if p.set_amplitude is None:
            return "housekeeping"
        return "sweep"

    def current_step(self) -> int:
        if self.samples:
            return self.samples[-1].step
        return len(self.protocol.steps) if self.protocol else 0

    def where(self) -> str:
        """Where the run is, for an aborted run's sentence."""
        if self.samples:
            last = self.samples[-1]
            return "step %d (%g V)" % (last.step, last.amplitude)
        return {"starting": "the start", "identity": "the identity readings",
                "housekeeping": "the housekeeping readings"}.get(self.phase(), "")

    def finish(self, exit_status: Optional[int]) -> None:
        """Ombrel ended: the final judgement, the record, the report, the store."""
        self.exit_status = exit_status
        self.protocol_follower.poll(final=True)
        self.poll()
        protocol = self.protocol
        complete = protocol is not None and protocol.ending.kind is End.COMPLETED
        self.judgement = judge(self.rack.plan, protocol, self.samples, complete=complete)
        end = RunEnd(ending=protocol.ending if protocol else None, exit_status=exit_status,
                     stopped_by=self.stopped_by, signal=self.stop_signal,
                     detail=self.ombrel.console_tail())
        self.verdict, self.cause = verdict_of(self.judgement, end, self.where())
        self.finished = True
        record = rec.build_record(self.meta, self.rack.plan, protocol, self.samples,
                                  self.judgement, self.verdict, self.cause, end, utc_now(),
                                  self.folder)
        self.record = record
        rec.write_json(self.folder / rec.RECORD, record)
        (self.folder / rec.PENDING).write_text("the results database has not got this run\n")
        write_text(self.folder / rec.REPORT, render_report(record, self.samples))
        folder = self.folder

        def store_finished(store: Store) -> None:
            store.run_finished(record)
            (folder / rec.PENDING).unlink(missing_ok=True)

        self.rack.writer.submit("verdict of run %s" % self.run_id, store_finished)

    def state(self) -> DeviceState:
        protocol = self.protocol
        passed, marginal, failed = self.judgement.counts()
        latest = self.samples[-1] if self.samples else None
        return DeviceState(
            port=self.port.display, label=self.port.label, run_id=self.run_id,
            folder=str(self.folder), phase=self.phase(),
            product_number=protocol.product_number if protocol else None,
            step=self.current_step(), steps=self.rack.plan.step_count(),
            amplitude=latest.amplitude if latest else None, latest=latest, passed=passed,
            marginal=marginal, failed=failed, outcome=self.judgement.outcome.value,
            verdict=self.verdict.value if self.verdict else None, cause=self.cause,
            samples=len(self.samples))


def write_text(path: Path, text: str) -> None:
    partial = path.with_name(path.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, path)


class Rack:
    """A plan run on several devices at once (one rack session).

    devices: COM numbers, tty paths, rfc2217:// URLs or product:N (or DevicePorts); a
    product number is resolved to its port here, by probing every port.
    store: an open Store, or store_url to open one (None: the default SQLite file);
    the store is used from the rack's own writer thread.
    """

    def __init__(self, plan: Plan, devices: Sequence[Union[str, DevicePort]], *,
                 out_dir: Union[str, "os.PathLike[str]"] = ".", station: Optional[str] = None,
                 operator: Optional[str] = None, store: Optional[Store] = None,
                 store_url: Optional[str] = None, program: Optional[str] = None,
                 on_store_problem: Optional[Callable[[str], None]] = None) -> None:
        self.plan = plan
        names = [d for d in devices if isinstance(d, str)]
        ports = parse_devices(names) if names else []
        self.ports = find_products([d for d in devices if isinstance(d, DevicePort)] + ports)
        if not self.ports:
            raise ValueError("no device to run the plan on")
        self.station = station or station_name()
        self.host = socket.gethostname()
        self.operator = operator or _user()
        self.program = program or find_ombrel()
        self.software = software_versions(self.program)
        self.session_id = new_id()
        self.started = utc_now()
        self.folder = _session_folder(Path(out_dir), self.started, self.station)
        self.runs = [DeviceRun(self, port, self.folder / port.label) for port in self.ports]
        self._store_url = store_url
        self.writer = StoreWriter(lambda: Store(self._store_url), on_store_problem, store)
        self._observers: List[Observer] = []
        self._requests: List[tuple] = []  # type: ignore[type-arg]
        self._lock = threading.Lock()
        self._watch = FolderWatch({rec.PROTOCOL, rec.SAMPLES})
        self._done = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self.records: List[Dict[str, Any]] = []
        self.left_for_upload: List[str] = []
        self.summary_path: Optional[Path] = None

    # --- Control, from any thread ---------------------------------------------------------

    def start(self) -> None:
        """Starts every device's Ombrel and follows them on a thread of the rack's own
        (which must outlive them: it is the parent their death signal watches)."""
        self.folder.mkdir(parents=True, exist_ok=True)
        session = {"id": self.session_id, "station": self.station, "host": self.host,
                   "pid": os.getpid(), "operator": self.operator, "plan_name": self.plan.name,
                   "plan_revision": self.plan.revision, "plan_sha256": self.plan.sha256,
                   "out_dir": str(self.folder), "started": self.started}
        self.writer.submit("session %s" % self.session_id, lambda s: s.session_started(session))
        self._thread = threading.Thread(target=self._supervise, name="telvar-station rack")
        self._thread.start()

    def stop(self, device: Optional[str] = None, signal_name: str = "") -> None:
        """Stops one device (by its name, label or run id) or all, safely: Ombrel
        switches RF off and closes its files; the runs end ABORTED."""
        with self._lock:
            self._requests.append((device, signal_name))
        self._watch.wake()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """True once every run has ended and its record is written."""
        return self._done.wait(timeout)

    def subscribe(self, observer: Observer) -> None:
        """observer(state) is called from the rack's thread whenever a device changes."""
        self._observers.append(observer)

    def snapshot(self) -> List[DeviceState]:
        return [run.state() for run in self.runs]

    @property
    def verdict(self) -> Verdict:
        return worst([r.verdict for r in self.runs if r.verdict is not None])

    # --- The rack's thread ----------------------------------------------------------------

    def _supervise(self) -> None:
        watch = self._watch
        try:
            for index, run in enumerate(self.runs):
                try:
                    run.start()
                except OSError as error:
                    # A program that cannot start is this device's error, not the rack's.
                    run.ombrel.console_path.write_text("station: cannot start Ombrel: %s\n"
                                                       % error)
                    run.finish(None)
                    self._tell(run)
                watch.add(run.folder, index)
            changed: Optional[Set[int]] = None
            next_full = 0.0
            while not all(run.finished for run in self.runs):
                self._handle_requests()
                now = time.monotonic()
                full = changed is None or now >= next_full
                if full:
                    next_full = now + FULL_LOOK_S
                for index, run in enumerate(self.runs):
                    if run.finished or not (full or index in changed):  # type: ignore[operator]
                        continue
                    status = run.ombrel.poll() if full else None
                    if status is not None:
                        run.finish(status)
                        self._tell(run)
                    elif run.poll():
                        self._tell(run)
                wait = max(0.0, next_full - time.monotonic()) if watch.active else POLL_S
                changed = watch.wait(wait)
        finally:
            for run in self.runs:  # never leave an Ombrel behind, even on a fault here
                if not run.finished:
                    run.stop("operator")
            for run in self.runs:
                if not run.finished and run.ombrel.process is not None:
                    run.finish(run.ombrel.process.wait())
            watch.close()
            self._close()

    def _handle_requests(self) -> None:
        with self._lock:
            requests, self._requests = self._requests, []
        for device, signal_name in requests:
            for run in self.runs:
                if device is None or device in (run.port.name, run.port.label, run.run_id):
                    run.stop("operator", signal_name)
                    self._tell(run)

    def _tell(self, run: DeviceRun) -> None:
        state = run.state()
        for observer in list(self._observers):
            observer(state)

    def _close(self) -> None:
        self.records = [r.record for r in self.runs if r.record is not None]
        verdict = self.verdict
        ended = utc_now()
        self.writer.submit("end of session %s" % self.session_id,
                           lambda s: s.session_ended(self.session_id, ended, verdict.value))
        self.summary_path = self.folder / "summary.html"
        summary = {"session_id": self.session_id, "station": self.station,
                   "operator": self.operator, "started": rec.iso(self.started),
                   "ended": rec.iso(ended), "plan": plan_summary(self.plan),
                   "verdict": verdict.value,
                   "runs": [{"run_id": r["run_id"], "port": r["device"]["port"],
                             "product_number": r["device"]["product_number"],
                             "verdict": r["verdict"], "cause": r["cause"],
                             "folder": r["folder"]} for r in self.records]}
        rec.write_json(self.folder / "summary.json", summary)
        write_text(self.summary_path, render_summary(summary, self.records))
        self.writer.close(STORE_GRACE_S)
        self.left_for_upload = [str(r.folder) for r in self.runs
                                if (r.folder / rec.PENDING).exists()]
        if self.left_for_upload:
            note_pending(self.left_for_upload)
        self._done.set()


def _user() -> Optional[str]:
    try:
        return getpass.getuser() or None
    except (KeyError, OSError):  # a user id without a name
        return None


def _session_folder(out: Path, started: datetime, station: str) -> Path:
    stamp = started.replace(tzinfo=timezone.utc).astimezone().strftime("%Y%m%d-%H%M%S")
    safe = "".join(c if c.isalnum() or c in "._-" else "-" for c in station)
    base = out / ("%s-%s" % (stamp, safe))
    folder, n = base, 1
    while folder.exists():
        n += 1
        folder = Path("%s-%d" % (base, n))
    return folder


# --- Records waiting for the database ---------------------------------------------------

def pending_index() -> Path:
    from .store import data_directory
    return data_directory() / "pending-uploads.txt"


def note_pending(folders: Sequence[str]) -> None:
    index = pending_index()
    index.parent.mkdir(parents=True, exist_ok=True)
    with open(index, "a", encoding="utf-8") as f:
        for folder in folders:
            f.write(os.path.abspath(folder) + "\n")


def pending_folders(roots: Sequence[str] = ()) -> List[Path]:
    """Run folders whose record the database has not got: under roots, or those the
    index lists."""
    found: List[Path] = []
    if roots:
        for root in roots:
            for marker in sorted(Path(root).rglob(rec.PENDING)):
                found.append(marker.parent)
    else:
        try:
            lines = pending_index().read_text(encoding="utf-8").splitlines()
        except OSError:
            lines = []
        for line in dict.fromkeys(lines):
            if line and (Path(line) / rec.PENDING).exists():
                found.append(Path(line))
    return found


def forget_uploaded() -> None:
    """Drops the index's folders that need no upload any more."""
    index = pending_index()
    try:
        lines = index.read_text(encoding="utf-8").splitlines()
    except OSError:
        return
    keep = [ln for ln in dict.fromkeys(lines) if ln and (Path(ln) / rec.PENDING).exists()]
    write_text(index, "".join(ln + "\n" for ln in keep))


__all__ = ["DeviceRun", "DeviceState", "Rack", "POLL_S", "new_id", "pending_folders",
           "station_name"]
