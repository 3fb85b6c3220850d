"""The plainest Tango device for a nosepiece, over pyserial, for tango_pyserial.py to measure optiswap-tango
against: Position is the nosepiece's own number; a read asks the nosepiece, a write sends the move and, once
the nosepiece confirms it, pushes Position's change event before it returns.

    tango_minimal.py INSTANCE -file=DB        (its device's property Port names the line)
"""
import sys

import serial
from tango import AttrWriteType, DevState
from tango.server import Device, attribute, device_property, run


class MinimalNosepiece(Device):
    Port = device_property(dtype=str)

    def init_device(self):
        super().init_device()
        self.line = serial.Serial(self.Port, timeout=1)
        self.set_change_event("Position", True, False)
        self.set_state(DevState.ON)

    def exchange(self, command, answer):
        self.line.write(command)
        while True:
            reply = self.line.read_until(b"\n")
            if not reply:
                raise TimeoutError(f"no answer to {command!r}")
            if reply.startswith(answer):
                return reply

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE)
    def Position(self):
        return int(self.exchange(b"rRAR\r", b"aRAR")[4:5])

    @Position.write
    def Position(self, position):
        self.exchange(b"cRDC%d\r" % position, b"oRDC")
        self.push_change_event("Position", position)


if __name__ == "__main__":
    run((MinimalNosepiece,), args=["tango_minimal"] + sys.argv[1:])
