"""The asyncio layer over the real library and the in-process camera."""

import asyncio
import threading

import pytest

import qxserialctrl as qx
from qxserialctrl import aio

WAIT_S = 30  # bounds a hang only


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, WAIT_S))


def qx_threads():
    return [t for t in threading.enumerate() if t.name.startswith("qxserial-aio")]


def test_calls_run_in_order_on_the_cameras_own_thread(sim_port):
    async def main():
        loop_thread = threading.get_ident()
        async with aio.Camera(sim_port("serial=A1")) as one, aio.Camera(sim_port("serial=A2")) as two:
            seen = []
            # Queued all at once from many tasks, run one at a time in the order queued.
            await asyncio.gather(*(one.run(seen.append, i) for i in range(200)))
            assert seen == list(range(200))
            writes = [one.set("DeviceUserID", f"id{i}") for i in range(20)]
            reads = [one.get("DeviceUserID") for _ in range(3)]
            results = await asyncio.gather(*writes, *reads)
            assert results[20:] == ["id19"] * 3
            threads = {await one.run(threading.get_ident), await one.get("Width", int) and await one.run(
                threading.get_ident)}
            assert threads == {one.thread.ident}
            assert one.thread.ident != two.thread.ident and loop_thread not in (one.thread.ident, two.thread.ident)
            assert (await two.get("DeviceSerialNumber"), one.device.serial_number) == ("A2", "A1")
            assert len(qx_threads()) == 2
        assert qx_threads() == [] and not one.is_open and not two.is_open

    run(main())


def test_errors_arrive_as_the_blocking_camera_raises_them(sim_port):
    async def main():
        with pytest.raises(qx.PortNotFoundError):
            await aio.Camera(qx.DeviceInfo(port="/dev/qx-aio-none")).open()
        assert qx_threads() == []  # a failed open ends its thread
        async with aio.Camera(sim_port("serial=E1")) as cam:
            with pytest.raises(qx.QxSerialError) as caught:
                await cam.get("NoSuchKey", int)
            assert caught.value.status == qx.E_INVALID_PARAM
            with pytest.raises(ValueError):
                await cam.set("DeviceUserID", "a\0b")
            assert await cam.get("Width", int) == 1920  # the thread goes on after a failure
        with pytest.raises(qx.QxSerialError) as caught:
            await cam.get("Width", int)
        assert caught.value.status == qx.E_WRONG_STATE
        with pytest.raises(qx.NoResponseError):
            await aio.probe(sim_port("silent=1"))

    run(main())


def test_a_cancelled_call_leaves_the_order_intact(sim_port):
    async def main():
        async with aio.Camera(sim_port("serial=C1&pause_ms=200")) as cam:
            slow = asyncio.ensure_future(cam.set("DeviceUserID", "first"))
            after = asyncio.ensure_future(cam.get("DeviceUserID"))
            await asyncio.sleep(0.01)
            slow.cancel()
            assert await after == "first"  # the cancelled write still ran, before the read
            assert slow.cancelled()

    run(main())


@pytest.mark.parametrize("handler", ["plain", "coroutine"])
def test_loss_comes_into_the_event_loop(sim_port, handler):
    async def main():
        loop_thread = threading.get_ident()
        seen = []

        def plain(message):
            seen.append((message, threading.get_ident() == loop_thread))

        async def coroutine(message):
            seen.append((message, threading.get_ident() == loop_thread))
            await cam.close()  # a handler may close its own camera

        cam = aio.Camera(sim_port("serial=L1&unplug_after_ms=300"),
                         on_lost=plain if handler == "plain" else coroutine)
        async with cam:
            assert await cam.wait_lost() == qx.MSG_DEVICE_LOST
            await asyncio.sleep(0)  # let a handler's task start
            await cam.close()
        assert seen == [(qx.MSG_DEVICE_LOST, True)]
        assert not cam.is_open and qx_threads() == []

    run(main())


def test_reopen_after_close(sim_port):
    async def main():
        cam = aio.Camera(sim_port("serial=O1"))
        for _ in range(3):
            await cam.open()
            first = cam.thread
            assert await cam.get("DeviceSerialNumber") == "O1"
            await cam.close()
            await cam.close()  # twice is fine
            assert not first.is_alive()
        assert qx_threads() == []

    run(main())
