"""A Tango device server for Optiswap's changers: each device of class
LensChanger drives one changer.

    optiswap-tango INSTANCE            (or: python3 -m optiswap.tango INSTANCE)

Device properties: Kind (simulation, dualtube, turret or nikon), Port (a
number, "3" for COM3, or a port's name such as /dev/ttyUSB0 or
emulate:nikon), Positions (how many it has), MoveTimeout (seconds to wait for
the nosepiece to confirm a move), MoveTime (the settle time, in seconds, of
a changer that confirms nothing: its move lasts that long after its last
command; the turret's 1 unless set), ReconnectSeconds (how often a device
whose line is lost tries Init by itself; an idle nosepiece nobody asked for
a second, or for ReconnectSeconds when that is less, is asked its position,
so that a lost line is seen; 0 neither), Labels (a label for each of the
first positions, in order). Or, in place of Kind, Port, Positions and
Labels: Instrument (an instrument file's path) and Changer (the name of one of
its changers), which give them all; a described changer, whose protocol only
its file gives, comes that way alone, and the device asks the changer itself
what it can do.

Init checks every property before it applies any, and whatever one device
meets, the server and its other devices go on. A changer standing beyond its
positions (Positions narrowed) is ALARM until a move brings it back.
Position numbers the positions as the changer's position and move() do: from
1, as the labels are listed and the nosepiece reports them.

A write of Position, Forward, Backward and Home send their command and return
at once (a nosepiece's move confirmed within a millisecond ends before they
return); the device is MOVING until the move is confirmed, then ON, ALARM when
it failed (a nosepiece that did not answer in time: until it answers again,
with Position ATTR_INVALID meanwhile), FAULT when the changer is lost (until
Init connects again). A nosepiece that does not answer at Init (one still
busy with a move that a killed server began) is ALARM until it answers. Init
or DevRestart during a move returns at once; the device connects again once
the move is over. Lens reads the label of the position and a write of a
label moves there; Labels lists them. Position, State, Status and LastError
push change and archive events, Lens when its label changes; nothing is
polled.
"""
import contextlib
import ctypes
import heapq
import itertools
import math
import sys
import threading
import time
import traceback
from typing import NamedTuple, Optional

import tango
from tango import AttrQuality, AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property, run

import optiswap

SERVER = "optiswap-tango"


class _Kind(NamedTuple):
    """What the server knows of a kind of changer, from the library's table of kinds."""
    make: type
    name: str
    positions: int  # its usual number of positions
    most: int  # the most positions it can have
    asks: bool  # its position is read from it; else the last one reached is kept
    move_time: Optional[float]  # its settle time in seconds, MoveTime's default; None: it confirms each move
    home: Optional[int]  # where Home leaves it, when that is known without asking
    steps: bool  # it can step forward and back
    line: bool  # it needs a Port


def _kind(info: optiswap.KindInfo, make) -> _Kind:
    """The kind of the changers make(**options) makes, as `info`, one's own, says."""
    # A changer that confirms nothing counts as moving for its settle time (a new changer's is its kind's).
    move_time = None if info.confirms else make().settle_ms / 1000
    home = 1 if info.homes and not info.reports else None  # its first position, where homing leaves it
    return _Kind(make, f"the {info.noun}", info.positions, info.most_positions, info.reports, move_time, home,
                 info.can_step or not info.has_port, info.has_port)


# The kinds Kind names; a described changer has its description, which only an Instrument file gives.
_KINDS = {info.name: _kind(info, optiswap.changer_class(info.name)) for info in optiswap.kinds()
          if not optiswap.changer_class(info.name).takes_description}
_DESCRIBED_KINDS = [info.name for info in optiswap.kinds() if optiswap.changer_class(info.name).takes_description]

_LONGEST = 600.0  # seconds: the longest MoveTimeout and MoveTime taken
_SHORTEST_RECONNECT = 0.1  # seconds: a shorter ReconnectSeconds would keep the line and the log busy
_IDLE_QUERY = 1.0  # seconds an idle nosepiece goes unasked at most (less when ReconnectSeconds is less)
_LOST = 1167  # ERROR_DEVICE_NOT_CONNECTED: the line hung up
_LOOK = 0.005  # seconds from one look for a move's end to the next: how late an end may be seen at most
_ON_REQUEST = 0.001  # seconds a write waits for a confirmation that comes at once, to end its move itself
_AGAIN = 0.05  # seconds before a job tries a monitor again that Init or DevRestart holds
_EVENTS = ("Position", "Lens", "State", "Status", "LastError")


class _Settings(NamedTuple):
    """What the properties give, once all of them were found usable."""
    kind: _Kind
    port: str
    count: int  # how many positions: Position runs from 1 to count, as the changer's position and move()
    labels: list
    move_time: Optional[float]  # the changer's settle time in seconds; None for one that confirms its moves
    move_timeout: float
    reconnect: float  # seconds; 0: never


class _Move(NamedTuple):
    """A move sent and not yet over: what it is, in words and as a target."""
    what: str  # "the move to position 3", "the step forward"
    target: Optional[int]  # where it ends, when that is known without asking
    ends: threading.Event  # set when Init or DevRestart came during it: its worker lets the line go at its end
    let_go: threading.Event  # set once its worker closed the changer, after Init or DevRestart came


# Device name: the move of the device that DevRestart destroyed during it. The
# device made anew connects once that move's worker let the line go; before,
# the line is still this process's own, and opening it again would be refused.
_RESTARTED_DURING = {}


class _Gone(Exception):
    """The device was destroyed (DevRestart, the server's end): its jobs end."""


class _Later(Exception):
    """The device was deleted, and may be initialised again (Init): its job runs again a little later."""


class _Worker:
    """The one thread that serves every device of the server: the ends of their moves, the idle nosepiece's
    queries and the retried Inits, each a job run at its time. A job waits no longer than until the next job
    is due (free_for), so that every device's moves end on time."""

    def __init__(self):
        self._jobs = []  # (when, order, job), the soonest first
        self._order = itertools.count()
        self._changed = threading.Condition()
        self._thread = None

    def at(self, when, job):
        """Runs job() at the monotonic time `when`."""
        with self._changed:
            heapq.heappush(self._jobs, (when, next(self._order), job))
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="optiswap-tango", daemon=True)
                self._thread.start()
            self._changed.notify()

    def after(self, seconds, job):
        self.at(time.monotonic() + seconds, job)

    def free_for(self):
        """Seconds until the next job is due: how long the job running may wait."""
        with self._changed:
            return max(self._jobs[0][0] - time.monotonic(), 0.0) if self._jobs else math.inf

    def _run(self):
        with tango.EnsureOmniThread():  # cppTango tells threads apart by omniORB's id
            while True:
                with self._changed:
                    while True:
                        left = self._jobs[0][0] - time.monotonic() if self._jobs else None
                        if left is not None and left <= 0:
                            break
                        self._changed.wait(left)
                    job = heapq.heappop(self._jobs)[2]
                try:  # outside the lock: a job calls into Tango
                    job()
                except Exception:  # one device's fault is its own: the others' jobs go on
                    traceback.print_exc()


_WORKER = _Worker()


class _DeviceJobs:
    """The worker's jobs for one device as they take and hold Tango's monitor.

    DevRestart and the server's end destroy a device as soon as its
    delete_device returns, without holding its monitor: delete_device first
    lets a job holding or taking the monitor finish, and none takes it
    after. Init holds the monitor from delete_device to init_device: a job
    finding the device deleted runs again a little later, and once it stayed
    deleted for REVIVAL, the device is gone."""

    REVIVAL = 5.0  # seconds from a delete_device to its init_device at most; then the device is gone
    TAKING = 1.0  # seconds delete_device waits for a job taking a monitor that Init may hold
    HOLDING = 30.0  # seconds it waits for one holding it (connecting a line), lest a hang stop the server

    def __init__(self):
        self._state = threading.Condition()
        self._deleted = False
        self._deleted_at = 0.0
        self._taking = 0
        self._holding = 0

    def delete(self):
        with self._state:
            self._deleted, self._deleted_at = True, time.monotonic()
            self._state.notify_all()
            self._state.wait_for(lambda: not self._taking and not self._holding, self.TAKING)
            self._state.wait_for(lambda: not self._holding, self.HOLDING)

    @property
    def deleted(self):
        return self._deleted

    def revive(self):
        with self._state:
            self._deleted = False
            self._state.notify_all()

    @contextlib.contextmanager
    def monitor(self, device):
        """Tango's monitor of `device`, for a job; _Later while it is deleted, _Gone once it is destroyed."""
        with self._state:
            if self._deleted:
                raise _Gone() if time.monotonic() - self._deleted_at > self.REVIVAL else _Later()
            self._taking += 1
        monitor, held = tango.AutoTangoMonitor(device), False
        try:
            try:
                monitor.__enter__()
            except tango.DevFailed:  # a client's request kept it busy for Tango's monitor time-out
                raise _Later() from None
            try:
                with self._state:
                    self._taking -= 1
                    self._holding += 1
                    held = True
                    if self._deleted:  # under the monitor only a destroyed device is deleted
                        raise _Gone()
                yield
            finally:
                monitor.__exit__()
        finally:  # counted out only once the monitor is let go
            with self._state:
                if held:
                    self._holding -= 1
                else:
                    self._taking -= 1
                self._state.notify_all()


def _milliseconds(seconds):
    return math.ceil(seconds * 1000)


def _why(error):
    """The end of a sentence saying why a changer's operation failed."""
    if isinstance(error, optiswap.RefusedError):
        return f"{optiswap._lib.optiswap_error_text(error.code).decode()} (error {error.device_error})"
    if isinstance(error, optiswap.ChangerError) and error.code:
        return error.text
    return str(error) or type(error).__name__


class LensChanger(Device):
    """One lens changer: its position, its steps and its homing."""

    Kind = device_property(dtype=str, doc=", ".join(_KINDS))
    Port = device_property(dtype=str, default_value="",
                           doc='a port number ("3" is COM3) or a port name (/dev/ttyUSB0, emulate:nikon)')
    Positions = device_property(dtype=int, doc="how many positions it has (default: nosepiece 6, turret 4)")
    MoveTimeout = device_property(dtype=float, default_value=5.0,
                                  doc="seconds to wait for the nosepiece to confirm a move")
    MoveTime = device_property(dtype=float, doc="the settle time of a changer confirming nothing (the turret: "
                                                "1 s): seconds its move lasts after its last command")
    ReconnectSeconds = device_property(dtype=float, default_value=10.0,
                                       doc="how often a device whose line is lost tries Init, and an idle "
                                           "nosepiece is asked its position; 0: never")
    Labels = device_property(dtype=(str,), doc="a label for each position, in order: the first names position 1")
    Instrument = device_property(dtype=str, doc="an instrument file, in place of Kind, Port, Positions and Labels")
    Changer = device_property(dtype=str, doc="the changer of the Instrument file this device drives")

    # Everything below runs under Tango's device monitor: the requests hold
    # it, and the worker's jobs take it (a move's end, the reconnect, the
    # idle query). While a move is under way (_move) only its job uses the changer.
    def init_device(self):
        self._move = getattr(self, "_move", None)
        if not hasattr(self, "_device_jobs"):
            self._device_jobs = _DeviceJobs()
        self._device_jobs.revive()
        self._changer = getattr(self, "_changer", None)
        self._retry = None
        self._pushed = {}  # attribute: (value, quality) last pushed
        self._last_error = ""
        self._settings = getattr(self, "_settings", None)  # the last usable ones, kept for a move under way
        self._silent = False  # the ALARM is the changer's silence: its next answer ends it
        self._asked = time.monotonic()  # when the changer was last asked its position
        if self._move is None:
            self._position = None  # the last position known, in Position's numbering
        before_restart = _RESTARTED_DURING.pop(self.get_name(), None)  # Init's own worker connects after it
        first_of_its_name = not hasattr(self, "_line_held")
        if first_of_its_name:  # the move, begun before DevRestart made it anew, that holds its line
            self._line_held = before_restart if before_restart and not before_restart.let_go.is_set() else None
        for name in _EVENTS:
            self.set_change_event(name, True, True)
            self.set_archive_event(name, True, True)
        attributes = self.get_device_attr()
        self._event_attributes = {name: attributes.get_attr_by_name(name) for name in _EVENTS}
        self._write_values = attributes.get_w_attr_by_name("Position"), attributes.get_w_attr_by_name("Lens")
        try:
            super().init_device()
            settings = self._read_properties()
        except (tango.DevFailed, ValueError, TypeError) as error:
            settings = f"The device's properties cannot be read: {error}."
        # Nothing is applied before every property was checked.
        self._problem = settings if isinstance(settings, str) else None
        if self._problem is None:
            self._settings = settings
        if self._move is not None:
            self._show(DevState.MOVING, f"Moving: {self._move.what}; connecting again once it is over.")
        elif self._line_held is None:
            self._connect()
        else:
            self._show(DevState.MOVING, f"Moving: {self._line_held.what}, begun before the device was "
                                        "restarted; connecting once it is over.")
            if first_of_its_name:
                held = self._line_held
                _WORKER.after(0, lambda: self._connect_once_let_go(held))
        watching = self._watching = object()  # this Init's idle queries; an earlier Init's end
        _WORKER.after(0, lambda: self._look(watching))

    def delete_device(self):
        self._device_jobs.delete()
        if self._move is not None:  # for DevRestart's new device; Init's init_device takes it back
            _RESTARTED_DURING[self.get_name()] = self._move
        self._stop()

    def _with_monitor(self, job, gone=None):
        """Runs job() on the worker under Tango's monitor, again a little later while Init or a client's
        request holds the monitor; gone() in its place once the device is destroyed."""
        try:
            with self._device_jobs.monitor(self):
                job()
        except _Later:
            _WORKER.after(_AGAIN, lambda: self._with_monitor(job, gone))
        except _Gone:
            if gone is not None:
                gone()

    def _connect_once_let_go(self, move):
        """Connects the device made anew by DevRestart once the move begun before lets the line go."""
        if not move.let_go.is_set():
            _WORKER.after(_AGAIN, lambda: self._connect_once_let_go(move))
            return

        def connect():
            if self._line_held is move:
                self._line_held = None
                self._connect()
        self._with_monitor(connect)

    def _stop(self):
        self._retry = None  # a retry planned is dropped
        if self._move is not None:
            self._move.ends.set()  # its worker connects again once the changer is free
        else:
            self._disconnect()

    def _read_properties(self):
        """The settings the properties give, or why they are unusable (a sentence)."""
        kind_name, port, count, labels = self.Kind, self.Port, self.Positions, list(self.Labels or [])
        if self.Instrument or self.Changer:
            if kind_name or port or count is not None or labels:
                return "Give Instrument and Changer, or Kind, Port, Positions and Labels: not both."
            try:
                named = {changer.name: changer for changer in optiswap.read_instrument(self.Instrument or "")}
            except optiswap.InstrumentError as error:
                return f"The instrument file cannot be used: {error}."
            if self.Changer not in named:
                return f"Changer is '{self.Changer or ''}', not one of {self.Instrument}'s: {', '.join(named)}."
            changer = named[self.Changer]
            port, count, labels = changer.port, changer.positions, changer.labels
            kind = _kind(changer.make().kind_info, changer.make)  # what this changer itself is and can do
        else:
            name = (kind_name or "").strip().lower()
            if name in _DESCRIBED_KINDS:
                return f"Kind is '{kind_name}', which only an instrument file describes: give Instrument and Changer."
            if name not in _KINDS:
                return f"Kind is '{kind_name or ''}', not one of {', '.join(_KINDS)}."
            kind = _KINDS[name]
        port = (port or "").strip()
        if kind.line and not port:
            return f"{kind.name.capitalize()} needs a Port."
        count = kind.positions if count is None else count  # labels name positions, they do not count them
        if not 1 <= count <= kind.most:
            return f"Positions is {count}; {kind.name} has at least 1 and at most {kind.most}."
        for number, label in enumerate(labels, 1):
            if not label.strip():
                return f"Label {number} of Labels is blank; each label names a position."
            if labels.index(label) != number - 1:
                return f"Labels has '{label}' twice; each label names one position."
        if len(labels) > count:
            return f"Labels has {len(labels)} labels, more than the {count} positions."
        for property_name, seconds, usable, least in (
                ("MoveTimeout", self.MoveTimeout, lambda value: 0 < value, "more than 0"),
                ("ReconnectSeconds", self.ReconnectSeconds, lambda value: value == 0 or _SHORTEST_RECONNECT <= value,
                 f"0 (never) or at least {_SHORTEST_RECONNECT:g}")):
            if seconds is not None and not (math.isfinite(seconds) and usable(seconds) and seconds <= _LONGEST):
                return f"{property_name} is {seconds:g} s; it must be {least} and at most {_LONGEST:g} s."
        # A changer that confirms its moves has no settle time: MoveTime says nothing of it.
        move_time = kind.move_time if self.MoveTime is None or kind.move_time is None else self.MoveTime
        if move_time is not None:
            if not math.isfinite(move_time):
                return f"MoveTime is {move_time:g} s; it must be a number of seconds."
            try:
                kind.make(settle_ms=_milliseconds(move_time))  # the library's own check of a settle time
            except ValueError as error:
                return f"MoveTime is {move_time:g} s: its {error}."
        return _Settings(kind, port, count, labels, move_time, self.MoveTimeout, self.ReconnectSeconds)

    # What the settings give; a device whose properties were never usable has no labels.
    _kind = property(lambda self: self._settings.kind)
    _port = property(lambda self: self._settings.port)
    _count = property(lambda self: self._settings.count)
    _labels = property(lambda self: [] if self._problem or self._settings is None else self._settings.labels)

    def _range(self):
        """The first and the last position, numbered as the changer's position and move() number them."""
        return 1, self._count

    def _outside(self, position):
        """Whether `position` is beyond the changer's positions (one it stood at when Positions was narrowed)."""
        if position is None:
            return False
        first, last = self._range()
        return not first <= position <= last

    def _where(self):
        return f"{self._kind.name}{' on ' + self._port if self._port else ''}"

    def _connect(self):
        if self._problem:
            self._fault(self._problem, retry=False)
            return
        try:
            self._limit_position()
            settle_ms = None if self._settings.move_time is None else _milliseconds(self._settings.move_time)
            changer = self._kind.make(port=self._port or None, positions=self._count, labels=self._labels,
                                      settle_ms=settle_ms)
            changer.connect()
        except optiswap.ChangerError as error:
            self._fault(f"{self._where().capitalize()} cannot be opened: {_why(error)}.")
            return
        except Exception as error:  # whatever it is, this device is at fault and the server goes on
            self._fault(f"{self._where().capitalize()} cannot be used: {_why(error)}.", retry=False)
            return
        self._changer = changer
        if self._kind.asks:
            try:
                self._position = self._ask(changer)
            except optiswap.ChangerTimeoutError as error:
                # Silent, as one busy with a move that a server killed meanwhile began: ALARM until it
                # answers a read or the device's own query.
                self._failed("the position query", error)
                return
            except optiswap.ChangerError as error:
                self._disconnect()
                self._fault(f"{self._where().capitalize()} does not answer: {_why(error)}.")
                return
        self._set_points(self._position)
        self._settled(f"{self._where().capitalize()} is ready.")

    def _limit_position(self):
        """Position's min_value and max_value: the changer's positions. Both in one change, which Tango
        takes whatever the limits were; a changer of one position has no max_value (Tango wants it above
        min_value), and a write above it is refused by _move_to."""
        first, last = self._range()
        attribute = self.get_device_attr().get_attr_by_name("Position")
        limits = attribute.get_properties()
        limits.min_value, limits.max_value = str(first), str(last) if last > first else "Not specified"
        attribute.set_properties(limits, self)

    def _set_points(self, position):
        """Position's and Lens's write values: `position` and its label, when it is one of the changer's."""
        if position is None or self._outside(position):  # Tango takes no write value beyond the limits
            return
        position_set_point, lens = self._write_values
        position_set_point.set_write_value(position)
        label = self._label_of(position)
        if lens.get_write_value() != label:  # each string set there is kept for good (Tango 9.3): only a new one
            lens.set_write_value(label)

    def _settled(self, status, log=None):
        """ON with `status` (logged as `log`), or ALARM when the changer stands beyond its positions."""
        if self._outside(self._position):
            first, last = self._range()
            self._alarm(f"{self._kind.name.capitalize()} is at position {self._position}, beyond its positions "
                        f"{first} to {last}; a move to one of them ends the alarm.")
            return
        self._last_error = ""
        self._show(DevState.ON, status)
        self.info_stream(log or status)

    def _disconnect(self):
        changer, self._changer = self._changer, None
        if changer is not None:
            changer.disconnect()

    def _ask(self, changer):
        """The position the changer reports; None when it reports none."""
        self._asked = time.monotonic()
        return changer.position

    def _query(self):
        """Asks an idle nosepiece its position and shows what that tells."""
        try:
            position = self._ask(self._changer)
        except optiswap.ChangerError as error:
            self._failed("the position query", error)
            return
        known, self._position = self._position, position
        if self._silent or (position != known and (self._outside(known) or self._outside(position))):
            # It answers again, or it was moved (by hand) to or from beyond its positions.
            self._settled(f"At position {position}." if position is not None else "It answers again.")
        elif position != known:
            self._show_position()

    def _look(self, watching):
        """A job of the worker: asks an idle nosepiece nobody asked for a second (or ReconnectSeconds, when
        that is less), so that a line lost is seen without a client's call. Each Init starts its own."""
        if self._problem or not self._settings.reconnect or not self._kind.asks:
            return
        if watching is not self._watching or self._device_jobs.deleted:  # an earlier Init's, or a device destroyed
            return
        every = min(self._settings.reconnect, _IDLE_QUERY)
        try:
            if self._query_due(every):  # seen outside the monitor: Init and requests go undisturbed
                with self._device_jobs.monitor(self):
                    if watching is self._watching and self._query_due(every):
                        self._query()
        except _Gone:
            return
        except _Later:  # the monitor was busy: next time
            pass
        now = time.monotonic()
        due = self._asked + every
        _WORKER.at(due if due > now else now + every, lambda: self._look(watching))

    def _query_due(self, every):
        return (every and self._move is None and self._changer is not None and self._kind.asks
                and time.monotonic() - self._asked >= every)

    # States and their events. Position first: a client that moved the
    # changer waits for it. What did not change since it was last pushed is
    # not pushed again, and Tango's own change detection filters the rest.
    def _show(self, state, status, silent=False):
        self._silent = silent
        self.set_state(state)
        self.set_status(status)
        self._show_position()
        for name, value in (("State", state), ("Status", status), ("LastError", self._last_error)):
            self._push(name, value)

    def _push(self, name, value, quality=AttrQuality.ATTR_VALID):
        if self._pushed.get(name) == (value, quality):
            return
        self._pushed[name] = (value, quality)
        # Only the events someone subscribed to: a new subscriber reads the value as it is.
        attribute = self._event_attributes[name]
        change, archive = attribute.change_event_subscribed(), attribute.archive_event_subscribed()
        if name in ("State", "Status"):  # Tango reads them itself; a copy pushed with them is never freed
            if change:
                self.push_change_event(name)
            if archive:
                self.push_archive_event(name)
        elif change or archive:
            stamp = time.time()
            if change:  # the attribute's own push: no look-up by name, no choosing among overloads
                attribute.set_value_date_quality(value, stamp, quality)
                attribute.fire_change_event()
            if archive:
                self.push_archive_event(name, value, stamp, quality)

    def _quality(self):
        if self._move is not None:
            return AttrQuality.ATTR_CHANGING
        if self._position is None or self._changer is None or self._silent:  # silent: not the changer's word
            return AttrQuality.ATTR_INVALID
        return AttrQuality.ATTR_VALID

    def _value(self):
        """The position known; while it is unknown, a move's target, else 0 (no client sees it: invalid)."""
        if self._position is not None:
            return self._position
        if self._move is not None and self._move.target is not None:
            return self._move.target
        return 0

    def _label(self):
        """The label of the position known (or of a move's target), "" for none."""
        if self._position is None and (self._move is None or self._move.target is None):
            return ""
        return self._label_of(self._value())

    def _label_of(self, position):
        return self._labels[position - 1] if 1 <= position <= len(self._labels) else ""

    def _show_position(self):
        quality = self._quality()
        self._push("Position", self._value(), quality)
        # Lens when its label changes, not for its quality alone: Tango (9.3) never frees
        # the value pushed of a writable string attribute.
        label = self._label()
        if "Lens" not in self._pushed or self._pushed["Lens"][0] != label:
            self._push("Lens", label, quality)

    def _alarm(self, status, silent=False):
        self._last_error = status
        self._show(DevState.ALARM, status, silent)
        self.error_stream(status)

    def _fault(self, status, retry=True):
        """FAULT with its reason; Init is tried again by itself when it may help."""
        seconds = self._settings.reconnect if retry else 0
        if retry:
            status += f" Init is tried again every {seconds:g} s." if seconds else " Run Init to connect again."
        self._last_error = status
        self._show(DevState.FAULT, status)
        self.error_stream(status)
        if seconds:
            retry = self._retry = object()
            _WORKER.after(seconds, lambda: self._try_init(retry))

    def _failed(self, what, error):
        """A changer's failure: FAULT when its line is lost, else ALARM."""
        if isinstance(error, optiswap.ChangerError) and error.code == _LOST:
            self._disconnect()
            self._fault(f"The line to {self._where()} hung up during {what}.")
        elif isinstance(error, optiswap.ChangerTimeoutError):
            self._alarm(f"{self._kind.name.capitalize()} did not answer {what} in time.", silent=True)
        elif isinstance(error, optiswap.ChangerError):
            self._alarm(f"{what.capitalize()} failed: {_why(error)}.")
        else:
            self._disconnect()
            self._fault(f"{what.capitalize()} failed: {_why(error)}.")

    def _try_init(self, retry):
        """A job of the worker: Init, ReconnectSeconds after a FAULT that a new connection may mend."""
        def init():
            if self._retry is retry and self.get_state() == DevState.FAULT and self._move is None:
                self.info_stream("Trying Init, since the changer was lost.")
                self._stop()
                self.init_device()
        if self._retry is retry:  # else Init came meanwhile
            self._with_monitor(init)

    def _refuse(self, reason):
        self.warn_stream(f"Refused: {reason}")
        tango.Except.throw_exception("LensChanger_Refused", reason, "LensChanger")

    # Moves: the command goes out on the request's thread, and the server's
    # worker looks for its end.
    def _start(self, what, send, target=None):
        if self._move is not None:
            self._refuse(f"Nothing was sent: the changer is busy with {self._move.what}.")
        if self._changer is None:
            self._refuse(f"Nothing was sent: {self.get_status()}")
        changer = self._changer
        try:
            send(changer)
        except optiswap.ChangerError as error:
            self._failed(what, error)
            tango.Except.throw_exception("LensChanger_Failed", self.get_status(), "LensChanger")
        move = self._move = _Move(what, target, threading.Event(), threading.Event())
        self._set_points(target)
        settle, sent = self._settings.move_time or 0, time.monotonic()
        deadline = sent + settle + self._settings.move_timeout
        ask = self._kind.asks and target is None
        # A move without a line, or confirmed within _ON_REQUEST (a nosepiece answering at once), ends on the
        # request: no hand-off to the worker, whose monitor it would wait for.
        if not self._kind.line or not settle:
            ended = self._outcome(move, changer, deadline, ask, _ON_REQUEST if self._kind.line else 0)
            if ended is not None:
                if self._moving_seen(*ended):
                    self._show_moving(what)
                self._end(move, *ended)
                return
        self._show_moving(what)
        # The worker looks for the end, for a changer that confirms nothing no sooner than its settle time,
        # and ends it under the monitor, so after this request.
        _WORKER.at(sent + settle, lambda: self._look_for_end(move, changer, deadline, ask))

    def _show_moving(self, what):
        self._show(DevState.MOVING, f"Busy with {what}.")
        self.info_stream(self.get_status())

    def _moving_seen(self, position, failure):
        """Whether a move over before its write returns shows MOVING before its end: when it failed, when
        a client subscribed to State (it waits for MOVING, then ON), or when the move leaves Position as it
        was (its subscribers see that move by the quality). Else its end alone tells every subscriber."""
        state = self._event_attributes["State"]
        return (failure is not None or position is None or position == self._position
                or state.change_event_subscribed() or state.archive_event_subscribed())

    def _outcome(self, move, changer, deadline, ask, seconds):
        """The move's end as the library's wait for it tells within `seconds` (the changer's confirmation,
        or its settle time after the last command): (position, failure), or None while it goes on."""
        try:
            changer.wait_for_move(timeout=seconds)
        except optiswap.ChangerTimeoutError as error:
            return None if time.monotonic() < deadline else (move.target, error)
        except Exception as error:  # whatever happens, the move ends and says why
            return move.target, error
        if ask and not move.ends.is_set():
            try:
                return self._ask(changer), None
            except Exception as error:
                return move.target, error
        return move.target, None

    def _look_for_end(self, move, changer, deadline, ask):
        """A job of the worker: ends the move once it is over, else looks again _LOOK later. A look waits in
        the library for the end, until the next look or, sooner, the worker's next job: it sees the end as it
        comes while the worker has nothing else to do, and holds up no other device."""
        started = time.monotonic()
        ended = self._outcome(move, changer, deadline, ask, min(_LOOK, _WORKER.free_for(), max(deadline - started, 0)))
        if ended is None:
            _WORKER.at(started + _LOOK, lambda: self._look_for_end(move, changer, deadline, ask))
            return
        position, failure = ended
        if move.ends.is_set():  # Init or DevRestart came: the line is let go now, for whichever connects
            changer.disconnect()
            move.let_go.set()

        def end():
            try:
                self._end(move, position, failure)
            except Exception as error:
                self._move = None
                self._last_error = f"Ending {move.what} failed: {error}."
                self.set_state(DevState.FAULT)
                self.set_status(self._last_error)

        def gone():  # destroyed meanwhile: the changer is let go
            changer.disconnect()
            move.let_go.set()
        self._with_monitor(end, gone)

    def _end(self, move, position, failure):
        self._move = None
        if move.ends.is_set():  # Init came during the move: it connects now
            self.info_stream(f"{move.what.capitalize()} is over; connecting again for Init.")
            self._disconnect()
            self._position = None
            self._connect()
        elif failure is not None:
            if move.target is not None and self._position is not None:  # the target refused is not kept
                self._set_points(self._position)
            self._failed(move.what, failure)
        else:
            if position is not None or self._kind.asks:
                self._position = position
            done = "The move is done." if self._position is None else f"At position {self._position}."
            self._settled(done, log=f"{move.what.capitalize()} is done. {done}")

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE, abs_change="1", archive_abs_change="1",
               doc="The lens position, the changer's own number (the labels' and the nosepiece's, from 1); "
                   "a write starts the move")
    def Position(self):
        self._read_position()
        return self._value(), time.time(), self._quality()

    def _read_position(self):
        """Asks the nosepiece, when it is free, where it is."""
        if self._move is None and self._changer is not None and self._kind.asks:
            self._query()

    @Position.write
    def Position(self, position):
        self._move_to(position)

    def _move_to(self, position):
        first, last = self._range() if self._changer is not None else (position, position)
        if not first <= position <= last:  # Tango's limits say so too, but a changer of one position has no max_value
            self._refuse(f"Nothing was sent: position {position} is not one of the changer's: {first} to {last}.")
        self._start(f"the move to position {position}",
                    lambda changer: changer.move(position, wait=False), target=position)

    @attribute(dtype=str, access=AttrWriteType.READ_WRITE,
               doc="The label of the lens in place; a write of one of Labels moves there")
    def Lens(self):
        self._read_position()
        return self._label(), time.time(), self._quality()

    @Lens.write
    def Lens(self, label):
        if label not in self._labels:
            self._refuse(f"Nothing was sent: '{label}' is none of the labels ({', '.join(self._labels)}).")
        self._move_to(self._labels.index(label) + 1)

    # The attribute shares its name with the property it shows.
    labels_attribute = attribute(name="Labels", dtype=(str,), max_dim_x=9999, fget="read_labels",
                                 doc="The label of each position, in order: the first names position 1")

    def read_labels(self):
        return self._labels

    @attribute(dtype=str, doc="The last failure, empty after a success")
    def LastError(self):
        return self._last_error

    @command(doc_in="Steps one position forward")
    def Forward(self):
        self._step("the step forward", lambda changer: changer.forward(wait=False))

    @command(doc_in="Steps backward (the nosepiece two positions)")
    def Backward(self):
        self._step("the step back", lambda changer: changer.backward(wait=False))

    def _step(self, what, send):
        if self._changer is not None and not self._kind.steps:
            self._refuse(f"Nothing was sent: {self._kind.name} cannot step.")
        self._start(what, send)

    @command(doc_in="Homes the changer")
    def Home(self):
        self._start("homing", lambda changer: changer.go_homing(), target=self._kind.home if self._changer else None)


def main(args=None):
    """Runs the server; the arguments are Tango's: INSTANCE [-file=DB] [-nodb -port N] [-v4]."""
    arguments = [SERVER] + list(sys.argv[1:] if args is None else args)
    _line_buffered_output()
    run((LensChanger,), args=arguments)


def _line_buffered_output():
    """Starter, systemd and scripts read the server's output through a pipe:
    each line as soon as it is written, PyTango's "Ready to accept request"
    as well as Tango's own log lines, which C++ writes to C's stdout."""
    sys.stdout.reconfigure(line_buffering=True)
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None)
        libc.setvbuf(ctypes.c_void_p.in_dll(libc, "stdout"), None, 1, 0)  # 1: _IOLBF


if __name__ == "__main__":
    main()
