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
def find_library():
    path = os.environ.get("QXSERIALCTRL_FIND_LIBRARY")
    if not path:
        pytest.skip("QXSERIALCTRL_FIND_LIBRARY does not name a built QxSerialFind (scripts/test.d/40-python sets it)")
    return path


@pytest.fixture
def sim_port(request, library_file):
    """A factory of sim: port names no other test uses: sim_port("serial=SN")."""

    def make(options: str = "") -> str:
        name = f"py{os.getpid()}_{next(_names)}"
        return f"sim:{name}" + (f"?{options}" if options else "")

    return make


PACKAGE_TREE = Path(__file__).resolve().parents[1]
WAIT_S = 120  # generous bound for a pip run or an interpreter start: catches a hang only


def clean_environment(**extra):
    """The environment of a user who set nothing: no library path, no
    loader path, no Python path, and pip told to stay offline."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QXSERIALCTRL_", "QXSERIAL_"))
           and k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update({"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"})
    env.update(extra)
    return env


def interpreters():
    """The interpreters the install tests run with: this one, and those
    that QX_TEST_PYTHONS names (colon-separated)."""
    import sys

    found = [sys.executable]
    found += [p for p in os.environ.get("QX_TEST_PYTHONS", "").split(os.pathsep) if p]
    return found
