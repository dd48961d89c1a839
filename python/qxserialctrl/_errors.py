"""The exceptions of the package, one class per kind of failure.

Every failure of a library call is a QxSerialError with the status code
(`.status`), its name and meaning. The kinds a program handles on their own
are subclasses that are also the built-in exception it would expect:

- a port error passed on by the library (the operating system's error
  number, top bit clear) is a PortError, an OSError whose `.errno` is that
  number (on Windows `.winerror` holds the Win32 code and `.errno` Python's
  errno for it), with `.filename` the port; the common ones have classes of
  their own: PortNotFoundError (also a FileNotFoundError), PortBusyError,
  PortPermissionError (also a PermissionError) and NotASerialPortError;
- no complete answer from the camera (QX_SERIAL_E_NO_RESPONSE) is a
  NoResponseError, also a TimeoutError.
"""

from __future__ import annotations

import errno as _errno
import os
import sys
from typing import Dict, Optional, Tuple, Type

OK = 0x00000000
E_INVALID_HANDLE = 0x80000000
E_BUFFER_SMALL = 0x80000002
E_WRONG_STATE = 0x80000003
E_INVALID_PARAM = 0x80000004
E_NO_RESOURCE = 0x80000006
E_NO_RESPONSE = 0x80000007
E_OVERFLOW = 0x8000000A

#: The library's status codes: code -> (name, meaning), as in the C header's
#: QX_SERIAL_STATUS_TABLE (the tests compare the two). Names and meanings are
#: read from the companion library QxSerialFind where it is found
#: (status_rows()); this table stands in for it where it is not.
STATUS_TABLE: Dict[int, Tuple[str, str]] = {
    OK: ("QX_SERIAL_OK", "success"),
    E_INVALID_HANDLE: (
        "QX_SERIAL_E_INVALID_HANDLE",
        "the handle is not one that CreateHandle made, or it was destroyed; CreateHandle got a NULL pointer or "
        "could not make the handle",
    ),
    E_BUFFER_SMALL: ("QX_SERIAL_E_BUFFER_SMALL", "a text value does not fit the caller's buffer"),
    E_WRONG_STATE: (
        "QX_SERIAL_E_WRONG_STATE",
        "the handle is not in the state the call needs: not open, already open, or closed",
    ),
    E_INVALID_PARAM: (
        "QX_SERIAL_E_INVALID_PARAM",
        "a NULL, empty, too long or unsupported argument, a key or value with forbidden characters, or the camera "
        "refused the request",
    ),
    E_NO_RESOURCE: ("QX_SERIAL_E_NO_RESOURCE", "memory or a thread could not be had, or the probed port cannot be used"),
    E_NO_RESPONSE: ("QX_SERIAL_E_NO_RESPONSE", "the camera's answer was not complete in time, or could not be parsed"),
    E_OVERFLOW: (
        "QX_SERIAL_E_OVERFLOW",
        "an answer is longer than the room for it: a value of more than 63 characters, or a raw answer past the "
        "caller's buffer",
    ),
}

PORT_ERROR_MEANING = "a serial-port error passed on by the library"


def port_error_text(number: int, platform: str = sys.platform) -> str:
    """The system's text for a port error number: errno text on POSIX, the
    Win32 message on Windows."""
    if platform == "win32" and sys.platform == "win32":
        import ctypes

        return ctypes.FormatError(number).strip()  # type: ignore[attr-defined]
    if platform == "win32":
        return f"Windows error {number}"
    return os.strerror(number)


_companion_rows: Optional[Dict[int, Tuple[str, str]]] = None


def status_rows() -> Dict[int, Tuple[str, str]]:
    """The status table: the companion library's, or STATUS_TABLE without it."""
    global _companion_rows
    if _companion_rows is None:
        from . import _find

        try:
            _companion_rows = _find.status_table()
        except OSError:
            return STATUS_TABLE
    return _companion_rows


def status_name(status: int) -> str:
    """The name of a status code; a port error (top bit clear) is named with
    its number and the system's text for it."""
    entry = status_rows().get(status)
    if entry is not None:
        return entry[0]
    if status & 0x80000000:
        return f"unknown library status 0x{status:08X}"
    return f"port error {status} ({port_error_text(status)})"


class QxSerialError(Exception):
    """A call of the library failed. `status` is the code (a positive
    32-bit number), `name` its name, `meaning` what it means, `call` what
    the package was doing, `port` the port name when one was involved."""

    def __init__(self, status: int, call: str = "", port: Optional[str] = None) -> None:
        self.status = status
        self.name = status_name(status)
        self.meaning = status_rows().get(status, ("", PORT_ERROR_MEANING))[1]
        self.call = call
        self.port = port
        where = f"{call}: " if call else ""
        self._message = f"{where}{self.name} (0x{status:08X}): {self.meaning}"
        Exception.__init__(self, self._message)

    def __str__(self) -> str:
        return self._message

    def __reduce__(self):  # noqa: ANN204 - rebuilt from the same three values
        return (type(self), (self.status, self.call, self.port))

    @property
    def is_port_error(self) -> bool:
        """True for an error number of the serial port passed on unchanged."""
        return not self.status & 0x80000000


class PortError(QxSerialError, OSError):
    """The port's own error number (`port_error`, and `.errno`), passed on
    by the library as the status, or found out after a probe refused the
    port with QX_SERIAL_E_NO_RESOURCE (then `.status` stays that code)."""

    def __init__(self, status: int, call: str = "", port: Optional[str] = None, port_error: Optional[int] = None) -> None:
        number = status if port_error is None else port_error
        QxSerialError.__init__(self, status, call, port)
        if number != status:
            self._message += f"; the port: {status_name(number)}"
        self.port_error = number
        text = port_error_text(number)
        if sys.platform == "win32":
            OSError.__init__(self, None, text, port, number)
        else:
            OSError.__init__(self, number, text, port)
        self.args = (self._message,)

    def __reduce__(self):  # noqa: ANN204
        return (type(self), (self.status, self.call, self.port, self.port_error))

    def __str__(self) -> str:
        return self._message


class PortNotFoundError(PortError, FileNotFoundError):
    """No such port (or no device behind its node, or a network name that
    does not resolve)."""


class PortBusyError(PortError):
    """Another program (or handle) holds the port."""


class PortPermissionError(PortError, PermissionError):
    """No permission to open the port (on Linux: join the dialout group)."""


class NotASerialPortError(PortError):
    """The name opens, but it is not a serial port (/dev/null, a file)."""


class NoResponseError(QxSerialError, TimeoutError):
    """No complete answer from the camera in time: cable, power, baud rate."""

    def __init__(self, status: int = E_NO_RESPONSE, call: str = "", port: Optional[str] = None) -> None:
        QxSerialError.__init__(self, status, call, port)
        self.args = (self._message,)

    def __str__(self) -> str:
        return self._message


# The port error numbers with a class of their own, per system. On Windows
# the library passes Win32 codes; 5 there is what an open of a port another
# program holds gets (permission is not told apart), 6 what a device that is
# no serial port gets.
_PORT_CLASSES: Dict[str, Dict[int, Type[PortError]]] = {
    "posix": {
        _errno.ENOENT: PortNotFoundError,
        _errno.ENODEV: PortNotFoundError,
        _errno.ENXIO: PortNotFoundError,
        _errno.EBUSY: PortBusyError,
        _errno.EACCES: PortPermissionError,
        _errno.EPERM: PortPermissionError,
        _errno.ENOTTY: NotASerialPortError,
    },
    "win32": {
        2: PortNotFoundError,  # ERROR_FILE_NOT_FOUND
        3: PortNotFoundError,  # ERROR_PATH_NOT_FOUND
        5: PortBusyError,  # ERROR_ACCESS_DENIED
        6: NotASerialPortError,  # ERROR_INVALID_HANDLE
    },
}


def error_class(status: int, platform: str = sys.platform) -> Type[QxSerialError]:
    """The exception class for a failed call's status on a system."""
    if status == E_NO_RESPONSE:
        return NoResponseError
    if status & 0x80000000:
        return QxSerialError
    table = _PORT_CLASSES["win32" if platform == "win32" else "posix"]
    return table.get(status, PortError)


def error_for(
    status: int, call: str = "", port: Optional[str] = None, port_error: Optional[int] = None
) -> QxSerialError:
    """The exception for a failed call's status; with `port_error`, the
    port's own error number that lies behind a library status."""
    if port_error is not None and port_error != 0 and not port_error & 0x80000000:
        return error_class(port_error)(status, call, port, port_error)  # type: ignore[call-arg]
    return error_class(status)(status, call, port)
