"""What the device answers, as Python values: versions, readings and result records.

A reading is a float rounded to the resolution of its wire form (0.1 V, 1 mV, 1 mA,
0.01 K) and printed with that resolution's decimals, so it shows what the device sent:
`drain_voltage=44.367`, not the 44.367000000000004 that the library's arithmetic gives.
"""

from __future__ import annotations

import enum
import math
import re
from dataclasses import dataclass
from datetime import timedelta
from typing import Any, ClassVar, List, Optional, Sequence, Tuple, Type, TypeVar, Union

#: Resolutions of the wire forms, in the reading's unit.
TENTH = 0.1       # amplitudes set and confirmed, capability amplitudes: 0.1 V
MILLI = 0.001     # rails, drain voltage, RF amplitudes, supply: mV and mA
CENTI = 0.01      # temperatures: 0.01 K, shown in degrees Celsius


class Reading(float):
    """A measured value as the device gave it: a float (use it as one) that knows the
    resolution of its wire form and prints with its decimals: 12.000 for 12 V sent in
    millivolts, 22.84 for a temperature sent in hundredths of a kelvin."""

    __slots__ = ("resolution",)
    resolution: float

    def __new__(cls, value: float, resolution: float) -> "Reading":
        reading = super().__new__(cls, round(value, _decimals(resolution)))
        reading.resolution = resolution
        return reading

    def __repr__(self) -> str:
        if math.isfinite(self):
            return "%.*f" % (_decimals(self.resolution), self)
        return float.__repr__(self)

    __str__ = __repr__

    def __reduce__(self) -> Tuple[Any, Tuple[float, float]]:
        return Reading, (float(self), self.resolution)


def _decimals(resolution: float) -> int:
    return max(0, round(-math.log10(resolution)))


_VERSION_TEXT = re.compile(r"(\d+)\.(\d{2,3})")


class Version:
    """A version word: major number in the high byte, minor in the low byte. Prints and
    reads as the device's tools show it ("1.20" for 0x0114) and compares as a version.

    Version(0x0114) == Version("1.20") < Version("2.00")
    """

    __slots__ = ("_raw",)

    def __init__(self, raw: Union[int, str]) -> None:
        if isinstance(raw, str):
            found = _VERSION_TEXT.fullmatch(raw.strip())
            if not found or int(found.group(1)) > 0xFF or int(found.group(2)) > 0xFF:
                raise ValueError("%r is not a version such as '1.20'" % (raw,))
            raw = int(found.group(1)) << 8 | int(found.group(2))
        if isinstance(raw, bool) or not isinstance(raw, int) or not 0 <= raw <= 0xFFFF:
            raise ValueError("%r is not a version word (0 to 0xFFFF)" % (raw,))
        self._raw = raw

    @property
    def raw(self) -> int:
        """The word as the library gives it (0x0114 for 1.20)."""
        return self._raw

    @property
    def major(self) -> int:
        return self._raw >> 8

    @property
    def minor(self) -> int:
        return self._raw & 0xFF

    def __str__(self) -> str:
        return "%d.%02d" % (self.major, self.minor)

    def __repr__(self) -> str:
        return "Version('%s')" % self

    def __hash__(self) -> int:
        return hash(self._raw)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Version) and self._raw == other._raw

    def __lt__(self, other: "Version") -> bool:
        return self._raw < _word(other)

    def __le__(self, other: "Version") -> bool:
        return self._raw <= _word(other)

    def __gt__(self, other: "Version") -> bool:
        return self._raw > _word(other)

    def __ge__(self, other: "Version") -> bool:
        return self._raw >= _word(other)

    def __reduce__(self) -> Tuple[Any, Tuple[int]]:
        return Version, (self._raw,)


def _word(other: object) -> int:
    if not isinstance(other, Version):
        raise TypeError("a Version compares with a Version, not %r" % (other,))
    return other.raw


Record = TypeVar("Record", bound="_Readings")


class _Readings:
    """A record of readings: RESOLUTIONS names each field's wire resolution (None: an
    integer passed on as it is)."""

    RESOLUTIONS: ClassVar[Tuple[Optional[float], ...]] = ()

    @classmethod
    def from_wire(cls: Type[Record], values: Sequence[Union[int, float]]) -> Record:
        """The record from the library's out-values, each at its wire resolution."""
        readings: List[Any] = [value if resolution is None else Reading(value, resolution)
                               for value, resolution in zip(values, cls.RESOLUTIONS)]
        return cls(*readings)


@dataclass(frozen=True)
class Housekeeping(_Readings):
    """Supply rails in volts (V) and the CPU temperature in degrees Celsius."""

    RESOLUTIONS: ClassVar[Tuple[Optional[float], ...]] = (MILLI, MILLI, MILLI, CENTI)

    rail_12v: float
    rail_5v: float
    rail_3v: float
    cpu_temperature: float


@dataclass(frozen=True)
class RfGenerator(_Readings):
    """RF-generator readings: amplitudes and drain voltage in V, frequency in Hz,
    temperatures in degrees Celsius."""

    RESOLUTIONS: ClassVar[Tuple[Optional[float], ...]] = (MILLI, MILLI, MILLI, None, CENTI,
                                                           CENTI)

    amplitude1: float
    amplitude2: float
    drain_voltage: float
    frequency: int
    heatsink_temperature: float
    coil_temperature: float


@dataclass(frozen=True)
class PowerSupply(_Readings):
    """Power-supply readings: voltage in V, current in A (both may be negative),
    heatsink temperature in degrees Celsius."""

    RESOLUTIONS: ClassVar[Tuple[Optional[float], ...]] = (MILLI, MILLI, CENTI)

    voltage: float
    current: float
    heatsink_temperature: float


@dataclass(frozen=True)
class Capability(_Readings):
    """Hardware capability: amplitude range in V and the maximum supply voltage in V."""

    RESOLUTIONS: ClassVar[Tuple[Optional[float], ...]] = (TENTH, TENTH, MILLI)

    min_amplitude: float
    max_amplitude: float
    max_supply_voltage: float


@dataclass(frozen=True)
class Uptime:
    """Time since the device started: whole seconds and milliseconds (0 to 996)."""

    seconds: int
    milliseconds: int

    @property
    def timedelta(self) -> timedelta:
        return timedelta(seconds=self.seconds, milliseconds=self.milliseconds)

    def __str__(self) -> str:
        """As Ombrel shows it: hours:minutes:seconds.hundredths."""
        return "%d:%02d:%02d.%02d" % (self.seconds // 3600, self.seconds % 3600 // 60,
                                      self.seconds % 60, self.milliseconds // 10)


@dataclass(frozen=True)
class Identity:
    """What the device says about itself."""

    product_number: int
    product_id: str
    firmware_version: Version
    firmware_date: str


class Key(enum.IntEnum):
    """Keypad key codes of the front panel."""

    LEFT = 0x01
    DOWN = 0x02
    ENTER = 0x04
    RIGHT = 0x08
    UP = 0x10


class Encoder(enum.IntEnum):
    """Encoder step codes: bit 3 turns up, the low bits are the speed (0 slowest).
    The names follow Ombrel's keys: PgDn/PgUp, with Alt and Ctrl for faster steps."""

    DOWN = 0x0
    DOWN_FAST = 0x1
    DOWN_FASTER = 0x2
    UP = 0x8
    UP_FAST = 0x9
    UP_FASTER = 0xA
