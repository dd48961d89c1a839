"""The build backend of the qxserialctrl package (PEP 517 and PEP 660),
written with the standard library alone, so that `pip install ./python`
needs neither the network nor setuptools or wheel.

A plain build gives a pure wheel (py3-none-any) that finds the library
through QXSERIALCTRL_LIBRARY, the system's loader or a copy beside the
package. A platform wheel carries the library beside the package; name the
file with the config setting `library` (pip's `--config-settings library=PATH`) or the
environment variable QXSERIALCTRL_WHEEL_LIBRARY, and the companion library
QxSerialFind to carry beside it with `find_library`
(QXSERIALCTRL_WHEEL_FIND_LIBRARY). The platform tag comes from the files
themselves, earned by each of them (`manylinux_2_34_x86_64`,
`linux_x86_64`, `win32`, `win_amd64`); `plat` (QXSERIALCTRL_WHEEL_PLAT) asks
for a tag, which must fit them.
"""

from __future__ import annotations

import os
import re
import tarfile
import tempfile
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Tuple

from . import binaries, pyproject
from .wheelfile import WheelWriter, dist_info_name, normalized

ENV_WHEEL_LIBRARY = "QXSERIALCTRL_WHEEL_LIBRARY"
ENV_WHEEL_FIND_LIBRARY = "QXSERIALCTRL_WHEEL_FIND_LIBRARY"
ENV_WHEEL_PLAT = "QXSERIALCTRL_WHEEL_PLAT"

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
            if re.search(r"\.so\.\d", path.name):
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


def _libraries_and_tag(config: Optional[Mapping[str, object]]) -> Tuple[List[Tuple[str, Path]], str]:
    """The native files to carry, as (name beside the package, file), and
    the wheel's tag: "any" with none."""
    library = _setting(config, "library", ENV_WHEEL_LIBRARY)
    find_library = _setting(config, "find_library", ENV_WHEEL_FIND_LIBRARY)
    asked = _setting(config, "plat", ENV_WHEEL_PLAT)
    if library is None:
        if find_library:
            raise ValueError(
                f"the companion library {find_library} was given without the main library ({ENV_WHEEL_LIBRARY})"
            )
        if asked:
            raise ValueError(f"a platform tag ({asked}) was asked for but no library given ({ENV_WHEEL_LIBRARY})")
        return [], "any"
    carried: List[Tuple[str, Path, binaries.LibraryFile]] = []
    for given, module, stem in ((library, "_native.py", "QxSerialCtrl"), (find_library, "_find.py", "QxSerialFind")):
        if given is None:
            continue
        path = Path(given).resolve()
        lib = binaries.inspect(str(path))
        missing = sorted(set(_called_functions(module)) - lib.exports)
        if missing:
            raise binaries.UnfitLibrary(f"{path} does not export {', '.join(missing)}")
        carried.append((_library_name(path, lib, stem), path, lib))
    files = [(name, lib) for name, _, lib in carried]
    tag = binaries.wheel_tag(files)
    if asked and asked != tag:
        if not all(binaries.accepts_platform(lib, asked, tag) for _, lib in files):
            names = " and ".join(str(path) for _, path, _ in carried)
            raise binaries.UnfitLibrary(f"{names}: a {tag} wheel; it cannot be tagged {asked}")
        tag = asked
    return [(name, path) for name, path, _ in carried], tag


def _called_functions(module: str = "_native.py") -> List[str]:
    """The library functions a module of the package declares and calls."""
    native = (TREE / PACKAGE / module).read_text(encoding="utf-8")
    return re.findall(r'_declare\(\s*"(\w+)"', native)


def _library_name(path: Path, lib: binaries.LibraryFile, stem: str = "QxSerialCtrl") -> str:
    """The name the package looks for beside itself: the DLL's own name, or
    the SONAME, which is also the name the companion asks the loader for."""
    if lib.format == "pe":
        return f"{stem}.dll"
    return lib.soname or path.name


def _write_dist_info(writer: WheelWriter, project: Project, tag: str, pure: bool) -> None:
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


def _wheel_name(project: Project, tag: str) -> str:
    return f"{normalized(project.name)}-{project.version}-py3-none-{tag}.whl"


def library_wheel(
    wheel_directory: str,
    library: Optional[str] = None,
    plat: Optional[str] = None,
    tree: Path = TREE,
    find_library: Optional[str] = None,
) -> str:
    """Build a wheel into wheel_directory and return its file name: a pure
    one without `library`, else a platform wheel carrying that file, and
    `find_library` (QxSerialFind) beside it when given."""
    config: Dict[str, object] = {}
    if library:
        config["library"] = library
    if find_library:
        config["find_library"] = find_library
    if plat:
        config["plat"] = plat
    saved = {k: os.environ.pop(k, None) for k in (ENV_WHEEL_LIBRARY, ENV_WHEEL_FIND_LIBRARY, ENV_WHEEL_PLAT)}
    try:
        return _build(wheel_directory, config, Project(tree))
    finally:
        for k, v in saved.items():
            if v is not None:
                os.environ[k] = v


def _build(wheel_directory: str, config: Optional[Mapping[str, object]], project: Project) -> str:
    libraries, tag = _libraries_and_tag(config)
    name = _wheel_name(project, tag)
    with WheelWriter(Path(wheel_directory) / name) as writer:
        for arcname, path in project.package_files():
            writer.add_file(arcname, path)
        for carried_name, path in libraries:
            writer.add_file(f"{PACKAGE}/{carried_name}", path, executable=True)
        _write_dist_info(writer, project, tag, pure=not libraries)
    return name


# ---------------------------------------------------------------- PEP 517 hooks


def get_requires_for_build_wheel(config_settings=None):  # noqa: ANN001, ANN201
    return []


def get_requires_for_build_sdist(config_settings=None):  # noqa: ANN001, ANN201
    return []


def get_requires_for_build_editable(config_settings=None):  # noqa: ANN001, ANN201
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):  # noqa: ANN001, ANN201
    project = Project()
    _libraries_and_tag(config_settings)  # a bad library fails here already, before pip goes on
    info = dist_info_name(project.name, project.version)
    target = Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(project.metadata(), encoding="utf-8")
    return info


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):  # noqa: ANN001, ANN201
    return prepare_metadata_for_build_wheel(metadata_directory, None)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: ANN001, ANN201
    return _build(wheel_directory, config_settings, Project())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: ANN001, ANN201
    """A wheel whose .pth file puts this tree on sys.path: edits of the
    package take effect without reinstalling."""
    project = Project()
    name = _wheel_name(project, "any")
    with WheelWriter(Path(wheel_directory) / name) as writer:
        writer.add_text(f"__editable__.{normalized(project.name)}-{project.version}.pth", str(project.tree) + "\n")
        _write_dist_info(writer, project, "any", pure=True)
    return name


def build_sdist(sdist_directory, config_settings=None):  # noqa: ANN001, ANN201
    """A source archive that builds on its own: the package, this backend,
    pyproject.toml, README.md, LICENSE and PKG-INFO. The tests stay in the
    source tree: they read the C header and need the built library."""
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
                members.append((rel.as_posix(), path))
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


