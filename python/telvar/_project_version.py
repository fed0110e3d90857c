"""The package's version: the project's, which the top CMakeLists.txt states once.

Looked up, in this order:

1. ``telvar/_version.py``, written by ``cmake --install`` (and so in the Debian package);
2. the checkout the package sits in: the ``project(... VERSION x.y.z ...)`` line of its
   CMakeLists.txt (this is also what ``pip install ./python`` builds with);
3. the installed distribution's metadata (a ``pip install``ed package).
"""

from __future__ import annotations

import importlib
import re
from typing import Optional

from . import _library

#: When none of the three tells (a copy of the package on its own).
UNKNOWN = "0+unknown"

_PROJECT = re.compile(r"^\s*project\(\s*\S+\s+VERSION\s+(\d+(?:\.\d+)*)", re.M | re.I)


def project_version() -> str:
    """The version as CMake's project() states it, e.g. "1.20.0"."""
    return _installed() or _checkout() or _distribution() or UNKNOWN


def _installed() -> Optional[str]:
    try:  # written by the install; absent in a checkout
        written = importlib.import_module("._version", __package__)
    except ImportError:
        return None
    return str(written.VERSION)


def _checkout() -> Optional[str]:
    if not _library.in_source_tree():
        return None
    return version_of_checkout(str(_library.source_tree() / "CMakeLists.txt"))


def version_of_checkout(cmakelists: str) -> Optional[str]:
    """The VERSION of the project() call in a CMakeLists.txt; None without one."""
    try:
        with open(cmakelists, encoding="utf-8") as f:
            found = _PROJECT.search(f.read())
    except OSError:
        return None
    return found.group(1) if found else None


def _distribution() -> Optional[str]:
    try:
        from importlib import metadata
        return metadata.version("telvar")
    except Exception:  # noqa: BLE001 - no metadata, or a broken one: not ours to judge
        return None
