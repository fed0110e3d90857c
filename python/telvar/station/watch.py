"""Waking the rack when a run's files change: inotify on Linux, so the station sleeps
between Ombrel's writes instead of polling eight folders twenty times a second (and a
sample reaches the database milliseconds after its row); elsewhere a plain timed poll."""

from __future__ import annotations

import ctypes
import os
import select
import struct
import sys
import threading
from pathlib import Path
from typing import Dict, Optional, Set

_IN_MODIFY = 0x002
_IN_CLOSE_WRITE = 0x008
_IN_CREATE = 0x100
_IN_NONBLOCK = 0o4000
_IN_CLOEXEC = 0o2000000
_EVENT = struct.Struct("iIII")


class FolderWatch:
    """wait() returns the keys of folders whose watched files changed, an empty set on
    a time-out or a wake(), or None when it cannot tell (no inotify: look at all)."""

    def __init__(self, names: Set[str]) -> None:
        self.names = {n.encode() for n in names}
        self._wake = threading.Event()
        self._fd = -1
        self._keys: Dict[int, int] = {}
        self._pipe = (-1, -1)
        if sys.platform.startswith("linux"):
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                self._add_watch = libc.inotify_add_watch
                self._add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
                self._fd = libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
            except (OSError, AttributeError):
                self._fd = -1
            if self._fd >= 0:
                self._pipe = os.pipe()
                os.set_blocking(self._pipe[0], False)

    @property
    def active(self) -> bool:
        return self._fd >= 0

    def add(self, folder: Path, key: int) -> None:
        if self._fd < 0:
            return
        wd = self._add_watch(self._fd, os.fsencode(str(folder)),
                             _IN_MODIFY | _IN_CLOSE_WRITE | _IN_CREATE)
        if wd >= 0:
            self._keys[wd] = key

    def wake(self) -> None:
        self._wake.set()
        if self._pipe[1] >= 0:
            try:
                os.write(self._pipe[1], b"x")
            except OSError:
                pass

    def wait(self, timeout: float) -> Optional[Set[int]]:
        if self._fd < 0:
            self._wake.wait(timeout)
            self._wake.clear()
            return None
        ready, _, _ = select.select([self._fd, self._pipe[0]], [], [], max(0.0, timeout))
        self._wake.clear()
        if self._pipe[0] in ready:
            try:
                os.read(self._pipe[0], 4096)
            except BlockingIOError:
                pass
        changed: Set[int] = set()
        if self._fd in ready:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                data = b""
            at = 0
            while at + _EVENT.size <= len(data):
                wd, _mask, _cookie, length = _EVENT.unpack_from(data, at)
                name = data[at + _EVENT.size:at + _EVENT.size + length].rstrip(b"\0")
                at += _EVENT.size + length
                if name in self.names and wd in self._keys:
                    changed.add(self._keys[wd])
        return changed

    def close(self) -> None:
        for fd in (self._fd,) + self._pipe:
            if fd >= 0:
                os.close(fd)
        self._fd, self._pipe = -1, (-1, -1)
