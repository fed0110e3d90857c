"""The library's port slots as this process holds them: by an open Device, or by a
search for devices. A second holder of a slot would close the first one's port when
its own open failed."""

from __future__ import annotations

import threading
from typing import Dict, Iterable, List, Optional

#: Port slots of the library: 0 to 7.
SLOTS = range(8)

_held: Dict[int, object] = {}
_lock = threading.Lock()


def take(slot: int, holder: object) -> Optional[object]:
    """Holds `slot` for `holder`; returns None, or the one that holds it already."""
    with _lock:
        current = _held.get(slot)
        if current is None:
            _held[slot] = holder
        return current


def claim(slots: Iterable[int], holder: object = "a search for devices") -> List[int]:
    """Of `slots`, those nobody holds, now held for `holder` (give them back: release)."""
    taken: List[int] = []
    with _lock:
        for slot in slots:
            if slot in SLOTS and slot not in _held:
                _held[slot] = holder
                taken.append(slot)
    return taken


def release(slots: Iterable[int]) -> None:
    with _lock:
        for slot in slots:
            _held.pop(slot, None)
