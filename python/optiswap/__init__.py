"""Lens changers driven through Optiswap's C interface, over ctypes.

    with optiswap.Nikon(port=3) as nosepiece:
        nosepiece.set_position(2)
        print(nosepiece.get_position())

Each class connects on entering a with block and disconnects on leaving it; a
failed operation raises ChangerError. The library is the file that the
environment variable OPTISWAP_LIBRARY names, else the one installed with this
package, else the one the system's loader finds.
"""
from __future__ import annotations

import ctypes
import os
import sys
from typing import Optional, TypeVar, Union

__all__ = ["ChangerError", "Simulation", "DualTube", "LinearTurret", "Nikon", "library_version"]

# The package's version, the project's version (a test checks the two agree).
__version__ = "1.1.0"

_API_VERSION = 1
# GetPosition leaves its int alone when the changer has no position to report.
_NO_POSITION = -(2**31)


class _Record(ctypes.Structure):
    _fields_ = [
        ("info_index", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("control_type", ctypes.c_int),
        ("port_no", ctypes.c_char_p),
        ("baud_rate", ctypes.c_int),
        ("param1", ctypes.c_int),
        ("param2", ctypes.c_int),
        ("param3", ctypes.c_int),
        ("param4", ctypes.c_int),
    ]


class _OpaqueChanger(ctypes.Structure):
    pass


_Handle = ctypes.POINTER(_OpaqueChanger)


def _candidates() -> list[str]:
    named = os.environ.get("OPTISWAP_LIBRARY")
    if named:
        return [named]
    found = []
    try:
        from . import _installed  # written by cmake --install
        found.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), _installed.LIBRARY))
    except ImportError:
        pass
    found.append("Optiswap.dll" if sys.platform == "win32" else "liboptiswap.so.1")
    return found


def _load() -> ctypes.CDLL:
    errors = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    raise OSError("Optiswap's library not found (set OPTISWAP_LIBRARY to its file): " + "; ".join(errors))


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    """Sets every function's argument and result types, once."""
    changer, record, text, number = _Handle, ctypes.POINTER(_Record), ctypes.c_char_p, ctypes.c_int
    prototypes = {
        "optiswap_api_version": (number, []),
        "optiswap_version": (text, []),
        "optiswap_record_init": (None, [record, number]),
        "optiswap_create": (changer, [number, number]),
        "optiswap_destroy": (None, [changer]),
        "optiswap_connect": (number, [changer, record]),
        "optiswap_disconnect": (None, [changer]),
        "optiswap_backward": (number, [changer]),
        "optiswap_forward": (number, [changer]),
        "optiswap_get_position": (number, [changer, ctypes.POINTER(ctypes.c_int)]),
        "optiswap_set_position": (number, [changer, number]),
        "optiswap_go_homing": (number, [changer]),
        "optiswap_get_index": (number, [changer]),
        "optiswap_get_connected": (number, [changer]),
        "optiswap_last_error": (number, [changer]),
        "optiswap_error_text": (text, [number]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    if library.optiswap_api_version() != _API_VERSION:
        raise OSError(f"Optiswap's library has C interface {library.optiswap_api_version()}, not {_API_VERSION}")
    return library


_lib = _declare(_load())


def library_version() -> str:
    """The loaded library's version, e.g. "1.1.0"."""
    return _lib.optiswap_version().decode()


class ChangerError(Exception):
    """A changer's operation failed.

    operation: the operation's name, e.g. "connect"; port: the port as given
    (None for none); code: the system error code of the failure, or None when
    the port reported none (e.g. a turret asked to step).
    """

    def __init__(self, operation: str, port: Optional[str], code: Optional[int]) -> None:
        self.operation = operation
        self.port = port
        self.code: Optional[int] = code or None
        where = f"COM{port}" if port is not None else "no port"
        reason = f"{_lib.optiswap_error_text(code).decode()} ({code})" if code else "failed"
        super().__init__(f"{operation} on {where}: {reason}")


_ChangerT = TypeVar("_ChangerT", bound="_Changer")


class _Changer:
    _kind: int

    def __init__(self, port: Union[int, str, None] = None, *, index: int = 0, info_index: int = 0,
                 text: Optional[str] = None, control_type: int = 0, baud_rate: int = 9600,
                 param1: int = 0, param2: int = 0, param3: int = 0, param4: int = 0) -> None:
        self._handle = None
        self.port: Optional[str] = None if port is None else str(port)
        record = _Record()
        _lib.optiswap_record_init(record, info_index)
        record.text = None if text is None else text.encode()
        record.port_no = None if self.port is None else self.port.encode()
        record.control_type = control_type
        record.baud_rate = baud_rate
        record.param1, record.param2, record.param3, record.param4 = param1, param2, param3, param4
        self._record = record
        handle = _lib.optiswap_create(self._kind, index)
        if not handle:
            raise MemoryError("no memory for a changer")
        self._handle = handle

    def __del__(self) -> None:
        if self._handle:
            _lib.optiswap_destroy(self._handle)
            self._handle = None

    def __enter__(self: _ChangerT) -> _ChangerT:
        self.connect()
        return self

    def __exit__(self, *exception: object) -> None:
        self.disconnect()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(port={self.port!r})"

    def _failed(self, operation: str) -> ChangerError:
        return ChangerError(operation, self.port, _lib.optiswap_last_error(self._handle))

    def connect(self) -> None:
        """Opens the changer's port (the simulation and the dual tube have none)."""
        if not _lib.optiswap_connect(self._handle, self._record):
            raise self._failed("connect")

    def disconnect(self) -> None:
        """Closes the port; nothing happens when it is not open."""
        _lib.optiswap_disconnect(self._handle)

    @property
    def connected(self) -> bool:
        """True once a serial changer's connect opened its port; stays so after disconnect."""
        return bool(_lib.optiswap_get_connected(self._handle))

    @property
    def index(self) -> int:
        return _lib.optiswap_get_index(self._handle)

    def set_position(self, position: int) -> None:
        if not _lib.optiswap_set_position(self._handle, position):
            raise self._failed("set_position")

    def get_position(self) -> Optional[int]:
        """The position the changer reports, or None when it has none to report."""
        position = ctypes.c_int(_NO_POSITION)
        if not _lib.optiswap_get_position(self._handle, position):
            raise self._failed("get_position")
        return None if position.value == _NO_POSITION else position.value

    def forward(self) -> None:
        if not _lib.optiswap_forward(self._handle):
            raise self._failed("forward")

    def backward(self) -> None:
        if not _lib.optiswap_backward(self._handle):
            raise self._failed("backward")

    def go_homing(self) -> None:
        if not _lib.optiswap_go_homing(self._handle):
            raise self._failed("go_homing")


class Simulation(_Changer):
    """A changer that is not there: every operation succeeds and nothing is sent."""
    _kind = 0


class DualTube(_Changer):
    """The dual-tube configuration: like the simulation, but it keeps its record."""
    _kind = 1


class LinearTurret(_Changer):
    """A linear turret at 19200 bit/s 8N1; it cannot step, and reports the last position set."""
    _kind = 2


class Nikon(_Changer):
    """A Nikon nosepiece; get_position asks it, numbering from 1."""
    _kind = 3
