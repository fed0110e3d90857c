"""Reading FILE.samples.csv, the samples Ombrel writes beside a protocol as it goes."""

from __future__ import annotations

import os
from typing import Any, Callable, List, Sequence

from .records import SAMPLES_COLUMNS, PathLike, ProtocolError, Sample


def _flag(text: str) -> bool:
    return {"0": False, "1": True}[text]


#: How each column of SAMPLES_COLUMNS is read.
_CONVERTERS: Sequence[Callable[[str], Any]] = (
    int, int, float, float, _flag, float, float, float, int, float, float, float, float, float)


def read_samples(path: PathLike) -> List[Sample]:
    """Reads FILE.samples.csv (UTF-8, comma separated, header row).

    Raises ProtocolError naming the first line that does not fit.
    """
    name = os.fspath(path)
    with open(name, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ProtocolError(name, data.count(b"\n", 0, error.start) + 1,
                            "not UTF-8 text, so not a samples file") from None
    if text and not text.endswith("\n"):
        raise ProtocolError(name, text.count("\n") + 1, "the last line has no line end: the "
                            "file is cut off inside it", text.rsplit("\n", 1)[-1])
    lines = text.splitlines()
    if not lines or tuple(lines[0].split(",")) != SAMPLES_COLUMNS:
        raise ProtocolError(name, 1, "expected the samples header '%s', found"
                            % ",".join(SAMPLES_COLUMNS), lines[0] if lines else "")
    return [_sample(name, number, line) for number, line in enumerate(lines[1:], 2)]


def _sample(path: str, number: int, line: str) -> Sample:
    cells = line.split(",")
    try:
        if len(cells) != len(_CONVERTERS):
            raise ValueError
        values: List[Any] = [convert(cell) for convert, cell in zip(_CONVERTERS, cells)]
    except (ValueError, KeyError):
        raise ProtocolError(path, number, "expected %d numbers as the header says, found"
                            % len(_CONVERTERS), line) from None
    return Sample(*values)
