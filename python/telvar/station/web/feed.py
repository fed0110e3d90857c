"""What changed in the database, fetched and told to the rack pages.

The store announces each committed write as an event (run, samples, checks, session).
With PostgreSQL the feed LISTENs for them on a connection of its own, waiting on its
socket in the event loop, so every station writing to the database is followed; with
SQLite it hears the writes of this process's own racks. Events only mark runs and
sessions as changed; one fetch at a time reads what they changed (on a worker thread)
and applies it to the LiveRack, so a burst of events costs one round of reads.
"""

from __future__ import annotations

import asyncio
import json
import logging
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Set

from ..plan import PlanError, parse_plan
from ..store import NOTIFY_CHANNEL, Store, StoreUnavailable, utc_now
from . import queries
from .control import sweep_of
from .live import WINDOW, Hub, LiveRack

log = logging.getLogger("telvar.station.web")

#: Runs of sessions out of view the feed remembers, so as not to read them again at
#: each of their events (a long run of a session older than the rack page's day).
MAX_IGNORED = 10_000
#: Waits before the feed tries the database again after losing it, in seconds.
RETRY_FIRST_S = 0.5
RETRY_MOST_S = 5.0


@dataclass
class Changes:
    """Runs and sessions to read again."""

    sessions: Set[str] = field(default_factory=set)
    cards: Set[str] = field(default_factory=set)
    samples: Set[str] = field(default_factory=set)
    everything: bool = False

    def __bool__(self) -> bool:
        return bool(self.sessions or self.cards or self.samples or self.everything)


@dataclass
class Fetched:
    sessions: List[Dict[str, Any]] = field(default_factory=list)
    cards: List[Dict[str, Any]] = field(default_factory=list)
    checks: Dict[str, List[Dict[str, Any]]] = field(default_factory=dict)
    samples: Dict[str, List[List[Any]]] = field(default_factory=dict)
    sweeps: Dict[str, Optional[Dict[str, Any]]] = field(default_factory=dict)


class Feed:
    """Keeps rack (a LiveRack) up to date and tells hub's clients; known_sweep(sha256)
    gives the sweep of a plan this server knows without the database."""

    def __init__(self, store: Store, rack: LiveRack, hub: Hub,
                 known_sweep: Callable[[str], Optional[Dict[str, Any]]]) -> None:
        self.store = store
        self.rack = rack
        self.hub = hub
        self.known_sweep = known_sweep
        self.listening = store.dialect == "postgresql"
        self._changes = Changes(everything=True)
        self._ignored: Set[str] = set()  # runs whose session is out of view
        self._wake: Optional[asyncio.Event] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._task: Optional["asyncio.Task[None]"] = None
        self._listener: Optional[Listener] = None
        self._pool = ThreadPoolExecutor(1, thread_name_prefix="telvar-dashboard-feed")
        self.problem = ""

    # --- Events in ----------------------------------------------------------------------

    def note(self, event: Dict[str, Any]) -> None:
        """An event of the store (in the event loop's thread)."""
        kind = event.get("event")
        run = event.get("run")
        if run in self._ignored:
            return
        if kind in ("session", "session-ended") and isinstance(event.get("session"), str):
            self._changes.sessions.add(event["session"])
        elif kind in ("run-started", "run-progress", "run-finished", "checks") and \
                isinstance(run, str):
            self._changes.cards.add(run)
        elif kind == "samples" and isinstance(run, str):
            self._changes.samples.add(run)
        else:
            return
        if self._wake is not None:
            self._wake.set()

    def _note_from_thread(self, event: Dict[str, Any]) -> None:
        if self._loop is not None and not self._loop.is_closed():
            self._loop.call_soon_threadsafe(self.note, event)

    def everything(self) -> None:
        """Read it all again (the database was away: events may be lost)."""
        self._changes.everything = True
        if self._wake is not None:
            self._wake.set()

    def tell(self, messages: List[Dict[str, Any]]) -> None:
        self.hub.broadcast(messages)

    # --- The loop -----------------------------------------------------------------------

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._wake = asyncio.Event()
        self._wake.set()
        if self.listening:
            self._listener = Listener(self.store, self.note, self.everything)
            await self._listener.start()
        else:
            self.store.listeners.append(self._note_from_thread)
        self._task = asyncio.ensure_future(self._run())

    async def stop(self) -> None:
        if self._listener is not None:
            self._listener.stop()
        if self._note_from_thread in self.store.listeners:
            self.store.listeners.remove(self._note_from_thread)
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except asyncio.CancelledError:
                pass
        self._pool.shutdown(wait=False)

    async def _run(self) -> None:
        assert self._wake is not None and self._loop is not None
        delay = RETRY_FIRST_S
        while True:
            await self._wake.wait()
            self._wake.clear()
            changes, self._changes = self._changes, Changes()
            if not changes:
                continue
            try:
                if changes.everything:
                    self._ignored.clear()
                    sweeps, loaded = await self._loop.run_in_executor(self._pool,
                                                                      self._load_all)
                    self.rack.sweeps.update(sweeps)
                    self.tell([self.rack.replace(*loaded)])
                else:
                    fetched = await self._loop.run_in_executor(self._pool, self._fetch,
                                                               changes, self._known())
                    self.tell(self._apply(fetched))
            except StoreUnavailable as error:
                if not self.problem:
                    log.warning("the results database cannot be reached (%s): trying again",
                                error)
                self.problem = str(error)
                self._changes.everything = True  # what changed meanwhile is not known
                await asyncio.sleep(delay)
                delay = min(delay * 2, RETRY_MOST_S)
                self._wake.set()
                continue
            if self.problem:
                log.warning("the results database is back")
                self.problem = ""
            delay = RETRY_FIRST_S

    def _known(self) -> Dict[str, Any]:
        """What the worker needs to know of the model (copied in the loop's thread)."""
        return {"sessions": set(self.rack.sessions), "sweeps": set(self.rack.sweeps),
                "last": {run: self.rack.last_seq(run) for run in self.rack.cards}}

    # --- Reads, on the worker thread -------------------------------------------------------

    def _fetch(self, changes: Changes, known: Dict[str, Any]) -> Fetched:
        out = Fetched()
        store = self.store
        out.sessions = queries.sessions(store, changes.sessions)
        unknown_runs = {r for r in changes.samples if r not in known["last"]}
        out.cards = queries.runs(store, ids=changes.cards | unknown_runs)
        have = known["sessions"] | {s["id"] for s in out.sessions}
        missing = {c["session_id"] for c in out.cards if c["session_id"]} - have
        if missing:
            out.sessions += queries.sessions(store, missing)
        out.checks = queries.checks(store, [c["id"] for c in out.cards])
        for run in changes.samples | {c["id"] for c in out.cards}:
            out.samples[run] = queries.samples_after(store, run, known["last"].get(run) or 0)
        for session in out.sessions:
            sha = session["plan_sha256"] or ""
            if sha not in known["sweeps"] and sha not in out.sweeps:
                out.sweeps[sha] = self._sweep(session)
        return out

    def _load_all(self) -> Any:
        store = self.store
        found: Dict[str, Dict[str, Any]] = {}
        if self.rack.everyone:
            for row in queries.sessions(store, since=utc_now() - WINDOW):
                found[row["id"]] = row
        own = [sid for sid in self.rack.owner.own_sessions() if sid not in found]
        for row in queries.sessions(store, own):
            found[row["id"]] = row
        keep = [s for s in found.values() if self.rack.wants(s)]
        sweeps: Dict[str, Optional[Dict[str, Any]]] = {}
        for session in keep:
            sha = session["plan_sha256"] or ""
            if sha not in sweeps:
                sweeps[sha] = self._sweep(session)
        cards = queries.runs(store, session_ids=[s["id"] for s in keep])
        checks = queries.checks(store, [c["id"] for c in cards])
        samples = {c["id"]: queries.samples_after(store, c["id"], 0) for c in cards}
        return sweeps, (keep, cards, checks, samples)

    def _sweep(self, session: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        sha = session["plan_sha256"] or ""
        found = self.known_sweep(sha)
        if found is not None:
            return found
        text = queries.plan_text(self.store, session["plan_name"], session["plan_revision"], sha)
        if text is None:
            return None
        try:
            return sweep_of(parse_plan(text))
        except PlanError:
            return None

    # --- Applying, in the loop's thread ------------------------------------------------------

    def _apply(self, fetched: Fetched) -> List[Dict[str, Any]]:
        out: List[Dict[str, Any]] = []
        for sha, sweep in fetched.sweeps.items():
            out += self.rack.set_sweep(sha, sweep)
        for session in fetched.sessions:
            out += self.rack.set_session(session)
        for card in fetched.cards:
            told = self.rack.set_card(card, fetched.checks.get(card["id"], []))
            if not told and len(self._ignored) < MAX_IGNORED:
                self._ignored.add(card["id"])
            out += told
        for run, rows in fetched.samples.items():
            out += self.rack.add_samples(run, rows)
        return out


class Listener:
    """LISTEN on the store's channel over a psycopg2 connection of its own; the event
    loop wakes when its socket has something, so nothing is polled. A lost connection
    is made again (with waits growing to RETRY_MOST_S), and then everything is read
    anew, since the notifications of the gap are gone."""

    def __init__(self, store: Store, on_event: Callable[[Dict[str, Any]], None],
                 on_back: Callable[[], None]) -> None:
        self.store = store
        self.on_event = on_event
        self.on_back = on_back
        self._connection: Any = None
        self._fd = -1  # the connection's socket (a broken connection no longer tells it)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._retry: Optional["asyncio.Task[None]"] = None
        self._stopped = False

    def _open(self) -> Any:
        import psycopg2
        engine = self.store.engine
        args, options = engine.dialect.create_connect_args(engine.url)
        options = dict(options, connect_timeout=5, application_name="telvar-station serve")
        try:
            connection = psycopg2.connect(*args, **options)
            connection.autocommit = True
            with connection.cursor() as cursor:
                cursor.execute("LISTEN %s" % NOTIFY_CHANNEL)
        except psycopg2.Error as error:
            raise StoreUnavailable(str(error).strip().split("\n")[0]) from error
        return connection

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        try:
            await self._connect()
        except StoreUnavailable as error:
            log.warning("cannot LISTEN for the stations' changes (%s): trying again", error)
            self._retry = asyncio.ensure_future(self._reconnect())

    async def _connect(self) -> None:
        assert self._loop is not None
        connection = await self._loop.run_in_executor(None, self._open)
        if self._stopped:
            connection.close()
            return
        self._connection = connection
        self._fd = connection.fileno()
        self._loop.add_reader(self._fd, self._readable)

    def _readable(self) -> None:
        import psycopg2
        connection = self._connection
        if connection is None:
            return
        try:
            connection.poll()
        except psycopg2.Error as error:
            log.warning("lost the LISTEN connection (%s): connecting again",
                        str(error).strip().split("\n")[0])
            self._drop()
            self._retry = asyncio.ensure_future(self._reconnect())
            return
        while connection.notifies:
            notify = connection.notifies.pop(0)
            try:
                event = json.loads(notify.payload)
            except ValueError:
                continue
            if isinstance(event, dict):
                self.on_event(event)

    def _drop(self) -> None:
        if self._connection is not None and self._loop is not None:
            self._loop.remove_reader(self._fd)
            self._connection.close()  # closing a broken connection is no error
        self._connection = None
        self._fd = -1

    async def _reconnect(self) -> None:
        delay = RETRY_FIRST_S
        while not self._stopped:
            await asyncio.sleep(delay)
            try:
                await self._connect()
            except StoreUnavailable:
                delay = min(delay * 2, RETRY_MOST_S)
                continue
            log.warning("listening again for the stations' changes")
            self.on_back()
            return

    def stop(self) -> None:
        self._stopped = True
        if self._retry is not None:
            self._retry.cancel()
        self._drop()
