#!/usr/bin/python3
"""Runs the Python tests under CTest; exits 77 (skipped) when pytest is missing."""

import os
import sys

try:
    import pytest
except ImportError:
    print("pytest is not installed (Debian: python3-pytest): the Python tests are skipped")
    sys.exit(77)

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", here]
                     + [os.path.join(here, a) if a.endswith(".py") else a for a in sys.argv[1:]]))
