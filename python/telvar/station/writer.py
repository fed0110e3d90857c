"""The station's writes to the results database, in order, on a thread of their own: a
slow or absent database never holds up following the runs. A write that fails for want
of the database is kept and tried again until it succeeds or the writer is closed;
what is left then is kept in the run folders for `telvar-station upload`."""

from __future__ import annotations

import collections
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from ..protocol import Sample
from .store import Store, StoreUnavailable

#: Waits between attempts while the database is away, in seconds.
RETRY_FIRST_S = 0.2
RETRY_MOST_S = 2.0

Batches = Dict[str, List[Tuple[int, Sample]]]


@dataclass
class _Entry:
    name: str
    operation: Optional[Callable[[Store], Any]] = None
    samples: Optional[Batches] = None  # new samples by run, that later ones may join

    def run(self, store: Store) -> None:
        if self.samples is not None:
            store.add_samples_many(self.samples)
        elif self.operation is not None:
            self.operation(store)


class StoreWriter:
    """Runs store operations one after another. open_store makes the Store (it may
    raise StoreUnavailable, and is called again later)."""

    def __init__(self, open_store: Callable[[], Store],
                 on_problem: Optional[Callable[[str], None]] = None,
                 store: Optional[Store] = None) -> None:
        self._open_store = open_store
        self.store = store
        self._on_problem = on_problem
        self._queue: Deque[_Entry] = collections.deque()
        self._busy = False  # the first entry is being written
        self._lock = threading.Condition()
        self._closing = False
        self._deadline = 0.0
        self.problem = ""          # the last failure, "" while all is well
        self.refused: List[str] = []
        self._thread = threading.Thread(target=self._run, name="telvar-station store",
                                        daemon=True)
        self._thread.start()

    def submit(self, name: str, operation: Callable[[Store], Any]) -> None:
        with self._lock:
            self._queue.append(_Entry(name, operation))
            self._lock.notify()

    def submit_samples(self, run_id: str, batch: Sequence[Tuple[int, Sample]]) -> None:
        """New samples of a run. Samples still waiting in the queue's last entry are
        written with them, in one transaction, whatever their run."""
        with self._lock:
            last = self._queue[-1] if self._queue else None
            if last is not None and last.samples is not None and \
                    (len(self._queue) > 1 or not self._busy):
                last.samples.setdefault(run_id, []).extend(batch)
            else:
                self._queue.append(_Entry("samples", samples={run_id: list(batch)}))
            self._lock.notify()

    def close(self, wait_s: float) -> List[str]:
        """Lets the queue drain for at most wait_s more seconds of failures, then stops
        the thread; returns the names of the writes never made."""
        with self._lock:
            self._closing = True
            self._deadline = time.monotonic() + wait_s
            self._lock.notify()
        self._thread.join()
        with self._lock:
            left = [entry.name for entry in self._queue]
            self._queue.clear()
        return left

    def _run(self) -> None:
        delay = RETRY_FIRST_S
        while True:
            with self._lock:
                while not self._queue and not self._closing:
                    self._lock.wait()
                if not self._queue:
                    return
                entry = self._queue[0]
                self._busy = True
            done = True
            try:
                if self.store is None:
                    self.store = self._open_store()
                entry.run(self.store)
            except StoreUnavailable as error:
                self._failed("%s: %s" % (entry.name, error))
                with self._lock:
                    self._busy = False
                    if self._closing and time.monotonic() >= self._deadline:
                        return
                    self._lock.wait(delay)
                delay = min(delay * 2, RETRY_MOST_S)
                continue
            except Exception as error:  # a write the database refuses: never again
                done = False
                self.refused.append(entry.name)
                if self._on_problem is not None:
                    self._on_problem("%s refused: %s" % (entry.name, error))
            with self._lock:
                self._queue.popleft()
                self._busy = False
            if done and self.problem:
                self.problem = ""
                if self._on_problem is not None:
                    self._on_problem("")
            delay = RETRY_FIRST_S

    def _failed(self, text: str) -> None:
        first = not self.problem
        self.problem = text
        if first and self._on_problem is not None:
            self._on_problem(text)
