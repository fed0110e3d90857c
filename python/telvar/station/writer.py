"""The station's writes to the results database, in order, on a thread of their own: a
slow or absent database never holds up following the runs. A write that fails for want
of the database is kept and tried again until it succeeds or the writer is closed;
what is left then is kept in the run folders for `telvar-station upload`."""

from __future__ import annotations

import collections
import threading
import time
from typing import Any, Callable, Deque, List, Optional, Tuple

from .store import Store, StoreUnavailable

#: Waits between attempts while the database is away, in seconds.
RETRY_FIRST_S = 0.2
RETRY_MOST_S = 2.0

Operation = Tuple[str, Callable[[Store], Any]]


class StoreWriter:
    """Runs store operations one after another. open_store makes the Store (it may
    raise StoreUnavailable, and is called again later)."""

    def __init__(self, open_store: Callable[[], Store],
                 on_problem: Optional[Callable[[str], None]] = None,
                 store: Optional[Store] = None) -> None:
        self._open_store = open_store
        self.store = store
        self._on_problem = on_problem
        self._queue: Deque[Operation] = collections.deque()
        self._lock = threading.Condition()
        self._closing = False
        self._deadline = 0.0
        self.problem = ""          # the last failure, "" while all is well
        self.done_count = 0
        self.refused: List[str] = []
        self._thread = threading.Thread(target=self._run, name="telvar-station store",
                                        daemon=True)
        self._thread.start()

    def submit(self, name: str, operation: Callable[[Store], Any]) -> None:
        with self._lock:
            self._queue.append((name, operation))
            self._lock.notify()

    def pending(self) -> int:
        with self._lock:
            return len(self._queue)

    def close(self, wait_s: float) -> List[Operation]:
        """Lets the queue drain for at most wait_s more seconds of failures, then stops
        the thread; returns the operations never done."""
        with self._lock:
            self._closing = True
            self._deadline = time.monotonic() + wait_s
            self._lock.notify()
        self._thread.join()
        with self._lock:
            left = list(self._queue)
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
                name, operation = self._queue[0]
            try:
                if self.store is None:
                    self.store = self._open_store()
                operation(self.store)
            except StoreUnavailable as error:
                self._failed("%s: %s" % (name, error))
                with self._lock:
                    if self._closing and time.monotonic() >= self._deadline:
                        return
                    self._lock.wait(delay)
                delay = min(delay * 2, RETRY_MOST_S)
                continue
            except Exception as error:  # a write the database refuses: never again
                self._failed("%s refused: %s" % (name, error))
                self.refused.append(name)
            with self._lock:
                self._queue.popleft()
                self.done_count += 1
            if self.problem:
                self.problem = ""
                if self._on_problem is not None:
                    self._on_problem("")
            delay = RETRY_FIRST_S

    def _failed(self, text: str) -> None:
        first = not self.problem
        self.problem = text
        if first and self._on_problem is not None:
            self._on_problem(text)
