"""Drawing a protocol into a PNG with matplotlib's Agg backend (no display needed)."""

from __future__ import annotations

import os
from typing import Optional, Sequence

from .records import End, PathLike, Protocol, Sample

#: Size of the figure plot() writes, in pixels (width, height).
FIGURE_SIZE_PX = (1200, 1000)
_DPI = 100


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
