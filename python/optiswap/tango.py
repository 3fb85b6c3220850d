"""A Tango device server for Optiswap's changers: each device of class
LensChanger drives one changer.

    optiswap-tango INSTANCE            (or: python3 -m optiswap.tango INSTANCE)

Device properties: Kind (simulation, dualtube, turret or nikon), Port (a
number, "3" for COM3, or a port's name such as /dev/ttyUSB0 or
emulate:nikon), MoveTimeout (seconds to wait for a move's confirmation,
default 5).

A write of Position, Forward, Backward and Home send their command and return
at once; the device is MOVING until the changer confirms the move, then ON,
ALARM when it refused it, FAULT when the port is lost (until Init connects
again). Position and State push change events; nothing is polled.
"""
import sys
import threading
import time

import tango
from tango import AttrQuality, AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property, run

import optiswap

SERVER = "optiswap-tango"

_KINDS = {
    "simulation": optiswap.Simulation,
    "dualtube": optiswap.DualTube,
    "turret": optiswap.LinearTurret,
    "nikon": optiswap.Nikon,
}
_NAMES = {"simulation": "the simulation", "dualtube": "the dual tube", "turret": "the turret",
          "nikon": "the nosepiece"}

# The system error codes after which the changer is gone until it connects again.
_LOST = {1167}  # ERROR_DEVICE_NOT_CONNECTED: the line hung up

class LensChanger(Device):
    """One lens changer: its position, its steps and its homing."""

    Kind = device_property(dtype=str, doc="simulation, dualtube, turret or nikon")
    Port = device_property(dtype=str, default_value="",
                           doc='a port number ("3" is COM3) or a port name (/dev/ttyUSB0, emulate:nikon)')
    MoveTimeout = device_property(dtype=float, default_value=5.0,
                                  doc="seconds to wait for the changer to confirm a move")

    # Tango serialises the requests of one device; `_guard` serialises them
    # with the worker thread that waits for a move. While the state is MOVING
    # only the worker uses the changer.
    def init_device(self):
        super().init_device()
        self._guard = threading.Lock()
        self._worker = None
        self._changer = None
        self._kind = None
        self._position = None  # the last position known, in the written numbering
        self._last_error = ""
        self.set_change_event("Position", True, False)
        self.set_change_event("State", True, False)
        with self._guard:
            self._connect()

    def delete_device(self):
        if self._worker is not None:
            self._worker.join()
        if self._changer is not None:
            self._changer.disconnect()
            self._changer = None

    def _connect(self):
        kind = (self.Kind or "").strip().lower()
        port = (self.Port or "").strip()
        if kind not in _KINDS:
            self._fail(DevState.FAULT, f"Kind is '{self.Kind or ''}', not one of {', '.join(_KINDS)}")
            return
        if kind in ("turret", "nikon") and not port:
            self._fail(DevState.FAULT, f"{_NAMES[kind]} needs a Port")
            return
        self._kind = kind
        changer = _KINDS[kind](port=port or None)
        try:
            changer.connect()
        except optiswap.ChangerError as error:
            self._fail(DevState.FAULT, self._reason(error))
            return
        self._changer = changer
        where = f" on {port}" if port else ""
        self._set(DevState.ON, f"{_NAMES[kind].capitalize()}{where} is ready.")
        try:
            self._position = self._ask_position()
        except optiswap.ChangerError as error:
            self._failed(error)

    def _reason(self, error):
        """A failure in the words of the optiswap tool."""
        if isinstance(error, optiswap.RefusedError):
            return f"refused by the nosepiece (error {error.device_error})"
        return str(error)

    # States and their events.
    def _set(self, state, status):
        self.set_state(state)
        self.set_status(status)
        self.push_change_event("State", state)

    def _fail(self, state, reason):
        self._last_error = reason
        self._set(state, reason)

    def _failed(self, error):
        """Notes a changer's failure: FAULT when its port is lost, else ALARM."""
        if error.code in _LOST:
            self._changer.disconnect()
            self._changer = None
            self._fail(DevState.FAULT, self._reason(error) + "; run Init to connect again")
        else:
            self._fail(DevState.ALARM, self._reason(error))

    def _throw(self, reason):
        tango.Except.throw_exception("LensChanger_Failed", reason, "LensChanger")

    def _ask_position(self):
        """The changer's position in the written numbering; None when it reports none."""
        reported = self._changer.get_position()
        if reported is None:
            return None
        return reported - 1 if self._kind == "nikon" else reported

    # Moves: the command goes out on the request's thread, the wait for its
    # confirmation on a worker thread.
    def _start(self, send, target=None):
        with self._guard:
            if self.get_state() == DevState.MOVING:
                self._throw("the changer is moving; nothing was sent")
            if self._changer is None:
                self._throw(f"not connected: {self.get_status()}")
            try:
                send(self._changer)
            except optiswap.ChangerError as error:
                self._failed(error)
                self._throw(self._reason(error))
            self._set(DevState.MOVING, "Moving.")
            self._worker = threading.Thread(target=self._confirm, args=(target,), daemon=True)
            self._worker.start()

    def _confirm(self, target):
        failure, position = None, None
        try:
            self._changer.wait_for_move(timeout=self.MoveTimeout)
            position = self._ask_position()
        except optiswap.ChangerError as error:
            failure = error
        if position is None and failure is None:
            position = target  # a changer that reports none is where it was sent
        with self._guard:
            if position is not None and position != self._position:
                self._position = position
                self.push_change_event("Position", position)
            if failure is None:
                self._last_error = ""
                self._set(DevState.ON, "The move is done.")
            else:
                self._failed(failure)

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE,
               doc="The lens position, as SetPosition numbers it; a write starts the move")
    def Position(self):
        with self._guard:
            if self.get_state() != DevState.MOVING and self._changer is not None:
                try:
                    position = self._ask_position()
                except optiswap.ChangerError as error:
                    self._failed(error)
                    self._throw(self._reason(error))
                if position is not None:
                    self._position = position
            if self._position is None or self._changer is None:
                return self._position or 0, time.time(), AttrQuality.ATTR_INVALID
            return self._position

    @Position.write
    def Position(self, position):
        self._start(lambda changer: changer.set_position(position, wait=False), target=position)

    @attribute(dtype=str, doc="The last failure, empty when none")
    def LastError(self):
        return self._last_error

    @command(doc_in="Steps one position forward")
    def Forward(self):
        self._step(lambda changer: changer.forward(wait=False))

    @command(doc_in="Steps backward (the nosepiece two positions)")
    def Backward(self):
        self._step(lambda changer: changer.backward(wait=False))

    def _step(self, send):
        if self._kind == "turret":
            self._throw("the turret cannot step")
        self._start(send)

    @command(doc_in="Homes the changer")
    def Home(self):
        self._start(lambda changer: changer.go_homing())


def main(args=None):
    """Runs the server; the arguments are Tango's: INSTANCE [-file=DB] [-nodb -port N] [-v4]."""
    arguments = [SERVER] + list(sys.argv[1:] if args is None else args)
    run((LensChanger,), args=arguments)


if __name__ == "__main__":
    main()
