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

With the companion library QxSerialFind (QXSERIALCTRL_FIND_LIBRARY, or
beside this package), list_ports() lists the serial ports, scan() looks for
cameras on many at once, check_port() tells what a port name is, and
watch_ports() follows the ports as they come and go:

    with qx.watch_ports(identify=True) as events:
        for event in events:  # PortEvent: kind, port, info, device, ...
            print(event.kind, event.port, event.device and event.device.serial_number)
"""

from __future__ import annotations

import builtins
import ctypes
import enum
import math
import os
import re
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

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
    CameraRefusedError,
    NoResponseError,
    NotANumberError,
    NotASerialPortError,
    PortBusyError,
    PortError,
    PortNotFoundError,
    PortPermissionError,
    QxSerialError,
    Status,
    error_class,
    status_name,
)
from ._errors import error_for
from ._native import ENV_LIBRARY, Library, Record, library_candidates, load_library, uses_stdcall

from . import _calls, _find
from ._find import ENV_FIND_LIBRARY, PortCheck, PortInfo, ScanResult, UsbInfo, check_port, list_ports, scan
from ._watch import PortEvent, PortWatch, watch_ports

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
    "CameraRefusedError",
    "DeviceInfo",
    "NoResponseError",
    "NotANumberError",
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
    "PortCheck",
    "PortInfo",
    "UsbInfo",
    "ScanResult",
    "watch_ports",
    "PortWatch",
    "PortEvent",
    "ENV_FIND_LIBRARY",
    "Status",
    "status_name",
    "uses_stdcall",
]

__version__ = "1.1.0"


def __getattr__(name: str) -> Any:
    # qxserialctrl.aio without an import of its own; asyncio is loaded only then.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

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


def probe(port: PortName, baudrate: int = 115200, timeout: Optional[float] = None) -> DeviceInfo:
    """Identify the camera on a port. The port name is a str, bytes or
    os.PathLike. Raises QxSerialError: a NoResponseError when nothing
    answers; for a port that cannot be used (status QX_SERIAL_E_NO_RESOURCE)
    the PortError that says why, with the port's error number in `.errno`
    (PortNotFoundError, PortBusyError, PortPermissionError,
    NotASerialPortError, ...).

    The port is first asked quickly whether a camera answers at the rate
    (the companion's scan of the one port: about 150 ms for a port that
    stays silent), and the camera is identified with QX_SERIAL_EnumDevice
    only where one answered or where the port cannot be opened, so that
    probes of different ports run at once (the library runs its probes one
    at a time). A port that stays silent that long is then given the
    library's whole wait for an answer (about 6.8 s), on a handle of its
    own that keeps no other probe waiting, before NoResponseError says
    nothing answers: a camera that is slow to begin its answer is still
    found.

    With `timeout` (seconds), a probe that has no answer by then raises
    NoResponseError (with `.timeout` set); the library's call goes on to its
    end on a thread of its own, and the next probe, check or open of the
    same port in this process waits for it."""
    name = _port_arg(port)
    rate = _int32_arg(baudrate, "baudrate")
    limit = _calls.timeout_arg(timeout)
    load_library()
    job = _calls.Job(_probe_job, (name, rate), limit, "probe " + name, name)
    if limit is None:
        return job()
    return _calls.wait(_calls.start_alone(job, "qxserialctrl-probe"))


def _probe_job(job: _calls.Job, port: str, baudrate: int) -> Optional[DeviceInfo]:
    with _calls.gates.held(port, job):
        return _identify(job, port, baudrate)


def _identify(job: _calls.Job, port: str, baudrate: int) -> Optional[DeviceInfo]:
    """The probe's steps, with the port's gate held: None once the caller
    gave the probe up between two of them."""
    lib = load_library()
    job.stage = "asking whether a camera answers"
    quick = _find.quick_ask(port, baudrate)
    if quick is not None:
        status, record = quick
        if record is not None:
            return DeviceInfo.from_record(record)
        if status != E_NO_RESPONSE:
            # The port did not open: the library's probe says how, at once.
            return _enumerate(lib, port, baudrate, job)
    if job.given_up:
        return None
    job.stage = f"nothing answered at once; the library waits up to {_calls.LIBRARY_WAIT_S:g} s for an answer"
    status = _answers(lib, port, baudrate)
    if job.given_up:
        return None
    if status == E_NO_RESPONSE:
        raise error_for(status, "probe " + port, port)
    return _enumerate(lib, port, baudrate, job)


def _answers(lib: Library, port: str, baudrate: int) -> Optional[int]:
    """Whether a camera answers a read of its serial number within the
    library's whole wait, asked through an open on a handle of its own
    (opens on different handles run at once, probes do not): the open's
    status; None when no handle could be had or the name does not fit a
    record (the library's probe then answers for the port)."""
    if len(_raw(port)) > 63:
        return None
    handle = ctypes.c_void_p()
    if lib.QX_SERIAL_CreateHandle(ctypes.byref(handle)) != OK:
        return None
    try:
        return lib.QX_SERIAL_Open(handle, ctypes.byref(DeviceInfo(port=port, baudrate=baudrate).to_record()))
    finally:
        lib.QX_SERIAL_DestroyHandle(handle)


def _enumerate(lib: Library, port: str, baudrate: int, job: _calls.Job) -> DeviceInfo:
    """QX_SERIAL_EnumDevice, with the reason behind a port it cannot use."""
    job.stage = "identifying the camera"
    record = Record()
    status = lib.QX_SERIAL_EnumDevice(_raw(port), baudrate, ctypes.byref(record))
    if status == E_NO_RESOURCE and record.enStatus != 0:  # the port check refused the port
        why = _why_unusable(lib, port, baudrate)
        if why is None:
            raise QxSerialError(
                status,
                "probe " + port,
                port,
                happened="the port cannot be used: the library's port check refused it",
                hint="Another camera of this program may have it open: close that one first; "
                "qxserialctrl.check_port() tells what the port is.",
            )
        raise error_for(status, "probe " + port, port, why)
    _check(status, "probe " + port, port)
    return DeviceInfo.from_record(record)


def _why_unusable(lib: Library, port: str, baudrate: int) -> Optional[int]:
    """The port's error number behind a probe's "cannot be used": the probe
    only says yes or no; the companion library's check of the name tells
    the reason (missing, busy, permission, not a serial port, nothing
    listening) without opening a camera, as the number the library's open
    gives for it. Without the companion an open of the port names it. None
    when neither tells more."""
    if _find.find_library_or_none() is not None:
        return _find.check_now(port).error or None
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

    With `timeout` (seconds) no call waits longer than that: a call still
    without an answer then raises NoResponseError (with `.timeout` set).
    The camera's calls then run on a thread of the camera's own, one at a
    time in order, so that a call given up goes on to its end there and the
    camera's next call queues behind it (a given-up open closes again what
    it opened); close() waits for the handle's end no longer than the time
    limit either. Without a timeout every call runs on the caller's thread
    and takes as long as the library takes.
    """

    def __init__(
        self,
        source: Union[PortName, DeviceInfo],
        baudrate: int = 115200,
        on_lost: Optional[LossCallback] = None,
        timeout: Optional[float] = None,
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
        self._timeout = _calls.timeout_arg(timeout)
        self._lib = load_library()
        self._device: Optional[DeviceInfo] = source if isinstance(source, DeviceInfo) else None
        self._on_lost = on_lost
        self._handle: Optional[int] = None
        self._finalizer: Optional[weakref.finalize] = None
        # With a time limit: the thread that runs the camera's calls, and
        # what ends it when the camera is dropped.
        self._calls: Optional[_calls.CallThread] = None
        self._calls_finalizer: Optional[weakref.finalize] = None

    @property
    def timeout(self) -> Optional[float]:
        """The time limit of each call in seconds, or None."""
        return self._timeout

    def _run(self, call: str, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(job, *args) as one call of the camera: on the caller's thread
        without a time limit, else on the camera's thread, waited for no
        longer than the limit."""
        job = _calls.Job(fn, args, self._timeout, call, self._port)
        calls = self._calls
        if calls is None or calls.is_current():
            return job()
        job.stage = "waiting behind the camera's call in flight"
        calls.submit(job)
        return _calls.wait(job)

    # ---- life
    @property
    def device(self) -> DeviceInfo:
        """The description the camera was (or will be) opened with."""
        if self._device is None:
            self._device = probe(self._port, self._baudrate, self._timeout)
        return self._device

    @property
    def is_open(self) -> bool:
        return self._handle is not None

    def open(self) -> "Camera":
        """Probe (for a port name), make a handle, register the loss callback
        and open. Raises QxSerialError."""
        if self._handle is not None:
            return self
        if self._timeout is not None and self._calls is None:
            calls = self._calls = _calls.CallThread(f"qxserialctrl-camera {self._port}")
            self._calls_finalizer = weakref.finalize(self, calls.stop)
        self._run("open " + self._port, self._open_now)
        return self

    def _open_now(self, job: _calls.Job) -> None:
        """The open's steps on this thread, the port's gate held; a job given
        up meanwhile leaves the camera closed."""
        if self._handle is not None:
            return
        with _calls.gates.held(self._port, job):
            if self._device is None:
                device = _identify(job, self._port, self._baudrate)
                if device is None:
                    return
                self._device = device
            if job.given_up:
                return
            record = self._device.to_record()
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
            if not job.keep():  # nobody waits for this open any more
                self._lib.QX_SERIAL_DestroyHandle(handle)
                return
            self._handle = handle.value
            # A camera dropped without close() still gives its port back.
            self._finalizer = weakref.finalize(self, self._lib.QX_SERIAL_DestroyHandle, handle.value)

    def close(self) -> None:
        """Close the camera and free its handle (also from the loss callback).
        Closing twice is fine. With a time limit the camera is closed for
        this object at once; its handle is destroyed on the camera's thread
        after the call in flight, and close() waits for that no longer than
        the limit (a later open of the port in this process waits for it)."""
        if self._handle is None:
            return
        calls = self._calls
        if calls is None or calls.is_current():
            self._close_now()
            return
        self._handle = None
        finalizer, self._finalizer = self._finalizer, None
        give_back = _calls.gates.take(self._port, 0)

        def destroy(_job: _calls.Job) -> None:
            try:
                if finalizer is not None:
                    finalizer()  # QX_SERIAL_DestroyHandle, once
            finally:
                if give_back is not None:
                    give_back()

        job = calls.submit(_calls.Job(destroy, (), self._timeout, "close", self._port))
        if job.done.wait(job.left()):
            # Nothing is left behind: the thread ends, and a reopen starts another.
            calls.stop()
            self._calls = None
            if self._calls_finalizer is not None:
                self._calls_finalizer.detach()
                self._calls_finalizer = None

    def _close_now(self) -> None:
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
            self._run("register callback", self._register_now, cb)

    def _register_now(self, _job: _calls.Job, cb: object) -> None:
        _check(self._lib.QX_SERIAL_RegisterExceptionCallBack(self._h("register callback"), cb, None),
               "register callback")

    def _h(self, call: str = "") -> int:
        if self._handle is None:
            raise QxSerialError(E_WRONG_STATE, call, self._port, happened="the camera is not open")
        return self._handle

    # ---- values
    def get(self, key: str, type: TypeSpec = str) -> Value:
        """Read a key as int, float, bool or str. Raises CameraRefusedError
        (a ValueError too) when the camera refuses the read, and
        NotANumberError (a ValueError) when a key read as a number holds
        text that is no number, which the library would read as 0."""
        raw_key = _key_arg(key)
        vt = _value_type(type)
        return self._run("get " + key, self._get_now, key, raw_key, vt)

    def _read(self, h: int, raw_key: bytes, vt: ValueType) -> Tuple[int, Value]:
        if vt is ValueType.STRING:
            buf = ctypes.create_string_buffer(64)
            return self._lib.QX_SERIAL_GetValue(h, raw_key, vt, buf, 64), _text(buf.value)
        if vt is ValueType.INT:
            i = ctypes.c_int32()
            return self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(i), 4), i.value
        if vt is ValueType.FLOAT:
            f = ctypes.c_float()
            return self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(f), 4), f.value
        b = ctypes.c_ubyte()
        return self._lib.QX_SERIAL_GetValue(h, raw_key, vt, ctypes.byref(b), 1), bool(b.value)

    def _get_now(self, job: _calls.Job, key: str, raw_key: bytes, vt: ValueType) -> Value:
        call = "get " + key
        h = self._h(call)
        status, value = self._read(h, raw_key, vt)
        if status == E_INVALID_PARAM:
            raise self._refusal(job, h, call, key, raw_key, vt)
        _check(status, call, self._port)
        if vt is not ValueType.STRING and not value:
            # The library reads text that begins with no number as 0: the
            # text tells a 0 the camera holds from such text.
            status, text = self._read(h, raw_key, ValueType.STRING)
            if status == OK and not _NUMBER_START.match(str(text)):
                raise NotANumberError(key, str(text), vt, self._port)
        return value

    def set(self, key: str, value: Value, type: Optional[TypeSpec] = None) -> None:
        """Write a key. The type follows the value (bool, int, float, str)
        unless given; a float given as str is sent as that text. Raises
        CameraRefusedError (a ValueError too) when the camera refuses the
        value: an unknown or read-only key, or a value outside its range."""
        raw_key = _key_arg(key)
        vt = _value_type(type) if type is not None else _value_type(builtin_type(value))
        if vt is ValueType.INT:
            integral = isinstance(value, int) or (isinstance(value, float) and value.is_integer())
            if not integral or not -(2**31) <= int(value) < 2**31:
                raise ValueError(f"{key}: an int value must be a 32-bit integer, not {value!r}")
            data: Any = ctypes.c_int32(int(value))
            size, sent = 4, str(int(value))
        elif vt is ValueType.BOOL:
            data = ctypes.c_ubyte(1 if value else 0)
            size, sent = 1, str(data.value)
        else:
            if vt is ValueType.FLOAT and not isinstance(value, str):
                number = float(value)
                if not math.isfinite(number):
                    raise ValueError(f"{key}: a float value must be finite, not {value!r}")
                sent = repr(number)  # the shortest text that reads back the same, locale-free
            else:
                sent = str(value)
            if "\0" in sent:
                raise ValueError(f"{key}: a text value must not hold a NUL character: {sent!r}")
            data = ctypes.create_string_buffer(_raw(sent))
            size = len(data)
        self._run("set " + key, self._set_now, key, raw_key, vt, value, data, size, sent)

    def _set_now(
        self, job: _calls.Job, key: str, raw_key: bytes, vt: ValueType, value: Value, data: Any, size: int, sent: str
    ) -> None:
        call = "set " + key
        h = self._h(call)
        status = self._lib.QX_SERIAL_SetValue(h, raw_key, vt, ctypes.byref(data), size)
        if status == E_INVALID_PARAM:
            raise self._refusal(job, h, call, key, raw_key, vt, value, sent)
        _check(status, call, self._port)

    def _refusal(
        self,
        job: _calls.Job,
        h: int,
        call: str,
        key: str,
        raw_key: bytes,
        vt: ValueType,
        value: Optional[Value] = None,
        sent: Optional[str] = None,
    ) -> QxSerialError:
        """The error for QX_SERIAL_E_INVALID_PARAM from a read or a write:
        the library's refusal of an argument before anything was sent, or
        else the camera's, with what a read of the key tells of it."""
        why = _library_refusal(raw_key, vt, sent)
        if why is not None:
            happened, hint = why
            return QxSerialError(
                E_INVALID_PARAM, call, self._port, happened=f"the library refused it before sending: {happened}",
                hint=hint,
            )
        reason = current = None
        if not job.given_up:
            heard = self._ask(h, raw_key)
            if heard is not None:
                kind, words = heard
                if kind == "error":
                    reason = words
                elif value is not None:
                    current = words
        return CameraRefusedError(
            E_INVALID_PARAM, call, self._port, key=key, value=value, value_type=vt, reason=reason, current=current
        )

    def _ask(self, h: int, raw_key: bytes) -> Optional[Tuple[str, str]]:
        """A raw read of a key after a refusal: ("value", its text) or
        ("error", the camera's words for it); None when the answer tells
        neither."""
        request = b"r " + raw_key + b"\r"
        room = 2 * len(request) + 256
        out = ctypes.create_string_buffer(room)
        if self._lib.QX_SERIAL_ReadMem(h, request, len(request), out, room) != OK:
            return None
        answer = out.raw.rstrip(b"\0")
        for kind, head in (("value", b"Value "), ("error", b"Error ")):
            found = re.search(re.escape(head + raw_key + b":") + rb"(.*)\.\r\n\Z", answer, re.S)
            if found:
                return kind, _text(found.group(1))
        return None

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
        return self._run(call, self._raw_now, fn, req, size, call)

    def _raw_now(self, _job: _calls.Job, fn: Callable[..., int], req: bytes, size: int, call: str) -> bytes:
        h = self._h(call)
        out = ctypes.create_string_buffer(size)
        _check(fn(h, req, len(req), out, size), call, self._port)
        return out.raw.rstrip(b"\0")

    def set_baudrate(self, baudrate: int, reopen: bool = True) -> None:
        """Tell the camera a new line rate; with `reopen` (the default) close
        and open again at that rate, which is how the host follows. A rate
        that does not fit a 32-bit signed integer is refused before anything
        is sent."""
        baudrate = _int32_arg(baudrate, "baudrate")
        self._run("set baud rate", self._set_baudrate_now, baudrate, reopen)

    def _set_baudrate_now(self, job: _calls.Job, baudrate: int, reopen: bool) -> None:
        _check(self._lib.QX_SERIAL_SetBaudrate(self._h("set baud rate"), baudrate), "set baud rate", self._port)
        self._baudrate = baudrate
        if self._device is not None:
            self._device.baudrate = baudrate
        if reopen:
            self._close_now()
            self._open_now(job)


# Text the library reads as a number: blanks, a sign, then a digit (or a
# point and a digit). Other text it reads as 0.
_NUMBER_START = re.compile(r"[ \t\n\v\f\r]*[+-]?(?:[0-9]|\.[0-9])")


def _library_refusal(raw_key: bytes, vt: ValueType, sent: Optional[str]) -> Optional[Tuple[str, str]]:
    """What the library refuses before anything is sent (a key or value
    text that could not be one command): (what is wrong, what to try), or
    None when the refusal can only have been the camera's. `sent` is the
    value's text for a write, None for a read."""
    if not raw_key:
        return "the key is empty", "Name the camera's key, such as Width or ExposureTime."
    if any(c <= 0x20 or c == 0x7F for c in raw_key):
        return (
            f"the key {_text(raw_key)!r} holds a blank or a control character, which would change the command sent",
            "Pass the key's name alone, as the camera spells it.",
        )
    if sent is None:
        if len(raw_key) > 1020:
            return "a key has at most 1020 characters", "Pass the key's name as the camera spells it."
        return None
    raw = _raw(sent)
    if vt in (ValueType.FLOAT, ValueType.STRING):
        if not raw:
            return "an empty text cannot be written: the camera's protocol has no empty value", (
                "Write at least one character."
            )
        if b"\r" in raw or b"\n" in raw:
            return "a value cannot hold a carriage return or a line feed, which would end the command sent", (
                "Remove the line breaks from the value."
            )
        most = 63 if vt is ValueType.FLOAT else 64
        if len(raw) > most:
            return f"a {'float' if vt is ValueType.FLOAT else 'text'} value has at most {most} characters", (
                "Shorten the value."
            )
    if len(raw_key) + len(raw) > 1019:
        return "the key and the value together have at most 1019 characters", "Shorten the key or the value."
    return None


def builtin_type(value: object) -> type:
    """The Python type that decides a value's ValueType (bool before int)."""
    for t in (bool, int, float, str):
        if isinstance(value, t):
            return t
    raise TypeError(f"no value type for {value!r}")
