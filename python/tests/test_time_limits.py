"""Time limits a caller sets: the wait ends at the limit, the library's call
given up ends behind it (its result dropped, what it opened closed again),
the camera's or port's next call waits for it and then works, and probes of
different ports run at once. Against the real library and the in-process
camera; the bounds are generous (the library's own wait is 6.8 s)."""

import asyncio
import socket
import threading
import time

import pytest

import qxserialctrl as qx
from qxserialctrl import aio

WAIT_S = 30  # bounds a hang only
BOUND_S = 3  # a limit of 0.5 s is kept within this
# A raw read waits for the ending of a read's answer; a write's answer has
# none, so this exchange lasts the library's whole wait (the write is done).
SLOW_WRITE = b"w DeviceUserID %s\r"


def timed(fn):
    """fn()'s outcome (its result or the exception it raised) and how long it took."""
    start = time.monotonic()
    try:
        outcome = fn()
    except Exception as e:  # the outcome under test
        outcome = e
    return outcome, time.monotonic() - start


def threads_of(port):
    """The package's threads that run calls on a port."""
    return [t for t in threading.enumerate() if t.name.startswith("qxserial") and port in t.name]


def until_answered(call):
    """call() again while it raises the time-out of a call queued behind the
    one in flight: its first answer (bounded by WAIT_S)."""
    deadline = time.monotonic() + WAIT_S
    while True:
        try:
            return call()
        except qx.NoResponseError as e:
            assert e.timeout is not None and "behind the camera's call in flight" in str(e), e
            assert time.monotonic() < deadline, "the call in flight never ended"


async def until_answered_async(call):
    """until_answered() for a coroutine function."""
    while True:
        try:
            return await call()
        except qx.NoResponseError as e:
            assert e.timeout is not None and "behind the camera's call in flight" in str(e), e


async def aio_open(port, **kwargs):
    cam = aio.Camera(port, **kwargs)
    await cam.open()
    return cam


SILENT_WAITS = {
    "probe": lambda port: qx.probe(port, timeout=0.5),
    "aio.probe": lambda port: asyncio.run(aio.probe(port, timeout=0.5)),
    "wait_for(aio.probe)": lambda port: asyncio.run(asyncio.wait_for(aio.probe(port), 0.5)),
    "Camera.open": lambda port: qx.Camera(port, timeout=0.5).open(),
    "aio.Camera.open": lambda port: asyncio.run(aio_open(port, timeout=0.5)),
    "wait_for(aio.Camera.open)": lambda port: asyncio.run(asyncio.wait_for(aio_open(port), 0.5)),
}


@pytest.mark.parametrize("how", list(SILENT_WAITS))
def test_a_wait_for_a_silent_camera_ends_at_the_limit(sim_port, how):
    port = sim_port("silent=1")
    error, took = timed(lambda: SILENT_WAITS[how](port))
    assert isinstance(error, TimeoutError), error
    assert took < BOUND_S
    if isinstance(error, qx.NoResponseError):
        assert (error.timeout, error.port, error.status) == (0.5, port, qx.E_NO_RESPONSE)
        first, hint = str(error).splitlines()
        assert first.startswith(f"{error.call}") and "no answer within 0.5 s" in first and hint


def test_the_next_probe_of_a_port_waits_for_the_one_given_up(sim_port):
    port = sim_port("silent=1")
    with pytest.raises(qx.NoResponseError):
        qx.probe(port, timeout=0.5)
    # The first probe's library call still has the port: the second waits for it.
    error, took = timed(lambda: qx.probe(port, timeout=0.5))
    assert isinstance(error, qx.NoResponseError) and took < BOUND_S
    assert "waiting for an earlier call on" in str(error)


@pytest.mark.parametrize("how", ["threads", "asyncio"])
def test_silent_ports_keep_no_probe_of_another_port_waiting(sim_port, how):
    silent = [sim_port("silent=1") for _ in range(3)]
    camera = sim_port("serial=AT1")
    start = time.monotonic()
    ends = {}

    def probe(port):
        ends[port] = timed(lambda: qx.probe(port))[0], time.monotonic() - start

    async def aprobe(port, after=0.0):
        await asyncio.sleep(after)
        try:
            outcome = await aio.probe(port)
        except qx.NoResponseError as e:
            outcome = e
        ends[port] = outcome, time.monotonic() - start

    if how == "threads":
        threads = [threading.Thread(target=probe, args=(p,)) for p in silent]
        for t in threads:
            t.start()
        time.sleep(0.2)  # the silent probes are under way
        probe(camera)
        for t in threads:
            t.join(WAIT_S)
    else:

        async def main():
            await asyncio.wait_for(asyncio.gather(*map(aprobe, silent), aprobe(camera, 0.2)), WAIT_S)

        asyncio.run(main())
    found, told_after = ends[camera]
    assert found.serial_number == "AT1"
    assert told_after < BOUND_S  # in turn with the silent probes it waited 6.8 s for each
    for port in silent:
        assert isinstance(ends[port][0], qx.NoResponseError) and ends[port][0].timeout is None
    # Each silent port had the library's whole wait, all at once (one after
    # the other they took 20.4 s).
    assert max(took for _, took in ends.values()) < 14


@pytest.mark.parametrize("timeout", [None, 5])
def test_a_camera_slow_to_begin_its_answer_is_still_found(sim_port, timeout):
    port = sim_port("serial=SLOW1&latency_ms=300")
    limit = {} if timeout is None else {"timeout": timeout}
    assert qx.probe(port, **limit).serial_number == "SLOW1"


@pytest.mark.parametrize("layer", ["blocking", "asyncio"])
def test_a_call_given_up_ends_before_the_cameras_next_call(sim_port, layer):
    port = sim_port("serial=GU1")
    answer_of_width = b"r Width\r\nSuccess!\r\nValue Width:1920.\r\n"
    if layer == "blocking":
        with qx.Camera(port, timeout=0.5) as cam:
            error, took = timed(lambda: cam.read_mem(SLOW_WRITE % b"late"))
            # The next calls queue behind the exchange in flight; the first
            # answered after it has its own answer, not the one left behind.
            value = until_answered(lambda: cam.get("DeviceUserID"))
            assert cam.read_mem(b"r Width\r") == answer_of_width
    else:

        async def main():
            async with aio.Camera(port, timeout=0.5) as cam:
                start = time.monotonic()
                try:
                    outcome = await cam.read_mem(SLOW_WRITE % b"late")
                except qx.NoResponseError as e:
                    outcome = e
                took = time.monotonic() - start
                value = await until_answered_async(lambda: cam.get("DeviceUserID"))
                assert await cam.read_mem(b"r Width\r") == answer_of_width
                return outcome, took, value

        error, took, value = asyncio.run(asyncio.wait_for(main(), WAIT_S))
    assert isinstance(error, qx.NoResponseError) and error.timeout == 0.5 and took < BOUND_S
    assert value == "late"


@pytest.mark.parametrize("layer", ["blocking", "asyncio"])
def test_close_behind_a_given_up_call_is_bounded_and_hands_the_port_on(sim_port, layer):
    port = sim_port("serial=GU2")
    if layer == "blocking":
        cam = qx.Camera(port, timeout=0.5).open()
        with pytest.raises(qx.NoResponseError):
            cam.read_mem(SLOW_WRITE % b"handed")
        _, took = timed(cam.close)
        assert took < BOUND_S and not cam.is_open
        # The handle goes once the exchange has ended; another camera of the
        # port waits for that at the port's gate and then opens it.
        with qx.Camera(port) as again:
            assert again.get("DeviceUserID") == "handed"
        return

    async def main():
        cam = await aio_open(port, timeout=0.5)
        with pytest.raises(qx.NoResponseError):
            await cam.read_mem(SLOW_WRITE % b"handed")
        start = time.monotonic()
        await cam.close()
        took = time.monotonic() - start
        assert not cam.is_open
        async with aio.Camera(port) as again:
            return took, await again.get("DeviceUserID")

    took, value = asyncio.run(asyncio.wait_for(main(), WAIT_S))
    assert took < BOUND_S and value == "handed"


@pytest.mark.parametrize("how", ["wait_for", "cancel", "timeout"])
def test_an_asyncio_open_given_up_leaves_the_camera_closed(sim_port, how):
    port = sim_port("serial=CO1&latency_ms=500")
    record = qx.DeviceInfo(port=port, serial_number="CO1")  # the open is one read of 500 ms

    async def main():
        cam = aio.Camera(record, **({"timeout": 0.1} if how == "timeout" else {}))
        if how == "wait_for":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cam.open(), 0.1)
        elif how == "cancel":
            task = asyncio.ensure_future(cam.open())
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(qx.NoResponseError):
                await cam.open()
        assert not cam.is_open and cam.thread is None
        await cam.close()  # waits for the open given up to close again
        async with aio.Camera(record) as other:  # the port is free
            assert await other.get("DeviceSerialNumber") == "CO1"
        if how != "timeout":
            async with cam:
                assert cam.is_open and await cam.get("Width", int) == 1920
            assert not cam.is_open
        assert threads_of(port) == []

    asyncio.run(asyncio.wait_for(main(), WAIT_S))


def test_a_blocking_open_given_up_leaves_the_camera_closed(sim_port):
    port = sim_port("serial=CO2&latency_ms=500")
    record = qx.DeviceInfo(port=port, serial_number="CO2")
    cam = qx.Camera(record, timeout=0.1)
    error, took = timed(cam.open)
    assert isinstance(error, qx.NoResponseError) and took < BOUND_S
    assert not cam.is_open
    cam.close()  # nothing to close
    with qx.Camera(record) as other:  # waits for the open given up to close again
        assert other.get("DeviceSerialNumber") == "CO2"


def test_a_check_of_a_server_that_takes_no_connection_ends_at_the_limit(find_library):
    # A listening socket whose backlog is full lets a connection hang: the
    # check's own wait for it is 3 s.
    def full_server():
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(0)
        sockets.append(server)
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(server.getsockname())
            sockets.append(filler)
        return "tcp://127.0.0.1:%d" % server.getsockname()[1]

    sockets = []
    try:
        for check in (qx.check_port, lambda port, timeout: asyncio.run(aio.check_port(port, timeout=timeout))):
            port = full_server()
            error, took = timed(lambda: check(port, timeout=0.5))
            assert isinstance(error, qx.NoResponseError) and error.timeout == 0.5, error
            assert took < 2.5
    finally:
        for s in sockets:
            s.close()


def test_a_scan_stops_at_its_time_limit(find_library, sim_port):
    camera, silent = sim_port("serial=ST1"), sim_port("silent=1")
    # 64 rates of a silent port take the scan 64 times 150 ms.
    results, took = timed(lambda: list(qx.scan([silent, camera], rates=[115200] * 64, include_empty=True,
                                               timeout=1)))
    assert took < BOUND_S
    by_port = {r.port: r for r in results}
    assert sorted(by_port) == sorted([camera, silent])
    assert by_port[camera].found and not by_port[camera].timed_out
    assert by_port[silent].timed_out and not by_port[silent].found
    assert (by_port[silent].status, by_port[silent].baudrate) == (qx.E_NO_RESPONSE, 115200)


@pytest.mark.parametrize("bad, error", [("1", TypeError), (True, TypeError), (0, ValueError), (-1, ValueError),
                                        (float("nan"), ValueError)])
def test_time_limits_are_checked(find_library, sim_port, bad, error):
    port = sim_port("serial=TL1")
    calls = [
        lambda: qx.probe(port, timeout=bad),
        lambda: qx.Camera(port, timeout=bad),
        lambda: qx.check_port(port, timeout=bad),
        lambda: next(qx.scan([port], timeout=bad)),
        lambda: aio.Camera(port, timeout=bad),
        lambda: asyncio.run(aio.probe(port, timeout=bad)),
    ]
    for call in calls:
        with pytest.raises(error, match="^timeout must"):
            call()
    assert qx.Camera(port, timeout=float("inf")).timeout is None  # no limit
