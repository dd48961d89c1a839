"""What a failure says, and arguments refused before they reach the library
cut short (NUL characters, numbers past 32 bits, wrong types)."""

import errno
import fcntl
import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import qxserialctrl as qx
from conftest import WAIT_S

# ---------------------------------------------------------------- classes


@pytest.mark.parametrize(
    "status, platform, cls, builtins",
    [
        (errno.ENOENT, "linux", qx.PortNotFoundError, (FileNotFoundError,)),
        (errno.ENXIO, "linux", qx.PortNotFoundError, (FileNotFoundError,)),
        (errno.EBUSY, "linux", qx.PortBusyError, ()),
        (errno.EACCES, "linux", qx.PortPermissionError, (PermissionError,)),
        (errno.EPERM, "linux", qx.PortPermissionError, (PermissionError,)),
        (errno.ENOTTY, "linux", qx.NotASerialPortError, ()),
        (errno.ECONNREFUSED, "linux", qx.PortError, ()),
        (2, "win32", qx.PortNotFoundError, (FileNotFoundError,)),
        (5, "win32", qx.PortBusyError, ()),
        (6, "win32", qx.NotASerialPortError, ()),
        (qx.E_NO_RESPONSE, "linux", qx.NoResponseError, (TimeoutError,)),
        (qx.E_NO_RESPONSE, "win32", qx.NoResponseError, (TimeoutError,)),
        (qx.E_INVALID_PARAM, "linux", qx.QxSerialError, ()),
        (qx.E_NO_RESOURCE, "win32", qx.QxSerialError, ()),
    ],
)
def test_error_classes(status, platform, cls, builtins):
    assert qx.error_class(status, platform) is cls
    if platform != sys.platform and platform == "win32":
        return  # a Windows error number is built into an exception on Windows only
    e = cls(status, "open /dev/x", "/dev/x")
    assert isinstance(e, qx.QxSerialError) and isinstance(e, builtins or Exception)
    assert (e.status, e.name) == (status, qx.status_name(status))
    assert str(e).startswith(f"open /dev/x: {e.name} (0x{status:08X})")
    if isinstance(e, qx.PortError):
        assert isinstance(e, OSError) and (e.errno, e.filename, e.strerror) == (status, "/dev/x", os.strerror(status))
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), back.status, back.port, str(back)) == (cls, status, "/dev/x", str(e))


# ---------------------------------------------------------------- from real ports


@pytest.fixture
def pty_path():
    """A real pseudo-terminal: its slave's path, with nothing answering."""
    try:
        master, slave = os.openpty()
    except OSError as e:
        pytest.skip(f"no pseudo-terminal to be had: {e}")
    yield os.ttyname(slave), slave
    os.close(slave)
    os.close(master)


def failure(fn):
    with pytest.raises(qx.QxSerialError) as caught:
        fn()
    return caught.value


@pytest.mark.parametrize("how", ["open", "probe"])
@pytest.mark.parametrize(
    "port, cls, number, happened, to_try",
    [
        ("/dev/qx-no-such-port", qx.PortNotFoundError, errno.ENOENT, "there is no such port", "list_ports()"),
        ("/dev/null", qx.NotASerialPortError, errno.ENOTTY, "is not a serial port", "/dev/ttyUSB0"),
        ("tcp://127.0.0.1:1", qx.PortError, errno.ECONNREFUSED, "could not be used", "server"),
    ],
)
def test_port_errors_from_the_library(library_file, how, port, cls, number, happened, to_try):
    if how == "open":
        e = failure(lambda: qx.Camera(qx.DeviceInfo(port=port)).open())
        assert e.status == number and e.is_port_error
    else:
        e = failure(lambda: qx.probe(port))
        assert e.status == qx.E_NO_RESOURCE  # the probe's status stays; the reason comes with it
    assert type(e) is cls and isinstance(e, OSError)
    assert (e.errno, e.filename, e.port) == (number, port, port)
    assert os.strerror(number) in str(e)
    # The first line says what happened to which port, the second what to try.
    first, hint = str(e).splitlines()
    assert first.startswith(f"{how} {port}: ") and happened in first
    assert "memory" not in first and to_try in hint and hint == e.hint


def test_busy_port(library_file, find_library, pty_path):
    path, slave = pty_path
    fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # another opener holds the port
    for fn in (lambda: qx.Camera(qx.DeviceInfo(port=path)).open(), lambda: qx.probe(path)):
        e = failure(fn)
        assert type(e) is qx.PortBusyError and e.errno == errno.EBUSY and e.filename == path
        assert "holds the port" in str(e).splitlines()[0]
    # The check tells the number the exceptions carry.
    assert qx.check_port(path) == ("busy", errno.EBUSY)


def test_permission_denied(library_file, pty_path, tmp_path):
    path, _ = pty_path
    code = ("import qxserialctrl as q, sys\ntry:\n    q.Camera(q.DeviceInfo(port=sys.argv[1])).open()\n"
            "except PermissionError as e:\n    print(type(e).__name__, e.errno)\n")
    if os.geteuid() == 0:
        # Root passes every permission check: ask as nobody, who may not open root's terminal.
        os.chmod(path, 0o600)
        probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                                "import qxserialctrl"], capture_output=True, text=True, timeout=WAIT_S)
        if probe.returncode != 0:
            pytest.skip(f"the package cannot be imported as nobody: {probe.stderr.strip()[-200:]}")
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", code, path]
    else:
        os.chmod(path, 0)
        cmd = [sys.executable, "-c", code, path]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT_S)
    assert out.stdout.split() == ["PortPermissionError", str(errno.EACCES)], out.stderr


def test_no_answer_is_a_timeout(sim_port):
    port = sim_port("silent=1")
    e = failure(lambda: qx.probe(port))
    assert type(e) is qx.NoResponseError and isinstance(e, TimeoutError)
    assert (e.status, e.name, e.port) == (qx.E_NO_RESPONSE, "QX_SERIAL_E_NO_RESPONSE", port)


# ---------------------------------------------------------------- arguments


def test_nul_is_refused_and_nothing_is_stored(sim_port):
    port = sim_port("serial=NUL1")
    with qx.Camera(port) as cam:
        cam.set("DeviceUserID", "before")
        cam.set("Width", 1280)
        for call in [
            lambda: cam.set("DeviceUserID", "abc\0def"),
            lambda: cam.set("DeviceUserID", "abc\0def", str),
            lambda: cam.set("ExposureTime", "12\0.5", float),
            lambda: cam.set("Width\0junk", 640),
            lambda: cam.get("Width\0junk", int),
            lambda: cam.get("DeviceUserID\0"),
        ]:
            with pytest.raises(ValueError, match="NUL"):
                call()
        assert cam.get("DeviceUserID") == "before"
        assert cam.get("Width", int) == 1280
    for call in [lambda: qx.probe(port + "\0x"), lambda: qx.Camera(port + "\0x"), lambda: qx.probe(b"sim:a\0b")]:
        with pytest.raises(ValueError, match="NUL"):
            call()


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda cam: cam.get(123), "key"),
        (lambda cam: cam.get(b"Width", int), "key"),
        (lambda cam: cam.set(None, 1), "key"),
        (lambda cam: cam.set_baudrate("9600"), "baudrate"),
        (lambda cam: cam.set_baudrate(9600.0), "baudrate"),
        (lambda cam: cam.set_baudrate(True), "baudrate"),
        (lambda cam: cam.read_mem("r Width\r"), "request"),
        (lambda cam: cam.read_mem(b"r Width\r", size=1024.0), "size"),
        (lambda cam: qx.Camera(123), "source"),
        (lambda cam: qx.Camera(None), "source"),
        (lambda cam: qx.Camera("sim:x", baudrate="115200"), "baudrate"),
        (lambda cam: qx.Camera("sim:x", on_lost=5), "on_lost"),
        (lambda cam: qx.probe(123), "port"),
        (lambda cam: qx.probe(["sim:x"]), "port"),
        (lambda cam: qx.probe("sim:x", 1.5), "baudrate"),
    ],
)
def test_wrong_types_name_the_argument(sim_port, call, argument):
    with qx.Camera(sim_port("serial=T1")) as cam:
        with pytest.raises(TypeError, match=rf"^{argument} must be"):
            call(cam)
        assert cam.get("Width", int) == 1920  # the camera is as it was


@pytest.mark.parametrize("form", [bytes, pathlib.PurePosixPath, str])
def test_port_names_as_bytes_and_paths(sim_port, form):
    port = sim_port("serial=PATH1")
    assert qx.probe(form(port.encode()) if form is bytes else form(port)).serial_number == "PATH1"
    with qx.Camera(form(port.encode()) if form is bytes else form(port)) as cam:
        assert cam.device.port == port and cam.get("DeviceSerialNumber") == "PATH1"


@pytest.mark.parametrize("rate", [2**31, 2**40, -(2**31) - 1, 2**32 + 115200])
def test_rates_past_32_bits_are_refused_and_not_kept(sim_port, rate):
    with qx.Camera(sim_port("serial=B2")) as cam:
        with pytest.raises(ValueError, match="baudrate"):
            cam.set_baudrate(rate)
        assert cam.device.baudrate == 115200 and cam._baudrate == 115200
        cam.close()
        cam.open()  # the reopen uses the rate it had
        assert cam.get("Width", int) == 1920
    with pytest.raises(ValueError, match="baudrate"):
        qx.probe(sim_port(), rate)
    with pytest.raises(ValueError, match="baudrate"):
        qx.Camera(sim_port(), rate)
    with pytest.raises(ValueError, match="baudrate"):
        qx.DeviceInfo(port="sim:x", baudrate=rate).to_record()


@pytest.mark.parametrize("size", [2**33, 2**32, 0, -1])
def test_raw_sizes_are_checked_before_the_buffer_is_made(sim_port, size):
    with qx.Camera(sim_port("serial=R2")) as cam:
        with pytest.raises(ValueError, match="size"):
            cam.read_mem(b"r Width\r", size=size)
        with pytest.raises(ValueError, match="size"):
            cam.write_mem(b"w Width 640\r", size=size)
        assert cam.read_mem(b"r Width\r", size=2**16).endswith(b"Value Width:1920.\r\n")


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "call, key, value, value_type, said",
    [
        (lambda cam: cam.set("Width", 99999), "Width", 99999, qx.ValueType.INT, ["99999 (int)", "holds '1920'"]),
        (lambda cam: cam.set("NoSuchKey", 1), "NoSuchKey", 1, qx.ValueType.INT, ["1 (int)", "does not know"]),
        (lambda cam: cam.set("DeviceTemperature", 3.0), "DeviceTemperature", 3.0, qx.ValueType.FLOAT,
         ["3.0 (float)", "holds '42.5'"]),
        (lambda cam: cam.set("PixelFormat", "Mono16"), "PixelFormat", "Mono16", qx.ValueType.STRING,
         ["'Mono16' (str)", "holds 'Mono8'"]),
        (lambda cam: cam.get("NoSuchKey", int), "NoSuchKey", None, qx.ValueType.INT,
         ["does not know the key NoSuchKey", "as int"]),
    ],
)
def test_the_cameras_refusals_name_key_value_and_type(sim_port, call, key, value, value_type, said):
    with qx.Camera(sim_port("serial=RF1")) as cam:
        e = failure(lambda: call(cam))
        assert type(e) is qx.CameraRefusedError and isinstance(e, ValueError)
        assert (e.status, e.name, e.key, e.value, e.value_type) == (
            qx.E_INVALID_PARAM, "QX_SERIAL_E_INVALID_PARAM", key, value, value_type)
        first, hint = str(e).splitlines()
        assert first.startswith(f"{'get' if value is None else 'set'} {key} on {cam.device.port}: ")
        for words in said:
            assert words in first
        assert hint == e.hint and "key" in hint
        assert cam.get("Width", int) == 1920  # the camera goes on


@pytest.mark.parametrize(
    "call, said",
    [
        (lambda cam: cam.set("Width Height", 1), "holds a blank or a control character"),
        (lambda cam: cam.get("Width\t", int), "holds a blank or a control character"),
        (lambda cam: cam.get("", int), "the key is empty"),
        (lambda cam: cam.set("DeviceUserID", ""), "empty text"),
        (lambda cam: cam.set("DeviceUserID", "two\r\nlines"), "carriage return or a line feed"),
        (lambda cam: cam.set("DeviceUserID", "x" * 65), "at most 64 characters"),
    ],
)
def test_the_librarys_own_refusals_say_nothing_was_sent(sim_port, call, said):
    with qx.Camera(sim_port("serial=RF2")) as cam:
        e = failure(lambda: call(cam))
        assert type(e) is qx.QxSerialError and e.status == qx.E_INVALID_PARAM
        first, hint = str(e).splitlines()
        assert "refused it before sending" in first and said in first and hint
        assert cam.get("DeviceUserID") == "Camera1"  # nothing was written


@pytest.mark.parametrize("key, text, as_type", [
    ("PixelFormat", "Mono8", int),
    ("PixelFormat", "Mono8", float),
    ("PixelFormat", "Mono8", bool),
    ("DeviceUserID", "on", bool),
])
def test_text_read_as_a_number_is_refused(sim_port, key, text, as_type):
    with qx.Camera(sim_port("serial=NN1")) as cam:
        cam.set(key, text)
        with pytest.raises(qx.NotANumberError) as caught:
            cam.get(key, as_type)
        e = caught.value
        assert isinstance(e, ValueError) and (e.key, e.text, e.value_type) == (key, text, qx.ValueType(
            {int: 0, float: 1, bool: 2}[as_type]))
        first, hint = str(e).splitlines()
        assert repr(text) in first and as_type.__name__ in first and f"get({key!r})" in hint
        assert cam.get(key) == text


@pytest.mark.parametrize("key, written, as_type", [
    ("OffsetX", 0, int),
    ("Gain", 0.0, float),
    ("TriggerMode", False, bool),
    ("DeviceUserID", "-0.0", float),
    ("DeviceUserID", "0abc", int),  # the library reads the leading number
])
def test_zeros_the_camera_holds_read_as_zeros(sim_port, key, written, as_type):
    with qx.Camera(sim_port("serial=NN2")) as cam:
        cam.set(key, written)
        value = cam.get(key, as_type)
        assert value == 0 and type(value) is as_type


@pytest.mark.parametrize("make", [
    lambda: qx.CameraRefusedError(call="set Width", port="sim:x", key="Width", value=99999,
                                  value_type=qx.ValueType.INT, current="1920"),
    lambda: qx.CameraRefusedError(call="get Nope", port="sim:x", key="Nope", value_type=qx.ValueType.STRING,
                                  reason="unknown"),
    lambda: qx.NotANumberError("PixelFormat", "Mono8", qx.ValueType.INT, "sim:x"),
    lambda: qx.NoResponseError(qx.E_NO_RESPONSE, "probe sim:x", "sim:x", timeout=0.5, happened="no answer"),
])
def test_the_new_errors_survive_pickling(make):
    e = make()
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and str(back) == str(e) and vars(back) == vars(e)
