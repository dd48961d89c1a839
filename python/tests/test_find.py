"""list_ports(), scan(), check_port() and the status texts over the
companion library QxSerialFind (QXSERIALCTRL_FIND_LIBRARY), on real
pseudo-terminals, a fake /dev and sysfs tree and the in-process camera."""

import errno
import os
import time

import pytest

import qxserialctrl as qx
from qxserialctrl import _errors, _find

from test_qxserialctrl import header_status_table

WAIT_S = 30  # a generous bound that only catches a hang


@pytest.fixture
def ptys():
    """Pseudo-terminals with nothing behind them: their slaves' paths."""
    opened = []

    def make():
        try:
            master, slave = os.openpty()
        except OSError as e:
            pytest.skip(f"no pseudo-terminal to be had: {e}")
        opened.extend((master, slave))
        return os.ttyname(slave)

    yield make
    for fd in opened:
        os.close(fd)


def test_status_texts_come_from_the_companion_and_match_the_header(find_library):
    rows = _find.status_table()
    assert rows == header_status_table()
    assert _errors.status_rows() == rows
    e = qx.QxSerialError(qx.E_NO_RESPONSE)
    assert (e.name, e.meaning) == rows[qx.E_NO_RESPONSE]


def test_list_ports_reads_the_tree_it_is_given(find_library, ptys, tmp_path):
    dev, sys_dir = tmp_path / "dev", tmp_path / "sys"
    (dev / "serial" / "by-id").mkdir(parents=True)
    usb0, s3 = ptys(), ptys()
    (dev / "ttyUSB0").symlink_to(usb0)
    (dev / "ttyS3").symlink_to(s3)
    (dev / "ttyUSB1").write_text("")  # no terminal: not listed
    by_id = dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_PY0001-if00-port0"
    by_id.symlink_to("../../ttyUSB0")
    # sysfs of a USB serial adapter: the device with its identity, its
    # interface, the port under it bound to ftdi_sio.
    usb = sys_dir / "devices" / "usb1" / "1-4"
    intf = usb / "1-4:1.0"
    port = intf / "ttyUSB0"
    (port / "tty" / "ttyUSB0").mkdir(parents=True)
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "PY0001"),
                        ("manufacturer", "FTDI"), ("product", "FT232R USB UART")):
        (usb / name).write_text(value + "\n")
    (intf / "bInterfaceNumber").write_text("00\n")
    (sys_dir / "bus" / "usb-serial" / "drivers" / "ftdi_sio").mkdir(parents=True)
    (port / "driver").symlink_to(sys_dir / "bus" / "usb-serial" / "drivers" / "ftdi_sio")
    (port / "subsystem").symlink_to(sys_dir / "bus" / "usb-serial")
    (sys_dir / "class" / "tty").mkdir(parents=True)
    (sys_dir / "class" / "tty" / "ttyUSB0").symlink_to(port / "tty" / "ttyUSB0")
    (port / "tty" / "ttyUSB0" / "device").symlink_to("../..")
    (port / "latency_timer").write_text("16\n")

    ports = qx.list_ports(str(dev), str(sys_dir))
    assert [p.path for p in ports] == [str(dev / "ttyS3"), str(dev / "ttyUSB0")]
    s, u = ports
    assert (s.name, s.state, s.error, s.usable, s.usb, s.by_id, s.latency_timer_ms) == (
        "ttyS3", "usable", 0, True, None, [], None)
    assert (u.bus, u.driver, u.by_id, u.by_path, u.latency_timer_ms) == (
        "usb-serial", "ftdi_sio", [str(by_id)], [], 16)
    assert u.usb == qx.UsbInfo(vid="0403", pid="6001", serial_number="PY0001", manufacturer="FTDI",
                               product="FT232R USB UART", interface="00", interface_name="", usb_path="1-4")


def test_list_ports_tells_a_busy_port(find_library, tmp_path):
    import fcntl

    master, slave = os.openpty()
    try:
        (tmp_path / "ttyACM0").symlink_to(os.ttyname(slave))
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        (busy,) = qx.list_ports(str(tmp_path), str(tmp_path))
        assert (busy.state, busy.error, busy.usable) == ("busy", errno.EWOULDBLOCK, False)
    finally:
        os.close(slave)
        os.close(master)


@pytest.mark.parametrize(
    "port, kind, number",
    [
        ("/dev/qx-no-such-port", "missing", errno.ENOENT),
        ("/dev/null", "not_serial", errno.ENOTTY),
        ("tcp://127.0.0.1:1", "unreachable", errno.ECONNREFUSED),
        ("sim:py_check", "usable", 0),
    ],
)
def test_check_port_tells_names_apart(find_library, port, kind, number):
    assert qx.check_port(port) == (kind, number)


def test_scan_yields_each_camera_as_it_is_found(find_library, ptys, sim_port):
    silent = [ptys() for _ in range(3)]
    camera = sim_port("serial=PYSCAN1")
    # A virtual camera is asked through the main library's open, whose read
    # budget (about 6.8 s) each rate it keeps silent at costs: one here.
    slow = sim_port("serial=PYSCAN2&baud=57600")
    missing = "/dev/qx-no-such-port"
    start = time.monotonic()
    seen = []
    for result in qx.scan(silent + [camera, slow, missing], include_empty=True):
        seen.append((result, time.monotonic() - start))
    assert time.monotonic() - start < WAIT_S
    by_port = {r.port: r for r, _ in seen}
    assert sorted(by_port) == sorted(silent + [camera, slow, missing])
    assert (by_port[camera].found, by_port[camera].baudrate, by_port[camera].device.serial_number) == (
        True, 115200, "PYSCAN1")
    assert (by_port[slow].baudrate, by_port[slow].device.serial_number) == (57600, "PYSCAN2")
    assert by_port[missing].status == errno.ENOENT and not by_port[missing].found
    for port in silent:
        assert by_port[port].status == qx.E_NO_RESPONSE and by_port[port].device is None
    # The camera at the first rate comes before any silent port, which is
    # asked at all five.
    order = [r.port for r, _ in seen]
    assert order.index(camera) < min(order.index(p) for p in silent)


def test_a_scans_statuses_have_names(find_library, ptys):
    import pickle

    missing, silent = "/dev/qx-no-such-port", ptys()
    by_port = {r.port: r for r in qx.scan([missing, silent], rates=[115200], include_empty=True)}
    quiet = by_port[silent].status
    # The number it always was, with its name.
    assert (quiet, int(quiet), str(quiet), f"{quiet}") == (qx.E_NO_RESPONSE, 2147483655, "2147483655", "2147483655")
    assert (quiet.name, quiet.meaning, quiet.is_port_error) == (
        "QX_SERIAL_E_NO_RESPONSE", _errors.status_rows()[qx.E_NO_RESPONSE][1], False)
    assert "QX_SERIAL_E_NO_RESPONSE" in repr(by_port[silent])
    gone = by_port[missing].status
    assert (gone, gone.name, gone.is_port_error) == (errno.ENOENT, qx.status_name(errno.ENOENT), True)
    back = pickle.loads(pickle.dumps(quiet))
    assert type(back) is qx.Status and back == quiet


def test_scan_without_empty_ports_yields_cameras_only(find_library, ptys, sim_port):
    camera = sim_port("serial=PYSCAN3")
    results = list(qx.scan([ptys(), camera]))
    assert [(r.port, r.device.serial_number) for r in results] == [(camera, "PYSCAN3")]


def test_closing_the_generator_stops_the_scan(find_library, sim_port):
    cameras = [sim_port(f"serial=PYSTOP{i}") for i in range(3)]
    gen = qx.scan(cameras)
    first = next(gen)
    assert first.found
    gen.close()  # returns once the scan has ended: no thread is left running it
    import threading

    assert not [t for t in threading.enumerate() if t.name == "qxserialctrl-scan"]


def test_scan_refuses_bad_rates(find_library):
    for rates in ([0], [-9600], [2**31], [True]):
        with pytest.raises(ValueError):
            list(qx.scan(["sim:py_rates"], rates=rates))
    assert list(qx.scan([])) == []


def test_probe_says_why_through_the_companion(find_library, library_file, tmp_path):
    # A folder is no serial port: told as such, with ENOTTY.
    with pytest.raises(qx.NotASerialPortError) as caught:
        qx.probe(str(tmp_path))
    assert caught.value.status == qx.E_NO_RESOURCE and caught.value.errno == errno.ENOTTY
