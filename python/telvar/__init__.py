"""Python access to QUENTA devices through the Telvar library.

    import telvar
    with telvar.Device(com=3, url="rfc2217://127.0.0.1:7003") as device:
        print(device.identity(), device.uptime(), device.housekeeping())

The library is found through TELVAR_LIB, then the build tree of this checkout, then
the library installed with the package, then the system's loader. Protocol files of Ombrel are read by telvar.protocol; a simulated
device for tests comes from telvar.testing.
"""

from ._library import LibraryNotFoundError
from .device import (DISPLAY_ROW_BYTES, DISPLAY_ROWS, Capability, Device, Encoder,
                     Housekeeping, Identity, Key, PowerSupply, RfGenerator, Uptime, Version,
                     decode_display_row, library_version)
from .errors import (STATUS_TEXTS, ArgumentError, CommunicationError, NotConnectedError,
                     NotReadyError, TelvarError, TraceFileError, status_text)
from .ports import PortInfo, PortKind, list_ports

__version__ = "1.20"

__all__ = [
    "ArgumentError", "Capability", "CommunicationError", "DISPLAY_ROWS", "DISPLAY_ROW_BYTES",
    "Device", "Encoder", "Housekeeping", "Identity", "Key", "LibraryNotFoundError",
    "NotConnectedError", "NotReadyError", "PortInfo", "PortKind", "PowerSupply", "RfGenerator",
    "STATUS_TEXTS",
    "TelvarError", "TraceFileError", "Uptime", "Version",
    "decode_display_row", "library_version", "list_ports", "status_text",
]
