"""The quantities a plan can check, by the names the samples file gives them, and where
each one's statistics and samples are found in telvar.protocol's records."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from ..protocol import HousekeepingStatistics, Sample, Statistic, Step


@dataclass(frozen=True)
class Quantity:
    """One measured quantity.

    name: the plan's and the samples file's name (e.g. "supply_A").
    attribute: the field of telvar.protocol's Step, Sample or HousekeepingStatistics.
    unit: its SI unit as written in sentences ("V", "A", "Hz", "degC").
    electrical: counted in the samples only after settling (temperatures always count).
    decimals: the fewest decimals a sentence shows.
    """

    name: str
    attribute: str
    unit: str
    electrical: bool
    decimals: int


#: The nine quantities of every step, in the samples file's column order.
STEP_QUANTITIES: Tuple[Quantity, ...] = (
    Quantity("amplitude1_V", "amplitude1", "V", True, 2),
    Quantity("amplitude2_V", "amplitude2", "V", True, 2),
    Quantity("drain_V", "drain_voltage", "V", True, 2),
    Quantity("frequency_Hz", "frequency", "Hz", True, 0),
    Quantity("rf_heatsink_degC", "rf_heatsink_temperature", "degC", False, 2),
    Quantity("coil_degC", "coil_temperature", "degC", False, 2),
    Quantity("supply_V", "supply_voltage", "V", True, 2),
    Quantity("supply_A", "supply_current", "A", True, 2),
    Quantity("supply_heatsink_degC", "supply_heatsink_temperature", "degC", False, 2),
)

#: The housekeeping statistics of the protocol (ten readings before the sweep).
HOUSEKEEPING_QUANTITIES: Tuple[Quantity, ...] = (
    Quantity("rail_12V", "rail_12v", "V", False, 3),
    Quantity("rail_5V", "rail_5v", "V", False, 3),
    Quantity("rail_3V", "rail_3v", "V", False, 3),
    Quantity("cpu_degC", "cpu_temperature", "degC", False, 2),
)

STEP_BY_NAME: Dict[str, Quantity] = {q.name: q for q in STEP_QUANTITIES}
HOUSEKEEPING_BY_NAME: Dict[str, Quantity] = {q.name: q for q in HOUSEKEEPING_QUANTITIES}

#: Statistics of the protocol file: each maps a Statistic to one number.
STATISTICS = ("mean", "deviation", "max", "min")
#: Every counted sample of the step, from the samples file.
EACH = "each"


def statistic_value(statistic: Statistic, kind: str) -> float:
    """mean, deviation, max (mean + above) or min (mean - below)."""
    if kind == "mean":
        return statistic.mean
    if kind == "deviation":
        return statistic.deviation
    if kind == "max":
        return statistic.mean + statistic.above
    if kind == "min":
        return statistic.mean - statistic.below
    raise ValueError("no statistic %r" % kind)


def step_statistic(step: Step, quantity: Quantity) -> Statistic:
    value: Statistic = getattr(step, quantity.attribute)
    return value


def housekeeping_statistic(housekeeping: HousekeepingStatistics,
                           quantity: Quantity) -> Statistic:
    value: Statistic = getattr(housekeeping, quantity.attribute)
    return value


def sample_value(sample: Sample, quantity: Quantity) -> Optional[float]:
    """The sample's reading, or None when it does not count for this quantity (an
    electrical reading taken before the output settled)."""
    if quantity.electrical and not sample.counted:
        return None
    return float(getattr(sample, quantity.attribute))
