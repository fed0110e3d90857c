"""pytest plugin of the telvar package (entry point pytest11 "telvar").

Fixtures:
    quenta_sim_url: a fresh quenta-sim for the test; its URL (a telvar.testing.SimulatorUrl).
    quenta_device: an open telvar.Device on that simulator.
    quenta_sim_factory: starts simulators on demand, quenta_sim_factory(**options) -> URL,
        each stopped when the test ends.

The marker @pytest.mark.quenta_sim(**options) passes options to
telvar.testing.quenta_sim (seed, pace, interlock, fault, fault_rate, cts, verbose,
options); @pytest.mark.quenta_device(com=..., slot=..., trace=...) sets the Device's
arguments.
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator

import pytest

from .device import Device
from .testing import SimulatorUrl, quenta_sim

#: COM number the fixture binds to the simulator unless the marker says otherwise; the
#: URL takes precedence over any real port of that number.
DEFAULT_COM = 3


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers",
                            "quenta_sim(**options): options of the simulator behind "
                            "quenta_sim_url and quenta_device")
    config.addinivalue_line("markers",
                            "quenta_device(com=3, slot=0, trace=None): the quenta_device "
                            "fixture's Device arguments")


@pytest.fixture
def quenta_sim_factory() -> Iterator[Callable[..., SimulatorUrl]]:
    with contextlib.ExitStack() as running:
        def start(**options: Any) -> SimulatorUrl:
            return running.enter_context(quenta_sim(**options))
        yield start


@pytest.fixture
def quenta_sim_url(request: pytest.FixtureRequest,
                   quenta_sim_factory: Callable[..., SimulatorUrl]) -> SimulatorUrl:
    marker = request.node.get_closest_marker("quenta_sim")
    return quenta_sim_factory(**(marker.kwargs if marker else {}))


@pytest.fixture
def quenta_device(request: pytest.FixtureRequest,
                  quenta_sim_url: SimulatorUrl) -> Iterator[Device]:
    marker = request.node.get_closest_marker("quenta_device")
    options = dict(marker.kwargs) if marker else {}
    options.setdefault("com", DEFAULT_COM)
    with Device(url=quenta_sim_url, **options) as device:
        yield device
