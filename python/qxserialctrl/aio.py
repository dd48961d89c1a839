"""asyncio access to a camera.

    import asyncio
    from qxserialctrl import aio

    async def main():
        async with aio.Camera("sim:demo?serial=QX42", on_lost=print) as cam:
            print(await cam.get("Width", int))
            await cam.set("ExposureTime", 2500.5)
            message = await cam.wait_lost()

    asyncio.run(main())

Every camera has a worker thread of its own, started by open() and ended by
close(): its library calls run there one at a time, in the order they were
awaited, and never on the event loop's thread or in the loop's default
executor, so a slow camera holds up neither the loop nor other cameras. A
call whose awaiting task is cancelled still runs (a library call cannot be
stopped half-way); only its result is dropped.

The loss notification comes into the event loop: `on_lost(message)` is
called on the loop's thread (a coroutine function is run as a task), and
wait_lost() returns the message.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import queue
import threading
import weakref
from typing import Any, Callable, Optional, TypeVar, Union

from . import E_WRONG_STATE, DeviceInfo, PortName, QxSerialError, TypeSpec, Value
from . import Camera as _SyncCamera
from . import probe as _sync_probe

__all__ = ["Camera", "probe"]

T = TypeVar("T")
_STOP = object()
_numbers = itertools.count(1)


class _Worker:
    """One thread that runs calls in order and hands each result to the
    event loop it came from."""

    def __init__(self, name: str) -> None:
        self._calls: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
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

    def submit(self, fn: Callable[..., T], *args: Any) -> "asyncio.Future[T]":
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self._calls.put((loop, future, fn, args))
        return future

    def stop(self) -> "asyncio.Future[None]":
        """End the thread after the calls already queued; the future is done
        when the thread has no more work and is ending."""
        return self.submit(_STOP)


def _tell(loop: asyncio.AbstractEventLoop, future: "asyncio.Future[Any]", result: Any, error: Any) -> None:
    try:
        loop.call_soon_threadsafe(_settle, future, result, error)
    except RuntimeError:  # the loop was closed meanwhile: nobody waits
        pass


def _settle(future: "asyncio.Future[Any]", result: Any, error: Optional[BaseException]) -> None:
    if future.cancelled():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


LossHandler = Callable[[int], Any]


class Camera:
    """A camera for asyncio code: the same operations as
    qxserialctrl.Camera, each awaitable. Use `async with`, or await open()
    and close(). `source` is a port name (str, bytes, os.PathLike) or a
    DeviceInfo; `on_lost(message)` runs on the event loop's thread, and may
    be a coroutine function."""

    def __init__(
        self, source: Union[PortName, DeviceInfo], baudrate: int = 115200, on_lost: Optional[LossHandler] = None
    ) -> None:
        if on_lost is not None and not callable(on_lost):
            raise TypeError(f"on_lost must be callable, not {type(on_lost).__name__}")
        self._camera = _SyncCamera(source, baudrate)
        self._on_lost = on_lost
        self._worker: Optional[_Worker] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._lost: Optional["asyncio.Future[int]"] = None
        self._tasks: set = set()
        self._closing: Optional["asyncio.Future[None]"] = None

    # ---- life
    @property
    def is_open(self) -> bool:
        return self._camera.is_open

    @property
    def device(self) -> Optional[DeviceInfo]:
        """The description the camera was opened with (None before the
        first open of a camera given by port name)."""
        return self._camera._device

    @property
    def thread(self) -> Optional[threading.Thread]:
        """The worker thread while the camera is open."""
        return self._worker.thread if self._worker is not None else None

    async def open(self) -> "Camera":
        """Probe (for a port name) and open, on the camera's own thread."""
        if self._worker is not None:
            return self
        self._loop = asyncio.get_running_loop()
        self._lost = self._loop.create_future()
        port = self._camera._port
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
        try:
            await worker.submit(self._camera.open)
        except BaseException:
            self._worker = None
            await _end(worker)
            raise
        return self

    async def close(self) -> None:
        """Close the camera after the calls already queued, then end its
        thread. Closing twice, or a camera never opened, is fine; a close
        while another one runs (the loss handler's, say) waits for it."""
        worker = self._worker
        if worker is None:
            if self._closing is not None:
                await asyncio.shield(self._closing)
            return
        self._worker = None
        self._closing = closing = asyncio.get_running_loop().create_future()
        try:
            await worker.submit(self._camera.close)
        finally:
            await _end(worker)
            closing.set_result(None)

    async def __aenter__(self) -> "Camera":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    # ---- operations, each on the camera's thread, in order
    async def run(self, fn: Callable[..., T], *args: Any) -> T:
        """Run fn(*args) on the camera's thread, in turn with its other
        calls (to group several calls of the blocking Camera, say)."""
        if self._worker is None:
            raise QxSerialError(E_WRONG_STATE, "camera not open")
        return await self._worker.submit(fn, *args)

    async def get(self, key: str, type: TypeSpec = str) -> Value:
        return await self.run(self._camera.get, key, type)

    async def set(self, key: str, value: Value, type: Optional[TypeSpec] = None) -> None:
        await self.run(self._camera.set, key, value, type)

    async def read_mem(self, request: bytes, size: int = 1024) -> bytes:
        return await self.run(self._camera.read_mem, request, size)

    async def write_mem(self, request: bytes, size: int = 1024) -> bytes:
        return await self.run(self._camera.write_mem, request, size)

    async def set_baudrate(self, baudrate: int, reopen: bool = True) -> None:
        await self.run(self._camera.set_baudrate, baudrate, reopen)

    # ---- loss
    async def wait_lost(self) -> int:
        """Wait until the camera is reported lost; returns the message
        (MSG_DEVICE_LOST). Raises QxSerialError when it is not open."""
        if self._lost is None:
            raise QxSerialError(E_WRONG_STATE, "camera not open")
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


async def probe(port: PortName, baudrate: int = 115200) -> DeviceInfo:
    """qxserialctrl.probe on a thread of its own (probes take turns in the
    library anyway; a silent port costs about 6.8 s)."""
    worker = _Worker(f"qxserial-aio-probe {port!r}")
    try:
        return await worker.submit(_sync_probe, port, baudrate)
    finally:
        await _end(worker)
