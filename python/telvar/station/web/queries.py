"""The dashboard's reads of the results database (SQLAlchemy Core on the store's own
tables): the live rack's sessions, runs, checks and samples, and the history, run,
product and plan pages. Read only; each function takes the Store and returns plain
data, so the pages and the feed run them on worker threads."""

from __future__ import annotations

import json
import math
from collections import Counter, defaultdict
from contextlib import contextmanager
from datetime import date, datetime, timedelta, timezone
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple

import sqlalchemy as sa

from ..quantities import STEP_BY_NAME
from ..schema import QUANTITY_COLUMNS
from ..store import Store, StoreUnavailable
from ..verdict import Verdict
from .inputs import local_midnight_utc

#: What a card of the rack shows of a run (the record stays in the database).
CARD_COLUMNS = ("id", "session_id", "station", "port", "product_number", "product_id",
                "firmware_version", "firmware_date", "plan_name", "plan_revision",
                "plan_sha256", "started", "ended", "state", "verdict", "cause",
                "progress_step", "updated", "operator")
SESSION_COLUMNS = ("id", "station", "operator", "plan_name", "plan_revision", "plan_sha256",
                   "started", "ended", "verdict")
#: A sample as the pages get it: seq, seconds, step, target, amplitude, counted, then
#: the nine quantities in the samples file's order.
SAMPLE_COLUMNS = ("seq", "time_ms", "step", "target", "amplitude", "counted") + QUANTITY_COLUMNS
#: How many runs a history page lists at most.
PAGE_ROWS = 200


def iso(moment: Optional[datetime]) -> Optional[str]:
    """The database's naive UTC as ISO text with its Z, for the pages' own clocks."""
    return None if moment is None else moment.isoformat(timespec="seconds") + "Z"


def local(moment: Optional[datetime]) -> str:
    """Naive UTC as this server's local time, as the command line shows it."""
    if moment is None:
        return ""
    return moment.replace(tzinfo=timezone.utc).astimezone().strftime("%Y-%m-%d %H:%M:%S")


@contextmanager
def _reading(store: Store) -> Iterator[sa.engine.Connection]:
    """A connection for reads; the database going away is StoreUnavailable, as for
    the store's own reads."""
    try:
        with store.engine.connect() as connection:
            yield connection
    except sa.exc.DBAPIError as error:
        if error.connection_invalidated or isinstance(
                error, (sa.exc.OperationalError, sa.exc.InterfaceError)):
            raise StoreUnavailable(str(error.orig).strip().split("\n")[0]) from error
        raise


def _rows(store: Store, query: Any) -> List[Dict[str, Any]]:
    with _reading(store) as connection:
        return [dict(row) for row in connection.execute(query).mappings()]


def _finite(value: Any) -> Any:
    return value if not isinstance(value, float) or math.isfinite(value) else None


def sample_row(row: Mapping[str, Any]) -> List[Any]:
    out: List[Any] = [row["seq"], row["time_ms"] / 1000.0, row["step"], _finite(row["target"]),
                      _finite(row["amplitude"]), 1 if row["counted"] else 0]
    out += [_finite(row[c]) for c in QUANTITY_COLUMNS]
    return out


# --- The live rack ----------------------------------------------------------------------

def sessions(store: Store, ids: Iterable[str] = (), since: Optional[datetime] = None
             ) -> List[Dict[str, Any]]:
    """Sessions by id, or those started since a moment."""
    t = store.t["sessions"]
    query = sa.select(*[t.c[c] for c in SESSION_COLUMNS])
    wanted = list(ids)
    if wanted:
        query = query.where(t.c.id.in_(wanted))
    elif since is not None:
        query = query.where(t.c.started >= since)
    else:
        return []
    return _rows(store, query.order_by(t.c.started))


def runs(store: Store, ids: Iterable[str] = (), session_ids: Iterable[str] = ()
         ) -> List[Dict[str, Any]]:
    """The card columns of runs, by id or by session."""
    t = store.t["runs"]
    query = sa.select(*[t.c[c] for c in CARD_COLUMNS])
    wanted, of_sessions = list(ids), list(session_ids)
    if wanted:
        query = query.where(t.c.id.in_(wanted))
    elif of_sessions:
        query = query.where(t.c.session_id.in_(of_sessions))
    else:
        return []
    return _rows(store, query.order_by(t.c.started, t.c.port))


def checks(store: Store, run_ids: Iterable[str]) -> Dict[str, List[Dict[str, Any]]]:
    """The checks stored so far, by run, in the order the run reached them."""
    wanted = list(run_ids)
    out: Dict[str, List[Dict[str, Any]]] = {r: [] for r in wanted}
    if not wanted:
        return out
    t = store.t["checks"]
    query = (sa.select(t.c.run_id, t.c.kind, t.c.step, t.c.quantity, t.c.statistic,
                       t.c.outcome, t.c.sentence)
             .where(t.c.run_id.in_(wanted)).order_by(t.c.run_id, t.c.seq))
    for row in _rows(store, query):
        out[row.pop("run_id")].append(row)
    return out


def samples_after(store: Store, run_id: str, seq: int) -> List[List[Any]]:
    t = store.t["samples"]
    query = (sa.select(*[t.c[c] for c in SAMPLE_COLUMNS])
             .where(t.c.run_id == run_id, t.c.seq > seq).order_by(t.c.seq))
    return [sample_row(r) for r in _rows(store, query)]


def plan_text(store: Store, name: str, revision: str, sha256: str) -> Optional[str]:
    """A plan's text from any finished run of it (its record keeps the text)."""
    t = store.t["runs"]
    query = (sa.select(t.c.record).where(t.c.plan_name == name, t.c.plan_revision == revision,
                                         t.c.plan_sha256 == sha256, t.c.record.isnot(None))
             .limit(1))
    with _reading(store) as connection:
        record = connection.execute(query).scalar()
    if not record:
        return None
    found: Optional[str] = json.loads(record).get("plan", {}).get("text")
    return found


# --- History -----------------------------------------------------------------------------

def _filtered(store: Store, query: Any, filters: Mapping[str, Any]) -> Any:
    t = store.t["runs"]
    conditions: Dict[str, Callable[[Any], Any]] = {
        "product": lambda v: t.c.product_number == v,
        "verdict": lambda v: t.c.verdict == v,
        "station": lambda v: t.c.station == v,
        "plan": lambda v: t.c.plan_name == v,
        "since": lambda v: t.c.started >= v,
        "until": lambda v: t.c.started < v,
    }
    for name, value in filters.items():
        query = query.where(conditions[name](value))
    return query


def history(store: Store, filters: Mapping[str, Any], limit: int = PAGE_ROWS,
            offset: int = 0) -> Tuple[List[Dict[str, Any]], bool]:
    """Runs matching the filters, newest first, and whether more follow."""
    t = store.t["runs"]
    query = sa.select(t.c.id, t.c.started, t.c.ended, t.c.station, t.c.port,
                      t.c.product_number, t.c.plan_name, t.c.plan_revision, t.c.state,
                      t.c.verdict, t.c.cause)
    query = _filtered(store, query, filters).order_by(t.c.started.desc(), t.c.id)
    rows = _rows(store, query.limit(limit + 1).offset(offset))
    return rows[:limit], len(rows) > limit


def stations(store: Store) -> List[str]:
    t = store.t["stations"]
    return [r["name"] for r in _rows(store, sa.select(t.c.name).order_by(t.c.name))]


def run_detail(store: Store, run_id: str) -> Optional[Dict[str, Any]]:
    """Everything a run's page shows: its row, record (once finished), checks, steps
    and samples."""
    row = store.run(run_id)
    if row is None:
        return None
    record = json.loads(row["record"]) if row.get("record") else None
    if record is not None:
        run_checks = record["checks"]
        steps = record["steps"]
    else:  # still running, or its station never finished it: what the database has
        t = store.t["checks"]
        run_checks = _rows(store, sa.select(t).where(t.c.run_id == run_id).order_by(t.c.seq))
        for check in run_checks:
            check["value"] = check["value"] if check["value"] is not None \
                else check.get("value_text")
        steps = []
    return {"row": row, "record": record, "checks": run_checks, "steps": steps,
            "samples": samples_after(store, run_id, 0)}


# --- Plans ------------------------------------------------------------------------------

def plans(store: Store) -> List[Dict[str, Any]]:
    """Every plan name with its revisions, runs and last run."""
    t = store.t["runs"]
    query = (sa.select(t.c.plan_name, t.c.plan_revision, sa.func.count().label("runs"),
                       sa.func.max(t.c.started).label("last"))
             .group_by(t.c.plan_name, t.c.plan_revision))
    by_name: Dict[str, Dict[str, Any]] = {}
    for row in _rows(store, query):
        entry = by_name.setdefault(row["plan_name"], {"name": row["plan_name"], "runs": 0,
                                                      "revisions": [], "last": row["last"]})
        entry["runs"] += row["runs"]
        entry["revisions"].append(row["plan_revision"])
        entry["last"] = max(entry["last"], row["last"])
    for entry in by_name.values():
        entry["revisions"].sort()
    return sorted(by_name.values(), key=lambda e: str(e["last"]), reverse=True)


def yield_per_day(store: Store, plan: str, days: int, today: Optional[date] = None
                  ) -> List[Dict[str, Any]]:
    """Finished runs of a plan per local day over the last `days` days, by verdict,
    oldest first; days without runs included."""
    today = today or datetime.now().date()
    first = today - timedelta(days=days - 1)
    t = store.t["runs"]
    query = (sa.select(t.c.started, t.c.verdict)
             .where(t.c.plan_name == plan, t.c.verdict.isnot(None),
                    t.c.started >= local_midnight_utc(first)))
    counts: Dict[date, Counter] = defaultdict(Counter)  # type: ignore[type-arg]
    for row in _rows(store, query):
        day = row["started"].replace(tzinfo=timezone.utc).astimezone().date()
        counts[day][row["verdict"]] += 1
    out = []
    for n in range(days):
        day = first + timedelta(days=n)
        found = counts.get(day, Counter())
        out.append({"day": day.isoformat(), **{v.value: found[v.value] for v in Verdict}})
    return out


def drift(store: Store, plan: str, quantity: str, limit: int = 200) -> List[Dict[str, Any]]:
    """A quantity's step means in the last `limit` finished runs of a plan, oldest
    first: run id, start, product number, revision, verdict and mean by step."""
    if quantity not in STEP_BY_NAME:
        raise ValueError("no quantity %r" % quantity)
    runs_t, steps_t = store.t["runs"], store.t["steps"]
    latest = (sa.select(runs_t.c.id).where(runs_t.c.plan_name == plan,
                                           runs_t.c.state == "finished")
              .order_by(runs_t.c.started.desc()).limit(limit).subquery())
    query = (sa.select(runs_t.c.id, runs_t.c.started, runs_t.c.product_number,
                       runs_t.c.plan_revision, runs_t.c.verdict, steps_t.c.number,
                       steps_t.c.statistics)
             .select_from(runs_t.join(steps_t, steps_t.c.run_id == runs_t.c.id))
             .where(runs_t.c.id.in_(sa.select(latest.c.id)))
             .order_by(runs_t.c.started, runs_t.c.id, steps_t.c.number))
    out: List[Dict[str, Any]] = []
    for row in _rows(store, query):
        if not out or out[-1]["run"] != row["id"]:
            out.append({"run": row["id"], "started": iso(row["started"]),
                        "product_number": row["product_number"],
                        "revision": row["plan_revision"], "verdict": row["verdict"],
                        "means": {}})
        statistics = json.loads(row["statistics"] or "null") or {}
        mean = (statistics.get(quantity) or {}).get("mean")
        if isinstance(mean, (int, float)) and math.isfinite(mean):
            out[-1]["means"][str(row["number"])] = mean
    return out


__all__ = ["CARD_COLUMNS", "PAGE_ROWS", "SAMPLE_COLUMNS", "checks", "drift", "history", "iso",
           "local", "plan_text", "plans", "run_detail", "runs", "samples_after", "sessions",
           "stations", "yield_per_day"]
