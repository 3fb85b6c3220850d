"""The examples of docs/python.md, taken from the page itself, run against
emulated changers: the acquisition loop never snaps while a changer moves,
the session prints what the page shows, the loop gets through a pulled cable,
and mypy --strict passes on them all."""
import doctest
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

import optiswap
from conftest import EmulatedDevice, Wheel

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(os.path.dirname(_HERE))
with open(os.path.join(_SOURCE, "docs", "python.md")) as _page:
    _PAGE = _page.read()
# The page's code, in its order: ```python blocks, and one ```pycon session.
_BLOCKS = re.findall(r"^```(python|pycon)\n(.*?)^```$", _PAGE, re.M | re.S)
_PYTHON = [code for language, code in _BLOCKS if language == "python"]
_SESSION = [code for language, code in _BLOCKS if language == "pycon"]
LOOP, RECOVERY, ASYNCIO, DESCRIBED = range(4)
# The described wheel's instrument file.
_TOML = re.findall(r"^```toml\n(.*?)^```$", _PAGE, re.M | re.S)

# Moves long enough to see, the turret's the longer one: a snap taken before
# it settled would fall inside its move.
NOSEPIECE_MS, TURRET_MS = 100, 400


def test_every_example_of_the_page_runs_in_a_test():
    assert (len(_PYTHON), len(_SESSION), len(_TOML)) == (4, 1, 1), "a new example needs its test here"


@pytest.fixture
def microscope(tmp_path, monkeypatch):
    """The page's microscope.toml in the working folder: the nosepiece on COM3, the turret on COM4."""
    shutil.copy(os.path.join(_SOURCE, "examples", "microscope.toml"), tmp_path)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("OPTISWAP_COM3", "emulate:nikon")
    monkeypatch.setenv("OPTISWAP_COM4", "emulate:turret")
    return monkeypatch


@pytest.fixture
def frames_sent():
    """Every frame sent while the test runs, as (when, port, frame). The trace comes right after each write,
    which is when the emulated device takes the frame in: the time noted is never earlier than its own."""
    sent = []

    def note(line):
        port, arrow, frame = line.split(" ", 2)
        if arrow == "->":
            sent.append((time.monotonic(), port, frame.split("\\r", 1)[0]))

    optiswap.set_trace(note)
    yield sent
    optiswap.set_trace(None)


def move_windows(sent, port, command, move_ms):
    """When the emulated device on `port` was moving, as its model schedules it: one command at a time, each
    from its arrival or the end of the one before; `command` moves for move_ms, any other frame takes no time.
    Noted no earlier than the device's, each window ends no earlier than the device's move."""
    windows, free_at = [], 0.0
    for at, name, frame in sent:
        if name != port:
            continue
        start = max(at, free_at)
        takes = move_ms / 1000 if frame.startswith(command) else 0.0
        if takes:
            windows.append((start, start + takes))
        free_at = start + takes
    return windows


def moving_at(snap, windows):
    return [window for window in windows if window[0] <= snap < window[1]]


def test_the_loop_snaps_only_once_both_changers_have_settled(microscope, frames_sent):
    microscope.setenv("OPTISWAP_COM3", f"emulate:nikon?move-ms={NOSEPIECE_MS}")
    microscope.setenv("OPTISWAP_COM4", f"emulate:turret?move-ms={TURRET_MS}")
    namespace = {}
    exec(compile(_PYTHON[LOOP], "docs/python.md", "exec"), namespace)

    images = namespace["camera"].images
    pairs = [(objective, channel) for objective in ["10x", "20x", "40x"] for channel in ["DAPI", "GFP", "RFP", "Cy5"]]
    assert [(objective, channel) for objective, channel, _ in images] == pairs
    nosepiece = move_windows(frames_sent, "COM3", "cRDC", NOSEPIECE_MS)
    turret = move_windows(frames_sent, "COM4", "xq##t", TURRET_MS)
    assert len(nosepiece) == len(turret) == len(pairs)
    snaps = [at for _, _, at in images]
    assert [moving_at(snap, nosepiece) for snap in snaps] == [[]] * len(snaps)
    # What follows holds only once the turret's moves wait out its settle time: without it the next
    # command reaches a turret still moving, and queues behind that move.
    if optiswap._lib.optiswap_api_version() < 5:
        pytest.skip("the turret's moves wait out its settle time only from C interface 5 on")
    assert [moving_at(snap, turret) for snap in snaps] == [[]] * len(snaps)
    # Each pair's two moves overlap: both commands went out before either move ended, so the
    # pair took the longer move, not the sum.
    for (n_start, n_end), (t_start, t_end) in zip(nosepiece, turret):
        assert max(n_start, t_start) < min(n_end, t_end)


def test_the_session_shows_what_the_page_says(microscope):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(_SESSION[0], {}, "session", "docs/python.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)


class CablePuller:
    """The page's camera, which pulls the nosepiece's cable after the first image, and the user, who plugs it
    in again when asked the second time."""

    def __init__(self, device):
        self.device, self.images, self.asked = device, [], []

    def snap(self, objective, channel):
        self.images.append((objective, channel))
        if len(self.images) == 1:
            self.device.stop()  # its line hangs up
            # ... and its pseudo-terminal's number, free now, may go to any other program's: COM3 names
            # a path that is not there until the cable is back.
            os.environ[f"OPTISWAP_COM{self.device.port}"] = self.device.path + "-unplugged"

    def input(self, prompt):
        self.asked.append(prompt)
        if len(self.asked) == 2:  # the first time, the cable is still out
            self.device = EmulatedDevice("nikon", 3)
        return ""


def test_the_loop_goes_on_once_a_pulled_cable_is_back(microscope, capsys):
    if not os.access(os.environ.get("OPTISWAP_EMULATOR", ""), os.X_OK):
        pytest.skip("OPTISWAP_EMULATOR names no optiswap-emu")
    device = EmulatedDevice("nikon", 3)  # a line that can hang up: a pseudo-terminal
    camera = CablePuller(device)
    try:
        exec(compile(_PYTHON[RECOVERY], "docs/python.md", "exec"),
             {"optiswap": optiswap, "camera": camera, "input": camera.input})
    finally:
        camera.device.stop()
    assert camera.images == [("40x", "DAPI"), ("40x", "GFP"), ("40x", "RFP"), ("40x", "Cy5")]
    assert len(camera.asked) == 2
    # The hang-up, then the first reconnect, while the cable is still out.
    assert capsys.readouterr().out.splitlines() == ["move('40x'): failed (COM3: the device hung up)",
                                                    "connect: failed (COM3: no such port)"]
    frames = camera.device.frames()
    assert frames[0] == "cRDC4\\r"  # the move the cable cut short, sent again


def test_the_asyncio_example_moves(microscope, frames_sent):
    exec(compile(_PYTHON[ASYNCIO], "docs/python.md", "exec"), {"optiswap": optiswap})
    sent = {port: [frame for _, name, frame in frames_sent if name == port] for port in ("COM3", "COM4")}
    assert sent == {"COM3": ["cRDC3", "cRDC4"], "COM4": ["mo", "xq##t3"]}


def test_the_described_wheel_moves_by_label(line, tmp_path, monkeypatch, capsys):
    (tmp_path / "wheel.toml").write_text(_TOML[0].replace("/dev/ttyUSB1", os.ttyname(line.slave)))
    monkeypatch.chdir(tmp_path)
    wheel = Wheel(line, first=1)
    try:
        exec(compile(_PYTHON[DESCRIBED], "docs/python.md", "exec"), {"optiswap": optiswap})
    finally:
        wheel.stop()
    assert (wheel.received, capsys.readouterr().out) == ([b"M3\r", b"P?\r"], "GFP\n")


def test_mypy_strict_passes_on_the_examples(tmp_path):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    sessions = ["".join(example.source for example in doctest.DocTestParser().get_examples(code))
                for code in _SESSION]
    examples = tmp_path / "examples.py"
    examples.write_text("\n".join([_PYTHON[LOOP], *sessions, *_PYTHON[LOOP + 1:]]))
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--cache-dir", os.devnull, str(examples)],
        capture_output=True, text=True, env=dict(os.environ, MYPYPATH=os.path.join(_SOURCE, "python")))
    assert checked.returncode == 0, checked.stdout + checked.stderr
