"""The serial ports of this computer, and network serial servers that announce themselves.

    import telvar
    for port in telvar.list_ports():
        print(port.name, port.kind.name, port.description, port.by_id)

Local ports come from the library (TELVAR_ListPorts): on Linux the ttys with a UART or a
USB adapter behind them, with their /dev/serial/by-id and by-path names; on Windows the
system's COM ports with their friendly names. Network serial servers that announce
themselves over mDNS (ser2net's ``mdns`` option, service ``_iostream._tcp``) are found
too where python3-zeroconf is installed.
"""

from __future__ import annotations

import ctypes
import enum
import threading
import time
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

from . import _library
from .errors import make_error

#: The mDNS service of network serial servers (ser2net, gensio).
MDNS_SERVICE = "_iostream._tcp.local."

#: How long list_ports() listens for mDNS announcements, in seconds.
MDNS_WAIT = 1.0


class PortKind(enum.IntEnum):
    """What a port is (TELVAR_PORT_... in telvar.h)."""

    OTHER = 0
    UART = 1
    USB = 2
    NETWORK = 3


@dataclass(frozen=True)
class PortInfo:
    """One serial port and what the system knows of it.

    ``name`` is what opens it: ``Device(port=name)``, ``ombrel --port NAME``. Texts the
    system does not know are ``""``; ``vendor_id`` and ``product_id`` are None for a
    port that is not on USB.
    """

    name: str
    description: str = ""
    kind: PortKind = PortKind.OTHER
    vendor_id: Optional[int] = None
    product_id: Optional[int] = None
    serial_number: str = ""
    manufacturer: str = ""
    product: str = ""
    interface: str = ""
    location: str = ""
    by_id: str = ""
    by_path: str = ""

    @property
    def usb_id(self) -> str:
        """"0403:6001" for a USB port, else ""."""
        if self.vendor_id is None or self.product_id is None:
            return ""
        return "%04x:%04x" % (self.vendor_id, self.product_id)


class _PortRecord(ctypes.Structure):
    """TELVAR_PortInfo."""

    _fields_ = [
        ("Name", ctypes.c_char * 256),
        ("Description", ctypes.c_char * 256),
        ("Kind", ctypes.c_int),
        ("VendorId", ctypes.c_ushort),
        ("ProductId", ctypes.c_ushort),
        ("SerialNumber", ctypes.c_char * 128),
        ("Manufacturer", ctypes.c_char * 128),
        ("Product", ctypes.c_char * 128),
        ("Interface", ctypes.c_char * 128),
        ("Location", ctypes.c_char * 128),
        ("ById", ctypes.c_char * 256),
        ("ByPath", ctypes.c_char * 256),
    ]


_text = _library.system_text


def _kind(value: int) -> PortKind:
    try:
        return PortKind(value)
    except ValueError:
        return PortKind.OTHER


def _port(record: _PortRecord) -> PortInfo:
    usb = record.VendorId != 0 or record.ProductId != 0
    return PortInfo(
        name=_text(record.Name), description=_text(record.Description), kind=_kind(record.Kind),
        vendor_id=record.VendorId if usb else None, product_id=record.ProductId if usb else None,
        serial_number=_text(record.SerialNumber), manufacturer=_text(record.Manufacturer),
        product=_text(record.Product), interface=_text(record.Interface),
        location=_text(record.Location), by_id=_text(record.ById), by_path=_text(record.ByPath))


def local_ports() -> List[PortInfo]:
    """The serial ports of this computer, in name order (TELVAR_ListPorts)."""
    lib = _library.library()
    if lib.TELVAR_ListPorts is None:
        raise _library.LibraryNotFoundError(
            "telvar: %s is too old to list ports (no TELVAR_ListPorts)" % lib.origin)
    count = ctypes.c_int(0)
    records = (_PortRecord * 0)()
    # A port may be plugged in between counting and listing: ask until both agree.
    for _ in range(3):
        code = lib.TELVAR_ListPorts(records, len(records), ctypes.byref(count))
        if code != 0:
            raise make_error(code, function="TELVAR_ListPorts")
        if count.value <= len(records):
            break
        records = (_PortRecord * (count.value + 4))()
    return [_port(records[i]) for i in range(min(count.value, len(records)))]


# --- mDNS ------------------------------------------------------------------------------

def zeroconf_available() -> bool:
    """True when python3-zeroconf can be imported (mDNS discovery works)."""
    try:
        import zeroconf  # noqa: F401
    except ImportError:
        return False
    return True


def _txt(properties: Dict[bytes, Optional[bytes]]) -> Dict[str, str]:
    return {_text(key): _text(value or b"") for key, value in properties.items()}


def _hex(text: str) -> Optional[int]:
    try:
        return int(text, 16)
    except ValueError:
        return None


def _network_port(name: str, host: str, port: int, txt: Dict[str, str]) -> Optional[PortInfo]:
    """A ser2net announcement as a port; None for a service that is no RFC 2217 port."""
    stack = txt.get("gensiostack", "")
    if "rfc2217" not in stack:
        return None
    address = "[%s]" % host if ":" in host else host
    vendor, product = _hex(txt.get("idVendor", "")), _hex(txt.get("idProduct", ""))
    service = name[:-len(MDNS_SERVICE) - 1] if name.endswith("." + MDNS_SERVICE) else name
    return PortInfo(
        name="rfc2217://%s:%d" % (address, port), description=service, kind=PortKind.NETWORK,
        vendor_id=vendor if vendor is not None and product is not None else None,
        product_id=product if vendor is not None and product is not None else None,
        serial_number=txt.get("serial", ""), manufacturer=txt.get("manufacturer", ""),
        product=txt.get("product", ""), interface=txt.get("interface", ""))


def network_ports(wait: float = MDNS_WAIT,
                  interfaces: Optional[Sequence[str]] = None) -> List[PortInfo]:
    """Network serial servers that announce an RFC 2217 port over mDNS within `wait`
    seconds (ser2net with ``mdns: true`` on a ``telnet(rfc2217)`` accepter). [] without
    python3-zeroconf. `interfaces`: the addresses to listen on (default: all)."""
    try:
        from zeroconf import InterfaceChoice, ServiceBrowser, ServiceListener, Zeroconf
    except ImportError:
        return []
    found: Dict[str, PortInfo] = {}
    lock = threading.Lock()

    class Listener(ServiceListener):
        def add_service(self, zc: "Zeroconf", kind: str, name: str) -> None:
            info = zc.get_service_info(kind, name, timeout=int(wait * 1000) + 500)
            if info is None or not info.port:
                return
            addresses = info.parsed_addresses()
            # An IPv4 address first: the one most clients reach.
            addresses.sort(key=lambda a: ":" in a)
            host = addresses[0] if addresses else (info.server or "").rstrip(".")
            port = _network_port(name, host, info.port, _txt(info.properties))
            if port is not None:
                with lock:
                    found[port.name] = port

        def update_service(self, zc: "Zeroconf", kind: str, name: str) -> None:
            self.add_service(zc, kind, name)

        def remove_service(self, zc: "Zeroconf", kind: str, name: str) -> None:
            pass

    try:
        zc = Zeroconf(interfaces=list(interfaces) if interfaces else InterfaceChoice.All)
    except OSError:
        return []  # no multicast here: nothing can be announced either
    try:
        browser = ServiceBrowser(zc, MDNS_SERVICE, Listener())
        time.sleep(wait)
        browser.cancel()
    finally:
        zc.close()
    with lock:
        return sorted(found.values(), key=lambda p: p.name)


def list_ports(network: bool = True, wait: float = MDNS_WAIT) -> List[PortInfo]:
    """The serial ports of this computer (see local_ports()) and, with `network`, the
    network serial servers announced over mDNS within `wait` seconds."""
    ports = local_ports()
    if network:
        ports += network_ports(wait)
    return ports

