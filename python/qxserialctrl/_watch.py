"""The live watch of the ports (QX_FIND_StartWatch of QxSerialFind).

    import qxserialctrl as qx

    with qx.watch_ports(identify=True) as events:
        for event in events:
            if event.kind == "camera":
                print(event.port, event.device.serial_number)

The companion library calls back on a thread of its own with each port
present at the start, then each port that arrives or departs and, with
`identify`, the camera found on each new port (or that none answered). The
callback copies the event out (the C record lives only for the call) and
hands it to the iterator's queue; it never runs user code and never lets an
exception reach the library. A watch ends with close(), at the end of a with
block, when its iterator is dropped, and at the interpreter's exit.
"""

from __future__ import annotations

import ctypes
import queue
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional

from . import _calls
from ._errors import E_NO_RESPONSE, OK, NoResponseError, Status
from ._find import FindLibrary, PortInfo, WatchEvent, _dir_arg, _text, load_find_library, port_at

if TYPE_CHECKING:
    from . import DeviceInfo

__all__ = ["PortEvent", "PortWatch", "EVENT_KINDS", "watch_ports"]

#: QX_FIND_WATCH_EVENT_KIND by number, as PortEvent.kind names them.
EVENT_KINDS = ("arrived", "departed", "camera", "no_camera", "lost")
_IDENTIFY, _NETWORK = 0x1, 0x2
_END = object()
# A blocked wait on Windows does not see Ctrl-C: it waits in slices there.
_SLICE_S: Optional[float] = 0.5 if sys.platform == "win32" else None
# The callbacks of watches stopped from their own thread (a collection that
# ran inside a callback): the library is still in that call when the stop
# returns, so its code must outlive it.
_retired: List[Any] = []


@dataclass(frozen=True)
class PortEvent:
    """One event of a watch.

    `kind` is "arrived" (a port present at the start, or new), "departed",
    "camera" (a camera answered on the port at `baudrate`; `device` is its
    identity, the DeviceInfo probe() gives), "no_camera" (none answered:
    `status` says why, QX_SERIAL_E_NO_RESPONSE or the port's error number;
    `baudrate` the last rate asked, 0 when none was) or "lost" (the system
    dropped notifications: the arrivals and departures of what changed
    follow; `port` is "" and `status` the system's error number).
    `info` is the listing's record of the port (list_ports()' PortInfo) for
    "arrived" and, for "departed", its last one; None otherwise. `network`
    is set for a port advertised on the network (an rfc2217:// or tcp://
    name)."""

    kind: str
    port: str
    info: Optional[PortInfo] = None
    device: Optional["DeviceInfo"] = None
    baudrate: int = 0
    status: Status = Status(OK)
    network: bool = False


def _event_from(lib: FindLibrary, e: WatchEvent, device_type: Any) -> Optional[PortEvent]:
    """A copy of the C event; None for a kind this package does not know."""
    if e.nKind >= len(EVENT_KINDS):
        return None
    info = port_at(lib, e.pPort, 0) if e.pPort and lib.QX_FIND_GetPortCount(e.pPort) > 0 else None
    device = device_type.from_record(e.pstDevice.contents) if e.pstDevice else None
    return PortEvent(
        kind=EVENT_KINDS[e.nKind],
        port=_text(e.pszPort),
        info=info,
        device=device,
        baudrate=e.nBaudrate,
        status=Status(e.nStatus),
        network=bool(e.nNetwork),
    )


def _stop(lib: FindLibrary, handle: int, callback: Any, closed: threading.Event, seen: Dict[str, int]) -> None:
    """End a watch (once: the finalizer's function). From another thread
    the library returns once the watch's thread has ended, so no callback
    follows; from the watch's own thread it returns at once, inside the
    call in progress, whose code is then kept."""
    closed.set()
    lib.QX_FIND_StopWatch(handle)
    if seen.get("thread") == threading.get_ident():
        _retired.append(callback)


class _Watch:
    """A running watch whose events go to `deliver` (from the watch's
    thread): a PortEvent, or the exception that copying one raised."""

    def __init__(
        self,
        deliver: Callable[[Any], None],
        identify: bool,
        network: bool,
        dev_dir: Any,
        sys_dir: Any,
        timeout: Optional[float],
    ) -> None:
        from . import DeviceInfo
        from ._errors import error_for

        self._timeout = _calls.timeout_arg(timeout)
        self._deliver = deliver
        self._close_lock = threading.Lock()
        lib = load_find_library()
        flags = (_IDENTIFY if identify else 0) | (_NETWORK if network else 0)
        closed = self._closed = threading.Event()
        # The watch's thread, for a stop that runs on it.
        seen: Dict[str, int] = {}

        # Neither this function nor the finalizer refers to the watch
        # object: dropping it stops the watch.
        def on_event(event_p: Any, _user: Any) -> None:
            try:
                seen["thread"] = threading.get_ident()
                if closed.is_set():
                    return
                item: Any = _event_from(lib, event_p.contents, DeviceInfo)
            except BaseException as e:  # handed to the iterator, never to the library
                item = e
            if item is None or closed.is_set():
                return
            try:
                deliver(item)
            except BaseException:  # nobody is left to hand it to
                pass

        callback = lib.watch_callback_type(on_event)
        handle = ctypes.c_void_p()
        status = lib.QX_FIND_StartWatch(_dir_arg(dev_dir), _dir_arg(sys_dir), flags, callback, None,
                                        ctypes.byref(handle))
        if status != 0:
            raise error_for(status, "watch ports")
        # The callback lives as long as the watch: the finalizer holds it.
        self._finalizer = weakref.finalize(self, _stop, lib, handle.value, callback, closed, seen)

    @property
    def closed(self) -> bool:
        return self._closed.is_set()

    @property
    def timeout(self) -> Optional[float]:
        """How long a wait for the next event may last, in seconds, or None."""
        return self._timeout

    def close(self) -> None:
        """Stop the watch at once, from any thread: no event comes after
        this returns, and a wait for the next event ends (the iteration
        stops). Closing twice is fine."""
        with self._close_lock:  # a second close returns once the first has stopped the watch
            if self._finalizer.alive:
                self._finalizer()
                self._deliver(_END)

    def _timed_out(self) -> NoResponseError:
        return NoResponseError(
            E_NO_RESPONSE,
            "watch ports",
            timeout=self._timeout,
            happened=f"no port came or went within {self._timeout:g} s",
            hint="The watch goes on: ask for the next event again to wait longer, or close the watch.",
        )


class PortWatch(_Watch):
    """The iterator of watch_ports(): each next() waits for the next
    PortEvent. Use it in a with block, or close() it; close() may be called
    from another thread and ends a wait in progress."""

    def __init__(
        self,
        identify: bool = False,
        network: bool = False,
        dev_dir: Any = None,
        sys_dir: Any = None,
        timeout: Optional[float] = None,
    ) -> None:
        self._events: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        super().__init__(self._events.put, identify, network, dev_dir, sys_dir, timeout)

    def __iter__(self) -> "PortWatch":
        return self

    def __next__(self) -> PortEvent:
        deadline = _calls.deadline_for(self._timeout)
        while not self._closed.is_set():
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if _SLICE_S is not None:
                wait = _SLICE_S if wait is None else min(wait, _SLICE_S)
            try:
                item = self._events.get(timeout=wait)
            except queue.Empty:
                if deadline is not None and time.monotonic() >= deadline and not self._closed.is_set():
                    raise self._timed_out() from None
                continue
            if item is _END or self._closed.is_set():
                break
            if isinstance(item, BaseException):
                raise item
            return item
        raise StopIteration

    def __enter__(self) -> "PortWatch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def watch_ports(
    identify: bool = False,
    network: bool = False,
    dev_dir: Any = None,
    sys_dir: Any = None,
    timeout: Optional[float] = None,
) -> PortWatch:
    """Watch the ports come and go (QX_FIND_StartWatch): an iterator of
    PortEvent, and a context manager that stops the watch at its end.

    The first events are one "arrived" per port present now, in the order
    of list_ports(), each with its listing record; then each port that
    arrives or departs, as the system tells it. With `identify`, the camera
    on each port that arrives is identified at the rates of scan(): a
    "camera" event with its DeviceInfo, or "no_camera", follows the port's
    "arrived". With `network`, the ports that ser2net advertises on the
    network by multicast DNS are watched too. `dev_dir` and `sys_dir` watch
    another /dev and /sys (POSIX; for tests). With `timeout` (seconds), a
    wait for the next event that lasts longer raises NoResponseError; the
    watch goes on. close() (from any thread), the end of the with block,
    or dropping the iterator stops the watch at once."""
    return PortWatch(identify, network, dev_dir, sys_dir, timeout)
