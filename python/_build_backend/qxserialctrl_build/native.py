"""Building the native files a Linux wheel carries, with CMake, from the
library's own sources: libQxSerialCtrl.so.1, its companion
libQxSerialFind.so.1 (RUNPATH $ORIGIN, so that it finds the main library
in its own folder) and the virtual camera qxserial-sim, each with the C++
runtime linked in (-static-libstdc++ -static-libgcc) and stripped, so that
they need glibc alone.

The sources are those of the checkout around the package tree (python/..)
or those a source archive carries (native/). Nothing is fetched: CMake, a
C++17 compiler and Ninja or make must be installed.

Built against this machine's glibc, the files ask for its newest symbol
versions (on Debian 12: GLIBC_2.36) and earn a tag no older glibc takes.
With a sysroot, the files are built by this machine's g++ against the C
library of an older system instead: a Debian 11 root (glibc 2.31) holding
libc6-dev and libgcc-10-dev, with its library links made relative
(scripts/release makes one with debootstrap). This machine's g++ must be
used, as Debian 11's g++ 10 lacks the C++17 floating-point
std::from_chars and std::to_chars the sources use; from the root come the
C library's headers, its start files and shared libraries to link against,
and libgcc.a and libgcc_eh.a (the unwinder of g++ 12 would ask for
_dl_find_object, glibc 2.35). The static libstdc++ of g++ 12 takes two
names from newer C libraries, which glibc_compat.c gives it in each file:
__libc_single_threaded (glibc 2.32; always "no", so the reference counts
stay atomic) and arc4random (glibc 2.36; from getrandom, glibc 2.25).
What is asked of glibc then is at most GLIBC_2.30 (pthread_cond_clockwait
and the other clock waits), and the wheel earns manylinux_2_30: pip takes
it on glibc 2.30 and later (Debian 11, Ubuntu 20.04, RHEL 9 and newer).
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

# The entries of the library's source tree that a build of the three files
# reads (the top-level CMakeLists.txt adds these folders; tests, benchmarks
# and fuzz targets are left out of the build). A source archive carries
# them under native/.
SOURCE_ENTRIES = (
    "CMakeLists.txt",
    "LICENSE",
    "README.md",
    "CHANGELOG.md",
    "cmake",
    "include",
    "src",
    "platform",
    "port",
    "sim",
    "find",
    "tools",
    "examples",
    "completions",
    "man",
)
SOURCE_FOLDER_IN_SDIST = "native"

# The files a Linux wheel carries, as (name in the wheel, file in the build).
LIBRARY = ("libQxSerialCtrl.so.1", "libQxSerialCtrl.so.1")
FIND_LIBRARY = ("libQxSerialFind.so.1", "find/libQxSerialFind.so.1")
SIM_PROGRAM = ("qxserial-sim", "tools/qxserial-sim")
TARGETS = ("QxSerialCtrl", "QxSerialFind", "qxserial-sim")

COMPAT_SOURCE = Path(__file__).resolve().with_name("glibc_compat.c")


class CannotBuild(ValueError):
    """The native files cannot be built here; the message says what to do."""


@dataclass
class Built:
    library: Path
    find_library: Path
    sim_program: Path


def source_tree(package_tree: Path) -> Optional[Path]:
    """The library's sources for a package tree: those a source archive
    carries, else the checkout the tree sits in; None without either."""
    for candidate in (package_tree / SOURCE_FOLDER_IN_SDIST, package_tree.parent):
        if is_source_tree(candidate):
            return candidate
    return None


def is_source_tree(folder: Path) -> bool:
    lists = folder / "CMakeLists.txt"
    try:
        text = lists.read_text(encoding="utf-8")
    except OSError:
        return False
    return re.search(r"^project\(QxSerialCtrl\b", text, re.M) is not None


def source_files(tree: Path) -> List[Tuple[str, Path]]:
    """(path under the tree, file) of every source file a build reads."""
    out = []
    for entry in SOURCE_ENTRIES:
        path = tree / entry
        if path.is_file():
            out.append((entry, path))
        elif path.is_dir():
            for f in sorted(path.rglob("*")):
                rel = f.relative_to(tree)
                if f.is_file() and "__pycache__" not in rel.parts and f.suffix != ".pyc":
                    out.append((rel.as_posix(), f))
    return out


def required_cmake(tree: Path) -> Tuple[int, ...]:
    text = (tree / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"cmake_minimum_required\(VERSION ([0-9.]+)", text)
    return tuple(int(p) for p in m.group(1).split(".")) if m else (3,)


def _version(text: str) -> Tuple[int, ...]:
    m = re.search(r"(\d+)\.(\d+)(?:\.(\d+))?", text)
    return tuple(int(p) for p in m.groups() if p is not None) if m else ()


# What a refused source install can do instead, after the reason.
OTHER_WAYS = (
    "install a release wheel (qxserialctrl-V-py3-none-manylinux_2_30_x86_64.whl); or give the built libraries to "
    "carry (--config-settings library=/path/libQxSerialCtrl.so.1 --config-settings "
    "find_library=/path/libQxSerialFind.so.1); or, where the library is installed on the machine (the Debian "
    "packages libqxserialctrl1 and libqxserialfind1) or named by QXSERIALCTRL_LIBRARY at run time, ask for a "
    "package without libraries (--config-settings pure=true)."
)


def what_to_do(tree: Optional[Path] = None) -> str:
    """The ways out of a refused source install: with the sources at hand
    (tree), the tools to install first; without them, where they are."""
    if tree is None:
        return (
            "Install from the repository's checkout (pip install ./python there; pip 21.3 or later builds in "
            "place) or from the source archive qxserialctrl-V.tar.gz, which carry the library's sources; or "
            + OTHER_WAYS
        )
    need = ".".join(str(p) for p in required_cmake(tree))
    return (
        f"Either install CMake {need} or later, a C++17 compiler and Ninja or make (Debian: apt install cmake g++ "
        "ninja-build) and install again; or " + OTHER_WAYS
    )


def cmake_program(tree: Path, environ: Optional[dict] = None) -> str:
    """The cmake to run (CMAKE, else the one on PATH), checked against the
    version the sources ask for."""
    environ = os.environ if environ is None else environ
    found = environ.get("CMAKE") or shutil.which("cmake", path=environ.get("PATH"))
    need = required_cmake(tree)
    shown = ".".join(str(p) for p in need)
    if not found:
        raise CannotBuild(
            "qxserialctrl: a source install builds the QxSerialCtrl library with CMake, and no cmake was found. "
            + what_to_do(tree)
        )
    try:
        out = subprocess.run([found, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise CannotBuild(f"qxserialctrl: {found} --version failed ({e}). " + what_to_do(tree)) from e
    have = _version(out)
    if have < need:
        raise CannotBuild(
            f"qxserialctrl: the library's sources need CMake {shown} or later; {found} is "
            f"{'.'.join(str(p) for p in have)}. " + what_to_do(tree)
        )
    return found


def check_sysroot(sysroot: Path) -> Tuple[Path, Path]:
    """The folders of a sysroot: its multiarch library folder, and the one
    holding libgcc.a and libgcc_eh.a; refuses a root that lacks them or
    whose loader link points outside it."""
    libdir = sysroot / "usr" / "lib" / "x86_64-linux-gnu"
    if not (sysroot / "usr" / "include" / "stdio.h").is_file() or not (libdir / "libc.so").is_file():
        raise CannotBuild(f"{sysroot} holds no C library to build against (Debian: libc6-dev)")
    gcc_dirs = sorted(
        (Path(p).parent for p in glob.glob(str(sysroot / "usr/lib/gcc/x86_64-linux-gnu/*/libgcc_eh.a"))),
        key=lambda p: _version(p.name),
    )
    if not gcc_dirs:
        raise CannotBuild(f"{sysroot} holds no libgcc_eh.a (Debian: libgcc-10-dev)")
    loader = sysroot / "lib64" / "ld-linux-x86-64.so.2"
    if loader.is_symlink() and os.readlink(loader).startswith("/"):
        raise CannotBuild(f"{loader} points to {os.readlink(loader)}, outside the root: make its links relative")
    return libdir, gcc_dirs[-1]


def sysroot_flags(sysroot: Path, work: Path, cc: str = "cc") -> Tuple[List[str], str]:
    """The CMake settings and link flags of a build against a sysroot: the
    compatibility object is compiled into work/, and libgcc of the root is
    linked from a folder of its own (put first, so that g++ takes it for
    -lgcc and -lgcc_eh, and still its own libstdc++.a)."""
    libdir, gcc_dir = check_sysroot(sysroot)
    work.mkdir(parents=True, exist_ok=True)
    runtime = work / "libgcc"
    runtime.mkdir(exist_ok=True)
    for name in ("libgcc.a", "libgcc_eh.a"):
        link = runtime / name
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(gcc_dir / name)
    compat = work / "glibc_compat.o"
    command = [cc, f"--sysroot={sysroot}", "-O2", "-fPIC", "-fvisibility=hidden", "-c", str(COMPAT_SOURCE), "-o",
               str(compat)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise CannotBuild(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    link = (
        f"-B{libdir}/ -L{runtime} -L{libdir} -L{sysroot}/lib/x86_64-linux-gnu "
        f"-static-libstdc++ -static-libgcc {compat} -s"
    )
    return [f"-DCMAKE_SYSROOT={sysroot}"], link


def build(
    tree: Path,
    build_dir: Optional[Path] = None,
    sysroot: Optional[Path] = None,
    log=None,  # noqa: ANN001 - a text stream, sys.stderr by default
    environ: Optional[dict] = None,
) -> Built:
    """Configure and build the three files in build_dir (without one, in a
    new temporary folder that the caller removes); returns their paths.
    The build's transcript is qxserialctrl-build.log in build_dir; a failure
    raises CannotBuild with its end."""
    log = sys.stderr if log is None else log
    environ = dict(os.environ if environ is None else environ)
    cmake = cmake_program(tree, environ)
    if build_dir is None:
        build_dir = Path(tempfile.mkdtemp(prefix="qxserialctrl-build-"))
    build_dir = Path(build_dir).resolve()
    build_dir.mkdir(parents=True, exist_ok=True)
    settings = [
        "-DCMAKE_BUILD_TYPE=Release",
        "-DQX_BUILD_TESTS=OFF",
        "-DQX_BUILD_BENCH=OFF",
        "-DQX_BUILD_EXAMPLES=OFF",
        "-DQX_MAN_PAGES=OFF",
        "-DQX_FIND_ORIGIN_RPATH=ON",
    ]
    link = "-static-libstdc++ -static-libgcc -s"
    if sysroot is not None:
        extra, link = sysroot_flags(Path(sysroot).resolve(), build_dir / "glibc-floor", environ.get("CC", "cc"))
        settings += extra
    settings += [f"-DCMAKE_SHARED_LINKER_FLAGS={link}", f"-DCMAKE_EXE_LINKER_FLAGS={link}"]
    generator: List[str] = []
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja", path=environ.get("PATH")):
        generator = ["-G", "Ninja"]
    where = f" against {sysroot}" if sysroot is not None else ""
    print(f"qxserialctrl_build: building the libraries and qxserial-sim with CMake in {build_dir}{where}", file=log)
    transcript = build_dir / "qxserialctrl-build.log"
    jobs = str(os.cpu_count() or 2)
    steps: Sequence[List[str]] = (
        [cmake, "-S", str(tree), "-B", str(build_dir), *generator, *settings],
        [cmake, "--build", str(build_dir), "--parallel", jobs, "--target", *TARGETS],
    )
    with open(transcript, "w", encoding="utf-8") as out:
        for step in steps:
            out.write("$ " + " ".join(step) + "\n")
            out.flush()
            done = subprocess.run(step, stdout=out, stderr=subprocess.STDOUT, env=environ)
            if done.returncode != 0:
                out.close()
                tail = transcript.read_text(encoding="utf-8", errors="replace").splitlines()[-40:]
                raise CannotBuild(
                    f"qxserialctrl: building the library failed ({' '.join(step[:2])} ...); the end of "
                    f"{transcript}:\n" + "\n".join(tail) + "\n" + what_to_do(tree)
                )
    built = Built(build_dir / LIBRARY[1], build_dir / FIND_LIBRARY[1], build_dir / SIM_PROGRAM[1])
    for path in (built.library, built.find_library, built.sim_program):
        if not path.is_file():
            raise CannotBuild(f"qxserialctrl: no {path} after the build (see {transcript})")
    return built
