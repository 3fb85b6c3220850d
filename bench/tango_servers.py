"""What the Tango benchmarks share: a server started on a file database, the nosepiece emulator it drives,
and a client that writes Position until its change event."""
import os
import socket
import subprocess
import sys
import threading
import time

import tango

EMULATOR_OPTIONS = ["--answer-ms", "0", "--move-ms", "0"]
HERE = os.path.dirname(os.path.abspath(__file__))
OPTISWAP_TANGO = ["-m", "optiswap.tango"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_database(path, server_name, instance, device_class, devices):
    """A file database of one server: `devices` maps each device's name to its properties, each written as it
    is given (a value with a comma in quotes, else the comma makes a list)."""
    with open(path, "w") as file:
        file.write(f"{server_name}/{instance}/DEVICE/{device_class}: {', '.join(devices)}\n")
        for device, properties in devices.items():
            for key, value in properties.items():
                file.write(f"{device}->{key}: {value}\n")


def start(command, instance, database, port):
    """The server `command` (python's arguments) once it accepts requests on 127.0.0.1:port; its output is
    read, and left unread, from then on."""
    process = subprocess.Popen([sys.executable, *command, instance, f"-file={database}",
                                "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        if "Ready to accept request" in line:
            threading.Thread(target=process.stdout.read, daemon=True).start()
            return process
    raise RuntimeError(f"{' '.join(command)} did not start")


def client(port, device):
    return tango.DeviceProxy(f"tango://127.0.0.1:{port}/{device}#dbase=no")


def nosepiece(emulator, com):
    """An optiswap-emu nosepiece answering at once, and its pseudo-terminal's path."""
    device = subprocess.Popen([emulator, "nikon", "--com", str(com), *EMULATOR_OPTIONS], stdout=subprocess.PIPE,
                              text=True)
    for line in device.stdout:
        if line.startswith(f"export OPTISWAP_COM{com}="):
            threading.Thread(target=device.stdout.read, daemon=True).start()  # its log, left unread
            return device, line.strip().split("=", 1)[1]
    raise RuntimeError("optiswap-emu did not start")


class Mover:
    """Writes Position and waits for the change event that gives it, valid."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.arrived = threading.Event()
        self.expected = None
        self.target = 2  # it goes between positions 1 and 2
        self.lost = 0
        self.subscription = proxy.subscribe_event("Position", tango.EventType.CHANGE_EVENT, self._received)

    def _received(self, event):
        if (not event.err and event.attr_value.value == self.expected
                and event.attr_value.quality == tango.AttrQuality.ATTR_VALID):
            self.arrived.set()

    def move(self):
        self.target = 3 - self.target
        self.arrived.clear()
        self.expected = self.target
        self.proxy.write_attribute("Position", self.target)
        # Tango loses an event now and then (a client that missed a heartbeat
        # subscribes again); the move is then seen by a read.
        if not self.arrived.wait(1):
            self.lost += 1
            if self.proxy.read_attribute("Position").value != self.target:
                raise RuntimeError(f"{self.proxy.dev_name()} did not move to {self.target}")


def mean_per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls
