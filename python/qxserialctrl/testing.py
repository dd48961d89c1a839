"""Test helpers: a recorded camera, replayed by the virtual camera for the
length of a test.

    from qxserialctrl.testing import replayed_camera

    def test_reads_the_width(tmp_path):
        with replayed_camera("tests/camera.json", timing=False) as port:
            with qx.Camera(port, baudrate=9600) as cam:
                assert cam.get("Width", int) == 2448

replayed_camera() gives a port name. In-process (the default) it is a
"sim:" name with profile= and a name of its own, so that no two tests share
a camera; with pty=True it starts qxserial-sim --profile on a
pseudo-terminal (POSIX) and gives the terminal's path, for code that opens
ports through another library (pySerial) or another process.

A port name has at most 63 characters. When the profile's absolute path
makes the "sim:" name longer, the helper names the profile relative to its
folder and sets QXSERIAL_SIM_PROFILE_DIR to that folder while the camera is
made (the first open of the name, inside the with block); the variable is
put back when the block ends.

profiled_camera_fixture() makes a pytest fixture of the same.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import select
import shutil
import subprocess
import time
from pathlib import Path
from typing import Iterator, Optional, Union

__all__ = ["PROFILE_DIR_VARIABLE", "MAX_PORT_NAME", "replayed_camera", "profiled_camera_fixture", "sim_program"]

PROFILE_DIR_VARIABLE = "QXSERIAL_SIM_PROFILE_DIR"
MAX_PORT_NAME = 63
SIM_PROGRAM_VARIABLE = "QXSERIAL_SIM_PROGRAM"
START_WAIT_S = 10  # how long qxserial-sim may take to print its terminal's path

_names = itertools.count()


def sim_program(program: Optional[str] = None) -> str:
    """The qxserial-sim program to run: the one given, the one
    QXSERIAL_SIM_PROGRAM names, the one a Linux wheel carries beside this
    package, or the one on PATH."""
    found = program or os.environ.get(SIM_PROGRAM_VARIABLE) or _carried_sim_program() or shutil.which("qxserial-sim")
    if not found:
        raise FileNotFoundError("qxserial-sim not found: pass program= or set " + SIM_PROGRAM_VARIABLE)
    return found


def _carried_sim_program() -> Optional[str]:
    """The qxserial-sim beside this package (where a Linux wheel puts it),
    or None."""
    carried = Path(__file__).resolve().with_name("qxserial-sim")
    return str(carried) if carried.is_file() and os.access(carried, os.X_OK) else None


def _timing_option(timing: bool, time_scale: Optional[float]) -> str:
    if not timing:
        return "timing=0"
    if time_scale is None:
        return ""
    if not 0 <= time_scale <= 100:
        raise ValueError("time_scale must be from 0 to 100")
    return "time_scale=" + format(time_scale, "f").rstrip("0").rstrip(".")


@contextlib.contextmanager
def _in_process(profile: Path, options: str) -> Iterator[str]:
    name = f"replay{os.getpid()}_{next(_names)}"

    def port(file: str) -> str:
        return f"sim:{name}?profile={file}" + (f"&{options}" if options else "")

    whole = port(str(profile))
    if len(whole) <= MAX_PORT_NAME:
        yield whole
        return
    short = port(profile.name)
    if len(short) > MAX_PORT_NAME:
        raise ValueError(f"the port name {short!r} is longer than {MAX_PORT_NAME} characters: use a shorter file name")
    saved = os.environ.get(PROFILE_DIR_VARIABLE)
    os.environ[PROFILE_DIR_VARIABLE] = str(profile.parent)
    try:
        yield short
    finally:
        if saved is None:
            os.environ.pop(PROFILE_DIR_VARIABLE, None)
        else:
            os.environ[PROFILE_DIR_VARIABLE] = saved


def _read_line(stream, deadline: float) -> str:
    """One line of the program's output; "" when none comes by deadline."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode("ascii", "replace").rstrip("\n")


@contextlib.contextmanager
def _on_pty(
    profile: Optional[Path],
    timing: bool,
    time_scale: Optional[float],
    args,
    program: Optional[str],
    transcript: Optional[Path] = None,
    strict: bool = True,
) -> Iterator[str]:
    command = [sim_program(program)]
    if profile is not None:
        command += ["--profile", str(profile)]
    if transcript is not None:
        command += ["--transcript", str(transcript)]
        if strict:
            command.append("--strict")
    if not timing:
        command.append("--no-timing")
    elif time_scale is not None:
        command += ["--time-scale", format(time_scale, "f")]
    command += list(args)
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        path = _read_line(proc.stdout, time.monotonic() + START_WAIT_S)
        if not path.startswith("/dev/"):
            proc.stdin.close()
            proc.wait(START_WAIT_S)
            raise RuntimeError(f"qxserial-sim did not start: {proc.stderr.read().decode(errors='replace').strip()}")
        yield path
    finally:
        if proc.poll() is None:
            proc.stdin.close()  # the end of its input ends it
            try:
                proc.wait(START_WAIT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        err = proc.stderr.read().decode(errors="replace")
        for stream in (proc.stdout, proc.stderr):
            stream.close()
    # A strict replay that heard commands its transcript does not have fails
    # the block: what passes on the replay must not fail on the camera.
    if transcript is not None and strict and proc.returncode not in (0, None):
        raise AssertionError("the replay heard commands its transcript does not have:\n" + err.strip())


@contextlib.contextmanager
def replayed_camera(
    profile: Optional[Union[str, os.PathLike]] = None,
    *,
    transcript: Optional[Union[str, os.PathLike]] = None,
    strict: bool = True,
    pty: bool = False,
    timing: bool = True,
    time_scale: Optional[float] = None,
    options: str = "",
    args=(),
    program: Optional[str] = None,
) -> Iterator[str]:
    """A virtual camera replaying the profile file while the block runs; its
    port name.

    timing=False answers at once; time_scale multiplies the recorded timing.
    In-process, options are further "sim:" options ("pieces=3&serial=SN");
    on a pty (pty=True) args are further qxserial-sim arguments and program
    the qxserial-sim to run. With transcript=, the recorded session is
    replayed (on a pty: a "sim:" name takes no transcript) with --strict
    unless strict=False: a command the transcript does not have is refused
    as a camera refuses an unknown command, and the block then fails with
    AssertionError listing those commands.
    """
    if profile is None and transcript is None:
        raise TypeError("replayed_camera() needs a profile or a transcript")
    tpath = None
    if transcript is not None:
        tpath = Path(transcript).resolve()
        if not tpath.is_file():
            raise FileNotFoundError(f"no transcript {tpath}")
        pty = True
    path = Path(profile).resolve() if profile is not None else None
    if path is not None and not path.is_file():
        raise FileNotFoundError(f"no profile {path}")
    if pty:
        with _on_pty(path, timing, time_scale, args, program, tpath, strict) as port:
            yield port
        return
    extra = "&".join(o for o in (_timing_option(timing, time_scale), options) if o)
    with _in_process(path, extra) as port:
        yield port


def profiled_camera_fixture(profile: Union[str, os.PathLike], **kwargs):
    """A pytest fixture that gives each test a replayed camera's port name:

    camera_port = profiled_camera_fixture("tests/camera.json", timing=False)
    """
    import pytest

    @pytest.fixture
    def fixture() -> Iterator[str]:
        with replayed_camera(profile, **kwargs) as port:
            yield port

    return fixture
