"""The Python package against emulated devices and bare lines."""
import os
import subprocess
import sys
import time

import pytest

import optiswap


def wait_for_frames(device, count, timeout=2.0):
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
    with pytest.raises(optiswap.ChangerError) as failure:
        turret.set_position(1000)
    assert failure.value.operation == "set_position" and failure.value.code == 87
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
    assert str(error) == f"connect on COM{port}: {reason} ({code})"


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
