"""Finding QUENTA devices: every port probed at once, each on a slot of its own.

    import telvar
    for probe in telvar.find_devices():
        print(probe.port.name, probe.identity if probe.found else probe.reason)

A probe (TELVAR_ProbePort) opens the port, reads the device's identity and closes it
again. A port another program holds is reported busy and left alone; a port whose modem
lines show no device ready is reported at once with what the lines did; only a port
whose lines look like a device's costs the library's give-up time, and since all ports
are probed at once, the whole search costs it once.
"""

from __future__ import annotations

import ctypes
import enum
import threading
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence

from . import _library, _slots
from .errors import make_error, status_text
from .ports import MDNS_WAIT, PortInfo, PortKind, local_ports, network_ports
from .results import Identity, Version

#: How a wanted device is named instead of its port: "product:334380".
PRODUCT_PREFIX = "product:"


class Outcome(enum.IntEnum):
    """What a probe found (TELVAR_PROBE_... in telvar.h)."""

    DEVICE = 0     # a QUENTA device answered
    BUSY = 1       # another program holds the port
    ABSENT = 2     # the port does not open
    NO_DEVICE = 3  # the modem lines show no device ready
    NO_ANSWER = 4  # the lines look like a device's, but none answered


@dataclass(frozen=True)
class Probe:
    """What is behind one port.

    Attributes:
        port: the port probed.
        outcome: what was found.
        status: the library's status code that decided it (0 with a device).
        identity: the device's identity, with a device; else None.
        reason: without a device, why, in words (the system's reason, what the lines
            did, the reply that failed); "" with a device.
    """

    port: PortInfo
    outcome: Outcome
    status: int = 0
    identity: Optional[Identity] = None
    reason: str = ""

    @property
    def found(self) -> bool:
        return self.outcome is Outcome.DEVICE


class _ProbeRecord(ctypes.Structure):
    """TELVAR_ProbeResult."""

    _fields_ = [
        ("Outcome", ctypes.c_int),
        ("Status", ctypes.c_int),
        ("ProductNumber", ctypes.c_int),
        ("FirmwareVersion", ctypes.c_ushort),
        ("FirmwareDate", ctypes.c_char * 12),
        ("ProductId", ctypes.c_char * 256),
        ("Reason", ctypes.c_char * 512),
    ]


_text = _library.system_text


def probe_port(port: PortInfo, slot: int) -> Probe:
    """Probes one port through `slot` (which must be closed and not in use)."""
    lib = _library.library()
    if lib.TELVAR_ProbePort is None:
        raise _library.LibraryNotFoundError(
            "telvar: %s is too old to probe ports (no TELVAR_ProbePort)" % lib.origin)
    record = _ProbeRecord()
    with _library.library_lock():
        code = lib.TELVAR_ProbePort(slot, port.name.encode("utf-8"), ctypes.byref(record))
    if code == -15:
        return Probe(port, Outcome.ABSENT, code,
                     reason="not a port name (COM3, /dev/ttyUSB0, rfc2217://HOST:PORT)")
    if code != 0:
        raise make_error(code, function="TELVAR_ProbePort", detail="%s on slot %d"
                         % (port.name, slot))
    try:
        outcome = Outcome(record.Outcome)
    except ValueError:  # a newer library's outcome: no device all the same
        outcome = Outcome.NO_ANSWER
    if outcome is not Outcome.DEVICE:
        return Probe(port, outcome, record.Status, reason=_text(record.Reason))
    identity = Identity(record.ProductNumber, _text(record.ProductId),
                        Version(record.FirmwareVersion), _text(record.FirmwareDate))
    return Probe(port, outcome, 0, identity)


def probe_ports(ports: Sequence[PortInfo], slots: Optional[Iterable[int]] = None) -> List[Probe]:
    """Probes the ports at once, one thread per slot: by default every slot that no open
    Device of this process holds. Returns the probes in the order of `ports`."""
    taken = _slots.claim(_slots.SLOTS if slots is None else slots)
    if not taken and ports:
        raise make_error(-200, status_text(-200), function="TELVAR_ProbePort",
                         detail="every slot is in use by an open Device")
    results: List[Optional[Probe]] = [None] * len(ports)
    failures: List[BaseException] = []
    next_index = iter(range(len(ports)))
    lock = threading.Lock()

    def work(slot: int) -> None:
        while True:
            with lock:
                index = next(next_index, None)
            if index is None:
                return
            try:
                results[index] = probe_port(ports[index], slot)
            except BaseException as error:  # raised in the caller's thread below
                failures.append(error)
                return

    try:
        workers = [threading.Thread(target=work, args=(slot,), daemon=True)
                   for slot in taken[:max(1, len(ports))]]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        _slots.release(taken)
    if failures:
        raise failures[0]
    return [probe for probe in results if probe is not None]


def _named(names: Iterable[str], known: Sequence[PortInfo]) -> List[PortInfo]:
    have = {port.name for port in known}
    return [PortInfo(name=name, kind=PortKind.NETWORK if "://" in name else PortKind.OTHER)
            for name in names if name not in have]


def find_devices(ports: Iterable[str] = (), network: bool = True, wait: float = MDNS_WAIT,
                 local: bool = True) -> List[Probe]:
    """Probes every serial port of this computer (with `local`), the network serial
    servers announced over mDNS (with `network`, listening `wait` seconds) and the
    `ports` named (such as "rfc2217://lab-pi:2217"), all at once. Returns a Probe per
    port, devices and the reasons for no device alike; ``[p for p in ... if p.found]``
    are the devices."""
    listed = local_ports() if local else []
    if network:
        listed += network_ports(wait)
    listed += _named(ports, listed)
    return probe_ports(listed)


def parse_product(name: str) -> Optional[int]:
    """The product number of a "product:334380" name; None for any other name. Raises
    ValueError for "product:" with no number."""
    if not name.startswith(PRODUCT_PREFIX):
        return None
    number = name[len(PRODUCT_PREFIX):]
    try:
        return int(number, 0)
    except ValueError:
        raise ValueError("%r: the product number must be a number, such as product:334380"
                         % name) from None


def find_product(product: int, ports: Iterable[str] = (), network: bool = True,
                 wait: float = MDNS_WAIT) -> Probe:
    """The one port whose device reports this product number. Raises TelvarError (-2)
    when no device does, or when several do, naming what each port showed."""
    probes = find_devices(ports=ports, network=network, wait=wait)

    def number(probe: Probe) -> Optional[int]:
        return probe.identity.product_number if probe.identity is not None else None

    matching = [p for p in probes if number(p) == product]
    if len(matching) == 1:
        return matching[0]
    if matching:
        detail = "%d devices report product number %d: %s" % (
            len(matching), product, ", ".join(p.port.name for p in matching))
    else:
        seen = "; ".join("%s: %s" % (p.port.name, p.reason if p.identity is None
                                     else "product number %d" % p.identity.product_number)
                         for p in probes)
        detail = "no device reports product number %d (%s)" % (product, seen or "no ports")
    raise make_error(-2, status_text(-2), function="find_product", detail=detail)


__all__ = ["Outcome", "Probe", "PRODUCT_PREFIX", "find_devices", "find_product",
           "parse_product", "probe_port", "probe_ports"]
