"""Telvar's status codes as exceptions.

Every failing library call raises a TelvarError subclass chosen by the status code's
family; each carries the code, its text, the port's I/O state and its text, and the
operating system's reason for the port's last failure, as they were right after the
call.
"""

from __future__ import annotations

from typing import Dict, Optional, Type

#: The library's status codes and their texts.
STATUS_TEXTS: Dict[int, str] = {
    0: "No error",
    -2: "Error opening the port",
    -3: "Error closing the port",
    -4: "Error purging the port",
    -5: "Error setting the port control lines",
    -6: "Error reading the port status lines",
    -7: "Error sending command",
    -8: "Error sending data",
    -9: "Error sending the termination character",
    -10: "Error receiving command",
    -11: "Error receiving data",
    -12: "Error receiving the termination character",
    -13: "Wrong command received",
    -14: "Wrong argument received",
    -15: "Wrong argument passed to the function",
    -100: "Device not connected",
    -101: "Device not ready",
    -102: "Device state could not be set to not ready",
    -200: "PortNumber out of range",
    -400: "Error opening the file for debugging output",
    -401: "Error closing the file for debugging output",
}


def status_text(code: int) -> str:
    """The library's text for a status code ("Unknown error" for codes it never produces)."""
    return STATUS_TEXTS.get(code, "Unknown error")


class TelvarError(Exception):
    """A Telvar call failed.

    Attributes:
        code: the status code (negative).
        status_text: its text, as the library gives it.
        io_state: the port's I/O state code (0 to 12) after the call, or None when the
            call never reached a port.
        io_text: the I/O state's text ("" with io_state None).
        function: the library function that failed, e.g. "TELVAR_Get_Amplitude".
        os_reason: what the operating system said about the slot's last failed port
            operation (TELVAR_OS_ErrorMessage), such as
            "rfc2217://127.0.0.1:7003: Connection refused"; "" when it said nothing
            (a wrong reply, say) or the library is too old to tell.
        detail: what this package adds (the port and slot of a failed open, ...).
        lines: for a handshake that gave up (-100 to -102), what the modem lines did
            and what that usually means (TELVAR_HandshakeMessage), such as "CTS stayed
            on for 1 s after RTS dropped: ... a port without modem lines, a loopback
            plug or a virtual port"; else "".
    """

    def __init__(self, code: int, status_text: str, io_state: Optional[int] = None,
                 io_text: str = "", function: str = "", detail: str = "",
                 os_reason: str = "", lines: str = "") -> None:
        self.code = code
        self.status_text = status_text
        self.io_state = io_state
        self.io_text = io_text
        self.function = function
        self.detail = detail
        self.os_reason = os_reason
        self.lines = lines
        message = "%s (%d)" % (status_text, code)
        if function:
            message = "%s: %s" % (function, message)
        if io_state is not None:
            message += ", I/O state: %s (%d)" % (io_text, io_state)
        if detail:
            message += "; " + detail
        if os_reason:
            message += "; system: " + os_reason
        if lines:
            message += "; lines: " + lines
        super().__init__(message)


class NotConnectedError(TelvarError):
    """The device is not connected (DSR or DCD inactive): code -100."""


class NotReadyError(TelvarError):
    """The device is connected but not ready (CTS): codes -101 and -102."""


class CommunicationError(TelvarError):
    """The port or the exchange with the device failed: codes -2 to -14."""


class ArgumentError(TelvarError, ValueError):
    """An argument does not fit: -15 (wrong argument) and -200 (slot out of range)."""


class TraceFileError(TelvarError):
    """The trace file could not be opened or closed: codes -400 and -401."""


class NotOpenError(TelvarError):
    """A call on a Device that is not open: before open(), after close(), or after an
    open that failed. Raised without calling the library; code -6 and its text, as this
    package reported it before it had this class, io_state None."""

    def __init__(self, device: str, function: str) -> None:
        super().__init__(-6, status_text(-6), function=function)
        self.detail = "%s is not open: use it in a with block or call open()" % device
        self.args = ("%s: %s" % (function, self.detail),)


def error_class(code: int) -> Type[TelvarError]:
    """The exception class for a status code's family."""
    if code == -100:
        return NotConnectedError
    if code in (-101, -102):
        return NotReadyError
    if -14 <= code <= -2:
        return CommunicationError
    if code in (-15, -200):
        return ArgumentError
    if code in (-400, -401):
        return TraceFileError
    return TelvarError


def make_error(code: int, text: Optional[str] = None, io_state: Optional[int] = None,
               io_text: str = "", function: str = "", detail: str = "",
               os_reason: str = "", lines: str = "") -> TelvarError:
    """The exception of the right family for a failed call."""
    return error_class(code)(code, text if text is not None else status_text(code), io_state,
                             io_text, function, detail, os_reason, lines)
