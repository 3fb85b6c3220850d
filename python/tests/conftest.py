"""Devices for the tests: the emulated changers of optiswap-emu, bare
pseudo-terminals whose far end a test reads itself, and a filter wheel the
test plays on one. A changer reaches them as COM<n> through OPTISWAP_COM<n>."""
import os
import select
import subprocess
import threading
import tty

import pytest

EMULATOR = os.environ.get("OPTISWAP_EMULATOR", "")


def _forget(port, path):
    """Drops COM<port>'s mapping to a pseudo-terminal let go: the next one opened may take its path, and two
    mappings of one device list it once, under one of the numbers."""
    if os.environ.get(f"OPTISWAP_COM{port}") == path:
        del os.environ[f"OPTISWAP_COM{port}"]


class EmulatedDevice:
    """optiswap-emu running one device as COM<port>, and what it logs."""

    def __init__(self, kind, port, *options):
        self.port = port
        self.process = subprocess.Popen([EMULATOR, kind, "--com", str(port), *options], stdout=subprocess.PIPE,
                                        text=True)
        self.lines = []
        for line in self.process.stdout:
            if line.startswith(f"export OPTISWAP_COM{port}="):
                name, self.path = line.strip()[len("export "):].split("=", 1)
                os.environ[name] = self.path
                break
        else:
            raise RuntimeError("optiswap-emu did not start")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def frames(self):
        """The frames the device received so far, as the log writes them, e.g. "cRDC3\\r"."""
        return [line.split("-> ", 1)[1].split()[0] for line in self.lines if " -> " in line]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join()
        _forget(self.port, self.path)


@pytest.fixture
def emulated_nikon():
    if not os.access(EMULATOR, os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    device = EmulatedDevice("nikon", 61)
    yield device
    device.stop()


class Line:
    """A pseudo-terminal as COM<port>: the test reads what the changer writes."""

    def __init__(self, port):
        self.port = port
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.environ[f"OPTISWAP_COM{port}"] = os.ttyname(self.slave)

    def read(self, count, timeout=30.0):
        data = b""
        while len(data) < count:
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                break
            data += os.read(self.master, count - len(data))
        return data

    def close(self):
        _forget(self.port, os.ttyname(self.slave))
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def line():
    peer = Line(62)
    yield peer
    peer.close()


class Wheel:
    """A filter wheel of five positions played on a Line's far end, numbering them from `first`: "M<n>\\r"
    moves it (answered "OK\\r\\n", or "E2\\r\\n" beyond its positions), "P?\\r" is answered "P<n>\\r\\n",
    anything else "E1\\r\\n". `received` holds every command as it came, each noted before its answer goes out."""

    def __init__(self, line, first=0):
        self.line, self.first, self.at = line, first, first
        self.received = []
        self._stop_reading, self._stop = os.pipe()
        self._serving = threading.Thread(target=self._serve, daemon=True)
        self._serving.start()

    def stop(self):
        """Ends the play before the line closes, lest its reads meet another file that takes the number."""
        os.write(self._stop, b".")
        self._serving.join()
        os.close(self._stop)
        os.close(self._stop_reading)

    def _answer(self, command):
        if command == "P?":
            return f"P{self.at}"
        if command[:1] == "M" and command[1:].isdigit():
            if not self.first <= int(command[1:]) < self.first + 5:
                return "E2"
            self.at = int(command[1:])
            return "OK"
        return "E1"

    def _serve(self):
        pending = b""
        while True:
            ready, _, _ = select.select([self.line.master, self._stop_reading], [], [])
            if self._stop_reading in ready:
                return
            try:
                pending += os.read(self.line.master, 256)
            except OSError:  # the far end hung up (EIO): nothing more comes
                return
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                self.received.append(command + b"\r")
                os.write(self.line.master, f"{self._answer(command.decode())}\r\n".encode())


# The wheel's instrument file: six positions, of which the wheel has five.
WHEEL_FILE = """[changers.filters]
kind = "described"
port = "{port}"
positions = 6
labels = ["open", "DAPI", "GFP", "RFP", "Cy5"]

[changers.filters.protocol]
line = "4800 8N2"
end = "\\r"
answer-end = "\\r\\n"
first = 0
move = "M{{n}}"
moved = "OK"
refused = "E{{e}}"
query = "P?"
position = "P{{n}}"
answer-ms = 1000
"""


@pytest.fixture
def wheel(line, tmp_path):
    """The wheel on the line, and its instrument file's path."""
    path = tmp_path / "wheel.toml"
    path.write_text(WHEEL_FILE.format(port=os.ttyname(line.slave)))
    played = Wheel(line)
    yield played, str(path)
    played.stop()
