"""Shared by every pytest file under tests/: the telvar package of this checkout with its
pytest plugin, the helpers of tests/support on the path, and the programs under test.

Under CTest the programs come from the build (TELVAR_LIB, QUENTA_SIM, OMBREL); run by
hand, the package finds the library and quenta-sim in build/ of this checkout, and
ombrel is taken from there too.
"""

import os
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[1]
SUPPORT = TOP / "tests" / "support"
for folder in (TOP / "python", SUPPORT):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

# Plain asserts in the helpers report what they compared, as in the tests.
pytest.register_assert_rewrite("loopback", "ombrel_runs", "ombrel_texts", "terminal")

import telvar.pytest_plugin  # noqa: E402
from telvar.testing import find_quenta_sim  # noqa: E402


def pytest_configure(config):
    # The plugin as users get it; already there when the package is pip-installed.
    if not config.pluginmanager.is_registered(telvar.pytest_plugin):
        config.pluginmanager.register(telvar.pytest_plugin, "telvar")


def program(variable, default):
    """A program named by an environment variable, else the build tree's; skips the
    test when there is none."""
    path = os.environ.get(variable) or str(default)
    if not os.access(path, os.X_OK):
        pytest.skip("no program at %s (build it, or set %s)" % (path, variable))
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def ombrel_path():
    return program("OMBREL", TOP / "build" / "tester" / "ombrel")


@pytest.fixture(scope="session")
def sim_path():
    return find_quenta_sim()


@pytest.fixture
def work(tmp_path):
    """A scratch folder of the test's own, also its working folder for ombrel."""
    return str(tmp_path)
