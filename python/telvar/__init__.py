"""Python access to QUENTA devices through the Telvar library.

    import telvar
    with telvar.Device(port="rfc2217://127.0.0.1:7003") as device:
        print(device.identity(), device.uptime(), device.housekeeping())

The library is found through TELVAR_LIB, then the build tree of this checkout, then
the library installed with the package, then the system's loader. Protocol files of
Ombrel are read by telvar.protocol; a simulated device for tests comes from
telvar.testing.
"""

from ._library import LibraryNotFoundError
from ._project_version import project_version
from .device import DISPLAY_ROW_BYTES, DISPLAY_ROWS, Device, decode_display_row, library_version
from .errors import (STATUS_TEXTS, ArgumentError, CommunicationError, NotConnectedError,
                     NotOpenError, NotReadyError, TelvarError, TraceFileError, status_text)
from .ports import PortInfo, PortKind, list_ports
from .results import (Capability, Encoder, Housekeeping, Identity, Key, PowerSupply, Reading,
                      RfGenerator, Uptime, Version)

#: The project's version, as CMakeLists.txt states it (see _project_version).
__version__ = project_version()

__all__ = [
    "ArgumentError", "Capability", "CommunicationError", "DISPLAY_ROWS", "DISPLAY_ROW_BYTES",
    "Device", "Encoder", "Housekeeping", "Identity", "Key", "LibraryNotFoundError",
    "NotConnectedError", "NotOpenError", "NotReadyError", "PortInfo", "PortKind", "PowerSupply",
    "Reading", "RfGenerator", "STATUS_TEXTS", "TelvarError", "TraceFileError", "Uptime",
    "Version", "decode_display_row", "library_version", "list_ports", "status_text",
]
