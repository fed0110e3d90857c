"""The JSON record of one device run (schema: record.schema.json beside this file), built
from the run folder's files, and the files of a run folder.

A run folder holds:
    run.json                     what the station knew at the start (ids, plan, device)
    protocol.txt                 Ombrel's test protocol
    protocol.txt.samples.csv     its samples
    console.log                  Ombrel's console output and standard error
    record.json                  this record, written at the end
    report.html                  the report, written after the record
    upload.pending               present while the database has not got the record
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

from .. import Uptime
from ..protocol import Protocol, Sample, Statistic
from .plan import Plan
from .quantities import HOUSEKEEPING_QUANTITIES, STEP_QUANTITIES, housekeeping_statistic, \
    step_statistic
from .verdict import Check, Judgement, RunEnd, Verdict

RECORD_SCHEMA = "telvar-station-record"
RECORD_VERSION = 1
SCHEMA_FILE = Path(__file__).resolve().parent / "record.schema.json"

RUN_META = "run.json"
PROTOCOL = "protocol.txt"
SAMPLES = "protocol.txt.samples.csv"
CONSOLE = "console.log"
RECORD = "record.json"
REPORT = "report.html"
PENDING = "upload.pending"
#: The files a record lists with their SHA-256 (the record and report come after it).
RECORDED_FILES = (RUN_META, PROTOCOL, SAMPLES, CONSOLE)


def iso(moment: datetime) -> str:
    """UTC as ISO 8601 with a Z, to the millisecond."""
    if moment.tzinfo is not None:
        moment = moment.astimezone(timezone.utc).replace(tzinfo=None)
    return moment.isoformat(timespec="milliseconds") + "Z"


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def _finite(value: Optional[float]) -> Optional[float]:
    """JSON has no NaN or infinity: such a value is written as null."""
    if value is None or not math.isfinite(value):
        return None
    return value


def _statistic(statistic: Statistic) -> Dict[str, Optional[float]]:
    return {"mean": _finite(statistic.mean), "deviation": _finite(statistic.deviation),
            "above": _finite(statistic.above), "below": _finite(statistic.below)}


def _check(check: Check) -> Dict[str, Any]:
    bounds = check.bounds
    value = check.value
    return {
        "kind": check.kind, "step": check.step, "amplitude_V": check.amplitude,
        "quantity": check.quantity, "statistic": check.statistic,
        "value": value if isinstance(value, str) else _finite(value),
        "unit": check.unit,
        "low": _finite(bounds.low) if bounds else None,
        "high": _finite(bounds.high) if bounds else None,
        "marginal_low": _finite(bounds.marginal_low) if bounds else None,
        "marginal_high": _finite(bounds.marginal_high) if bounds else None,
        "outcome": check.outcome.value, "sentence": check.sentence, "limit": check.limit,
        "samples": check.samples,
    }


def folder_files(folder: Path) -> List[Dict[str, Any]]:
    out = []
    for name in RECORDED_FILES:
        path = folder / name
        if path.is_file():
            out.append({"name": name, "bytes": path.stat().st_size, "sha256": sha256_of(path)})
    return out


def build_record(meta: Dict[str, Any], plan: Plan, protocol: Optional[Protocol],
                 samples: Sequence[Sample], judgement: Judgement, verdict: Verdict, cause: str,
                 end: RunEnd, ended: datetime, folder: Path) -> Dict[str, Any]:
    """The record of a finished run."""
    p = protocol
    device: Dict[str, Any] = {
        "port": meta["port"], "com": meta["com"], "target": meta.get("target"),
        "product_number": p.product_number if p else None,
        "product_id": p.product_id if p else None,
        "firmware_version": str(p.firmware_version) if p and p.firmware_version else None,
        "firmware_date": p.firmware_date if p else None,
        "capability": None,
    }
    if p is not None and p.capability is not None:
        device["capability"] = {"min_amplitude_V": p.capability.min_amplitude,
                                "max_amplitude_V": p.capability.max_amplitude,
                                "max_supply_V": p.capability.max_supply_voltage}
    ending = p.ending if p else None
    protocol_part = {
        "ending": ending.kind.value if ending else None,
        "label": ending.label if ending and ending.label else None,
        "status_text": ending.status_text if ending and ending.status_text else None,
        "io_text": ending.io_text if ending and ending.io_text else None,
        "signal": ending.signal if ending and ending.signal else None,
        "created": p.created_text if p else None,
        "exit_status": end.exit_status,
        "stopped_by": end.stopped_by,
        "stop_signal": end.signal or None,
        "interlock_closed": p.interlock_closed if p else None,
        "set_amplitude_V": p.set_amplitude if p else None,
        "uptime_before_s": _uptime(p.uptime_before) if p else None,
        "uptime_after_s": _uptime(p.uptime_after) if p else None,
    }
    housekeeping = None
    if p is not None and p.housekeeping is not None:
        housekeeping = {q.name: _statistic(housekeeping_statistic(p.housekeeping, q))
                        for q in HOUSEKEEPING_QUANTITIES}
    counts: Dict[int, int] = {}
    for sample in samples:
        counts[sample.step] = counts.get(sample.step, 0) + 1
    targets = plan.sweep.targets()
    steps = []
    for number, step in enumerate(p.steps if p else (), 1):
        outcome = judgement.step_outcome(number)
        steps.append({
            "number": number,
            "target_V": targets[number - 1] if number <= len(targets) else None,
            "amplitude_V": step.amplitude,
            "outcome": outcome.value if outcome else None,
            "samples": counts.get(number, 0),
            "statistics": {q.name: _statistic(step_statistic(step, q)) for q in STEP_QUANTITIES},
            "checks": [i for i, c in enumerate(judgement.checks) if c.step == number],
        })
    passed, marginal, failed = judgement.counts()
    return {
        "schema": RECORD_SCHEMA,
        "schema_version": RECORD_VERSION,
        "run_id": meta["run_id"],
        "session_id": meta.get("session_id"),
        "station": meta["station"],
        "host": meta.get("host"),
        "operator": meta.get("operator"),
        "started": meta["started"],
        "ended": iso(ended),
        "plan": dict(meta["plan"]),
        "device": device,
        "software": dict(meta.get("software") or {}),
        "protocol": protocol_part,
        "housekeeping": housekeeping,
        "steps": steps,
        "samples": len(samples),
        "checks": [_check(c) for c in judgement.checks],
        "counts": {"pass": passed, "marginal": marginal, "fail": failed},
        "verdict": verdict.value,
        "cause": cause or None,
        "folder": str(folder),
        "files": folder_files(folder),
    }


def _uptime(uptime: Optional[Uptime]) -> Optional[float]:
    if uptime is None:
        return None
    return float(uptime.seconds + uptime.milliseconds / 1000.0)


def write_json(path: Path, data: Dict[str, Any]) -> None:
    """Written whole or not at all: a reader never sees half a record."""
    partial = path.with_name(path.name + ".partial")
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, sort_keys=False, allow_nan=False)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(partial, path)


def read_json(path: Path) -> Dict[str, Any]:
    with open(path, encoding="utf-8") as f:
        data: Dict[str, Any] = json.load(f)
    return data


def schema() -> Dict[str, Any]:
    return read_json(SCHEMA_FILE)


def validate(record: Dict[str, Any]) -> None:
    """Raises jsonschema.ValidationError when the record does not fit its schema (needs
    python3-jsonschema)."""
    import jsonschema  # only here: the station runs without it
    jsonschema.validate(record, schema())
