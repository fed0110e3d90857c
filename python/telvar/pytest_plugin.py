"""pytest plugin of the telvar package (entry point pytest11 "telvar").

Fixtures:
    quenta_sim_url: a fresh quenta-sim for the test; its URL (a telvar.testing.SimulatorUrl).
    quenta_device: an open telvar.Device on that simulator.

The marker @pytest.mark.quenta_sim(**options) passes options to
telvar.testing.quenta_sim (seed, pace, interlock, fault, fault_rate, cts, verbose);
@pytest.mark.quenta_device(com=..., slot=..., trace=...) sets the Device's arguments.
"""

from __future__ import annotations

from typing import Any, Iterator

import pytest

from .device import Device
from .testing import SimulatorUrl, quenta_sim

#: COM number the fixture binds to the simulator unless the marker says otherwise; the
#: URL takes precedence over any real port of that number.
DEFAULT_COM = 3


def pytest_configure(config: Any) -> None:
    config.addinivalue_line("markers",
                            "quenta_sim(**options): options of the simulator behind "
                            "quenta_sim_url and quenta_device")
    config.addinivalue_line("markers",
                            "quenta_device(com=3, slot=0, trace=None): the quenta_device "
                            "fixture's Device arguments")


@pytest.fixture
def quenta_sim_url(request: Any) -> Iterator[SimulatorUrl]:
    marker = request.node.get_closest_marker("quenta_sim")
    options = dict(marker.kwargs) if marker else {}
    with quenta_sim(**options) as url:
        yield url


@pytest.fixture
def quenta_device(request: Any, quenta_sim_url: SimulatorUrl) -> Iterator[Device]:
    marker = request.node.get_closest_marker("quenta_device")
    options = dict(marker.kwargs) if marker else {}
    options.setdefault("com", DEFAULT_COM)
    with Device(url=quenta_sim_url, **options) as device:
        yield device
