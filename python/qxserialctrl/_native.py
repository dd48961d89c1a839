"""The C interface of QxSerialCtrl through ctypes: finding and loading the
library, the record's layout, and the prototypes of the eleven functions."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import Any, Callable, List, Optional, Sequence, Tuple

ENV_LIBRARY = "QXSERIALCTRL_LIBRARY"


def uses_stdcall(platform: str = sys.platform, pointer_size: int = struct.calcsize("P")) -> bool:
    """The library's functions and its callback are __stdcall on 32-bit
    Windows only; everywhere else they use the platform's C convention."""
    return platform == "win32" and pointer_size == 4


def library_file_names(platform: str = sys.platform, stem: str = "QxSerialCtrl", major: int = 1) -> List[str]:
    """The names a library of the project goes by on a platform, preferred
    first (the main library by default)."""
    if platform == "win32" or platform == "cygwin":
        return [f"{stem}.dll"]
    if platform == "darwin":
        return [f"lib{stem}.{major}.dylib", f"lib{stem}.dylib"]
    return [f"lib{stem}.so.{major}", f"lib{stem}.so"]


def library_candidates(
    environ: Optional[dict] = None,
    package_dir: Optional[Path] = None,
    platform: str = sys.platform,
    find_library: Callable[[str], Optional[str]] = ctypes.util.find_library,
    stem: str = "QxSerialCtrl",
    variable: str = ENV_LIBRARY,
) -> List[Tuple[str, str]]:
    """Where the library is looked for, in order, as (how, what) pairs:
    the file that QXSERIALCTRL_LIBRARY names (and nothing else when it is
    set), then a file beside this package (where a platform wheel puts it),
    then the system's loader. Another library of the project is found the
    same way under its own stem and variable."""
    environ = os.environ if environ is None else environ
    package_dir = Path(__file__).resolve().parent if package_dir is None else package_dir
    named = environ.get(variable)
    if named:
        return [(variable, named)]
    found: List[Tuple[str, str]] = []
    for name in library_file_names(platform, stem):
        beside = package_dir / name
        if beside.is_file():
            found.append(("beside the package", str(beside)))
    for name in library_file_names(platform, stem):
        found.append(("system loader", name))
    located = find_library(stem)
    if located:
        found.append(("system loader", located))
    return found


class Record(ctypes.Structure):
    """QX_SERIAL_DEVICE_INFO: 456 bytes, no padding."""

    _fields_ = [
        ("enStatus", ctypes.c_int32),
        ("enBaudrate", ctypes.c_int32),
        ("strPortName", ctypes.c_char * 64),
        ("DeviceModelName", ctypes.c_char * 64),
        ("DeviceVendorName", ctypes.c_char * 64),
        ("DeviceVersion", ctypes.c_char * 64),
        ("DeviceManufacturerInfo", ctypes.c_char * 64),
        ("DeviceSerialNumber", ctypes.c_char * 64),
        ("nReserved", ctypes.c_uint32 * 16),
    ]


assert ctypes.sizeof(Record) == 456


class Library:
    """The loaded library with its eleven functions typed: every one returns
    an unsigned 32-bit status, so 0x80000004 stays 0x80000004."""

    def __init__(self, path: str, how: str) -> None:
        stdcall = uses_stdcall()
        loader: Any = ctypes.WinDLL if stdcall else ctypes.CDLL  # type: ignore[attr-defined]
        functype: Any = ctypes.WINFUNCTYPE if stdcall else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
        self.path = path
        self.how = how
        self.dll = loader(path)
        self.callback_type = functype(None, ctypes.c_uint32, ctypes.c_void_p)
        status = ctypes.c_uint32
        handle = ctypes.c_void_p
        uint = ctypes.c_uint
        self._declare("QX_SERIAL_EnumDevice", status, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(Record)])
        self._declare("QX_SERIAL_CreateHandle", status, [ctypes.POINTER(handle)])
        self._declare("QX_SERIAL_DestroyHandle", status, [handle])
        self._declare("QX_SERIAL_Open", status, [handle, ctypes.POINTER(Record)])
        self._declare("QX_SERIAL_Close", status, [handle])
        self._declare("QX_SERIAL_SetBaudrate", status, [handle, ctypes.c_int])
        self._declare("QX_SERIAL_RegisterExceptionCallBack", status, [handle, self.callback_type, ctypes.c_void_p])
        self._declare("QX_SERIAL_GetValue", status, [handle, ctypes.c_char_p, uint, ctypes.c_void_p, uint])
        self._declare("QX_SERIAL_SetValue", status, [handle, ctypes.c_char_p, uint, ctypes.c_void_p, uint])
        self._declare("QX_SERIAL_ReadMem", status, [handle, ctypes.c_void_p, uint, ctypes.c_void_p, uint])
        self._declare("QX_SERIAL_WriteMem", status, [handle, ctypes.c_void_p, uint, ctypes.c_void_p, uint])

    def _declare(self, name: str, restype: Any, argtypes: Sequence[Any]) -> None:
        fn = getattr(self.dll, name)
        fn.restype = restype
        fn.argtypes = list(argtypes)
        setattr(self, name, fn)

    def __getattr__(self, name: str) -> Any:  # the declared functions, for type checkers
        raise AttributeError(name)


_library: Optional[Library] = None


def load_library() -> Library:
    """The library, loaded on first use from the first candidate that loads."""
    global _library
    if _library is not None:
        return _library
    tried: List[str] = []
    for how, what in library_candidates():
        try:
            _library = Library(what, how)
            return _library
        except OSError as e:
            tried.append(f"{what} ({how}): {e}")
    raise OSError(
        "cannot load the QxSerialCtrl library; set QXSERIALCTRL_LIBRARY to its file. Tried: " + "; ".join(tried)
    )
