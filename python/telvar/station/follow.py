"""Following a run's files while Ombrel writes them: the samples file row by row as it
grows, and the protocol file parsed again whenever it grows (it is a few kilobytes)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, List, Optional, Sequence

from ..protocol import SAMPLES_COLUMNS, Protocol, ProtocolError, Sample, parse_protocol

_FLAGS = {"0": False, "1": True}
_CONVERTERS: Sequence[Callable[[str], object]] = (
    int, int, float, float, _FLAGS.__getitem__, float, float, float, int, float, float, float,
    float, float)


def parse_sample_row(line: str) -> Sample:
    """One data row of FILE.samples.csv; ValueError when it does not fit the header."""
    cells = line.rstrip("\r\n").split(",")
    if len(cells) != len(_CONVERTERS):
        raise ValueError("expected %d cells, found %d" % (len(_CONVERTERS), len(cells)))
    try:
        return Sample(*(convert(cell) for convert, cell in zip(_CONVERTERS, cells)))  # type: ignore[arg-type]
    except KeyError:
        raise ValueError("counted must be 0 or 1") from None


class SamplesFollower:
    """The new complete rows of a samples file at each poll; a row still being written
    waits for its line end."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.offset = 0
        self.rows = 0          # data rows read
        self.header_ok: Optional[bool] = None
        self.problem = ""      # the first row that did not fit, if any
        self._rest = b""

    def poll(self) -> List[Sample]:
        try:
            size = os.path.getsize(self.path)
        except OSError:
            return []
        if size <= self.offset:
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read(size - self.offset)
        self.offset += len(data)
        data = self._rest + data
        cut = data.rfind(b"\n") + 1
        self._rest = data[cut:]
        out: List[Sample] = []
        for raw in data[:cut].splitlines():
            line = raw.decode("utf-8", "replace")
            if self.header_ok is None:
                self.header_ok = tuple(line.split(",")) == SAMPLES_COLUMNS
                if not self.header_ok:
                    self.problem = "%s:1: not a samples header: %r" % (self.path, line)
                continue
            if not self.header_ok:
                continue
            try:
                out.append(parse_sample_row(line))
            except ValueError as error:
                if not self.problem:
                    self.problem = "%s:%d: %s: %r" % (self.path, self.rows + 2, error, line)
                continue
            self.rows += 1
        return out


class ProtocolFollower:
    """The protocol as far as it is written: parsed again when the file grows, up to its
    last complete line."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.size = -1
        self.protocol: Optional[Protocol] = None
        self.problem = ""

    def poll(self, final: bool = False) -> bool:
        """True when the protocol changed."""
        try:
            size = os.path.getsize(self.path)
        except OSError:
            return False
        if size == self.size and not final:
            return False
        self.size = size
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except OSError:
            return False
        if not final:
            data = data[:data.rfind(b"\n") + 1]
        if not data:
            return False
        try:
            self.protocol = parse_protocol(data, str(self.path))
            self.problem = ""
        except ProtocolError as error:
            self.problem = str(error)
            return False
        return True
