"""Ombrel's test protocols: parse the protocol file, read its samples, write a tidy CSV
of the steps and plot them.

    from telvar.protocol import read_protocol
    protocol = read_protocol("run.txt")
    for step in protocol.steps:
        print(step.amplitude, step.amplitude1.mean, step.amplitude1.deviation)

Command line:
    python -m telvar.protocol FILE [--csv OUT.csv] [--plot OUT.png] [--samples FILE.samples.csv]

A protocol file is Windows-1252 text. Every value comes out in SI units: volts,
amperes, hertz and degrees Celsius (the file's millivolt, kilohertz and millikelvin
spreads are converted). A file that is not a protocol raises ProtocolError, which
names the first line that does not fit.
"""

from __future__ import annotations

import argparse
import csv
import enum
import io
import os
import re
import sys
from dataclasses import dataclass
from datetime import datetime
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from .device import Capability, Uptime, Version

PathLike = Union[str, "os.PathLike[str]"]

#: Size of the figure plot() writes, in pixels (width, height).
FIGURE_SIZE_PX = (1200, 1000)
_DPI = 100


class ProtocolError(ValueError):
    """The file is not a test protocol (or not a samples file) as Ombrel writes it.

    Attributes: path, line (1-based number of the first line that does not fit, 0 for
    the file as a whole), text (that line).
    """

    def __init__(self, path: str, line: int, problem: str, text: str = "") -> None:
        self.path = path
        self.line = line
        self.text = text
        self.problem = problem
        where = "%s:%d" % (path, line) if line else path
        message = "%s: %s" % (where, problem)
        if text:
            message += ": %r" % (text if len(text) <= 120 else text[:117] + "...")
        super().__init__(message)


# --- Records ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Statistic:
    """Statistics of one quantity over a step, all four in the quantity's SI unit:
    mean, standard deviation, maximum above the mean and minimum below it."""

    mean: float
    deviation: float
    above: float
    below: float


@dataclass(frozen=True)
class HousekeepingStatistics:
    """Ten housekeeping readings: rails in V, CPU temperature in degrees Celsius."""

    rail_12v: Statistic
    rail_5v: Statistic
    rail_3v: Statistic
    cpu_temperature: Statistic


#: The step quantities in the file's column order, with their SI units.
STEP_QUANTITIES: Tuple[Tuple[str, str], ...] = (
    ("amplitude1", "V"), ("amplitude2", "V"), ("drain_voltage", "V"), ("frequency", "Hz"),
    ("rf_heatsink_temperature", "degC"), ("coil_temperature", "degC"),
    ("supply_voltage", "V"), ("supply_current", "A"), ("supply_heatsink_temperature", "degC"),
)


@dataclass(frozen=True)
class Step:
    """One row of the amplitude sweep: the amplitude the device confirmed (V) and the
    statistics of the nine quantities (V, V, V, Hz, degC, degC, V, A, degC)."""

    amplitude: float
    amplitude1: Statistic
    amplitude2: Statistic
    drain_voltage: Statistic
    frequency: Statistic
    rf_heatsink_temperature: Statistic
    coil_temperature: Statistic
    supply_voltage: Statistic
    supply_current: Statistic
    supply_heatsink_temperature: Statistic
    line: int  # where the row is in the file


class End(enum.Enum):
    """How the run ended, as far as the file tells."""

    COMPLETED = "completed"            # "Test protocol finished" after the sweep
    INTERLOCK_OPEN = "interlock open"  # finished without a sweep
    STOPPED = "stopped"                # a failed library call, named in the last line
    INTERRUPTED = "interrupted"        # a signal, named in the last line
    CUT_SHORT = "cut short"            # the file just ends (Ombrel killed, or an older one)


@dataclass(frozen=True)
class Ending:
    """How the run ended; label, status_text and io_text for STOPPED, signal for
    INTERRUPTED."""

    kind: End
    label: str = ""
    status_text: str = ""
    io_text: str = ""
    signal: str = ""


@dataclass(frozen=True)
class Protocol:
    """A test protocol. Fields the file does not reach (a run that ended early) are None."""

    path: str
    created_text: str
    created: Optional[datetime]
    product_number: Optional[int]
    product_id: Optional[str]
    firmware_version: Optional[Version]
    firmware_date: Optional[str]
    capability: Optional[Capability]
    uptime_before: Optional[Uptime]
    housekeeping: Optional[HousekeepingStatistics]
    interlock_closed: Optional[bool]
    set_amplitude: Optional[float]
    steps: Tuple[Step, ...]
    testing_finished: bool
    uptime_after: Optional[Uptime]
    ending: Ending

    @property
    def complete(self) -> bool:
        return self.ending.kind in (End.COMPLETED, End.INTERLOCK_OPEN)


@dataclass(frozen=True)
class Sample:
    """One row of FILE.samples.csv."""

    time_ms: int
    step: int
    target: float
    amplitude: float
    counted: bool
    amplitude1: float
    amplitude2: float
    drain_voltage: float
    frequency: int
    rf_heatsink_temperature: float
    coil_temperature: float
    supply_voltage: float
    supply_current: float
    supply_heatsink_temperature: float


#: The samples file's header, column by column.
SAMPLES_COLUMNS = ("time_ms", "step", "target_V", "amplitude_V", "counted", "amplitude1_V",
                   "amplitude2_V", "drain_V", "frequency_Hz", "rf_heatsink_degC", "coil_degC",
                   "supply_V", "supply_A", "supply_heatsink_degC")


def samples_path(protocol_path: PathLike) -> str:
    """Where Ombrel writes the samples of the protocol file protocol_path."""
    return os.fspath(protocol_path) + ".samples.csv"


# --- Parsing ---------------------------------------------------------------------------

_NUMBER = r"([-+]?\d+\.\d+)"
_STAMP_FORMAT = "%a, %m/%d/%Y, %H:%M:%S"


def _field(unit: str, milli: str) -> str:
    return (_NUMBER + re.escape(unit) + " \u00b1 " + _NUMBER + milli + r" \(\+" + _NUMBER + milli
            + ", -" + _NUMBER + milli + r"\)")


# (unit of the mean, unit of the spreads, factor from the mean's unit to SI)
_COLUMNS = [("V", "mV", 1.0)] * 3 + [("MHz", "kHz", 1e6)] + [("\u00b0C", "mK", 1.0)] * 2 + \
           [("V", "mV", 1.0), ("A", "mA", 1.0), ("\u00b0C", "mK", 1.0)]
_ROW = re.compile(_NUMBER + "V" + "".join("\t" + _field(u, m) for u, m, _ in _COLUMNS))
_RAIL = {
    "12V": re.compile("\t12V: " + _field("V", "mV")),
    "5V": re.compile("\t5V:  " + _field("V", "mV")),
    "3V": re.compile("\t3V:  " + _field("V", "mV")),
    "CPU": re.compile("\tCPU: " + _field("\u00b0C", "mK")),
}
_UPTIME = re.compile(r"Device uptime: (\d+):(\d\d):(\d\d)\.(\d\d) sec\.")
_STOPPED = re.compile(r"Test protocol stopped: Error at (.*?): (.*), I/O Error Message: (.*)")
_INTERRUPTED = re.compile(r"Test protocol interrupted: (\S.*)")
HEADER_LINE = ("Amplitude\tAmplitude 1\tAmplitude 2\tDrain Voltage\tFrequency\tHeatsink "
               "Temperature\tCoil Temperature\tVoltage\tCurrent\tHeatsink Temperature")


def _statistic(groups: Sequence[str], factor: float = 1.0) -> Statistic:
    # Spreads are in thousandths of the mean's unit.
    mean, deviation, above, below = (float(g) for g in groups)
    return Statistic(mean * factor, deviation * factor / 1000.0, above * factor / 1000.0,
                     below * factor / 1000.0)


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
        else:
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


def _prefixed(prefix: str, rest: str = "(.*)") -> "re.Pattern[str]":
    return re.compile(re.escape(prefix) + rest)


def _uptime(m: "re.Match[str]") -> Uptime:
    h, mi, s, hundredths = (int(g) for g in m.groups())
    return Uptime(h * 3600 + mi * 60 + s, hundredths * 10)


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


def _encoding_error(path: str, raw: List[bytes], number: int) -> ProtocolError:
    line = raw[number - 1]
    for byte in line:
        try:
            bytes([byte]).decode("cp1252")
        except UnicodeDecodeError:
            break
    return ProtocolError(path, number, "byte 0x%02X is not Windows-1252 text" % byte,
                         line.decode("cp1252", "replace"))


def _parse_lines(path: str, lines: List[str]) -> Protocol:
    r = _Reader(path, lines)
    v: Dict[str, object] = dict(product_number=None, product_id=None, firmware_version=None,
                                firmware_date=None, capability=None, uptime_before=None,
                                housekeeping=None, interlock_closed=None, set_amplitude=None,
                                testing_finished=False, uptime_after=None)
    steps: List[Step] = []

    created_text = r.match(_prefixed("Test protocol created at "),
                           "'Test protocol created at ...' (not a test protocol?)").group(1)
    try:
        created: Optional[datetime] = datetime.strptime(created_text, _STAMP_FORMAT)
    except ValueError:
        created = None

    def body() -> None:
        if r.ended():
            return
        r.literal("")
        if r.ended():
            return
        v["product_number"] = int(r.match(_prefixed("Product number: ", r"(-?\d+)"),
                                          "'Product number: N'").group(1))
        if r.ended():
            return
        v["product_id"] = r.match(_prefixed("Product identification: "),
                                  "'Product identification: ...'").group(1)
        if r.ended():
            return
        m = r.match(_prefixed("Firmware version: ", r"(\d+)\.(\d\d+)"),
                    "'Firmware version: N.NN'")
        v["firmware_version"] = Version((int(m.group(1)) << 8) | int(m.group(2)))
        if r.ended():
            return
        v["firmware_date"] = r.match(_prefixed("Firmware date: "), "'Firmware date: ...'").group(1)
        if r.ended():
            return
        r.literal("")
        r.literal("Hardware capabilities:")
        numbers = []
        for name in ("Minimum amplitude", "Maximum amplitude", "Maximum supply voltage"):
            numbers.append(float(r.match(_prefixed("\t%s: " % name, r"(-?\d+(?:\.\d+)?)V"),
                                         "'\\t%s: NV'" % name).group(1)))
        v["capability"] = Capability(*numbers)
        if r.ended():
            return
        r.literal("")
        v["uptime_before"] = _uptime(r.match(_UPTIME, "'Device uptime: H:MM:SS.hh sec.'"))
        if r.ended():
            return
        r.literal("")
        r.literal("Housekeeping data:")
        rails = [_statistic(r.match(p, "the %s housekeeping field" % k).groups())
                 for k, p in _RAIL.items()]
        v["housekeeping"] = HousekeepingStatistics(*rails)
        if r.ended():
            return
        r.literal("")
        state = r.match(re.compile("Interlock is (closed|open)"),
                        "'Interlock is closed' or 'Interlock is open'").group(1)
        v["interlock_closed"] = state == "closed"
        if r.ended():
            return
        if state == "open":
            r.literal("")
            r.literal("Interlock is open, amplitude test skipped!")
            finish(End.INTERLOCK_OPEN)
            return
        r.literal("")
        v["set_amplitude"] = float(r.match(_prefixed("Set RF amplitude: ", _NUMBER + "V"),
                                           "'Set RF amplitude: N.NV'").group(1))
        if r.ended():
            return
        r.literal("")
        r.literal("Testing RF amplitude:")
        r.literal(HEADER_LINE)
        while True:
            if r.ended():
                return
            line = r.lines[r.i]
            if line == "Testing finished":
                r.i += 1
                break
            m = _ROW.fullmatch(line)
            if not m:
                raise r.fail("a step row or 'Testing finished'")
            groups = m.groups()
            statistics = [_statistic(groups[1 + 4 * c:5 + 4 * c], _COLUMNS[c][2])
                          for c in range(len(_COLUMNS))]
            steps.append(Step(float(groups[0]), *statistics, line=r.i + 1))
            r.i += 1
        v["testing_finished"] = True
        if r.ended():
            return
        r.literal("")
        v["uptime_after"] = _uptime(r.match(_UPTIME, "'Device uptime: H:MM:SS.hh sec.'"))
        finish(End.COMPLETED)

    def finish(kind: End) -> None:
        if r.ended():
            return
        r.literal("")
        r.literal("Test protocol finished")
        if r.i < len(r.lines):
            raise ProtocolError(path, r.i + 1, "nothing may follow 'Test protocol finished', "
                                               "found", r.lines[r.i])
        r.ending = Ending(kind)

    body()
    assert r.ending is not None
    return Protocol(path=path, created_text=created_text, created=created, steps=tuple(steps),
                    ending=r.ending, **v)  # type: ignore[arg-type]


def read_protocol(path: PathLike) -> Protocol:
    """Reads and parses an Ombrel test protocol file (Windows-1252).

    Raises ProtocolError naming the first line that does not fit, and OSError when
    the file cannot be read.
    """
    name = os.fspath(path)
    with open(name, "rb") as f:
        data = f.read()
    return parse_protocol(data, name)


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
                            "not UTF-8 text, so not a samples file")
    if text and not text.endswith("\n"):
        raise ProtocolError(name, text.count("\n") + 1, "the last line has no line end: the "
                            "file is cut off inside it", text.rsplit("\n", 1)[-1])
    lines = text.splitlines()
    if not lines or tuple(lines[0].split(",")) != SAMPLES_COLUMNS:
        raise ProtocolError(name, 1, "expected the samples header '%s', found"
                            % ",".join(SAMPLES_COLUMNS), lines[0] if lines else "")
    converters: List[Callable[[str], object]] = [
        int, int, float, float, lambda t: {"0": False, "1": True}[t]] + [float] * 3 + [int] + \
        [float] * 5
    samples = []
    for number, line in enumerate(lines[1:], 2):
        cells = line.split(",")
        try:
            if len(cells) != len(converters):
                raise ValueError
            samples.append(Sample(*(c(t) for c, t in zip(converters, cells))))
        except (ValueError, KeyError):
            raise ProtocolError(name, number, "expected %d numbers as the header says, found"
                                % len(converters), line) from None
    return samples


# --- Tidy CSV --------------------------------------------------------------------------

def steps_csv_header() -> List[str]:
    header = ["step", "line", "amplitude_V"]
    for quantity, unit in STEP_QUANTITIES:
        for part in ("mean", "sd", "above", "below"):
            header.append("%s_%s_%s" % (quantity, part, unit))
    return header


def write_steps_csv(protocol: Protocol, out: PathLike) -> None:
    """Writes the steps as a tidy CSV (UTF-8, one row per step, SI units)."""
    with open(os.fspath(out), "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(steps_csv_header())
        for number, step in enumerate(protocol.steps, 1):
            row: List[object] = [number, step.line, "%.10g" % step.amplitude]
            for quantity, _ in STEP_QUANTITIES:
                s: Statistic = getattr(step, quantity)
                row += ["%.10g" % x for x in (s.mean, s.deviation, s.above, s.below)]
            writer.writerow(row)


# --- Plot ------------------------------------------------------------------------------

class PlotError(RuntimeError):
    """The figure cannot be drawn (matplotlib missing)."""


def plot(protocol: Protocol, out: PathLike, samples: Optional[Sequence[Sample]] = None) -> None:
    """Draws the protocol into a PNG of FIGURE_SIZE_PX pixels (no display needed).

    Panels: amplitudes 1 and 2 against the set amplitude with standard-deviation error
    bars and the ideal line; supply voltage and current against the set amplitude;
    the three temperatures over time from the samples when given, else per step.
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise PlotError("plotting needs matplotlib (Debian: apt install python3-matplotlib; "
                        "pip: pip install matplotlib): %s" % error) from None

    width, height = FIGURE_SIZE_PX
    figure = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    title = "Test protocol %s" % os.path.basename(protocol.path)
    if protocol.product_id:
        title += " - %s" % protocol.product_id
    if protocol.ending.kind not in (End.COMPLETED, End.INTERLOCK_OPEN):
        title += " (%s)" % protocol.ending.kind.value
    figure.suptitle(title)
    amplitude_axes = figure.add_subplot(2, 2, 1)
    supply_axes = figure.add_subplot(2, 2, 2)
    temperature_axes = figure.add_subplot(2, 1, 2)

    steps = protocol.steps
    x = [s.amplitude for s in steps]
    for name, label in (("amplitude1", "Amplitude 1"), ("amplitude2", "Amplitude 2")):
        amplitude_axes.errorbar(x, [getattr(s, name).mean for s in steps],
                                yerr=[getattr(s, name).deviation for s in steps], fmt="o",
                                capsize=3, label=label)
    if x:
        low, high = min(x + [0.0]), max(x)
        amplitude_axes.plot([low, high], [low, high], "k--", linewidth=1, label="ideal")
    amplitude_axes.set_xlabel("Set amplitude (V)")
    amplitude_axes.set_ylabel("Measured amplitude (V)")
    amplitude_axes.set_title("RF amplitude")
    amplitude_axes.grid(True, alpha=0.3)
    amplitude_axes.legend(loc="upper left")

    supply_axes.errorbar(x, [s.supply_voltage.mean for s in steps],
                         yerr=[s.supply_voltage.deviation for s in steps], fmt="o-", capsize=3,
                         color="tab:blue", label="Voltage")
    supply_axes.set_xlabel("Set amplitude (V)")
    supply_axes.set_ylabel("Supply voltage (V)", color="tab:blue")
    current_axes = supply_axes.twinx()
    current_axes.errorbar(x, [s.supply_current.mean for s in steps],
                          yerr=[s.supply_current.deviation for s in steps], fmt="s-",
                          capsize=3, color="tab:red", label="Current")
    current_axes.set_ylabel("Supply current (A)", color="tab:red")
    supply_axes.set_title("Power supply")
    supply_axes.grid(True, alpha=0.3)

    names = (("rf_heatsink_temperature", "RF heatsink"), ("coil_temperature", "Coil"),
             ("supply_heatsink_temperature", "PSU heatsink"))
    if samples:
        start = samples[0].time_ms
        t = [(s.time_ms - start) / 1000.0 for s in samples]
        for name, label in names:
            temperature_axes.plot(t, [getattr(s, name) for s in samples], label=label)
        temperature_axes.set_xlabel("Time since the first sample (s)")
    else:
        numbers = list(range(1, len(steps) + 1))
        for name, label in names:
            temperature_axes.errorbar(numbers, [getattr(s, name).mean for s in steps],
                                      yerr=[getattr(s, name).deviation for s in steps],
                                      fmt="o-", capsize=3, label=label)
        temperature_axes.set_xlabel("Step (no samples file: means per step)")
    temperature_axes.set_ylabel("Temperature (\u00b0C)")
    temperature_axes.set_title("Temperatures")
    temperature_axes.grid(True, alpha=0.3)
    if steps or samples:
        temperature_axes.legend(loc="best")
    figure.tight_layout()
    figure.savefig(os.fspath(out), dpi=_DPI, format="png")


# --- Command line ----------------------------------------------------------------------

def _summary(protocol: Protocol) -> str:
    out = io.StringIO()
    print("Protocol: %s" % protocol.path, file=out)
    print("Created: %s" % protocol.created_text, file=out)
    if protocol.product_id is not None:
        print("Device: %s, product number %s, firmware %s (%s)"
              % (protocol.product_id, protocol.product_number, protocol.firmware_version,
                 protocol.firmware_date), file=out)
    if protocol.interlock_closed is not None:
        print("Interlock: %s" % ("closed" if protocol.interlock_closed else "open"), file=out)
    print("Steps: %d" % len(protocol.steps), file=out)
    e = protocol.ending
    detail = ""
    if e.kind is End.STOPPED:
        detail = ": error at %s: %s, I/O: %s" % (e.label, e.status_text, e.io_text)
    elif e.kind is End.INTERRUPTED:
        detail = ": %s" % e.signal
    print("Ended: %s%s" % (e.kind.value, detail), file=out)
    return out.getvalue()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m telvar.protocol",
        description="Reads an Ombrel test protocol; writes its steps as CSV and plots it.")
    parser.add_argument("file", help="the protocol file")
    parser.add_argument("--csv", metavar="OUT.csv", help="write the steps as a tidy CSV")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the protocol into a PNG")
    parser.add_argument("--samples", metavar="FILE.samples.csv",
                        help="samples for the temperature plot (default: FILE.samples.csv "
                             "when it exists)")
    options = parser.parse_args(argv)
    try:
        protocol = read_protocol(options.file)
        if options.csv:
            write_steps_csv(protocol, options.csv)
        if options.plot:
            samples_file = options.samples or samples_path(options.file)
            samples = None
            if options.samples or os.path.exists(samples_file):
                samples = read_samples(samples_file)
            plot(protocol, options.plot, samples)
        sys.stdout.write(_summary(protocol))
    except (ProtocolError, PlotError, OSError) as error:
        print("telvar.protocol: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
