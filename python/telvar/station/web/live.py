"""The rack as the pages see it, and the pages that watch it.

LiveRack keeps, per station, its sessions of the last day (running ones, and the
newest when none runs) with a card and the samples of each run, and turns each change
into a message. Hub hands every message to every event-stream client through a
bounded queue of its own: a client that stops reading is dropped (its browser
reconnects and starts from a fresh snapshot), never waited for, so neither a slow
browser nor a dropped one holds up the feed or a run.
"""

from __future__ import annotations

import asyncio
import collections
import json
import logging
from datetime import datetime, timedelta
from typing import Any, Callable, Deque, Dict, List, Optional, Set

from ..store import utc_now
from .queries import iso

log = logging.getLogger("telvar.station.web")

#: How far back the rack page looks for sessions.
WINDOW = timedelta(hours=24)
#: Event-stream clients at once, and the messages one may have waiting.
MAX_CLIENTS = 64
QUEUE_LIMIT = 1000
#: A comment on an idle stream, so that proxies and browsers keep it open.
KEEPALIVE_S = 15.0
#: How long one write to a client may wait before the client is dropped.
SEND_TIMEOUT_S = 10.0

Message = Dict[str, Any]


class Owner:
    """What the model asks of this server's control: its own sessions and stops."""

    def owns_session(self, session_id: str) -> bool:
        return False

    def stopping(self, run_id: str) -> bool:
        return False

    def own_sessions(self) -> List[str]:
        return []


class LiveRack:
    """everyone: every station's sessions (PostgreSQL); else only this server's own."""

    def __init__(self, owner: Owner, everyone: bool,
                 clock: Callable[[], datetime] = utc_now) -> None:
        self.owner = owner
        self.everyone = everyone
        self.clock = clock
        self.sessions: Dict[str, Message] = {}
        self.cards: Dict[str, Message] = {}
        self.samples: Dict[str, List[List[Any]]] = {}
        self.sweeps: Dict[str, Optional[Message]] = {}  # by plan SHA-256

    # --- What is in view ----------------------------------------------------------------

    def wants(self, session: Dict[str, Any]) -> bool:
        if self.owner.owns_session(session["id"]):
            return True
        return self.everyone and session["started"] >= self.clock() - WINDOW

    def last_seq(self, run_id: str) -> Optional[int]:
        """The last sample this model has of a run; None for a run not in view."""
        if run_id not in self.cards:
            return None
        rows = self.samples.get(run_id)
        return rows[-1][0] if rows else 0

    # --- Changes, each returning the messages that tell it -------------------------------

    def set_session(self, row: Dict[str, Any]) -> List[Message]:
        if not self.wants(row):
            return []
        known = row["id"] in self.sessions
        session = self._session(row)
        self.sessions[row["id"]] = session
        out: List[Message] = [{"type": "session", "session": session}]
        if not known:
            gone = self._superseded(list(self.sessions.values()))
            if gone:
                self._drop(gone)
                out.append({"type": "drop", "sessions": gone})
        return out

    def set_sweep(self, sha256: str, sweep: Optional[Message]) -> List[Message]:
        self.sweeps[sha256] = sweep
        out = []
        for session in self.sessions.values():
            if session["plan"]["sha256"] == sha256 and session["sweep"] != sweep:
                session["sweep"] = sweep
                out.append({"type": "session", "session": session})
        return out

    def set_card(self, row: Dict[str, Any], checks: List[Dict[str, Any]]) -> List[Message]:
        if row["session_id"] not in self.sessions:
            return []
        card = self._card(row, checks)
        self.cards[row["id"]] = card
        self.samples.setdefault(row["id"], [])
        return [{"type": "card", "card": card}]

    def restyle(self, run_id: str) -> List[Message]:
        """A card again after this server's control changed (a stop asked)."""
        card = self.cards.get(run_id)
        if card is None:
            return []
        card["stopping"] = self.owner.stopping(run_id)
        return [{"type": "card", "card": card}]

    def add_samples(self, run_id: str, rows: List[List[Any]]) -> List[Message]:
        have = self.samples.get(run_id)
        if have is None:
            return []
        last = have[-1][0] if have else 0
        new = [r for r in rows if r[0] > last]
        if not new:
            return []
        have += new
        return [{"type": "samples", "run": run_id, "rows": new}]

    def snapshot(self) -> Message:
        return {"type": "snapshot", "everyone": self.everyone,
                "sessions": sorted(self.sessions.values(), key=lambda s: str(s["started"])),
                "cards": [dict(c, samples=self.samples.get(c["run"], []))
                          for c in sorted(self.cards.values(), key=lambda c: str(c["port"]))]}

    def replace(self, sessions: List[Dict[str, Any]], cards: List[Dict[str, Any]],
                checks: Dict[str, List[Dict[str, Any]]],
                samples: Dict[str, List[List[Any]]]) -> Message:
        """Everything anew (at the start, or after the database was away)."""
        self.sessions, self.cards, self.samples = {}, {}, {}
        for row in sessions:
            if self.wants(row):
                self.sessions[row["id"]] = self._session(row)
        self._drop(self._superseded(list(self.sessions.values())))
        for row in cards:
            self.set_card(row, checks.get(row["id"], []))
            self.add_samples(row["id"], samples.get(row["id"], []))
        return self.snapshot()

    def _superseded(self, sessions: List[Message]) -> List[str]:
        """Ended sessions that a newer one of their station follows, or that are older
        than the window; a running session stays."""
        newest: Dict[str, str] = {}
        for s in sessions:
            if s["started"] > newest.get(s["station"], ""):
                newest[s["station"]] = s["started"]
        oldest = iso(self.clock() - WINDOW) or ""
        return [s["id"] for s in sessions if s["ended"] is not None and (
            s["started"] < newest[s["station"]] or s["started"] < oldest)]

    # --- Shapes -------------------------------------------------------------------------

    def _drop(self, session_ids: List[str]) -> None:
        for sid in session_ids:
            self.sessions.pop(sid, None)
        for run_id in [r for r, c in self.cards.items() if c["session"] in session_ids]:
            del self.cards[run_id]
            self.samples.pop(run_id, None)

    def _session(self, row: Dict[str, Any]) -> Message:
        return {"id": row["id"], "station": row["station"], "operator": row["operator"],
                "plan": {"name": row["plan_name"], "revision": row["plan_revision"],
                         "sha256": row["plan_sha256"]},
                "sweep": self.sweeps.get(row["plan_sha256"] or ""),
                "started": iso(row["started"]), "ended": iso(row["ended"]),
                "verdict": row["verdict"], "own": self.owner.owns_session(row["id"])}

    def _card(self, row: Dict[str, Any], checks: List[Dict[str, Any]]) -> Message:
        counts = collections.Counter(c["outcome"] for c in checks)
        return {"run": row["id"], "session": row["session_id"], "station": row["station"],
                "port": row["port"], "product_number": row["product_number"],
                "product_id": row["product_id"], "firmware_version": row["firmware_version"],
                "firmware_date": row["firmware_date"],
                "plan": {"name": row["plan_name"], "revision": row["plan_revision"]},
                "started": iso(row["started"]), "ended": iso(row["ended"]),
                "updated": iso(row["updated"]), "state": row["state"],
                "verdict": row["verdict"], "cause": row["cause"],
                "progress_step": row["progress_step"], "checks": checks,
                "counts": {k: counts.get(k, 0) for k in ("PASS", "MARGINAL", "FAIL")},
                "own": self.owner.owns_session(row["session_id"]),
                "stopping": self.owner.stopping(row["id"])}


# --- The event-stream clients -------------------------------------------------------------

def frame(message: Message) -> str:
    """A server-sent event: one data line of JSON (which has no line breaks)."""
    return "data: %s\n\n" % json.dumps(message, separators=(",", ":"), allow_nan=False)


class Client:
    """One event stream's messages waiting to be written."""

    def __init__(self, peer: str, limit: int) -> None:
        self.peer = peer
        self.limit = limit
        self.closed = False
        self.overflowed = False
        self._queue: Deque[str] = collections.deque()
        self._ready = asyncio.Event()

    def push(self, text: str) -> None:
        if self.closed:
            return
        if len(self._queue) >= self.limit:
            self.overflowed = True  # it stopped reading: let it go
            self.close()
            return
        self._queue.append(text)
        self._ready.set()

    def close(self) -> None:
        self.closed = True
        self._queue.clear()
        self._ready.set()

    async def next(self, timeout: float) -> Optional[str]:
        """The next frame; "" when none came within timeout; None once closed."""
        if not self._queue and not self.closed:
            try:
                await asyncio.wait_for(self._ready.wait(), timeout)
            except asyncio.TimeoutError:
                return ""
        self._ready.clear()
        if self.closed:
            return None
        text = self._queue.popleft()
        if self._queue:
            self._ready.set()
        return text


class Hub:
    def __init__(self, max_clients: int = MAX_CLIENTS, queue_limit: int = QUEUE_LIMIT) -> None:
        self.max_clients = max_clients
        self.queue_limit = queue_limit
        self.clients: Set[Client] = set()
        self.dropped = 0

    def attach(self, peer: str) -> Optional[Client]:
        """A new client, or None when there are too many."""
        if len(self.clients) >= self.max_clients:
            return None
        client = Client(peer, self.queue_limit)
        self.clients.add(client)
        return client

    def detach(self, client: Client) -> None:
        self.clients.discard(client)

    def broadcast(self, messages: List[Message]) -> None:
        for message in messages:
            text = frame(message)
            for client in list(self.clients):
                client.push(text)
                if client.overflowed:
                    self.drop(client, "it stopped reading (%d messages waiting)" % client.limit)

    def drop(self, client: Client, why: str) -> None:
        if client in self.clients:
            self.clients.discard(client)
            self.dropped += 1
            client.close()
            log.warning("event stream of %s dropped: %s", client.peer, why)

    def close_all(self) -> None:
        for client in list(self.clients):
            client.close()
        self.clients.clear()


class EventStream:
    """The ASGI response of one event-stream client: its frames as they come, a
    keep-alive comment when idle; a write the client does not take within
    SEND_TIMEOUT_S drops it."""

    def __init__(self, hub: Hub, client: Client) -> None:
        self.hub = hub
        self.client = client

    async def __call__(self, scope: Any, receive: Callable[..., Any],
                       send: Callable[..., Any]) -> None:
        client = self.client
        await send({"type": "http.response.start", "status": 200, "headers": [
            (b"content-type", b"text/event-stream; charset=utf-8"),
            (b"cache-control", b"no-store"), (b"x-accel-buffering", b"no")]})

        async def watch() -> None:
            while True:
                message = await receive()
                if message["type"] == "http.disconnect":
                    client.close()
                    return

        watcher = asyncio.ensure_future(watch())
        completed = False
        try:
            while True:
                text = await client.next(KEEPALIVE_S)
                if text is None:
                    break
                body = (text or ": keep-alive\n\n").encode("utf-8")
                await asyncio.wait_for(send({"type": "http.response.body", "body": body,
                                             "more_body": True}), SEND_TIMEOUT_S)
            await asyncio.wait_for(send({"type": "http.response.body", "body": b""}),
                                   SEND_TIMEOUT_S)
            completed = True
        except asyncio.TimeoutError:
            self.hub.drop(client, "a write waited more than %g s" % SEND_TIMEOUT_S)
        finally:
            watcher.cancel()
            self.hub.detach(client)
            if not completed:
                client.close()
