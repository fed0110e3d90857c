"""python -m telvar: is the device alive? And which ports and devices are there?

    python -m telvar COM [--url URL] [--slot N]
    python -m telvar list [--probe] [--no-network] [PORT...]

The first prints the library version, the device's identity, uptime and housekeeping
data. The second lists the serial ports of this computer and the network serial
servers announced over mDNS, with PORT (such as rfc2217://HOST:PORT) added; with
--probe it opens each, on a slot of its own and all at once, and says which have a
QUENTA device behind them and why the others have none.

Exit status 0 when every call succeeded (with --probe: when a device was found), 1 on
a Telvar error (with --probe: no device found), 2 when the library cannot be loaded.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import Device, LibraryNotFoundError, TelvarError, library_version
from .discovery import Outcome, Probe, probe_ports
from .ports import PortInfo, PortKind, list_ports


def _alive(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m telvar",
        description="Reads identity, uptime and housekeeping data of a QUENTA device. "
                    "'python -m telvar list' lists the ports and devices.")
    parser.add_argument("com", type=int, help="number n of the port COMn")
    parser.add_argument("--url", help="where COMn is: rfc2217://HOST:PORT or a device path "
                                      "(opened by name)")
    parser.add_argument("--slot", type=int, default=0, help="library port slot, 0 to 7")
    options = parser.parse_args(argv)
    try:
        print("Library version: %s" % library_version())
        with Device(com=options.com, slot=options.slot, url=options.url) as device:
            identity = device.identity()
            print("Product number: %d" % identity.product_number)
            print("Product identification: %s" % identity.product_id)
            print("Firmware: %s, %s" % (identity.firmware_version, identity.firmware_date))
            print("Uptime: %s" % device.uptime())
            h = device.housekeeping()
            print("Housekeeping: 12V %.3f V, 5V %.3f V, 3V %.3f V, CPU %.2f degC"
                  % (h.rail_12v, h.rail_5v, h.rail_3v, h.cpu_temperature))
            print("Interlock: %s" % ("closed" if device.interlock_closed else "open"))
    except LibraryNotFoundError as error:
        print(error, file=sys.stderr)
        return 2
    except TelvarError as error:
        print("telvar: %s" % error, file=sys.stderr)
        return 1
    return 0


_KIND_WORDS = {PortKind.UART: "UART", PortKind.USB: "USB", PortKind.NETWORK: "network",
               PortKind.OTHER: "other"}


def port_lines(port: PortInfo, width: int) -> List[str]:
    """A port's lines in the list, as Ombrel's --list writes them."""
    lines = [("%-*s  %-7s  %s" % (width, port.name, _KIND_WORDS[port.kind],
                                  port.description)).rstrip()]
    indent = " " * (width + 11)
    details = [part for part in (
        port.manufacturer, "USB " + port.usb_id if port.usb_id else "",
        "serial " + port.serial_number if port.serial_number else "",
        "interface " + port.interface if port.interface else "",
        "at " + port.location if port.location else "") if part]
    if details:
        lines.append(indent + ", ".join(details))
    lines += [indent + name for name in (port.by_id, port.by_path) if name]
    return lines


_OUTCOME_WORDS = {Outcome.BUSY: "busy", Outcome.ABSENT: "absent",
                  Outcome.NO_DEVICE: "no device", Outcome.NO_ANSWER: "no answer"}


def probe_line(probe: Probe) -> str:
    """What a probe found, as Ombrel's --list --probe writes it."""
    identity = probe.identity
    if identity is None:
        return "%s: %s" % (_OUTCOME_WORDS.get(probe.outcome, "no answer"), probe.reason)
    return "QUENTA device %d: %s, firmware %s, %s" % (
        identity.product_number, identity.product_id, identity.firmware_version,
        identity.firmware_date)


def _list(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m telvar list",
        description="Lists the serial ports of this computer and the network serial servers "
                    "announced over mDNS; with --probe, the QUENTA devices behind them.")
    parser.add_argument("ports", nargs="*", metavar="PORT",
                        help="more ports to list or probe, such as rfc2217://HOST:PORT")
    parser.add_argument("--probe", action="store_true",
                        help="open every port and read the identity of the device behind it")
    parser.add_argument("--no-network", action="store_true",
                        help="do not listen for mDNS announcements")
    options = parser.parse_args(argv)
    try:
        ports = list_ports(network=not options.no_network)
    except LibraryNotFoundError as error:
        print(error, file=sys.stderr)
        return 2
    known = {port.name for port in ports}
    ports += [PortInfo(name=name, kind=PortKind.NETWORK) for name in options.ports
              if name not in known]
    if not ports:
        print("No serial ports found")
        return 1 if options.probe else 0
    width = max([12] + [len(port.name) for port in ports])
    if not options.probe:
        for port in ports:
            print("\n".join(port_lines(port, width)))
        return 0
    try:
        probes = probe_ports(ports)
    except TelvarError as error:
        print("telvar: %s" % error, file=sys.stderr)
        return 1
    for probe in probes:
        print("\n".join(port_lines(probe.port, width) + [" " * (width + 11) + probe_line(probe)]))
    found = sum(1 for probe in probes if probe.found)
    print("%d QUENTA device%s found" % (found, "" if found == 1 else "s") if found
          else "No QUENTA device found")
    return 0 if found else 1


def main(argv: Optional[List[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["list"]:
        return _list(arguments[1:])
    return _alive(arguments)


if __name__ == "__main__":
    sys.exit(main())
