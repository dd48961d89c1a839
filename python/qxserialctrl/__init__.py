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

import ctypes
import enum
import math
import os
import threading
import weakref
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple, Type, Union

from ._native import ENV_LIBRARY, Library, Record, library_candidates, load_library, uses_stdcall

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
    "QxSerialError",
    "ValueType",
    "library",
    "library_candidates",
    "probe",
    "status_name",
    "uses_stdcall",
]

__version__ = "1.0.0"

OK = 0x00000000
E_INVALID_HANDLE = 0x80000000
E_BUFFER_SMALL = 0x80000002
E_WRONG_STATE = 0x80000003
E_INVALID_PARAM = 0x80000004
E_NO_RESOURCE = 0x80000006
E_NO_RESPONSE = 0x80000007
E_OVERFLOW = 0x8000000A

#: The library's status codes: code -> (name, meaning), as in the C header's
#: QX_SERIAL_STATUS_TABLE (the tests compare the two).
STATUS_TABLE: Dict[int, Tuple[str, str]] = {
    OK: ("QX_SERIAL_OK", "success"),
    E_INVALID_HANDLE: (
        "QX_SERIAL_E_INVALID_HANDLE",
        "the handle is not one that CreateHandle made, or it was destroyed; CreateHandle got a NULL pointer or "
        "could not make the handle",
    ),
    E_BUFFER_SMALL: ("QX_SERIAL_E_BUFFER_SMALL", "a text value does not fit the caller's buffer"),
    E_WRONG_STATE: (
        "QX_SERIAL_E_WRONG_STATE",
        "the handle is not in the state the call needs: not open, already open, or closed",
    ),
    E_INVALID_PARAM: (
        "QX_SERIAL_E_INVALID_PARAM",
        "a NULL, empty, too long or unsupported argument, a key or value with forbidden characters, or the camera "
        "refused the request",
    ),
    E_NO_RESOURCE: ("QX_SERIAL_E_NO_RESOURCE", "memory or a thread could not be had, or the probed port cannot be used"),
    E_NO_RESPONSE: ("QX_SERIAL_E_NO_RESPONSE", "the camera's answer was not complete in time, or could not be parsed"),
    E_OVERFLOW: (
        "QX_SERIAL_E_OVERFLOW",
        "an answer is longer than the room for it: a value of more than 63 characters, or a raw answer past the "
        "caller's buffer",
    ),
}

#: The one message of the loss callback.
MSG_DEVICE_LOST = 0x00008001


def status_name(status: int) -> str:
    """The name of a status code; a port error (top bit clear) is named with
    its number and the system's text for it."""
    entry = STATUS_TABLE.get(status)
    if entry is not None:
        return entry[0]
    if status & 0x80000000:
        return f"unknown library status 0x{status:08X}"
    return f"port error {status} ({os.strerror(status)})"


class QxSerialError(Exception):
    """A call of the library failed. `status` is the code (a positive
    32-bit number), `name` its name, `meaning` what it means."""

    def __init__(self, status: int, call: str = "") -> None:
        self.status = status
        self.name = status_name(status)
        self.meaning = STATUS_TABLE.get(status, ("", "a serial-port error passed on by the library"))[1]
        self.call = call
        where = f"{call}: " if call else ""
        super().__init__(f"{where}{self.name} (0x{status:08X}): {self.meaning}")

    @property
    def is_port_error(self) -> bool:
        """True for an error number of the serial port passed on unchanged."""
        return not self.status & 0x80000000


def _check(status: int, call: str) -> None:
    if status != 0:
        raise QxSerialError(status, call)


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
        record.enStatus = self.status
        record.enBaudrate = self.baudrate
        for name, text in (
            ("strPortName", self.port),
            ("DeviceModelName", self.model),
            ("DeviceVendorName", self.vendor),
            ("DeviceVersion", self.version),
            ("DeviceManufacturerInfo", self.manufacturer_info),
            ("DeviceSerialNumber", self.serial_number),
        ):
            raw = _raw(text)
            if len(raw) > 63 or b"\0" in raw:
                raise ValueError(f"{name} must be at most 63 bytes without NUL: {text!r}")
            setattr(record, name, raw)
        if len(self.reserved) != 16:
            raise ValueError("reserved has 16 numbers")
        record.nReserved[:] = list(self.reserved)
        return record

    def to_bytes(self) -> bytes:
        return bytes(self.to_record())


def library() -> Library:
    """The loaded library (loaded on first use); `.path` and `.how` tell
    which file was found and where."""
    return load_library()


def probe(port: str, baudrate: int = 115200) -> DeviceInfo:
    """Identify the camera on a port (QX_SERIAL_EnumDevice). Raises
    QxSerialError; a probe of a silent port takes about 6.8 s."""
    lib = load_library()
    record = Record()
    _check(lib.QX_SERIAL_EnumDevice(_raw(port), baudrate, ctypes.byref(record)), "probe " + port)
    return DeviceInfo.from_record(record)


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

    `source` is a port name (probed at `baudrate` when the camera is opened)
    or a DeviceInfo from probe(). `on_lost(message)` runs on a library thread
    when the open camera stops answering or another camera answers; it may
    call close(), and it must not block for long.
    """

    def __init__(
        self, source: Union[str, DeviceInfo], baudrate: int = 115200, on_lost: Optional[LossCallback] = None
    ) -> None:
        self._lib = load_library()
        self._port = source.port if isinstance(source, DeviceInfo) else source
        self._baudrate = source.baudrate if isinstance(source, DeviceInfo) else baudrate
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
            _check(self._lib.QX_SERIAL_Open(handle, ctypes.byref(record)), "open " + self._port)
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
        vt = _value_type(type)
        h = self._h()
        if vt is ValueType.STRING:
            buf = ctypes.create_string_buffer(64)
            _check(self._lib.QX_SERIAL_GetValue(h, _raw(key), vt, buf, 64), "get " + key)
            return _text(buf.value)
        if vt is ValueType.INT:
            i = ctypes.c_int32()
            _check(self._lib.QX_SERIAL_GetValue(h, _raw(key), vt, ctypes.byref(i), 4), "get " + key)
            return i.value
        if vt is ValueType.FLOAT:
            f = ctypes.c_float()
            _check(self._lib.QX_SERIAL_GetValue(h, _raw(key), vt, ctypes.byref(f), 4), "get " + key)
            return f.value
        b = ctypes.c_ubyte()
        _check(self._lib.QX_SERIAL_GetValue(h, _raw(key), vt, ctypes.byref(b), 1), "get " + key)
        return bool(b.value)

    def set(self, key: str, value: Value, type: Optional[TypeSpec] = None) -> None:
        """Write a key. The type follows the value (bool, int, float, str)
        unless given; a float given as str is sent as that text."""
        vt = _value_type(type) if type is not None else _value_type(builtin_type(value))
        h = self._h()
        if vt is ValueType.INT:
            integral = isinstance(value, int) or (isinstance(value, float) and value.is_integer())
            if not integral or not -(2**31) <= int(value) < 2**31:
                raise ValueError(f"{key}: an int value must be a 32-bit integer, not {value!r}")
            i = ctypes.c_int32(int(value))
            _check(self._lib.QX_SERIAL_SetValue(h, _raw(key), vt, ctypes.byref(i), 4), "set " + key)
        elif vt is ValueType.BOOL:
            b = ctypes.c_ubyte(1 if value else 0)
            _check(self._lib.QX_SERIAL_SetValue(h, _raw(key), vt, ctypes.byref(b), 1), "set " + key)
        else:
            if vt is ValueType.FLOAT and not isinstance(value, str):
                number = float(value)
                if not math.isfinite(number):
                    raise ValueError(f"{key}: a float value must be finite, not {value!r}")
                text = repr(number)  # the shortest text that reads back the same, locale-free
            else:
                text = str(value)
            raw = ctypes.create_string_buffer(_raw(text))
            _check(self._lib.QX_SERIAL_SetValue(h, _raw(key), vt, raw, len(raw)), "set " + key)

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
        if size < 1:
            raise ValueError("size must be at least 1")
        req = bytes(request)
        out = ctypes.create_string_buffer(size)
        _check(fn(self._h(), req, len(req), out, size), call)
        return out.raw.rstrip(b"\0")

    def set_baudrate(self, baudrate: int, reopen: bool = True) -> None:
        """Tell the camera a new line rate; with `reopen` (the default) close
        and open again at that rate, which is how the host follows."""
        _check(self._lib.QX_SERIAL_SetBaudrate(self._h(), baudrate), "set baud rate")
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
