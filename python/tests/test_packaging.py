"""The package as users install it: the in-tree build backend, the wheels it
writes, the library headers it reads for the platform tag, and installs into
fresh virtual environments without network and without system packages."""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import PACKAGE_TREE, SOURCE_DIR, WAIT_S, clean_environment, interpreters

sys.path.insert(0, str(PACKAGE_TREE / "_build_backend"))
import qxserialctrl_build as backend  # noqa: E402
from qxserialctrl_build import binaries, native, pyproject  # noqa: E402

WHEEL_DIR = os.environ.get("QX_WHEEL_DIR")  # the stage's scripts/wheels output
# The release's version, which the package and its files carry.
PROJECT_VERSION = re.search(
    r"^project\(QxSerialCtrl VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text(), re.M
).group(1)


def run(cmd, **kw):
    kw.setdefault("env", clean_environment())
    out = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=WAIT_S, **kw)
    return out


def check(cmd, **kw):
    out = run(cmd, **kw)
    assert out.returncode == 0, f"{cmd}\n{out.stdout}\n{out.stderr}"
    return out.stdout


# ---------------------------------------------------------------- pyproject.toml without tomllib


def test_the_toml_reader_reads_pyproject_as_tomllib_does():
    tomllib = pytest.importorskip("tomllib")
    text = (PACKAGE_TREE / "pyproject.toml").read_text()
    assert pyproject.loads(text) == tomllib.loads(text)


@pytest.mark.parametrize(
    "text, expected",
    [
        ('a = "x"\n', {"a": "x"}),
        ("a = 'C:\\path'\n", {"a": "C:\\path"}),
        ('a = "tab\\tq\\"\\u00e9"\n', {"a": 'tab\tq"\u00e9'}),
        ("[t]\nb = [\n  'x', # note\n  \"y\",\n]\n", {"t": {"b": ["x", "y"]}}),
        ('[a.b]\n"c d" = {text = "MIT", n = 3}\n', {"a": {"b": {"c d": {"text": "MIT", "n": 3}}}}),
        ("x.y = true\nz = -1_000\n", {"x": {"y": True}, "z": -1000}),
        ("a = []\nb = {}\n", {"a": [], "b": {}}),
    ],
)
def test_toml_reader_cases(text, expected):
    assert pyproject.loads(text) == expected
    tomllib = pytest.importorskip("tomllib")
    assert tomllib.loads(text) == expected


@pytest.mark.parametrize(
    "text",
    ['a = "x"\na = "y"\n', "[t]\n[t]\n", 'a = "unterminated\n', "a = 1.5\n", 'a = """x"""\n', "[[t]]\n",
     'a = "x" b\n', "a = 2024-01-01\n"],
)
def test_toml_reader_refuses_what_it_does_not_know(text):
    with pytest.raises(ValueError):
        pyproject.loads(text)


# ---------------------------------------------------------------- library headers


def objdump_view(path, objdump="objdump"):
    """What binutils say about a library: needed names, the GLIBC versions
    of its undefined symbols, its defined dynamic symbols."""
    if not shutil.which(objdump):
        pytest.skip(f"{objdump} is not installed")
    private = subprocess.run([objdump, "-p", str(path)], capture_output=True, text=True, check=True).stdout
    if re.search(r"file format pe", subprocess.run([objdump, "-f", str(path)], capture_output=True,
                                                  text=True).stdout):
        needed = re.findall(r"DLL Name: (\S+)", private)
        exports = set(re.findall(r"^\s*\[\s*\d+\]\s+(?:\+base\[\s*\d+\]\s+\w+\s+)?(\w+)$", private, re.M))
        return needed, None, exports
    needed = re.findall(r"NEEDED\s+(\S+)", private)
    dyn = subprocess.run([objdump, "-T", str(path)], capture_output=True, text=True, check=True).stdout
    versions = set()
    exports = set()
    for line in dyn.splitlines():
        m = re.search(r"\s(\*UND\*|\.\w+)\s+[0-9a-f]+\s+(?:\(?([\w.@]+)\)?\s+)?(\S+)$", line)
        if not m:
            continue
        if m.group(1) == "*UND*":
            if m.group(2) and re.fullmatch(r"GLIBC_\d+\.\d+(\.\d+)?", m.group(2)):
                versions.add(m.group(2))
        elif " g " in line or " w " in line[:30]:
            exports.add(m.group(3))
    floor = max((tuple(int(x) for x in v[6:].split(".")[:2]) for v in versions), default=None)
    return needed, floor, exports


def system_libraries():
    libs = []
    for name in ("libstdc++.so.6", "libm.so.6", "libz.so.1"):
        for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64"):
            if os.path.exists(os.path.join(d, name)):
                libs.append(os.path.join(d, name))
                break
    return libs


def objdump_runpath(path):
    private = subprocess.run(["objdump", "-p", str(path)], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*RUNPATH\s+(\S*)$", private, re.M) or re.search(r"^\s*RPATH\s+(\S*)$", private, re.M)
    return m.group(1).split(":") if m else []


def test_elf_headers_read_as_binutils_read_them(library_file):
    companion = os.environ.get("QXSERIALCTRL_FIND_LIBRARY")
    for path in [library_file] + ([companion] if companion else []) + system_libraries():
        lib = binaries.inspect(path)
        needed, floor, exports = objdump_view(path)
        assert lib.needed == needed, path
        assert lib.glibc_floor() == floor, path
        assert lib.runpath == objdump_runpath(path), path
        if "QxSerialCtrl" in path:
            assert {e for e in exports if e.startswith("QX_")} == {e for e in lib.exports if e.startswith("QX_")}
            assert len([e for e in lib.exports if e.startswith("QX_SERIAL_")]) == 11


def mingw_dll(tmp_path, triplet, source, name, cxx=False, extra=()):
    """A real DLL made by the mingw cross compiler (skips without it)."""
    compiler = f"{triplet}-{'g++' if cxx else 'gcc'}"
    if not shutil.which(compiler):
        pytest.skip(f"{compiler} is not installed")
    src = tmp_path / (name + (".cpp" if cxx else ".c"))
    src.write_text(source)
    out = tmp_path / f"{name}.dll"
    subprocess.run([compiler, "-shared", "-O1", "-o", str(out), str(src), *extra], check=True, timeout=WAIT_S)
    return out


CALLED = re.findall(r'_declare\("(\w+)"', (PACKAGE_TREE / "qxserialctrl" / "_native.py").read_text())
FIND_CALLED = re.findall(r'_declare\(\s*"(\w+)"', (PACKAGE_TREE / "qxserialctrl" / "_find.py").read_text())
EXPORTS = "\n".join(f"__declspec(dllexport) unsigned {n}(void) {{ return 0; }}" for n in CALLED)
C_EXPORTS = EXPORTS + "\n#include <winsock2.h>\n__declspec(dllexport) int uses_sockets(void) { return WSAGetLastError(); }\n"
# Every function the package calls, and a use of the C++ runtime.
CXX_RUNTIME = ('#include <string>\nextern "C" {\n' + EXPORTS + "\n}\n"
               'extern "C" __declspec(dllexport) unsigned long f(const char* s) { return std::string(s).size(); }\n')


@pytest.mark.parametrize(
    "triplet, machine",
    [("i686-w64-mingw32", "win32"), ("x86_64-w64-mingw32", "win_amd64")],
)
def test_pe_headers_read_as_binutils_read_them(tmp_path, triplet, machine):
    dll = mingw_dll(tmp_path, triplet, C_EXPORTS, "QxSerialCtrl", extra=["-lws2_32"])
    lib = binaries.inspect(str(dll))
    needed, _, exports = objdump_view(dll, f"{triplet}-objdump")
    assert (lib.format, lib.machine) == ("pe", machine)
    assert lib.needed == needed
    assert lib.exports == exports and "QX_SERIAL_EnumDevice" in lib.exports
    assert binaries.platform_tag(lib) == machine
    # A wheel carries it as the package looks for it, tagged for its machine.
    name = backend.library_wheel(str(tmp_path), str(dll))
    assert name.endswith(f"-py3-none-{machine}.whl")
    with zipfile.ZipFile(tmp_path / name) as z:
        assert z.read("qxserialctrl/QxSerialCtrl.dll") == dll.read_bytes()
        assert "Root-Is-Purelib: false" in z.read(f"qxserialctrl-{PROJECT_VERSION}.dist-info/WHEEL").decode()


@pytest.mark.parametrize(
    "triplet, source, cxx, refusal",
    [
        # A C++ DLL linked against the mingw runtime DLLs would not load on Windows.
        ("x86_64-w64-mingw32", CXX_RUNTIME, True, "libstdc++-6.dll"),
        ("i686-w64-mingw32", CXX_RUNTIME, True, "libstdc++-6.dll"),
        # A DLL that lacks the functions the package calls.
        ("x86_64-w64-mingw32", "__declspec(dllexport) int other(void) { return 1; }\n", False, "does not export"),
    ],
)
def test_unfit_dlls_are_refused(tmp_path, triplet, source, cxx, refusal):
    dll = mingw_dll(tmp_path, triplet, source, "QxSerialCtrl", cxx=cxx)
    with pytest.raises(binaries.UnfitLibrary, match=re.escape(refusal)):
        backend.library_wheel(str(tmp_path), str(dll))
    assert not list(tmp_path.glob("*.whl"))


@pytest.mark.parametrize(
    "needed, versions, tag",
    [
        (["libc.so.6"], {"libc.so.6": {"GLIBC_2.2.5", "GLIBC_2.34"}}, "manylinux_2_34_x86_64"),
        (["libc.so.6", "libm.so.6"], {"libc.so.6": {"GLIBC_2.17"}, "libm.so.6": {"GLIBC_2.29"}}, "manylinux_2_29_x86_64"),
        (["libstdc++.so.6", "libc.so.6"], {"libc.so.6": {"GLIBC_2.17"}}, "linux_x86_64"),
        (["libc.so.6"], {}, "linux_x86_64"),
    ],
)
def test_linux_tags(needed, versions, tag):
    lib = binaries.LibraryFile("elf", "x86_64", "libQxSerialCtrl.so.1", needed, versions, set())
    assert binaries.platform_tag(lib) == tag


def elf(soname, needed, floor, runpath=()):
    return binaries.LibraryFile("elf", "x86_64", soname, needed, {"libc.so.6": {floor}} if floor else {}, set(),
                                list(runpath))


MAIN_ELF = ("libQxSerialCtrl.so.1", elf("libQxSerialCtrl.so.1", ["libc.so.6"], "GLIBC_2.34"))


@pytest.mark.parametrize(
    "files, tag",
    [
        # The companion's need of the main library is met by the wheel; the
        # higher glibc floor of the two is the wheel's.
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.1", "libc.so.6"],
                                                 "GLIBC_2.17"))], "manylinux_2_34_x86_64"),
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.1", "libc.so.6"],
                                                 "GLIBC_2.36", ["$ORIGIN"]))], "manylinux_2_36_x86_64"),
        # A companion that needs the C++ runtime earns no manylinux tag, and
        # neither does the wheel.
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.1", "libstdc++.so.6",
                                                                          "libc.so.6"], "GLIBC_2.17"))],
         "linux_x86_64"),
        # A need met by no file the wheel carries.
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.2", "libc.so.6"],
                                                 "GLIBC_2.17"))], "linux_x86_64"),
        ([MAIN_ELF], "manylinux_2_34_x86_64"),
        ([("QxSerialCtrl.dll", binaries.LibraryFile("pe", "win32", "QxSerialCtrl.dll", ["KERNEL32.dll"])),
          ("QxSerialFind.dll", binaries.LibraryFile("pe", "win32", "QxSerialFind.dll",
                                                    ["QxSerialCtrl.dll", "SETUPAPI.dll", "KERNEL32.dll"]))], "win32"),
    ],
)
def test_wheel_tags_are_earned_by_every_file(files, tag):
    assert binaries.wheel_tag(files) == tag


@pytest.mark.parametrize(
    "files, refusal",
    [
        # A DLL needs one that neither Windows nor the wheel has.
        ([("QxSerialCtrl.dll", binaries.LibraryFile("pe", "win_amd64", "QxSerialCtrl.dll", ["KERNEL32.dll"])),
          ("QxSerialFind.dll", binaries.LibraryFile("pe", "win_amd64", "QxSerialFind.dll",
                                                    ["QxSerialCtrl.dll", "libstdc++-6.dll"]))], "libstdc++-6.dll"),
        # The two files are for different machines.
        ([("QxSerialCtrl.dll", binaries.LibraryFile("pe", "win32", "QxSerialCtrl.dll", ["KERNEL32.dll"])),
          ("QxSerialFind.dll", binaries.LibraryFile("pe", "win_amd64", "QxSerialFind.dll", ["QxSerialCtrl.dll"]))],
         "one machine"),
        ([MAIN_ELF, ("QxSerialFind.dll", binaries.LibraryFile("pe", "win_amd64", "QxSerialFind.dll", []))],
         "one machine"),
        # A companion that looks for the main library in the tree it was
        # built in, or in the current folder, and not beside itself.
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.1"], "GLIBC_2.17",
                                                 ["/home/builder/build", ""]))], "RUNPATH"),
        ([MAIN_ELF, ("libQxSerialFind.so.1", elf("libQxSerialFind.so.1", ["libQxSerialCtrl.so.1"], "GLIBC_2.17",
                                                 ["$ORIGIN", "/usr/local/lib"]))], "/usr/local/lib"),
    ],
)
def test_wheels_of_unfit_pairs_are_refused(files, refusal):
    with pytest.raises(binaries.UnfitLibrary, match=re.escape(refusal)):
        binaries.wheel_tag(files)


FIND_EXPORTS = "\n".join(f"__declspec(dllexport) unsigned {n}(void) {{ return 0; }}" for n in FIND_CALLED)
# A companion that calls into the main DLL, as QxSerialFind does.
FIND_SOURCE = (FIND_EXPORTS + "\n__declspec(dllimport) unsigned QX_SERIAL_EnumDevice(void);\n"
               "__declspec(dllexport) unsigned uses_main(void) { return QX_SERIAL_EnumDevice(); }\n")


@pytest.mark.parametrize(
    "triplet, machine",
    [("i686-w64-mingw32", "win32"), ("x86_64-w64-mingw32", "win_amd64")],
)
def test_windows_wheels_carry_both_dlls(tmp_path, triplet, machine):
    main = mingw_dll(tmp_path, triplet, C_EXPORTS, "QxSerialCtrl", extra=["-lws2_32"])
    (tmp_path / "find").mkdir()
    companion = mingw_dll(tmp_path / "find", triplet, FIND_SOURCE, "QxSerialFind", extra=[str(main)])
    assert "QxSerialCtrl.dll" in binaries.inspect(str(companion)).needed
    # Alone, the companion's need of the main DLL is not met.
    with pytest.raises(binaries.UnfitLibrary, match="QxSerialCtrl.dll"):
        binaries.platform_tag(binaries.inspect(str(companion)))
    name = backend.library_wheel(str(tmp_path), str(main), find_library=str(companion), plat=machine)
    assert name.endswith(f"-py3-none-{machine}.whl")
    names, wheel, _ = check_wheel(tmp_path / name)
    assert wheel["Tag"] == f"py3-none-{machine}"
    assert sorted(n for n in names if n.endswith(".dll")) == ["qxserialctrl/QxSerialCtrl.dll",
                                                              "qxserialctrl/QxSerialFind.dll"]
    with zipfile.ZipFile(tmp_path / name) as z:
        assert z.read("qxserialctrl/QxSerialCtrl.dll") == main.read_bytes()
        assert z.read("qxserialctrl/QxSerialFind.dll") == companion.read_bytes()
    # The companion is checked for the functions the package calls, and it
    # does not come without the main library.
    with pytest.raises(binaries.UnfitLibrary, match="does not export QX_FIND_"):
        backend.library_wheel(str(tmp_path), str(main), find_library=str(main))
    with pytest.raises(ValueError, match="without the main library"):
        backend.library_wheel(str(tmp_path), find_library=str(companion))


@pytest.mark.parametrize(
    "earned, asked, fits",
    [
        ("manylinux_2_34_x86_64", "manylinux_2_36_x86_64", True),  # narrower: fine
        ("manylinux_2_34_x86_64", "manylinux_2_17_x86_64", False),  # an older glibc than it needs
        ("manylinux_2_34_x86_64", "linux_x86_64", True),
        ("manylinux_2_34_x86_64", "manylinux_2_34_aarch64", False),
        ("win32", "win_amd64", False),
        ("win_amd64", "win_amd64", True),
    ],
)
def test_asked_tags_must_fit_the_file(earned, asked, fits):
    if earned.startswith("win"):
        lib = binaries.LibraryFile("pe", earned, "QxSerialCtrl.dll", ["KERNEL32.dll"])
    else:
        lib = binaries.LibraryFile("elf", "x86_64", None, ["libc.so.6"], {"libc.so.6": {"GLIBC_2.34"}})
    assert binaries.platform_tag(lib) == earned
    assert binaries.accepts_platform(lib, asked) is fits


# ---------------------------------------------------------------- the wheel's own format


def check_wheel(path):
    """Every member listed in RECORD with its true hash and size, RECORD
    listing itself last without either; returns the members' names and
    the WHEEL fields."""
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        info = [n for n in names if n.endswith(".dist-info/RECORD")]
        assert len(info) == 1 and names[-1] == info[0]
        rows = list(csv.reader(io.StringIO(z.read(info[0]).decode())))
        assert rows[-1] == [info[0], "", ""]
        assert sorted(r[0] for r in rows) == sorted(names)
        for name, digest, size in rows[:-1]:
            data = z.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), name
        wheel = dict(line.split(": ", 1) for line in
                     z.read(info[0].replace("RECORD", "WHEEL")).decode().splitlines() if line)
        metadata = z.read(info[0].replace("RECORD", "METADATA")).decode()
    return names, wheel, metadata


def test_pure_wheel(tmp_path):
    name = backend.library_wheel(str(tmp_path))
    assert name == f"qxserialctrl-{PROJECT_VERSION}-py3-none-any.whl"
    names, wheel, metadata = check_wheel(tmp_path / name)
    assert wheel["Tag"] == "py3-none-any" and wheel["Root-Is-Purelib"] == "true"
    assert {"qxserialctrl/__init__.py", "qxserialctrl/aio.py", "qxserialctrl/_errors.py",
            "qxserialctrl/py.typed"} <= set(names)
    assert not [n for n in names if "__pycache__" in n or n.endswith((".so", ".so.1", ".dll"))]
    import qxserialctrl

    assert f"Version: {qxserialctrl.__version__}\n" in metadata
    assert "Requires-Python: >=3.8\n" in metadata and "Name: qxserialctrl\n" in metadata


def test_wheels_are_the_same_bytes_each_time(tmp_path, library_file):
    for run_dir in ("one", "two"):
        (tmp_path / run_dir).mkdir()
        backend.library_wheel(str(tmp_path / run_dir), library_file)
    [first] = (tmp_path / "one").iterdir()
    [second] = (tmp_path / "two").iterdir()
    assert first.name == second.name and first.read_bytes() == second.read_bytes()


def test_companion_of_a_build_tree_is_refused(tmp_path, library_file):
    """The native build's companion finds the main library through the build
    tree's RUNPATH: carried in a wheel it would look there, not beside itself."""
    companion = os.environ.get("QXSERIALCTRL_FIND_LIBRARY")
    if not companion:
        pytest.skip("QXSERIALCTRL_FIND_LIBRARY does not name a built QxSerialFind (scripts/test.d/40-python sets it)")
    runpath = binaries.inspect(companion).runpath
    assert runpath and not runpath[0].startswith("$ORIGIN"), runpath
    with pytest.raises(binaries.UnfitLibrary, match="RUNPATH"):
        backend.library_wheel(str(tmp_path), library_file, find_library=companion)
    assert not list(tmp_path.glob("*.whl"))


def test_platform_wheel_of_the_native_library(tmp_path, library_file):
    name = backend.library_wheel(str(tmp_path), library_file)
    lib = binaries.inspect(library_file)
    assert name == f"qxserialctrl-{PROJECT_VERSION}-py3-none-{binaries.platform_tag(lib)}.whl"
    names, wheel, _ = check_wheel(tmp_path / name)
    assert wheel["Root-Is-Purelib"] == "false"
    assert f"qxserialctrl/{lib.soname}" in names
    with pytest.raises(binaries.UnfitLibrary):
        backend.library_wheel(str(tmp_path), library_file, "win_amd64")
    with pytest.raises(binaries.UnfitLibrary):
        backend.library_wheel(str(tmp_path), library_file, "manylinux_2_5_x86_64")
    with pytest.raises(binaries.NotALibrary):
        backend.library_wheel(str(tmp_path), str(PACKAGE_TREE / "pyproject.toml"))


def fake_cmake(folder, version):
    """A cmake that only tells its version."""
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / "cmake"
    program.write_text(f"#!/bin/sh\necho 'cmake version {version}'\n")
    program.chmod(0o755)
    return str(program)


# What a wheel's settings ask for that the backend refuses, before anything
# is built: (settings, where the sources are, which cmake, the refusal).
PLAN_REFUSALS = [
    ({"find_library": "/x/libQxSerialFind.so.1"}, "checkout", None, "without the main library"),
    ({"sim_program": "/x/qxserial-sim"}, "checkout", None, "without the main library"),
    ({"pure": "true", "library": "/x/libQxSerialCtrl.so.1"}, "checkout", None, "pure wheel"),
    ({"pure": "true", "plat": "manylinux_2_30_x86_64"}, "checkout", None, "pure wheel"),
    ({"pure": "maybe"}, "checkout", None, "true or false"),
    ({}, "alone", None, "without the library's sources"),
    ({}, "checkout", "none", "no cmake was found"),
    ({}, "checkout", "3.18.4", "need CMake 3.25 or later"),
]


@pytest.mark.parametrize("settings, sources, cmake, refusal", PLAN_REFUSALS)
def test_wheel_settings_that_are_refused(tmp_path, monkeypatch, settings, sources, cmake, refusal):
    for variable in backend.ENV_SETTINGS:
        monkeypatch.delenv(variable, raising=False)
    if sources == "checkout":
        tree = checkout_copy(tmp_path / "checkout")
    else:
        tree = tmp_path / "python"
        shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    monkeypatch.delenv("CMAKE", raising=False)
    if cmake == "none":
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    elif cmake:
        monkeypatch.setenv("CMAKE", fake_cmake(tmp_path / "bin", cmake))
    with pytest.raises(ValueError, match=re.escape(refusal)):
        backend._plan(settings, backend.Project(tree))


def test_wheel_settings_that_are_taken(tmp_path, monkeypatch):
    for variable in backend.ENV_SETTINGS:
        monkeypatch.delenv(variable, raising=False)
    tree = checkout_copy(tmp_path / "checkout")
    assert backend._plan({"pure": "true"}, backend.Project(tree)).kind == "pure"
    assert backend._plan({"library": "/x/libQxSerialCtrl.so.1"}, backend.Project(tree)).kind == "files"
    if shutil.which("cmake"):
        plan = backend._plan({"sysroot": "/r", "build_dir": "/b"}, backend.Project(tree))
        assert (plan.kind, plan.source, plan.sysroot, plan.build_dir) == ("build", tree.parent, "/r", "/b")
    monkeypatch.setenv(backend.ENV_WHEEL_PURE, "1")
    assert backend._plan({}, backend.Project(tree)).kind == "pure"


def test_a_program_or_library_in_the_wrong_place_is_refused(tmp_path, library_file):
    with pytest.raises(binaries.UnfitLibrary, match="a library, not the program"):
        backend.library_wheel(str(tmp_path), library_file, sim_program=library_file)
    assert not list(tmp_path.glob("*.whl"))


# Roots that cannot serve as a sysroot: (what is made in the root, the refusal).
SYSROOT_REFUSALS = [
    ([], "no C library"),
    (["usr/include/stdio.h", "usr/lib/x86_64-linux-gnu/libc.so"], "no libgcc_eh.a"),
    (["usr/include/stdio.h", "usr/lib/x86_64-linux-gnu/libc.so", "usr/lib/gcc/x86_64-linux-gnu/10/libgcc_eh.a",
      "usr/lib/gcc/x86_64-linux-gnu/10/libgcc.a", "lib64/ld-linux-x86-64.so.2 -> /lib/x86_64-linux-gnu/ld-2.31.so"],
     "outside the root"),
]


@pytest.mark.parametrize("made, refusal", SYSROOT_REFUSALS)
def test_sysroots_that_are_refused(tmp_path, made, refusal):
    root = tmp_path / "root"
    root.mkdir()
    for entry in made:
        name, _, target = entry.partition(" -> ")
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if target:
            path.symlink_to(target)
        else:
            path.write_text("")
    with pytest.raises(native.CannotBuild, match=re.escape(refusal)):
        native.check_sysroot(root)


def test_release_wheels_carry_what_their_tags_say(tmp_path):
    if not WHEEL_DIR:
        pytest.skip("QX_WHEEL_DIR names no scripts/wheels output (scripts/test.d/40-python sets it)")
    wheels = sorted(Path(WHEEL_DIR).glob("*.whl"))
    assert wheels, f"no wheel in {WHEEL_DIR}"
    for path in wheels:
        names, wheel, _ = check_wheel(path)
        tag = wheel["Tag"].split("-")[-1]
        assert path.name.endswith(f"-{tag}.whl")
        libs = sorted(n for n in names if re.match(r"qxserialctrl/(lib\w+\.so\.\d+|\w+\.dll)$", n))
        # Both libraries, under the names the package looks for beside itself.
        if tag.startswith("win"):
            assert libs == ["qxserialctrl/QxSerialCtrl.dll", "qxserialctrl/QxSerialFind.dll"], names
            assert not [n for n in names if "qxserial-sim" in n], names
        else:
            assert libs == ["qxserialctrl/libQxSerialCtrl.so.1", "qxserialctrl/libQxSerialFind.so.1"], names
            # The virtual camera, executable, and its launcher among the scripts.
            launcher = f"qxserialctrl-{PROJECT_VERSION}.data/scripts/qxserial-sim"
            assert {"qxserialctrl/qxserial-sim", launcher} <= set(names), names
            with zipfile.ZipFile(path) as z:
                for member in ("qxserialctrl/qxserial-sim", launcher):
                    assert z.getinfo(member).external_attr >> 16 & 0o111, member
                assert z.read(launcher).startswith(b"#!python\n")
                (tmp_path / "sim").write_bytes(z.read("qxserialctrl/qxserial-sim"))
            sim = binaries.inspect(str(tmp_path / "sim"))
            assert set(sim.needed) <= binaries.GLIBC_LIBRARIES and sim.runpath == [], (sim.needed, sim.runpath)
        carried = []
        for member in libs:
            with zipfile.ZipFile(path) as z:
                (tmp_path / "lib").write_bytes(z.read(member))
            lib = binaries.inspect(str(tmp_path / "lib"))
            carried.append((member.split("/")[1], lib))
            if tag.startswith("manylinux"):
                # The release build carries its C++ runtime: glibc alone is
                # needed, beside the main library the companion links.
                assert set(lib.needed) - {"libQxSerialCtrl.so.1"} <= binaries.GLIBC_LIBRARIES, member
                assert "libstdc++.so.6" not in lib.needed and "libgcc_s.so.1" not in lib.needed
            if lib.format == "elf":
                # Nothing searched outside the package's folder.
                assert lib.runpath == ([] if "Ctrl" in member else ["$ORIGIN"]), (member, lib.runpath)
        main, companion = carried
        assert {e for e in main[1].exports if e.startswith("QX_SERIAL_")} == set(CALLED)
        assert {e for e in companion[1].exports if e.startswith("QX_FIND_")} >= set(FIND_CALLED)
        assert main[0] in {n.lower() for n in companion[1].needed} | set(companion[1].needed)
        if not tag.startswith("win"):
            carried.append(("qxserial-sim", sim))
        assert binaries.wheel_tag(carried) == tag


# ---------------------------------------------------------------- installs into fresh environments


@pytest.fixture(scope="module", params=interpreters())
def fresh_venv(request, tmp_path_factory):
    """A venv as `python3 -m venv v` makes it: pip, no wheel package, no
    system site packages."""
    where = tmp_path_factory.mktemp("venv")
    check([request.param, "-m", "venv", where / "v"])
    python = where / "v" / "bin" / "python"
    out = check([python, "-c", "import sys; print(sys.prefix != sys.base_prefix);"
                 "import importlib.util as u; print(u.find_spec('wheel') is None, u.find_spec('pytest') is None)"])
    assert out.split() == ["True", "True", "True"], "the venv sees packages it should not"
    return python


def site_leftovers(python):
    code = "import sysconfig, os; p = sysconfig.get_paths()['purelib']; print('\\n'.join(sorted(os.listdir(p))))"
    return [n for n in check([python, "-c", code]).split() if n.startswith(("qxserialctrl", "__editable__"))]


def installed(python, *pip_args, cwd):
    check([python, "-m", "pip", "install", "--no-index", *pip_args], cwd=cwd)


def uninstall(python, cwd):
    check([python, "-m", "pip", "uninstall", "-y", "qxserialctrl"], cwd=cwd)
    assert site_leftovers(python) == [], "pip uninstall left files behind: RECORD is incomplete"


FIND_AND_PROBE = (
    "import qxserialctrl as q, sys; l = q.library(); print(l.how); print(l.path);"
    "print(q.probe('sim:fresh?serial=FRESH1').serial_number); print(q.__file__)"
)


def checkout_copy(where):
    """A copy of the checkout as a build reads it: the package tree, and the
    library's sources beside it (what a clone holds, without its builds);
    returns the package tree's copy."""
    for rel, path in native.source_files(SOURCE_DIR):
        target = where / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target)
    tree = where / "python"
    shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll", "qxserial-sim"))
    return tree


def scripts_dir(python):
    return Path(python).parent


def test_pip_install_of_the_source_tree(fresh_venv, tmp_path, library_file):
    """`pip install ./python` in a checkout builds the libraries and
    qxserial-sim with CMake into a platform wheel: the package finds its
    library with nothing set."""
    tree = checkout_copy(tmp_path / "checkout")
    installed(fresh_venv, str(tree), cwd=tmp_path)
    try:
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path).splitlines()
        assert lines[0] == "beside the package" and lines[2] == "FRESH1", lines
        assert Path(lines[1]).parent == Path(lines[3]).parent
        assert not lines[3].startswith(str(tree))
        # The companion came along, and the virtual camera with its launcher.
        code = "from qxserialctrl import _find; print(_find.load_find_library().how)"
        assert check([fresh_venv, "-c", code], cwd=tmp_path).strip() == "beside the package"
        helped = run([scripts_dir(fresh_venv) / "qxserial-sim", "--help"], cwd=tmp_path)
        assert "usage: qxserial-sim" in (helped.stdout + helped.stderr).lower(), helped
        # QXSERIALCTRL_LIBRARY still names another library.
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path,
                      env=clean_environment(QXSERIALCTRL_LIBRARY=library_file)).splitlines()
        assert lines[0] == "QXSERIALCTRL_LIBRARY" and lines[1] == library_file and lines[2] == "FRESH1"
    finally:
        uninstall(fresh_venv, tmp_path)
    assert not (scripts_dir(fresh_venv) / "qxserial-sim").exists(), "pip uninstall left the launcher behind"


def test_pip_install_of_a_package_tree_alone_is_refused(fresh_venv, tmp_path):
    """A package tree without the library's sources gives no package that
    fails at its first call: pip refuses, and says what to do."""
    tree = tmp_path / "python"
    shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll", "qxserial-sim"))
    out = run([fresh_venv, "-m", "pip", "install", "--no-index", str(tree)], cwd=tmp_path)
    assert out.returncode != 0, out.stdout
    said = " ".join((out.stdout + out.stderr).split())
    for advice in ("without the library's sources", "release wheel", "library=", "pure=true"):
        assert advice in said, said
    assert "Traceback" not in out.stdout + out.stderr
    assert site_leftovers(fresh_venv) == []


def test_pure_install_when_asked_for(fresh_venv, tmp_path, library_file):
    """`--config-settings pure=true`: a package without libraries, for a
    machine that has one installed or names it; with none, the first call
    names the variable."""
    tree = tmp_path / "python"
    shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll", "qxserial-sim"))
    installed(fresh_venv, "--config-settings", "pure=true", str(tree), cwd=tmp_path)
    try:
        out = run([fresh_venv, "-c", "import qxserialctrl as q; q.library()"], cwd=tmp_path)
        assert out.returncode != 0 and "QXSERIALCTRL_LIBRARY" in out.stderr
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path,
                      env=clean_environment(QXSERIALCTRL_LIBRARY=library_file)).splitlines()
        assert lines[0] == "QXSERIALCTRL_LIBRARY" and lines[2] == "FRESH1"
    finally:
        uninstall(fresh_venv, tmp_path)


def test_pip_install_of_the_source_tree_with_a_library(fresh_venv, tmp_path, library_file):
    """`--config-settings library=FILE` makes pip build a platform wheel from the tree."""
    tree = tmp_path / "python"
    shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    installed(fresh_venv, "--config-settings", f"library={library_file}", str(tree), cwd=tmp_path)
    try:
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path).splitlines()
        assert lines[0] == "beside the package" and lines[2] == "FRESH1"
    finally:
        uninstall(fresh_venv, tmp_path)


def test_platform_wheel_finds_its_library_with_nothing_set(fresh_venv, tmp_path, library_file):
    wheels = sorted(Path(WHEEL_DIR).glob("*linux*.whl")) if WHEEL_DIR else []
    if not wheels:
        wheels = [tmp_path / backend.library_wheel(str(tmp_path), library_file)]
    installed(fresh_venv, str(wheels[0]), cwd=tmp_path)
    try:
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path).splitlines()
        assert lines[0] == "beside the package", lines
        assert Path(lines[1]).parent == Path(lines[3]).parent
        assert lines[2] == "FRESH1"
        # The asyncio layer and the error classes came along.
        code = ("import asyncio, qxserialctrl as q; from qxserialctrl import aio\n"
                "try:\n    q.Camera('/dev/qx-none').open()\nexcept FileNotFoundError as e:\n    print(e.errno)\n"
                "print(asyncio.run(aio.probe('sim:fresh2?serial=A2')).serial_number)")
        assert check([fresh_venv, "-c", code], cwd=tmp_path).split() == ["2", "A2"]
    finally:
        uninstall(fresh_venv, tmp_path)


# What the installed Linux wheel does with the companion it carries, each
# case run by the venv's interpreter with nothing set but the fake /dev and
# sysfs of QXSERIAL_DEV_DIR and QXSERIAL_SYS_DIR: (code, expected output lines).
COMPANION_CASES = [
    # Found beside the package, not through a variable or the system's loader.
    ("import os, qxserialctrl as q; from qxserialctrl import _find; l = _find.load_find_library();"
     "print(l.how); print(os.path.dirname(l.path) == os.path.dirname(q.__file__))",
     ["beside the package", "True"]),
    # The ports of the fake /dev, in natural order.
    ("import os, qxserialctrl as q; d = os.environ['QXSERIAL_DEV_DIR'];"
     "print([(os.path.relpath(p.path, d), p.state) for p in q.list_ports()])",
     ["[('ttyS3', 'usable'), ('ttyUSB0', 'usable')]"]),
    ("import os, qxserialctrl as q; print(q.check_port(os.environ['QXSERIAL_DEV_DIR'] + '/ttyUSB0'));"
     "print(q.check_port('/dev/qx-no-such-port'))",
     ["('usable', 0)", "('missing', 2)"]),
    # The scan finds the virtual camera through both libraries.
    ("import qxserialctrl as q; print([(r.port, r.baudrate, r.device.serial_number)"
     " for r in q.scan(['sim:x?serial=WHEELFIND1'])])",
     ["[('sim:x?serial=WHEELFIND1', 115200, 'WHEELFIND1')]"]),
    # The status texts are the companion's, not the package's own table.
    ("import qxserialctrl as q; from qxserialctrl import _errors, _find;"
     "print(_errors.status_rows() is not q.STATUS_TABLE and _errors.status_rows() == _find.status_table())",
     ["True"]),
]


def test_platform_wheel_carries_the_companion_with_nothing_set(fresh_venv, tmp_path, library_file):
    wheels = sorted(Path(WHEEL_DIR).glob("*linux*.whl")) if WHEEL_DIR else []
    if not wheels:
        pytest.skip("QX_WHEEL_DIR names no scripts/wheels output with a Linux wheel (scripts/test.d/40-python sets it)")
    dev, sys_dir = tmp_path / "dev", tmp_path / "sys"
    dev.mkdir()
    sys_dir.mkdir()
    fds = []
    try:
        for name in ("ttyUSB0", "ttyS3"):
            master, slave = os.openpty()
            fds += [master, slave]
            (dev / name).symlink_to(os.ttyname(slave))
        installed(fresh_venv, str(wheels[0]), cwd=tmp_path)
        try:
            env = clean_environment(QXSERIAL_DEV_DIR=str(dev), QXSERIAL_SYS_DIR=str(sys_dir))
            for code, expected in COMPANION_CASES:
                assert check([fresh_venv, "-c", code], cwd=tmp_path, env=env).splitlines() == expected, code
        finally:
            uninstall(fresh_venv, tmp_path)
    finally:
        for fd in fds:
            os.close(fd)


def test_sdist_installs_on_its_own(fresh_venv, tmp_path):
    """The source archive carries the library's sources: pip builds them
    into a platform wheel, and the package finds its library with nothing set."""
    name = backend.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as tar:
        members = tar.getnames()
    base = name[: -len(".tar.gz")]
    for member in ("pyproject.toml", "PKG-INFO", "LICENSE", "README.md", "qxserialctrl/__init__.py",
                   "qxserialctrl/aio.py", "_build_backend/qxserialctrl_build/__init__.py",
                   "_build_backend/qxserialctrl_build/glibc_compat.c", "native/CMakeLists.txt",
                   "native/include/QxSerialCtrl.h", "native/find/include/QxSerialFind.h", "native/sim/CMakeLists.txt"):
        assert f"{base}/{member}" in members
    assert not [m for m in members if "__pycache__" in m or "/native/tests/" in m or "/native/build" in m]
    installed(fresh_venv, str(tmp_path / name), cwd=tmp_path)
    try:
        out = check([fresh_venv, "-c", "import qxserialctrl as q; print(q.__version__)"], cwd=tmp_path)
        assert out.strip() == PROJECT_VERSION
        lines = check([fresh_venv, "-c", FIND_AND_PROBE], cwd=tmp_path).splitlines()
        assert lines[0] == "beside the package" and lines[2] == "FRESH1", lines
    finally:
        uninstall(fresh_venv, tmp_path)


def test_editable_install_follows_the_tree(fresh_venv, tmp_path):
    tree = tmp_path / "python"
    shutil.copytree(PACKAGE_TREE, tree, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    installed(fresh_venv, "-e", str(tree), cwd=tmp_path)
    try:
        (tree / "qxserialctrl" / "edited.py").write_text("MARK = 'edited in place'\n")
        out = check([fresh_venv, "-c", "import qxserialctrl.edited as e; print(e.MARK); print(e.__file__)"],
                    cwd=tmp_path)
        assert out.splitlines() == ["edited in place", str(tree / "qxserialctrl" / "edited.py")]
    finally:
        uninstall(fresh_venv, tmp_path)


def test_version_is_the_headers(library_file):
    import qxserialctrl

    header = (SOURCE_DIR / "include" / "QxSerialCtrl.h").read_text()
    parts = [re.search(rf"#define QX_SERIAL_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    assert qxserialctrl.__version__ == ".".join(parts) == PROJECT_VERSION
