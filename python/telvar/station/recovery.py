"""Runs that did not end in the database: those of a station that was killed (found at
its next start and recorded ABORTED) and those whose database was away (uploaded from
their run folders). Both are rebuilt from the run folder alone."""

from __future__ import annotations

import os
import socket
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ..protocol import End, Sample
from . import record as rec
from .follow import ProtocolFollower, SamplesFollower
from .plan import PlanError, parse_plan
from .report import render_report
from .runner import forget_uploaded, pending_folders, write_text
from .store import Store, StoreUnavailable, utc_now
from .verdict import RunEnd, judge, verdict_of

#: How long recovery waits for an Ombrel that is still stopping.
OMBREL_STOP_WAIT_S = 30.0


def _alive(pid: Optional[int]) -> bool:
    if not pid or pid <= 0:
        return False
    if sys.platform == "win32":
        import ctypes
        kernel32 = ctypes.windll.kernel32
        handle = kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if not handle:
            return False
        code = ctypes.c_ulong()
        kernel32.GetExitCodeProcess(handle, ctypes.byref(code))
        kernel32.CloseHandle(handle)
        return code.value == 259  # STILL_ACTIVE
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _ombrel_running(meta: Dict[str, Any]) -> bool:
    """The run's Ombrel is still there (it may be finishing its safe stop)."""
    pid = meta.get("ombrel_pid")
    if not _alive(pid):
        return False
    cmdline = Path("/proc/%s/cmdline" % pid)
    if cmdline.exists():  # the pid may have been reused by another program
        try:
            return str(meta.get("folder", "")).encode() in cmdline.read_bytes()
        except OSError:
            return False
    return True


def rebuild_record(folder: Path, station_lost: bool = False
                   ) -> Tuple[Dict[str, Any], List[Sample]]:
    """The run's record and samples from its folder: the record the station wrote, or,
    when it wrote none (it was killed) or station_lost, one judged anew from the files.
    Raises OSError or ValueError when the folder is not a run folder."""
    samples = SamplesFollower(folder / rec.SAMPLES).poll()
    record_path = folder / rec.RECORD
    if record_path.exists() and not station_lost:
        return rec.read_json(record_path), samples
    meta = rec.read_json(folder / rec.RUN_META)
    try:
        plan = parse_plan(meta["plan"]["text"], meta["plan"]["path"])
    except PlanError as error:
        raise ValueError("%s: the plan kept in %s no longer reads: %s"
                         % (folder, rec.RUN_META, error)) from None
    follower = ProtocolFollower(folder / rec.PROTOCOL)
    follower.poll()
    protocol = follower.protocol
    complete = protocol is not None and protocol.ending.kind is End.COMPLETED
    judgement = judge(plan, protocol, samples, complete=complete)
    end = RunEnd(ending=protocol.ending if protocol else None, exit_status=None,
                 station_lost=True)
    where = ""
    if samples:
        where = "step %d (%g V)" % (samples[-1].step, samples[-1].amplitude)
    verdict, cause = verdict_of(judgement, end, where)
    record = rec.build_record(meta, plan, protocol, samples, judgement, verdict, cause, end,
                              utc_now(), folder)
    rec.write_json(record_path, record)
    write_text(folder / rec.REPORT, render_report(record, samples))
    return record, samples


def recover_lost_runs(store: Store, station: str,
                      say: Callable[[str], None] = lambda text: None) -> List[str]:
    """Records ABORTED the runs a killed station left running (on this host, whose
    station process is gone); returns their ids."""
    host = socket.gethostname()
    done: List[str] = []
    for run in store.unfinished_runs(station):
        if run.host not in (None, host) or (run.pid == os.getpid()) or _alive(run.pid):
            continue  # another machine's, or a station still at work
        if not run.folder or not (Path(run.folder) / rec.RUN_META).exists():
            say("run %s: its folder %s is gone; left as it is" % (run.id, run.folder))
            continue
        folder = Path(run.folder)
        meta = rec.read_json(folder / rec.RUN_META)
        deadline = time.monotonic() + OMBREL_STOP_WAIT_S
        while _ombrel_running(meta) and time.monotonic() < deadline:
            time.sleep(0.1)
        record, samples = rebuild_record(folder, station_lost=True)
        store.run_finished(record, samples)
        (folder / rec.PENDING).unlink(missing_ok=True)
        say("run %s (%s) of a station that ended without finishing it: %s, %s"
            % (run.id[:8], record["device"]["port"], record["verdict"], record["cause"]))
        done.append(run.id)
    return done


def upload(store: Store, folders: Sequence[Path],
           say: Callable[[str], None] = lambda text: None) -> Tuple[int, List[str]]:
    """Stores each run folder's record and samples; returns how many went in and the
    problems of those that did not (a database failure is raised)."""
    count = 0
    problems: List[str] = []
    for folder in folders:
        try:
            record, samples = rebuild_record(folder)
        except (OSError, ValueError, KeyError) as error:
            problems.append("%s: %s" % (folder, error))
            continue
        store.run_finished(record, samples)
        (folder / rec.PENDING).unlink(missing_ok=True)
        count += 1
        say("uploaded run %s (%s, %s): %s" % (record["run_id"][:8], record["device"]["port"],
                                             folder, record["verdict"]))
    forget_uploaded()
    return count, problems


def catch_up(store: Store, station: str, say: Callable[[str], None]) -> None:
    """What a station does before its runs (`run`, `serve`): records ABORTED the runs it
    left when it was killed, and stores the records the database did not get."""
    try:
        recover_lost_runs(store, station, say)
        waiting = pending_folders()
        if waiting:
            _, problems = upload(store, waiting, say)
            for problem in problems:
                say("upload: %s" % problem)
    except StoreUnavailable as error:
        say("the results database went away (%s); going on" % error)
