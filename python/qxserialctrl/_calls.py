"""Calls a caller can bound in time.

A call of the library cannot be stopped half-way: an exchange with a camera
that does not answer lasts the library's whole wait (about 6.8 s). A call
with a time limit therefore runs on a thread of its own (a camera's call
thread, or a thread for one probe or check), and its caller waits for it
only as long as the limit allows. When the limit passes first, the caller
gives the call up: the call goes on to its end on its thread, its result is
dropped, and what it made (an open handle) is undone there. The next call
on the same camera queues behind it on the camera's thread; the next probe,
check or open of the same port in this process waits at the port's gate,
which a given-up call holds until it has ended, so that no call finds the
port taken by an earlier one of this process.
"""

from __future__ import annotations

import contextlib
import math
import queue
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

#: How long the library waits for a camera's answer before it calls the
#: camera silent: eight reads of 800 ms with a pause of 50 ms after each.
LIBRARY_WAIT_S = 6.8


def timeout_arg(timeout: Optional[float]) -> Optional[float]:
    """A time limit in seconds as the package keeps it: None (no limit of
    the package's own) or a positive number."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout <= 0:
        raise ValueError(f"timeout must be more than 0 seconds: {timeout!r}")
    return None if math.isinf(timeout) else float(timeout)


def deadline_for(timeout: Optional[float]) -> Optional[float]:
    return None if timeout is None else time.monotonic() + timeout


class Job:
    """One call: what it runs, until when its caller waits, and whether the
    caller gave it up. `fn(job, *args)` runs with the job as its first
    argument, so that its steps can look at `given_up` between library calls
    (a probe does not begin a long wait nobody waits for) and claim their
    result with keep() before they hand out something that must be undone
    when nobody takes it."""

    def __init__(
        self,
        fn: Optional[Callable[..., Any]] = None,
        args: Tuple[Any, ...] = (),
        timeout: Optional[float] = None,
        what: str = "",
        port: Optional[str] = None,
    ) -> None:
        self.fn = fn
        self.args = args
        self.timeout = timeout
        self.deadline = deadline_for(timeout)
        self.what = what
        self.port = port
        #: What the call is doing now, told by a caller that gives it up.
        self.stage = ""
        self.done = threading.Event()
        self._lock = threading.Lock()
        self._given_up = False
        self._kept = False
        self._result: Any = None
        self._error: Optional[BaseException] = None

    @property
    def given_up(self) -> bool:
        return self._given_up

    def left(self) -> Optional[float]:
        """Seconds until the deadline (0 once past it); None without one."""
        return None if self.deadline is None else max(0.0, self.deadline - time.monotonic())

    def keep(self) -> bool:
        """Claim the result for the caller: False when the caller gave the
        call up already (the call then undoes what it made)."""
        with self._lock:
            if self._given_up:
                return False
            self._kept = True
            return True

    def give_up(self) -> bool:
        """The caller stops waiting: True when the call's result is dropped
        from now on; False when the call had finished or kept its result."""
        with self._lock:
            if self._kept or self.done.is_set():
                return False
            self._given_up = True
            return True

    def __call__(self) -> Any:
        """Run the call here and now, with its outcome as the result."""
        try:
            assert self.fn is not None
            return self.fn(self, *self.args)
        finally:
            self.done.set()

    def run(self) -> None:
        """Run the call and keep its outcome for outcome()."""
        try:
            assert self.fn is not None
            self._result = self.fn(self, *self.args)
        except BaseException as e:  # handed to the waiting caller
            self._error = e
        finally:
            self.done.set()

    def outcome(self) -> Any:
        if self._error is not None:
            raise self._error
        return self._result

    def timed_out(self) -> BaseException:
        """The error of a caller whose time limit passed."""
        from ._errors import timed_out

        return timed_out(self.what, self.port, self.timeout or 0.0, self.stage)


def wait(job: Job) -> Any:
    """Wait for a job until its deadline: its outcome, or the time-out error
    once the job is given up."""
    if job.done.wait(job.left()):
        return job.outcome()
    if not job.give_up():
        job.done.wait()  # it finished, or kept its result, just now
        return job.outcome()
    raise job.timed_out()


def start_alone(job: Job, name: str) -> Job:
    """Run a job on a thread of its own, which ends with it."""
    threading.Thread(target=job.run, name=name, daemon=True).start()
    return job


class CallThread:
    """A thread that runs one camera's jobs one at a time, in the order
    given, until stop(). It holds no reference to the camera: a camera that
    is dropped can still be collected."""

    def __init__(self, name: str) -> None:
        self._jobs: "queue.SimpleQueue[Optional[Job]]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, args=(self._jobs,), name=name, daemon=True)
        self.thread.start()

    @staticmethod
    def _serve(jobs: "queue.SimpleQueue[Optional[Job]]") -> None:
        while True:
            job = jobs.get()
            if job is None:
                return
            job.stage = ""
            job.run()

    def submit(self, job: Job) -> Job:
        self._jobs.put(job)
        return job

    def stop(self) -> None:
        """End the thread once the jobs given so far have run."""
        self._jobs.put(None)

    def is_current(self) -> bool:
        return threading.current_thread() is self.thread


class _Gates:
    """One lock per port name. A probe, a check or an open holds its port's
    gate while it uses the port, and a given-up one keeps holding it until
    it has ended; a close whose handle outlives it (behind a given-up call)
    passes its hold to the job that destroys the handle. The gates are made
    when a port is first used and dropped when nobody holds or waits for
    them."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._gates: Dict[str, List[Any]] = {}  # port -> [lock, users]

    def _enter(self, port: str) -> threading.Lock:
        with self._lock:
            entry = self._gates.setdefault(port, [threading.Lock(), 0])
            entry[1] += 1
            return entry[0]

    def _leave(self, port: str) -> None:
        with self._lock:
            entry = self._gates[port]
            entry[1] -= 1
            if entry[1] == 0:
                del self._gates[port]

    def take(self, port: str, wait_s: Optional[float]) -> Optional[Callable[[], None]]:
        """Hold a port's gate, waiting at most wait_s seconds (None: as
        long as it takes): the function that gives it back, on any thread;
        None when it could not be had in time."""
        gate = self._enter(port)
        if not gate.acquire(timeout=-1 if wait_s is None else wait_s):
            self._leave(port)
            return None
        given_back = []

        def give_back() -> None:
            if not given_back:
                given_back.append(True)
                gate.release()
                self._leave(port)

        return give_back

    @contextlib.contextmanager
    def held(self, port: str, job: Job) -> Iterator[None]:
        """Hold a port's gate for a job, waiting for it no longer than the
        job's deadline (the time-out error when that passes)."""
        job.stage = f"waiting for an earlier call on {port} of this process to end"
        give_back = self.take(port, job.left())
        if give_back is None:
            raise job.timed_out()
        job.stage = ""
        try:
            yield
        finally:
            give_back()


gates = _Gates()
