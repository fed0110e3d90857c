"""Tests of the telvar Python package: the package of this checkout, its library and
quenta-sim from the build (TELVAR_LIB, QUENTA_SIM and OMBREL name them under CTest)."""

import os
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "fixtures"

if str(TOP / "python") not in sys.path:
    sys.path.insert(0, str(TOP / "python"))

import telvar.pytest_plugin  # noqa: E402


def pytest_configure(config):
    # The plugin as users get it; already there when the package is pip-installed.
    if not config.pluginmanager.is_registered(telvar.pytest_plugin):
        config.pluginmanager.register(telvar.pytest_plugin, "telvar")


@pytest.fixture(scope="session")
def ombrel_path():
    path = os.environ.get("OMBREL") or str(TOP / "build" / "tester" / "ombrel")
    if not os.access(path, os.X_OK):
        pytest.skip("no ombrel program at %s (set OMBREL)" % path)
    return path
