"""Devices for the tests: the emulated changers of optiswap-emu, and bare
pseudo-terminals whose far end a test reads itself. A changer reaches either
as COM<n> through OPTISWAP_COM<n>."""
import os
import select
import subprocess
import threading
import tty

import pytest

EMULATOR = os.environ.get("OPTISWAP_EMULATOR", "")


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
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def line():
    peer = Line(62)
    yield peer
    peer.close()
