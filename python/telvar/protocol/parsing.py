"""Reading a protocol file: its layout as a table of items, walked in order.

A run may end after any item (the file just stops, or Ombrel's closing line for a
stopped or interrupted run follows), so the walk asks before each item whether the
record ends there; an item reads its lines or raises ProtocolError naming the first
one that does not fit.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from datetime import datetime
from typing import Callable, List, Optional, Sequence, Tuple

from ..results import Capability, Uptime, Version
from .records import (End, Ending, HousekeepingStatistics, PathLike, Protocol, ProtocolError,
                      Statistic, Step)

_NUMBER = r"([-+]?\d+\.\d+)"
_STAMP_FORMAT = "%a, %m/%d/%Y, %H:%M:%S"
HEADER_LINE = ("Amplitude\tAmplitude 1\tAmplitude 2\tDrain Voltage\tFrequency\tHeatsink "
               "Temperature\tCoil Temperature\tVoltage\tCurrent\tHeatsink Temperature")


def _field(unit: str, milli: str) -> str:
    return (_NUMBER + re.escape(unit) + " \u00b1 " + _NUMBER + milli + r" \(\+" + _NUMBER + milli
            + ", -" + _NUMBER + milli + r"\)")


# (unit of the mean, unit of the spreads, factor from the mean's unit to SI)
_COLUMNS = [("V", "mV", 1.0)] * 3 + [("MHz", "kHz", 1e6)] + [("\u00b0C", "mK", 1.0)] * 2 + \
           [("V", "mV", 1.0), ("A", "mA", 1.0), ("\u00b0C", "mK", 1.0)]
_ROW = re.compile(_NUMBER + "V" + "".join("\t" + _field(u, m) for u, m, _ in _COLUMNS))
_RAILS = (
    ("12V", re.compile("\t12V: " + _field("V", "mV"))),
    ("5V", re.compile("\t5V:  " + _field("V", "mV"))),
    ("3V", re.compile("\t3V:  " + _field("V", "mV"))),
    ("CPU", re.compile("\tCPU: " + _field("\u00b0C", "mK"))),
)
_UPTIME = re.compile(r"Device uptime: (\d+):(\d\d):(\d\d)\.(\d\d) sec\.")
_STOPPED = re.compile(r"Test protocol stopped: Error at (.*?): (.*), I/O Error Message: (.*)")
_INTERRUPTED = re.compile(r"Test protocol interrupted: (\S.*)")
_INTERLOCK = re.compile("Interlock is (closed|open)")


def _prefixed(prefix: str, rest: str = "(.*)") -> "re.Pattern[str]":
    return re.compile(re.escape(prefix) + rest)


def _statistic(groups: Sequence[str], factor: float = 1.0) -> Statistic:
    # Spreads are in thousandths of the mean's unit.
    mean, deviation, above, below = (float(g) for g in groups)
    return Statistic(mean * factor, deviation * factor / 1000.0, above * factor / 1000.0,
                     below * factor / 1000.0)


class _Reader:
    """Walks the lines, each expected in turn; the first that does not fit raises."""

    def __init__(self, path: str, lines: List[str]) -> None:
        self.path = path
        self.lines = lines
        self.i = 0
        self.ending: Optional[Ending] = None

    def fail(self, expected: str) -> ProtocolError:
        if self.i >= len(self.lines):
            return ProtocolError(self.path, len(self.lines), "the file ends where %s should "
                                 "follow" % expected)
        return ProtocolError(self.path, self.i + 1, "expected %s, found" % expected,
                             self.lines[self.i])

    def ended(self) -> bool:
        """True when the run's record ends here: end of file, or the closing line of a
        stopped or interrupted run."""
        if self.ending is not None:
            return True
        if self.i >= len(self.lines):
            self.ending = Ending(End.CUT_SHORT)
            return True
        if self.lines[self.i] != "" or self.i + 1 >= len(self.lines):
            return False
        last = self.lines[self.i + 1]
        stopped = _STOPPED.fullmatch(last)
        interrupted = _INTERRUPTED.fullmatch(last)
        if not stopped and not interrupted:
            return False
        if self.i + 2 < len(self.lines):
            self.i += 2
            raise ProtocolError(self.path, self.i + 1, "nothing may follow the line that "
                                "ends the run, found", self.lines[self.i])
        if stopped:
            self.ending = Ending(End.STOPPED, label=stopped.group(1),
                                 status_text=stopped.group(2), io_text=stopped.group(3))
        elif interrupted:
            self.ending = Ending(End.INTERRUPTED, signal=interrupted.group(1))
        self.i = len(self.lines)
        return True

    def match(self, pattern: "re.Pattern[str]", expected: str) -> "re.Match[str]":
        found = pattern.fullmatch(self.lines[self.i]) if self.i < len(self.lines) else None
        if not found:
            raise self.fail(expected)
        self.i += 1
        return found

    def literal(self, text: str) -> None:
        if self.i >= len(self.lines) or self.lines[self.i] != text:
            raise self.fail(repr(text) if text else "an empty line")
        self.i += 1


@dataclass
class _Fields:
    """What the items have read so far."""

    product_number: Optional[int] = None
    product_id: Optional[str] = None
    firmware_version: Optional[Version] = None
    firmware_date: Optional[str] = None
    capability: Optional[Capability] = None
    uptime_before: Optional[Uptime] = None
    housekeeping: Optional[HousekeepingStatistics] = None
    interlock_closed: Optional[bool] = None
    set_amplitude: Optional[float] = None
    steps: List[Step] = field(default_factory=list)
    testing_finished: bool = False
    uptime_after: Optional[Uptime] = None


#: One item of the layout: reads its lines into the fields. It returns the items that
#: follow when they are not the rest of the table (an open interlock skips the sweep).
Item = Callable[[_Reader, _Fields], Optional[Sequence["Item"]]]


def _uptime(r: _Reader) -> Uptime:
    r.literal("")
    h, mi, s, hundredths = (int(g) for g in
                            r.match(_UPTIME, "'Device uptime: H:MM:SS.hh sec.'").groups())
    return Uptime(h * 3600 + mi * 60 + s, hundredths * 10)


def _blank(r: _Reader, f: _Fields) -> None:
    r.literal("")


def _product_number(r: _Reader, f: _Fields) -> None:
    f.product_number = int(r.match(_prefixed("Product number: ", r"(-?\d+)"),
                                   "'Product number: N'").group(1))


def _product_id(r: _Reader, f: _Fields) -> None:
    f.product_id = r.match(_prefixed("Product identification: "),
                           "'Product identification: ...'").group(1)


def _firmware_version(r: _Reader, f: _Fields) -> None:
    m = r.match(_prefixed("Firmware version: ", r"(\d+)\.(\d\d+)"), "'Firmware version: N.NN'")
    f.firmware_version = Version((int(m.group(1)) << 8) | int(m.group(2)))


def _firmware_date(r: _Reader, f: _Fields) -> None:
    f.firmware_date = r.match(_prefixed("Firmware date: "), "'Firmware date: ...'").group(1)


def _capability(r: _Reader, f: _Fields) -> None:
    r.literal("")
    r.literal("Hardware capabilities:")
    low, high, supply = (
        float(r.match(_prefixed("\t%s: " % name, r"(-?\d+(?:\.\d+)?)V"),
                      "'\\t%s: NV'" % name).group(1))
        for name in ("Minimum amplitude", "Maximum amplitude", "Maximum supply voltage"))
    f.capability = Capability(low, high, supply)


def _uptime_before(r: _Reader, f: _Fields) -> None:
    f.uptime_before = _uptime(r)


def _housekeeping(r: _Reader, f: _Fields) -> None:
    r.literal("")
    r.literal("Housekeeping data:")
    rail_12v, rail_5v, rail_3v, cpu = (
        _statistic(r.match(pattern, "the %s housekeeping field" % name).groups())
        for name, pattern in _RAILS)
    f.housekeeping = HousekeepingStatistics(rail_12v, rail_5v, rail_3v, cpu)


def _interlock(r: _Reader, f: _Fields) -> Optional[Sequence[Item]]:
    r.literal("")
    state = r.match(_INTERLOCK, "'Interlock is closed' or 'Interlock is open'").group(1)
    f.interlock_closed = state == "closed"
    return None if f.interlock_closed else _INTERLOCK_OPEN


def _sweep_skipped(r: _Reader, f: _Fields) -> None:
    r.literal("")
    r.literal("Interlock is open, amplitude test skipped!")


def _set_amplitude(r: _Reader, f: _Fields) -> None:
    r.literal("")
    f.set_amplitude = float(r.match(_prefixed("Set RF amplitude: ", _NUMBER + "V"),
                                    "'Set RF amplitude: N.NV'").group(1))


def _sweep(r: _Reader, f: _Fields) -> None:
    """The header, one row per step, "Testing finished"; the run may end between rows."""
    r.literal("")
    r.literal("Testing RF amplitude:")
    r.literal(HEADER_LINE)
    while not r.ended():
        if r.lines[r.i] == "Testing finished":
            r.i += 1
            f.testing_finished = True
            return
        groups = r.match(_ROW, "a step row or 'Testing finished'").groups()
        f.steps.append(_step(groups, r.i))


def _step(groups: Sequence[str], line: int) -> Step:
    a1, a2, drain, frequency, rf_heatsink, coil, voltage, current, supply_heatsink = (
        _statistic(groups[1 + 4 * c:5 + 4 * c], factor)
        for c, (_, _, factor) in enumerate(_COLUMNS))
    return Step(float(groups[0]), a1, a2, drain, frequency, rf_heatsink, coil, voltage, current,
                supply_heatsink, line=line)


def _uptime_after(r: _Reader, f: _Fields) -> None:
    f.uptime_after = _uptime(r)


def _finished(kind: End) -> Item:
    """The last item: "Test protocol finished", and nothing after it."""

    def item(r: _Reader, f: _Fields) -> None:
        r.literal("")
        r.literal("Test protocol finished")
        if r.i < len(r.lines):
            raise ProtocolError(r.path, r.i + 1, "nothing may follow 'Test protocol "
                                                 "finished', found", r.lines[r.i])
        r.ending = Ending(kind)

    return item


#: The file after its first line, in order (Ombrel's test protocol layout).
_LAYOUT: Tuple[Item, ...] = (
    _blank, _product_number, _product_id, _firmware_version, _firmware_date, _capability,
    _uptime_before, _housekeeping, _interlock, _set_amplitude, _sweep, _uptime_after,
    _finished(End.COMPLETED),
)
_INTERLOCK_OPEN: Tuple[Item, ...] = (_sweep_skipped, _finished(End.INTERLOCK_OPEN))


def _parse_lines(path: str, lines: List[str]) -> Protocol:
    r = _Reader(path, lines)
    created_text = r.match(_prefixed("Test protocol created at "),
                           "'Test protocol created at ...' (not a test protocol?)").group(1)
    try:
        created: Optional[datetime] = datetime.strptime(created_text, _STAMP_FORMAT)
    except ValueError:
        created = None
    f = _Fields()
    items: Sequence[Item] = _LAYOUT
    while items and not r.ended():
        follow = items[0](r, f)
        items = items[1:] if follow is None else follow
    assert r.ending is not None
    return Protocol(path=path, created_text=created_text, created=created,
                    product_number=f.product_number, product_id=f.product_id,
                    firmware_version=f.firmware_version, firmware_date=f.firmware_date,
                    capability=f.capability, uptime_before=f.uptime_before,
                    housekeeping=f.housekeeping, interlock_closed=f.interlock_closed,
                    set_amplitude=f.set_amplitude, steps=tuple(f.steps),
                    testing_finished=f.testing_finished, uptime_after=f.uptime_after,
                    ending=r.ending)


# --- The file as a whole: encodings, a cut last line -------------------------------------

def _check_binary(data: bytes, path: str) -> None:
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or b"\0" in data:
        raise ProtocolError(path, 1, "not a protocol file: binary or UTF-16 data, while "
                                     "protocols are Windows-1252 text")


def _looks_utf8(data: bytes) -> bool:
    # Ombrel's plus-minus and degree signs as a converted file has them.
    return data.startswith(b"\xef\xbb\xbf") or b"\xc2\xb1" in data or b"\xc2\xb0" in data


def _decode_lines(raw: List[bytes]) -> Tuple[List[str], int]:
    """The lines as text, and the number of the first line that is not Windows-1252
    (0 when all are); such a line is kept with replacement characters."""
    lines: List[str] = []
    first_bad = 0
    for number, line in enumerate(raw, 1):
        try:
            lines.append(line.decode("cp1252"))
        except UnicodeDecodeError:
            lines.append(line.decode("cp1252", "replace"))
            first_bad = first_bad or number
    return lines, first_bad


def _encoding_error(path: str, raw: List[bytes], number: int) -> ProtocolError:
    line = raw[number - 1]
    bad = next(byte for byte in line if _not_cp1252(byte))
    return ProtocolError(path, number, "byte 0x%02X is not Windows-1252 text" % bad,
                         line.decode("cp1252", "replace"))


def _not_cp1252(byte: int) -> bool:
    try:
        bytes([byte]).decode("cp1252")
    except UnicodeDecodeError:
        return True
    return False


def parse_protocol(data: bytes, path: str = "<protocol>") -> Protocol:
    """Parses the bytes of a protocol file; see read_protocol()."""
    _check_binary(data, path)
    if not data:
        raise ProtocolError(path, 0, "empty file, not a test protocol")
    raw = data.replace(b"\r\n", b"\n").split(b"\n")  # text mode on Windows writes CR LF
    lines, first_bad = _decode_lines(raw)
    # A last line without its line end: the file was cut off inside it. Lines before
    # it that do not fit are named first all the same.
    cut = len(lines) if lines[-1] != "" else 0
    partial = lines.pop()
    problem: Optional[ProtocolError] = None
    protocol: Optional[Protocol] = None
    try:
        protocol = _parse_lines(path, lines)
    except ProtocolError as error:
        problem = error
    if first_bad and (problem is None or first_bad <= problem.line):
        raise _encoding_error(path, raw, first_bad)
    if cut and (problem is None or problem.line >= cut):
        raise ProtocolError(path, cut, "the last line has no line end: the file is cut off "
                                       "inside it", partial)
    if problem is not None:
        if _looks_utf8(data):
            problem = ProtocolError(path, problem.line, problem.problem + " (the file looks "
                                    "like UTF-8, while protocol files are Windows-1252: was it "
                                    "converted?)", problem.text)
        raise problem
    assert protocol is not None
    return protocol


def read_protocol(path: PathLike) -> Protocol:
    """Reads and parses an Ombrel test protocol file (Windows-1252).

    Raises ProtocolError naming the first line that does not fit, and OSError when
    the file cannot be read.
    """
    name = os.fspath(path)
    with open(name, "rb") as f:
        data = f.read()
    return parse_protocol(data, name)
