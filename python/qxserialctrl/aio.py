"""asyncio access to a camera.

    import asyncio
    from qxserialctrl import aio

    async def main():
        async with aio.Camera("sim:demo?serial=QX42", on_lost=print, timeout=2) as cam:
            print(await cam.get("Width", int))
            await cam.set("ExposureTime", 2500.5)
            message = await cam.wait_lost()

    asyncio.run(main())

Every camera has a worker thread of its own, started by open() and ended by
close(): its library calls run there one at a time, in the order they were
awaited, and never on the event loop's thread or in the loop's default
executor, so a slow camera holds up neither the loop nor other cameras. A
call whose awaiting task is cancelled, or whose time limit passes
(`timeout=` of the camera, or asyncio.wait_for), still runs to its end on
that thread (a library call cannot be stopped half-way): only its result is
dropped, and the camera's next call runs after it. An open given up that
way leaves the camera closed: its thread closes again what the open
opened, and the next open() or close() waits for that.

probe() runs on a thread of its own per call, so probes of different ports
run at once; a probe given up goes on to its end on its thread, and the
next probe or open of the same port in this process waits for it.

The loss notification comes into the event loop: `on_lost(message)` is
called on the loop's thread (a coroutine function is run as a task), and
wait_lost() returns the message.

watch_ports() is an async iterator of the ports that come and go:

    async for event in aio.watch_ports(identify=True):
        if event.kind == "camera":
            print(event.port, event.device.serial_number)

The watch's own thread hands each event to the event loop; leaving the loop
(the iterator dropped), aclose(), or the cancellation of the task waiting
for an event stops the watch.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import queue
import threading
import weakref
from typing import Any, Callable, List, Optional, Tuple, TypeVar, Union

from . import E_WRONG_STATE, DeviceInfo, PortName, QxSerialError, TypeSpec, Value, _calls, _int32_arg, _port_arg
from . import Camera as _SyncCamera
from . import _probe_job, load_library
from ._find import PortCheck, _check_job, load_find_library
from ._watch import _END, PortEvent, _Watch

__all__ = ["Camera", "probe", "check_port", "watch_ports", "PortWatch", "PortEvent"]

T = TypeVar("T")
_STOP = object()
_numbers = itertools.count(1)


class _Worker:
    """One thread that runs calls in order and hands each result to the
    event loop it came from."""

    def __init__(self, name: str) -> None:
        self._calls: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._ended_lock = threading.Lock()
        self._ended = False
        self._waiting: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            while True:
                loop, future, fn, args = self._calls.get()
                if fn is _STOP:
                    _tell(loop, future, None, None)
                    return
                try:
                    result, error = fn(*args), None
                except BaseException as e:  # handed to the awaiting task
                    result, error = None, e
                _tell(loop, future, result, error)
        finally:
            with self._ended_lock:
                self._ended = True
                waiting, self._waiting = self._waiting, []
            for loop, future in waiting:
                _tell(loop, future, None, None)

    def submit(self, fn: Callable[..., T], *args: Any) -> "asyncio.Future[T]":
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self._calls.put((loop, future, fn, args))
        return future

    def stop(self) -> "asyncio.Future[None]":
        """End the thread after the calls already queued; the future is done
        when the thread has no more work and is ending."""
        return self.submit(_STOP)

    def ended(self) -> "asyncio.Future[None]":
        """A future done once the thread has run its last call."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._ended_lock:
            if not self._ended:
                self._waiting.append((loop, future))
                return future
        future.set_result(None)
        return future


def _tell(loop: asyncio.AbstractEventLoop, future: "asyncio.Future[Any]", result: Any, error: Any) -> None:
    try:
        loop.call_soon_threadsafe(_settle, future, result, error)
    except RuntimeError:  # the loop was closed meanwhile: nobody waits
        pass


def _settle(future: "asyncio.Future[Any]", result: Any, error: Optional[BaseException]) -> None:
    if future.done():  # cancelled: the caller gave the call up
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


async def _bounded(future: "asyncio.Future[T]", job: _calls.Job) -> T:
    """Await a worker's future until the job's deadline: its outcome, or
    the job's time-out error. The future is cancelled when the wait ends
    without it (time limit or cancellation), so that its result is dropped;
    the call itself goes on on its thread."""
    try:
        if job.deadline is None:
            return await future
        try:
            return await asyncio.wait_for(asyncio.shield(future), job.left())
        except asyncio.TimeoutError:
            # The call's own error may be a TimeoutError (NoResponseError).
            if future.done() and not future.cancelled():
                return future.result()
            raise job.timed_out() from None
    finally:
        if not future.done():
            future.cancel()


def _given_up(future: "asyncio.Future[Any]") -> bool:
    """Whether a worker's future ended without the call's outcome."""
    return not future.done() or future.cancelled()


LossHandler = Callable[[int], Any]


class Camera:
    """A camera for asyncio code: the same operations as
    qxserialctrl.Camera, each awaitable. Use `async with`, or await open()
    and close(). `source` is a port name (str, bytes, os.PathLike) or a
    DeviceInfo; `on_lost(message)` runs on the event loop's thread, and may
    be a coroutine function. With `timeout` (seconds) no call is awaited
    longer than that: it then raises NoResponseError (with `.timeout` set),
    and goes on to its end on the camera's thread, where the next call runs
    after it. close() waits no longer than the time limit either."""

    def __init__(
        self,
        source: Union[PortName, DeviceInfo],
        baudrate: int = 115200,
        on_lost: Optional[LossHandler] = None,
        timeout: Optional[float] = None,
    ) -> None:
        if on_lost is not None and not callable(on_lost):
            raise TypeError(f"on_lost must be callable, not {type(on_lost).__name__}")
        self._timeout = _calls.timeout_arg(timeout)
        # The blocking camera without a time limit of its own: its calls run
        # on this camera's worker, and the waits are bounded here.
        self._camera = _SyncCamera(source, baudrate)
        self._on_lost = on_lost
        self._worker: Optional[_Worker] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._lost: Optional["asyncio.Future[int]"] = None
        self._tasks: set = set()
        self._closing: Optional["asyncio.Future[None]"] = None
        # The worker of an open or close given up, which still closes the
        # camera and ends; the next open() or close() waits for it.
        self._left: Optional[_Worker] = None

    # ---- life
    @property
    def is_open(self) -> bool:
        return self._worker is not None and self._camera.is_open

    @property
    def timeout(self) -> Optional[float]:
        """The time limit of each call in seconds, or None."""
        return self._timeout

    @property
    def device(self) -> Optional[DeviceInfo]:
        """The description the camera was opened with (None before the
        first open of a camera given by port name)."""
        return self._camera._device

    @property
    def thread(self) -> Optional[threading.Thread]:
        """The worker thread while the camera is open."""
        return self._worker.thread if self._worker is not None else None

    def _job(self, call: str) -> _calls.Job:
        return _calls.Job(None, (), self._timeout, call, self._camera._port)

    async def _after_left(self, job: _calls.Job) -> None:
        """Wait, within the job's time limit, for the worker of an open or
        close given up to have closed the camera and ended."""
        left = self._left
        if left is None:
            return
        job.stage = "waiting for an earlier open or close of this camera to end"
        await _bounded(left.ended(), job)
        job.stage = ""
        if self._left is left:
            self._left = None

    async def open(self) -> "Camera":
        """Probe (for a port name) and open, on the camera's own thread. An
        open that is cancelled or runs out of time leaves the camera closed."""
        if self._worker is not None:
            return self
        port = self._camera._port
        job = self._job("open " + port)
        await self._after_left(job)
        if self._worker is not None:  # another task opened it meanwhile
            return self
        self._loop = asyncio.get_running_loop()
        self._lost = self._loop.create_future()
        worker = _Worker(f"qxserial-aio-{next(_numbers)} {port}")
        self._worker = worker
        # The library's thread reaches this camera through a weak reference:
        # the package keeps every callback for the life of the process, and
        # it must not keep the camera with it.
        this = weakref.ref(self)

        def on_library_thread(message: int) -> None:
            camera = this()
            if camera is not None:
                camera._lost_on_library_thread(message)

        self._camera.set_loss_callback(on_library_thread)
        opened = worker.submit(self._camera._open_now, job)
        try:
            await _bounded(opened, job)
        except BaseException:
            if self._worker is worker:
                self._worker = None
            if _given_up(opened):
                # The open goes on on its thread: the thread closes what it
                # opened, then ends; nobody waits for it here.
                job.give_up()
                worker.submit(self._camera._close_now)
                worker.stop()
                self._left = worker
            else:
                await _end(worker)
            raise
        return self

    async def close(self) -> None:
        """Close the camera after the calls already queued, then end its
        thread. Closing twice, or a camera never opened, is fine; a close
        while another one runs (the loss handler's, say) waits for it. With a
        time limit, or when cancelled, the camera is closed for this object
        at once and its thread closes it and ends after the call in flight."""
        worker = self._worker
        job = self._job("close " + self._camera._port)
        if worker is None:
            if self._closing is not None:
                await asyncio.shield(self._closing)
            try:
                await self._after_left(job)
            except QxSerialError:
                pass  # the time limit passed: the thread ends on its own
            return
        self._worker = None
        self._closing = closing = asyncio.get_running_loop().create_future()
        # A close that outlives this call (behind a call given up) holds the
        # port's gate until the camera is closed: another open of the port
        # in this process waits for it.
        give_back = _calls.gates.take(self._camera._port, 0)

        def close_now() -> None:
            try:
                self._camera._close_now()
            finally:
                if give_back is not None:
                    give_back()

        closed = worker.submit(close_now)
        try:
            await _bounded(closed, job)
        except QxSerialError:
            self._left = worker  # closes and ends on its own
            worker.stop()
        except BaseException:
            self._left = worker
            worker.stop()
            raise
        else:
            await _end(worker)
        finally:
            closing.set_result(None)

    async def __aenter__(self) -> "Camera":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    # ---- operations, each on the camera's thread, in order
    async def _call(self, call: str, fn: Callable[..., T], *args: Any) -> T:
        if self._worker is None:
            raise QxSerialError(E_WRONG_STATE, call, self._camera._port, happened="the camera is not open")
        job = self._job(call)
        job.stage = "waiting behind the camera's call in flight"

        def started(*args: Any) -> T:
            job.stage = ""
            return fn(*args)

        return await _bounded(self._worker.submit(started, *args), job)

    async def run(self, fn: Callable[..., T], *args: Any) -> T:
        """Run fn(*args) on the camera's thread, in turn with its other
        calls (to group several calls of the blocking Camera, say)."""
        return await self._call(f"run {getattr(fn, '__name__', 'call')}", fn, *args)

    async def get(self, key: str, type: TypeSpec = str) -> Value:
        return await self._call(f"get {key}", self._camera.get, key, type)

    async def set(self, key: str, value: Value, type: Optional[TypeSpec] = None) -> None:
        await self._call(f"set {key}", self._camera.set, key, value, type)

    async def read_mem(self, request: bytes, size: int = 1024) -> bytes:
        return await self._call("read_mem", self._camera.read_mem, request, size)

    async def write_mem(self, request: bytes, size: int = 1024) -> bytes:
        return await self._call("write_mem", self._camera.write_mem, request, size)

    async def set_baudrate(self, baudrate: int, reopen: bool = True) -> None:
        await self._call("set baud rate", self._camera.set_baudrate, baudrate, reopen)

    # ---- loss
    async def wait_lost(self) -> int:
        """Wait until the camera is reported lost; returns the message
        (MSG_DEVICE_LOST). Raises QxSerialError when it is not open."""
        if self._lost is None:
            raise QxSerialError(E_WRONG_STATE, "wait for a loss", self._camera._port, happened="the camera is not open")
        return await asyncio.shield(self._lost)

    def _lost_on_library_thread(self, message: int) -> None:
        loop = self._loop
        if loop is None:
            return
        try:
            loop.call_soon_threadsafe(self._lost_in_loop, message)
        except RuntimeError:  # the loop is closed: nobody is left to tell
            pass

    def _lost_in_loop(self, message: int) -> None:
        if self._lost is not None and not self._lost.done():
            self._lost.set_result(message)
        if self._on_lost is None:
            return
        result = self._on_lost(message)
        if inspect.isawaitable(result):
            task = asyncio.ensure_future(result)
            self._tasks.add(task)  # kept until done, so it is not collected
            task.add_done_callback(self._tasks.discard)


async def _end(worker: _Worker) -> None:
    """Stop a worker and join its thread, which by then has only to return."""
    await asyncio.shield(worker.stop())
    worker.thread.join()


async def _alone(job: _calls.Job, name: str) -> Any:
    """A job on a thread of its own: its outcome within its time limit. A
    job given up (time limit or cancellation) ends on its thread, which
    nobody waits for."""
    worker = _Worker(name)
    done = worker.submit(job)
    try:
        result = await _bounded(done, job)
    except BaseException:
        if _given_up(done):
            job.give_up()
            worker.stop()
            raise
        await _end(worker)
        raise
    await _end(worker)
    return result


async def probe(port: PortName, baudrate: int = 115200, timeout: Optional[float] = None) -> DeviceInfo:
    """qxserialctrl.probe on a thread of its own. Probes of different ports
    run at once: a port is asked quickly whether a camera answers, and only
    a camera that answers is identified by the library's probe, which runs
    one at a time. With `timeout` (seconds), or when cancelled, the probe
    ends at once for the caller; its thread finishes the library's call and
    drops the result."""
    name = _port_arg(port)
    rate = _int32_arg(baudrate, "baudrate")
    limit = _calls.timeout_arg(timeout)
    load_library()
    job = _calls.Job(_probe_job, (name, rate), limit, "probe " + name, name)
    return await _alone(job, f"qxserial-aio-probe {name!r}")


async def check_port(port: PortName, timeout: Optional[float] = None) -> PortCheck:
    """qxserialctrl.check_port on a thread of its own."""
    name = _port_arg(port)
    limit = _calls.timeout_arg(timeout)
    load_find_library()
    job = _calls.Job(_check_job, (name,), limit, "check port", name)
    return await _alone(job, f"qxserial-aio-check {name!r}")


class PortWatch(_Watch):
    """The async iterator of watch_ports(): each `await anext()` waits for
    the next PortEvent, without holding up the event loop. Use `async with`,
    or aclose() it; close() stops it from any thread. A wait for the next
    event that is cancelled stops the watch (wait a bounded time with
    `timeout=`, which leaves it running)."""

    def __init__(
        self,
        identify: bool = False,
        network: bool = False,
        dev_dir: Any = None,
        sys_dir: Any = None,
        timeout: Optional[float] = None,
    ) -> None:
        loop = asyncio.get_running_loop()
        events: "asyncio.Queue[Any]" = asyncio.Queue()

        def deliver(item: Any) -> None:  # on the watch's thread, or in close()
            try:
                loop.call_soon_threadsafe(events.put_nowait, item)
            except RuntimeError:  # the loop is closed: nobody waits
                pass

        self._events = events
        super().__init__(deliver, identify, network, dev_dir, sys_dir, timeout)

    def __aiter__(self) -> "PortWatch":
        return self

    async def __anext__(self) -> PortEvent:
        try:
            while not self.closed:
                if self._timeout is None:
                    item = await self._events.get()
                else:
                    try:
                        item = await asyncio.wait_for(self._events.get(), self._timeout)
                    except asyncio.TimeoutError:
                        if self.closed:
                            break
                        raise self._timed_out() from None
                if item is _END or self.closed:
                    break
                if isinstance(item, BaseException):
                    raise item
                return item
        except asyncio.CancelledError:
            self.close()
            raise
        raise StopAsyncIteration

    async def aclose(self) -> None:
        """Stop the watch (see close())."""
        self.close()

    async def __aenter__(self) -> "PortWatch":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()


def watch_ports(
    identify: bool = False,
    network: bool = False,
    dev_dir: Any = None,
    sys_dir: Any = None,
    timeout: Optional[float] = None,
) -> PortWatch:
    """qxserialctrl.watch_ports as an async iterator (call it in a
    coroutine: the events go to the running loop). The watch starts at
    once; the events are the same PortEvent objects. With `timeout`
    (seconds), a wait for the next event that lasts longer raises
    NoResponseError and the watch goes on."""
    return PortWatch(identify, network, dev_dir, sys_dir, timeout)
