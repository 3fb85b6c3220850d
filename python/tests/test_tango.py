"""The Tango device server against emulated changers, each test with a server
of its own (DeviceTestContext, without a database), and once as the real
server process with a file database. test_tango_stack.py runs it on
Debian's whole Tango stack."""
import itertools
import multiprocessing
import os
import subprocess
import sys
import threading
import time

import pytest

tango = pytest.importorskip("tango")
from tango import AttrQuality, DevState  # noqa: E402
from tango.test_context import DeviceTestContext, MultiDeviceTestContext  # noqa: E402

from conftest import EMULATOR, EmulatedDevice  # noqa: E402
from tango_clients import CEILING, free_port, one_moved, readers_during_a_move, until, write_at_once  # noqa: E402
import optiswap  # noqa: E402
from optiswap.tango import LensChanger  # noqa: E402


# Each test's server runs in a process of its own, since a process runs one
# Tango server only once; started afresh, as a fork of a client that has
# subscribed to events hangs when it ends.
multiprocessing.set_start_method("spawn", force=True)



SERVERS = itertools.count(1)


def changer(**properties):
    # A name of its own: this process's event subscriptions to an earlier
    # server on the same port would take the new one's events.
    return DeviceTestContext(LensChanger, properties=properties, process=True,
                             device_name=f"test/changer/{next(SERVERS)}")


class Events:
    """What a client subscribed to one attribute's change events receives: values, or (value, quality)."""

    def __init__(self, proxy, attribute, kind=tango.EventType.CHANGE_EVENT, quality=False):
        self.values = []
        self.errors = []
        self.quality = quality
        proxy.subscribe_event(attribute, kind, self._received)

    def _received(self, event):
        if event.err:
            self.errors.append(event.errors)
        elif self.quality:
            self.values.append((event.attr_value.value, event.attr_value.quality))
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

    def lose(self, device, link):
        """Stops the device behind `link` and points the link at nothing: the
        pseudo-terminal let go may be another test's next line, and a device
        trying Init again must not take it."""
        self.stop(device)
        link.unlink()
        link.symlink_to(link.with_name("gone"))


@pytest.fixture
def emulator():
    """Starts optiswap-emu devices as COM<n>; stops them after the test."""
    if not os.access(EMULATOR, os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    devices = Emulators()
    yield devices
    for device in list(devices.running):
        devices.stop(device)


def changes(values):
    """The values without repeats: Tango's first push after a subscription is sent even when unchanged."""
    return [value for i, value in enumerate(values) if i == 0 or values[i - 1] != value]


def refusal(action):
    with pytest.raises(tango.DevFailed) as failure:
        action()
    return failure.value.args[0]


VALID, CHANGING, INVALID = AttrQuality.ATTR_VALID, AttrQuality.ATTR_CHANGING, AttrQuality.ATTR_INVALID


@pytest.mark.parametrize("properties, before, position", [
    ({"Kind": "nikon", "Port": "emulate:nikon?move-ms=100"}, (1, VALID), 4),
    ({"Kind": "turret", "Port": "emulate:turret", "MoveTime": "0.1"}, (None, INVALID), 3),
    ({"Kind": "simulation"}, (None, INVALID), 6),
    ({"Kind": "DualTube"}, (None, INVALID), 2),
])
def test_a_written_position_moves_and_reads_back_with_its_events(properties, before, position):
    with changer(**properties) as proxy:
        assert proxy.state() == DevState.ON
        states, positions = Events(proxy, "State"), Events(proxy, "Position", quality=True)
        archived = Events(proxy, "Position", tango.EventType.ARCHIVE_EVENT)
        statuses, errors = Events(proxy, "Status"), Events(proxy, "LastError")
        assert until(lambda: states.values == [DevState.ON])  # a subscription starts with the value
        assert positions.values == [before]
        proxy.Position = position
        assert until(lambda: changes(states.values)[-1:] == [DevState.ON] and len(changes(states.values)) == 3)
        assert changes(states.values) == [DevState.ON, DevState.MOVING, DevState.ON]
        assert until(lambda: positions.values[-1:] == [(position, VALID)])
        moving = position if before[0] is None else before[0]  # the target, while the position is unknown
        assert changes(positions.values) == [before, (moving, CHANGING), (position, VALID)]
        assert until(lambda: archived.values[-1:] == [position])
        reading = proxy.read_attribute("Position")
        assert (reading.value, reading.quality, reading.w_value) == (position, VALID, position)
        assert (proxy.LastError, proxy.status()) == ("", f"At position {position}.")
        assert changes(statuses.values)[1:] == [f"Busy with the move to position {position}.",
                                                f"At position {position}."]
        assert changes(errors.values) == [""]
        assert not states.errors and not positions.errors and not archived.errors


# A move confirmed at once may end before its write returns: the subscribers who could miss it still see it.
@pytest.mark.parametrize("attribute, position, seen", [
    ("State", 2, [DevState.ON, DevState.MOVING, DevState.ON]),  # a State subscriber waits for MOVING, then ON
    ("Position", 1, [(1, VALID), (1, CHANGING), (1, VALID)]),  # a move to where it stands changes no value
])
def test_a_move_confirmed_at_once_still_shows_its_subscribers_the_move(attribute, position, seen):
    with changer(Kind="nikon", Port="emulate:nikon?answer-ms=0&move-ms=0") as proxy:
        events = Events(proxy, attribute, quality=attribute == "Position")
        assert until(lambda: len(events.values) == 1)
        proxy.Position = position
        assert until(lambda: len(changes(events.values)) == 3), events.values
        assert changes(events.values) == seen


def test_the_nosepiece_is_asked_its_position_only_when_read(emulator):
    device = emulator.start("nikon", 63)
    with changer(Kind="nikon", Port="63", ReconnectSeconds="0") as proxy:  # 0: no queries of its own either
        before = len(device.frames())
        proxy.Position = 2
        assert until(lambda: proxy.state() == DevState.ON)
        assert device.frames()[before:] == ["cRDC2\\r"]  # the confirmation is its position, its own number
        assert proxy.Position == 2
        assert device.frames()[before:] == ["cRDC2\\r", "rRAR\\r"]


def test_a_position_seen_by_a_read_or_init_reaches_subscribers(line):
    answer = {"position": 2}  # the test plays the nosepiece: someone else moves it

    def answer_queries():
        while True:
            try:
                query = line.read(5, timeout=CEILING)
                if query != b"rRAR\r":
                    return
                os.write(line.master, f"aRAR{answer['position']}\r\n".encode())
            except OSError:
                return
    threading.Thread(target=answer_queries, daemon=True).start()
    with changer(Kind="nikon", Port=str(line.port)) as proxy:
        positions = Events(proxy, "Position")
        assert until(lambda: positions.values == [2])
        answer["position"] = 4
        assert proxy.Position == 4
        assert until(lambda: changes(positions.values) == [2, 4])
        answer["position"] = 6
        proxy.Init()
        assert until(lambda: changes(positions.values) == [2, 4, 6])
        assert proxy.read_attribute("Position").w_value == 6


def test_a_refused_move_gives_alarm_and_its_target_is_not_kept():
    with changer(Kind="nikon", Port="emulate:nikon?positions=4", Positions="6") as proxy:
        proxy.Position = 5
        assert until(lambda: proxy.state() == DevState.ALARM)
        reason = "The move to position 5 failed: refused by the device (error 2)."
        assert proxy.status() == proxy.LastError == reason
        reading = proxy.read_attribute("Position")
        assert (reading.value, reading.quality, reading.w_value) == (1, VALID, 1)
        proxy.Position = 2
        assert until(lambda: proxy.state() == DevState.ON)
        assert (proxy.Position, proxy.LastError) == (2, "")


def test_an_idle_device_sees_its_line_lost_and_comes_back_without_any_client_call(emulator, tmp_path):
    link = tmp_path / "nosepiece"
    first = emulator.start("nikon", 68)
    link.symlink_to(first.path)
    with changer(Kind="nikon", Port=str(link), ReconnectSeconds="0.2") as proxy:
        states, statuses = Events(proxy, "State"), Events(proxy, "Status")
        assert until(lambda: states.values == [DevState.ON])
        emulator.lose(first, link)  # from here on the client only listens
        assert until(lambda: states.values[-1:] == [DevState.FAULT])
        assert f"The line to the nosepiece on {link} hung up during the position query." in statuses.values[-1]
        link.unlink()
        link.symlink_to(emulator.start("nikon", 69).path)
        assert until(lambda: states.values[-1:] == [DevState.ON])
        assert changes(states.values) == [DevState.ON, DevState.FAULT, DevState.ON]


def test_an_idle_nosepiece_sees_its_line_lost_long_before_its_reconnect_seconds(emulator, tmp_path):
    link = tmp_path / "nosepiece"
    first = emulator.start("nikon", 75)
    link.symlink_to(first.path)
    with changer(Kind="nikon", Port=str(link), ReconnectSeconds="600") as proxy:
        states = Events(proxy, "State")
        assert until(lambda: states.values == [DevState.ON])
        emulator.lose(first, link)  # its own query, each second, finds it; CEILING is far below 600 s
        assert until(lambda: states.values[-1:] == [DevState.FAULT])
        assert proxy.status().endswith("hung up during the position query. Init is tried again every 600 s.")


def nosepiece_at_3(line, answering):
    """The test plays the nosepiece, at position 3, answering queries while `answering` is set."""
    def answer_queries():
        while True:
            try:
                query = line.read(5, timeout=CEILING)
                if query != b"rRAR\r":
                    return
                if answering.is_set():
                    os.write(line.master, b"aRAR3\r\n")
            except OSError:
                return
    threading.Thread(target=answer_queries, daemon=True).start()


@pytest.mark.parametrize("reconnect", ["0.2", "0"])
def test_a_nosepiece_silent_at_init_is_alarm_until_it_answers(line, reconnect):
    # As one still busy with a move begun by a server killed meanwhile: a read, or its own query, finds it.
    answering = threading.Event()
    nosepiece_at_3(line, answering)
    with changer(Kind="nikon", Port=str(line.port), ReconnectSeconds=reconnect) as proxy:
        silent = "The nosepiece did not answer the position query in time."
        assert (proxy.state(), proxy.status(), proxy.LastError) == (DevState.ALARM, silent, silent)
        answering.set()
        # With no query of its own, a read asks.
        assert until(lambda: (reconnect != "0" or proxy.Position is not None) and proxy.state() == DevState.ON)
        assert (proxy.status(), proxy.Position, proxy.LastError) == ("At position 3.", 3, "")


def test_a_nosepiece_that_falls_silent_is_alarm_until_it_answers_again(line):
    answering = threading.Event()
    answering.set()
    nosepiece_at_3(line, answering)
    with changer(Kind="nikon", Port=str(line.port), ReconnectSeconds="0.2") as proxy:
        states, positions = Events(proxy, "State"), Events(proxy, "Position", quality=True)
        assert until(lambda: states.values == [DevState.ON])
        answering.clear()  # the client only listens: the device's own queries find the silence
        assert until(lambda: states.values[-1:] == [DevState.ALARM])
        assert proxy.LastError == "The nosepiece did not answer the position query in time."
        assert positions.values[-1][1] == INVALID  # the last position known is not the changer's word
        answering.set()
        assert until(lambda: states.values[-1:] == [DevState.ON])
        assert (proxy.status(), proxy.LastError) == ("At position 3.", "")
        assert changes(positions.values)[-1] == (3, VALID)


@pytest.mark.parametrize("properties, written", [
    ({"Kind": "turret", "Port": "64"}, [-1, 0, 5, 6, 100]),
    ({"Kind": "nikon", "Port": "64"}, [-1, 0, 7, 10]),  # its own numbers, 1 to 6, as it reports them
    ({"Kind": "nikon", "Port": "64", "Positions": "4"}, [0, 5]),
])
def test_a_position_outside_the_changer_is_refused_by_tango_and_nothing_is_sent(emulator, properties, written):
    device = emulator.start(properties["Kind"], 64)
    with changer(**properties) as proxy:
        before = len(device.frames())
        configuration = proxy.get_attribute_config("Position")
        count = properties.get("Positions", "4" if properties["Kind"] == "turret" else "6")
        assert (configuration.min_value, configuration.max_value) == ("1", count)
        for position in written:
            assert refusal(lambda: proxy.write_attribute("Position", position)).reason == "API_WAttrOutsideLimit"
        assert proxy.state() == DevState.ON
        assert [frame for frame in device.frames()[before:] if frame != "rRAR\\r"] == []


@pytest.mark.parametrize("kind, command, position, frames", [
    ("nikon", "Forward", 3, ["cRCW\\r", "rRAR\\r"]),
    ("nikon", "Backward", 6, ["cRCC\\r", "cRCC\\r", "rRAR\\r"]),  # its step back goes twice, wrapping to 6
    ("nikon", "Home", 2, ["rRAR\\r"]),  # the nosepiece homes by itself
    ("turret", "Home", 1, ["kl\\r", "xq##gh\\r"]),
])
def test_steps_and_homing(emulator, kind, command, position, frames):
    device = emulator.start(kind, 65)
    with changer(Kind=kind, Port="65", MoveTime="0.05", ReconnectSeconds="0") as proxy:  # only the step's frames
        if kind == "turret":
            proxy.Position = 3
        else:
            proxy.Forward()  # from the nosepiece's 1 to its 2
        assert until(lambda: proxy.state() == DevState.ON)
        before = len(device.frames())
        proxy.command_inout(command)
        assert until(lambda: proxy.state() == DevState.ON)
        assert device.frames()[before:] == frames
        assert proxy.Position == position


def test_the_turret_is_moving_for_its_move_time_and_cannot_step():
    with changer(Kind="turret", Port="emulate:turret", MoveTime="0.5") as proxy:
        for step in (proxy.Forward, proxy.Backward):
            assert refusal(step).desc == "Nothing was sent: the turret cannot step."
        states = Events(proxy, "State")
        assert until(lambda: states.values == [DevState.ON])
        written = time.monotonic()
        proxy.Position = 2
        assert until(lambda: changes(states.values)[-1:] == [DevState.ON] and len(changes(states.values)) == 3)
        assert time.monotonic() - written >= 0.5
        assert changes(states.values) == [DevState.ON, DevState.MOVING, DevState.ON]


@pytest.mark.parametrize("properties, status", [
    ({"Kind": "nikon", "Port": "200", "ReconnectSeconds": "0"},
     "The nosepiece on 200 cannot be opened: no such port. Run Init to connect again."),
    ({"Kind": "turret"}, "The turret needs a Port."),
    ({"Kind": "revolver"}, "Kind is 'revolver', not one of " + ", ".join(
        info.name for info in optiswap.kinds() if not optiswap.changer_class(info.name).takes_description) + "."),
    ({"Kind": "described", "Port": "1"},
     "Kind is 'described', which only an instrument file describes: give Instrument and Changer."),
    ({"Kind": "nikon", "Port": "1", "Positions": "10"}, "Positions is 10; the nosepiece has at least 1 and at most 9."),
    ({"Kind": "turret", "Port": "1", "Positions": "0"}, "Positions is 0; the turret has at least 1 and at most 999."),
    ({"Kind": "simulation", "MoveTimeout": "nan"}, "MoveTimeout is nan s; it must be more than 0 and at most 600 s."),
    ({"Kind": "simulation", "MoveTimeout": "1e12"},
     "MoveTimeout is 1e+12 s; it must be more than 0 and at most 600 s."),
    ({"Kind": "simulation", "MoveTimeout": "0"}, "MoveTimeout is 0 s; it must be more than 0 and at most 600 s."),
    ({"Kind": "simulation", "MoveTimeout": "-1"}, "MoveTimeout is -1 s; it must be more than 0 and at most 600 s."),
    ({"Kind": "turret", "Port": "1", "MoveTime": "inf"}, "MoveTime is inf s; it must be a number of seconds."),
    ({"Kind": "turret", "Port": "1", "MoveTime": "70"},  # the library's longest settle time is a minute
     "MoveTime is 70 s: its settle_ms must be 0 to 60000 ms, not 70000."),
    ({"Kind": "turret", "Port": "1", "MoveTime": "-1"}, "MoveTime is -1 s: its settle_ms must be 0 to 60000 ms, "
                                                       "not -1000."),
    ({"Kind": "simulation", "ReconnectSeconds": "-1"},
     "ReconnectSeconds is -1 s; it must be 0 (never) or at least 0.1 and at most 600 s."),
    ({"Kind": "simulation", "ReconnectSeconds": "1e-9"},
     "ReconnectSeconds is 1e-09 s; it must be 0 (never) or at least 0.1 and at most 600 s."),
    ({"Kind": "simulation", "Labels": ["4x", " ", "20x"]}, "Label 2 of Labels is blank; each label names a position."),
    ({"Kind": "simulation", "Labels": ["4x", "10x", "4x"]}, "Labels has '4x' twice; each label names one position."),
    ({"Kind": "dualtube", "Labels": ["left", "right", "top"]}, "Labels has 3 labels, more than the 2 positions."),
])
def test_a_changer_that_cannot_be_used_is_at_fault_and_refuses_moves(properties, status):
    with changer(**properties) as proxy:
        assert (proxy.state(), proxy.status(), proxy.LastError) == (DevState.FAULT, status, status)
        assert proxy.read_attribute("Position").quality == INVALID
        assert refusal(lambda: setattr(proxy, "Position", 1)).desc == f"Nothing was sent: {status}"


def test_a_lost_line_gives_fault_until_the_device_connects_again_by_itself(emulator, tmp_path):
    link = tmp_path / "nosepiece"  # the server's Port: a link to whichever emulator runs
    first = emulator.start("nikon", 66)
    link.symlink_to(first.path)
    with changer(Kind="nikon", Port=str(link), ReconnectSeconds="0.2") as proxy:
        proxy.Position = 3
        assert until(lambda: proxy.state() == DevState.ON)
        states = Events(proxy, "State")
        emulator.lose(first, link)
        assert proxy.read_attribute("Position").quality == INVALID
        assert proxy.state() == DevState.FAULT
        lost = f"The line to the nosepiece on {link} hung up during the position query. Init is tried again every 0.2 s."
        assert (proxy.status(), proxy.LastError) == (lost, lost)
        assert until(lambda: states.values[-1:] == [DevState.FAULT])
        assert "Nothing was sent" in refusal(lambda: setattr(proxy, "Position", 1)).desc
        assert until(lambda: proxy.status().startswith(f"The nosepiece on {link} cannot be opened"))
        link.unlink()
        link.symlink_to(emulator.start("nikon", 67).path)
        assert until(lambda: states.values[-1:] == [DevState.ON])
        assert proxy.Position == 1  # a new nosepiece starts at its first position


def test_three_clients_reading_during_a_move_do_not_hold_it_up():
    context = changer(Kind="nikon", Port="emulate:nikon?move-ms=300")
    with context as proxy:
        for target in (3, 1, 4):
            proxy.Position = target
            readings = readers_during_a_move(context.get_device_access(), 3)
            assert all(CHANGING in seen for seen in readings)
            assert until(lambda: proxy.state() == DevState.ON)
            assert (proxy.Position, proxy.status()) == (target, f"At position {target}.")


@pytest.mark.parametrize("properties", [
    {"Kind": "nikon", "Port": "emulate:nikon?move-ms=2000"},
    {"Kind": "turret", "Port": "emulate:turret", "MoveTime": "3"},  # its settle time is waited out
])
def test_init_during_a_move_returns_at_once_and_connects_again_after_it(properties):
    with changer(**properties) as proxy:
        states = Events(proxy, "State")
        proxy.Position = 4
        assert until(lambda: proxy.state() == DevState.MOVING)
        proxy.set_timeout_millis(1000)  # less than the move takes
        proxy.Init()
        assert until(lambda: changes(states.values) == [DevState.ON, DevState.MOVING, DevState.ON]), states.values
        assert proxy.status().endswith("is ready.")
        assert proxy.read_attribute("Position").quality == (VALID if properties["Kind"] == "nikon" else INVALID)



@pytest.mark.parametrize("port, moving", [
    ("emulate:nikon?move-ms=300", False),
    ("emulate:nikon?move-ms=1000", True),  # its worker waits for the move's end, then lets the line go
    ("emulate:turret", True),  # a move that confirms nothing is cut short
])
def test_a_device_restarted_by_its_server_goes_on_and_the_server_ends_cleanly(port, moving):
    # The device destroyed by DevRestart had threads of its own, looking at it every 0.2 s.
    kind = port.split(":")[1].split("?")[0]
    context = changer(Kind=kind, Port=port, ReconnectSeconds="0.2", MoveTime="3")
    with context as proxy:
        if moving:
            proxy.Position = 3
            assert proxy.state() == DevState.MOVING
        tango.DeviceProxy(context.get_server_access()).DevRestart(context.device_name)
        seen = []
        assert until(lambda: seen.append((proxy.state(), proxy.status())) or seen[-1][0] == DevState.ON), seen
        assert [status for state, status in seen if state not in (DevState.MOVING, DevState.ON)] == []
        assert seen[-1][1] == f"The {'nosepiece' if kind == 'nikon' else 'turret'} on {port} is ready."
        proxy.Position = 2
        assert until(lambda: proxy.state() == DevState.ON)
        assert (proxy.Position, proxy.status()) == (2, "At position 2.")
    assert context.thread.exitcode == 0


def test_two_clients_writing_get_one_move_and_one_refusal(emulator):
    device = emulator.start("turret", 70)
    context = changer(Kind="turret", Port="70", MoveTime="0.2")
    with context as first:
        second = tango.DeviceProxy(context.get_device_access())
        for trial, (one, other) in enumerate([(1, 2), (3, 4), (2, 1), (4, 3), (1, 4)]):
            moved = one_moved(write_at_once([(first, one), (second, other)]))
            assert until(lambda: first.state() == DevState.ON)
            assert second.Position == moved
            assert first.read_attribute("Position").w_value == moved  # not the target refused
            assert [frame for frame in device.frames() if frame.startswith("xq##t")][trial] == f"xq##t{moved}\\r"


def test_a_move_that_is_not_confirmed_gives_alarm():
    with changer(Kind="nikon", Port="emulate:nikon?move-ms=300", MoveTimeout="0.1") as proxy:
        proxy.Position = 2
        assert until(lambda: proxy.state() == DevState.ALARM)
        assert proxy.status() == "The nosepiece did not answer the move to position 2 in time."


def test_the_server_process_with_a_file_database_logs_to_tango(tmp_path):
    database = tmp_path / "tango.db"
    database.write_text("optiswap-tango/lab/DEVICE/LensChanger: lab/changer/1\n"
                        "lab/changer/1->Kind: nikon\n"
                        "lab/changer/1->Port: \"emulate:nikon?positions=4&move-ms=300\"\n")
    port = free_port()
    # Its output is a pipe, buffered unless the server says otherwise.
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    server = subprocess.Popen([sys.executable, "-m", "optiswap.tango", "lab", f"-file={database}", "-v4",
                               "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
    lines = []
    try:
        for line in server.stdout:
            if "Ready to accept request" in line:
                break
        else:
            pytest.fail("the server did not start")
        reader = threading.Thread(target=lambda: lines.extend(server.stdout), daemon=True)
        reader.start()
        proxy = tango.DeviceProxy(f"tango://127.0.0.1:{port}/lab/changer/1#dbase=no")
        assert proxy.state() == DevState.ON
        assert proxy.status() == "The nosepiece on emulate:nikon?positions=4&move-ms=300 is ready."
        proxy.Position = 5
        assert until(lambda: proxy.state() == DevState.ALARM)
        proxy.Position = 2
        assert refusal(proxy.Forward).desc == "Nothing was sent: the changer is busy with the move to position 2."
        assert until(lambda: proxy.state() == DevState.ON)
        assert until(lambda: "The move to position 2 is done." in "".join(lines)), lines  # while it runs
    finally:
        server.terminate()
        server.wait(10)
    logged = "".join(lines)
    for words in ("INFO lab/changer/1 Busy with the move to position 5.",
                  "ERROR lab/changer/1 The move to position 5 failed: refused by the device (error 2).",
                  "WARN lab/changer/1 Refused: Nothing was sent: the changer is busy with the move to position 2.",
                  "INFO lab/changer/1 The move to position 2 is done. At position 2."):
        assert words in logged, logged


OBJECTIVES = ["4x", "10x", "20x", "40x", "60x oil", "100x oil"]


def test_a_device_configured_by_labels_moves_to_a_lens(emulator):
    device = emulator.start("nikon", 66)
    with changer(Kind="nikon", Port="66", Labels=OBJECTIVES) as proxy:
        assert list(proxy.Labels) == OBJECTIVES
        lenses = Events(proxy, "Lens")
        assert until(lambda: lenses.values == ["4x"])
        before = len(device.frames())
        proxy.Lens = "40x"
        assert until(lambda: proxy.state() == DevState.ON)
        assert device.frames()[before:] == ["cRDC4\\r"]  # the nosepiece's own 4
        assert (proxy.Position, proxy.Lens) == (4, "40x")  # the nosepiece's own 4, as labels are listed
        assert until(lambda: changes(lenses.values) == ["4x", "40x"])
        assert "none of the labels" in refusal(lambda: proxy.write_attribute("Lens", "40X")).desc
        assert [frame for frame in device.frames()[before:] if frame != "rRAR\\r"] == ["cRDC4\\r"]


def test_a_device_configured_by_an_instrument_file(tmp_path):
    path = tmp_path / "microscope.toml"
    path.write_text('[changers.objectives]\nkind = "nikon"\nport = "emulate:nikon"\n'
                    '[changers.filters]\nkind = "turret"\nport = "emulate:turret"\n'
                    'labels = ["DAPI", "GFP", "RFP", "Cy5"]\n')
    with changer(Instrument=str(path), Changer="filters", MoveTime="0.05") as proxy:
        assert proxy.state() == DevState.ON
        assert list(proxy.Labels) == ["DAPI", "GFP", "RFP", "Cy5"]
        assert proxy.get_attribute_config("Position").max_value == "4"
        proxy.Lens = "RFP"
        assert until(lambda: proxy.state() == DevState.ON)
        assert (proxy.Position, proxy.Lens) == (3, "RFP")
    for properties, status in [
        ({"Changer": "stage"}, f"Changer is 'stage', not one of {path}'s: objectives, filters."),
        ({"Changer": "filters", "Kind": "turret"}, "Give Instrument and Changer, or Kind, Port, Positions and "
                                                   "Labels: not both."),
    ]:
        with changer(Instrument=str(path), **properties) as proxy:
            assert (proxy.state(), proxy.status()) == (DevState.FAULT, status)


def test_a_described_wheel_of_an_instrument_file_moves_by_label_and_is_refused_with_its_error(wheel):
    played, path = wheel
    with changer(Instrument=path, Changer="filters") as proxy:
        assert (proxy.state(), proxy.Position, proxy.Lens) == (DevState.ON, 1, "open")
        proxy.Lens = "GFP"
        assert until(lambda: proxy.state() == DevState.ON)
        assert (proxy.Position, proxy.Lens) == (3, "GFP")
        assert [command for command in played.received if command != b"P?\r"] == [b"M2\r"]  # numbered from 0
        proxy.Position = 6
        assert until(lambda: proxy.state() == DevState.ALARM)
        assert proxy.status() == "The move to position 6 failed: refused by the device (error 2)."
        assert [command for command in played.received if command != b"P?\r"] == [b"M2\r", b"M5\r"]


def test_a_server_of_four_devices_starts_and_each_stands_alone(emulator):
    # As the Starter runs them: one server, and what one device meets at Init is its own.
    narrowed = emulator.start("nikon", 74)
    left_beyond = optiswap.Nikon(port="74")
    left_beyond.connect()
    left_beyond.move(5)  # beyond the 2 positions the device is now given
    left_beyond.disconnect()
    devices = {"test/four/single": {"Kind": "nikon", "Port": "emulate:nikon", "Positions": "1"},
               "test/four/narrowed": {"Kind": "nikon", "Port": "74", "Positions": "2", "ReconnectSeconds": "0.2"},
               "test/four/labelled": {"Kind": "nikon", "Port": "emulate:nikon?positions=6", "Labels": OBJECTIVES[:3]},
               "test/four/plain": {"Kind": "nikon", "Port": "emulate:nikon?move-ms=50"}}
    info = [{"class": LensChanger, "devices": [{"name": name, "properties": properties}
                                               for name, properties in devices.items()]}]
    with MultiDeviceTestContext(info, process=True) as context:
        single, beyond, labelled, plain = (context.get_device(name) for name in devices)

        assert (single.state(), single.status()) == (DevState.ON, "The nosepiece on emulate:nikon is ready.")
        configuration = single.get_attribute_config("Position")
        assert (configuration.min_value, configuration.max_value) == ("1", "Not specified")  # Tango wants min < max
        assert refusal(lambda: setattr(single, "Position", 2)).desc == \
            "Nothing was sent: position 2 is not one of the changer's: 1 to 1."
        single.Position = 1
        assert until(lambda: single.state() == DevState.ON and single.status() == "At position 1.")

        alarm = "The nosepiece is at position 5, beyond its positions 1 to 2; a move to one of them ends the alarm."
        assert (beyond.state(), beyond.status(), beyond.LastError) == (DevState.ALARM, alarm, alarm)
        reading = beyond.read_attribute("Position")
        assert (reading.value, reading.quality) == (5, VALID)  # where it is, beyond
        assert beyond.get_attribute_config("Position").max_value == "2"
        before = len(narrowed.frames())
        beyond.Position = 2
        assert until(lambda: beyond.state() == DevState.ON)
        assert (beyond.Position, beyond.status(), beyond.LastError) == (2, "At position 2.", "")
        assert narrowed.frames()[before:][:1] == ["cRDC2\\r"]

        assert labelled.get_attribute_config("Position").max_value == "6"  # the kind's 6, not the 3 labels
        assert labelled.read_attribute("Lens").w_value == "4x"
        labelled.Position = 6
        assert until(lambda: labelled.state() == DevState.ON)
        assert (labelled.Position, labelled.Lens, list(labelled.Labels)) == (6, "", OBJECTIVES[:3])
        labelled.Lens = "20x"
        assert until(lambda: labelled.state() == DevState.ON)
        reading = labelled.read_attribute("Lens")
        assert (reading.value, reading.w_value, labelled.Position) == ("20x", "20x", 3)

        assert plain.state() == DevState.ON
        plain.Position = 3
        assert until(lambda: plain.state() == DevState.ON)
        assert (plain.Position, plain.status()) == (3, "At position 3.")


def test_moves_of_several_devices_at_once_each_end_on_time_on_one_worker():
    # One worker serves every device: a long move holds up no shorter one, and no thread is added for a move.
    devices = {"test/many/slow": {"Kind": "nikon", "Port": "emulate:nikon?move-ms=1500"},
               "test/many/quick": {"Kind": "nikon", "Port": "emulate:nikon?move-ms=100"},
               "test/many/turret": {"Kind": "turret", "Port": "emulate:turret", "MoveTime": "0.5"}}
    info = [{"class": LensChanger, "devices": [{"name": name, "properties": properties}
                                               for name, properties in devices.items()]}]
    with MultiDeviceTestContext(info, process=True) as context:
        proxies = {name: context.get_device(name) for name in devices}
        threads = lambda: len(os.listdir(f"/proc/{context.thread.pid}/task"))  # noqa: E731
        before = threads()
        ended = []
        for name, proxy in proxies.items():
            proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                  lambda event, name=name: event.err or event.attr_value.value != DevState.ON
                                  or ended.append(name))
        assert until(lambda: len(ended) == 3)  # the state at subscribing
        for name, proxy in proxies.items():
            proxy.Position = 3
        assert threads() == before
        assert until(lambda: len(ended) == 6)
        assert sorted(ended[3:5]) == ["test/many/quick", "test/many/turret"] and ended[5] == "test/many/slow"
        for proxy in proxies.values():
            assert (proxy.state(), proxy.Position, proxy.status()) == (DevState.ON, 3, "At position 3.")
