"""watch_ports() and aio.watch_ports() over the companion library
QxSerialFind (QXSERIALCTRL_FIND_LIBRARY): a fake /dev and sysfs tree of
pseudo-terminals, the kernel's own uevents (as root), and a virtual camera
(qxserial-sim) on a pseudo-terminal for the identification."""

import asyncio
import os
import select
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

import qxserialctrl as qx
from qxserialctrl import _watch, aio

from test_find import ptys  # noqa: F401 (a fixture)
from test_testing import sim_program

WAIT_S = 30  # a generous bound that only catches a hang
UEVENT_FILE = Path("/sys/class/tty/ttyS0/uevent")

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the fake /dev and sysfs tree is POSIX")


class FakeTree:
    """A /dev and a /sys in a folder: ports are links to pseudo-terminals,
    a USB one with the sysfs of an FTDI adapter."""

    def __init__(self, root: Path, ptys) -> None:
        self.dev, self.sys = root / "dev", root / "sys"
        (self.dev / "serial" / "by-id").mkdir(parents=True)
        (self.sys / "class" / "tty").mkdir(parents=True)
        (self.sys / "bus" / "usb-serial" / "drivers" / "ftdi_sio").mkdir(parents=True)
        self._ptys = ptys

    def add(self, name: str, usb_serial: str = "", usb_path: str = "1-4", to: str = "") -> str:
        (self.dev / name).symlink_to(to or self._ptys())
        if usb_serial:
            self._usb(name, usb_serial, usb_path)
        return str(self.dev / name)

    def _usb(self, name: str, serial: str, usb_path: str) -> None:
        usb = self.sys / "devices" / "usb1" / usb_path
        intf = usb / f"{usb_path}:1.0"
        port = intf / name
        (port / "tty" / name).mkdir(parents=True)
        for key, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", serial),
                           ("manufacturer", "FTDI"), ("product", "FT232R USB UART")):
            (usb / key).write_text(value + "\n")
        (intf / "bInterfaceNumber").write_text("00\n")
        (port / "driver").symlink_to(self.sys / "bus" / "usb-serial" / "drivers" / "ftdi_sio")
        (port / "subsystem").symlink_to(self.sys / "bus" / "usb-serial")
        (self.sys / "class" / "tty" / name).symlink_to(port / "tty" / name)
        (port / "tty" / name / "device").symlink_to("../..")
        (port / "latency_timer").write_text("16\n")
        link = self.dev / "serial" / "by-id" / f"usb-FTDI_FT232R_USB_UART_{serial}-if00-port0"
        link.symlink_to(f"../../{name}")

    def remove(self, name: str) -> None:
        (self.dev / name).unlink()

    def watch(self, **kwargs):
        return qx.watch_ports(dev_dir=str(self.dev), sys_dir=str(self.sys), timeout=WAIT_S, **kwargs)

    def listing(self):
        return qx.list_ports(str(self.dev), str(self.sys))


@pytest.fixture
def tree(find_library, ptys):  # noqa: F811
    # A short folder: a port's path must fit the camera record's 63
    # characters for the identification to open it.
    root = Path(tempfile.mkdtemp(prefix="qxw", dir="/tmp"))
    yield FakeTree(root, ptys)
    shutil.rmtree(root)


def nudge() -> None:
    """Make the kernel send a "change" uevent of ttyS0, after which a watch
    lists its tree again."""
    UEVENT_FILE.write_text("change")


@pytest.fixture
def uevents():
    if os.geteuid() != 0:
        pytest.skip("writing a device's uevent file takes root")
    if not os.access(UEVENT_FILE, os.W_OK):
        pytest.skip(f"{UEVENT_FILE} is absent here")


def take_until(events, done):
    """The events up to and including the first for which done(event)."""
    seen = []
    for event in events:
        seen.append(event)
        if done(event):
            return seen
    raise AssertionError(f"the watch ended first: {seen}")


@pytest.fixture
def sim_camera(library_file):
    """qxserial-sim with a serial number on a pseudo-terminal: its path."""
    procs = []

    def start(serial: str) -> str:
        proc = subprocess.Popen([sim_program(library_file), "--serial", serial],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(proc)
        assert select.select([proc.stdout], [], [], WAIT_S)[0], "qxserial-sim printed no terminal"
        path = proc.stdout.readline().decode().strip()
        assert path.startswith("/dev/"), path
        return path

    yield start
    for proc in procs:
        proc.stdin.close()  # the end of its input ends it
        try:
            proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


# ---------------------------------------------------------------- the ports


def test_the_ports_present_arrive_first_with_the_listings_records(tree):
    usb = tree.add("ttyUSB0", usb_serial="PYW0001")
    plain = tree.add("ttyS3")
    with tree.watch() as events:
        first = [next(events), next(events)]
    assert [(e.kind, e.port) for e in first] == [("arrived", plain), ("arrived", usb)]  # the listing's order
    assert [e.info for e in first] == tree.listing()
    u = first[1]
    assert (u.info.name, u.info.bus, u.info.driver, u.info.latency_timer_ms, u.info.by_id) == (
        "ttyUSB0", "usb-serial", "ftdi_sio", 16,
        [str(tree.dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_PYW0001-if00-port0")])
    assert (u.info.usb.vid, u.info.usb.pid, u.info.usb.serial_number, u.info.usb.usb_path) == (
        "0403", "6001", "PYW0001", "1-4")
    for e in first:
        assert (e.device, e.baudrate, e.status, e.network) == (None, 0, qx.OK, False)
    with pytest.raises(AttributeError):
        u.kind = "departed"  # the events are frozen


def test_a_kernel_uevent_tells_a_new_port_and_a_departed_one(tree, uevents):
    stays = tree.add("ttyS9")
    with tree.watch() as events:
        first = next(events)
        assert (first.kind, first.port) == ("arrived", stays)
        usb = tree.add("ttyUSB3", usb_serial="PYW0003", usb_path="1-5")
        nudge()
        came = take_until(events, lambda e: e.port == usb)
        assert [(e.kind, e.port) for e in came] == [("arrived", usb)]
        assert (came[0].info.usb.serial_number, came[0].info.driver) == ("PYW0003", "ftdi_sio")

        tree.remove("ttyUSB3")
        nudge()
        went = take_until(events, lambda e: e.port == usb)
        assert [(e.kind, e.port) for e in went] == [("departed", usb)]
        # A departure carries the port's last record.
        assert went[0].info == came[0].info


def test_identify_tells_the_camera_on_a_new_port_and_a_silent_one(tree, sim_camera):
    camera = tree.add("ttyUSB7", to=sim_camera("PYWATCH1"))
    silent = tree.add("ttyUSB8")
    kinds = {camera: [], silent: []}
    ends = {}
    with tree.watch(identify=True) as events:
        for e in events:
            kinds[e.port].append(e.kind)
            if e.kind in ("camera", "no_camera"):
                ends[e.port] = e
                if len(ends) == 2:
                    break
    assert kinds == {camera: ["arrived", "camera"], silent: ["arrived", "no_camera"]}
    found = ends[camera]
    assert (found.device.serial_number, found.baudrate, found.device.baudrate, found.status) == (
        "PYWATCH1", 115200, 115200, qx.OK)
    assert isinstance(found.device, qx.DeviceInfo) and found.info is None
    quiet = ends[silent]
    assert (quiet.device, quiet.status, quiet.status.name) == (None, qx.E_NO_RESPONSE, "QX_SERIAL_E_NO_RESPONSE")


# ---------------------------------------------------------------- stopping


def test_close_from_another_thread_ends_a_blocked_iteration(tree):
    events = tree.watch()  # an empty tree: the first next() waits
    got, ended = [], threading.Event()

    def consume():
        got.extend(events)
        ended.set()

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    time.sleep(0.2)  # let it block in next()
    events.close()
    assert ended.wait(WAIT_S), "the iteration went on after close()"
    assert got == [] and events.closed
    # A port added afterwards tells nothing: the watch is gone.
    tree.add("ttyS4")
    assert list(events) == []
    events.close()  # twice is fine


def test_a_wait_longer_than_the_timeout_raises_and_the_watch_goes_on(tree):
    with qx.watch_ports(dev_dir=str(tree.dev), sys_dir=str(tree.sys), timeout=0.2) as events:
        with pytest.raises(qx.NoResponseError) as caught:
            next(events)
        assert caught.value.timeout == 0.2 and isinstance(caught.value, TimeoutError)
        assert not events.closed
        with pytest.raises(qx.NoResponseError):
            next(events)
    for bad in (0, -1, "1"):
        with pytest.raises((TypeError, ValueError)):
            qx.watch_ports(dev_dir=str(tree.dev), sys_dir=str(tree.sys), timeout=bad)


def test_an_event_that_cannot_be_copied_reaches_the_iterator_not_the_library(tree, monkeypatch):
    tree.add("ttyS1")
    tree.add("ttyS2")
    real = _watch._event_from
    calls = []

    def failing_once(*args):
        calls.append(1)
        if len(calls) == 1:
            raise MemoryError("copy failed")
        return real(*args)

    monkeypatch.setattr(_watch, "_event_from", failing_once)
    with tree.watch() as events:
        with pytest.raises(MemoryError, match="copy failed"):
            next(events)
        assert next(events).port == str(tree.dev / "ttyS2")  # the watch goes on


# How the end of a watch is seen from outside: the threads of a fresh
# interpreter, before the watch, while it runs, and after it ends.
ENDINGS = {
    "close": "w = qx.watch_ports(**T); next(w); during = threads(); w.close()",
    "with block": "with qx.watch_ports(**T) as w:\n    next(w); during = threads()",
    "dropped": "w = qx.watch_ports(**T); next(w); during = threads(); del w",
    "break": "for e in qx.watch_ports(**T):\n    during = threads(); break",
    "aio aclose": "async def main():\n    w = qx.aio.watch_ports(**T); await w.__anext__(); d = threads(); await w.aclose()\n"
                  "    return d\nduring = asyncio.run(main())",
    "aio async with": "async def main():\n    async with qx.aio.watch_ports(**T) as w:\n        await w.__anext__()\n"
                      "        return threads()\nduring = asyncio.run(main())",
    "aio break": "async def main():\n    async for e in qx.aio.watch_ports(**T):\n        return threads()\n"
                 "during = asyncio.run(main())",
    "aio cancelled": textwrap.dedent("""\
        async def main():
            w = qx.aio.watch_ports(**T)
            await w.__anext__()
            d = threads()
            task = asyncio.ensure_future(w.__anext__())  # nothing more comes: it waits
            await asyncio.sleep(0.1)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            assert w.closed
            try:
                await w.__anext__()
            except StopAsyncIteration:
                return d
            raise AssertionError("a cancelled watch went on")
        during = asyncio.run(main())"""),
}


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="counts threads through /proc")
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_every_way_of_ending_a_watch_ends_its_threads(tree, ending):
    tree.add("ttyS5")
    script = "\n".join([
        "import asyncio, os, qxserialctrl as qx",
        "def threads(): return len(os.listdir('/proc/self/task'))",
        f"T = dict(dev_dir={str(tree.dev)!r}, sys_dir={str(tree.sys)!r}, timeout={WAIT_S})",
        "before = threads()",
        ENDINGS[ending],
        "print(before, during, threads())",
    ])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT_S)
    assert out.returncode == 0, out.stderr
    before, during, after = map(int, out.stdout.split())
    assert during > before and after == before


def test_the_interpreter_exits_with_a_watch_running(tree):
    tree.add("ttyS6")
    script = (f"import qxserialctrl as qx\nw = qx.watch_ports(dev_dir={str(tree.dev)!r}, sys_dir={str(tree.sys)!r})\n"
              "print(next(w).port)")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT_S)
    assert (out.returncode, out.stdout.strip()) == (0, str(tree.dev / "ttyS6")), out.stderr


# ---------------------------------------------------------------- asyncio


def test_the_async_watch_tells_the_same_arrivals(tree):
    tree.add("ttyUSB0", usb_serial="PYW0010")
    tree.add("ttyS2")
    with tree.watch() as events:
        expected = [next(events), next(events)]

    async def main():
        got = []
        async with aio.watch_ports(dev_dir=tree.dev, sys_dir=tree.sys, timeout=WAIT_S) as events:
            async for e in events:
                got.append(e)
                if len(got) == 2:
                    break
            assert not events.closed
        assert events.closed
        return got

    assert asyncio.run(main()) == expected


def test_the_async_watch_times_out_and_stops_on_aclose_from_another_task(tree):
    async def main():
        bounded = aio.watch_ports(dev_dir=tree.dev, sys_dir=tree.sys, timeout=0.2)
        with pytest.raises(qx.NoResponseError):
            await bounded.__anext__()
        assert not bounded.closed  # the watch goes on
        await bounded.aclose()

        events = aio.watch_ports(dev_dir=tree.dev, sys_dir=tree.sys)  # an empty tree: a wait lasts
        waiting = asyncio.ensure_future(events.__anext__())
        await asyncio.sleep(0.1)
        await events.aclose()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, WAIT_S)
        return [e async for e in events]

    assert asyncio.run(main()) == []


def test_the_async_watch_is_stopped_by_close_from_another_thread(tree):
    async def main():
        events = aio.watch_ports(dev_dir=tree.dev, sys_dir=tree.sys)
        threading.Timer(0.1, events.close).start()
        return [e async for e in events]

    assert asyncio.run(asyncio.wait_for(main(), WAIT_S)) == []
