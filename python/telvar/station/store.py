"""The results database: stations, rack sessions, runs, steps, checks and every sample,
through SQLAlchemy Core on SQLite (the default: one file, no setup) or PostgreSQL (a line
of stations).

Samples are written as they arrive and a run's verdict, steps and checks in one
transaction at its end. Every write is safe to repeat: a batch of samples skips the
ones already stored, and a finished run replaces its steps and checks whole, so a
write that failed with the server (a restart, a network cut) is simply made again.

Change events: after each committed write the store tells its listeners (in this
process) and, on PostgreSQL, sends NOTIFY on the channel "telvar_station" with a JSON
payload {"event": ..., "run": ..., "station": ...}, so the dashboards of other stations
can LISTEN.
"""

from __future__ import annotations

import json
import os
import socket
import sys
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import sqlalchemy as sa

from ..protocol import Sample
from .schema import QUANTITY_COLUMNS, SCHEMA_VERSION, define_tables, upgrade

NOTIFY_CHANNEL = "telvar_station"

_SAMPLE_FIELDS = ("amplitude1", "amplitude2", "drain_voltage", "frequency",
                  "rf_heatsink_temperature", "coil_temperature", "supply_voltage",
                  "supply_current", "supply_heatsink_temperature")


class StoreUnavailable(RuntimeError):
    """The database cannot be reached (or went away during a write)."""


def data_directory() -> Path:
    """Where the station keeps its default database and its list of records waiting for
    upload: %LOCALAPPDATA%\\telvar on Windows, ~/Library/Application Support/telvar on
    macOS, $XDG_DATA_HOME/telvar (~/.local/share/telvar) elsewhere."""
    if sys.platform == "win32":
        base = Path(os.environ.get("LOCALAPPDATA") or Path.home() / "AppData" / "Local")
    elif sys.platform == "darwin":
        base = Path.home() / "Library" / "Application Support"
    else:
        base = Path(os.environ.get("XDG_DATA_HOME") or Path.home() / ".local" / "share")
    return base / "telvar"


def default_url() -> str:
    return "sqlite:///" + str(data_directory() / "station.sqlite")


def utc_now() -> datetime:
    """Now in UTC without a zone: the database keeps UTC throughout."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


def parse_time(text: str) -> datetime:
    """ISO text (a record's "2026-12-13T09:15:00Z") to naive UTC."""
    value = datetime.fromisoformat(text.replace("Z", "+00:00"))
    if value.tzinfo is not None:
        value = value.astimezone(timezone.utc).replace(tzinfo=None)
    return value


def redact(url: str) -> str:
    """The URL without its password, for messages."""
    try:
        return sa.engine.make_url(url).render_as_string(hide_password=True)
    except sa.exc.ArgumentError:
        return url


@dataclass(frozen=True)
class RunRow:
    """A run as history lists it."""

    id: str
    started: datetime
    ended: Optional[datetime]
    station: str
    port: str
    product_number: Optional[int]
    plan_name: str
    plan_revision: str
    state: str
    verdict: Optional[str]
    cause: Optional[str]
    folder: Optional[str]
    session_id: Optional[str]


@dataclass(frozen=True)
class Unfinished:
    """A run the database still has as running, with its session's process."""

    id: str
    folder: Optional[str]
    host: Optional[str]
    pid: Optional[int]


Listener = Callable[[Dict[str, Any]], None]


class Store:
    """One results database; connects and upgrades its schema on construction.

    Raises StoreUnavailable when the database cannot be reached; every method may raise
    it later too (the caller keeps what it wanted to write and tries again).
    """

    def __init__(self, url: Optional[str] = None, connect_timeout: float = 5.0) -> None:
        self.url = url or default_url()
        options: Dict[str, Any] = {"future": True}
        parsed = sa.engine.make_url(self.url)
        self.dialect = parsed.get_backend_name()
        if self.dialect == "sqlite":
            database = parsed.database
            if database and database != ":memory:":
                Path(database).parent.mkdir(parents=True, exist_ok=True)
            # Connections are kept: opening the file for every batch of samples is most
            # of what writing them costs.
            options["connect_args"] = {"timeout": 30, "check_same_thread": False}
            options["poolclass"] = sa.pool.QueuePool
            options["pool_size"] = 2
        else:
            # A server that restarted leaves dead connections in the pool.
            options["pool_pre_ping"] = True
        if self.dialect == "postgresql":
            options["connect_args"] = {"connect_timeout": max(1, int(connect_timeout)),
                                       "application_name": "telvar-station"}
            options["pool_size"] = 2
        self.engine = sa.create_engine(self.url, **options)
        if self.dialect == "sqlite":
            sa.event.listen(self.engine, "connect", _sqlite_pragmas)
        self.metadata = sa.MetaData()
        self.t = define_tables(self.metadata)
        self.listeners: List[Listener] = []
        self._last_seq: Dict[str, int] = {}  # the last sample stored, by run
        with self._begin() as (connection, _):
            self.upgraded_from = upgrade(connection)

    def close(self) -> None:
        self.engine.dispose()

    # --- Transactions --------------------------------------------------------------------

    def _begin(self) -> "_Transaction":
        return _Transaction(self)

    def _changed(self, connection: sa.engine.Connection, event: Dict[str, Any],
                 pending: List[Dict[str, Any]]) -> None:
        if self.dialect == "postgresql":
            connection.execute(sa.text("SELECT pg_notify(:channel, :payload)"),
                               {"channel": NOTIFY_CHANNEL, "payload": json.dumps(event)})
        pending.append(event)

    def _tell(self, events: Sequence[Dict[str, Any]]) -> None:
        for event in events:
            for listener in list(self.listeners):
                listener(event)

    # --- Writes ---------------------------------------------------------------------------

    def _station(self, connection: sa.engine.Connection, name: str, host: str) -> None:
        stations = self.t["stations"]
        now = utc_now()
        found = connection.execute(sa.select(stations.c.name).where(
            stations.c.name == name)).first()
        if found is None:
            connection.execute(sa.insert(stations).values(name=name, host=host,
                                                          first_seen=now, last_seen=now))
        else:
            connection.execute(sa.update(stations).where(stations.c.name == name)
                               .values(host=host, last_seen=now))

    def session_started(self, session: Dict[str, Any]) -> None:
        """session: id, station, operator, plan_name, plan_revision, plan_sha256,
        out_dir, started (datetime), host, pid."""
        with self._begin() as (connection, events):
            self._station(connection, session["station"], session.get("host") or "")
            if self._exists(connection, self.t["sessions"], session["id"]):
                return
            connection.execute(sa.insert(self.t["sessions"]).values(**session))
            self._changed(connection, {"event": "session", "session": session["id"],
                                       "station": session["station"]}, events)

    def session_ended(self, session_id: str, ended: datetime, verdict: str) -> None:
        with self._begin() as (connection, events):
            sessions = self.t["sessions"]
            connection.execute(sa.update(sessions).where(sessions.c.id == session_id)
                               .values(ended=ended, verdict=verdict))
            self._changed(connection, {"event": "session-ended", "session": session_id},
                          events)

    def run_started(self, run: Dict[str, Any]) -> None:
        """run: the runs columns known at the start (id, session_id, station, operator,
        port, com, plan_name, plan_revision, plan_sha256, started, folder)."""
        with self._begin() as (connection, events):
            self._station(connection, run["station"], socket.gethostname())
            if self._exists(connection, self.t["runs"], run["id"]):
                return
            connection.execute(sa.insert(self.t["runs"]).values(
                state="running", updated=run["started"], **run))
            self._changed(connection, {"event": "run-started", "run": run["id"],
                                       "station": run["station"]}, events)

    def run_progress(self, run_id: str, values: Dict[str, Any]) -> None:
        """Identity once known, the step in hand: product_number, product_id,
        firmware_version, firmware_date, progress_step."""
        with self._begin() as (connection, events):
            runs = self.t["runs"]
            connection.execute(sa.update(runs).where(runs.c.id == run_id)
                               .values(updated=utc_now(), **values))
            self._changed(connection, {"event": "run-progress", "run": run_id}, events)

    def run_checks(self, run_id: str, checks: Sequence[Dict[str, Any]]) -> None:
        """The checks judged so far of a running run (as a record lists them), in place
        of those stored before, so dashboards of other stations show them live; the
        run's end replaces them with its final ones."""
        with self._begin() as (connection, events):
            table = self.t["checks"]
            connection.execute(sa.delete(table).where(table.c.run_id == run_id))
            rows = [_check_row(run_id, n, c) for n, c in enumerate(checks, 1)]
            if rows:
                connection.execute(sa.insert(table), rows)
            self._changed(connection, {"event": "checks", "run": run_id,
                                       "count": len(rows)}, events)

    def add_samples(self, run_id: str, samples: Sequence[Tuple[int, Sample]]) -> int:
        """Stores (seq, sample) pairs, seq counting the samples file's rows from 1,
        skipping those already stored; returns how many were new."""
        return self.add_samples_many({run_id: samples})

    def add_samples_many(self, batches: Mapping[str, Sequence[Tuple[int, Sample]]]) -> int:
        """add_samples() for several runs in one transaction."""
        table = self.t["samples"]
        new = 0
        last: Dict[str, int] = {}
        try:
            with self._begin() as (connection, events):
                for run_id, samples in batches.items():
                    if not samples:
                        continue
                    stored = self._last_seq.get(run_id)
                    if stored is None:
                        stored = connection.execute(sa.select(sa.func.max(table.c.seq)).where(
                            table.c.run_id == run_id)).scalar() or 0
                    rows = [_sample_row(run_id, seq, s) for seq, s in samples if seq > stored]
                    last[run_id] = max([stored] + [row["seq"] for row in rows])
                    if rows:
                        connection.execute(sa.insert(table), rows)
                        self._changed(connection, {"event": "samples", "run": run_id,
                                                   "last": rows[-1]["seq"],
                                                   "count": len(rows)}, events)
                        new += len(rows)
        except BaseException:
            # Whether the commit was made is not known: ask the database next time.
            for run_id in batches:
                self._last_seq.pop(run_id, None)
            raise
        self._last_seq.update(last)
        return new

    def run_finished(self, record: Dict[str, Any],
                     samples: Optional[Sequence[Sample]] = None) -> None:
        """Stores a finished run's verdict, steps and checks in one transaction: the
        run's row is made when the database never saw its start, and with samples (an
        upload) its samples are replaced by those."""
        with self._begin() as (connection, events):
            self._station(connection, record["station"], record.get("host") or "")
            session = record.get("session_id")
            if session and not self._exists(connection, self.t["sessions"], session):
                connection.execute(sa.insert(self.t["sessions"]).values(
                    id=session, station=record["station"], operator=record.get("operator"),
                    plan_name=record["plan"]["name"], plan_revision=record["plan"]["revision"],
                    plan_sha256=record["plan"]["sha256"], started=parse_time(record["started"]),
                    host=record.get("host")))
            runs = self.t["runs"]
            values = _run_values(record)
            if self._exists(connection, runs, record["run_id"]):
                connection.execute(sa.update(runs).where(runs.c.id == record["run_id"])
                                   .values(**values))
            else:
                connection.execute(sa.insert(runs).values(id=record["run_id"], **values))
            run_id = record["run_id"]
            for name in ("steps", "checks"):
                table = self.t[name]
                connection.execute(sa.delete(table).where(table.c.run_id == run_id))
            step_rows = [_step_row(run_id, s) for s in record["steps"]]
            if step_rows:
                connection.execute(sa.insert(self.t["steps"]), step_rows)
            check_rows = [_check_row(run_id, n, c) for n, c in enumerate(record["checks"], 1)]
            if check_rows:
                connection.execute(sa.insert(self.t["checks"]), check_rows)
            if samples is not None:
                self._last_seq.pop(run_id, None)
                table = self.t["samples"]
                connection.execute(sa.delete(table).where(table.c.run_id == run_id))
                rows = [_sample_row(run_id, n, s) for n, s in enumerate(samples, 1)]
                if rows:
                    connection.execute(sa.insert(table), rows)
            self._changed(connection, {"event": "run-finished", "run": run_id,
                                       "station": record["station"],
                                       "verdict": record["verdict"]}, events)

    @staticmethod
    def _exists(connection: sa.engine.Connection, table: sa.Table, key: str) -> bool:
        return connection.execute(sa.select(table.c.id).where(table.c.id == key)).first() \
            is not None

    # --- Reads ----------------------------------------------------------------------------

    def unfinished_runs(self, station: str) -> List[Unfinished]:
        runs, sessions = self.t["runs"], self.t["sessions"]
        query = (sa.select(runs.c.id, runs.c.folder, sessions.c.host, sessions.c.pid)
                 .select_from(runs.outerjoin(sessions, runs.c.session_id == sessions.c.id))
                 .where(runs.c.station == station, runs.c.state == "running"))
        with self._read() as connection:
            return [Unfinished(*row) for row in connection.execute(query)]

    def history(self, product: Optional[int] = None, verdict: Optional[str] = None,
                since: Optional[datetime] = None, station: Optional[str] = None,
                plan: Optional[str] = None, limit: Optional[int] = 100) -> List[RunRow]:
        """Runs, newest first."""
        runs = self.t["runs"]
        query = sa.select(runs.c.id, runs.c.started, runs.c.ended, runs.c.station, runs.c.port,
                          runs.c.product_number, runs.c.plan_name, runs.c.plan_revision,
                          runs.c.state, runs.c.verdict, runs.c.cause, runs.c.folder,
                          runs.c.session_id)
        if product is not None:
            query = query.where(runs.c.product_number == product)
        if verdict is not None:
            query = query.where(runs.c.verdict == verdict)
        if since is not None:
            query = query.where(runs.c.started >= since)
        if station is not None:
            query = query.where(runs.c.station == station)
        if plan is not None:
            query = query.where(runs.c.plan_name == plan)
        query = query.order_by(runs.c.started.desc(), runs.c.id)
        if limit:
            query = query.limit(limit)
        with self._read() as connection:
            return [RunRow(*row) for row in connection.execute(query)]

    def find_runs(self, prefix: str) -> List[str]:
        """Run ids that start with prefix (a whole id, or its first characters)."""
        runs = self.t["runs"]
        with self._read() as connection:
            return [row[0] for row in connection.execute(
                sa.select(runs.c.id).where(runs.c.id.like(_like_prefix(prefix), escape="\\"))
                .limit(10))]

    def run(self, run_id: str) -> Optional[Dict[str, Any]]:
        """The run's row as a dict (its record is the JSON text in "record")."""
        runs = self.t["runs"]
        with self._read() as connection:
            found = connection.execute(sa.select(runs).where(runs.c.id == run_id))
            row = found.mappings().first()  # type: ignore[no-untyped-call]
            return dict(row) if row is not None else None

    def samples(self, run_id: str) -> List[Sample]:
        table = self.t["samples"]
        with self._read() as connection:
            found = connection.execute(sa.select(table).where(table.c.run_id == run_id)
                                       .order_by(table.c.seq))
            rows = found.mappings().all()  # type: ignore[no-untyped-call]
        return [Sample(time_ms=r["time_ms"], step=r["step"], target=r["target"],
                       amplitude=r["amplitude"], counted=bool(r["counted"]),
                       **{f: (int(r[c]) if f == "frequency" else r[c])
                          for f, c in zip(_SAMPLE_FIELDS, QUANTITY_COLUMNS)})
                for r in rows]

    def count(self, table: str, run_id: Optional[str] = None) -> int:
        t = self.t[table]
        query = sa.select(sa.func.count()).select_from(t)
        if run_id is not None:
            query = query.where(t.c.run_id == run_id)
        with self._read() as connection:
            return int(connection.execute(query).scalar() or 0)

    def _read(self) -> "_Reader":
        return _Reader(self)


class _Transaction:
    """A write transaction; database failures become StoreUnavailable, and listeners
    hear of the changes once they are committed."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.events: List[Dict[str, Any]] = []
        self._context: Any = None

    def __enter__(self) -> Any:
        try:
            self._context = self.store.engine.begin()
            connection = self._context.__enter__()
        except sa.exc.DBAPIError as error:
            raise StoreUnavailable(_reason(error)) from error
        return connection, self.events

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        try:
            self._context.__exit__(kind, value, traceback)
        except sa.exc.DBAPIError as error:
            raise StoreUnavailable(_reason(error)) from error
        if isinstance(value, sa.exc.DBAPIError) and _is_connection_error(value):
            raise StoreUnavailable(_reason(value)) from value
        if kind is None:
            self.store._tell(self.events)


class _Reader:
    def __init__(self, store: Store) -> None:
        self.store = store
        self._context: Any = None

    def __enter__(self) -> sa.engine.Connection:
        try:
            self._context = self.store.engine.connect()
            connection: sa.engine.Connection = self._context.__enter__()
            return connection
        except sa.exc.DBAPIError as error:
            raise StoreUnavailable(_reason(error)) from error

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        self._context.__exit__(kind, value, traceback)
        if isinstance(value, sa.exc.DBAPIError) and _is_connection_error(value):
            raise StoreUnavailable(_reason(value)) from value


def _is_connection_error(error: sa.exc.DBAPIError) -> bool:
    return bool(error.connection_invalidated) or isinstance(
        error, (sa.exc.OperationalError, sa.exc.InterfaceError))


def _reason(error: sa.exc.DBAPIError) -> str:
    text = str(error.orig).strip().splitlines()
    return text[0] if text else type(error.orig).__name__


def _sqlite_pragmas(connection: Any, record: Any) -> None:
    # Readers (a dashboard, history) never wait for the station's writes.
    cursor = connection.cursor()
    cursor.execute("PRAGMA journal_mode=WAL")
    # With the log, a commit no longer waits for the disk; a power cut may cost the last
    # commits, never the database, and the run folders hold every sample anyway.
    cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.execute("PRAGMA foreign_keys=ON")
    cursor.close()


def _like_prefix(prefix: str) -> str:
    return prefix.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"


def _sample_row(run_id: str, seq: int, s: Sample) -> Dict[str, Any]:
    row: Dict[str, Any] = {"run_id": run_id, "seq": seq, "time_ms": s.time_ms, "step": s.step,
                           "target": s.target, "amplitude": s.amplitude,
                           "counted": bool(s.counted)}
    for field_name, column in zip(_SAMPLE_FIELDS, QUANTITY_COLUMNS):
        row[column] = float(getattr(s, field_name))
    return row


def _run_values(record: Dict[str, Any]) -> Dict[str, Any]:
    device = record["device"]
    plan = record["plan"]
    protocol = record["protocol"]
    steps = record["steps"]
    return dict(
        session_id=record.get("session_id"), station=record["station"],
        operator=record.get("operator"), port=device["port"], com=device.get("com"),
        product_number=device.get("product_number"), product_id=device.get("product_id"),
        firmware_version=device.get("firmware_version"),
        firmware_date=device.get("firmware_date"), plan_name=plan["name"],
        plan_revision=plan["revision"], plan_sha256=plan["sha256"],
        started=parse_time(record["started"]),
        ended=parse_time(record["ended"]) if record.get("ended") else None,
        state="finished", verdict=record["verdict"], cause=record.get("cause"),
        ending=protocol.get("ending"), folder=record.get("folder"),
        record=json.dumps(record, sort_keys=True),
        progress_step=steps[-1]["number"] if steps else None, updated=utc_now())


def _step_row(run_id: str, step: Dict[str, Any]) -> Dict[str, Any]:
    return {"run_id": run_id, "number": step["number"], "target": step.get("target_V"),
            "amplitude": step.get("amplitude_V"), "outcome": step.get("outcome"),
            "statistics": json.dumps(step.get("statistics"), sort_keys=True)}


def _check_row(run_id: str, seq: int, check: Dict[str, Any]) -> Dict[str, Any]:
    value = check.get("value")
    return {"run_id": run_id, "seq": seq, "kind": check["kind"], "step": check.get("step"),
            "quantity": check["quantity"], "statistic": check["statistic"],
            "value": value if isinstance(value, (int, float)) else None,
            "value_text": value if isinstance(value, str) else None,
            "unit": check.get("unit"), "low": check.get("low"), "high": check.get("high"),
            "marginal_low": check.get("marginal_low"),
            "marginal_high": check.get("marginal_high"), "outcome": check["outcome"],
            "sentence": check["sentence"], "plan_key": check.get("limit")}


__all__ = ["NOTIFY_CHANNEL", "RunRow", "SCHEMA_VERSION", "Store", "StoreUnavailable",
           "Unfinished", "data_directory", "default_url", "parse_time", "redact", "utc_now"]
