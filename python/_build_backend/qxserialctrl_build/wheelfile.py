"""Writing a wheel (the binary distribution format of PEP 427): a zip file
whose .dist-info/RECORD lists every other member with its sha256 and size.
Members are written in the order given, with fixed dates and modes, so
that the same inputs make the same bytes."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import zipfile
from pathlib import Path
from typing import List, Tuple


def normalized(name: str) -> str:
    """A distribution name as it appears in file names (PEP 503, then '_')."""
    return re.sub(r"[-_.]+", "_", name).lower()


def dist_info_name(name: str, version: str) -> str:
    return f"{normalized(name)}-{version}.dist-info"


def record_hash(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _date() -> Tuple[int, int, int, int, int, int]:
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    import time

    t = time.gmtime(max(epoch, 315532800))
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)


class WheelWriter:
    """Add members, then close: RECORD is written last, naming itself with
    neither hash nor size."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.records: List[Tuple[str, str, int]] = []
        self.names: set = set()
        self.zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)

    def add_bytes(self, arcname: str, data: bytes, executable: bool = False) -> None:
        if arcname in self.names:
            raise ValueError(f"{arcname} twice in {self.path.name}")
        self.names.add(arcname)
        info = zipfile.ZipInfo(arcname, date_time=_date())
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o100755 if executable else 0o100644) << 16
        self.zip.writestr(info, data)
        self.records.append((arcname, record_hash(data), len(data)))

    def add_text(self, arcname: str, text: str) -> None:
        self.add_bytes(arcname, text.encode("utf-8"))

    def add_file(self, arcname: str, path: Path, executable: bool = False) -> None:
        self.add_bytes(arcname, Path(path).read_bytes(), executable)

    def close(self) -> None:
        infos = [n for n in self.names if n.endswith(".dist-info/WHEEL")]
        if len(infos) != 1:
            raise ValueError("a wheel has exactly one .dist-info/WHEEL")
        record = infos[0][: -len("WHEEL")] + "RECORD"
        lines = [f"{name},{digest},{size}" for name, digest, size in self.records]
        lines.append(f"{record},,")
        info = zipfile.ZipInfo(record, date_time=_date())
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100644 << 16
        self.zip.writestr(info, "\n".join(lines) + "\n")
        self.zip.close()

    def __enter__(self) -> "WheelWriter":
        return self

    def __exit__(self, kind, value, tb) -> None:  # noqa: ANN001
        if kind is None:
            self.close()
        else:
            self.zip.close()
            self.path.unlink()
