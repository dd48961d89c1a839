"""Waits of the Python package beside the plain C calls (through ctypes), in
one run, on the in-process virtual camera:

  one silent port, a caller who gives it 0.5 s: QX_SERIAL_EnumDevice beside
      asyncio.wait_for(aio.probe(port), 0.5), aio.probe(port, timeout=0.5)
      and probe(port, timeout=0.5): the time until the caller has its answer;
  N silent ports and one camera probed at once (N=4 unless given):
      QX_SERIAL_EnumDevice from N+1 threads beside asyncio.gather of
      aio.probe, with timeout=0.5 and without: the time until the camera is
      told, and until every probe has ended;
  a camera that answers: QX_SERIAL_EnumDevice beside probe() (the median of
      several runs: the probe's quick ask before the identification);
  a key read on an open camera: QX_SERIAL_GetValue beside Camera.get()
      without a time limit and with one (a hop to the camera's thread).

usage: python3 bench/python_waits_bench.py [SILENT_PORTS [RUNS]]
The package and its libraries are found as usual (QXSERIALCTRL_LIBRARY,
QXSERIALCTRL_FIND_LIBRARY); the figures are printed, nothing is asserted.
"""

import asyncio
import ctypes
import itertools
import os
import statistics
import sys
import threading
import time

import qxserialctrl as qx
from qxserialctrl import _native, aio

_names = itertools.count()


def port(options):
    return f"sim:bench{os.getpid()}_{next(_names)}?{options}"


def c_enum(lib, name):
    record = _native.Record()
    return lib.QX_SERIAL_EnumDevice(name.encode(), 115200, ctypes.byref(record))


def seconds(fn):
    start = time.monotonic()
    try:
        fn()
    except (qx.QxSerialError, asyncio.TimeoutError):
        pass
    return time.monotonic() - start


def c_at_once(lib, names, camera):
    """EnumDevice of every port from a thread each: (camera told, all ended)."""
    start = time.monotonic()
    ends = {}

    def run(name):
        c_enum(lib, name)
        ends[name] = time.monotonic() - start

    threads = [threading.Thread(target=run, args=(n,)) for n in names + [camera]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return ends[camera], max(ends.values())


def aio_at_once(names, camera, timeout):
    async def main():
        start = time.monotonic()
        ends = {}

        async def one(name):
            try:
                await aio.probe(name, timeout=timeout)
            except qx.NoResponseError:
                pass
            ends[name] = time.monotonic() - start

        await asyncio.gather(*map(one, names + [camera]))
        return ends[camera], max(ends.values())

    return asyncio.run(main())


def median_seconds(fn, runs):
    return statistics.median(seconds(fn) for _ in range(runs))


def row(what, c, package):
    print(f"  {what:<52} {c:>14} {package:>14}")


def main(argv):
    silent_count = int(argv[1]) if len(argv) > 1 else 4
    runs = int(argv[2]) if len(argv) > 2 else 20
    lib = qx.library()
    print(f"library {lib.path}")
    print(f"  {'':<52} {'plain C':>14} {'package':>14}")

    print("one silent port, an answer wanted within 0.5 s (seconds until the caller has it)")
    c_one = seconds(lambda: c_enum(lib, port("silent=1")))
    row("asyncio.wait_for(aio.probe(port), 0.5)", f"{c_one:.3f}",
        f"{seconds(lambda: asyncio.run(asyncio.wait_for(aio.probe(port('silent=1')), 0.5))):.3f}")
    row("aio.probe(port, timeout=0.5)", f"{c_one:.3f}",
        f"{seconds(lambda: asyncio.run(aio.probe(port('silent=1'), timeout=0.5))):.3f}")
    row("probe(port, timeout=0.5)", f"{c_one:.3f}", f"{seconds(lambda: qx.probe(port('silent=1'), timeout=0.5)):.3f}")

    print(f"{silent_count} silent ports and one camera at once (seconds: camera told / every probe ended)")
    c_told, c_all = c_at_once(lib, [port("silent=1") for _ in range(silent_count)], port("serial=BENCH1"))
    for timeout in (0.5, None):
        told, ended = aio_at_once([port("silent=1") for _ in range(silent_count)], port("serial=BENCH2"), timeout)
        row(f"asyncio.gather(aio.probe(p, timeout={timeout}) ...)", f"{c_told:.3f}/{c_all:.3f}",
            f"{told:.3f}/{ended:.3f}")

    print(f"a camera that answers (median of {runs}, milliseconds)")
    good = port("serial=BENCH3")
    row("probe(port)", f"{1000 * median_seconds(lambda: c_enum(lib, good), runs):.2f}",
        f"{1000 * median_seconds(lambda: qx.probe(good), runs):.2f}")

    print(f"a key read on an open camera (median of {runs * 50}, microseconds)")
    with qx.Camera(port("serial=BENCH4")) as plain, qx.Camera(port("serial=BENCH5"), timeout=5) as limited:
        value = ctypes.c_int32()
        handle = plain._handle
        c_get = median_seconds(lambda: lib.QX_SERIAL_GetValue(handle, b"Width", 0, ctypes.byref(value), 4), runs * 50)
        row("Camera.get('Width', int)", f"{1e6 * c_get:.1f}",
            f"{1e6 * median_seconds(lambda: plain.get('Width', int), runs * 50):.1f}")
        row("Camera(..., timeout=5).get('Width', int)", f"{1e6 * c_get:.1f}",
            f"{1e6 * median_seconds(lambda: limited.get('Width', int), runs * 50):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
