"""What a native library file is, read from its own headers: the ELF or PE
machine, the names it exports, the libraries it needs, and for ELF the
symbol versions it asks of them. From that comes the wheel's platform tag.

Only the standard library is used, so the tag is the same whether or not
binutils are installed, and it is taken from the file, never from the
machine that builds the wheel.
"""

from __future__ import annotations

import re
import struct
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

# The libraries a manylinux wheel may take from the system without carrying
# them, as far as this package needs: glibc's own. libstdc++ and libgcc_s
# are allowed there only up to symbol versions that depend on the policy;
# a library that needs them is tagged linux_<arch>, the tag that promises
# nothing beyond the machine it was built for.
GLIBC_LIBRARIES = frozenset(
    [
        "libc.so.6",
        "libm.so.6",
        "libpthread.so.0",
        "libdl.so.2",
        "librt.so.1",
        "ld-linux-x86-64.so.2",
        "ld-linux.so.2",
        "ld-linux-aarch64.so.1",
    ]
)

# DLLs that every Windows has; a DLL that needs another one (a mingw runtime
# DLL such as libstdc++-6.dll or libwinpthread-1.dll) would not load on a
# machine without it, so it is refused for a wheel.
WINDOWS_SYSTEM_DLLS = frozenset(
    [
        "kernel32.dll",
        "user32.dll",
        "advapi32.dll",
        "ws2_32.dll",
        "mswsock.dll",
        "iphlpapi.dll",
        "setupapi.dll",
        "cfgmgr32.dll",
        "msvcrt.dll",
        "ucrtbase.dll",
        "ntdll.dll",
        "bcrypt.dll",
        "shell32.dll",
        "ole32.dll",
        "oleaut32.dll",
    ]
)

_ELF_MACHINES = {3: "i686", 62: "x86_64", 183: "aarch64", 40: "armv7l"}
_PE_MACHINES = {0x14C: "win32", 0x8664: "win_amd64", 0xAA64: "win_arm64"}


class NotALibrary(ValueError):
    """The file is neither an ELF nor a PE image this reader understands."""


@dataclass
class LibraryFile:
    """What a library file says about itself."""

    format: str  # "elf" or "pe"
    machine: str  # x86_64, i686, ... for ELF; win32, win_amd64 for PE
    soname: Optional[str] = None
    needed: List[str] = field(default_factory=list)
    # library -> the versions asked of it (ELF only), e.g. libc.so.6 -> {GLIBC_2.34}
    versions_needed: Dict[str, Set[str]] = field(default_factory=dict)
    exports: Set[str] = field(default_factory=set)
    # DT_RUNPATH, else DT_RPATH (ELF only): the folders the loader searches
    # for the libraries this one needs, as written ($ORIGIN unexpanded).
    runpath: List[str] = field(default_factory=list)

    def glibc_floor(self) -> Optional[Tuple[int, int]]:
        """The highest GLIBC_x.y asked of any library, or None."""
        best: Optional[Tuple[int, int]] = None
        for versions in self.versions_needed.values():
            for v in versions:
                m = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", v)
                if m:
                    here = (int(m.group(1)), int(m.group(2)))
                    best = here if best is None or here > best else best
        return best


def inspect(path: str) -> LibraryFile:
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x7fELF":
        return _read_elf(data)
    if data[:2] == b"MZ":
        return _read_pe(data)
    raise NotALibrary(f"{path}: not an ELF or PE file")


def _cstring(data: bytes, offset: int) -> str:
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8", "surrogateescape")


def _read_elf(data: bytes) -> LibraryFile:
    bits = {1: 32, 2: 64}.get(data[4])
    order = {1: "<", 2: ">"}.get(data[5])
    if bits is None or order is None:
        raise NotALibrary("ELF file of an unknown class or byte order")
    machine_code = struct.unpack_from(order + "H", data, 18)[0]
    machine = _ELF_MACHINES.get(machine_code, f"elf-machine-{machine_code}")
    if bits == 64:
        shoff = struct.unpack_from(order + "Q", data, 0x28)[0]
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        header = order + "IIQQQQIIQQ"
    else:
        shoff = struct.unpack_from(order + "I", data, 0x20)[0]
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        header = order + "IIIIIIIIII"
    sections = []
    for i in range(shnum):
        name, kind, _flags, _addr, offset, size, link, info, _align, entsize = struct.unpack_from(
            header, data, shoff + i * shentsize
        )
        sections.append((kind, offset, size, link, info, entsize))

    lib = LibraryFile("elf", machine)
    for kind, offset, size, link, info, entsize in sections:
        strings = sections[link][1] if link < len(sections) else 0
        if kind == 6:  # SHT_DYNAMIC
            entry = order + ("qQ" if bits == 64 else "iI")
            step = struct.calcsize(entry)
            for pos in range(offset, offset + size, step):
                tag, value = struct.unpack_from(entry, data, pos)
                if tag == 0:
                    break
                if tag == 1:  # DT_NEEDED
                    lib.needed.append(_cstring(data, strings + value))
                elif tag == 14:  # DT_SONAME
                    lib.soname = _cstring(data, strings + value)
                elif tag == 29:  # DT_RUNPATH, which the loader prefers to DT_RPATH
                    lib.runpath = _cstring(data, strings + value).split(":")
                elif tag == 15 and not lib.runpath:  # DT_RPATH
                    lib.runpath = _cstring(data, strings + value).split(":")
        elif kind == 0x6FFFFFFE:  # SHT_GNU_verneed: info entries
            pos = offset
            for _ in range(info):
                _version, count, file_name, aux, following = struct.unpack_from(order + "HHIII", data, pos)
                versions = lib.versions_needed.setdefault(_cstring(data, strings + file_name), set())
                apos = pos + aux
                for _ in range(count):
                    _hash, _vflags, _other, vname, anext = struct.unpack_from(order + "IHHII", data, apos)
                    versions.add(_cstring(data, strings + vname))
                    apos += anext
                pos += following
        elif kind == 11:  # SHT_DYNSYM
            entry = order + ("IBBHQQ" if bits == 64 else "IIIBBH")
            step = entsize or struct.calcsize(entry)
            for pos in range(offset + step, offset + size, step):  # entry 0 is the null symbol
                fields = struct.unpack_from(entry, data, pos)
                if bits == 64:
                    name, sym_info, _other, shndx = fields[0], fields[1], fields[2], fields[3]
                else:
                    name, sym_info, _other, shndx = fields[0], fields[3], fields[4], fields[5]
                binding = sym_info >> 4
                if shndx != 0 and binding in (1, 2) and name:  # defined, global or weak
                    lib.exports.add(_cstring(data, strings + name))
    return lib


def _read_pe(data: bytes) -> LibraryFile:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise NotALibrary("MZ file without a PE header")
    machine_code, nsections = struct.unpack_from("<HH", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, 0)
    if directories == optional:
        raise NotALibrary(f"PE optional header of unknown magic {magic:#x}")
    count = struct.unpack_from("<I", data, directories - 4)[0]
    sections = []
    table = optional + optional_size
    for i in range(nsections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + i * 40 + 8)
        sections.append((vaddr, max(vsize, rawsize), rawptr))

    def at(rva: int) -> int:
        for vaddr, size, rawptr in sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise NotALibrary(f"PE address {rva:#x} lies in no section")

    lib = LibraryFile("pe", _PE_MACHINES.get(machine_code, f"pe-machine-{machine_code:#x}"))
    export_rva = struct.unpack_from("<I", data, directories)[0] if count > 0 else 0
    if export_rva:
        base = at(export_rva)
        own_name, _ordinal_base, _nfunctions, nnames, _functions, names = struct.unpack_from("<IIIIII", data, base + 12)
        lib.soname = _cstring(data, at(own_name))
        for i in range(nnames):
            lib.exports.add(_cstring(data, at(struct.unpack_from("<I", data, at(names) + 4 * i)[0])))
    import_rva = struct.unpack_from("<I", data, directories + 8)[0] if count > 1 else 0
    if import_rva:
        pos = at(import_rva)
        while True:
            fields = struct.unpack_from("<IIIII", data, pos)
            if not any(fields):
                break
            lib.needed.append(_cstring(data, at(fields[3])))
            pos += 20
    return lib


class UnfitLibrary(ValueError):
    """The library cannot be carried by a wheel for the asked platform."""


def platform_tag(lib: LibraryFile, carried: Iterable[str] = ()) -> str:
    """The most portable platform tag the file honestly earns. `carried`
    names the other files the wheel carries beside it (by the names the
    loader asks for: the SONAME, the DLL's name); a need of one of them is
    met by the wheel itself."""
    if lib.format == "pe":
        if not lib.machine.startswith("win"):
            raise UnfitLibrary(f"a PE file for an unknown machine ({lib.machine})")
        beside = {n.lower() for n in carried}
        foreign = sorted(
            n for n in lib.needed if n.lower() not in WINDOWS_SYSTEM_DLLS | beside and not _is_api_set(n)
        )
        if foreign:
            raise UnfitLibrary(
                "the DLL needs DLLs that Windows does not have: " + ", ".join(foreign) + " (link the runtime statically)"
            )
        return lib.machine
    floor = lib.glibc_floor()
    outside = [n for n in lib.needed if n not in GLIBC_LIBRARIES and n not in set(carried)]
    if floor is None or outside:
        return f"linux_{lib.machine}"
    return f"manylinux_{floor[0]}_{floor[1]}_{lib.machine}"


def check_carried(name: str, lib: LibraryFile) -> None:
    """Refuse a file that would look for its libraries outside the folder it
    is carried in: a search path of the machine that built it (a build
    tree's RUNPATH) is no path of the machines the wheel installs on."""
    foreign = [d for d in lib.runpath if d != "$ORIGIN" and not d.startswith("$ORIGIN/")]
    if foreign:
        shown = ":".join(lib.runpath)
        raise UnfitLibrary(f"{name} searches {shown} for its libraries (RUNPATH): build it with $ORIGIN alone")


def wheel_tag(files: Sequence[Tuple[str, LibraryFile]]) -> str:
    """The platform tag that every native file of a wheel earns together,
    given as (the name it is carried under, what it is): each file's own
    tag with the others' needs met by the wheel, all for one machine; the
    highest glibc floor among them, or linux_<arch> when one earns no more."""
    if not files:
        raise UnfitLibrary("a platform wheel needs a native file")
    names = [name for name, _ in files]
    for name, lib in files:
        check_carried(name, lib)
    tags = []
    for i, (name, lib) in enumerate(files):
        others = names[:i] + names[i + 1 :]
        tags.append((name, lib, platform_tag(lib, others)))
    first_name, first, first_tag = tags[0]
    for name, lib, tag in tags[1:]:
        if (lib.format, lib.machine) != (first.format, first.machine):
            raise UnfitLibrary(f"{name} is for {lib.machine}, {first_name} for {first.machine}: one wheel, one machine")
    if first.format == "pe":
        return first_tag
    floors = []
    for _, _, tag in tags:
        m = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
        if not m:
            return f"linux_{first.machine}"
        floors.append((int(m.group(1)), int(m.group(2))))
    top = max(floors)
    return f"manylinux_{top[0]}_{top[1]}_{first.machine}"


def _is_api_set(name: str) -> bool:
    return name.lower().startswith(("api-ms-win-", "ext-ms-win-"))


def accepts_platform(lib: LibraryFile, asked: str, earned: Optional[str] = None) -> bool:
    """Whether a platform tag asked for by the caller fits the file: the same
    Windows machine, or a Linux tag of the same machine that promises no
    more than the file earns (an older glibc floor is a false promise; a
    newer one, or plain linux_<arch>, only narrows where it installs).
    `earned` is the tag the wheel's files earn together (wheel_tag), when
    the file is not the only one."""
    earned = platform_tag(lib) if earned is None else earned
    if lib.format == "pe":
        return asked == earned
    if asked == f"linux_{lib.machine}":
        return True
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", asked)
    e = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", earned)
    if not m or not e or m.group(3) != lib.machine:
        return False
    return (int(m.group(1)), int(m.group(2))) >= (int(e.group(1)), int(e.group(2)))
