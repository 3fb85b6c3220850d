"""The Tango device server against emulated changers, each test with a server
of its own (DeviceTestContext, without a database), and once as the real
server process with a file database."""
import multiprocessing
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

tango = pytest.importorskip("tango")
from tango import DevState  # noqa: E402
from tango.test_context import DeviceTestContext  # noqa: E402

from conftest import EMULATOR, EmulatedDevice  # noqa: E402
from optiswap.tango import LensChanger  # noqa: E402


# Each test's server runs in a process of its own, since a process runs one
# Tango server only once; started afresh, as a fork of a client that has
# subscribed to events hangs when it ends.
multiprocessing.set_start_method("spawn", force=True)


def changer(**properties):
    return DeviceTestContext(LensChanger, properties=properties, process=True)


def until(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


class Events:
    """What a client subscribed to one attribute's change events receives."""

    def __init__(self, proxy, attribute):
        self.values = []
        self.errors = []
        proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._received)

    def _received(self, event):
        if event.err:
            self.errors.append(event.errors)
        else:
            self.values.append(event.attr_value.value)


class Emulators:
    def __init__(self):
        self.running = []

    def start(self, kind, port, *options):
        self.running.append(EmulatedDevice(kind, port, *options))
        return self.running[-1]

    def stop(self, device):
        device.stop()
        self.running.remove(device)


@pytest.fixture
def emulator():
    """Starts optiswap-emu devices as COM<n>; stops them after the test."""
    if not os.access(EMULATOR, os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    devices = Emulators()
    yield devices
    for device in list(devices.running):
        devices.stop(device)


@pytest.mark.parametrize("properties, position", [
    ({"Kind": "nikon", "Port": "emulate:nikon?move-ms=100"}, 4),
    ({"Kind": "turret", "Port": "emulate:turret"}, 3),
    ({"Kind": "simulation"}, 7),
    ({"Kind": "DualTube"}, 2),
])
def test_a_written_position_moves_and_reads_back_with_its_events(properties, position):
    with changer(**properties) as proxy:
        assert proxy.state() == DevState.ON
        states, positions = Events(proxy, "State"), Events(proxy, "Position")
        assert until(lambda: states.values == [DevState.ON])  # a subscription starts with the value
        proxy.Position = position
        assert until(lambda: states.values[-1:] == [DevState.ON] and len(states.values) == 3)
        assert states.values == [DevState.ON, DevState.MOVING, DevState.ON]
        assert until(lambda: positions.values[-1:] == [position])
        assert proxy.Position == position
        assert (proxy.LastError, proxy.status()) == ("", "The move is done.")
        assert not states.errors and not positions.errors


def test_the_nosepiece_reads_in_the_numbering_it_is_written_in(emulator):
    device = emulator.start("nikon", 63)
    with changer(Kind="nikon", Port="63") as proxy:
        before = len(device.frames())
        proxy.Position = 2
        assert until(lambda: proxy.state() == DevState.ON)
        assert proxy.Position == 2
    assert device.frames()[before:] == ["cRDC3\\r", "rRAR\\r", "rRAR\\r"]


def test_a_refused_move_gives_alarm_with_the_refusal_until_a_move_succeeds():
    with changer(Kind="nikon", Port="emulate:nikon") as proxy:
        proxy.Position = 9
        assert until(lambda: proxy.state() == DevState.ALARM)
        assert proxy.status() == proxy.LastError == "refused by the nosepiece (error 2)"
        assert proxy.Position == 0
        proxy.Position = 1
        assert until(lambda: proxy.state() == DevState.ON)
        assert (proxy.Position, proxy.LastError) == (1, "")


@pytest.mark.parametrize("kind, command, position, frames", [
    ("nikon", "Forward", 2, ["cRCW\\r"]),
    ("nikon", "Backward", 5, ["cRCC\\r", "cRCC\\r"]),  # its step back goes twice, wrapping to 6
    ("nikon", "Home", 1, []),  # the nosepiece homes by itself
    ("turret", "Home", 2, ["kl\\r", "xq##gh\\r"]),  # the turret reports the last position sent
])
def test_steps_and_homing(emulator, kind, command, position, frames):
    device = emulator.start(kind, 64)
    with changer(Kind=kind, Port="64") as proxy:
        if kind == "turret":
            proxy.Position = 2
            assert until(lambda: proxy.state() == DevState.ON)
        else:
            proxy.Forward()  # from the nosepiece's 1 to its 2: position 1
            assert until(lambda: proxy.state() == DevState.ON)
        before = len(device.frames())
        proxy.command_inout(command)
        assert until(lambda: proxy.state() == DevState.ON)
        assert proxy.Position == position
        assert [frame for frame in device.frames()[before:] if frame != "rRAR\\r"] == frames


@pytest.mark.parametrize("properties, status", [
    ({"Kind": "nikon", "Port": "200"}, "connect: failed (COM200: no such port)"),
    ({"Kind": "turret"}, "the turret needs a Port"),
    ({"Kind": "revolver"}, "Kind is 'revolver', not one of simulation, dualtube, turret, nikon"),
])
def test_a_changer_that_cannot_connect_is_at_fault_and_refuses_moves(properties, status):
    with changer(**properties) as proxy:
        assert (proxy.state(), proxy.status(), proxy.LastError) == (DevState.FAULT, status, status)
        with pytest.raises(tango.DevFailed) as failure:
            proxy.Position = 1
        assert failure.value.args[0].desc == f"not connected: {status}"


def test_the_turret_cannot_step():
    with changer(Kind="turret", Port="emulate:turret") as proxy:
        for step in (proxy.Forward, proxy.Backward):
            with pytest.raises(tango.DevFailed) as failure:
                step()
            assert failure.value.args[0].desc == "the turret cannot step"
        assert proxy.state() == DevState.ON


def test_a_vanished_port_gives_fault_until_init_connects_again(emulator, tmp_path):
    link = tmp_path / "nosepiece"  # the server's Port: a link to whichever emulator runs
    first = emulator.start("nikon", 65)
    link.symlink_to(first.path)
    with changer(Kind="nikon", Port=str(link)) as proxy:
        proxy.Position = 3
        assert until(lambda: proxy.state() == DevState.ON)
        states = Events(proxy, "State")
        emulator.stop(first)
        with pytest.raises(tango.DevFailed):
            proxy.Position
        assert proxy.state() == DevState.FAULT
        lost = f"get_position: failed ({link}: the device hung up)"
        assert (proxy.status(), proxy.LastError) == (lost + "; run Init to connect again",) * 2
        assert until(lambda: states.values[-1:] == [DevState.FAULT])
        with pytest.raises(tango.DevFailed) as failure:
            proxy.Position = 1
        assert "not connected" in failure.value.args[0].desc
        proxy.Init()  # the port is still gone
        assert proxy.state() == DevState.FAULT
        assert proxy.status() == f"connect: failed ({link}: no such port)"
        link.unlink()
        link.symlink_to(emulator.start("nikon", 66).path)
        proxy.Init()
        assert proxy.state() == DevState.ON
        assert proxy.Position == 0  # a new nosepiece starts at its first position


def test_two_clients_get_one_move_and_one_refusal(emulator):
    device = emulator.start("nikon", 67, "--move-ms", "300")
    context = changer(Kind="nikon", Port="67")
    with context as first:
        second = tango.DeviceProxy(context.get_device_access(context.device_name))
        outcomes = []

        def write(proxy, position):
            try:
                proxy.Position = position
                outcomes.append(("moved", position))
            except tango.DevFailed as failure:
                outcomes.append(("refused", failure.args[0].desc))
        first.Position = 3
        writer = threading.Thread(target=write, args=(second, 4))
        writer.start()
        writer.join()
        assert outcomes == [("refused", "the changer is moving; nothing was sent")]
        assert until(lambda: first.state() == DevState.ON)
        assert second.Position == 3
    assert [frame for frame in device.frames() if frame.startswith("cRDC")] == ["cRDC4\\r"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_server_process_with_a_file_database(tmp_path):
    database = tmp_path / "tango.db"
    database.write_text("optiswap-tango/lab/DEVICE/LensChanger: lab/changer/1\n"
                        "lab/changer/1->Kind: nikon\n"
                        "lab/changer/1->Port: emulate:nikon\n")
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "optiswap.tango", "lab", f"-file={database}",
                               "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in server.stdout:
            if "Ready to accept request" in line:
                break
        else:
            pytest.fail("the server did not start")
        proxy = tango.DeviceProxy(f"tango://127.0.0.1:{port}/lab/changer/1#dbase=no")
        assert proxy.state() == DevState.ON
        assert proxy.status() == "The nosepiece on emulate:nikon is ready."
        proxy.Position = 5
        assert until(lambda: proxy.state() == DevState.ON)
        assert proxy.Position == 5
    finally:
        server.terminate()
        server.wait(10)
