"""What the operator sees while a rack runs: a live table per device on a terminal
(Debian's python3-rich), plain lines when the output is a file or a pipe."""

from __future__ import annotations

import os
import sys
import threading
from typing import Any, Dict, List, Optional, TextIO, Tuple

from .runner import DeviceState

_STYLES = {"PASS": "green", "MARGINAL": "yellow", "FAIL": "bold red", "ERROR": "magenta",
           "ABORTED": "blue"}


def _step_text(s: DeviceState) -> str:
    if s.step == 0:
        return "-"
    amplitude = " (%g V)" % s.amplitude if s.amplitude is not None else ""
    return "%d/%d%s" % (s.step, s.steps, amplitude)


def _latest_text(s: DeviceState) -> str:
    x = s.latest
    if x is None:
        return ""
    return "%.2f V, %.2f V, %.3f A" % (x.amplitude1, x.amplitude2, x.supply_current)


def plain_line(s: DeviceState) -> str:
    product = "" if s.product_number is None else " %d" % s.product_number
    head = "%s%s:" % (s.port, product)
    if s.verdict is not None:
        return "%s %s%s\n  report: %s" % (head, s.verdict, ": " + s.cause if s.cause else "",
                                          os.path.join(s.folder, "report.html"))
    return "%s %s, step %s, checks %d passed, %d marginal, %d failed so far" % (
        head, s.phase, _step_text(s), s.passed, s.marginal, s.failed)


class PlainView:
    """A line when a device's phase, step, outcome or verdict changes."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self._last: Dict[str, Tuple[Any, ...]] = {}
        self._lock = threading.Lock()

    def __call__(self, s: DeviceState) -> None:
        key = (s.phase, s.step, s.outcome, s.verdict, s.product_number is None)
        with self._lock:
            if self._last.get(s.run_id) == key:
                return
            self._last[s.run_id] = key
            self.out.write(plain_line(s) + "\n")
            self.out.flush()

    def __enter__(self) -> "PlainView":
        return self

    def __exit__(self, *exc: Any) -> None:
        pass


class RichView:
    """A table that redraws a few times a second."""

    def __init__(self, states: List[DeviceState], title: str) -> None:
        from rich.console import Console
        from rich.live import Live
        self._states = {s.run_id: s for s in states}
        self._order = [s.run_id for s in states]
        self._title = title
        self._lock = threading.Lock()
        self._live = Live(self._table(), console=Console(stderr=False), refresh_per_second=2,
                          auto_refresh=True, get_renderable=self._table)

    def _table(self) -> Any:
        from rich.table import Table
        table = Table(title=self._title, expand=False)
        table.add_column("Device", overflow="fold")
        for name in ("Product", "Phase", "Step", "Latest A1, A2, I", "Checks P/M/F", "Verdict"):
            table.add_column(name)
        with self._lock:
            states = [self._states[i] for i in self._order]
        for s in states:
            shown = s.verdict or s.outcome
            table.add_row(s.port, "" if s.product_number is None else str(s.product_number),
                          s.phase, _step_text(s), _latest_text(s),
                          "%d / %d / %d" % (s.passed, s.marginal, s.failed),
                          "[%s]%s[/]" % (_STYLES.get(shown, ""), shown if s.verdict else
                                         shown.lower() + " so far"))
        return table

    def __call__(self, s: DeviceState) -> None:
        with self._lock:
            self._states[s.run_id] = s

    def __enter__(self) -> "RichView":
        self._live.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._live.stop()


def make_view(states: List[DeviceState], title: str, out: Optional[TextIO] = None) -> Any:
    """RichView on a terminal with rich installed, else PlainView."""
    stream = out or sys.stdout
    if stream.isatty():
        try:
            return RichView(states, title)
        except ImportError:  # no python3-rich: plain lines do
            pass
    return PlainView(stream)
