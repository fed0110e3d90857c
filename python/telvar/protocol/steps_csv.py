"""The steps of a protocol as a tidy CSV: one row per step, SI units."""

from __future__ import annotations

import csv
import os
from typing import List

from .records import STEP_QUANTITIES, PathLike, Protocol, Statistic

_PARTS = ("mean", "sd", "above", "below")


def steps_csv_header() -> List[str]:
    return ["step", "line", "amplitude_V"] + ["%s_%s_%s" % (quantity, part, unit)
                                              for quantity, unit in STEP_QUANTITIES
                                              for part in _PARTS]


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
