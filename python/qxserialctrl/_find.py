"""The companion library QxSerialFind through ctypes: the ports of this
machine, the scan for cameras, the check of one port name, and the status
table as the C header writes it.

It is found like the main library: the file QXSERIALCTRL_FIND_LIBRARY names,
then beside this package (every platform wheel carries it there), then the
system's loader. The companion links the main library: the wheel's Linux
copy finds it in its own folder through its RUNPATH ($ORIGIN), and on
Windows a DLL loaded by its full path has its own folder searched for the
DLLs it needs."""

from __future__ import annotations

import ctypes
import queue
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from ._native import Record, library_candidates, uses_stdcall

ENV_FIND_LIBRARY = "QXSERIALCTRL_FIND_LIBRARY"

# QX_FIND_PORT_FIELD, QX_FIND_PORT_STATE, QX_FIND_ALIAS_KIND, QX_FIND_PORT_KIND
# and QX_FIND_EVENT_KIND of QxSerialFind.h.
_FIELDS = (
    "path",
    "name",
    "description",
    "bus",
    "driver",
    "vid",
    "pid",
    "serial_number",
    "manufacturer",
    "product",
    "interface",
    "interface_name",
    "usb_path",
)
STATES = ("usable", "busy", "denied")
KINDS = ("usable", "missing", "not_serial", "no_hardware", "denied", "busy", "unreachable")
_EVENT_TRYING, _EVENT_CAMERA, _EVENT_NO_CAMERA = 0, 1, 2


class ScanEvent(ctypes.Structure):
    """QX_FIND_SCAN_EVENT."""

    _fields_ = [
        ("nKind", ctypes.c_uint32),
        ("nPortIndex", ctypes.c_uint32),
        ("nBaudrate", ctypes.c_int32),
        ("nStatus", ctypes.c_uint32),
        ("pszPort", ctypes.c_char_p),
        ("pstDevice", ctypes.POINTER(Record)),
    ]


class FindLibrary:
    """The loaded companion library with its functions typed."""

    def __init__(self, path: str, how: str) -> None:
        stdcall = uses_stdcall()
        loader: Any = ctypes.WinDLL if stdcall else ctypes.CDLL  # type: ignore[attr-defined]
        functype: Any = ctypes.WINFUNCTYPE if stdcall else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
        self.path = path
        self.how = how
        self.dll = loader(path)
        self.callback_type = functype(ctypes.c_uint32, ctypes.POINTER(ScanEvent), ctypes.c_void_p)
        u32, i32, p, s = ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p
        self._declare("QX_FIND_GetVersion", u32, [])
        self._declare("QX_FIND_GetStatusEntry", u32, [u32, ctypes.POINTER(u32), ctypes.POINTER(s), ctypes.POINTER(s)])
        self._declare("QX_FIND_StatusName", s, [u32])
        self._declare("QX_FIND_StatusMeaning", s, [u32])
        self._declare("QX_FIND_ListPorts", u32, [s, s, ctypes.POINTER(p)])
        self._declare("QX_FIND_FreePortList", None, [p])
        self._declare("QX_FIND_GetPortCount", u32, [p])
        self._declare("QX_FIND_GetPortText", s, [p, u32, u32])
        self._declare("QX_FIND_IsUsbPort", u32, [p, u32])
        self._declare("QX_FIND_GetPortState", u32, [p, u32])
        self._declare("QX_FIND_GetPortError", i32, [p, u32])
        self._declare("QX_FIND_GetPortAliasCount", u32, [p, u32, u32])
        self._declare("QX_FIND_GetPortAlias", s, [p, u32, u32, u32])
        self._declare("QX_FIND_CheckPort", u32, [s, ctypes.POINTER(u32), ctypes.POINTER(i32)])
        self._declare(
            "QX_FIND_Scan",
            u32,
            [ctypes.POINTER(s), u32, ctypes.POINTER(i32), u32, self.callback_type, p],
        )

    def _declare(self, name: str, restype: Any, argtypes: Sequence[Any]) -> None:
        fn = getattr(self.dll, name)
        fn.restype = restype
        fn.argtypes = list(argtypes)
        setattr(self, name, fn)

    def __getattr__(self, name: str) -> Any:  # the declared functions, for type checkers
        raise AttributeError(name)


_library: Optional[FindLibrary] = None
_load_error: Optional[str] = None
_load_lock = threading.Lock()


def load_find_library() -> FindLibrary:
    """The companion library, loaded on first use; OSError when none loads."""
    global _library, _load_error
    with _load_lock:
        if _library is not None:
            return _library
        if _load_error is not None:
            raise OSError(_load_error)
        tried: List[str] = []
        for how, what in library_candidates(stem="QxSerialFind", variable=ENV_FIND_LIBRARY):
            try:
                _library = FindLibrary(what, how)
                return _library
            except OSError as e:
                tried.append(f"{what} ({how}): {e}")
        _load_error = (
            "cannot load the QxSerialFind library; set QXSERIALCTRL_FIND_LIBRARY to its file. Tried: " + "; ".join(tried)
        )
        raise OSError(_load_error)


def find_library_or_none() -> Optional[FindLibrary]:
    try:
        return load_find_library()
    except OSError:
        return None


def _text(raw: Optional[bytes]) -> str:
    return "" if raw is None else raw.decode("utf-8", "surrogateescape")


def status_table() -> Dict[int, Tuple[str, str]]:
    """The status table as the loaded companion library gives it."""
    lib = load_find_library()
    rows: Dict[int, Tuple[str, str]] = {}
    index = 0
    code, name, meaning = ctypes.c_uint32(), ctypes.c_char_p(), ctypes.c_char_p()
    while lib.QX_FIND_GetStatusEntry(index, ctypes.byref(code), ctypes.byref(name), ctypes.byref(meaning)) == 0:
        rows[code.value] = (_text(name.value), _text(meaning.value))
        index += 1
    return rows


@dataclass
class UsbInfo:
    """The USB identity of a port's adapter."""

    vid: str
    pid: str
    serial_number: str = ""
    manufacturer: str = ""
    product: str = ""
    interface: str = ""
    interface_name: str = ""
    usb_path: str = ""


@dataclass
class PortInfo:
    """One port of list_ports(). `state` is "usable", "busy" or "denied";
    `error` the system's error number behind a refusal (0 when usable)."""

    path: str
    name: str = ""
    state: str = "usable"
    error: int = 0
    description: str = ""
    bus: str = ""
    driver: str = ""
    usb: Optional[UsbInfo] = None
    by_id: List[str] = field(default_factory=list)
    by_path: List[str] = field(default_factory=list)

    @property
    def usable(self) -> bool:
        return self.state == "usable"


def list_ports(dev_dir: Optional[str] = None, sys_dir: Optional[str] = None) -> List[PortInfo]:
    """The serial ports of this machine (QX_FIND_ListPorts): every one that
    opens and every one that refuses this user now, in natural order.
    `dev_dir` and `sys_dir` read another /dev and /sys (POSIX; for tests)."""
    from ._errors import error_for

    lib = load_find_library()
    handle = ctypes.c_void_p()
    enc = lambda d: None if d is None else str(d).encode("utf-8", "surrogateescape")  # noqa: E731
    status = lib.QX_FIND_ListPorts(enc(dev_dir), enc(sys_dir), ctypes.byref(handle))
    if status != 0:
        raise error_for(status, "list ports")
    try:
        ports: List[PortInfo] = []
        for i in range(lib.QX_FIND_GetPortCount(handle)):
            texts = {name: _text(lib.QX_FIND_GetPortText(handle, i, f)) for f, name in enumerate(_FIELDS)}
            usb = None
            if lib.QX_FIND_IsUsbPort(handle, i):
                usb = UsbInfo(**{k: texts[k] for k in ("vid", "pid", "serial_number", "manufacturer", "product",
                                                       "interface", "interface_name", "usb_path")})
            aliases = [
                [_text(lib.QX_FIND_GetPortAlias(handle, i, kind, j)) for j in range(lib.QX_FIND_GetPortAliasCount(handle, i, kind))]
                for kind in (0, 1)
            ]
            ports.append(
                PortInfo(
                    path=texts["path"],
                    name=texts["name"],
                    state=STATES[lib.QX_FIND_GetPortState(handle, i)],
                    error=lib.QX_FIND_GetPortError(handle, i),
                    description=texts["description"],
                    bus=texts["bus"],
                    driver=texts["driver"],
                    usb=usb,
                    by_id=aliases[0],
                    by_path=aliases[1],
                )
            )
        return ports
    finally:
        lib.QX_FIND_FreePortList(handle)


def check_port(port: str) -> Tuple[str, int]:
    """What a port name is (QX_FIND_CheckPort): one of KINDS, and the
    system's error number behind it (0 when usable)."""
    from ._errors import error_for

    lib = load_find_library()
    kind, error = ctypes.c_uint32(), ctypes.c_int32()
    status = lib.QX_FIND_CheckPort(port.encode("utf-8", "surrogateescape"), ctypes.byref(kind), ctypes.byref(error))
    if status != 0:
        raise error_for(status, "check port", port)
    return KINDS[kind.value] if kind.value < len(KINDS) else "unknown", error.value


@dataclass
class ScanResult:
    """One port's end in a scan: a camera (`device` set, at `baudrate`), or
    none (`device` None; `status` says why: QX_SERIAL_E_NO_RESPONSE when
    nothing answered, the port's error number when it did not open)."""

    port: str
    baudrate: int
    status: int
    device: Any = None  # a DeviceInfo when a camera answered

    @property
    def found(self) -> bool:
        return self.device is not None


_DONE = object()


def scan(
    ports: Optional[Sequence[str]] = None,
    rates: Optional[Sequence[int]] = None,
    include_empty: bool = False,
) -> Iterator[ScanResult]:
    """Look for cameras on many ports at once (QX_FIND_Scan) and yield each
    as it is found: a generator of ScanResult. `ports` defaults to every
    usable port of list_ports(), `rates` to 115200, 57600, 38400, 19200,
    9600. With `include_empty` the ports where no camera answered are
    yielded too. Closing the generator early stops the scan."""
    from . import DeviceInfo, _port_arg
    from ._errors import error_for

    lib = load_find_library()
    names = [_port_arg(p) for p in ports] if ports is not None else None
    raw = [n.encode("utf-8", "surrogateescape") for n in names] if names is not None else []
    port_array = (ctypes.c_char_p * len(raw))(*raw) if raw else None
    rate_list = list(rates) if rates is not None else []
    for r in rate_list:
        if isinstance(r, bool) or not isinstance(r, int) or not 0 < r < 2**31:
            raise ValueError(f"a rate must be a positive 32-bit integer, not {r!r}")
    rate_array = (ctypes.c_int32 * len(rate_list))(*rate_list) if rate_list else None
    if ports is not None and not raw:
        return

    events: "queue.Queue[Any]" = queue.Queue()
    stop = threading.Event()

    def on_event(event_p, _user) -> int:  # runs on the scanning thread, one event at a time
        e = event_p.contents
        if e.nKind == _EVENT_CAMERA or (include_empty and e.nKind == _EVENT_NO_CAMERA):
            device = DeviceInfo.from_record(e.pstDevice.contents) if e.pstDevice else None
            events.put(ScanResult(_text(e.pszPort), e.nBaudrate, e.nStatus, device))
        return 1 if stop.is_set() else 0

    callback = lib.callback_type(on_event)
    outcome: List[int] = []

    def run() -> None:
        try:
            outcome.append(
                lib.QX_FIND_Scan(port_array, len(raw), rate_array, len(rate_list), callback, None)
            )
        finally:
            events.put(_DONE)

    worker = threading.Thread(target=run, name="qxserialctrl-scan", daemon=True)
    worker.start()
    try:
        while True:
            item = events.get()
            if item is _DONE:
                break
            yield item
    finally:
        stop.set()
        worker.join()
    if outcome and outcome[0] != 0:
        raise error_for(outcome[0], "scan")
