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

By job: records (what a file is read into), parsing (the protocol file), samples
(FILE.samples.csv), steps_csv (the tidy CSV), plots (the figure), cli (the command line).
"""

from .cli import main
from .parsing import HEADER_LINE, parse_protocol, read_protocol
from .plots import FIGURE_SIZE_PX, PlotError, plot
from .records import (SAMPLES_COLUMNS, STEP_QUANTITIES, End, Ending, HousekeepingStatistics,
                      PathLike, Protocol, ProtocolError, Sample, Statistic, Step, samples_path)
from .samples import read_samples
from .steps_csv import steps_csv_header, write_steps_csv

__all__ = [
    "End", "Ending", "FIGURE_SIZE_PX", "HEADER_LINE", "HousekeepingStatistics", "PathLike",
    "PlotError", "Protocol", "ProtocolError", "SAMPLES_COLUMNS", "STEP_QUANTITIES", "Sample",
    "Statistic", "Step", "main", "parse_protocol", "plot", "read_protocol", "read_samples",
    "samples_path", "steps_csv_header", "write_steps_csv",
]
