"""The instrument file, read by the package: the same table of good and bad
files as the tool's reader, and an emulated instrument of two changers."""
import asyncio
import json
import logging
import os
import re
import termios
import time

import pytest

import optiswap

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(os.path.dirname(_HERE))
with open(os.path.join(_SOURCE, "tools", "tests", "instrument_cases.json")) as _file:
    # A reason's {KINDS} is the library's kinds, in the order of its table.
    _CASES = json.loads(_file.read().replace("{KINDS}", ", ".join(info.name for info in optiswap.kinds())))


def _file(case):
    """A case's file: its text `times` times over, each character a byte when it is given as `bytes`."""
    text = case["file"] * case.get("times", 1)
    return text.encode("latin-1") if case.get("bytes") else text.encode()


def _write(tmp_path, name, data):
    path = tmp_path / (name.replace(" ", "-") + ".toml")
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


@pytest.mark.parametrize("case", _CASES["good"], ids=lambda case: case["name"])
def test_a_good_file_names_its_changers(tmp_path, case):
    read = optiswap.read_instrument(_write(tmp_path, case["name"], _file(case)))
    assert [(c.name, c.kind.name, c.port, c.positions, c.labels, c.settle_ms, c.description) for c in read] == [
        (c["name"], c["kind"], c["port"], c["positions"], c["labels"], c.get("settle_ms"), c.get("description"))
        for c in case["changers"]]


@pytest.mark.parametrize("case", _CASES["bad"], ids=lambda case: case["name"])
def test_a_bad_file_is_refused_with_the_file_the_line_and_the_reason(tmp_path, case):
    path = _write(tmp_path, case["name"], _file(case))
    with pytest.raises(optiswap.InstrumentError) as refused:
        optiswap.Instrument(path)
    assert (refused.value.path, refused.value.line) == (path, case["line"])
    if case["reason"] is not None:
        assert refused.value.reason == case["reason"]
        where = f"{path}:{case['line']}" if case["line"] else path
        assert str(refused.value) == f"{where}: {case['reason']}"


@pytest.mark.parametrize("case", _CASES["not files"], ids=lambda case: case["name"])
def test_what_is_not_a_file_is_refused_by_its_kind(tmp_path, case):
    # A pipe nobody writes to must not hold the reader: it is refused before anything is read.
    path = {"folder": str(tmp_path), "device": os.devnull}.get(case["make"], str(tmp_path / "fifo"))
    if case["make"] == "fifo":
        os.mkfifo(path)
    with pytest.raises(optiswap.InstrumentError) as refused:
        optiswap.read_instrument(path)
    assert str(refused.value) == f"{path}: {case['reason']}"


def test_an_instrument_of_two_changers_moves_each_by_label(tmp_path, monkeypatch):
    monkeypatch.setenv("OPTISWAP_COM3", "emulate:nikon")
    monkeypatch.setenv("OPTISWAP_COM4", "emulate:turret")
    with optiswap.Instrument(os.path.join(_SOURCE, "examples", "microscope.toml")) as lab:
        assert list(lab) == ["objectives", "filters"]
        objectives, filters = lab["objectives"], lab["filters"]
        assert isinstance(objectives, optiswap.Nikon) and isinstance(filters, optiswap.LinearTurret)
        assert objectives.labels[3] == "40x" and objectives.positions == 6
        objectives.set_position("40x")
        assert (objectives.get_position(), objectives.label) == (4, "40x")
        objectives.set_position(1)  # a number means what it means everywhere: the nosepiece's 2
        assert objectives.label == "10x"
        filters.set_position("Cy5")
        assert (filters.get_position(), filters.label) == (4, "Cy5")
        with pytest.raises(ValueError):
            objectives.set_position("40X")
        with pytest.raises(KeyError):
            lab["stage"]


def test_the_files_settle_and_answer_times_are_the_changers(tmp_path, monkeypatch):
    monkeypatch.setenv("OPTISWAP_COM4", "emulate:turret")
    path = _write(tmp_path, "settle", '[changers.a]\nkind = "turret"\nport = "4"\nsettle-ms = 150\n'
                                      '[changers.b]\nkind = "turret"\n'
                                      '[changers.c]\nkind = "nikon"\nanswer-ms = 200\n[changers.d]\nkind = "nikon"\n')
    lab = optiswap.Instrument(path)
    assert (lab["a"].settle_ms, lab["b"].settle_ms) == (150, 1000)
    assert (lab["c"].answer_ms, lab["d"].answer_ms) == (200, 50)
    with lab["a"] as turret:
        started = time.monotonic()
        turret.set_position(2)
        assert time.monotonic() - started >= 0.150


def test_nothing_is_connected_when_one_changer_cannot_be(tmp_path, monkeypatch):
    monkeypatch.setenv("OPTISWAP_COM3", "emulate:nikon")
    monkeypatch.delenv("OPTISWAP_COM9", raising=False)
    path = _write(tmp_path, "half", '[changers.a]\nkind = "nikon"\nport = "3"\n[changers.b]\nkind = "nikon"\nport = "COM250"\n')
    lab = optiswap.Instrument(path)
    with pytest.raises(optiswap.ChangerError):
        lab.connect()
    # The first one's port was let go again: another connect of COM3 succeeds.
    with optiswap.Nikon(port=3):
        pass


def _two_changers(tmp_path, monkeypatch):
    """An instrument of a nosepiece said to have 9 positions (the emulated one refuses its 7 to 9) and a turret."""
    monkeypatch.setenv("OPTISWAP_COM3", "emulate:nikon")
    monkeypatch.setenv("OPTISWAP_COM4", "emulate:turret")
    return optiswap.Instrument(_write(tmp_path, "lab", '[changers.objectives]\nkind = "nikon"\nport = "3"\n'
                                      'positions = 9\nlabels = ["4x", "10x"]\n'
                                      '[changers.filter-wheel]\nkind = "turret"\nport = "4"\nlabels = ["DAPI", "GFP"]\n'))


def test_an_instrument_moves_its_changers_at_once_and_says_what_failed(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="optiswap")
    sent = []
    optiswap.set_trace(sent.append)
    try:
        with _two_changers(tmp_path, monkeypatch) as lab:
            objectives, wheel = lab["objectives"], lab["filter-wheel"]
            lab.move({"filter-wheel": "GFP"}, objectives="10x")
            assert (objectives.position, wheel.position) == (2, 2)
            for targets, error in [({"objectives": 10}, ValueError), ({"objectives": "40x"}, ValueError),
                                   ({"stage": 1}, KeyError)]:
                with pytest.raises(error):
                    lab.move({"filter-wheel": "DAPI", **targets})
            assert wheel.position == 2  # checked before anything was sent
            with pytest.raises(optiswap.RefusedError) as refused:
                lab.move({"filter-wheel": "DAPI"}, objectives=8)
            assert str(refused.value) == "move(8): refused by the device (error 2)"
            assert wheel.position == 1 and not wheel.busy  # the other move went on to its end
            assert repr(lab) == (f"<Instrument {lab.path!r}: <Nikon 'objectives' port='3' connected position=None "
                                 "label=None>, <LinearTurret 'filter-wheel' port='4' connected position=1 label='DAPI'>>")
    finally:
        optiswap.set_trace(None)
    frames = [(line.split()[0], line.split()[2]) for line in sent if " -> " in line]
    assert [frame for port, frame in frames if port == "COM3"] == ["cRDC2\\r", "rRAR\\r", "cRDC8\\r"]
    assert [frame for port, frame in frames if port == "COM4"] == ["mo\\r", "xq##t2\\r", "xq##t1\\r"]
    logged = [(record.levelname, record.getMessage()) for record in caplog.records]
    assert ("INFO", "objectives: connected") in logged
    assert any(level == "INFO" and text.startswith("filter-wheel: at 2 (GFP) after ") for level, text in logged)
    assert ("WARNING", "objectives: move(8): refused by the device (error 2)") in logged
    assert ("INFO", "objectives: disconnected") in logged


def test_an_emulated_instrument_needs_no_ports(monkeypatch):
    monkeypatch.delenv("OPTISWAP_COM3", raising=False)
    with optiswap.Instrument(os.path.join(_SOURCE, "examples", "microscope.toml"), emulate=True) as lab:
        lab.move(objectives="60x oil", filters="RFP")
        assert (lab["objectives"].label, lab["filters"].label) == ("60x oil", "RFP")
        assert lab["objectives"].port == "emulate:nikon?positions=6"


def test_move_async_moves_an_instrument_off_the_event_loop(monkeypatch):
    lab = optiswap.Instrument(os.path.join(_SOURCE, "examples", "microscope.toml"), emulate=True)

    async def acquire():
        with lab:
            await asyncio.gather(lab.move_async(objectives="20x"), asyncio.sleep(0))
            await lab.move_async(filters="Cy5", objectives="4x")
            with pytest.raises(ValueError):
                await lab.move_async(filters="YFP")
            return lab["objectives"].label, lab["filters"].label

    assert asyncio.run(acquire()) == ("4x", "Cy5")


def test_a_described_wheel_moves_by_label_with_its_line_set_and_is_refused_with_its_error(wheel):
    played, path = wheel
    with optiswap.Instrument(path) as lab:
        filters = lab["filters"]
        assert isinstance(filters, optiswap.Described)
        info = filters.kind_info  # what its description gives it
        assert (info.confirms, info.reports, info.can_step, info.homes) == (True, True, False, False)
        # "4800 8N2": a pseudo-terminal holds no other data bits nor parity (Linux sets 8N on each change),
        # but the bit rate and the stop bits are as they were set.
        settings = termios.tcgetattr(played.line.slave)
        assert (settings[4:6], settings[2] & termios.CSTOPB) == ([termios.B4800, termios.B4800], termios.CSTOPB)
        lab.move(filters="GFP")
        assert played.received == [b"M2\r"]  # own 3, the device's 2: it numbers from 0
        assert filters.label == "GFP"  # asked: the wheel's 2, its own 3
        assert played.received == [b"M2\r", b"P?\r"]
        with pytest.raises(optiswap.RefusedError) as refused:
            filters.move(6)
        assert (refused.value.code, refused.value.device_error) == (optiswap.ErrorCode.DEVICE_REFUSED + 2, 2)
        assert str(refused.value) == "move(6): refused by the device (error 2)"
        assert played.received[-1] == b"M5\r"
        with pytest.raises(optiswap.ChangerError, match=re.escape("forward: failed (the changer cannot step)")):
            filters.forward()
        filters.go_homing()  # without `home` it needs no homing
        assert played.received[-1] == b"M5\r"  # nothing sent for them


def test_an_emulated_wheel_plays_its_description(wheel):
    played, path = wheel
    with optiswap.Instrument(path, emulate=True) as lab:
        assert lab["filters"].port.startswith("emulate:described?positions=6&description=")
        lab.move(filters="RFP")
        assert lab["filters"].label == "RFP"
    assert played.received == []


def test_a_described_changer_that_confirms_nothing_settles_and_reports_the_last_position_sent(line, tmp_path):
    path = _write(tmp_path, "quiet", f'[changers.w]\nkind = "described"\nport = "{os.ttyname(line.slave)}"\n'
                  'labels = ["open", "GFP"]\n[changers.w.protocol]\nmove = "M{n}"\nmove-ms = 100\n')
    with optiswap.Instrument(path) as lab:
        wheel, heard = lab["w"], []
        wheel.on_change(lambda changer, position: heard.append(position))
        assert (wheel.kind_info.confirms, wheel.settle_ms, wheel.position) == (False, 100, None)
        started = time.monotonic()
        wheel.move("GFP")
        assert time.monotonic() - started >= 0.1  # its settle time, as the turret's
        assert line.read(3) == b"M2\r"
        assert (heard, wheel.label, wheel.busy) == ([2], "GFP", False)


# Beyond the shared cases: a value of the other type (a bool is an int to Python, and must not pass as
# one) and data bits no line has, refused by the library's check at the key's line.
@pytest.mark.parametrize("protocol, line, named", [
    ('move = "M{n}"\nline = "9600 9N1"\n', 6, "line"),
    ('move = "M{n}"\nmove-ms = "2000"\n', 6, "move-ms"),
    ('move = 5\n', 5, "move"),
    ('move = "M{n}"\nfirst = true\n', 6, "first"),
])
def test_a_described_changer_that_cannot_work_is_refused_at_its_line(tmp_path, protocol, line, named):
    path = _write(tmp_path, "described", '[changers.w]\nkind = "described"\nport = "9"\n[changers.w.protocol]\n'
                  + protocol)
    with pytest.raises(optiswap.InstrumentError) as refused:
        optiswap.read_instrument(path)
    assert (refused.value.path, refused.value.line) == (path, line)
    assert refused.value.reason.startswith('changer "w": protocol: ') and named in refused.value.reason


def test_a_description_that_cannot_work_makes_no_changer():
    with pytest.raises(ValueError, match=r"^description line 2: .*\{n\}"):
        optiswap.Described('end = "\\r"\nmove = "M"\n')


def test_a_described_changers_times_are_judged_by_what_its_description_gives_it():
    unconfirmed = optiswap.Described('move = "M{n}"\nmove-ms = 300\n')
    assert (unconfirmed.kind_info.confirms, unconfirmed.settle_ms) == (False, 300)
    unconfirmed.settle_ms = 200
    assert unconfirmed.settle_ms == 200
    with pytest.raises(ValueError, match="^settle_ms is for a changer that confirms nothing: the changer confirms"):
        optiswap.Described('move = "M{n}"\nmoved = "OK"\n', settle_ms=100)
    asking = optiswap.Described('move = "M{n}"\nquery = "P?"\nposition = "P{n}"\nanswer-ms = 100\n', answer_ms=400)
    assert asking.answer_ms == 400
    for wrong in (99, 60001, 2**40):
        with pytest.raises(ValueError, match=f"^answer_ms {wrong} is none the changer takes"):
            asking.answer_ms = wrong
    with pytest.raises(ValueError, match="^answer_ms 400 is none"):
        unconfirmed.answer_ms = 400  # it asks nothing
