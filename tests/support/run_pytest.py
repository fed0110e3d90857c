"""Runs one pytest file for CTest: every case named in the log (-v) and in a JUnit XML
report (--junitxml, given by CMake). Exits 77, which CTest counts as skipped, when
pytest is missing or when every case skipped itself.

Usage: run_pytest.py FILE [PYTEST OPTIONS...]
"""

import os
import sys

try:
    import pytest
except ImportError:
    print("pytest is not installed for %s (Debian: python3-pytest): skipped" % sys.executable)
    sys.exit(77)

SKIPPED = 77
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Outcomes:
    """What the cases came to, for the exit code."""

    def __init__(self):
        self.passed = self.skipped = 0

    def pytest_terminal_summary(self, terminalreporter):
        self.passed = len(terminalreporter.stats.get("passed", []))
        self.skipped = len(terminalreporter.stats.get("skipped", []))


def main():
    sys.dont_write_bytecode = True
    outcomes = Outcomes()
    code = pytest.main(["-v", "--rootdir", TESTS, "-c", os.path.join(TESTS, "pytest.ini")]
                       + sys.argv[1:], plugins=[outcomes])
    # A file skipped as a whole (pytest.importorskip at the top) collects no case: 5.
    if code in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED) and \
            outcomes.skipped and not outcomes.passed:
        return SKIPPED
    return int(code)


if __name__ == "__main__":
    sys.exit(main())
