"""qxserialctrl.testing: a recorded camera replayed for the length of a test,
in-process through the real library and on a pseudo-terminal through the
real qxserial-sim."""

import json
import os
import shutil
import tempfile
import termios
import time
from pathlib import Path

import pytest

import qxserialctrl as qx
from qxserialctrl import testing

from conftest import SOURCE_DIR

EXAMPLE = SOURCE_DIR / "docs" / "profile-example.json"
WAIT_S = 10  # a generous bound that only catches a hang


def sim_program(library_file):
    """The qxserial-sim of the build that made the library, or a skip."""
    tools = Path(library_file).parent / "tools"
    named = os.environ.get(testing.SIM_PROGRAM_VARIABLE)
    for candidate in (named, tools / "qxserial-sim", tools / "qxserial-sim" / "qxserial-sim"):
        if candidate and Path(candidate).is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    pytest.skip("no qxserial-sim beside the library and none named by " + testing.SIM_PROGRAM_VARIABLE)


@pytest.fixture
def short_folder():
    """A folder whose profile path fits a sim: name as it is."""
    folder = Path(tempfile.mkdtemp(prefix="qx", dir="/tmp"))
    yield folder
    shutil.rmtree(folder)


def long_folder(tmp_path):
    """A folder whose profile path makes a sim: name too long for a port name."""
    folder = tmp_path / ("profiles-" + "x" * 40)
    folder.mkdir()
    return folder


@pytest.mark.parametrize(
    "where, kwargs",
    [
        ("short", {"timing": False}),
        ("long", {"timing": False}),
        ("short", {"time_scale": 0.01}),
        ("long", {"options": "pieces=3&serial=PY-9"}),
    ],
)
def test_replays_the_profile_in_process(library_file, tmp_path, short_folder, where, kwargs):
    folder = short_folder if where == "short" else long_folder(tmp_path)
    profile = folder / "cam.json"
    profile.write_text(EXAMPLE.read_text())
    before = os.environ.get(testing.PROFILE_DIR_VARIABLE)
    with testing.replayed_camera(profile, **kwargs) as port:
        assert port.startswith("sim:replay") and len(port) <= testing.MAX_PORT_NAME
        if where == "long" or f"profile={profile}" not in port:
            # Named relative to its folder, which the variable names meanwhile.
            assert "?profile=cam.json" in port
            assert os.environ[testing.PROFILE_DIR_VARIABLE] == str(profile.parent)
        with qx.Camera(port, baudrate=9600) as cam:
            assert cam.device.model == "ACME-2448C"
            assert cam.device.vendor == "Acme Optics"
            assert cam.device.serial_number == ("PY-9" if "options" in kwargs else "AC-0077")
            assert cam.get("Width", int) == 2448
            cam.set("Width", 1024)
            assert cam.get("Width", int) == 1024
            assert cam.read_mem(b"r TriggerMode\r") == b"r TriggerMode\r\nFailed!\r\nError TriggerMode:not licensed.\r\n"
            with pytest.raises(qx.QxSerialError):
                cam.get("TriggerMode")
    assert os.environ.get(testing.PROFILE_DIR_VARIABLE) == before


def test_refuses_what_cannot_be_a_port_name(tmp_path):
    profile = long_folder(tmp_path) / ("c" * 60 + ".json")
    profile.write_text(EXAMPLE.read_text())
    with pytest.raises(ValueError, match="longer than 63 characters"):
        with testing.replayed_camera(profile):
            pass
    with pytest.raises(FileNotFoundError):
        with testing.replayed_camera(tmp_path / "none.json"):
            pass
    with pytest.raises(ValueError, match="time_scale"):
        with testing.replayed_camera(EXAMPLE, time_scale=101):
            pass


def raw_exchange(fd, sent, ending):
    os.write(fd, sent)
    got = b""
    deadline = time.monotonic() + WAIT_S
    while not got.endswith(ending) and time.monotonic() < deadline:
        try:
            got += os.read(fd, 256)
        except BlockingIOError:
            time.sleep(0.005)
    return got


def test_replays_the_profile_on_a_pty(library_file, tmp_path):
    program = sim_program(library_file)
    with testing.replayed_camera(EXAMPLE, pty=True, timing=False, program=program) as path:
        assert path.startswith("/dev/")
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0
            attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
            attrs[4] = attrs[5] = termios.B9600
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            assert raw_exchange(fd, b"r Width\r", b".\r\n") == b"r Width\r\nOK!\r\nValue Width:2448.\r\n"
            assert raw_exchange(fd, b"w DeviceTemperature 1\r", b".\r\n") == (
                b"w DeviceTemperature 1\r\nFailed!\r\nError DeviceTemperature:read only.\r\n"
            )
        finally:
            os.close(fd)
        # The library through the OS port, on the same camera.
        with qx.Camera(path, baudrate=9600) as cam:
            assert cam.device.serial_number == "AC-0077"
    assert not os.path.exists(path)


def test_a_bad_profile_stops_the_pty_camera_with_its_message(library_file, tmp_path):
    program = sim_program(library_file)
    bad = json.loads(EXAMPLE.read_text())
    bad["keys"]["Width"]["writable"] = "yes"
    profile = tmp_path / "bad.json"
    profile.write_text(json.dumps(bad, indent=2))
    with pytest.raises(RuntimeError, match=r"bad\.json:\d+: keys\.Width\.writable: must be true or false, not a string"):
        with testing.replayed_camera(profile, pty=True, program=program):
            pass


example_port = testing.profiled_camera_fixture(EXAMPLE, timing=False)


def test_a_fixture_gives_each_test_its_camera(library_file, example_port):
    assert example_port.startswith("sim:replay")
    assert qx.probe(example_port, 9600).model == "ACME-2448C"


def open_raw(path):
    """The pty at the transcript's rate, raw."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    attrs = termios.tcgetattr(fd)
    attrs[0] = attrs[1] = attrs[3] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


TRANSCRIPT = {
    "format": "1.0",
    "rate": 115200,
    "exchanges": [
        {
            "at_ms": 0,
            "sent": "r DeviceSerialNumber\r",
            "answer": [{"after_ms": 0, "bytes": "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"}],
        }
    ],
}


@pytest.mark.parametrize(
    "sent, strict, fails",
    [
        (b"r DeviceSerialNumber\r", True, False),  # the recorded session passes
        (b"w Width 99999\r", True, True),  # a command it lacks fails the block
        (b"w Width 99999\r", False, False),  # unless strictness is turned off
    ],
)
def test_a_transcript_replay_is_strict_unless_told(library_file, tmp_path, sent, strict, fails):
    program = sim_program(library_file)
    transcript = tmp_path / "session.json"
    transcript.write_text(json.dumps(TRANSCRIPT))

    def session():
        with testing.replayed_camera(transcript=transcript, strict=strict, timing=False, program=program) as path:
            fd = open_raw(path)
            try:
                got = raw_exchange(fd, sent, b"!\r\n" if sent.startswith(b"w") else b".\r\n")
            finally:
                os.close(fd)
            if sent.startswith(b"r"):
                assert got == TRANSCRIPT["exchanges"][0]["answer"][0]["bytes"].encode()
            elif strict:
                # Refused as a camera refuses a command it does not know.
                assert got == sent + b"\nFailed!\r\n"

    if fails:
        with pytest.raises(AssertionError, match="does not have"):
            session()
    else:
        session()


def test_a_replay_needs_a_profile_or_a_transcript():
    with pytest.raises(TypeError):
        with testing.replayed_camera():
            pass
