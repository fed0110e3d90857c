"""Starting and stopping runs from the dashboard: this station's own devices (those
given to `serve`), the plans of its plans folder, and the racks started here. Every
value of a request is checked against those lists; stopping is Ombrel's own safe stop,
as Ctrl+C gives it (RF off, files closed, the run ABORTED)."""

from __future__ import annotations

import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Set

from ..ombrel import DevicePort, parse_devices
from ..plan import Plan, PlanError, load_plan
from ..runner import Rack
from ..store import Store
from .inputs import BadInput, text
from .live import Owner

#: A plan file larger than this is not a plan.
MAX_PLAN_BYTES = 1 << 20
#: How long the end of the server waits for its racks' safe stops.
STOP_WAIT_S = 60.0


@dataclass(frozen=True)
class PlanFile:
    """A plan of the plans folder: its file name, and the plan or why it cannot run."""

    file: str
    plan: Optional[Plan]
    problem: str = ""

    def sweep(self) -> Optional[Dict[str, Any]]:
        return sweep_of(self.plan) if self.plan is not None else None


def sweep_of(plan: Plan) -> Dict[str, Any]:
    """What the rack page needs to count down a run: the set amplitudes and how long
    each step lasts."""
    return {"targets": list(plan.sweep.targets()), "seconds": plan.sweep.seconds}


class Control(Owner):
    """devices: the station's own devices (COM numbers, tty paths, rfc2217:// URLs),
    checked by parse_devices; plans_dir: where the plans are; the racks write run
    folders under out_dir and use the server's store."""

    def __init__(self, station: str, devices: Sequence[str], plans_dir: Path, out_dir: Path,
                 store: Store, on_store_problem: Optional[Callable[[str], None]] = None,
                 program: Optional[str] = None, operator: Optional[str] = None) -> None:
        self.station = station
        self.ports: List[DevicePort] = parse_devices(list(devices)) if devices else []
        self.plans_dir = plans_dir
        self.out_dir = out_dir
        self.store = store
        self.on_store_problem = on_store_problem
        self.program = program
        self.operator = operator
        self.racks: Dict[str, Rack] = {}      # by session id
        self._stopping: Set[str] = set()      # run ids
        self._lock = threading.Lock()

    # --- What the page offers -------------------------------------------------------------

    def plans(self) -> List[PlanFile]:
        """The plans folder's *.toml files, read afresh (an engineer may have changed
        one since)."""
        out = []
        try:
            files = sorted(p for p in self.plans_dir.glob("*.toml") if p.is_file())
        except OSError:
            files = []
        for path in files:
            if path.stat().st_size > MAX_PLAN_BYTES:
                out.append(PlanFile(path.name, None, "larger than %d bytes" % MAX_PLAN_BYTES))
                continue
            try:
                out.append(PlanFile(path.name, load_plan(path)))
            except PlanError as error:
                out.append(PlanFile(path.name, None, str(error)))
        return out

    def busy(self) -> Set[str]:
        """The devices whose run has not ended (its Ombrel still at work)."""
        with self._lock:
            return self._busy()

    def _busy(self) -> Set[str]:
        return {run.port.name for rack in self.racks.values() for run in rack.runs
                if not run.finished}

    def devices(self) -> List[Dict[str, Any]]:
        busy = self.busy()
        return [{"name": p.name, "busy": p.name in busy} for p in self.ports]

    # --- Owner ------------------------------------------------------------------------------

    def owns_session(self, session_id: str) -> bool:
        return session_id in self.racks

    def stopping(self, run_id: str) -> bool:
        return run_id in self._stopping

    def own_sessions(self) -> List[str]:
        return list(self.racks)

    def rack_of(self, run_id: str) -> Optional[Rack]:
        for rack in list(self.racks.values()):
            if any(run.run_id == run_id for run in rack.runs):
                return rack
        return None

    # --- Control ----------------------------------------------------------------------------

    def start(self, request: Dict[str, Any]) -> Rack:
        """request: {"plan": FILE, "devices": [DEVICE...], "operator": NAME?}, each
        checked. Blocks while the rack sets out (Ombrel's version is asked): call it
        from a worker thread."""
        plan_file = text(request.get("plan"), "plan")
        wanted = request.get("devices")
        if not isinstance(wanted, list) or not wanted:
            raise BadInput("devices: choose one device or more")
        names = [text(d, "devices") for d in wanted]
        known = {p.name: p for p in self.ports}
        unknown = [n for n in names if n not in known]
        if unknown:
            raise BadInput("devices: %s %s not a device of this station"
                           % (", ".join(repr(n[:60]) for n in unknown[:3]),
                              "is" if len(unknown) == 1 else "are"))
        if len(set(names)) != len(names):
            raise BadInput("devices: each device once")
        operator = request.get("operator")
        if operator is not None:
            operator = text(operator, "operator", 100).strip() or None
        operator = operator or self.operator
        found = {p.file: p for p in self.plans()}
        if plan_file not in found:
            raise BadInput("plan: no plan %r in %s" % (plan_file[:60], self.plans_dir))
        if found[plan_file].plan is None:
            raise BadInput("plan %s has errors: %s" % (plan_file, found[plan_file].problem), 422)
        plan = found[plan_file].plan
        assert plan is not None
        with self._lock:
            taken = self._busy() & set(names)
            if taken:
                raise BadInput("devices: %s already running" % ", ".join(sorted(taken)), 409)
            rack = Rack(plan, [known[n] for n in names], out_dir=self.out_dir,
                        station=self.station, operator=operator, store=self.store,
                        program=self.program, on_store_problem=self.on_store_problem)
            self.racks[rack.session_id] = rack
        rack.start()
        return rack

    def stop(self, run_id: Optional[str]) -> List[str]:
        """Stops one run of a rack started here, or every running one; returns the run
        ids asked to stop."""
        asked: List[str] = []
        for rack in list(self.racks.values()):
            if rack.wait(0):
                continue
            for run in rack.runs:
                if run.finished or (run_id is not None and run.run_id != run_id):
                    continue
                rack.stop(run.run_id)
                self._stopping.add(run.run_id)
                asked.append(run.run_id)
        if run_id is not None and not asked:
            raise BadInput("run %s is not running on this station" % run_id[:36], 404)
        return asked

    def finish(self, wait_s: float = STOP_WAIT_S) -> None:
        """Stops every rack safely and waits for their records (the server's end)."""
        self.stop(None)
        for rack in list(self.racks.values()):
            rack.wait(wait_s)
