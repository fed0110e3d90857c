"""The station's DEVICE arguments: COM numbers, ports by name (which Ombrel opens with
--port, nothing set in its environment) and product:N, found by probing every port."""

from __future__ import annotations

from pathlib import Path

import pytest

import telvar
from telvar import discovery
from telvar.station.ombrel import DevicePort, OmbrelRun, find_products, parse_devices
from telvar.testing import quenta_sim


def test_every_kind_of_device_name() -> None:
    ports = parse_devices(["3", "COM4", "/dev/ttyUSB0", "rfc2217://lab-pi:2217", "product:334380"])
    assert ports == [DevicePort("3", 3, None), DevicePort("COM4", 4, None),
                     DevicePort("/dev/ttyUSB0", 101, "/dev/ttyUSB0"),
                     DevicePort("rfc2217://lab-pi:2217", 102, "rfc2217://lab-pi:2217"),
                     DevicePort("product:334380", 103, None, 334380)]
    assert [p.label for p in ports] == ["COM3", "COM4", "ttyUSB0", "rfc2217-lab-pi-2217",
                                        "product-334380"]
    for wrong in (["tcp://lab-pi:2217"], ["product:"], ["product:many"], ["3", "COM3"],
                  ["product:334380", "product:0x51A2C"]):
        with pytest.raises(ValueError):
            parse_devices(wrong)


def test_ombrel_opens_a_named_port_with_its_name(tmp_path: Path) -> None:
    named = OmbrelRun("ombrel", DevicePort("/dev/ttyUSB0", 101, "/dev/ttyUSB0"),
                      tmp_path / "p.txt", ["100", "200", "100", "5"], tmp_path / "console.txt")
    assert named.command[:5] == ["ombrel", "--port", "/dev/ttyUSB0", "-x", str(tmp_path / "p.txt")]
    numbered = OmbrelRun("ombrel", DevicePort("3", 3, None), tmp_path / "p.txt", [],
                         tmp_path / "console.txt")
    assert numbered.command[:3] == ["ombrel", "3", "-x"]


def test_product_numbers_are_found_where_the_units_are(monkeypatch) -> None:
    with quenta_sim(options=["--product-number", "4711"]) as unit, \
            quenta_sim(options=["--product-number", "4712"]) as other:
        # This machine's ports are those the test says: the two simulators.
        monkeypatch.setattr(discovery, "local_ports", lambda: [
            telvar.PortInfo(name=other, kind=telvar.PortKind.NETWORK),
            telvar.PortInfo(name=unit, kind=telvar.PortKind.NETWORK)])
        monkeypatch.setattr(discovery, "network_ports", lambda wait: [])
        resolved = find_products(parse_devices(["product:4711", "3"]))
        assert resolved == [DevicePort("product:4711", 101, unit, 4711), DevicePort("3", 3, None)]
        assert resolved[0].display == "product:4711 at %s" % unit
        with pytest.raises(ValueError, match="product:99: no device reports it .*product number 4712"):
            find_products(parse_devices(["product:99"]))
        # The unit named twice, by its port and by its number.
        with pytest.raises(ValueError, match="the same device"):
            find_products(parse_devices([unit, "product:4711"]))
