"""The tests run against the library that QXSERIALCTRL_LIBRARY names (the
stage script points it at the native build) and the in-process virtual
camera behind sim: port names."""

import itertools
import os
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("QX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
_names = itertools.count()


@pytest.fixture
def library_file() -> str:
    path = os.environ.get("QXSERIALCTRL_LIBRARY")
    if not path:
        pytest.skip("QXSERIALCTRL_LIBRARY does not name a built library (scripts/test.d/40-python sets it)")
    return path


@pytest.fixture
def sim_port(request, library_file):
    """A factory of sim: port names no other test uses: sim_port("serial=SN")."""

    def make(options: str = "") -> str:
        name = f"py{os.getpid()}_{next(_names)}"
        return f"sim:{name}" + (f"?{options}" if options else "")

    return make
