"""Finding and loading the Telvar shared library, and the prototypes of its functions."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import glob
import importlib
import os
import sys
import threading
from pathlib import Path
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generic, Iterator, List, Optional,
                    Tuple, TypeVar, Union, cast, overload)

if TYPE_CHECKING:
    from ctypes import _CArgObject as Ref  # what ctypes.byref() gives
    Buffer = ctypes.Array[ctypes.c_char]  # ctypes.create_string_buffer()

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


def system_text(raw: bytes) -> str:
    """A text of the system's (a reason, a USB string, a file name), in its locale's
    bytes: UTF-8 mostly; never a reason to fail."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


class LibraryNotFoundError(OSError):
    """The Telvar library could not be found or loaded; the message lists where we looked."""


F = TypeVar("F")


class CFunction(Generic[F]):
    """One function of the library: its C prototype here, its Python type in the
    annotation of the Library attribute that holds it. Read on a Library, it is that
    library's function (None for an optional one the library lacks)."""

    def __init__(self, result: Any, *arguments: Any, optional: bool = False) -> None:
        self.result = result
        self.arguments = list(arguments)
        self.optional = optional
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, library: None, owner: type) -> "CFunction[F]":
        ...

    @overload
    def __get__(self, library: "Library", owner: type) -> F:
        ...

    def __get__(self, library: Optional["Library"], owner: type) -> Union[F, "CFunction[F]"]:
        if library is None:
            return self
        return cast(F, library._bound[self.name])


_slot = ctypes.c_ushort
_int_p = ctypes.POINTER(ctypes.c_int)
_double_p = ctypes.POINTER(ctypes.c_double)
_ushort_p = ctypes.POINTER(ctypes.c_ushort)
_uint_p = ctypes.POINTER(ctypes.c_uint)
_text = ctypes.c_char_p


class Library:
    """The loaded library with typed functions, loaded once per process on first use.

    Each attribute TELVAR_* declares one exported function: its C types (the
    CFunction) and its Python type (the annotation). Out-arguments are passed with
    ctypes.byref(), buffers as ctypes string buffers.
    """

    TELVAR_Version: CFunction[Callable[[], int]] = CFunction(ctypes.c_ushort)
    TELVAR_Open: CFunction[Callable[[int, int], int]] = CFunction(ctypes.c_int, _slot,
                                                                  ctypes.c_ubyte)
    TELVAR_Close: CFunction[Callable[[int], int]] = CFunction(ctypes.c_int, _slot)
    TELVAR_State: CFunction[Callable[[int], int]] = CFunction(ctypes.c_int, _slot)
    TELVAR_ErrorMessage: CFunction[Callable[[int], bytes]] = CFunction(_text, _slot)
    TELVAR_IO_State: CFunction[Callable[[int], int]] = CFunction(ctypes.c_int, _slot)
    TELVAR_IO_ErrorMessage: CFunction[Callable[[int], bytes]] = CFunction(_text, _slot)
    TELVAR_Purge: CFunction[Callable[[int], int]] = CFunction(ctypes.c_int, _slot)
    TELVAR_Device_Purge: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    TELVAR_Buffer_State: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    TELVAR_OpenDebugFile: CFunction[Callable[[int, bytes], int]] = CFunction(
        ctypes.c_int, _slot, _text)
    TELVAR_CloseDebugFile: CFunction[Callable[[int], int]] = CFunction(ctypes.c_int, _slot)
    TELVAR_Get_Amplitude: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _double_p)
    TELVAR_Set_Amplitude: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _double_p)
    TELVAR_Get_Enable: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    TELVAR_Set_Enable: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    TELVAR_Get_HousekeepingData: CFunction[Callable[[int, Ref, Ref, Ref, Ref], int]] = \
        CFunction(ctypes.c_int, _slot, _double_p, _double_p, _double_p, _double_p)
    TELVAR_Get_RFGData: CFunction[Callable[[int, Ref, Ref, Ref, Ref, Ref, Ref], int]] = \
        CFunction(ctypes.c_int, _slot, _double_p, _double_p, _double_p, _int_p, _double_p,
                  _double_p)
    TELVAR_Get_PowerData: CFunction[Callable[[int, Ref, Ref, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _double_p, _double_p, _double_p)
    TELVAR_Get_InterlockState: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    TELVAR_SimulateKeypad: CFunction[Callable[[int, int], int]] = CFunction(
        ctypes.c_int, _slot, ctypes.c_int)
    TELVAR_SimulateEncoderButton: CFunction[Callable[[int], int]] = CFunction(
        ctypes.c_int, _slot)
    TELVAR_SimulateEncoder: CFunction[Callable[[int, int], int]] = CFunction(
        ctypes.c_int, _slot, ctypes.c_int)
    TELVAR_ReadDisplay: CFunction[Callable[[int, Buffer], int]] = CFunction(
        ctypes.c_int, _slot, _text)
    TELVAR_ReadDisplayRow: CFunction[Callable[[int, int, Buffer], int]] = CFunction(
        ctypes.c_int, _slot, ctypes.c_ushort, _text)
    TELVAR_GetHardwareCapability: CFunction[Callable[[int, Ref, Ref, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _double_p, _double_p, _double_p)
    TELVAR_GetUptime: CFunction[Callable[[int, Ref, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _uint_p, _ushort_p)
    TELVAR_FW_Ver: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _ushort_p)
    TELVAR_FW_Date: CFunction[Callable[[int, Buffer], int]] = CFunction(
        ctypes.c_int, _slot, _text)
    TELVAR_Prod_ID: CFunction[Callable[[int, Buffer], int]] = CFunction(
        ctypes.c_int, _slot, _text)
    TELVAR_Prod_No: CFunction[Callable[[int, Ref], int]] = CFunction(
        ctypes.c_int, _slot, _int_p)
    # Newer than the 31 above: used when the library has them.
    TELVAR_OS_ErrorMessage: CFunction[Optional[Callable[[int], bytes]]] = CFunction(
        _text, _slot, optional=True)
    TELVAR_HandshakeMessage: CFunction[Optional[Callable[[int], bytes]]] = CFunction(
        _text, _slot, optional=True)
    TELVAR_OpenPort: CFunction[Optional[Callable[[int, bytes], int]]] = CFunction(
        ctypes.c_int, _slot, _text, optional=True)
    TELVAR_ListPorts: CFunction[Optional[Callable[[Any, int, Ref], int]]] = CFunction(
        ctypes.c_int, ctypes.c_void_p, ctypes.c_int, _int_p, optional=True)
    TELVAR_ProbePort: CFunction[Optional[Callable[[int, bytes, Ref], int]]] = CFunction(
        ctypes.c_int, _slot, _text, ctypes.c_void_p, optional=True)

    def __init__(self, cdll: ctypes.CDLL, origin: str) -> None:
        self.cdll = cdll
        self.origin = origin
        self._bound: Dict[str, Any] = {}
        missing = []
        for declared in functions():
            function = getattr(cdll, declared.name, None)
            if function is not None:
                function.restype = declared.result
                function.argtypes = declared.arguments
            elif not declared.optional:
                missing.append(declared.name)
            self._bound[declared.name] = function
        if missing:
            raise LibraryNotFoundError("telvar: %s is not a Telvar library (missing %s)"
                                       % (origin, ", ".join(missing)))
        #: The slots have locks of their own: calls for different slots may overlap.
        self.has_slot_locks = self.TELVAR_OS_ErrorMessage is not None
        self.version = self.TELVAR_Version()
        if self.version < OLDEST_VERSION:
            raise LibraryNotFoundError(
                "telvar: %s is version %d.%02d; version %d.%02d or newer is needed"
                % (origin, self.version >> 8, self.version & 0xFF,
                   OLDEST_VERSION >> 8, OLDEST_VERSION & 0xFF))


def functions() -> List[CFunction[Any]]:
    """The library's functions as the table above declares them."""
    return [value for value in vars(Library).values() if isinstance(value, CFunction)]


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
    try:  # written by the install; absent in a checkout
        installed = importlib.import_module("._installed", __package__)
    except ImportError:
        return [], ""
    folder = (Path(__file__).resolve().parent / str(installed.LIBRARY_DIR)).resolve()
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
