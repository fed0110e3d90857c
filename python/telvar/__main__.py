"""python -m telvar COM [--url URL] [--slot N]: is the device alive?

Prints the library version, the device's identity, uptime and housekeeping data.
Exit status 0 when every call succeeded, 1 on a Telvar error, 2 when the library
cannot be loaded.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import Device, LibraryNotFoundError, TelvarError, library_version


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m telvar",
        description="Reads identity, uptime and housekeeping data of a QUENTA device.")
    parser.add_argument("com", type=int, help="number n of the port COMn")
    parser.add_argument("--url", help="where COMn is: rfc2217://HOST:PORT or a tty path "
                                      "(sets TELVAR_COM<n>)")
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


if __name__ == "__main__":
    sys.exit(main())
