"""The records a protocol file and its samples file are read into."""

from __future__ import annotations

import enum
import os
from dataclasses import dataclass
from datetime import datetime
from typing import Optional, Tuple, Union

from ..results import Capability, Uptime, Version

PathLike = Union[str, "os.PathLike[str]"]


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
