#!/usr/bin/env python3
"""qxserial.exe under Wine, run as a field engineer runs it on Windows.

    cli_win32.py QXSERIAL_EXE [COM_PORT [LINKED_PORT]]

Runs every command against the in-process virtual camera (sim:), and with
COM_PORT (a COM port that Wine maps to a camera, as scripts/test-windows
maps COM5 to a qxserial-sim pseudo-terminal) probe, get, --baud auto and
list on it, list from the serial-port registry key with entries changed here (Wine
does not keep another program out of an open serial port, so the busy state
is not tested). With LINKED_PORT (a port Wine opens through a link in the
prefix's dosdevices folder only, which neither the registry key nor
QueryDosDevice knows), list names it beside COM_PORT. JSON output is read
with Python's json module. WINEPREFIX and the other Wine variables come
from the caller. Exit status 0 when every check passed.
"""
import json
import os
import signal
import subprocess
import sys
import time

EXE = sys.argv[1]
COM = sys.argv[2] if len(sys.argv) > 2 else None
LINKED = sys.argv[3] if len(sys.argv) > 3 else None
WAIT = 120  # seconds before a run counts as hung

failures = []
checks = 0


def check(ok, what, detail=""):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print(f"cli_win32: FAILED: {what}\n{detail}", flush=True)


def run(*args, env=None):
    full = dict(os.environ)
    if env:
        full.update(env)
    started = time.monotonic()
    p = subprocess.run(["wine", EXE, *args], capture_output=True, timeout=WAIT, env=full)
    if os.environ.get("QX_CLI_WIN32_TIMES"):
        print(f"  {time.monotonic() - started:5.1f} s  {' '.join(args)}", flush=True)
    # Text mode of the Windows C runtime writes CR LF line ends.
    out = p.stdout.decode("utf-8", "surrogateescape").replace("\r\n", "\n")
    err = p.stderr.decode("utf-8", "surrogateescape").replace("\r\n", "\n")
    return p.returncode, out, err


def run_json(*args, **kw):
    rc, out, err = run("--json", *args, **kw)
    try:
        doc = json.loads(out)
    except ValueError as e:
        check(False, f"{' '.join(args)}: the output is one JSON object", f"{e}\nstdout: {out!r}\nstderr: {err!r}")
        doc = {}
    return rc, doc, err


def reg(*args):
    subprocess.run(["wine", "reg", *args], capture_output=True, timeout=WAIT, check=True)


# One Windows session for every run: a command prompt that waits on its
# input keeps the Wine server and Wine's services up, which otherwise start
# anew for each run (seconds each), and keeps the registry's volatile
# HARDWARE key, where the serial-port entries live, from one run to the next.
session = subprocess.Popen(["wine", "cmd", "/k"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
# Once a first program has run, the services are up; they keep the output
# they were started with, which must not be a pipe that a run here reads to
# its end.
subprocess.run(["wine", "cmd", "/c", "exit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)

SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"

# ---- The virtual camera.
rc, doc, _ = run_json("probe", "sim:win")
check(rc == 0 and doc.get("ok") is True, "probe sim:win succeeds", doc)
check(doc.get("device", {}).get("DeviceSerialNumber") == "QX0001", "probe reports the serial number", doc)

# Each type as JSON gives it: int, float, bool and string values.
# (A float with no fraction is written as a JSON integer: 10000.)
for key, typ, want in [("Width", "int", (int,)), ("ExposureTime", "float", (int, float)),
                       ("TriggerMode", "bool", (bool,)), ("PixelFormat", "string", (str,))]:
    rc, doc, _ = run_json("get", "sim:win", key, "--type", typ)
    check(rc == 0 and doc.get("type") == typ and type(doc.get("value")) in want, f"get {key} as {typ}", doc)
for key, typ, text, want in [("Width", "int", "1280", 1280), ("ExposureTime", "float", "2500.5", 2500.5),
                             ("TriggerMode", "bool", "on", True), ("DeviceUserID", "string", "line-3", "line-3")]:
    rc, doc, _ = run_json("set", "sim:win", key, text, "--type", typ)
    check(rc == 0 and doc.get("value") == want, f"set {key} {text} as {typ}", doc)

rc, doc, _ = run_json("set", "sim:win", "Width", "wide", "--type", "int")
check(rc == 2 and doc.get("ok") is False, "a value that is no int is a usage error (exit 2)", doc)
rc, doc, _ = run_json("get", "sim:win", "NoSuchKey")
check(rc == 1 and doc.get("ok") is False and doc.get("error", {}).get("name", "").startswith("QX_SERIAL_E_"),
      "an unknown key fails with the library's status name", doc)

rc, doc, _ = run_json("raw", "sim:win", r"w Width 1280\r", "--write")
check(rc == 0 and doc.get("answer", "").endswith("OK!\r\n"), "raw --write gets the camera's OK!", doc)

# The debug lines of the DLL reach standard error.
rc, out, err = run("--trace", "probe", "sim:trace")
check(rc == 0 and "[QX_SERIAL_EnumDevice]EnumPort strPortName(sim:trace)" in err, "--trace shows the DLL's lines",
      err)

# scan --json: one object per camera as it is found, then the summary.
rc, out, err = run("--json", "scan", "sim:a", "sim:b?serial=SECOND", "COM250")
try:
    docs = [json.loads(line) for line in out.splitlines() if line]
except ValueError as e:
    docs = []
    check(False, "scan: every line of the output is one JSON object", f"{e}\nstdout: {out!r}\nstderr: {err!r}")
doc = docs[-1] if docs else {}
serials = sorted(c.get("device", {}).get("DeviceSerialNumber") for c in doc.get("cameras", []))
streamed = sorted(d.get("device", {}).get("DeviceSerialNumber") for d in docs[:-1] if d.get("event") == "camera")
check(rc == 0 and serials == ["QX0001", "SECOND"] and streamed == serials and len(docs) == 3,
      "scan streams the cameras on both ports, then the summary", out)
ports = {p.get("port"): p for p in doc.get("ports", [])}
check(ports.get("COM250", {}).get("found") is False and ports["COM250"].get("port_error", {}).get("code") == 2,
      "scan names a missing COM port with its error", doc)

rc, doc, _ = run_json("baud", "sim:win", "57600")
check(rc == 0 and doc.get("ok") is True, "baud switches the virtual camera", doc)

rc, doc, _ = run_json("demo")
check(rc == 0 and doc.get("ok") is True, "demo runs to the loss notification", doc)

rc, doc, _ = run_json("probe", "tcp://127.0.0.1:1")
check(rc == 1 and "127.0.0.1:1" in json.dumps(doc), "a network port that refuses is explained", doc)

# The baud switch of the in-process camera names Windows' way to another
# rate (the name's baud= option), not the POSIX-only qxserial-sim.
rc, doc, _ = run_json("baud", "sim:winnote", "9600")
note = doc.get("note", "")
check(rc == 0 and "sim:NAME?baud=" in note and "qxserial-sim" not in note, "baud's note names the sim: option",
      doc)

# get warns when the camera's text is no number of the asked type.
rc, doc, _ = run_json("get", "sim:win", "PixelFormat", "--type", "int")
check(rc == 0 and doc.get("value") == 0 and doc.get("text") == "Mono8" and
      "is not a 32-bit decimal integer" in doc.get("warning", ""), "get warns on text read as int", doc)
rc, out, err = run("get", "sim:win", "PixelFormat", "--type", "int")
check(rc == 0 and out == "PixelFormat = 0\n" and "qxserial get: warning: " in err, "get's warning in text", (out, err))
rc, doc, _ = run_json("get", "sim:win", "Width", "--type", "int")
check(rc == 0 and "warning" not in doc, "no warning for a number", doc)

# raw without a whole answer fails.
rc, doc, _ = run_json("raw", "sim:win", r"w Width 640\r")
check(rc == 1 and doc.get("ok") is False and doc.get("complete") is False, "raw without a whole answer exits 1", doc)

# A malformed network name is told as such, not as a missing port.
for name in ("tcp://127.0.0.1", "tcp://[::1:4000", "rfc2217://h:99999"):
    rc, out, err = run("probe", name)
    check(rc == 1 and "is not a well-formed network port name" in err and "does not exist" not in err,
          f"probe {name} says the name is malformed", err)

# A name holding CR, LF and ESC prints as escapes.
rc, out, err = run("probe", "sim:x\r\n\x1b[2Jy")
check(rc == 0 and "sim:x\\r\\n\\x1B[2Jy" in out and "\x1b" not in out + err and "\r" not in out.replace("\r\n", ""),
      "a crafted name prints as escapes", out)

# watch: the loss, then Ctrl-C (Wine turns SIGINT into CTRL_C_EVENT).
watch = subprocess.Popen(["wine", EXE, "--json", "watch", "sim:w?unplug_after_ms=1000"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
events = []
deadline = time.monotonic() + WAIT
while time.monotonic() < deadline:
    line = watch.stdout.readline()
    if not line:
        break
    events.append(json.loads(line))
    if events[-1].get("event") == "reopen_failed":
        watch.send_signal(signal.SIGINT)
try:
    watch.wait(timeout=WAIT)
except subprocess.TimeoutExpired:
    watch.kill()
names = [e.get("event") for e in events]
check("lost" in names and names[-1:] == ["stopped"] and events[-1].get("signal") == "CTRL_C_EVENT",
      "watch reports the loss and stops on Ctrl-C", events)
check(watch.returncode == 0, "watch ends with status 0 after Ctrl-C", watch.returncode)

# ---- Each command's help: the options it takes and no other, the ports of
# Windows where it takes a port, and every option of the virtual camera.
HELP_ROWS = [
    # command, the options of some commands that it takes, the ports it explains
    ("list", [], None),
    ("scan", [], "any"),
    ("probe", ["--baud"], "any"),
    ("get", ["--type", "--baud"], "any"),
    ("set", ["--type", "--baud"], "any"),
    ("raw", ["--write", "--baud"], "any"),
    ("baud", ["--baud"], "any"),
    ("watch", ["--baud"], "any"),
    ("demo", ["--baud"], "sim"),
]
SIM_OPTIONS = ["serial=SN", "baud=N", "latency_ms=N", "pieces=N", "silent=0|1", "pace=0|1", "pause_ms=N",
               "trickle_ms=N", "unplug_after_ms=N"]
for command, options, ports in HELP_ROWS:
    rc, out, err = run(command, "--help")
    check(rc == 0 and err == "" and out.startswith(f"Usage: qxserial {command}"), f"{command} --help", (rc, out, err))
    for option in ("--baud", "--type", "--write"):
        check((option in out) == (option in options), f"{command} --help names {option} only if it takes it", out)
    check(("PORT" in out) == (ports is not None), f"{command} --help explains PORT only if it takes one", out)
    check(("COM port (COM5" in out) == (ports == "any"), f"{command} --help names the COM ports where it takes any",
          out)
    missing = [o for o in SIM_OPTIONS if o not in out]
    check(missing == [] if ports else len(missing) == len(SIM_OPTIONS),
          f"{command} --help names the sim: options only if it takes a port", missing)
rc, out, _ = run("list", "--help")
check("SERIALCOMM" in out, "list --help says where Windows lists its ports", out)

# ---- The COM port, and list from the registry.
if COM:
    rc, doc, _ = run_json("probe", COM)
    check(rc == 0 and doc.get("device", {}).get("DeviceModelName"), f"probe {COM}", doc)
    rc, doc, _ = run_json("probe", "\\\\.\\" + COM)
    check(rc == 0, f"probe \\\\.\\{COM}", doc)
    rc, doc, _ = run_json("get", COM, "Width", "--type", "int")
    check(rc == 0 and isinstance(doc.get("value"), int), f"get Width on {COM}", doc)
    rc, doc, _ = run_json("probe", COM, "--baud", "auto")
    check(rc == 0 and doc.get("baud") == 115200, f"--baud auto on {COM}", doc)

    # A port mapped through a dosdevices link only is listed as well, by its
    # COM name, in the JSON and in the text.
    if LINKED:
        rc, doc, _ = run_json("list")
        by_path = {p.get("path"): p for p in doc.get("ports", [])}
        for port in (COM, LINKED):
            check(rc == 0 and by_path.get(port, {}).get("state") == "usable", f"list shows {port}", doc)
        rc, out, _ = run("list")
        check(rc == 0 and LINKED in out.splitlines(), f"list's text names {LINKED}", out)

    # list reads the ports from the registry key: with Wine's own entry for
    # the port replaced by one made here, the port is listed under the new
    # entry's device name; an entry without a device behind it is not listed.
    own = [line.split(None, 2) for line in
           subprocess.run(["wine", "reg", "query", SERIALCOMM], capture_output=True, timeout=WAIT).stdout.decode(
               errors="replace").splitlines() if line.strip().endswith(" " + COM)]
    for name, _, _ in own:
        reg("delete", SERIALCOMM, "/v", name, "/f")
    rc, doc, _ = run_json("list")
    check(rc == 0 and COM not in [p.get("path") for p in doc.get("ports", [])],
          f"list leaves out {COM} while no registry entry names it", doc)
    reg("add", SERIALCOMM, "/v", r"\Device\QxTest0", "/t", "REG_SZ", "/d", COM, "/f")
    reg("add", SERIALCOMM, "/v", r"\Device\QxTest1", "/t", "REG_SZ", "/d", "COM77", "/f")
    rc, doc, _ = run_json("list")
    by_path = {p.get("path"): p for p in doc.get("ports", [])}
    check(rc == 0 and by_path.get(COM, {}).get("name") == r"\Device\QxTest0" and
          by_path[COM].get("state") == "usable", f"list shows {COM} from the registry", doc)
    check("COM77" not in by_path and "COM77" not in json.dumps(doc.get("refused")),
          "list leaves out a registry entry without a port", doc)
    rc, out, _ = run("list")
    check(rc == 0 and any(line == COM for line in out.splitlines()), f"list's text names {COM}", out)
    reg("delete", SERIALCOMM, "/v", r"\Device\QxTest0", "/f")
    reg("delete", SERIALCOMM, "/v", r"\Device\QxTest1", "/f")
    for name, _, _ in own:
        reg("add", SERIALCOMM, "/v", name, "/t", "REG_SZ", "/d", COM, "/f")

session.stdin.close()
try:
    session.wait(timeout=WAIT)
except subprocess.TimeoutExpired:
    session.kill()

print(f"cli_win32: {checks - len(failures)} of {checks} checks passed", flush=True)
sys.exit(1 if failures else 0)
