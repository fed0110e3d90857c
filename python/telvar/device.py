"""One QUENTA device on one port slot of the Telvar library."""

from __future__ import annotations

import ctypes
import math
import os
import threading
from typing import TYPE_CHECKING, Any, Callable, List, Optional, TypeVar, Union

from . import _library, _slots
from .discovery import find_product, parse_product
from .errors import (ArgumentError, CommunicationError, NotOpenError, TelvarError, make_error,
                     status_text)
from .results import (TENTH, Capability, Encoder, Housekeeping, Identity, Key, PowerSupply,
                      Reading, RfGenerator, Uptime, Version)

if TYPE_CHECKING:
    from typing_extensions import Concatenate, ParamSpec
    P = ParamSpec("P")

T = TypeVar("T")

__all__ = ["DISPLAY_ROWS", "DISPLAY_ROW_BYTES", "SLOTS", "WIRE_AMPLITUDE_RANGE", "Capability",
           "Device", "Encoder", "Housekeeping", "Identity", "Key", "PowerSupply", "Reading",
           "RfGenerator", "Uptime", "Version", "amplitude_fits", "decode_display_row",
           "library_version"]

#: Port slots of the library: 0 to 7.
SLOTS = _slots.SLOTS
#: Display memory: 8 rows of 128 bytes.
DISPLAY_ROWS = 8
DISPLAY_ROW_BYTES = 128

# What TELVAR_Set_Amplitude can send: four hex digits of 0.1 V.
WIRE_AMPLITUDE_RANGE = (0.0, 6553.5)


def amplitude_fits(volts: float) -> bool:
    """True when the amplitude, rounded to 0.1 V as the library rounds it, fits the wire
    (0 to 6553.5 V); the library refuses any other amplitude rather than wrap it."""
    if not math.isfinite(volts * 10.0 + 0.5):
        return False
    return 0 <= math.trunc(volts * 10.0 + 0.5) <= 65535


def library_version() -> Version:
    """The loaded library's version (1.20 or newer)."""
    return Version(_library.library().version)


def _text(buffer: "ctypes.Array[ctypes.c_char]") -> str:
    # The device's texts are plain bytes; Latin-1 maps every byte, so decoding never fails.
    return buffer.value.decode("latin-1")


# --- The device ------------------------------------------------------------------------

def _check_port(port: object, com: Optional[int], url: Optional[str]) -> None:
    """Refuses a port name that cannot be one, before anything is opened."""
    if com is not None or url is not None:
        raise ArgumentError(-15, status_text(-15),
                            detail="port=%r names the port: give no com or url" % (port,))
    if not isinstance(port, str) or not port:
        raise ArgumentError(-15, status_text(-15), detail="port %r: give its name" % (port,))
    try:
        parse_product(port)
    except ValueError as error:
        raise ArgumentError(-15, status_text(-15), detail=str(error)) from None


class Device:
    """One QUENTA device on port slot `slot`, on a port given by name or by number.

    Use it as a context manager: the port opens on enter and closes on exit, also
    when the block raises::

        with telvar.Device(port="rfc2217://127.0.0.1:7003") as device:
            print(device.uptime())

    Every failing call raises a TelvarError subclass. One Device may be shared by
    threads: its calls are serialised by its own lock. Devices on different slots run
    their calls in parallel, opens included (with a library older than the per-slot
    locks, one lock for all slots serialises them; see _library.SERIALISE_ALL_SLOTS).
    Nothing here changes the process's environment.

    Args:
        com: number n of the port COMn (0 to 255); COM3 when neither com nor port is
            given.
        slot: the library's port slot, 0 to 7.
        url: the same as port, for scripts that name a port with a COM number:
            ``Device(com=3, url="rfc2217://host:port")`` opens the URL.
        trace: a trace file for the slot, opened before the port and closed after it.
        port: the port by name (TELVAR_OpenPort): "COM3", a device path such as
            "/dev/ttyUSB0" or "/dev/serial/by-id/...", "rfc2217://HOST:PORT", or
            "product:334380": the port whose device reports that product number, found
            when the Device opens by probing every port (telvar.find_devices).
    """

    def __init__(self, com: Optional[int] = None, slot: int = 0, url: Optional[str] = None,
                 trace: Optional[Union[str, "os.PathLike[str]"]] = None,
                 port: Optional[str] = None) -> None:
        if not isinstance(slot, int) or slot not in SLOTS:
            raise ArgumentError(-200, status_text(-200), detail="slot %r: use 0 to 7" % (slot,))
        if com is not None and (not isinstance(com, int) or not 0 <= com <= 255):
            raise ArgumentError(-15, status_text(-15), detail="com %r: use 0 to 255" % (com,))
        if port is not None:
            _check_port(port, com, url)
        self.com = 3 if com is None and port is None else com
        self.slot = slot
        self.url = url
        self.port = port
        #: The port the Device opened last, by name (for product:N, the port found).
        self.opened_port: Optional[str] = None
        self.trace = os.fspath(trace) if trace is not None else None
        self._lock = threading.RLock()
        self._open = False
        self._tracing = False
        # The last capability read: named when an amplitude is refused.
        self._capability: Optional[Capability] = None

    def __repr__(self) -> str:
        return self._name() + ("" if self._open else " (closed)")

    def _name(self) -> str:
        if self.port is not None:
            return "Device(port=%r, slot=%d)" % (self.port, self.slot)
        where = ", url=%r" % self.url if self.url else ""
        return "Device(com=%d, slot=%d%s)" % (self._com(), self.slot, where)

    def _com(self) -> int:
        return 3 if self.com is None else self.com

    # --- calls

    @property
    def _lib(self) -> _library.Library:
        return _library.library()

    def _call(self, function: "Callable[Concatenate[int, P], int]", *arguments: "P.args",
              **keywords: "P.kwargs") -> None:
        """Runs one library function on this open slot; raises on a negative status."""
        self._run(True, "", function, *arguments, **keywords)

    def _run(self, need_open: bool, detail: str, function: "Callable[Concatenate[int, P], int]",
             *arguments: "P.args", **keywords: "P.kwargs") -> None:
        """Runs one library function on this slot; raises on a negative status."""
        lib = self._lib
        with self._lock:
            if need_open and not self._open:
                raise NotOpenError(self._name(), function.__name__)
            with _library.library_lock():
                code = function(self.slot, *arguments, **keywords)
                if code == 0:
                    return
                error = self._error(lib, code, function.__name__, detail)
        raise error

    def _error(self, lib: _library.Library, code: int, name: str, detail: str) -> TelvarError:
        """The error of a failed call, with the texts of the slot as the call left it;
        called on the slot's turn, right after the call."""
        stored = lib.TELVAR_State(self.slot) == code
        text = lib.TELVAR_ErrorMessage(self.slot).decode("latin-1") if stored else None
        io_state = lib.TELVAR_IO_State(self.slot)
        io_text = lib.TELVAR_IO_ErrorMessage(self.slot).decode("latin-1")
        reason = self._slot_text(lib.TELVAR_OS_ErrorMessage)
        lines = self._slot_text(lib.TELVAR_HandshakeMessage)
        return make_error(code, text, io_state, io_text, name, detail, reason, lines)

    def _slot_text(self, function: Optional[Callable[[int], bytes]]) -> str:
        """A text of the slot from a function the library may be too old to have."""
        return "" if function is None else _library.system_text(function(self.slot))

    # --- open and close

    def open(self) -> "Device":
        """Opens the slot's port (TELVAR_Open) and repairs the link until the device
        answers. A port that opened for a device that does not answer is closed again
        before the error is raised."""
        with self._lock:
            if self._open:
                return self
            if self.trace is not None and not self._tracing:
                self.open_trace(self.trace)
            try:
                self._open_port()
            except BaseException:
                if self.trace is not None:
                    self._close_trace_quietly()
                raise
            self._open = True
            return self

    def _open_port(self) -> None:
        holder = _slots.take(self.slot, self)
        if holder is not None:
            raise CommunicationError(-2, status_text(-2), function="TELVAR_Open",
                                     detail="slot %d is in use by %s" % (self.slot, holder))
        try:
            self._open_slot()
        except BaseException:
            _slots.release([self.slot])
            raise

    def _port_name(self) -> Optional[str]:
        """The name to open: the port (for product:N the one found by probing on the
        other slots; this Device holds its own), the url, or None for a COM number."""
        if self.port is None:
            return self.url
        product = parse_product(self.port)
        if product is None:
            return self.port
        return find_product(product).port.name

    def _open_slot(self) -> None:
        lib = _library.library()
        name = self._port_name()
        try:
            if name is None:
                self._run(False, "COM%d on slot %d" % (self._com(), self.slot), lib.TELVAR_Open,
                          self._com())
            else:
                if lib.TELVAR_OpenPort is None:
                    raise _library.LibraryNotFoundError(
                        "telvar: %s is too old to open a port by name (no TELVAR_OpenPort)"
                        % lib.origin)
                if self.port is None:
                    self._open_com_at(lib, lib.TELVAR_OpenPort, name)
                else:
                    where = name if name == self.port else "%s (%s)" % (name, self.port)
                    self._run(False, "%s on slot %d" % (where, self.slot), lib.TELVAR_OpenPort,
                              name.encode("utf-8"))
            self.opened_port = name if name is not None else "COM%d" % self._com()
        except TelvarError:
            # The port stays held when it opened but could not be configured, or
            # when the device did not answer.
            with _library.library_lock():
                lib.TELVAR_Close(self.slot)
            raise

    def _open_com_at(self, lib: _library.Library, open_port: Callable[[int, bytes], int],
                     name: str) -> None:
        """COMn at the place `url` names: opened by name, reported as the open of COMn
        that scripts of this form have always seen (TELVAR_Open)."""
        with self._lock, _library.library_lock():
            code = open_port(self.slot, name.encode("utf-8"))
            if code == 0:
                return
            error = self._error(lib, code, "TELVAR_Open", "COM%d at %s on slot %d"
                                % (self._com(), name, self.slot))
        raise error

    def close(self) -> None:
        """Closes the port (TELVAR_Close) and the trace file, if this Device opened one."""
        with self._lock:
            try:
                if self._open:
                    self._open = False
                    _slots.release([self.slot])
                    self._run(False, "", self._lib.TELVAR_Close)
            finally:
                if self._tracing:
                    self.close_trace()

    def _close_trace_quietly(self) -> None:
        try:
            self.close_trace()
        except TelvarError:
            pass

    def __enter__(self) -> "Device":
        return self.open()

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            self.close()
            return
        # The block's own exception is the one to see; closing is best effort.
        try:
            self.close()
        except TelvarError:
            pass

    @property
    def is_open(self) -> bool:
        """True between a successful open() and close()."""
        return self._open

    # --- slot state

    def _query(self, function: Callable[[int], T]) -> T:
        with self._lock, _library.library_lock():
            return function(self.slot)

    @property
    def status(self) -> int:
        """The slot's stored status code (TELVAR_State): 0 or the last failure's code."""
        return self._query(self._lib.TELVAR_State)

    @property
    def status_text(self) -> str:
        """The stored status's text (TELVAR_ErrorMessage)."""
        return self._query(self._lib.TELVAR_ErrorMessage).decode("latin-1")

    @property
    def io_state(self) -> int:
        """The port's I/O state code, 0 to 12 (TELVAR_IO_State)."""
        return self._query(self._lib.TELVAR_IO_State)

    @property
    def io_text(self) -> str:
        """The I/O state's text (TELVAR_IO_ErrorMessage)."""
        return self._query(self._lib.TELVAR_IO_ErrorMessage).decode("latin-1")

    @property
    def os_reason(self) -> str:
        """What the operating system said about the slot's last failed port operation,
        an open included (TELVAR_OS_ErrorMessage): the port as opened and the reason,
        e.g. "rfc2217://127.0.0.1:7003: connection lost (closed by the server)".
        "" when nothing is known or the library is too old to tell. Readable on a
        closed Device too, for the open that failed."""
        lib = _library.library()
        with self._lock, _library.library_lock():
            return self._slot_text(lib.TELVAR_OS_ErrorMessage)

    @property
    def handshake_reason(self) -> str:
        """While the slot's status is a handshake that gave up (-100 to -102): what the
        modem lines did and what that usually means (TELVAR_HandshakeMessage); else ""."""
        lib = _library.library()
        with self._lock, _library.library_lock():
            return self._slot_text(lib.TELVAR_HandshakeMessage)

    # --- link management

    def purge(self) -> None:
        """Host purge (TELVAR_Purge): drops RTS until the device is not ready, purges
        the port's buffers, raises RTS again."""
        self._call(self._lib.TELVAR_Purge)

    def purge_device(self) -> bool:
        """Device purge (TELVAR_Device_Purge): True when the device reports its
        buffers purged."""
        flag = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Device_Purge, ctypes.byref(flag))
        return bool(flag.value)

    def device_buffer_empty(self) -> bool:
        """TELVAR_Buffer_State: True when the device reports its buffer empty."""
        flag = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Buffer_State, ctypes.byref(flag))
        return bool(flag.value)

    # --- trace file

    def open_trace(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Starts the slot's trace file (TELVAR_OpenDebugFile): created, or emptied if it
        exists; failures of the slot's calls are traced into it, time-stamped."""
        name = os.fsencode(path)
        self._run(False, "", self._lib.TELVAR_OpenDebugFile, name)
        self._tracing = True

    def close_trace(self) -> None:
        """Ends the slot's trace file (TELVAR_CloseDebugFile)."""
        self._tracing = False
        self._run(False, "", self._lib.TELVAR_CloseDebugFile)

    # --- amplitude and RF

    @property
    def amplitude(self) -> float:
        """The set RF amplitude in volts (TELVAR_Get_Amplitude). Assigning sets it
        (TELVAR_Set_Amplitude); use set_amplitude() to learn the confirmed value."""
        value = ctypes.c_double(0.0)
        self._call(self._lib.TELVAR_Get_Amplitude, ctypes.byref(value))
        return Reading(value.value, TENTH)

    @amplitude.setter
    def amplitude(self, volts: float) -> None:
        self.set_amplitude(volts)

    def set_amplitude(self, volts: float) -> float:
        """Sets the RF amplitude in volts; returns the amplitude the device confirms
        (0.1 V steps, clamped to its range by the device).

        Raises ArgumentError, before anything is sent, for an amplitude that does not fit
        the wire's 0 to 6553.5 V (four hex digits of 0.1 V); the library refuses it too."""
        value = ctypes.c_double(float(volts))
        if not amplitude_fits(value.value):
            detail = "amplitude %r V does not fit: the wire carries %g to %g V" % (
                volts, *WIRE_AMPLITUDE_RANGE)
            if self._capability is not None:
                detail += ", this device's range is %g to %g V" % (
                    self._capability.min_amplitude, self._capability.max_amplitude)
            raise ArgumentError(-15, status_text(-15), function="TELVAR_Set_Amplitude",
                                detail=detail)
        self._call(self._lib.TELVAR_Set_Amplitude, ctypes.byref(value))
        return Reading(value.value, TENTH)

    @property
    def rf_enabled(self) -> bool:
        """RF output switched on (TELVAR_Get_Enable). Assigning switches it
        (TELVAR_Set_Enable)."""
        state = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Get_Enable, ctypes.byref(state))
        return bool(state.value)

    @rf_enabled.setter
    def rf_enabled(self, on: bool) -> None:
        self.set_rf_enabled(on)

    def set_rf_enabled(self, on: bool) -> bool:
        """Switches RF on or off; returns the state the device confirms."""
        state = ctypes.c_int(1 if on else 0)
        self._call(self._lib.TELVAR_Set_Enable, ctypes.byref(state))
        return bool(state.value)

    # --- measurements

    def housekeeping(self) -> Housekeeping:
        """Supply rails (V) and CPU temperature (degrees Celsius)."""
        rail_12v, rail_5v, rail_3v, cpu = (ctypes.c_double(0.0) for _ in range(4))
        self._call(self._lib.TELVAR_Get_HousekeepingData, ctypes.byref(rail_12v),
                   ctypes.byref(rail_5v), ctypes.byref(rail_3v), ctypes.byref(cpu))
        return Housekeeping.from_wire([rail_12v.value, rail_5v.value, rail_3v.value, cpu.value])

    def rf_generator(self) -> RfGenerator:
        """RF-generator data: amplitudes (V), drain voltage (V), frequency (Hz),
        heatsink and coil temperatures (degrees Celsius)."""
        a1, a2, drain, heatsink, coil = (ctypes.c_double(0.0) for _ in range(5))
        frequency = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Get_RFGData, ctypes.byref(a1), ctypes.byref(a2),
                   ctypes.byref(drain), ctypes.byref(frequency), ctypes.byref(heatsink),
                   ctypes.byref(coil))
        return RfGenerator.from_wire([a1.value, a2.value, drain.value, frequency.value,
                                      heatsink.value, coil.value])

    def power_supply(self) -> PowerSupply:
        """Power-supply data: voltage (V), current (A), heatsink temperature
        (degrees Celsius)."""
        voltage, current, heatsink = (ctypes.c_double(0.0) for _ in range(3))
        self._call(self._lib.TELVAR_Get_PowerData, ctypes.byref(voltage), ctypes.byref(current),
                   ctypes.byref(heatsink))
        return PowerSupply.from_wire([voltage.value, current.value, heatsink.value])

    @property
    def interlock_closed(self) -> bool:
        """True while the interlock is closed (TELVAR_Get_InterlockState); with it
        open the device keeps RF off."""
        state = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Get_InterlockState, ctypes.byref(state))
        return bool(state.value)

    # --- front panel

    def press_key(self, key: Union[Key, int]) -> None:
        """One keypad key press (TELVAR_SimulateKeypad); key: a Key or a code 0 to 255."""
        code = _code(key, 0xFF, "key code")
        self._call(self._lib.TELVAR_SimulateKeypad, code)

    def press_encoder(self) -> None:
        """One press of the encoder button (TELVAR_SimulateEncoderButton)."""
        self._call(self._lib.TELVAR_SimulateEncoderButton)

    def step_encoder(self, step: Union[Encoder, int]) -> None:
        """One encoder step (TELVAR_SimulateEncoder); step: an Encoder or a code 0 to 15."""
        code = _code(step, 0xF, "encoder code")
        self._call(self._lib.TELVAR_SimulateEncoder, code)

    def turn_encoder(self, steps: int, speed: int = 0) -> None:
        """Turns the encoder by `steps` steps, up when positive, down when negative;
        speed 0 (slowest) to 7 goes to the code's low bits."""
        code = _code(speed, 0x7, "encoder speed") | (Encoder.UP if steps > 0 else Encoder.DOWN)
        for _ in range(abs(int(steps))):
            self.step_encoder(code)

    def read_display(self) -> bytes:
        """The whole display memory: 1024 bytes, 8 rows of 128 (TELVAR_ReadDisplay)."""
        buffer = ctypes.create_string_buffer(DISPLAY_ROWS * DISPLAY_ROW_BYTES)
        self._call(self._lib.TELVAR_ReadDisplay, buffer)
        return buffer.raw

    def read_display_row(self, row: int) -> bytes:
        """One row of display memory, 128 bytes; row 0 to 7 (TELVAR_ReadDisplayRow)."""
        code = _code(row, 0xFFFF, "row")
        buffer = ctypes.create_string_buffer(DISPLAY_ROW_BYTES)
        self._call(self._lib.TELVAR_ReadDisplayRow, code, buffer)
        return buffer.raw

    def display_text(self) -> List[str]:
        """The display as 8 text rows, trailing blanks removed."""
        memory = self.read_display()
        return [decode_display_row(memory[i:i + DISPLAY_ROW_BYTES])
                for i in range(0, len(memory), DISPLAY_ROW_BYTES)]

    # --- identification, capability, uptime

    def capability(self) -> Capability:
        """Amplitude range (V) and maximum supply voltage (V)."""
        low, high, supply = (ctypes.c_double(0.0) for _ in range(3))
        self._call(self._lib.TELVAR_GetHardwareCapability, ctypes.byref(low), ctypes.byref(high),
                   ctypes.byref(supply))
        self._capability = Capability.from_wire([low.value, high.value, supply.value])
        return self._capability

    def uptime(self) -> Uptime:
        """Time since the device started."""
        seconds = ctypes.c_uint(0)
        milliseconds = ctypes.c_ushort(0)
        self._call(self._lib.TELVAR_GetUptime, ctypes.byref(seconds), ctypes.byref(milliseconds))
        return Uptime(seconds.value, milliseconds.value)

    def firmware_version(self) -> Version:
        """Firmware version (TELVAR_FW_Ver)."""
        version = ctypes.c_ushort(0)
        self._call(self._lib.TELVAR_FW_Ver, ctypes.byref(version))
        return Version(version.value)

    def firmware_date(self) -> str:
        """Firmware date, 11 characters such as "Apr 20 2015" (TELVAR_FW_Date)."""
        buffer = ctypes.create_string_buffer(16)
        self._call(self._lib.TELVAR_FW_Date, buffer)
        return _text(buffer)

    def product_id(self) -> str:
        """Product identification text (TELVAR_Prod_ID)."""
        buffer = ctypes.create_string_buffer(8192)
        self._call(self._lib.TELVAR_Prod_ID, buffer)
        return _text(buffer)

    def product_number(self) -> int:
        """Product number (TELVAR_Prod_No)."""
        number = ctypes.c_int(0)
        self._call(self._lib.TELVAR_Prod_No, ctypes.byref(number))
        return number.value

    def identity(self) -> Identity:
        """Product number and identification, firmware version and date."""
        with self._lock:
            return Identity(self.product_number(), self.product_id(), self.firmware_version(),
                            self.firmware_date())


def decode_display_row(row: bytes) -> str:
    """A display row as text: Latin-1, trailing blanks and NULs removed."""
    return row.decode("latin-1").rstrip(" \0")


def _code(value: Any, highest: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= highest:
        raise ArgumentError(-15, status_text(-15),
                            detail="%s %r: use 0 to %d" % (what, value, highest))
    return int(value)
