"""Finding and loading the Telvar shared library, and the prototypes of its functions."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import glob
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple

#: The oldest library this package works with (1.20), as Ombrel demands too.
OLDEST_VERSION = 0x0114

#: Libraries built before slots had locks of their own kept one argument buffer and one
#: reply buffer for all eight slots, so no two calls could overlap, not even for
#: different slots. None (the default) decides by the loaded library: one that exports
#: TELVAR_OS_ErrorMessage (which came after the per-slot locks) runs different slots in
#: parallel; an older one has every call of every Device run under one process-wide
#: lock. True forces that lock, False never takes it. Calls on one Device are
#: serialised by that Device's own lock either way.
SERIALISE_ALL_SLOTS: Optional[bool] = None

_library_lock = threading.RLock()

# TELVAR_COM<n> is read when a port opens; setting it and opening must not interleave
# with another Device doing the same (the C library's getenv against our setenv).
environment_lock = threading.Lock()


def slots_run_in_parallel() -> bool:
    """True when calls for different slots may overlap (see SERIALISE_ALL_SLOTS)."""
    if SERIALISE_ALL_SLOTS is not None:
        return not SERIALISE_ALL_SLOTS
    return library().has_slot_locks


@contextlib.contextmanager
def library_lock() -> Iterator[None]:
    """Held around every library call; a no-op when slots run in parallel."""
    if slots_run_in_parallel():
        yield
    else:
        with _library_lock:
            yield


class LibraryNotFoundError(OSError):
    """The Telvar library could not be found or loaded; the message lists where we looked."""


_c_ushort_p = ctypes.POINTER(ctypes.c_ushort)
_c_uint_p = ctypes.POINTER(ctypes.c_uint)
_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_double_p = ctypes.POINTER(ctypes.c_double)
_slot = ctypes.c_ushort

# name: (result type, argument types)
PROTOTYPES = {
    "TELVAR_Version": (ctypes.c_ushort, []),
    "TELVAR_Open": (ctypes.c_int, [_slot, ctypes.c_ubyte]),
    "TELVAR_Close": (ctypes.c_int, [_slot]),
    "TELVAR_State": (ctypes.c_int, [_slot]),
    "TELVAR_ErrorMessage": (ctypes.c_char_p, [_slot]),
    "TELVAR_IO_State": (ctypes.c_int, [_slot]),
    "TELVAR_IO_ErrorMessage": (ctypes.c_char_p, [_slot]),
    "TELVAR_Purge": (ctypes.c_int, [_slot]),
    "TELVAR_Device_Purge": (ctypes.c_int, [_slot, _c_int_p]),
    "TELVAR_Buffer_State": (ctypes.c_int, [_slot, _c_int_p]),
    "TELVAR_OpenDebugFile": (ctypes.c_int, [_slot, ctypes.c_char_p]),
    "TELVAR_CloseDebugFile": (ctypes.c_int, [_slot]),
    "TELVAR_Get_Amplitude": (ctypes.c_int, [_slot, _c_double_p]),
    "TELVAR_Set_Amplitude": (ctypes.c_int, [_slot, _c_double_p]),
    "TELVAR_Get_Enable": (ctypes.c_int, [_slot, _c_int_p]),
    "TELVAR_Set_Enable": (ctypes.c_int, [_slot, _c_int_p]),
    "TELVAR_Get_HousekeepingData": (ctypes.c_int, [_slot] + [_c_double_p] * 4),
    "TELVAR_Get_RFGData": (ctypes.c_int, [_slot, _c_double_p, _c_double_p, _c_double_p,
                                          _c_int_p, _c_double_p, _c_double_p]),
    "TELVAR_Get_PowerData": (ctypes.c_int, [_slot] + [_c_double_p] * 3),
    "TELVAR_Get_InterlockState": (ctypes.c_int, [_slot, _c_int_p]),
    "TELVAR_SimulateKeypad": (ctypes.c_int, [_slot, ctypes.c_int]),
    "TELVAR_SimulateEncoderButton": (ctypes.c_int, [_slot]),
    "TELVAR_SimulateEncoder": (ctypes.c_int, [_slot, ctypes.c_int]),
    "TELVAR_ReadDisplay": (ctypes.c_int, [_slot, ctypes.c_char_p]),
    "TELVAR_ReadDisplayRow": (ctypes.c_int, [_slot, ctypes.c_ushort, ctypes.c_char_p]),
    "TELVAR_GetHardwareCapability": (ctypes.c_int, [_slot] + [_c_double_p] * 3),
    "TELVAR_GetUptime": (ctypes.c_int, [_slot, _c_uint_p, _c_ushort_p]),
    "TELVAR_FW_Ver": (ctypes.c_int, [_slot, _c_ushort_p]),
    "TELVAR_FW_Date": (ctypes.c_int, [_slot, ctypes.c_char_p]),
    "TELVAR_Prod_ID": (ctypes.c_int, [_slot, ctypes.c_char_p]),
    "TELVAR_Prod_No": (ctypes.c_int, [_slot, _c_int_p]),
}

# Newer than the 31 above: used when the library has them.
OPTIONAL_PROTOTYPES = {
    "TELVAR_OS_ErrorMessage": (ctypes.c_char_p, [_slot]),
    "TELVAR_HandshakeMessage": (ctypes.c_char_p, [_slot]),
    "TELVAR_ListPorts": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, _c_int_p]),
}


def source_tree() -> Path:
    """The checkout this package sits in (python/telvar/ -> the top folder)."""
    return Path(__file__).resolve().parent.parent.parent


def in_source_tree() -> bool:
    """False for an installed copy of the package, which has no build tree next to it."""
    return (source_tree() / "python" / "telvar").is_dir()


def _build_tree_candidates() -> List[str]:
    build = source_tree() / "build" / "devicelib"
    if sys.platform == "win32":
        patterns = ["telvar.dll"]
    elif sys.platform == "darwin":
        patterns = ["libtelvar*.dylib"]
    else:
        # libtelvar.so.1 (the packaged name) first, then any other.
        patterns = ["libtelvar.so.1", "libtelvar.so", "libtelvar.so.*"]
    found: List[str] = []
    for pattern in patterns:
        for path in sorted(glob.glob(str(build / pattern))):
            if path not in found:
                found.append(path)
    return found


def _installed_candidates() -> Tuple[List[str], str]:
    """The library installed along with this package (by cmake --install or the Debian
    package), found from the package's own folder, so a tree unpacked anywhere (a
    DESTDIR stage too) uses its own library. Returns the paths and where it looked."""
    try:
        from . import _installed  # written by the install; absent in a checkout
    except ImportError:
        return [], ""
    folder = (Path(__file__).resolve().parent / _installed.LIBRARY_DIR).resolve()
    names = ["telvar.dll"] if sys.platform == "win32" else ["libtelvar.so.1", "libtelvar.so"]
    return [str(folder / name) for name in names if (folder / name).is_file()], str(folder)


def _system_names() -> List[str]:
    if sys.platform == "win32":
        return ["telvar.dll"]
    names = ["libtelvar.so.1", "libtelvar.so"]
    found = ctypes.util.find_library("telvar")
    if found and found not in names:
        names.append(found)
    return names


def _load(path: str) -> Tuple[Optional[ctypes.CDLL], str]:
    try:
        return ctypes.CDLL(path), ""
    except OSError as error:
        return None, str(error)


def find_library() -> Tuple[ctypes.CDLL, str]:
    """Loads Telvar: TELVAR_LIB if set, else the build tree, else the library installed
    with this package, else the system's loader.

    Returns the library and where it came from. Raises LibraryNotFoundError naming
    every place looked at.
    """
    explicit = os.environ.get("TELVAR_LIB")
    if explicit:
        # A library named on purpose that does not load is an error, not a hint to
        # look elsewhere.
        library, reason = _load(explicit)
        if library is None:
            raise LibraryNotFoundError(
                "telvar: cannot load the library named by TELVAR_LIB=%s: %s" % (explicit, reason))
        return library, explicit
    tried: List[str] = []
    build = source_tree() / "build" / "devicelib"
    candidates = _build_tree_candidates() if in_source_tree() else []
    if not in_source_tree():
        tried.append("build tree: none (an installed package)")
    elif not candidates:
        tried.append("build tree: nothing at %s" % build)
    for path in candidates:
        library, reason = _load(path)
        if library is not None:
            return library, path
        tried.append("build tree: %s (%s)" % (path, reason))
    installed, folder = _installed_candidates()
    if folder and not installed:
        tried.append("installed with the package: nothing at %s" % folder)
    for path in installed:
        library, reason = _load(path)
        if library is not None:
            return library, path
        tried.append("installed with the package: %s (%s)" % (path, reason))
    for name in _system_names():
        library, reason = _load(name)
        if library is not None:
            return library, name
        tried.append("system: %s (%s)" % (name, reason))
    raise LibraryNotFoundError(
        "telvar: cannot find the Telvar library. Looked at:\n  TELVAR_LIB: not set\n  "
        + "\n  ".join(tried)
        + "\nBuild it (cmake --build build), install it, or set TELVAR_LIB to its path.")


class Library:
    """The loaded library with typed functions, loaded once per process on first use."""

    def __init__(self, cdll: ctypes.CDLL, origin: str) -> None:
        self.cdll = cdll
        self.origin = origin
        missing = []
        for name, (result, arguments) in PROTOTYPES.items():
            function = getattr(cdll, name, None)
            if function is None:
                missing.append(name)
                continue
            function.restype = result
            function.argtypes = arguments
            setattr(self, name, function)
        for name, (result, arguments) in OPTIONAL_PROTOTYPES.items():
            function = getattr(cdll, name, None)
            if function is not None:
                function.restype = result
                function.argtypes = arguments
            setattr(self, name, function)
        #: The slots have locks of their own: calls for different slots may overlap.
        self.has_slot_locks = self.TELVAR_OS_ErrorMessage is not None
        if missing:
            raise LibraryNotFoundError("telvar: %s is not a Telvar library (missing %s)"
                                       % (origin, ", ".join(missing)))
        self.version = int(cdll.TELVAR_Version())
        if self.version < OLDEST_VERSION:
            raise LibraryNotFoundError(
                "telvar: %s is version %d.%02d; version %d.%02d or newer is needed"
                % (origin, self.version >> 8, self.version & 0xFF,
                   OLDEST_VERSION >> 8, OLDEST_VERSION & 0xFF))

    def call(self, name: str) -> Callable[..., int]:
        return getattr(self, name)


_loaded: Optional[Library] = None
_load_lock = threading.Lock()


def library() -> Library:
    """The process's Telvar library, loaded on first use."""
    global _loaded
    loaded = _loaded
    if loaded is not None:  # every call asks: no lock once loaded
        return loaded
    with _load_lock:
        if _loaded is None:
            _loaded = Library(*find_library())
        return _loaded
