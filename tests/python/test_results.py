"""What the device answers, as Python values: readings at their wire resolution,
versions that print and compare as versions; and the package's own version, which is
CMake's project version. No library needed."""

import json
import pickle
import re
from pathlib import Path

import pytest

import telvar
from telvar._project_version import version_of_checkout
from telvar.results import CENTI, MILLI, TENTH, Reading

TOP = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("computed, resolution, shown", [
    (44.367000000000004, MILLI, "44.367"),   # 44367 mV as the library multiplies it
    (12.0, MILLI, "12.000"),
    (-1.0000000000000002, MILLI, "-1.000"),
    ((29611 - 27315) * 0.01, CENTI, "22.96"),
    (54.530000000000001, CENTI, "54.53"),
    (123 * 0.1, TENTH, "12.3"),
    (0.0, TENTH, "0.0"),
])
def test_a_reading_is_the_decimal_the_device_sent(computed, resolution, shown):
    reading = Reading(computed, resolution)
    assert (repr(reading), str(reading), "%s" % reading) == (shown, shown, shown)
    # The value itself is that decimal, and it is a float like any other.
    assert reading == float(shown) and isinstance(reading, float)
    assert reading.resolution == resolution
    assert type(reading + 1) is float and reading * 2 == 2 * float(shown)
    assert "%.1f" % reading == "%.1f" % float(shown)
    assert json.loads(json.dumps(reading)) == float(shown)
    again = pickle.loads(pickle.dumps(reading))
    assert (repr(again), again.resolution) == (shown, resolution)


def test_records_show_their_readings_as_sent():
    rf = telvar.RfGenerator.from_wire([100.00200000000001, 98.5, 44.367000000000004,
                                       13_560_000, 29.880000000000003, 27.87])
    assert repr(rf) == ("RfGenerator(amplitude1=100.002, amplitude2=98.500, "
                        "drain_voltage=44.367, frequency=13560000, heatsink_temperature=29.88, "
                        "coil_temperature=27.87)")
    assert type(rf.frequency) is int
    assert rf == telvar.RfGenerator(100.002, 98.5, 44.367, 13_560_000, 29.88, 27.87)
    assert repr(telvar.Capability.from_wire([0.0, 400.0, 100.0])) == (
        "Capability(min_amplitude=0.0, max_amplitude=400.0, max_supply_voltage=100.000)")


def test_versions_print_read_and_compare_as_versions():
    v = telvar.Version(0x0114)
    assert (str(v), repr(v), v.raw, v.major, v.minor) == ("1.20", "Version('1.20')", 276, 1, 20)
    assert telvar.Version("1.20") == v and hash(telvar.Version("1.20")) == hash(v)
    assert eval(repr(v), {"Version": telvar.Version}) == v
    assert str(telvar.Version(0x0105)) == "1.05" and telvar.Version("1.05").raw == 0x0105
    assert telvar.Version("1.05") < telvar.Version("1.20") < telvar.Version("2.00")
    assert max(telvar.Version(x) for x in ("1.09", "1.10", "1.02")) == telvar.Version("1.10")
    assert sorted([telvar.Version("2.00"), v]) == [v, telvar.Version("2.00")]
    assert v != "1.20" and v != 276
    with pytest.raises(TypeError):
        v < "1.30"  # noqa: B015 - a version compares with a version
    assert pickle.loads(pickle.dumps(v)) == v
    identity = telvar.Identity(334380, "QUENTA", v, "Apr 20 2015")
    assert "firmware_version=Version('1.20')" in repr(identity)


@pytest.mark.parametrize("bad", ["1.2.3", "1", "x.20", "1.256", "256.00", "", 0x10000, -1,
                                 True, 1.2])
def test_what_is_not_a_version(bad):
    with pytest.raises(ValueError):
        telvar.Version(bad)


def test_the_package_version_is_the_projects(tmp_path):
    with open(TOP / "CMakeLists.txt", encoding="utf-8") as f:
        stated = re.search(r"^project\(quenta VERSION ([0-9.]+)", f.read(), re.M).group(1)
    assert telvar.__version__ == stated == version_of_checkout(str(TOP / "CMakeLists.txt"))
    other = tmp_path / "CMakeLists.txt"
    other.write_text("cmake_minimum_required(VERSION 3.20)\n"
                     "project(other\n  VERSION 2.3.4 LANGUAGES C)\n")
    assert version_of_checkout(str(other)) == "2.3.4"
    other.write_text("cmake_minimum_required(VERSION 3.20)\nproject(other LANGUAGES C)\n")
    assert version_of_checkout(str(other)) is None
    assert version_of_checkout(str(tmp_path / "missing.txt")) is None
