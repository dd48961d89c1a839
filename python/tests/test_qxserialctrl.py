"""The Python package over the real library and the in-process camera."""

import ctypes
import gc
import os
import re
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import qxserialctrl as qx
from qxserialctrl import _native

from conftest import SOURCE_DIR

WAIT_S = 30  # a generous bound that only catches a hang


# ---------------------------------------------------------------- status codes


def header_status_table():
    """QX_SERIAL_STATUS_TABLE as the C header writes it: code -> (name, meaning)."""
    text = (SOURCE_DIR / "include" / "QxSerialCtrl.h").read_text()
    block = re.search(r"#define QX_SERIAL_STATUS_TABLE\(X\)(.*?)\n\n", text, re.S).group(1)
    block = block.replace("\\\n", " ")
    rows = {}
    for name, value, strings in re.findall(r"X\((\w+),\s*(0x[0-9A-Fa-f]+)u,\s*((?:\"[^\"]*\"\s*)+)\)", block):
        rows[int(value, 16)] = (name, "".join(re.findall(r"\"([^\"]*)\"", strings)))
    return rows


def test_status_table_is_the_headers():
    rows = header_status_table()
    assert len(rows) == 8
    assert qx.STATUS_TABLE == rows
    for code, (name, _) in rows.items():
        assert getattr(qx, name[len("QX_SERIAL_") :]) == code


def test_failure_codes_come_back_positive_and_named(library_file):
    lib = qx.library()
    record = _native.Record()
    # The default restype (a C int) would turn these into negative numbers.
    assert lib.QX_SERIAL_EnumDevice(b"", 115200, ctypes.byref(record)) == 0x80000004
    assert lib.QX_SERIAL_DestroyHandle(None) == 0x80000000
    with pytest.raises(qx.QxSerialError) as caught:
        qx.probe("")
    assert caught.value.status == 0x80000004
    assert caught.value.name == "QX_SERIAL_E_INVALID_PARAM"
    assert "0x80000004" in str(caught.value)
    assert not caught.value.is_port_error


def test_every_function_is_typed(library_file):
    lib = qx.library()
    names = [line.split()[0] for line in (SOURCE_DIR / "cmake" / "exports.txt").read_text().splitlines()
             if line[:1].isalpha()]
    assert len(names) == 11
    for name in names:
        fn = getattr(lib, name)
        assert fn.restype is ctypes.c_uint32, name
        assert fn.argtypes, name


@pytest.mark.parametrize(
    "status, name, port_error",
    [
        (0x80000007, "QX_SERIAL_E_NO_RESPONSE", False),
        (0x8000000A, "QX_SERIAL_E_OVERFLOW", False),
        (0x80000001, "unknown library status 0x80000001", False),
        (2, f"port error 2 ({os.strerror(2)})", True),
    ],
)
def test_errors_carry_code_and_name(status, name, port_error):
    e = qx.QxSerialError(status, "get Width")
    assert (e.status, e.name, e.is_port_error) == (status, name, port_error)
    assert str(e).startswith(f"get Width: {name} (0x{status:08X})")


# ---------------------------------------------------------------- the record

FIELDS = [
    ("enStatus", 0, 4),
    ("enBaudrate", 4, 4),
    ("strPortName", 8, 64),
    ("DeviceModelName", 72, 64),
    ("DeviceVendorName", 136, 64),
    ("DeviceVersion", 200, 64),
    ("DeviceManufacturerInfo", 264, 64),
    ("DeviceSerialNumber", 328, 64),
    ("nReserved", 392, 64),
]


def test_record_layout():
    assert ctypes.sizeof(_native.Record) == 456
    for name, offset, size in FIELDS:
        described = getattr(_native.Record, name)
        assert (described.offset, described.size) == (offset, size), name


def test_record_decoding_and_encoding():
    raw = bytearray(456)
    struct.pack_into("<ii", raw, 0, -1, 57600)
    for offset, text in [(8, b"COM7"), (72, b"M" * 63), (136, b"V"), (200, b"1.2"), (264, b"info"), (328, b"SN\xe9")]:
        raw[offset : offset + len(text)] = text
    struct.pack_into("<16I", raw, 392, *range(16))
    info = qx.DeviceInfo.from_bytes(bytes(raw))
    assert info == qx.DeviceInfo(
        port="COM7", baudrate=57600, status=-1, model="M" * 63, vendor="V", version="1.2",
        manufacturer_info="info", serial_number="SN\udce9", reserved=tuple(range(16)),
    )
    assert info.to_bytes() == bytes(raw)
    with pytest.raises(ValueError):
        qx.DeviceInfo(port="x" * 64).to_record()
    with pytest.raises(ValueError):
        qx.DeviceInfo.from_bytes(bytes(455))


def test_probe_fills_the_record(sim_port):
    port = sim_port("serial=PY123")
    info = qx.probe(port)
    assert info == qx.DeviceInfo(
        port=port, baudrate=115200, status=0, model="QXC-1920M", vendor="QxVision", version="1.0.0",
        manufacturer_info="QxVision serial camera", serial_number="PY123",
    )
    assert info.reserved == (0,) * 16


# ---------------------------------------------------------------- values


def test_values_both_ways(sim_port):
    cases = [  # key, value written, type read back, value read back
        ("Width", 1280, int, 1280),
        ("Width", 640, str, "640"),
        ("OffsetX", 16, float, 16.0),
        ("ExposureTime", 2500.5, float, 2500.5),
        ("ExposureTime", 20.0, int, 20),
        ("TriggerMode", True, bool, True),
        ("TriggerMode", False, bool, False),
        ("TriggerMode", 1, bool, True),
        ("DeviceUserID", "line 3 left", str, "line 3 left"),
        ("DeviceUserID", "x" * 63, str, "x" * 63),
    ]
    with qx.Camera(sim_port("serial=V1")) as cam:
        for key, value, read_type, expected in cases:
            cam.set(key, value)
            assert cam.get(key, read_type) == expected, (key, value, read_type)
            assert type(cam.get(key, read_type)) is read_type
        cam.set("ExposureTime", "1234.75", qx.ValueType.FLOAT)  # text sent as it is
        assert cam.get("ExposureTime", qx.ValueType.FLOAT) == 1234.75
        assert cam.get("DeviceTemperature", float) == 42.5


def test_value_errors(sim_port):
    with qx.Camera(sim_port("serial=V2")) as cam:
        for key, value in [("Width", 99999), ("NoSuchKey", 1), ("DeviceTemperature", 3.0)]:
            with pytest.raises(qx.QxSerialError) as caught:
                cam.set(key, value)
            assert caught.value.status == qx.E_INVALID_PARAM, key
        with pytest.raises(qx.QxSerialError) as caught:
            cam.get("NoSuchKey", int)
        assert caught.value.name == "QX_SERIAL_E_INVALID_PARAM"
        for bad in [2**31, -(2**31) - 1, 1280.5, "1280"]:
            with pytest.raises(ValueError):
                cam.set("Width", bad, int)
        cam.set("Width", 1280.0, int)  # an integral float is an int
        assert cam.get("Width", int) == 1280
        with pytest.raises(ValueError):
            cam.set("ExposureTime", float("nan"))
        with pytest.raises(TypeError):
            cam.get("Width", bytes)
    with pytest.raises(qx.QxSerialError) as caught:
        cam.get("Width", int)
    assert caught.value.status == qx.E_WRONG_STATE


def test_open_errors_carry_port_errors(library_file):
    with pytest.raises(qx.QxSerialError) as caught:
        qx.Camera(qx.DeviceInfo(port="/dev/qx-no-such-port")).open()
    assert caught.value.status == 2 and caught.value.is_port_error
    assert caught.value.name == f"port error 2 ({os.strerror(2)})"


def test_with_block_opens_and_closes(sim_port):
    port = sim_port("serial=W1")
    cam = qx.Camera(port)
    assert not cam.is_open
    with cam as inside:
        assert inside is cam and cam.is_open
        handle = cam._handle
    assert not cam.is_open
    # The handle is gone for good; the port was given back, so it opens again.
    assert qx.library().QX_SERIAL_Close(handle) == qx.E_INVALID_HANDLE
    with qx.Camera(port) as again:
        assert again.get("DeviceSerialNumber") == "W1"


# ---------------------------------------------------------------- raw and baud


def test_raw_transactions_keep_every_byte(sim_port):
    with qx.Camera(sim_port("serial=R1")) as cam:
        assert cam.read_mem(b"r Width\r") == b"r Width\r\nSuccess!\r\nValue Width:1920.\r\n"
        assert cam.write_mem(b"w Width 640\r") == b"w Width 640\r\nOK!\r\n"
        # A NUL goes out and comes back in the camera's echo, not cut short.
        answer = cam.read_mem(b"r Wid\x00th\r")
        assert answer.startswith(b"r Wid\x00th\r\n") and answer.endswith(b".\r\n")
        assert cam.read_mem(b"r Width\r", size=8) == b"r Width"  # size - 1 bytes at most
        with pytest.raises(ValueError):
            cam.read_mem(b"r Width\r", size=0)


def test_baud_switch_reopens_at_the_new_rate(sim_port):
    with qx.Camera(sim_port("serial=B1")) as cam:
        cam.set_baudrate(57600)
        assert cam.is_open and cam.device.baudrate == 57600
        assert cam.get("Width", int) == 1920


# ---------------------------------------------------------------- loss callback


def test_loss_callback_survives_the_callers_reference(sim_port):
    lost = threading.Event()
    seen = []

    def make_callback():
        def on_lost(message):
            seen.append((message, threading.current_thread() is threading.main_thread()))
            cam.close()  # a callback may close its own camera
            lost.set()

        return on_lost

    cam = qx.Camera(sim_port("serial=U1&unplug_after_ms=300"), on_lost=make_callback())
    cam.open()
    cam._on_lost = None  # drop every reference of ours; only the package's remains
    gc.collect()
    assert lost.wait(WAIT_S), "no loss callback after the unplug"
    assert seen == [(qx.MSG_DEVICE_LOST, False)]
    assert not cam.is_open


# ---------------------------------------------------------------- finding the library


def test_calling_convention():
    assert _native.uses_stdcall("win32", 4)
    assert not _native.uses_stdcall("win32", 8)
    assert not _native.uses_stdcall("linux", 4)


def test_search_order_table(tmp_path):
    beside = tmp_path / "libQxSerialCtrl.so"
    beside.write_bytes(b"")
    found = lambda name: "/opt/lib/libQxSerialCtrl.so.1"  # noqa: E731
    named = _native.library_candidates({"QXSERIALCTRL_LIBRARY": "/x/lib.so"}, tmp_path, "linux", found)
    assert named == [("QXSERIALCTRL_LIBRARY", "/x/lib.so")]
    assert _native.library_candidates({}, tmp_path, "linux", found) == [
        ("beside the package", str(beside)),
        ("system loader", "libQxSerialCtrl.so.1"),
        ("system loader", "libQxSerialCtrl.so"),
        ("system loader", "/opt/lib/libQxSerialCtrl.so.1"),
    ]
    assert _native.library_candidates({}, tmp_path, "win32", lambda n: None) == [("system loader", "QxSerialCtrl.dll")]


def where_found(env, package_parent):
    """Which file and way a fresh interpreter finds the library by."""
    code = "import qxserialctrl as q; l = q.library(); print(l.how); print(l.path)"
    env = {k: v for k, v in env.items() if v is not None}
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=package_parent, capture_output=True, text=True,
                         timeout=WAIT_S)
    return out.returncode, out.stdout.splitlines(), out.stderr


def test_search_order_in_a_fresh_interpreter(library_file, tmp_path):
    import shutil

    package = Path(qx.__file__).resolve().parent
    copy = tmp_path / "qxserialctrl"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("*.so*", "__pycache__"))
    base = {"PATH": os.environ.get("PATH"), "PYTHONPATH": str(tmp_path), "LD_LIBRARY_PATH": None}

    # The system loader, through LD_LIBRARY_PATH: nothing named, nothing beside.
    rc, out, err = where_found({**base, "LD_LIBRARY_PATH": str(Path(library_file).parent)}, tmp_path)
    assert rc == 0, err
    assert out[0] == "system loader"
    # Beside the package, before the system loader.
    shutil.copy(library_file, copy / "libQxSerialCtrl.so")
    rc, out, err = where_found({**base, "LD_LIBRARY_PATH": str(Path(library_file).parent)}, tmp_path)
    assert (rc, out) == (0, ["beside the package", str(copy / "libQxSerialCtrl.so")]), err
    # The variable, before both.
    rc, out, err = where_found({**base, "QXSERIALCTRL_LIBRARY": library_file}, tmp_path)
    assert (rc, out) == (0, ["QXSERIALCTRL_LIBRARY", library_file]), err
    # A variable naming nothing loadable is an error that names it, not a quiet fallback.
    rc, out, err = where_found({**base, "QXSERIALCTRL_LIBRARY": str(tmp_path / "missing.so")}, tmp_path)
    assert rc != 0 and "missing.so" in err
