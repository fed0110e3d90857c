"""Finding ports and devices: telvar.list_ports() on this machine, network serial servers
announced over mDNS, and `python -m telvar list`."""

import contextlib
import io
import os
import socket
from pathlib import Path

import pytest

import telvar
from telvar import ports as port_list
from telvar.__main__ import main as telvar_main


# --- this machine's ports ----------------------------------------------------------------

def sysfs_ports():
    """The ttys that sysfs shows with a device and, for serial-core ones, a UART."""
    listed = set()
    root = Path("/sys/class/tty")
    for tty in (root.iterdir() if root.is_dir() else []):
        if not (tty / "device").exists():
            continue
        kind = tty / "type"
        if kind.exists() and kind.read_text().strip() == "0":
            continue
        listed.add("/dev/" + tty.name)
    return listed


@pytest.mark.skipif(not Path("/sys/class/tty").is_dir(), reason="no sysfs here")
def test_this_machines_ports_as_sysfs_shows_them():
    ports = telvar.list_ports(network=False)
    assert {port.name for port in ports} == sysfs_ports()
    assert [port.name for port in ports] == [port.name for port in port_list.local_ports()]
    for port in ports:
        if (Path("/sys/class/tty") / Path(port.name).name / "type").exists():
            assert port.kind is telvar.PortKind.UART
            assert port.description.endswith("UART")
            assert port.vendor_id is None and port.usb_id == ""


def test_list_command_shows_the_ports_and_those_given():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert telvar_main(["list", "--no-network", "rfc2217://127.0.0.1:1"]) == 0
    lines = out.getvalue().splitlines()
    names = [line.split()[0] for line in lines if not line.startswith(" ")]
    assert names == [p.name for p in port_list.local_ports()] + ["rfc2217://127.0.0.1:1"]
    assert lines[-1].split() == ["rfc2217://127.0.0.1:1", "network"]


# --- mDNS ---------------------------------------------------------------------------------

@contextlib.contextmanager
def announced(name, port, properties):
    """A service announced on loopback, as ser2net announces a connection."""
    from zeroconf import IPVersion, ServiceInfo, Zeroconf
    info = ServiceInfo(port_list.MDNS_SERVICE, "%s.%s" % (name, port_list.MDNS_SERVICE),
                       addresses=[socket.inet_aton("127.0.0.1")], port=port,
                       properties=properties, server="quenta-test-%d.local." % os.getpid())
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    try:
        zc.register_service(info)
        yield
    finally:
        zc.unregister_service(info)
        zc.close()


@pytest.mark.skipif(not port_list.zeroconf_available(), reason="python3-zeroconf not installed")
def test_network_serial_servers_announced_over_mdns():
    tag = "t%d" % os.getpid()
    ser2net_usb = {"provider": "ser2net", "gensiostack": "telnet(rfc2217),tcp",
                   "devicetype": "serialusb", "idVendor": "0403", "idProduct": "6001",
                   "serial": "A10K1234", "manufacturer": "FTDI", "product": "FT232R USB UART",
                   "interface": "", "bInterfaceNumber": "00"}
    raw = {"provider": "ser2net", "gensiostack": "tcp"}
    with announced("quenta-%s" % tag, 7004, ser2net_usb), announced("raw-%s" % tag, 7005, raw):
        found = []
        for _ in range(3):  # an announcement may take a moment to settle under load
            found = [p for p in port_list.network_ports(wait=1.0) if tag in p.description]
            if found:
                break
        assert found == [telvar.PortInfo(
            name="rfc2217://127.0.0.1:7004", description="quenta-%s" % tag,
            kind=telvar.PortKind.NETWORK, vendor_id=0x0403, product_id=0x6001,
            serial_number="A10K1234", manufacturer="FTDI", product="FT232R USB UART")]


# --- opening by name, finding devices ------------------------------------------------------

class _WatchedEnvironment(dict):
    """os.environ that fails a test the moment the package sets or removes anything
    (pytest's own note of the running test aside)."""

    def __setitem__(self, key, value):
        if not key.startswith("PYTEST_"):
            raise AssertionError("the environment was changed: %s=%s" % (key, value))
        super().__setitem__(key, value)

    def __delitem__(self, key):
        if not key.startswith("PYTEST_"):
            raise AssertionError("the environment was changed: %s removed" % key)
        super().__delitem__(key)


@pytest.fixture
def environment_watched(monkeypatch):
    monkeypatch.setattr(os, "environ", _WatchedEnvironment(os.environ))


def test_device_by_port_name_never_changes_the_environment(environment_watched):
    from telvar.testing import quenta_sim
    with quenta_sim(options=["--product-number", "4711"]) as url:
        with telvar.Device(port=url, slot=3) as device:
            assert device.product_number() == 4711
            assert device.opened_port == url
        # The older form, a COM number with where it is, opens the same way.
        with telvar.Device(com=3, url=url, slot=4) as device:
            assert device.product_number() == 4711


def test_device_refuses_names_that_are_no_port():
    for arguments in ({"port": "COM3", "com": 3}, {"port": "COM3", "url": "rfc2217://x:1"},
                      {"port": ""}, {"port": "product:"}, {"port": "product:many"}):
        with pytest.raises(telvar.ArgumentError):
            telvar.Device(**arguments)
    with pytest.raises(telvar.ArgumentError) as caught:
        telvar.Device(port="tcp://lab-pi:2217").open()
    assert caught.value.code == -15 and caught.value.function == "TELVAR_OpenPort"


def test_find_devices_says_what_is_behind_each_port():
    from telvar.discovery import Outcome, find_devices
    from telvar.testing import quenta_sim
    with quenta_sim(options=["--product-number", "101"]) as first, quenta_sim(options=["--product-number", "102"]) as second, \
            quenta_sim(cts="stuck-active") as loopback_like:
        refused = "rfc2217://127.0.0.1:1"
        probes = find_devices(ports=[first, second, loopback_like, refused], network=False,
                              local=False)
    assert [p.port.name for p in probes] == [first, second, loopback_like, refused]
    assert [p.outcome for p in probes] == [Outcome.DEVICE, Outcome.DEVICE, Outcome.NO_DEVICE,
                                           Outcome.ABSENT]
    assert [p.identity.product_number for p in probes[:2]] == [101, 102]
    assert probes[0].identity.firmware_version == telvar.Version(0x0114)
    assert "loopback plug" in probes[2].reason and probes[2].status == -102
    assert probes[3].reason == "rfc2217://127.0.0.1:1: Connection refused"


def test_device_by_product_number_wherever_it_is(monkeypatch):
    from telvar import discovery
    from telvar.testing import quenta_sim
    with quenta_sim(options=["--product-number", "334380"]) as wanted, quenta_sim(options=["--product-number", "4711"]) as other:
        # This machine's ports are those the test says: the two simulators.
        monkeypatch.setattr(discovery, "local_ports", lambda: [
            telvar.PortInfo(name=other, kind=telvar.PortKind.NETWORK),
            telvar.PortInfo(name=wanted, kind=telvar.PortKind.NETWORK)])
        monkeypatch.setattr(discovery, "network_ports", lambda wait: [])
        with telvar.Device(port="product:334380", slot=2) as device:
            assert device.opened_port == wanted
            assert device.product_number() == 334380
        with pytest.raises(telvar.CommunicationError, match="no device reports product number 1"):
            telvar.Device(port="product:1").open()


def test_list_command_probes_every_port():
    from telvar.testing import quenta_sim
    refused = "rfc2217://127.0.0.1:1"
    out = io.StringIO()
    with quenta_sim(options=["--product-number", "4711", "--product-id", "Unit A"]) as url:
        with contextlib.redirect_stdout(out):
            assert telvar_main(["list", "--probe", "--no-network", url, refused]) == 0
    lines = out.getvalue().splitlines()
    at = lines.index(next(line for line in lines if line.startswith(url + " ")))
    assert lines[at + 1].strip() == "QUENTA device 4711: Unit A, firmware 1.20, Apr 20 2015"
    at = lines.index(next(line for line in lines if line.startswith(refused + " ")))
    assert lines[at + 1].strip() == "absent: %s: Connection refused" % refused
    assert lines[-1] == "1 QUENTA device found"
