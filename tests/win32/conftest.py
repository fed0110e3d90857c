"""Windows programs of the cross build under Wine (CTest's emulator, cmake/wine-run.sh),
with Linux-side peers. CTest names them: QUENTA_WINE_RUN (the emulator),
QUENTA_WINE_BUILD (the build folder, whose wine-prefix Wine uses) and
QUENTA_WIN32_PROGRAM (the Windows program under test); quenta-sim and ombrel of a Linux
build of the same tree come as QUENTA_SIM and OMBREL (tests that need them skip
without, saying how to build them)."""

import os
import subprocess

import pytest

from wine import WAIT


def variable(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip("%s is not set (CTest of the windows-cross build sets it)" % name)
    return value


@pytest.fixture(scope="session")
def build_dir():
    return variable("QUENTA_WINE_BUILD")


@pytest.fixture(scope="session")
def program():
    return variable("QUENTA_WIN32_PROGRAM")


@pytest.fixture(scope="session")
def wine(program):
    """Runs the program under test under Wine: wine(args, **subprocess.run options)."""
    runner = variable("QUENTA_WINE_RUN")

    def run(args, **options):
        return subprocess.run([runner, program, *args], timeout=WAIT, **options)

    run.command = [runner, program]
    return run


@pytest.fixture(scope="session")
def sim_path():
    """quenta-sim of a Linux build: the cross build cannot build it."""
    path = os.environ.get("QUENTA_SIM", "")
    if not os.access(path, os.X_OK):
        pytest.skip("%s not found; build the Linux tree first (cmake -S . -B build && cmake "
                    "--build build), or set QUENTA_SIM_LINUX and QUENTA_OMBREL_LINUX" % path)
    return path


@pytest.fixture
def linux_sim(sim_path, quenta_sim_factory):
    """A fresh quenta-sim (with its command log) of the Linux build."""
    return lambda **options: quenta_sim_factory(verbose=True, **options)
