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
