"""The Python package against emulated devices and bare lines."""
import asyncio
import json
import math
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import optiswap
from conftest import Line


def wait_for_frames(device, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while len(device.frames()) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return device.frames()


def test_nosepiece_session(emulated_nikon):
    with optiswap.Nikon(port=emulated_nikon.port) as nosepiece:
        assert nosepiece.connected
        nosepiece.set_position(2)
        assert nosepiece.get_position() == 3
        nosepiece.forward()
        assert nosepiece.get_position() == 4
        nosepiece.backward()
        assert nosepiece.get_position() == 2
        nosepiece.go_homing()
    expected = ["cRDC3", "rRAR", "cRCW", "rRAR", "cRCC", "cRCC", "rRAR"]
    assert wait_for_frames(emulated_nikon, 7) == [frame + "\\r" for frame in expected]


def test_turret_puts_exact_bytes_on_the_line(line):
    turret = optiswap.LinearTurret(port=str(line.port), index=4, text="Revolver \u00fc")
    assert turret.index == 4
    turret.connect()
    assert line.read(3) == b"mo\r"
    turret.set_position(3)
    assert line.read(7) == b"xq##t3\r"
    assert turret.get_position() == 3
    turret.go_homing()
    assert line.read(10) == b"kl\rxq##gh\r"
    with pytest.raises(optiswap.ChangerError) as failure:
        turret.forward()
    assert (failure.value.operation, failure.value.port, failure.value.code) == ("forward", "62", None)
    with pytest.raises(ValueError):
        turret.set_position(5)  # of four positions
    assert optiswap.LinearTurret(port=str(line.port), positions=999).kind_info.name == "turret"
    turret.disconnect()
    with pytest.raises(optiswap.ChangerError):
        turret.set_position(1)
    assert line.read(1, timeout=0.05) == b""


@pytest.mark.parametrize("port, code, reason", [(200, 2, "no such port"), ("-1", 161, "invalid port number")])
def test_connect_failure_names_operation_port_and_code(port, code, reason):
    nosepiece = optiswap.Nikon(port=port)
    with pytest.raises(optiswap.ChangerError) as failure:
        with nosepiece:
            pytest.fail("entered the block without a connection")
    error = failure.value
    assert (error.operation, error.port, error.code) == ("connect", str(port), code)
    assert str(error) == f"connect: failed (COM{port}: {reason})"


def test_a_port_by_its_name(line):
    for name in (os.ttyname(line.slave), " " + os.ttyname(line.slave), f"COM{line.port}"):
        with optiswap.Nikon(port=name) as nosepiece:
            assert nosepiece.port == name
            nosepiece.forward(wait=False)
            assert line.read(5) == b"cRCW\r"
    with optiswap.Nikon(port="emulate:nikon") as nosepiece:
        nosepiece.set_position(2)
        assert nosepiece.get_position() == 3


@pytest.mark.parametrize("port, code, reason", [
    ("", 4306, "failed (no port given)"),
    ("abc", 123, "failed (abc: invalid port name)"),
    ("  ttyUSB0", 123, "failed (ttyUSB0: invalid port name)"),
    ("emulate:nikon?positions=12", 160, "failed (emulate:nikon?positions=12: bad emulate: device or option)"),
    ("rfc2217://127.0.0.1:1", 1225, "failed (rfc2217://127.0.0.1:1: connection refused)"),
    ("tcp://optiswap-no-such-host.invalid:1", 11001, "failed (tcp://optiswap-no-such-host.invalid:1: host not found)"),
])
def test_a_name_that_reaches_no_port_says_why(port, code, reason):
    with pytest.raises(optiswap.ChangerError) as failure:
        optiswap.Nikon(port=port).connect()
    assert (failure.value.port, failure.value.code, str(failure.value)) == (port, code, "connect: " + reason)


def test_a_port_held_elsewhere_is_refused_until_it_is_let_go(line):
    with optiswap.Nikon(port=line.port):
        with pytest.raises(optiswap.ChangerError) as failure:
            optiswap.LinearTurret(port=line.port).connect()
        assert failure.value.code == 5
    with pytest.raises(RuntimeError):
        with optiswap.Nikon(port=line.port):
            raise RuntimeError("the host's own failure")
    with optiswap.LinearTurret(port=line.port):  # both blocks let go of the port
        pass


@pytest.mark.parametrize("second", ["number, same path", "number, a link", "path", "link"])
def test_two_names_of_one_line_are_one_line(monkeypatch, tmp_path, line, second):
    path = os.environ[f"OPTISWAP_COM{line.port}"]
    if "link" in second:
        (tmp_path / "nosepiece").symlink_to(path)
        path = str(tmp_path / "nosepiece")
    if second.startswith("number"):
        monkeypatch.setenv("OPTISWAP_COM64", path)
        port, shown = 64, "COM64"
    else:
        port, shown = path, path
    with optiswap.Nikon(port=line.port):
        with pytest.raises(optiswap.ChangerError) as failure:
            optiswap.Nikon(port=port).connect()
        assert failure.value.code == 5
        assert str(failure.value) == f"connect: failed ({shown}: held by another program)"
    with optiswap.Nikon(port=port):  # free once the first let go
        pass


def test_nosepiece_that_does_not_answer_times_out(line):
    with optiswap.Nikon(port=line.port) as nosepiece:
        with pytest.raises(optiswap.ChangerError) as failure:
            nosepiece.get_position()
    assert failure.value.code == 1460
    assert line.read(5) == b"rRAR\r"


@pytest.mark.parametrize("kind", [optiswap.Simulation, optiswap.DualTube])
def test_changers_without_a_line_succeed_and_report_no_position(kind):
    with kind(control_type=5, param4=-1) as changer:
        changer.set_position(2)
        changer.forward()
        changer.backward()
        changer.go_homing()
        assert changer.get_position() is None
        assert not changer.connected


def test_library_version_and_lookup(tmp_path):
    assert optiswap.library_version().count(".") == 2
    missing = tmp_path / "liboptiswap.so.1"
    result = subprocess.run([sys.executable, "-c", "import optiswap"], capture_output=True, text=True,
                            env=dict(os.environ, OPTISWAP_LIBRARY=str(missing)))
    assert result.returncode != 0
    assert "OPTISWAP_LIBRARY" in result.stderr and str(missing) in result.stderr


def test_moves_are_confirmed_and_a_refusal_raises(emulated_nikon):
    # More positions than the emulated nosepiece has, so that it refuses.
    with optiswap.Nikon(port=emulated_nikon.port, positions=9) as nosepiece:
        nosepiece.set_position(2)
        with pytest.raises(optiswap.RefusedError) as refusal:
            nosepiece.set_position(8)
        error = refusal.value
        assert isinstance(error, optiswap.ChangerError)
        assert (error.operation, error.port, error.device_error, error.code) == ("set_position", "61", 2, 0x20000002)
        assert str(error) == "set_position(8): refused by the device (error 2)"
        # Without waiting the refusal is reported by the next wait, once.
        nosepiece.set_position(7, wait=False)
        with pytest.raises(optiswap.RefusedError):
            nosepiece.wait_for_move()
        nosepiece.wait_for_move(timeout=0)
        nosepiece.forward(wait=False)
        nosepiece.backward(timeout=2.5)
        assert nosepiece.get_position() == 2  # 3, forward to 4, back twice
    assert wait_for_frames(emulated_nikon, 3)[:3] == ["cRDC3\\r", "cRDC9\\r", "cRDC8\\r"]


def test_a_move_not_confirmed_in_time_raises_a_timeout(line):
    with optiswap.Nikon(port=line.port) as nosepiece:
        started = time.monotonic()
        with pytest.raises(optiswap.ChangerTimeoutError) as failure:
            nosepiece.set_position(2, timeout=0.2)
        assert 0.2 <= time.monotonic() - started < 2
        assert isinstance(failure.value, TimeoutError) and isinstance(failure.value, optiswap.ChangerError)
        assert failure.value.code == 1460
        assert str(failure.value) == f"set_position(2): failed (COM{line.port}: timed out)"
        assert line.read(6) == b"cRDC3\r"
        nosepiece.forward(wait=False)  # returns once written
        assert line.read(5) == b"cRCW\r"
        with pytest.raises(optiswap.ChangerTimeoutError):
            nosepiece.wait_for_move(timeout=0)  # waits for nothing
        os.write(line.master, b"oRDC\r\noRCW\r\n")
        nosepiece.wait_for_move()


@pytest.mark.parametrize("value, error", [
    (2**32 + 3, OverflowError), (2**31, OverflowError), (-(2**31) - 1, OverflowError),
    (1.5, TypeError), (3.0, TypeError), ("2", TypeError), (True, TypeError), (None, TypeError)])
def test_an_argument_c_cannot_take_unchanged_is_refused_before_anything_is_sent(line, value, error):
    with optiswap.Nikon(port=line.port) as nosepiece:
        with pytest.raises(error):
            nosepiece.set_position(value)
        for name in ["port", "index", "info_index", "control_type", "param1", "param2", "param3", "param4"]:
            if name == "port" and value in ("2", None):
                continue  # a port's text, or no port at all
            with pytest.raises(error):
                optiswap.Nikon(**{name: value})
        assert line.read(1, timeout=0.05) == b""


def test_the_widest_arguments_reach_the_library(line):
    with optiswap.LinearTurret(port=line.port, positions=999) as turret:
        turret.set_position(999)
        assert line.read(12) == b"mo\rxq##t999\r"
    assert optiswap.Simulation(index=-(2**31), param1=2**31 - 1).index == -(2**31)


def test_a_bit_rate_no_kind_would_use_is_refused():
    for changer in (optiswap.LinearTurret, optiswap.Nikon):
        with pytest.raises(TypeError, match="baud_rate"):
            changer(port=3, baud_rate=9600)


# Seconds, 0 to 600: milliseconds given by mistake (5000) are refused, as is a negative time.
@pytest.mark.parametrize("timeout, error", [("1", TypeError), (None, TypeError), (False, TypeError),
                                            (math.nan, ValueError), (-0.001, ValueError), (600.001, ValueError),
                                            (5000, ValueError), (math.inf, ValueError)])
def test_a_timeout_that_is_no_number_of_seconds_is_refused_before_sending(line, timeout, error):
    with optiswap.Nikon(port=line.port) as nosepiece:
        for move in [lambda: nosepiece.set_position(2, timeout=timeout), lambda: nosepiece.move(2, timeout=timeout),
                     lambda: nosepiece.forward(timeout=timeout),
                     lambda: nosepiece.backward(timeout=timeout), lambda: nosepiece.wait_for_move(timeout)]:
            with pytest.raises(error):
                move()
        assert line.read(1, timeout=0.05) == b""


@pytest.mark.parametrize("kind, answer_ms, error", [(optiswap.Nikon, 49, ValueError), (optiswap.Nikon, 60001, ValueError),
                                                     (optiswap.Nikon, 2**70, ValueError), (optiswap.Nikon, True, TypeError),
                                                     (optiswap.LinearTurret, 100, ValueError)])
def test_an_answer_time_out_of_bounds_is_refused(kind, answer_ms, error):
    with pytest.raises(error):
        kind(port=3, answer_ms=answer_ms)


def test_a_slow_nosepiece_is_given_the_answer_time_set(line):
    nosepiece = optiswap.Nikon(port=line.port, answer_ms=2000)
    assert nosepiece.answer_ms == 2000
    with nosepiece:
        def answer_late():
            assert line.read(5) == b"rRAR\r"
            time.sleep(0.15)  # past the nosepiece's own 50 ms
            os.write(line.master, b"aRAR4\r\n")
        device = threading.Thread(target=answer_late)
        device.start()
        assert nosepiece.position == 4
        device.join()
    nosepiece.answer_ms = 50
    assert optiswap.Nikon(port=3).answer_ms == 50


def test_port_and_text_of_the_wrong_type_are_refused():
    with pytest.raises(TypeError):
        optiswap.Nikon(port=1.5)  # once opened COM1
    with pytest.raises(TypeError):
        optiswap.Nikon(port=3, text=b"bytes")
    with pytest.raises(ValueError):
        optiswap.Nikon(port="\\\\.\\COM7\0x")  # C would read \\.\COM7


@pytest.mark.parametrize("kind", [optiswap.Simulation, optiswap.DualTube])
def test_changers_without_a_line_confirm_at_once(kind):
    changer = kind()
    changer.wait_for_move(timeout=0)
    with changer:
        changer.set_position(2, timeout=0)
        changer.wait_for_move()


def test_a_turret_confirms_what_it_was_sent_and_nothing_when_not_connected(line):
    turret = optiswap.LinearTurret(port=line.port)
    with pytest.raises(optiswap.ChangerError) as failure:
        turret.wait_for_move()
    assert str(failure.value) == "wait_for_move: failed (not connected)"
    with turret:
        turret.set_position(4)
        turret.wait_for_move(timeout=0)
    assert line.read(10) == b"mo\rxq##t4\r"


# The same outcome of the tool and of the package, in the same words: the
# package reaches the tool's emulated changer as COM1, where the tool puts it.
@pytest.mark.parametrize("device, emulated, tool_steps, python_step", [
    ("nikon", "emulate:nikon", ["--positions", "9", "set", "8"], lambda c: c.set_position(8)),
    ("nikon", "emulate:nikon?misbehave=silent", ["--wait-ms", "100", "set", "1"],
     lambda c: c.set_position(1, timeout=0.1)),
    ("nikon", "emulate:nikon?misbehave=silent", ["get"], lambda c: c.get_position()),
    ("turret", "emulate:turret", ["forward"], lambda c: c.forward()),
])
def test_tool_and_package_say_the_same(monkeypatch, device, emulated, tool_steps, python_step):
    tool = os.environ.get("OPTISWAP_TOOL", "")
    if not os.access(tool, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")
    arguments = [tool, "--device", device, "--emulate"]
    misbehaviour = emulated.partition("misbehave=")[2]
    if misbehaviour:
        arguments += ["--misbehave", misbehaviour]
    printed = subprocess.run(arguments + tool_steps, capture_output=True, text=True)
    assert printed.stdout == "connect: ok\ndisconnect: ok\n"
    tool_outcome = printed.stderr.splitlines()[0].split(": ", 1)[1]
    json_lines = subprocess.run(arguments + ["--json"] + tool_steps, capture_output=True, text=True).stdout
    step = json.loads(json_lines.splitlines()[1])

    monkeypatch.setenv("OPTISWAP_COM1", emulated)
    changer = optiswap.changer_class(device)(port=1, positions=9)
    with changer:
        with pytest.raises(optiswap.ChangerError) as failure:
            python_step(changer)
    assert str(failure.value).split(": ", 1)[1] == tool_outcome
    assert (step["ok"], step["error"]) == (False, failure.value.code)
    assert step["error_text"] in tool_outcome


def test_connect_failure_says_what_the_tool_says():
    tool = os.environ.get("OPTISWAP_TOOL", "")
    if not os.access(tool, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")
    printed = subprocess.run([tool, "--device", "nikon", "--port", "200", "get"], capture_output=True,
                             text=True).stderr.splitlines()
    with pytest.raises(optiswap.ChangerError) as failure:
        optiswap.Nikon(port=200).connect()
    assert str(failure.value) == printed[0]
    with pytest.raises(optiswap.ChangerError) as failure:
        optiswap.Nikon(port=200).get_position()
    assert str(failure.value) == "get_position: " + printed[1].split(": ", 1)[1]


# Each kind's positions, as its row says, and as many as the host says it
# has: a position outside them is refused before anything is sent.
@pytest.mark.parametrize("kind, refused, taken", [
    (optiswap.Nikon, [-1, 6, 100], [0, 5]), (optiswap.LinearTurret, [-1, 0, 5, 100], [1, 4]),
    (optiswap.DualTube, [0, 3], [1, 2]), (optiswap.Simulation, [0, 7], [1, 6])])
def test_a_position_the_changer_does_not_have_is_refused_before_sending(line, kind, refused, taken):
    changer = kind(port=line.port)
    assert changer.positions == changer.kind_info.positions == {0: 6, 1: 2, 2: 4, 3: 6}[changer.kind_info.kind]
    with changer:
        line.read(3, timeout=0.05)  # the turret's start-up command
        for position in refused:
            with pytest.raises(ValueError):
                changer.set_position(position, wait=False)
        assert line.read(1, timeout=0.05) == b""
        for position in taken:
            changer.set_position(position, wait=False)
    most = kind().kind_info.most_positions
    assert kind(port=line.port, positions=most).positions == most
    for wrong in [0, most + 1]:
        with pytest.raises(ValueError):
            kind(positions=wrong)


def test_every_kind_is_described_by_the_library():
    described = {info.name: info for info in optiswap.kinds()}
    assert list(described)[:4] == ["simulation", "dualtube", "turret", "nikon"]
    assert [info.kind for info in optiswap.kinds()] == list(range(len(described)))
    nikon, turret = described["nikon"], described["turret"]
    assert (nikon.noun, nikon.emulation, nikon.set_position_offset) == ("nosepiece", "nikon", 1)
    assert nikon.has_port and nikon.can_step and nikon.confirms and nikon.reports and not nikon.homes
    assert turret.has_port and turret.homes and not (turret.can_step or turret.confirms or turret.reports)
    assert not any([described["simulation"].has_port, described["dualtube"].can_step])
    assert optiswap.changer_class("turret") is optiswap.LinearTurret
    assert optiswap.Nikon().kind_info.name == "nikon"
    with pytest.raises(ValueError):
        optiswap.changer_class("revolver")


def test_every_code_has_the_name_optiswap_h_gives_it():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "include", "Optiswap.h")) as header:
        enum = re.search(r"enum EResult \{(.*?)\};", header.read(), re.S).group(1)
    named = {re.sub(r"(?<!^)(?=[A-Z])", "_", name).upper(): int(value, 0)
             for name, value in re.findall(r"EResult(\w+) = (\w+)", enum) if name != "Success"}
    assert {code.name: code.value for code in optiswap.ErrorCode} == named


class Peer:
    """The far end of COM62, a pseudo-terminal that can be unplugged and plugged in again."""

    def __init__(self):
        self.line = Line(62)

    def answer(self, asked, answer):
        """Answers once the changer's frame of `asked` bytes has come, from another thread."""
        line = self.line

        def run():
            line.read(asked)
            os.write(line.master, answer)

        thread = threading.Thread(target=run)
        thread.start()
        return thread

    def unplug(self):
        os.close(self.line.master)
        os.close(self.line.slave)

    def plug(self):
        self.line = Line(62)


@pytest.fixture
def peer():
    end = Peer()
    yield end
    try:
        end.line.close()
    except OSError:
        pass  # unplugged


def test_a_pulled_cable_is_a_hang_up_and_reconnect_opens_the_line_again(peer):
    nosepiece = optiswap.Nikon(port=62)
    nosepiece.connect()
    nosepiece.move(2, wait=False)
    assert peer.line.read(6) == b"cRDC2\r"
    peer.unplug()
    with pytest.raises(optiswap.HangUpError) as lost:
        nosepiece.wait_for_move()
    assert isinstance(lost.value, optiswap.ChangerError)
    assert (lost.value.code, lost.value.name) == (1167, "DEVICE_NOT_CONNECTED")
    assert not nosepiece.connected and not nosepiece.busy
    with pytest.raises(optiswap.ChangerError, match="not connected"):
        nosepiece.move(3)
    with pytest.raises(optiswap.ChangerError) as still_out:
        nosepiece.reconnect()
    assert still_out.value.name == "NO_SUCH_PORT"
    peer.plug()
    nosepiece.reconnect()
    assert nosepiece.connected
    answered = peer.answer(5, b"aRAR4\r\n")
    assert nosepiece.position == 4
    answered.join()
    nosepiece.disconnect()
    assert not nosepiece.connected


def test_auto_reconnect_opens_a_lost_line_before_the_next_operation(peer):
    nosepiece = optiswap.Nikon(port=62, auto_reconnect=True)
    nosepiece.connect()
    peer.unplug()
    with pytest.raises(optiswap.HangUpError):
        nosepiece.move(2)
    peer.plug()
    answered = peer.answer(6, b"oRDC\r\n")
    nosepiece.move(2)  # opened again, then moved
    answered.join()
    assert nosepiece.connected
    nosepiece.disconnect()
    with pytest.raises(optiswap.ChangerError, match="not connected"):
        nosepiece.move(2)  # a line let go on purpose stays closed


# A position answer without its digit, or a whole line of noise where a query's or a move's answer is due:
# raised at once, long before the time given runs out.
@pytest.mark.parametrize("operation, sent, answer", [
    ("position", b"rRAR\r", b"aRARx\r\n"), ("position", b"rRAR\r", b"#?\xfe\x01\r\n"),
    ("move", b"cRDC2\r", b"#?\xfe\x01\r\n")])
def test_a_garbled_answer_is_an_error_of_its_own(line, operation, sent, answer):
    with optiswap.Nikon(port=line.port, answer_ms=20000) as nosepiece:
        def device():
            assert line.read(len(sent)) == sent
            os.write(line.master, answer)
        answering = threading.Thread(target=device)
        answering.start()
        started = time.monotonic()
        with pytest.raises(optiswap.GarbledAnswerError) as garbled:
            if operation == "move":
                nosepiece.move(2, timeout=20)
            else:
                nosepiece.position
        assert time.monotonic() - started < 10
        answering.join()
    assert (garbled.value.code, garbled.value.name) == (13, "UNREADABLE_ANSWER")


# move takes the changer's own numbers, set_position the C++ interface's; a label means the same to both.
@pytest.mark.parametrize("kind, operation, target, sent", [
    (optiswap.Nikon, "move", 2, b"cRDC2\r"), (optiswap.Nikon, "set_position", 2, b"cRDC3\r"),
    (optiswap.Nikon, "move", "10x", b"cRDC2\r"), (optiswap.Nikon, "set_position", "10x", b"cRDC2\r"),
    (optiswap.LinearTurret, "move", 2, b"xq##t2\r"), (optiswap.LinearTurret, "set_position", 2, b"xq##t2\r"),
])
def test_one_numbering_in_and_out(line, kind, operation, target, sent):
    with kind(port=line.port, labels=["4x", "10x", "20x", "40x"]) as changer:
        line.read(3, timeout=0.05)  # the turret's start-up command
        getattr(changer, operation)(target, wait=False)
        assert line.read(len(sent)) == sent


@pytest.mark.parametrize("operation, target, error, message", [
    ("move", 7, ValueError, "position 7 is not one of the nosepiece's: 1 to 6"),
    ("move", 0, ValueError, "position 0 is not one of the nosepiece's: 1 to 6"),
    ("set_position", 6, ValueError, "position 6 is not one of the nosepiece's: 0 to 5"),
    ("move", "40X", ValueError, "'40X' is none of the nosepiece's labels: 4x, 10x"),
    ("set_position", "40X", ValueError, "'40X' is none of the nosepiece's labels: 4x, 10x"),
])
def test_a_target_the_changer_lacks_is_named_as_given(line, operation, target, error, message):
    with optiswap.Nikon(port=line.port, labels=["4x", "10x"], positions=6) as nosepiece:
        with pytest.raises(error) as refused:
            getattr(nosepiece, operation)(target)
    assert str(refused.value) == message
    assert line.read(1, timeout=0.05) == b""


@pytest.mark.parametrize("target, step", [(9, "move(9)"), ("ninth", "move('ninth')")])
def test_a_refusal_names_the_target_as_given(target, step):
    labels = ["1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "ninth"]
    with optiswap.Nikon(port="emulate:nikon", labels=labels) as nosepiece:  # the emulated one has 6
        with pytest.raises(optiswap.RefusedError) as refused:
            nosepiece.move(target)
    assert str(refused.value) == f"{step}: refused by the device (error 2)"
    assert refused.value.name == "DEVICE_REFUSED"


def test_the_turret_has_no_position_until_it_is_sent_one():
    with optiswap.LinearTurret(port="emulate:turret") as turret:
        assert turret.position is None and turret.label is None
        turret.move(3)
        assert turret.position == 3


def test_busy_last_move_ms_and_on_change_follow_what_the_library_learns(line):
    heard = []
    with optiswap.Nikon(port=line.port) as nosepiece:
        stop = nosepiece.on_change(lambda changer, position: heard.append((changer, position)))
        started = time.monotonic()
        nosepiece.move(2, wait=False)
        assert nosepiece.busy and heard == [] and nosepiece.last_move_ms is None
        assert line.read(6) == b"cRDC2\r"
        os.write(line.master, b"oRDC\r\n")
        nosepiece.wait_for_move()
        assert not nosepiece.busy and heard == [(nosepiece, 2)]
        assert 0 < nosepiece.last_move_ms <= (time.monotonic() - started) * 1000
        for answer, told in [(b"aRAR2\r\n", []), (b"aRAR5\r\n", [5])]:  # moved by hand to 5
            threading.Thread(target=lambda: (line.read(5), os.write(line.master, answer))).start()
            heard.clear()
            assert nosepiece.position == int(answer[4:5])
            assert [position for _, position in heard] == told
        assert "position=5" in repr(nosepiece)
        stop()
        threading.Thread(target=lambda: (line.read(5), os.write(line.master, b"aRAR1\r\n"))).start()
        assert nosepiece.position == 1 and heard == [(nosepiece, 5)]


def test_move_async_waits_off_the_event_loop(line):
    async def session(nosepiece):
        moving = asyncio.create_task(nosepiece.move_async(3))
        # The loop is free while the move waits: this coroutine answers it.
        assert await asyncio.get_running_loop().run_in_executor(None, line.read, 6) == b"cRDC3\r"
        os.write(line.master, b"oRDC\r\n")
        await moving
        with pytest.raises(ValueError):
            await nosepiece.move_async(9)

    with optiswap.Nikon(port=line.port) as nosepiece:
        asyncio.run(session(nosepiece))
        assert not nosepiece.busy
