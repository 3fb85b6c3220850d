"""The instrument file, read by the package: the same table of good and bad
files as the tool's reader, and an emulated instrument of two changers."""
import json
import os
import time

import pytest

import optiswap

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(os.path.dirname(_HERE))
with open(os.path.join(_SOURCE, "tools", "tests", "instrument_cases.json")) as _file:
    _CASES = json.load(_file)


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
    assert [(c.name, c.kind.name, c.port, c.positions, c.labels, c.settle_ms) for c in read] == [
        (c["name"], c["kind"], c["port"], c["positions"], c["labels"], c.get("settle_ms")) for c in case["changers"]]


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


def test_the_files_settle_time_is_the_changers(tmp_path, monkeypatch):
    monkeypatch.setenv("OPTISWAP_COM4", "emulate:turret")
    path = _write(tmp_path, "settle", '[changers.a]\nkind = "turret"\nport = "4"\nsettle-ms = 150\n'
                                      '[changers.b]\nkind = "turret"\n')
    lab = optiswap.Instrument(path)
    assert (lab["a"].settle_ms, lab["b"].settle_ms) == (150, 1000)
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
