"""Lens changers driven through Optiswap's C interface, over ctypes.

    with optiswap.Instrument("microscope.toml") as lab:
        lab.move(objectives="40x", filters="GFP")  # both at once; returns once both have settled
        print(lab["objectives"].position)          # 4: the nosepiece's own number

    with optiswap.Nikon(port=3) as nosepiece:
        nosepiece.move(2)                          # the nosepiece's position 2; returns once it is there
        print(nosepiece.position)

A changer with no code of its own is described by its protocol's text:
optiswap.Described('move = "M{n}"\\nmoved = "OK"\\n', port="/dev/ttyUSB1"), or
by its instrument file's [changers.NAME.protocol] table.

A changer's position and move() count as the changer counts (the nosepiece
from 1, the numbers the instrument file's labels are listed against), or take
a label; set_position keeps the C++ interface's numbering (the nosepiece's 1
is 0). port= is a port number (3, or "3": COM3) or, as a str that does not
begin with a sign or a digit, the port's own name: "/dev/ttyUSB0", "COM12",
"emulate:nikon", "tcp://HOST:PORT", "rfc2217://HOST:PORT".

Each class connects on entering a with block and disconnects on leaving it; a
failed operation raises ChangerError, whose name says which failure it is
(e.name == "TIMEOUT"): RefusedError when the nosepiece refused a move,
ChangerTimeoutError when it was not confirmed in time, HangUpError when the
line was lost (reconnect() opens it again), GarbledAnswerError for an answer
that makes no sense. Integer arguments must be ints (bool is refused) that fit
a C int; time-outs are seconds, 0 to 600. The library is the file that the
environment variable OPTISWAP_LIBRARY names, else the one installed with this
package, else the one the system's loader finds.

A changer may be shared by threads: its operations take turns, each whole,
with the error of a failed one its own. move_async() waits in a thread, off
the event loop. Connects, moves, refusals and failures are logged through the
logger "optiswap".

list_ports() gives the serial ports a host can offer; set_trace(function) or
trace_to_logging() receives every frame sent and received. `python -m
optiswap` is the tool optiswap: `python -m optiswap --help`.
"""
from __future__ import annotations

import asyncio
import ctypes
import functools
import logging
import math
import operator
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, TypeVar, Union

from ._codes import ErrorCode, code_name

__all__ = ["ChangerError", "RefusedError", "ChangerTimeoutError", "HangUpError", "GarbledAnswerError", "ErrorCode",
           "KindInfo", "kinds", "changer_class", "Changer", "Target", "Simulation", "DualTube", "LinearTurret",
           "Nikon", "Described", "library_version"]

from ._library import load as _load
from ._version import __version__

# The oldest C interface with every function this package calls.
_API_VERSION = 6
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_DEVICE_REFUSED = ErrorCode.DEVICE_REFUSED
# How long a move may take, in seconds, before it counts as not confirmed.
_MOVE_TIMEOUT = 5.0
# The longest time-out taken, in seconds: far beyond any move, and short of a
# number of milliseconds given by mistake.
_LONGEST_TIMEOUT = 600.0
# The codes of a line that is gone: hung up, or the device went away.
_LINE_LOST = (ErrorCode.DEVICE_NOT_CONNECTED, ErrorCode.IO_ERROR)
_log = logging.getLogger("optiswap")
# Nothing is printed unless the program sets up logging.
_log.addHandler(logging.NullHandler())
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


class _KindInfo(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("name", ctypes.c_char_p),
        ("noun", ctypes.c_char_p),
        ("emulation", ctypes.c_char_p),
        ("positions", ctypes.c_int),
        ("most_positions", ctypes.c_int),
        ("set_position_offset", ctypes.c_int),
        ("capabilities", ctypes.c_uint),
    ]


class _OpaqueChanger(ctypes.Structure):
    pass


_Handle = ctypes.POINTER(_OpaqueChanger)


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    """Sets every function's argument and result types, once."""
    changer, record, text, number = _Handle, ctypes.POINTER(_Record), ctypes.c_char_p, ctypes.c_int
    prototypes = {
        "optiswap_api_version": (number, []),
        "optiswap_version": (text, []),
        "optiswap_record_init": (None, [record, number]),
        "optiswap_create": (changer, [number, number]),
        "optiswap_check_description": (text, [text, ctypes.POINTER(ctypes.c_int)]),
        "optiswap_create_described": (changer, [text, number]),
        "optiswap_changer_info": (number, [changer, ctypes.POINTER(_KindInfo)]),
        "optiswap_destroy": (None, [changer]),
        "optiswap_connect": (number, [changer, record]),
        "optiswap_disconnect": (None, [changer]),
        "optiswap_backward": (number, [changer]),
        "optiswap_forward": (number, [changer]),
        "optiswap_get_position": (number, [changer, ctypes.POINTER(ctypes.c_int)]),
        "optiswap_set_position": (number, [changer, number]),
        "optiswap_go_homing": (number, [changer]),
        "optiswap_wait_for_move": (number, [changer, number]),
        "optiswap_get_index": (number, [changer]),
        "optiswap_get_connected": (number, [changer]),
        "optiswap_last_error": (number, [changer]),
        "optiswap_error_text": (text, [number]),
        "optiswap_last_error_text": (text, [changer]),
        "optiswap_kind_info": (number, [number, ctypes.POINTER(_KindInfo)]),
        "optiswap_check_port_no": (number, [text]),
        "optiswap_check_settle_ms": (text, [number, ctypes.c_longlong]),
        "optiswap_set_settle_ms": (number, [changer, number]),
        "optiswap_settle_ms": (number, [changer]),
        "optiswap_check_answer_ms": (text, [number, ctypes.c_longlong]),
        "optiswap_set_answer_ms": (number, [changer, number]),
        "optiswap_answer_ms": (number, [changer]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    if library.optiswap_api_version() < _API_VERSION:
        raise OSError(f"Optiswap's library has C interface {library.optiswap_api_version()}, not {_API_VERSION} or later")
    return library


_lib = _declare(_load())


class KindInfo:
    """What a kind of changer is and can do, as the library's table of kinds says.

    name: "simulation", "dualtube", "turret" or "nikon"; noun: what an operator
    calls it ("nosepiece"); emulation: the device NAME of "emulate:NAME" that
    plays it, or None; positions: its usual number of positions, counted from 1
    as the changer counts them; most_positions: the most it can have; set_position_offset: set_position takes that
    number less this; and what it can do: has_port, can_step, confirms,
    reports, homes.
    """

    # The bits of the library's capabilities.
    _PORT, _STEP, _CONFIRM, _REPORT, _HOME = 1, 2, 4, 8, 16

    def __init__(self, info: _KindInfo) -> None:
        self.kind: int = info.kind
        self.name: str = info.name.decode()
        self.noun: str = info.noun.decode()
        self.emulation: Optional[str] = info.emulation.decode() if info.emulation else None
        self.positions: int = info.positions
        self.most_positions: int = info.most_positions
        self.set_position_offset: int = info.set_position_offset
        self.capabilities: int = info.capabilities

    @property
    def has_port(self) -> bool:
        """connect opens a port."""
        return bool(self.capabilities & self._PORT)

    @property
    def can_step(self) -> bool:
        """forward and backward move it."""
        return bool(self.capabilities & self._STEP)

    @property
    def confirms(self) -> bool:
        """It confirms its moves: wait_for_move waits for its answers."""
        return bool(self.capabilities & self._CONFIRM)

    @property
    def reports(self) -> bool:
        """get_position asks the device where it is."""
        return bool(self.capabilities & self._REPORT)

    @property
    def homes(self) -> bool:
        """go_homing moves it."""
        return bool(self.capabilities & self._HOME)

    def __repr__(self) -> str:
        return f"KindInfo(name={self.name!r}, positions={self.positions}, capabilities={self.capabilities:#x})"


def _changer_info(handle: Any) -> KindInfo:
    """What the changer `handle` is and can do, as the library says of it."""
    info = _KindInfo()
    _lib.optiswap_changer_info(handle, info)
    return KindInfo(info)


def _kinds() -> List[KindInfo]:
    found, info = [], _KindInfo()
    while _lib.optiswap_kind_info(len(found), info):
        found.append(KindInfo(info))
    return found


_KINDS = _kinds()


def kinds() -> List[KindInfo]:
    """Every kind of changer the library has, by its number."""
    return list(_KINDS)


def library_version() -> str:
    """The loaded library's version, e.g. "1.1.0"."""
    return _lib.optiswap_version().decode()


def _c_int(name: str, value: Any) -> int:
    """`value` as an int that C takes unchanged: TypeError for what is no
    integer (a float, a text, a bool), OverflowError outside C's int."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    value = operator.index(value)
    if not _INT_MIN <= value <= _INT_MAX:
        raise OverflowError(f"{name} {value} does not fit a C int")
    return value


def _milliseconds(timeout: float) -> int:
    """A time-out in seconds, 0 to _LONGEST_TIMEOUT, as whole milliseconds for C, rounded up."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not 0 <= timeout <= _LONGEST_TIMEOUT:  # NaN too
        raise ValueError(f"timeout must be 0 to {_LONGEST_TIMEOUT:g} seconds, not {timeout}")
    return math.ceil(timeout * 1000)


class ChangerError(Exception):
    """A changer's operation failed.

    operation: the operation, e.g. "connect" or "move"; port: the port as
    given (None for none); code: the system error code of the failure, or None
    when the port reported none (e.g. a turret asked to step); name: that
    code's name, as ErrorCode names it ("TIMEOUT", "DEVICE_NOT_CONNECTED",
    "DEVICE_REFUSED" for every refusal, "SYSTEM_ERROR" for a code of the
    system's own), None without a code; text: that code in words, as the
    library tells it (5 is "held by another program", or "permission denied:
    user alice may not open /dev/ttyUSB0; on Debian add the user to the group
    dialout"), None without a code. The message says what the tool optiswap
    says of the same outcome, e.g. "connect: failed (COM3: no such port)",
    with the target as it was given: "move('40x'): refused by the device (error 2)".
    """

    def __init__(self, operation: str, port: Optional[str], code: Optional[int], reason: Optional[str] = None,
                 step: Optional[str] = None, text: Optional[str] = None) -> None:
        self.operation = operation
        self.port = port
        self.code: Optional[int] = code or None
        self.name: Optional[str] = code_name(code)
        self.text: Optional[str] = (text or _lib.optiswap_error_text(code).decode()) if code else None
        super().__init__(f"{step or operation}: {reason or _outcome(port, code, self.text)}")


class RefusedError(ChangerError):
    """The nosepiece refused the operation; device_error is its own error number."""

    def __init__(self, operation: str, port: Optional[str], code: int, step: Optional[str] = None) -> None:
        self.device_error = code - _DEVICE_REFUSED
        super().__init__(operation, port, code, None, step)


class ChangerTimeoutError(ChangerError, TimeoutError):
    """The changer did not answer in time: a move was not confirmed, or a query not answered (TIMEOUT)."""


class HangUpError(ChangerError, ConnectionError):
    """The line was lost: it hung up (DEVICE_NOT_CONNECTED, 1167), e.g. a cable pulled, or the device went
    away (IO_ERROR, 1117). The changer is then not connected; reconnect() opens its port again by its name."""


class GarbledAnswerError(ChangerError):
    """The changer answered, but its answer does not carry what it must (UNREADABLE_ANSWER, 13)."""


def _outcome(port: Optional[str], code: Optional[int], text: Optional[str]) -> str:
    """What the tool optiswap prints after a step's name for the outcome `code`, which `text` tells."""
    if not code:
        return "failed"
    if code >= _DEVICE_REFUSED:
        # The library's words for a refusal, and the device's own number.
        return f"{text} (error {code - _DEVICE_REFUSED})"
    return f"failed ({_port_label(port)}{text})"


# The blanks before a port's text, as the library skips them.
_BLANKS = " \t\n\v\f\r"


def _port_label(port: Optional[str]) -> str:
    """How a line names the port, then ": ": a port number as its COM name, a port's name as given; "" for none."""
    text = "" if port is None else port.lstrip(_BLANKS)
    if not text:
        return ""
    return f"COM{port}: " if text[0] in "+-0123456789" else f"{text}: "


def _error(operation: str, port: Optional[str], code: int, reason: Optional[str] = None,
           step: Optional[str] = None, text: Optional[str] = None) -> ChangerError:
    """The ChangerError of its kind for the outcome `code`, which `text` tells where the library told more."""
    if reason is None and code >= _DEVICE_REFUSED:
        return RefusedError(operation, port, code, step)
    return _ERRORS.get(code, ChangerError)(operation, port, code, reason, step, text)


# The errors of their own class, by code.
_ERRORS: Dict[int, Type[ChangerError]] = {ErrorCode.TIMEOUT: ChangerTimeoutError,
                                          ErrorCode.UNREADABLE_ANSWER: GarbledAnswerError,
                                          **{lost: HangUpError for lost in _LINE_LOST}}


_ChangerT = TypeVar("_ChangerT", bound="Changer")
# What a move takes: one of the changer's labels, or its own number.
Target = Union[int, str]
ChangeListener = Callable[["Changer", int], None]


class Changer:
    """A lens changer: the base of Simulation, DualTube, LinearTurret, Nikon, Described and a class for each other
    kind.

    Its numbers are its own, from 1 to `positions` (the nosepiece's, as it
    reports them), and labels[i] names its position i + 1: position and move()
    use them. set_position() takes the C++ interface's number, that less
    kind_info.set_position_offset (the nosepiece's 1 is 0).
    """

    _kind: int
    # Whether the class is made from a description's text, its first argument.
    takes_description = False
    # None also when __init__ refused its arguments: __del__ then has nothing to release.
    _handle: Any = None

    def __init__(self, port: Union[int, str, None] = None, *, index: int = 0, info_index: int = 0,
                 text: Optional[str] = None, control_type: int = 0,
                 param1: int = 0, param2: int = 0, param3: int = 0, param4: int = 0,
                 positions: Optional[int] = None, labels: Optional[List[str]] = None,
                 name: Optional[str] = None, auto_reconnect: bool = False,
                 settle_ms: Optional[int] = None, answer_ms: Optional[int] = None) -> None:
        """The changer on `port` (a COM number or a port's name), with the connection record's other fields.

        positions and labels as the instrument file gives them; name, the
        changer's name there, shown in its repr and its log lines; with
        auto_reconnect, an operation after the line was lost (HangUpError)
        first opens the port again by its name.

        The record's bit rate is not among them: no kind sets its line from it (the turret always runs at
        19200 bit/s, the nosepiece at what the system keeps for its port), so a baud_rate= given here would
        change nothing and is refused as an unknown keyword. settle_ms, answer_ms: see the properties.
        """
        index = _c_int("index", index)
        handle = self._create(index)
        if not handle:
            raise MemoryError("no memory for a changer")
        self._handle = handle
        # The changer's own: for most its kind's row, for a described one what its description gives it.
        self.kind_info: KindInfo = _changer_info(handle)
        self.name: Optional[str] = name
        self.auto_reconnect: bool = bool(auto_reconnect)
        self.labels: List[str] = list(labels or [])
        default = len(self.labels) or self.kind_info.positions
        self.positions: int = default if positions is None else _c_int("positions", positions)
        if not 1 <= self.positions <= self.kind_info.most_positions:
            raise ValueError(f"positions must be 1 to {self.kind_info.most_positions}, not {self.positions}")
        if not all(isinstance(label, str) and label for label in self.labels):
            raise ValueError("every label must be a non-empty str")
        if len(set(self.labels)) != len(self.labels) or len(self.labels) > self.positions:
            raise ValueError(f"labels must be unique, and no more than the {self.positions} positions")
        if port is not None and not isinstance(port, str):
            port = _c_int("port", port)
        if isinstance(port, str) and "\0" in port:
            # C would read the name cut short at the NUL: another port.
            raise ValueError("port must not contain a NUL character")
        if text is not None and not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        numbers = {field: _c_int(field, value) for field, value in [
            ("info_index", info_index), ("control_type", control_type),
            ("param1", param1), ("param2", param2), ("param3", param3), ("param4", param4)]}
        self.port: Optional[str] = None if port is None else str(port)
        record = _Record()
        _lib.optiswap_record_init(record, numbers["info_index"])
        record.text = None if text is None else text.encode()
        record.port_no = None if self.port is None else self.port.encode()
        record.control_type = numbers["control_type"]
        record.param1, record.param2, record.param3, record.param4 = (
            numbers["param1"], numbers["param2"], numbers["param3"], numbers["param4"])
        self._record = record
        # Held by each operation across its C calls and the reading of their
        # error, which another thread's call would otherwise overwrite.
        self._lock = threading.RLock()
        # What the library knows, without asking the changer.
        self._line_open = False      # connected, and neither disconnected nor lost since
        self._line_lost = False      # lost by a hang-up, and not opened again since
        self._known: Optional[int] = None      # the position last reached or reported, in its own numbers
        self._unconfirmed = 0        # moves sent whose end no wait has seen
        self._target: Optional[int] = None     # where the moves sent end: None after a step
        self._sent_at = 0.0
        self.last_move_ms: Optional[float] = None
        self._listeners: List[ChangeListener] = []
        if settle_ms is not None:
            self.settle_ms = settle_ms
        if answer_ms is not None:
            self.answer_ms = answer_ms

    def _create(self, index: int) -> Any:
        """The library's changer, made as this class makes one: by its kind."""
        return _lib.optiswap_create(self._kind, index)

    @property
    def settle_ms(self) -> int:
        """How long a move of a changer that confirms nothing (the turret) lasts once its last command was sent,
        in ms: every wait for its moves lasts until then. Unless set, its kind's (the turret 1000, the others 0),
        or a described changer's move-ms when it confirms nothing."""
        return _lib.optiswap_settle_ms(self._handle)

    @settle_ms.setter
    def settle_ms(self, milliseconds: int) -> None:
        if isinstance(milliseconds, bool):
            raise TypeError("settle_ms must be an int of milliseconds, not a bool")
        milliseconds = operator.index(milliseconds)
        wrong = _lib.optiswap_check_settle_ms(self._kind, max(-2**63, min(milliseconds, 2**63 - 1)))
        if wrong:
            raise ValueError(f"settle_ms {wrong.decode()}")
        # The kind may take one where this changer does not: a described one that confirms its moves.
        if not _lib.optiswap_set_settle_ms(self._handle, milliseconds):
            raise ValueError(f"settle_ms is for a changer that confirms nothing: the {self.kind_info.noun} "
                             "confirms its moves")

    @property
    def answer_ms(self) -> int:
        """How long a query of a changer that reports its position waits for the device's answer, in ms (on a
        networked port, what its answers have shown adds to it). Its kind's (the nosepiece 50, the others 0)
        unless set; it may be raised, up to 60000, for a device slower to answer. An answer later than that is
        never taken for a later query's."""
        return _lib.optiswap_answer_ms(self._handle)

    @answer_ms.setter
    def answer_ms(self, milliseconds: int) -> None:
        if isinstance(milliseconds, bool):
            raise TypeError("answer_ms must be an int of milliseconds, not a bool")
        milliseconds = operator.index(milliseconds)
        # A described changer's own row judges its time, not the kind's: the library's set says.
        wrong = None if self.takes_description else _lib.optiswap_check_answer_ms(
            self._kind, max(-2**63, min(milliseconds, 2**63 - 1)))
        if wrong:
            raise ValueError(f"answer_ms {wrong.decode()}")
        with self._lock:
            if not (_INT_MIN <= milliseconds <= _INT_MAX and _lib.optiswap_set_answer_ms(self._handle, milliseconds)):
                raise ValueError(f"answer_ms {milliseconds} is none the {self.kind_info.noun} takes: from its "
                                 "description's answer-ms to 60000 ms, when it asks its position")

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
        """The changer as made and as last known, without asking it, e.g.
        "<Nikon 'objectives' port='3' connected position=4 label='40x'>"."""
        record = self._record
        text = None if record.text is None else record.text.decode()
        arguments = [("index", self.index, 0), ("info_index", record.info_index, 0), ("text", text, None),
                     ("control_type", record.control_type, 0),
                     ("param1", record.param1, 0), ("param2", record.param2, 0), ("param3", record.param3, 0),
                     ("param4", record.param4, 0)]
        shown = [type(self).__name__] + ([] if self.name is None else [repr(self.name)])
        shown += [] if self.port is None else [f"port={self.port!r}"]
        shown += [f"{name}={value!r}" for name, value, default in arguments if value != default]
        if self.kind_info.has_port:
            shown.append("connected" if self.connected else "not connected")
        shown.append(f"position={self._known}")
        shown += [f"label={self.label_of(self._known)!r}"] if self.labels else []
        return f"<{' '.join(shown)}>"

    def _who(self) -> str:
        """The changer in a log line: its name, or its kind and port."""
        if self.name is not None:
            return self.name
        return f"{self.kind_info.noun} {_port_label(self.port).rstrip(': ')}".rstrip()

    def _failed(self, operation: str, step: Optional[str] = None) -> ChangerError:
        """The error of a failed operation, in the words the tool uses for it; a lost line is let go."""
        if self.kind_info.has_port and not self.connected:
            error = ChangerError(operation, self.port, None, "failed (not connected)", step)
        else:
            error = _error(operation, self.port, _lib.optiswap_last_error(self._handle), None, step,
                           self._error_text())
        if isinstance(error, HangUpError):
            # Closed at once, so that the port can be opened again, by this or any program.
            _lib.optiswap_disconnect(self._handle)
            self._line_open, self._line_lost, self._unconfirmed = False, True, 0
        if self._unconfirmed == 0:
            self._known = None  # where it stands is not known after a failure
        if isinstance(error, RefusedError):
            _log.warning("%s: %s", self._who(), error)
        else:
            _log.error("%s: %s", self._who(), error)
        return error

    def _error_text(self) -> str:
        """The last error in words, as the library tells it."""
        return _lib.optiswap_last_error_text(self._handle).decode()

    def _ready(self) -> None:
        """Opens a line that was lost again first, when told to."""
        if self.auto_reconnect and self._line_lost:
            _log.info("%s: opening the lost line again", self._who())
            self.connect()

    def _learn(self, known: Optional[int]) -> Optional[int]:
        """Notes the position now known, under the lock; the one the listeners are to hear of, or None."""
        changed, self._known = known != self._known, known
        return known if changed else None

    def _tell(self, known: int) -> None:
        """Tells the listeners of a new position, on this thread, once the operation has let go of the changer."""
        for listener in list(self._listeners):
            try:
                listener(self, known)
            except Exception:  # noqa: BLE001 - a listener's fault must not fail the move
                _log.exception("%s: the on_change function %r failed", self._who(), listener)

    def _confirm(self, operation: str, step: str, milliseconds: int) -> Optional[int]:
        """Waits for every move sent to end; the position they reached, or None when it is not known."""
        if not _lib.optiswap_wait_for_move(self._handle, milliseconds):
            self._unconfirmed = 0
            raise self._failed(operation, step)
        if self._unconfirmed:
            self._unconfirmed = 0
            self.last_move_ms = (time.monotonic() - self._sent_at) * 1000
            reached = self._target
            if reached is not None:
                label = self.label_of(reached)
                _log.info("%s: at %d%s after %.0f ms", self._who(), reached, f" ({label})" if label else "",
                          self.last_move_ms)
            return reached
        return self._known

    def _move(self, operation: str, step: str, send: Callable[[], int], target: Optional[int], wait: bool,
              milliseconds: int) -> None:
        with self._lock:
            self._ready()
            self._sent_at = time.monotonic()
            # Busy from before the command goes out, so that no one sees it sent and the changer idle.
            self._unconfirmed += 1
            try:
                sent = send()
            except BaseException:
                self._unconfirmed -= 1
                raise
            if not sent:
                self._unconfirmed -= 1
                raise self._failed(operation, step)
            self._target = target
            if not wait:
                return
            reached = self._confirm(operation, step, milliseconds)
            news = self._learn(reached)
        if news is not None:
            self._tell(news)

    def connect(self) -> None:
        """Opens the changer's port (the simulation and the dual tube have none)."""
        with self._lock:
            if not _lib.optiswap_connect(self._handle, self._record):
                self._line_open = False
                error = _error("connect", self.port, _lib.optiswap_last_error(self._handle), text=self._error_text())
                _log.error("%s: %s", self._who(), error)
                raise error
            self._line_open, self._line_lost, self._unconfirmed = True, False, 0
        _log.info("%s: connected", self._who())

    def disconnect(self) -> None:
        """Closes the port; nothing happens when it is not open."""
        _lib.optiswap_disconnect(self._handle)
        if self._line_open:
            _log.info("%s: disconnected", self._who())
        self._line_open, self._line_lost, self._unconfirmed = False, False, 0

    def reconnect(self) -> None:
        """Closes the port and opens it again by its name: after a pulled cable (HangUpError), once it is back."""
        with self._lock:
            self.disconnect()
            self.connect()

    @property
    def connected(self) -> bool:
        """True while a serial changer's port is open: from connect until disconnect or a lost line."""
        return self._line_open and bool(_lib.optiswap_get_connected(self._handle))

    @property
    def busy(self) -> bool:
        """True from a move's command until a wait sees it end (a move made with wait=False stays busy until
        wait_for_move); read without waiting for another thread's operation."""
        return self._unconfirmed > 0

    @property
    def index(self) -> int:
        """The index the changer was made with."""
        return _lib.optiswap_get_index(self._handle)

    def on_change(self, listener: ChangeListener) -> Callable[[], None]:
        """Calls listener(changer, position) whenever the library learns of a new position: a move it made has
        ended, or the changer reported one (position, get_position, label). It runs on the thread that learned
        it, after that operation; nothing is asked for it. Returns the function that stops the calls."""
        if not callable(listener):
            raise TypeError(f"the listener must be callable, not {type(listener).__name__}")
        self._listeners.append(listener)
        return lambda: self._listeners.remove(listener) if listener in self._listeners else None

    def _refused(self, error: Exception) -> Exception:
        """A target refused before anything was sent, logged."""
        _log.warning("%s: refused: %s", self._who(), error)
        return error

    def _number(self, target: Target) -> int:
        """The changer's own number of `target`, one of its labels or numbers; ValueError for neither."""
        noun = self.kind_info.noun
        if isinstance(target, str):
            if not self.labels:
                raise self._refused(TypeError(f"position must be an int: the {noun} has no labels, not {target!r}"))
            if target not in self.labels:
                raise self._refused(ValueError(f"{target!r} is none of the {noun}'s labels: {', '.join(self.labels)}"))
            return self.labels.index(target) + 1
        number = _c_int("position", target)
        if not 1 <= number <= self.positions:
            raise self._refused(ValueError(f"position {number} is not one of the {noun}'s: 1 to {self.positions}"))
        return number

    def move(self, target: Target, wait: bool = True, timeout: float = _MOVE_TIMEOUT) -> None:
        """Moves to `target`: one of the labels, or the changer's own number, 1 to
        `positions` (the nosepiece's, as position reports it). With `wait`,
        returns once the move is done: confirmed by the changer, or for one
        that confirms nothing (the turret) once its settle time has passed;
        see wait_for_move. ValueError, naming the target as given, before
        anything is sent, for one the changer does not have.
        """
        number = self._number(target)
        milliseconds = _milliseconds(timeout)
        command = number - self.kind_info.set_position_offset
        self._move("move", f"move({target!r})", lambda: _lib.optiswap_set_position(self._handle, command),
                   number, wait, milliseconds)

    async def move_async(self, target: Target, timeout: float = _MOVE_TIMEOUT) -> None:
        """move(target) for asyncio: the move and its wait run in a thread, off the event loop."""
        self._number(target)
        _milliseconds(timeout)
        await asyncio.get_running_loop().run_in_executor(None, functools.partial(self.move, target, True, timeout))

    def set_position(self, position: Target, wait: bool = True, timeout: float = _MOVE_TIMEOUT) -> None:
        """Moves to `position`, a number in the C++ interface's numbering or one
        of the labels; with `wait`, returns once the move is done (see move).

        ValueError, before anything is sent, for an unknown label or a position
        the changer does not have: a number here is the changer's own less
        kind_info.set_position_offset (the nosepiece's 1 is 0, so it takes 0 to 5).
        """
        offset = self.kind_info.set_position_offset
        if isinstance(position, str):
            number = self._number(position)
        else:
            command = _c_int("position", position)
            if not 1 <= command + offset <= self.positions:
                raise self._refused(ValueError(f"position {command} is not one of the {self.kind_info.noun}'s: "
                                               f"{1 - offset} to {self.positions - offset}"))
            number = command + offset
        milliseconds = _milliseconds(timeout)
        command = number - offset
        self._move("set_position", f"set_position({position!r})",
                   lambda: _lib.optiswap_set_position(self._handle, command), number, wait, milliseconds)

    def get_position(self) -> Optional[int]:
        """The position the changer reports, in its own numbers (the nosepiece's from 1; the turret's the last
        one it was sent), or None when it has none to report."""
        position = ctypes.c_int(_NO_POSITION)
        with self._lock:
            self._ready()
            if not _lib.optiswap_get_position(self._handle, position):
                raise self._failed("get_position")
            # The turret's -1: sent no position yet.
            unknown = position.value == _NO_POSITION or (position.value == -1 and not self.kind_info.reports)
            reported = None if unknown else position.value
            news = self._learn(reported)
        if news is not None:
            self._tell(news)
        return reported

    @property
    def position(self) -> Optional[int]:
        """Where the changer is, in its own numbers, as move() takes them: get_position(). It waits for a move
        another thread is making; busy tells without waiting."""
        return self.get_position()

    def label_of(self, position: Optional[int]) -> Optional[str]:
        """The label of the changer's own position `position` (as get_position reports it), or None."""
        if position is None or not 1 <= position <= len(self.labels):
            return None
        return self.labels[position - 1]

    @property
    def label(self) -> Optional[str]:
        """The label of the position the changer reports now, or None when it has none."""
        return self.label_of(self.get_position())

    def forward(self, wait: bool = True, timeout: float = _MOVE_TIMEOUT) -> None:
        """Steps one position forward; with `wait`, returns once the changer confirmed it."""
        self._step("forward", lambda: _lib.optiswap_forward(self._handle), wait, _milliseconds(timeout))

    def backward(self, wait: bool = True, timeout: float = _MOVE_TIMEOUT) -> None:
        """Steps back (the nosepiece is sent its step-back twice); with `wait`, returns once confirmed."""
        self._step("backward", lambda: _lib.optiswap_backward(self._handle), wait, _milliseconds(timeout))

    def _step(self, operation: str, send: Callable[[], int], wait: bool, milliseconds: int) -> None:
        def step() -> int:
            sent = send()
            # A changer that cannot step refuses the step itself: no port's code comes with it.
            if not sent and self.kind_info.has_port and not self.kind_info.can_step:
                error = ChangerError(operation, self.port, None, f"failed (the {self.kind_info.noun} cannot step)")
                _log.warning("%s: %s", self._who(), error)
                raise error
            return sent

        self._move(operation, operation, step, None, wait, milliseconds)

    def wait_for_move(self, timeout: float = _MOVE_TIMEOUT) -> None:
        """Waits up to `timeout` seconds (0 to 600) until the changer has done every move sent to it.

        Raises RefusedError when the nosepiece refused one, ChangerTimeoutError
        when one was not confirmed in time, HangUpError when the line was lost.
        The turret answers nothing: it waits until settle_ms have passed since
        its last command (ChangerTimeoutError when `timeout` runs out first).
        The simulation and the dual tube do nothing: they return at once.
        """
        milliseconds = _milliseconds(timeout)
        with self._lock:
            reached = self._confirm("wait_for_move", "wait_for_move", milliseconds)
            news = self._learn(reached)
        if news is not None:
            self._tell(news)

    def go_homing(self) -> None:
        """Drives the changer to its home position; one without a homing command (the nosepiece, a described
        changer without `home`) needs none and succeeds, sending nothing."""
        with self._lock:
            self._ready()
            if not _lib.optiswap_go_homing(self._handle):
                raise self._failed("go_homing")
            if self.kind_info.homes:
                self._sent_at = time.monotonic()
                self._unconfirmed += 1
                self._target = None  # the turret goes on reporting the last position sent, not its home


def _kind_named(name: str) -> int:
    """The number of the library's kind named `name`."""
    for info in _KINDS:
        if info.name == name:
            return info.kind
    raise OSError(f"Optiswap's library has no kind of changer {name!r}")


class Simulation(Changer):
    """A changer that is not there: every operation succeeds and nothing is sent."""
    _kind = _kind_named("simulation")


class DualTube(Changer):
    """The dual-tube configuration: like the simulation, but it keeps its record."""
    _kind = _kind_named("dualtube")


class LinearTurret(Changer):
    """A linear turret at 19200 bit/s 8N1; it cannot step, and reports the last position set.

    It answers nothing, so a move counts as done once its settle time after the command has passed."""
    _kind = _kind_named("turret")


class Nikon(Changer):
    """A Nikon nosepiece; it confirms every move and reports its position, numbering from 1."""
    _kind = _kind_named("nikon")


def _description_fault(description: str) -> Optional[Tuple[int, str]]:
    """Why the library cannot work with `description`, and the line of it at fault (1 for its first, 0 for
    the whole), or None when it can."""
    line = ctypes.c_int(0)
    reason = _lib.optiswap_check_description(description.encode(), line)
    return None if reason is None else (line.value, reason.decode())


class Described(Changer):
    """A changer that has no code of its own: its protocol is described by the text `description`, one
    `key = value` a line (the keys of an instrument file's [changers.NAME.protocol] table; docs/instrument.md).

    Described(description, port=..., positions=..., labels=...) takes the keywords every changer takes.
    kind_info is what the description gives it: it steps with forward and backward, homes with home,
    confirms its moves with moved, reports its position with query and position; without moved, its settle
    time is move-ms. ValueError for a description that cannot work, naming its line.
    """
    _kind = _kind_named("described")
    # Readers of instrument files give it its description, from the changer's protocol table.
    takes_description = True

    def __init__(self, description: str, port: Union[int, str, None] = None, **options: Any) -> None:
        if not isinstance(description, str):
            raise TypeError(f"description must be a str, not {type(description).__name__}")
        if "\0" in description:
            raise ValueError("description must not contain a NUL character")
        fault = _description_fault(description)
        if fault is not None:
            line, reason = fault
            raise ValueError(f"description line {line}: {reason}" if line else f"description: {reason}")
        self.description = description
        super().__init__(port, **options)

    def _create(self, index: int) -> Any:
        return _lib.optiswap_create_described(self.description.encode(), index)


def _docstring(info: KindInfo) -> str:
    """A class's docstring, from what its kind's row says."""
    can = [what for what, yes in (("steps", info.can_step), ("homes", info.homes),
                                  ("confirms every move", info.confirms)) if yes]
    where = ("reports its position" if info.reports else "reports the last position set" if info.has_port
             else "sends nothing")
    return (f"A {info.noun} (kind {info.name!r}, usually {info.positions} positions, numbering from 1); "
            f"it {', '.join(can + [where])}.")


def _class_for(info: KindInfo) -> Type[Changer]:
    """A class for a kind that has none of its own, named after it ("filter-wheel" is FilterWheel)."""
    class Made(Changer):
        __doc__ = _docstring(info)
        _kind = info.kind
    Made.__name__ = Made.__qualname__ = "".join(part.capitalize() for part in info.name.replace("_", "-").split("-"))
    return Made


# A class for every kind of the library's table: the five above, and one made
# for any other, which the package offers under its name as well.
_OWN_CLASSES: List[Type[Changer]] = [Simulation, DualTube, LinearTurret, Nikon, Described]
_CLASSES: Dict[int, Type[Changer]] = {cls._kind: cls for cls in _OWN_CLASSES}
for _info in _KINDS:
    if _info.kind not in _CLASSES:
        _made = _CLASSES[_info.kind] = _class_for(_info)
        if _made.__name__.isidentifier() and _made.__name__ not in globals():
            globals()[_made.__name__] = _made
            __all__.append(_made.__name__)
        del _made
del _info


def changer_class(name: str) -> Type[Changer]:
    """The class of the kind named `name` ("nikon", ...); ValueError for no kind."""
    for info in _KINDS:
        if info.name == name:
            return _CLASSES[info.kind]
    raise ValueError(f"{name!r} is no kind of changer: {', '.join(info.name for info in _KINDS)}")


# After _lib, which they use.
from ._ports import Port, list_ports  # noqa: E402
from ._trace import set_trace, trace_to_logging  # noqa: E402
from ._instrument import Instrument, InstrumentChanger, InstrumentError, read_instrument  # noqa: E402

__all__ += ["Port", "list_ports", "set_trace", "trace_to_logging", "Instrument", "InstrumentChanger",
            "InstrumentError", "read_instrument"]
