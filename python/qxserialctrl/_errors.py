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
- no complete answer from the camera (QX_SERIAL_E_NO_RESPONSE), and a
  caller's time limit that passed first, is a NoResponseError, also a
  TimeoutError;
- the camera's refusal of a read or a write (an unknown or read-only key, a
  value outside its range) is a CameraRefusedError, also a ValueError, that
  names the key, the value and the type asked.

A key read as a number that holds text which is no number raises
NotANumberError, a ValueError (no library call failed). Every message says
on its first line what happened to what, and on its second what to try
(`.hint`). Status is a status code as a number with its name.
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


class Status(int):
    """A status code as the library returns it: the number itself (it
    compares, hashes and prints as the number, 2147483655) with its name
    (`QX_SERIAL_E_NO_RESPONSE`, or "port error 2 (No such file or
    directory)" for a port's error number) and meaning."""

    __slots__ = ()

    @property
    def name(self) -> str:
        return status_name(int(self))

    @property
    def meaning(self) -> str:
        return status_rows().get(int(self), ("", PORT_ERROR_MEANING))[1]

    @property
    def is_port_error(self) -> bool:
        """True for an error number of the port passed on unchanged."""
        return int(self) != 0 and not self & 0x80000000

    def __repr__(self) -> str:
        return f"<Status 0x{int(self):08X} {self.name}>"

    __str__ = int.__repr__


# What to try next, by status; a port error's class has its own.
_STATUS_HINTS: Dict[int, str] = {
    E_INVALID_HANDLE: "The handle is gone: open the camera again.",
    E_BUFFER_SMALL: "Read the value into a larger buffer: 64 bytes take every value.",
    E_WRONG_STATE: "Open the camera first (open() or a with block); a camera reported lost stays open until it "
    "is closed.",
    E_INVALID_PARAM: "Check the arguments: a key without blanks or control characters, a value text that is not "
    "empty and holds no line break.",
    E_NO_RESOURCE: "Close the cameras no longer in use and try again; for a probe, qxserialctrl.check_port() tells "
    "what the port is.",
    E_NO_RESPONSE: "Check the cable, the camera's power and the baud rate; qxserialctrl.scan() tries the usual "
    "rates.",
    E_OVERFLOW: "The answer is longer than the room for it: read_mem() with a larger size shows all of it.",
}


def _is_network(port: Optional[str]) -> bool:
    return bool(port) and port.startswith(("tcp://", "rfc2217://"))  # type: ignore[union-attr]


class QxSerialError(Exception):
    """A call of the library failed. `status` is the code (a positive
    32-bit number), `name` its name, `meaning` what it means, `call` what
    the package was doing, `port` the port name when one was involved,
    `hint` what to try. The message's first line says what happened, the
    second what to try."""

    def __init__(
        self,
        status: int,
        call: str = "",
        port: Optional[str] = None,
        *,
        happened: Optional[str] = None,
        hint: Optional[str] = None,
    ) -> None:
        self.status = status
        self.name = status_name(status)
        self.meaning = status_rows().get(status, ("", PORT_ERROR_MEANING))[1]
        self.call = call
        self.port = port
        self.hint = self._default_hint() if hint is None else hint
        if happened is None:
            happened = f"{self.name} (0x{status:08X}): {self.meaning}"
        self._message = self._where() + happened + (f"\n{self.hint}" if self.hint else "")
        Exception.__init__(self, self._message)

    def _where(self) -> str:
        """The start of the first line: what the package was doing, on which port."""
        if not self.call:
            return ""
        if self.port and self.port not in self.call:
            return f"{self.call} on {self.port}: "
        return f"{self.call}: "

    def _default_hint(self) -> str:
        return _STATUS_HINTS.get(self.status, "")

    def __str__(self) -> str:
        return self._message

    def __reduce__(self):  # noqa: ANN204 - rebuilt from the same values, then given the same state
        return (type(self), (self.status, self.call, self.port), self.__dict__)

    @property
    def is_port_error(self) -> bool:
        """True for an error number of the serial port passed on unchanged."""
        return not self.status & 0x80000000


class PortError(QxSerialError, OSError):
    """The port's own error number (`port_error`, and `.errno`), passed on
    by the library as the status, or found out after a probe refused the
    port with QX_SERIAL_E_NO_RESOURCE (then `.status` stays that code)."""

    #: What happened to the port, for the message's first line.
    happened = "the port could not be used"

    def __init__(
        self,
        status: int,
        call: str = "",
        port: Optional[str] = None,
        port_error: Optional[int] = None,
        *,
        happened: Optional[str] = None,
        hint: Optional[str] = None,
    ) -> None:
        number = status if port_error is None else port_error
        self.port_error = number
        if happened is None:
            if number == status:
                happened = f"{status_name(number)} (0x{status:08X}): {self.happened}"
            else:  # the probe's refusal of the port, and the reason behind it
                happened = (
                    f"{self.happened}: {status_name(number)} "
                    f"(the probe's status: {status_name(status)}, 0x{status:08X})"
                )
        QxSerialError.__init__(self, status, call, port, happened=happened, hint=hint)
        text = port_error_text(number)
        if sys.platform == "win32":
            OSError.__init__(self, None, text, port, number)
        else:
            OSError.__init__(self, number, text, port)
        self.args = (self._message,)

    def _default_hint(self) -> str:
        if _is_network(self.port):
            return "Check that the server (ser2net, a terminal server) runs and takes connections at that address."
        return f"Check the port and its adapter; the system's error number is {self.port_error}."

    def __reduce__(self):  # noqa: ANN204
        return (type(self), (self.status, self.call, self.port, self.port_error), self.__dict__)

    def __str__(self) -> str:
        return self._message


class PortNotFoundError(PortError, FileNotFoundError):
    """No such port (or no device behind its node, or a network name that
    does not resolve)."""

    happened = "there is no such port"

    def _default_hint(self) -> str:
        if _is_network(self.port):
            return "Check the host name: it does not resolve to an address."
        return (
            "Check the name and that the device is plugged in; qxserialctrl.list_ports() lists the serial ports "
            "of this machine."
        )


class PortBusyError(PortError):
    """Another program (or handle) holds the port."""

    happened = "another program or camera holds the port"

    def _default_hint(self) -> str:
        return "Close the program or camera that has the port open (on Linux, fuser names it), then try again."


class PortPermissionError(PortError, PermissionError):
    """No permission to open the port (on Linux: join the dialout group)."""

    happened = "this user may not open the port"

    def _default_hint(self) -> str:
        return (
            "Join the group that owns the port (on Linux usually dialout: sudo usermod -aG dialout $USER, then log "
            "in again), or ask for access."
        )


class NotASerialPortError(PortError):
    """The name opens, but it is not a serial port (/dev/null, a file)."""

    happened = "the name is not a serial port"

    def _default_hint(self) -> str:
        return (
            "Name a serial port, such as /dev/ttyUSB0, /dev/ttyACM0 or COM3; qxserialctrl.list_ports() lists "
            "them."
        )


class NoResponseError(QxSerialError, TimeoutError):
    """No complete answer from the camera in time: cable, power, baud rate.
    `timeout` is the caller's time limit in seconds when that ended the
    wait, None when the library's own wait did."""

    def __init__(
        self,
        status: int = E_NO_RESPONSE,
        call: str = "",
        port: Optional[str] = None,
        *,
        timeout: Optional[float] = None,
        happened: Optional[str] = None,
        hint: Optional[str] = None,
    ) -> None:
        self.timeout = timeout
        QxSerialError.__init__(self, status, call, port, happened=happened, hint=hint)
        self.args = (self._message,)

    def __str__(self) -> str:
        return self._message


def timed_out(call: str, port: Optional[str], timeout: float, stage: str = "") -> NoResponseError:
    """The error of a call whose caller's time limit passed before the
    library finished it."""
    happened = f"no answer within {timeout:g} s" + (f" ({stage})" if stage else "")
    hint = (
        "The library's call goes on behind this one and ends within the library's own wait (about 6.8 s); the "
        "next call on this camera or port waits for it. Check the cable, the camera's power and the baud rate, or "
        "allow more time."
    )
    return NoResponseError(E_NO_RESPONSE, call, port, timeout=timeout, happened=happened, hint=hint)


_TYPE_NAMES = {0: "int", 1: "float", 2: "bool", 3: "str"}


def _type_name(value_type: object) -> str:
    try:
        return _TYPE_NAMES.get(int(value_type), str(value_type))  # type: ignore[call-overload]
    except (TypeError, ValueError):
        return str(value_type)


class CameraRefusedError(QxSerialError, ValueError):
    """The camera answered a read or a write with a refusal: it does not
    know the key, the key is read-only, or the value is not one it takes.
    `key`, `value` (None for a read), `value_type` (the ValueType asked),
    `reason` (the camera's own words for the key, such as "unknown", where
    it gave some) and `current` (the key's value text, read after a refused
    write, where the camera gave it). `status` stays
    QX_SERIAL_E_INVALID_PARAM, the library's status for a refusal."""

    def __init__(
        self,
        status: int = E_INVALID_PARAM,
        call: str = "",
        port: Optional[str] = None,
        *,
        key: str = "",
        value: object = None,
        value_type: object = 3,
        reason: Optional[str] = None,
        current: Optional[str] = None,
    ) -> None:
        self.key = key
        self.value = value
        self.value_type = value_type
        self.reason = reason
        self.current = current
        happened, hint = self._say()
        QxSerialError.__init__(self, status, call, port, happened=f"{happened} ({status_name(status)})", hint=hint)
        self.args = (self._message,)

    def _say(self) -> Tuple[str, str]:
        kind = _type_name(self.value_type)
        spelling = "Check the key's spelling and case: keys are case-sensitive (ExposureTime, DeviceUserID)."
        unknown = self.reason is not None and self.reason.strip().lower() == "unknown"
        if self.value is None:  # a read
            if unknown:
                return f"the camera does not know the key {self.key} (asked as {kind})", spelling
            if self.reason:
                return (
                    f"the camera refused to read {self.key} (as {kind}): {self.reason!r}",
                    "Those are the camera's own words about the key; its settings or licence may not allow it.",
                )
            return f"the camera refused to read {self.key} (as {kind})", "The camera may not know the key. " + spelling
        asked = f"the camera refused {self.value!r} ({kind}) for {self.key}"
        if unknown:
            return f"{asked}: it does not know that key", spelling
        if self.current is not None:
            return (
                f"{asked}, which holds {self.current!r}",
                "The key may be read-only, or the value outside its range or not of its kind: try a value like the "
                "one it holds.",
            )
        if self.reason:
            return f"{asked}: a read of it says {self.reason!r}", "Those are the camera's own words about the key."
        return (
            asked,
            "The key may be unknown or read-only, or the value outside its range: check the key's spelling and "
            "case, and the value.",
        )

    def __str__(self) -> str:
        return self._message


class NotANumberError(ValueError):
    """A key read as a number holds text that is no number (PixelFormat's
    "Mono8" read as int): the library would have read it as 0. `key`,
    `text` (the camera's text), `value_type` (the ValueType asked), `port`."""

    def __init__(self, key: str, text: str, value_type: object, port: Optional[str] = None) -> None:
        self.key = key
        self.text = text
        self.value_type = value_type
        self.port = port
        kind = _type_name(value_type)
        where = f"get {key}" + (f" on {port}" if port else "")
        self._message = (
            f"{where}: {key} holds the text {text!r}, which is not a number to read as {kind}\n"
            f"Read it as text: get({key!r}) or get({key!r}, str)."
        )
        ValueError.__init__(self, self._message)

    def __reduce__(self):  # noqa: ANN204
        return (type(self), (self.key, self.text, self.value_type, self.port))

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
