"""The companion library QxSerialFind through ctypes: the ports of this
machine, the scan for cameras, the check of one port name, the status table
as the C header writes it, and the watch's event record (the watch itself
is in _watch.py).

It is found like the main library: the file QXSERIALCTRL_FIND_LIBRARY names,
then beside this package (every platform wheel carries it there), then the
system's loader. The companion links the main library: the wheel's Linux
copy finds it in its own folder through its RUNPATH ($ORIGIN), and on
Windows a DLL loaded by its full path has its own folder searched for the
DLLs it needs."""

from __future__ import annotations

import ctypes
import errno
import queue
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from . import _calls
from ._errors import E_NO_RESPONSE, Status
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
    "latency_timer",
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


class WatchEvent(ctypes.Structure):
    """QX_FIND_WATCH_EVENT (QxSerialFindWatch.h)."""

    _fields_ = [
        ("nKind", ctypes.c_uint32),
        ("nNetwork", ctypes.c_uint32),
        ("nBaudrate", ctypes.c_int32),
        ("nStatus", ctypes.c_uint32),
        ("pszPort", ctypes.c_char_p),
        ("pPort", ctypes.c_void_p),  # a QX_FIND_PORT_LIST of one entry, or NULL
        ("pstDevice", ctypes.POINTER(Record)),
    ]


assert ctypes.sizeof(WatchEvent) == 16 + 3 * ctypes.sizeof(ctypes.c_void_p)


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
        # The watch's callback has the library's convention too, and returns nothing.
        self.watch_callback_type = functype(None, ctypes.POINTER(WatchEvent), ctypes.c_void_p)
        self._declare("QX_FIND_StartWatch", u32, [s, s, u32, self.watch_callback_type, p, ctypes.POINTER(p)])
        self._declare("QX_FIND_StopWatch", None, [p])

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
    # An FTDI adapter's latency timer in ms; None where the system tells none.
    latency_timer_ms: Optional[int] = None

    @property
    def usable(self) -> bool:
        return self.state == "usable"


def _dir_arg(folder: Any) -> Optional[bytes]:
    return None if folder is None else str(folder).encode("utf-8", "surrogateescape")


def port_at(lib: FindLibrary, handle: Any, i: int) -> PortInfo:
    """Entry i of a port list of the companion (a listing, or a watch
    event's list of one), copied out into a PortInfo."""
    texts = {name: _text(lib.QX_FIND_GetPortText(handle, i, f)) for f, name in enumerate(_FIELDS)}
    usb = None
    if lib.QX_FIND_IsUsbPort(handle, i):
        usb = UsbInfo(**{k: texts[k] for k in ("vid", "pid", "serial_number", "manufacturer", "product",
                                               "interface", "interface_name", "usb_path")})
    aliases = [
        [_text(lib.QX_FIND_GetPortAlias(handle, i, kind, j)) for j in range(lib.QX_FIND_GetPortAliasCount(handle, i, kind))]
        for kind in (0, 1)
    ]
    return PortInfo(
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
        latency_timer_ms=int(texts["latency_timer"]) if texts["latency_timer"].isdigit() else None,
    )


def list_ports(dev_dir: Optional[str] = None, sys_dir: Optional[str] = None) -> List[PortInfo]:
    """The serial ports of this machine (QX_FIND_ListPorts): every one that
    opens and every one that refuses this user now, in natural order.
    `dev_dir` and `sys_dir` read another /dev and /sys (POSIX; for tests).
    watch_ports() tells the same records as ports come and go."""
    from ._errors import error_for

    lib = load_find_library()
    handle = ctypes.c_void_p()
    status = lib.QX_FIND_ListPorts(_dir_arg(dev_dir), _dir_arg(sys_dir), ctypes.byref(handle))
    if status != 0:
        raise error_for(status, "list ports")
    try:
        return [port_at(lib, handle, i) for i in range(lib.QX_FIND_GetPortCount(handle))]
    finally:
        lib.QX_FIND_FreePortList(handle)


class PortCheck(NamedTuple):
    """What check_port() found: `kind`, one of KINDS, and `error`, the
    error number that an open of the port by the library gives for it (0
    when usable). It compares equal to, and prints as, the pair (kind,
    error)."""

    kind: str
    error: int

    def __repr__(self) -> str:
        return tuple.__repr__(self)


# The number an open of the port by the library gives for each kind the
# check tells by a number of its own: a port another opener holds is EBUSY
# (the check may see a lock's EWOULDBLOCK) or Windows' 5, a name that is no
# serial port ENOTTY or Windows' 6, a missing name Windows' 2. Other kinds
# keep the check's number, which is the library's already.
KIND_ERRORS = {
    "posix": {"busy": errno.EBUSY, "not_serial": errno.ENOTTY},
    "win32": {"missing": 2, "busy": 5, "not_serial": 6},
}


def _library_number(kind: str, number: int, platform: str = sys.platform) -> int:
    if kind == "usable":
        return 0
    return KIND_ERRORS["win32" if platform == "win32" else "posix"].get(kind, number)


def check_now(port: str) -> PortCheck:
    """QX_FIND_CheckPort on this thread, without the port's gate."""
    from ._errors import error_for

    lib = load_find_library()
    kind, error = ctypes.c_uint32(), ctypes.c_int32()
    status = lib.QX_FIND_CheckPort(port.encode("utf-8", "surrogateescape"), ctypes.byref(kind), ctypes.byref(error))
    if status != 0:
        raise error_for(status, "check port", port)
    name = KINDS[kind.value] if kind.value < len(KINDS) else "unknown"
    return PortCheck(name, _library_number(name, error.value))


def _check_job(job: _calls.Job, port: str) -> PortCheck:
    with _calls.gates.held(port, job):
        return check_now(port)


def check_port(port: Any, timeout: Optional[float] = None) -> PortCheck:
    """What a port name is (QX_FIND_CheckPort): a PortCheck of its kind,
    one of KINDS, and the error number the library's open of the port
    gives for it (0 when usable), the same number the package's exception
    for that port carries. A local name is opened and closed again, a
    network name connected to. With `timeout` (seconds) a check that takes
    longer (a network name whose server does not answer) raises
    NoResponseError; the check ends on its own thread."""
    from . import _port_arg

    name = _port_arg(port)
    limit = _calls.timeout_arg(timeout)
    load_find_library()
    job = _calls.Job(_check_job, (name,), limit, "check port", name)
    if limit is None:
        return job()
    return _calls.wait(_calls.start_alone(job, "qxserialctrl-check"))


def quick_ask(port: str, rate: int) -> Optional[Tuple[int, Optional[Record]]]:
    """Whether a camera answers on a port at a rate, through the scan of the
    one port at the one rate: the port is asked for its serial number and
    given about 150 ms to begin an answer, and only where one began is the
    camera identified (QX_SERIAL_EnumDevice). (QX_SERIAL_OK, the record)
    for a camera; otherwise (status, None), the status as a scan's
    NO_CAMERA event tells it: QX_SERIAL_E_NO_RESPONSE when nothing began an
    answer in time, the port's error number when it did not open. None when
    the scan could not be run (no companion, or a rate it refuses)."""
    lib = find_library_or_none()
    if lib is None:
        return None
    ports = (ctypes.c_char_p * 1)(port.encode("utf-8", "surrogateescape"))
    rates = (ctypes.c_int32 * 1)(rate)
    seen: List[Tuple[int, Optional[Record]]] = []

    def on_event(event_p, _user) -> int:
        e = event_p.contents
        if e.nKind == _EVENT_CAMERA and e.pstDevice:
            seen.append((0, Record.from_buffer_copy(ctypes.string_at(e.pstDevice, ctypes.sizeof(Record)))))
        elif e.nKind == _EVENT_NO_CAMERA:
            seen.append((e.nStatus, None))
        return 0

    status = lib.QX_FIND_Scan(ports, 1, rates, 1, lib.callback_type(on_event), None)
    if status != 0 or not seen:
        return None
    return seen[0]


@dataclass
class ScanResult:
    """One port's end in a scan: a camera (`device` set, at `baudrate`), or
    none (`device` None; `status` says why: QX_SERIAL_E_NO_RESPONSE when
    nothing answered, the port's error number when it did not open).
    `status` is a Status: the number, with its `.name` and `.meaning`.
    `timed_out` is set for a port whose scan the time limit ended."""

    port: str
    baudrate: int
    status: Status
    device: Any = None  # a DeviceInfo when a camera answered
    timed_out: bool = False

    def __post_init__(self) -> None:
        if not isinstance(self.status, Status):
            self.status = Status(self.status)

    @property
    def found(self) -> bool:
        return self.device is not None


_DONE = object()


def scan(
    ports: Optional[Sequence[str]] = None,
    rates: Optional[Sequence[int]] = None,
    include_empty: bool = False,
    timeout: Optional[float] = None,
) -> Iterator[ScanResult]:
    """Look for cameras on many ports at once (QX_FIND_Scan) and yield each
    as it is found: a generator of ScanResult. `ports` defaults to every
    usable port of list_ports(), `rates` to 115200, 57600, 38400, 19200,
    9600. With `include_empty` the ports where no camera answered are
    yielded too. Closing the generator early stops the scan. With `timeout`
    (seconds, counted from the first result asked for) the scan stops then:
    the ports it had not finished are yielded with `timed_out` set when
    `include_empty` is, and the scan's last steps end on its own thread,
    which holds the ports' gates (a probe of one of them waits for it)."""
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
    limit = _calls.timeout_arg(timeout)
    if ports is not None and not raw:
        return

    events: "queue.Queue[Any]" = queue.Queue()
    stop = threading.Event()
    # The ports not finished yet, for a scan the time limit ends: index ->
    # [name, the rate being asked (0 before the first)].
    unfinished: Dict[int, List[Any]] = {i: [n, 0] for i, n in enumerate(names or ())}
    unfinished_lock = threading.Lock()

    def on_event(event_p, _user) -> int:  # runs on the scanning thread, one event at a time
        e = event_p.contents
        with unfinished_lock:  # what was queued and what is unfinished agree when the scan is stopped
            if stop.is_set():
                return 1
            if e.nKind == _EVENT_TRYING:
                unfinished[e.nPortIndex] = [_text(e.pszPort), e.nBaudrate]
            else:
                unfinished.pop(e.nPortIndex, None)
            if e.nKind == _EVENT_CAMERA or (include_empty and e.nKind == _EVENT_NO_CAMERA):
                device = DeviceInfo.from_record(e.pstDevice.contents) if e.pstDevice else None
                events.put(ScanResult(_text(e.pszPort), e.nBaudrate, Status(e.nStatus), device))
        return 0

    callback = lib.callback_type(on_event)
    outcome: List[int] = []
    # The ports' gates that are free now: a probe of one of them waits for
    # the scan to end; a port whose gate another call holds is scanned all
    # the same (it may answer busy).
    held: List[Callable[[], None]] = []
    for name in sorted(set(names or ())):
        give_back = _calls.gates.take(name, 0)
        if give_back is not None:
            held.append(give_back)

    def run() -> None:
        try:
            outcome.append(lib.QX_FIND_Scan(port_array, len(raw), rate_array, len(rate_list), callback, None))
        finally:
            for give_back in held:
                give_back()
            events.put(_DONE)

    deadline = _calls.deadline_for(limit)
    worker = threading.Thread(target=run, name="qxserialctrl-scan", daemon=True)
    worker.start()
    ended_by_time = False
    try:
        while True:
            try:
                item = events.get(timeout=None if deadline is None else max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                ended_by_time = True
                break
            if item is _DONE:
                break
            yield item
    finally:
        with unfinished_lock:
            stop.set()
        if not ended_by_time:
            worker.join()
    if ended_by_time:
        with unfinished_lock:
            left = sorted(unfinished.items())
        while True:  # what came in before the scan was stopped
            try:
                item = events.get_nowait()
            except queue.Empty:
                break
            if item is not _DONE:
                yield item
        if include_empty:
            for _, (name, rate) in left:
                yield ScanResult(name, rate, Status(E_NO_RESPONSE), None, timed_out=True)
        return
    if outcome and outcome[0] != 0:
        raise error_for(outcome[0], "scan")
