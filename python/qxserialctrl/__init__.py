"""Control an industrial camera over a serial port with QxSerialCtrl.

    import qxserialctrl as qx

    with qx.Camera("/dev/ttyUSB0") as cam:
        print(cam.device.model, cam.device.serial_number)
        cam.set("ExposureTime", 2500.5)
        print(cam.get("Width", int))

The package wraps the library's C interface with ctypes; it needs no
compiler. It finds the library through QXSERIALCTRL_LIBRARY (a file path),
then beside this package, then through the system's loader. Port names are
device paths (/dev/ttyUSB0), COM ports (COM3) or the built-in virtual camera
(sim:NAME?serial=SN&...).
"""

from __future__ import annotations

import builtins
import ctypes
import enum
import errno
import math
import os
import sys
import threading
import weakref
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple, Type, Union

from ._errors import (
    E_BUFFER_SMALL,
    E_INVALID_HANDLE,
    E_INVALID_PARAM,
    E_NO_RESOURCE,
    E_NO_RESPONSE,
    E_OVERFLOW,
    E_WRONG_STATE,
    OK,
    STATUS_TABLE,
    NoResponseError,
    NotASerialPortError,
    PortBusyError,
    PortError,
    PortNotFoundError,
    PortPermissionError,
    QxSerialError,
    error_class,
    status_name,
)
from ._errors import error_for
from ._native import ENV_LIBRARY, Library, Record, library_candidates, load_library, uses_stdcall

from . import _find
from ._find import ENV_FIND_LIBRARY, PortInfo, ScanResult, UsbInfo, check_port, list_ports, scan

PortName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "ENV_LIBRARY",
    "OK",
    "E_INVALID_HANDLE",
    "E_BUFFER_SMALL",
    "E_WRONG_STATE",
    "E_INVALID_PARAM",
    "E_NO_RESOURCE",
    "E_NO_RESPONSE",
    "E_OVERFLOW",
    "STATUS_TABLE",
    "MSG_DEVICE_LOST",
    "Camera",
    "DeviceInfo",
    "NoResponseError",
    "NotASerialPortError",
    "PortBusyError",
    "PortError",
    "PortNotFoundError",
    "PortPermissionError",
    "QxSerialError",
    "error_class",
    "ValueType",
    "library",
    "library_candidates",
    "probe",
    "list_ports",
    "scan",
    "check_port",
    "PortInfo",
    "UsbInfo",
    "ScanResult",
    "ENV_FIND_LIBRARY",
    "status_name",
    "uses_stdcall",
]

__version__ = "1.1.0"

#: The one message of the loss callback.
MSG_DEVICE_LOST = 0x00008001


def _check(status: int, call: str, port: Optional[str] = None) -> None:
    if status != 0:
        raise error_for(status, call, port)


_INT32 = (-(2**31), 2**31 - 1)
_UINT32_MAX = 2**32 - 1


def _port_arg(port: PortName, what: str = "port") -> str:
    """A port name as the package keeps it (str; bytes that are not UTF-8
    survive as surrogates). Accepts str, bytes and os.PathLike."""
    if isinstance(port, os.PathLike):
        port = os.fspath(port)
    if isinstance(port, bytes):
        port = _text(port)
    if not isinstance(port, str):
        raise TypeError(f"{what} must be a port name (str, bytes or os.PathLike), not {builtins.type(port).__name__}")
    if "\0" in port:
        raise ValueError(f"{what} holds a NUL character: {port!r}")
    return port


def _key_arg(key: str) -> bytes:
    if not isinstance(key, str):
        raise TypeError(f"key must be a str, not {builtins.type(key).__name__}")
    if "\0" in key:
        raise ValueError(f"key holds a NUL character: {key!r}")
    return _raw(key)


def _int32_arg(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {builtins.type(value).__name__}")
    if not _INT32[0] <= value <= _INT32[1]:
        raise ValueError(f"{what} must fit a 32-bit signed integer: {value}")
    return value


def _size_arg(size: int, what: str) -> int:
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"{what} must be an int, not {builtins.type(size).__name__}")
    if not 1 <= size <= _UINT32_MAX:
        raise ValueError(f"{what} must be between 1 and {_UINT32_MAX}: {size}")
    return size


class ValueType(enum.IntEnum):
    """The nType of QX_SERIAL_GetValue and QX_SERIAL_SetValue."""

    INT = 0
    FLOAT = 1
    BOOL = 2
    STRING = 3


_PY_TYPES: Dict[type, ValueType] = {int: ValueType.INT, float: ValueType.FLOAT, bool: ValueType.BOOL, str: ValueType.STRING}
TypeSpec = Union[ValueType, Type[int], Type[float], Type[bool], Type[str]]
Value = Union[int, float, bool, str]


def _value_type(wanted: TypeSpec) -> ValueType:
    if isinstance(wanted, ValueType):
        return wanted
    if wanted in _PY_TYPES:
        return _PY_TYPES[wanted]  # type: ignore[index]
    raise TypeError(f"not a value type: {wanted!r} (use int, float, bool, str or ValueType)")


def _text(raw: bytes) -> str:
    # The camera's text is 8-bit; bytes that are not UTF-8 survive a round trip.
    return raw.decode("utf-8", "surrogateescape")


def _raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


@dataclass
class DeviceInfo:
    """The port and camera description (QX_SERIAL_DEVICE_INFO) as Python
    values. `status` is the probe's port check: 0 usable, 1 or 2 not usable,
    -1 other."""

    port: str
    baudrate: int = 115200
    status: int = 0
    model: str = ""
    vendor: str = ""
    version: str = ""
    manufacturer_info: str = ""
    serial_number: str = ""
    reserved: Tuple[int, ...] = field(default=(0,) * 16, repr=False)

    @classmethod
    def from_record(cls, record: Record) -> "DeviceInfo":
        return cls(
            port=_text(record.strPortName),
            baudrate=record.enBaudrate,
            status=record.enStatus,
            model=_text(record.DeviceModelName),
            vendor=_text(record.DeviceVendorName),
            version=_text(record.DeviceVersion),
            manufacturer_info=_text(record.DeviceManufacturerInfo),
            serial_number=_text(record.DeviceSerialNumber),
            reserved=tuple(record.nReserved),
        )

    @classmethod
    def from_bytes(cls, data: bytes) -> "DeviceInfo":
        """Decode the 456 bytes of a record."""
        if len(data) != ctypes.sizeof(Record):
            raise ValueError(f"a record has {ctypes.sizeof(Record)} bytes, not {len(data)}")
        return cls.from_record(Record.from_buffer_copy(data))

    def to_record(self) -> Record:
        """The record; each text must fit its field (63 bytes and a zero)."""
        record = Record()
        record.enStatus = _int32_arg(self.status, "status")
        record.enBaudrate = _int32_arg(self.baudrate, "baudrate")
        for name, text in (
            ("strPortName", self.port),
            ("DeviceModelName", self.model),
            ("DeviceVendorName", self.vendor),
            ("DeviceVersion", self.version),
            ("DeviceManufacturerInfo", self.manufacturer_info),
            ("DeviceSerialNumber", self.serial_number),
        ):
            if not isinstance(text, str):
                raise TypeError(f"{name} must be a str, not {builtins.type(text).__name__}")
            raw = _raw(text)
            if len(raw) > 63 or b"\0" in raw:
                raise ValueError(f"{name} must be at most 63 bytes without NUL: {text!r}")
            setattr(record, name, raw)
        if len(self.reserved) != 16:
            raise ValueError("reserved has 16 numbers")
        for number in self.reserved:
            if isinstance(number, bool) or not isinstance(number, int) or not 0 <= number <= _UINT32_MAX:
                raise ValueError(f"reserved holds 32-bit unsigned numbers, not {number!r}")
        record.nReserved[:] = list(self.reserved)
        return record

    def to_bytes(self) -> bytes:
        return bytes(self.to_record())


def library() -> Library:
    """The loaded library (loaded on first use); `.path` and `.how` tell
    which file was found and where."""
    return load_library()


def probe(port: PortName, baudrate: int = 115200) -> DeviceInfo:
    """Identify the camera on a port (QX_SERIAL_EnumDevice). The port name
    is a str, bytes or os.PathLike. Raises QxSerialError: a NoResponseError
    when nothing answers (after about 6.8 s); for a port that cannot be used
    (status QX_SERIAL_E_NO_RESOURCE) the PortError that says why, with the
    port's error number in `.errno` (PortNotFoundError, PortBusyError,
    PortPermissionError, NotASerialPortError, ...)."""
    name = _port_arg(port)
    rate = _int32_arg(baudrate, "baudrate")
    lib = load_library()
    record = Record()
    status = lib.QX_SERIAL_EnumDevice(_raw(name), rate, ctypes.byref(record))
    if status == E_NO_RESOURCE and record.enStatus != 0:  # the port check refused the port
        raise error_for(status, "probe " + name, name, _why_unusable(lib, name, rate))
    _check(status, "probe " + name, name)
    return DeviceInfo.from_record(record)


# The error number each kind of QX_FIND_CheckPort stands for, as the main
# library passes it on for an open of such a port; None: the check's own.
_KIND_ERRORS = {
    "posix": {"busy": errno.EBUSY, "not_serial": errno.ENOTTY},
    "win32": {"missing": 2, "busy": 5, "not_serial": 6},
}


def _why_unusable(lib: Library, port: str, baudrate: int) -> Optional[int]:
    """The port's error number behind a probe's "cannot be used": the probe
    only says yes or no; the companion library's check of the name tells
    the reason (missing, busy, permission, not a serial port, nothing
    listening) without opening a camera. Without the companion an open of
    the port names it. None when neither tells more."""
    if _find.find_library_or_none() is not None:
        kind, number = _find.check_port(port)
        if kind == "usable":
            return None
        table = _KIND_ERRORS["win32" if sys.platform == "win32" else "posix"]
        return table.get(kind, number) or None
    handle = ctypes.c_void_p()
    if lib.QX_SERIAL_CreateHandle(ctypes.byref(handle)) != OK:
        return None
    try:
        status = lib.QX_SERIAL_Open(handle, ctypes.byref(DeviceInfo(port=port, baudrate=baudrate).to_record()))
    finally:
        lib.QX_SERIAL_DestroyHandle(handle)
    return status if status != OK and not status & 0x80000000 else None


# Every callback handed to the library stays referenced for the life of the
# process: the library can still call one shortly after it was replaced or
# its handle destroyed, and a collected ctypes callback would crash then.
_kept_callbacks: List[object] = []
_kept_lock = threading.Lock()

LossCallback = Callable[[int], None]


class Camera:
    """One camera through one handle. Use it in a `with` block, or call
    open() and close():

        with Camera("sim:demo?serial=QX42", on_lost=lambda msg: print("lost")) as cam:
            cam.get("Width", int)

    `source` is a port name (str, bytes or os.PathLike; probed at `baudrate`
    when the camera is opened) or a DeviceInfo from probe(). `on_lost(message)` runs on a library thread
    when the open camera stops answering or another camera answers; it may
    call close(), and it must not block for long.
    """

    def __init__(
        self, source: Union[PortName, DeviceInfo], baudrate: int = 115200, on_lost: Optional[LossCallback] = None
    ) -> None:
        if isinstance(source, DeviceInfo):
            source.to_record()  # a record that does not fit is refused now, not at open
            self._port = source.port
            self._baudrate = source.baudrate
        else:
            self._port = _port_arg(source, "source")
            self._baudrate = _int32_arg(baudrate, "baudrate")
        if on_lost is not None and not callable(on_lost):
            raise TypeError(f"on_lost must be callable, not {builtins.type(on_lost).__name__}")
        self._lib = load_library()
        self._device: Optional[DeviceInfo] = source if isinstance(source, DeviceInfo) else None
        self._on_lost = on_lost
        self._handle: Optional[int] = None
        self._finalizer: Optional[weakref.finalize] = None

    # ---- life
    @property
    def device(self) -> DeviceInfo:
        """The description the camera was (or will be) opened with."""
        if self._device is None:
            self._device = probe(self._port, self._baudrate)
        return self._device

    @property
    def is_open(self) -> bool:
        return self._handle is not None

    def open(self) -> "Camera":
        """Probe (for a port name), make a handle, register the loss callback
        and open. Raises QxSerialError."""
        if self._handle is not None:
            return self
        record = self.device.to_record()
        handle = ctypes.c_void_p()
        _check(self._lib.QX_SERIAL_CreateHandle(ctypes.byref(handle)), "create handle")
        try:
            if self._on_lost is not None:
                _check(
                    self._lib.QX_SERIAL_RegisterExceptionCallBack(handle, self._callback(self._on_lost), None),
                    "register callback",
                )
            _check(self._lib.QX_SERIAL_Open(handle, ctypes.byref(record)), "open " + self._port, self._port)
        except BaseException:
            self._lib.QX_SERIAL_DestroyHandle(handle)
            raise
        self._handle = handle.value
        # A camera dropped without close() still gives its port back.
        self._finalizer = weakref.finalize(self, self._lib.QX_SERIAL_DestroyHandle, handle.value)
        return self

    def close(self) -> None:
        """Close the camera and free its handle (also from the loss callback).
        Closing twice is fine."""
        if self._handle is None:
            return
        self._handle = None
        if self._finalizer is not None:
            self._finalizer()  # QX_SERIAL_DestroyHandle, once
            self._finalizer = None

    def __enter__(self) -> "Camera":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _callback(self, on_lost: LossCallback) -> object:
        def trampoline(message: int, _user: Optional[int]) -> None:
            on_lost(message)

        cb = self._lib.callback_type(trampoline)
        with _kept_lock:
            _kept_callbacks.append(cb)
        return cb

    def set_loss_callback(self, on_lost: Optional[LossCallback]) -> None:
        """Replace the loss callback (None: tell no loss). The previous one can
        still run shortly after this returns."""
        self._on_lost = on_lost
        if self._handle is not None:
            cb = self._callback(on_lost) if on_lost is not None else self._lib.callback_type()
            _check(self._lib.QX_SERIAL_RegisterExceptionCallBack(self._handle, cb, None), "register callback")

    def _h(self) -> int:
        if self._handle is None:
            raise QxSerialError(E_WRONG_STATE, "camera not open")
        return self._handle

    # ---- values
    def get(self, key: str, type: TypeSpec = str) -> Value:
        """Read a key as int, float, bool or str."""
        raw_key = _key_arg(key)
        vt = _value_type(type)
        h = self._h()
        if vt is ValueType.STRING:
            buf = ctypes.create_string_buffer(64)
            _check(self._lib.QX_SERIAL_GetValue(h, raw_key, vt, buf, 64), "get " + key, self._port)
            return _text(buf.value)
        if vt is ValueType.INT:
            i = ctypes.c_int32()
            _check(self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(i), 4), "get " + key, self._port)
            return i.value
        if vt is ValueType.FLOAT:
            f = ctypes.c_float()
            _check(self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(f), 4), "get " + key, self._port)
            return f.value
        b = ctypes.c_ubyte()
        _check(self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(b), 1), "get " + key, self._port)
        return bool(b.value)

    def set(self, key: str, value: Value, type: Optional[TypeSpec] = None) -> None:
        """Write a key. The type follows the value (bool, int, float, str)
        unless given; a float given as str is sent as that text."""
        raw_key = _key_arg(key)
        vt = _value_type(type) if type is not None else _value_type(builtin_type(value))
        h = self._h()
        if vt is ValueType.INT:
            integral = isinstance(value, int) or (isinstance(value, float) and value.is_integer())
            if not integral or not -(2**31) <= int(value) < 2**31:
                raise ValueError(f"{key}: an int value must be a 32-bit integer, not {value!r}")
            i = ctypes.c_int32(int(value))
            _check(self._lib.QX_SERIAL_SetValue(h, raw_key, vt, ctypes.byref(i), 4), "set " + key, self._port)
        elif vt is ValueType.BOOL:
            b = ctypes.c_ubyte(1 if value else 0)
            _check(self._lib.QX_SERIAL_SetValue(h, raw_key, vt, ctypes.byref(b), 1), "set " + key, self._port)
        else:
            if vt is ValueType.FLOAT and not isinstance(value, str):
                number = float(value)
                if not math.isfinite(number):
                    raise ValueError(f"{key}: a float value must be finite, not {value!r}")
                text = repr(number)  # the shortest text that reads back the same, locale-free
            else:
                text = str(value)
            if "\0" in text:
                raise ValueError(f"{key}: a text value must not hold a NUL character: {text!r}")
            raw = ctypes.create_string_buffer(_raw(text))
            _check(self._lib.QX_SERIAL_SetValue(h, raw_key, vt, raw, len(raw)), "set " + key, self._port)

    # ---- raw transactions and the line rate
    def read_mem(self, request: bytes, size: int = 1024) -> bytes:
        """Raw read transaction: send the bytes as they are, return the answer
        collected until it ends in b".\\r\\n" (or as far as it came in eight
        reads). Trailing zero bytes are not told apart from the buffer's."""
        return self._raw_transaction(self._lib.QX_SERIAL_ReadMem, request, size, "read_mem")

    def write_mem(self, request: bytes, size: int = 1024) -> bytes:
        """Raw write transaction: as read_mem, the answer ending in b"!\\r\\n"."""
        return self._raw_transaction(self._lib.QX_SERIAL_WriteMem, request, size, "write_mem")

    def _raw_transaction(self, fn: Callable[..., int], request: bytes, size: int, call: str) -> bytes:
        # Both are checked before the answer buffer is made: a size past the
        # interface's 32 bits would be cut short by the call anyway.
        size = _size_arg(size, "size")
        if not isinstance(request, (bytes, bytearray, memoryview)):
            raise TypeError(f"request must be bytes, not {builtins.type(request).__name__}")
        req = bytes(request)
        if len(req) > _UINT32_MAX:
            raise ValueError(f"request must be at most {_UINT32_MAX} bytes")
        h = self._h()
        out = ctypes.create_string_buffer(size)
        _check(fn(h, req, len(req), out, size), call, self._port)
        return out.raw.rstrip(b"\0")

    def set_baudrate(self, baudrate: int, reopen: bool = True) -> None:
        """Tell the camera a new line rate; with `reopen` (the default) close
        and open again at that rate, which is how the host follows. A rate
        that does not fit a 32-bit signed integer is refused before anything
        is sent."""
        baudrate = _int32_arg(baudrate, "baudrate")
        _check(self._lib.QX_SERIAL_SetBaudrate(self._h(), baudrate), "set baud rate", self._port)
        self._baudrate = baudrate
        if self._device is not None:
            self._device.baudrate = baudrate
        if reopen:
            self.close()
            self.open()


def builtin_type(value: object) -> type:
    """The Python type that decides a value's ValueType (bool before int)."""
    for t in (bool, int, float, str):
        if isinstance(value, t):
            return t
    raise TypeError(f"no value type for {value!r}")
