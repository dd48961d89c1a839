"""The build backend of the qxserialctrl package (PEP 517 and PEP 660),
written with the standard library alone, so that `pip install ./python`
needs neither the network nor setuptools or wheel.

A wheel carries its native files beside the package, and the package finds
them there with nothing set. Which files, decided in this order:

- given: the library with the config setting `library` (pip's
  `--config-settings library=PATH`, or QXSERIALCTRL_WHEEL_LIBRARY), the
  companion QxSerialFind with `find_library`
  (QXSERIALCTRL_WHEEL_FIND_LIBRARY) and the virtual camera qxserial-sim with
  `sim_program` (QXSERIALCTRL_WHEEL_SIM_PROGRAM);
- none, when asked for with `pure` (QXSERIALCTRL_WHEEL_PURE=1): a pure wheel
  (py3-none-any) for a machine that has the library installed (the Debian
  packages) or names it with QXSERIALCTRL_LIBRARY at run time;
- otherwise built here (native.py): with the library's sources beside the
  package tree (a checkout's python/.., or native/ in a source archive),
  CMake builds libQxSerialCtrl.so.1, libQxSerialFind.so.1 and qxserial-sim;
  `build_dir` (QXSERIALCTRL_WHEEL_BUILD_DIR) keeps the build, `sysroot`
  (QXSERIALCTRL_WHEEL_SYSROOT) builds against an older C library.
  Without the sources, or without CMake and a compiler, the install is
  refused with what to do: never a package that installs and then cannot
  load its library.

The platform tag comes from the files themselves, earned by each of them:
the highest glibc symbol version any of them asks for
(`manylinux_2_NN_x86_64`; `linux_x86_64` for a file that needs a library
beside glibc), or the DLL's machine (`win32`, `win_amd64`). The release's
Linux wheel is built against Debian 11's glibc 2.31 (scripts/release) and
asks for GLIBC_2.30 at most: `manylinux_2_30_x86_64`, which pip takes on
glibc 2.30 and later (Debian 11, Ubuntu 20.04 and 22.04, RHEL 9). Built
against Debian 12's own glibc the files ask for 2.36 and earn
`manylinux_2_36`. `plat` (QXSERIALCTRL_WHEEL_PLAT) asks for a tag, which
must fit the files.

A Linux wheel with qxserial-sim carries it beside the package
(`qxserialctrl/qxserial-sim`) and installs a launcher of the same name
among the environment's scripts, so that `qxserial-sim` is on the PATH of
an activated environment.
"""

from __future__ import annotations

import os
import re
import tarfile
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Mapping, Optional, Tuple

from . import binaries, native, pyproject
from .wheelfile import WheelWriter, dist_info_name, normalized

ENV_WHEEL_LIBRARY = "QXSERIALCTRL_WHEEL_LIBRARY"
ENV_WHEEL_FIND_LIBRARY = "QXSERIALCTRL_WHEEL_FIND_LIBRARY"
ENV_WHEEL_SIM_PROGRAM = "QXSERIALCTRL_WHEEL_SIM_PROGRAM"
ENV_WHEEL_PLAT = "QXSERIALCTRL_WHEEL_PLAT"
ENV_WHEEL_PURE = "QXSERIALCTRL_WHEEL_PURE"
ENV_WHEEL_BUILD_DIR = "QXSERIALCTRL_WHEEL_BUILD_DIR"
ENV_WHEEL_SYSROOT = "QXSERIALCTRL_WHEEL_SYSROOT"
ENV_SETTINGS = (
    ENV_WHEEL_LIBRARY,
    ENV_WHEEL_FIND_LIBRARY,
    ENV_WHEEL_SIM_PROGRAM,
    ENV_WHEEL_PLAT,
    ENV_WHEEL_PURE,
    ENV_WHEEL_BUILD_DIR,
    ENV_WHEEL_SYSROOT,
)
SIM_PROGRAM = "qxserial-sim"

# The package tree: this file is <tree>/_build_backend/qxserialctrl_build/.
TREE = Path(__file__).resolve().parents[2]
PACKAGE = "qxserialctrl"

__all__ = [
    "build_wheel",
    "build_sdist",
    "build_editable",
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_editable",
    "prepare_metadata_for_build_wheel",
    "prepare_metadata_for_build_editable",
    "library_wheel",
    "built_wheel",
]


class Project:
    """The distribution's metadata from pyproject.toml; the version is the
    package's own __version__."""

    def __init__(self, tree: Path = TREE) -> None:
        self.tree = tree
        table = pyproject.load(str(tree / "pyproject.toml"))["project"]
        self.table = table
        self.name = table["name"]
        if "version" in table:
            self.version = table["version"]
        else:
            init = (tree / PACKAGE / "__init__.py").read_text(encoding="utf-8")
            m = re.search(r'^__version__ = "([^"]+)"', init, re.M)
            if not m:
                raise ValueError(f"no __version__ in {PACKAGE}/__init__.py")
            self.version = m.group(1)

    def license_file(self) -> Optional[Path]:
        """LICENSE beside pyproject.toml (in an sdist), else the source tree's."""
        for candidate in (self.tree / "LICENSE", self.tree.parent / "LICENSE"):
            if candidate.is_file():
                return candidate
        return None

    def readme(self) -> Tuple[str, str]:
        name = self.table.get("readme", "")
        if not name:
            return "", ""
        kind = "text/markdown" if name.endswith(".md") else "text/plain"
        return (self.tree / name).read_text(encoding="utf-8"), kind

    def metadata(self) -> str:
        """The core metadata (version 2.1) of the distribution."""
        t = self.table
        lines = ["Metadata-Version: 2.1", f"Name: {self.name}", f"Version: {self.version}"]
        if "description" in t:
            lines.append(f"Summary: {t['description']}")
        lic = t.get("license")
        if isinstance(lic, dict) and "text" in lic:
            lines.append(f"License: {lic['text']}")
        if "requires-python" in t:
            lines.append(f"Requires-Python: {t['requires-python']}")
        for dep in t.get("dependencies", []):
            lines.append(f"Requires-Dist: {dep}")
        for c in t.get("classifiers", []):
            lines.append(f"Classifier: {c}")
        for label, url in t.get("urls", {}).items():
            lines.append(f"Project-URL: {label}, {url}")
        body, kind = self.readme()
        if kind:
            lines.append(f"Description-Content-Type: {kind}")
        return "\n".join(lines) + "\n\n" + body

    def package_files(self) -> List[Tuple[str, Path]]:
        """(name in the wheel, file) for every file of the package, sorted."""
        out = []
        root = self.tree / PACKAGE
        for path in sorted(root.rglob("*")):
            rel = path.relative_to(self.tree)
            if path.is_dir() or "__pycache__" in rel.parts or path.suffix in (".pyc", ".so", ".dll", ".dylib"):
                continue
            if re.search(r"\.so\.\d", path.name) or path.name == SIM_PROGRAM:
                continue
            out.append((rel.as_posix(), path))
        return out


def _setting(config: Optional[Mapping[str, object]], key: str, env: str) -> Optional[str]:
    value = (config or {}).get(key)
    if isinstance(value, list):  # pip passes a key given twice as a list
        value = value[-1]
    if value:
        return str(value)
    return os.environ.get(env) or None


def _flag(config: Optional[Mapping[str, object]], key: str, env: str) -> bool:
    value = _setting(config, key, env)
    if value is None:
        return False
    if value.lower() in ("1", "true", "yes", "on"):
        return True
    if value.lower() in ("0", "false", "no", "off"):
        return False
    raise ValueError(f"{key}={value}: give true or false")


@dataclass
class Plan:
    """What a wheel will carry: given files, none (pure), or files to build
    from the sources (the settings of that build)."""

    kind: str  # "files", "pure" or "build"
    library: Optional[str] = None
    find_library: Optional[str] = None
    sim_program: Optional[str] = None
    plat: Optional[str] = None
    source: Optional[Path] = None
    build_dir: Optional[str] = None
    sysroot: Optional[str] = None


def _plan(config: Optional[Mapping[str, object]], project: "Project") -> Plan:
    """Decide from the settings what the wheel carries; refuses (ValueError,
    native.CannotBuild) what would make a package that cannot load its
    library. Builds nothing yet."""
    library = _setting(config, "library", ENV_WHEEL_LIBRARY)
    find_library = _setting(config, "find_library", ENV_WHEEL_FIND_LIBRARY)
    sim_program = _setting(config, "sim_program", ENV_WHEEL_SIM_PROGRAM)
    asked = _setting(config, "plat", ENV_WHEEL_PLAT)
    pure = _flag(config, "pure", ENV_WHEEL_PURE)
    build_dir = _setting(config, "build_dir", ENV_WHEEL_BUILD_DIR)
    sysroot = _setting(config, "sysroot", ENV_WHEEL_SYSROOT)
    if library is not None:
        if pure:
            raise ValueError(f"a pure wheel was asked for, and a library given to carry ({library})")
        return Plan("files", library, find_library, sim_program, asked)
    if find_library or sim_program:
        given = find_library or sim_program
        raise ValueError(f"{given} was given without the main library ({ENV_WHEEL_LIBRARY}, config setting library)")
    if pure:
        if asked:
            raise ValueError(f"a platform tag ({asked}) was asked for a pure wheel")
        return Plan("pure")
    source = native.source_tree(project.tree)
    if source is None:
        raise native.CannotBuild(
            f"qxserialctrl: {project.tree} holds the Python package without the library's sources (a checkout "
            f"has them beside python/, a source archive in {native.SOURCE_FOLDER_IN_SDIST}/), so there is no "
            "library to put in the package, and a package without one fails at its first call. "
            + native.what_to_do()
        )
    if sys.platform != "linux":
        raise native.CannotBuild(
            f"qxserialctrl: a source install builds the library on Linux only (this is {sys.platform}). "
            + native.what_to_do(source)
        )
    native.cmake_program(source)
    return Plan("build", plat=asked, source=source, build_dir=build_dir, sysroot=sysroot)


def _carried_and_tag(plan: Plan) -> Tuple[List[Tuple[str, Path]], str]:
    """The native files to carry, as (name beside the package, file), and
    the wheel's tag: "any" with none."""
    if plan.kind == "pure":
        return [], "any"
    carried: List[Tuple[str, Path, binaries.LibraryFile]] = []
    given = ((plan.library, "_native.py", "QxSerialCtrl"), (plan.find_library, "_find.py", "QxSerialFind"))
    for path_text, module, stem in given:
        if path_text is None:
            continue
        path = Path(path_text).resolve()
        lib = binaries.inspect(str(path))
        missing = sorted(set(_called_functions(module)) - lib.exports)
        if missing:
            raise binaries.UnfitLibrary(f"{path} does not export {', '.join(missing)}")
        carried.append((_library_name(path, lib, stem), path, lib))
    if plan.sim_program is not None:
        path = Path(plan.sim_program).resolve()
        program = binaries.inspect(str(path))
        if program.format != "elf" or carried[0][2].format != "elf":
            raise binaries.UnfitLibrary(f"{path}: {SIM_PROGRAM} runs on POSIX systems; a Windows wheel carries none")
        if program.soname is not None or "QX_SERIAL_Open" in program.exports:
            raise binaries.UnfitLibrary(f"{path} is a library, not the program {SIM_PROGRAM}")
        carried.append((SIM_PROGRAM, path, program))
    files = [(name, lib) for name, _, lib in carried]
    tag = binaries.wheel_tag(files)
    asked = plan.plat
    if asked and asked != tag:
        if not all(binaries.accepts_platform(lib, asked, tag) for _, lib in files):
            names = " and ".join(str(path) for _, path, _ in carried)
            raise binaries.UnfitLibrary(f"{names}: a {tag} wheel; it cannot be tagged {asked}")
        tag = asked
    return [(name, path) for name, path, _ in carried], tag


def _called_functions(module: str = "_native.py") -> List[str]:
    """The library functions a module of the package declares and calls."""
    native_text = (TREE / PACKAGE / module).read_text(encoding="utf-8")
    return re.findall(r'_declare\(\s*"(\w+)"', native_text)


def _library_name(path: Path, lib: binaries.LibraryFile, stem: str = "QxSerialCtrl") -> str:
    """The name the package looks for beside itself: the DLL's own name, or
    the SONAME, which is also the name the companion asks the loader for."""
    if lib.format == "pe":
        return f"{stem}.dll"
    return lib.soname or path.name


def _write_dist_info(writer: WheelWriter, project: "Project", tag: str, pure: bool) -> None:
    info = dist_info_name(project.name, project.version)
    writer.add_text(f"{info}/METADATA", project.metadata())
    wheel = [
        "Wheel-Version: 1.0",
        "Generator: qxserialctrl_build",
        f"Root-Is-Purelib: {'true' if pure else 'false'}",
        f"Tag: py3-none-{tag}",
    ]
    writer.add_text(f"{info}/WHEEL", "\n".join(wheel) + "\n")
    lic = project.license_file()
    if lic is not None:
        writer.add_file(f"{info}/LICENSE", lic)


def _wheel_name(project: "Project", tag: str) -> str:
    return f"{normalized(project.name)}-{project.version}-py3-none-{tag}.whl"


# The launcher pip installs among the environment's scripts (it writes the
# environment's interpreter for "#!python"): it runs the program the wheel
# carries beside the package.
SIM_LAUNCHER = '''#!python
"""qxserial-sim, the virtual camera on a pseudo-terminal, as the qxserialctrl
wheel carries it beside the package."""
import os
import sys

try:
    import qxserialctrl
except ImportError:
    sys.exit("qxserial-sim: the qxserialctrl package is not installed in this environment")
program = os.path.join(os.path.dirname(qxserialctrl.__file__), "qxserial-sim")
os.execv(program, [program] + sys.argv[1:])
'''


def library_wheel(
    wheel_directory: str,
    library: Optional[str] = None,
    plat: Optional[str] = None,
    tree: Path = TREE,
    find_library: Optional[str] = None,
    sim_program: Optional[str] = None,
) -> str:
    """Build a wheel into wheel_directory and return its file name: a pure
    one without `library`, else a platform wheel carrying that file, and
    `find_library` (QxSerialFind) and `sim_program` (qxserial-sim) beside
    it when given."""
    project = Project(tree)
    if library:
        plan = Plan("files", library, find_library, sim_program, plat)
    elif find_library or sim_program or plat:
        raise ValueError(f"a companion file or a platform tag was given without the main library ({ENV_WHEEL_LIBRARY})")
    else:
        plan = Plan("pure")
    return _write_wheel(wheel_directory, plan, project)


def built_wheel(
    wheel_directory: str,
    tree: Path = TREE,
    build_dir: Optional[str] = None,
    sysroot: Optional[str] = None,
    plat: Optional[str] = None,
    log=None,  # noqa: ANN001
) -> str:
    """Build the native files from the library's sources (native.build) and
    a wheel that carries them; returns the wheel's file name."""
    project = Project(tree)
    source = native.source_tree(project.tree)
    if source is None:
        raise native.CannotBuild(f"no library sources beside {project.tree}. " + native.what_to_do())
    return _write_wheel(wheel_directory, Plan("build", plat=plat, source=source, build_dir=build_dir,
                                              sysroot=sysroot), project, log)


def _write_wheel(wheel_directory: str, plan: Plan, project: "Project", log=None) -> str:  # noqa: ANN001
    temporary = None
    try:
        if plan.kind == "build":
            build_dir = plan.build_dir
            if build_dir is None:
                temporary = tempfile.TemporaryDirectory(prefix="qxserialctrl-build-")
                build_dir = temporary.name
            built = native.build(plan.source, Path(build_dir), Path(plan.sysroot) if plan.sysroot else None, log)
            plan = Plan("files", str(built.library), str(built.find_library), str(built.sim_program), plan.plat)
        libraries, tag = _carried_and_tag(plan)
        name = _wheel_name(project, tag)
        with WheelWriter(Path(wheel_directory) / name) as writer:
            for arcname, path in project.package_files():
                writer.add_file(arcname, path)
            for carried_name, path in libraries:
                writer.add_file(f"{PACKAGE}/{carried_name}", path, executable=True)
            if any(carried_name == SIM_PROGRAM for carried_name, _ in libraries):
                scripts = f"{normalized(project.name)}-{project.version}.data/scripts"
                writer.add_bytes(f"{scripts}/{SIM_PROGRAM}", SIM_LAUNCHER.encode("utf-8"), executable=True)
            _write_dist_info(writer, project, tag, pure=not libraries)
        return name
    finally:
        if temporary is not None:
            temporary.cleanup()


def _build(wheel_directory: str, config: Optional[Mapping[str, object]], project: "Project") -> str:
    return _write_wheel(wheel_directory, _plan(config, project), project)


# ---------------------------------------------------------------- PEP 517 hooks


def get_requires_for_build_wheel(config_settings=None):  # noqa: ANN001, ANN201
    return []


def get_requires_for_build_sdist(config_settings=None):  # noqa: ANN001, ANN201
    return []


def get_requires_for_build_editable(config_settings=None):  # noqa: ANN001, ANN201
    return []


def _refusing(hook):  # noqa: ANN001, ANN202
    """A hook that tells a refusal in its words alone: pip shows what the
    hook printed, and a traceback would only bury it."""

    def run(*args, **kwargs):  # noqa: ANN002, ANN003, ANN202
        try:
            return hook(*args, **kwargs)
        except native.CannotBuild as e:
            print(str(e), file=sys.stderr)
            raise SystemExit(1) from None

    run.__name__ = hook.__name__
    run.__doc__ = hook.__doc__
    return run


@_refusing
def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):  # noqa: ANN001, ANN201
    project = Project()
    plan = _plan(config_settings, project)  # a refusal comes here already, before pip goes on
    if plan.kind == "files":
        _carried_and_tag(plan)  # and a bad library
    info = dist_info_name(project.name, project.version)
    target = Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(project.metadata(), encoding="utf-8")
    return info


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):  # noqa: ANN001, ANN201
    return prepare_metadata_for_build_wheel(metadata_directory, {"pure": "true"})


@_refusing
def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: ANN001, ANN201
    return _build(wheel_directory, config_settings, Project())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: ANN001, ANN201
    """A wheel whose .pth file puts this tree on sys.path: edits of the
    package take effect without reinstalling. It carries no native files:
    the package finds the library as a pure one does (QXSERIALCTRL_LIBRARY,
    then the system's loader), as a developer's checkout sets it."""
    project = Project()
    name = _wheel_name(project, "any")
    with WheelWriter(Path(wheel_directory) / name) as writer:
        writer.add_text(f"__editable__.{normalized(project.name)}-{project.version}.pth", str(project.tree) + "\n")
        _write_dist_info(writer, project, "any", pure=True)
    return name


def build_sdist(sdist_directory, config_settings=None):  # noqa: ANN001, ANN201
    """A source archive that builds on its own: the package, this backend,
    pyproject.toml, README.md, LICENSE and PKG-INFO, and under native/ the
    library's sources that a build of its files reads (native.SOURCE_ENTRIES),
    so that pip installs it by building them with CMake. The tests stay in
    the source tree: they read the C header and need the built library."""
    project = Project()
    base = f"{normalized(project.name)}-{project.version}"
    name = f"{base}.tar.gz"
    members: List[Tuple[str, Path]] = [("pyproject.toml", project.tree / "pyproject.toml")]
    for extra in ("README.md",):
        if (project.tree / extra).is_file():
            members.append((extra, project.tree / extra))
    lic = project.license_file()
    if lic is not None:
        members.append(("LICENSE", lic))
    for folder in (PACKAGE, "_build_backend"):
        for path in sorted((project.tree / folder).rglob("*")):
            rel = path.relative_to(project.tree)
            if path.is_file() and "__pycache__" not in rel.parts and path.suffix not in (".pyc", ".so", ".dll"):
                if re.search(r"\.so\.\d", path.name) or path.name == SIM_PROGRAM:
                    continue
                members.append((rel.as_posix(), path))
    source = native.source_tree(project.tree)
    if source is not None:
        for rel_name, path in native.source_files(source):
            members.append((f"{native.SOURCE_FOLDER_IN_SDIST}/{rel_name}", path))
    with tempfile.TemporaryDirectory() as tmp:
        pkg_info = Path(tmp) / "PKG-INFO"
        pkg_info.write_text(project.metadata(), encoding="utf-8")
        members.append(("PKG-INFO", pkg_info))
        target = Path(sdist_directory) / name
        with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as tar:
            for arcname, path in sorted(members):
                info = tar.gettarinfo(str(path), f"{base}/{arcname}")
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                info.mtime = _epoch()
                info.mode = 0o644
                with open(path, "rb") as f:
                    tar.addfile(info, f)
    return name


def _epoch() -> int:
    return int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))  # 1980-01-01, the zip format's first day


