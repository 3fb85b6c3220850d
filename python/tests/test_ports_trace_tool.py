"""The port list, the frame trace, `python -m optiswap` beside the tool, and
what the package shows of itself."""
import inspect
import json
import logging
import os
import re
import subprocess
import sys

import pytest

import optiswap
import optiswap.__main__

TOOL = os.environ.get("OPTISWAP_TOOL", "")


def python_tool(arguments, **run):
    return subprocess.run([sys.executable, "-m", "optiswap"] + arguments, capture_output=True, text=True, **run)


def test_ports_list_the_mappings_with_every_field(monkeypatch, line):
    monkeypatch.setenv("OPTISWAP_COM63", "emulate:nikon")
    ports = optiswap.list_ports()
    numbered = [port.com_number for port in ports if port.com_number > 0]
    assert numbered == sorted(numbered) and all(port.com_number == 0 for port in ports[len(numbered):])
    by_number = {port.com_number: port for port in ports}
    assert by_number[63] == optiswap.Port(63, True, "emulate:nikon", "", "", "", "", "")
    assert by_number[line.port].mapped and by_number[line.port].device == os.ttyname(line.slave)
    for port in ports:
        assert [type(getattr(port, name)) for name in ["com_number", "mapped", "device", "by_id", "description",
                                                         "vendor_id", "product_id", "serial_number"]] == [
            int, bool, str, str, str, str, str, str]


# In a process of its own, as the environment's trace is read once.
TRACE_SESSION = """
import gc, json, sys, optiswap
def session():
    with optiswap.Nikon(port=64) as nosepiece:
        nosepiece.get_position()
lines = []
optiswap.set_trace(lambda line: lines.append(line))  # nothing else holds the function
gc.collect()
session()
optiswap.set_trace(None)
session()
print(json.dumps(lines))
"""


def test_trace_to_a_function_then_back_to_the_environment(tmp_path):
    trace_file = tmp_path / "trace"
    result = subprocess.run([sys.executable, "-c", TRACE_SESSION], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, OPTISWAP_COM64="emulate:nikon", OPTISWAP_TRACE=str(trace_file)))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["COM64 -> rRAR\\r         72 52 41 52 0d",
                                         "COM64 <- aRAR1\\r\\n      61 52 41 52 31 0d 0a"]
    # The second session went where OPTISWAP_TRACE says, and only it.
    written = trace_file.read_text().splitlines()
    assert [entry.split(" ", 2)[2] for entry in written] == json.loads(result.stdout)


def test_trace_to_logging(monkeypatch, caplog):
    monkeypatch.setenv("OPTISWAP_COM65", "emulate:nikon")
    caplog.set_level(logging.DEBUG, logger="optiswap.trace")
    optiswap.trace_to_logging()
    try:
        with optiswap.Nikon(port=65) as nosepiece:
            nosepiece.set_position(1)
    finally:
        optiswap.set_trace(None)
    with optiswap.Nikon(port=65) as nosepiece:
        nosepiece.get_position()
    assert [(record.name, record.levelno, record.getMessage()) for record in caplog.records] == [
        ("optiswap.trace", logging.DEBUG, "COM65 -> cRDC2\\r        63 52 44 43 32 0d"),
        ("optiswap.trace", logging.DEBUG, "COM65 <- oRDC\\r\\n       6f 52 44 43 0d 0a")]
    with pytest.raises(TypeError):
        optiswap.set_trace("not a function")


def normalised_ms(text):
    return re.sub(r'"ms":[0-9]+', '"ms":0', text)


# The same command lines to the tool and to python -m optiswap: the same lines on standard output and on standard
# error, the same exit status; and with --json the same objects, but for the time each step took.
@pytest.mark.parametrize("arguments", [
    ["--device", "nikon", "--emulate", "--positions", "9", "--trace", "set", "2", "get", "forward", "get", "backward",
     "get", "set", "8", "wait", "home"],
    ["--device", "turret", "--emulate", "--positions", "999", "--settle-ms", "20", "--trace", "set", "3", "get",
     "forward", "backward", "wait", "home", "set", "999", "move", "2", "get"],
    ["--device", "nikon", "--emulate", "move", "3", "get", "move", "1", "get"],
    ["--device", "nikon", "--emulate", "--misbehave", "silent", "--trace", "--wait-ms", "100", "set", "1", "get",
     "wait"],
    ["--device", "nikon", "--emulate", "--misbehave", "garbage", "--trace", "get"],
    ["--device", "nikon", "--port", "200", "get", "set", "1", "wait"],
    ["--device", "turret", "--port", "200", "get", "forward", "set", "1", "wait"],
    ["--device", "simulation", "set", "6", "get", "forward", "wait"],
    ["--device", "dualtube", "get", "home", "backward"],
])
@pytest.mark.parametrize("json_lines", [False, True])
def test_python_tool_says_what_the_tool_says(arguments, json_lines):
    if not os.access(TOOL, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")
    arguments = arguments + ["--json"] * json_lines
    tool = subprocess.run([TOOL] + arguments, capture_output=True, text=True, timeout=60)
    python = python_tool(arguments, timeout=60)
    assert (normalised_ms(python.stdout), python.stderr, python.returncode) == (
        normalised_ms(tool.stdout), tool.stderr, tool.returncode)
    assert all(json.loads(line) for line in python.stdout.splitlines()) if json_lines else "{" not in python.stdout


@pytest.mark.parametrize("arguments", [["ports"], ["--device", "simulation", "get", "ports"], ["--version"]])
def test_python_tool_lists_ports_and_its_version_as_the_tool_does(arguments):
    if not os.access(TOOL, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")
    env = dict(os.environ, OPTISWAP_COM66="emulate:turret")
    tool = subprocess.run([TOOL] + arguments, capture_output=True, text=True, env=env, timeout=60)
    python = python_tool(arguments, env=env, timeout=60)
    assert (python.stdout, python.stderr, python.returncode) == (tool.stdout, tool.stderr, tool.returncode)
    assert python.stdout and python.returncode == 0


def test_python_tool_session_and_a_failed_write():
    result = python_tool(["--device", "nikon", "--emulate", "--positions", "9", "set", "2", "get", "set", "8", "get"],
                         timeout=60)
    assert result.stdout == "connect: ok\nset 2: ok\nget: 3\nget: 3\ndisconnect: ok\n"
    assert result.stderr == "set 8: refused by the device (error 2)\n"
    assert result.returncode == 1
    result = python_tool(["--device", "nikon", "--emulate", "--positions", "9", "--json", "--trace", "set", "8"],
                         timeout=60)
    steps = [json.loads(line) for line in result.stdout.splitlines()]
    assert [step.pop("ms") >= 0 for step in steps] == [True] * 3
    assert steps == [
        {"operation": "connect", "ok": True, "frames": []},
        {"operation": "set 8", "ok": False, "error": 0x20000002, "error_text": "refused by the device (error 2)",
         "frames": ["COM1 -> cRDC9\\r        63 52 44 43 39 0d", "COM1 <- nRDC2\\r\\n      6e 52 44 43 32 0d 0a"]},
        {"operation": "disconnect", "ok": True, "frames": []}]
    assert (result.stderr, result.returncode) == ("", 1)
    with open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-m", "optiswap", "--device", "simulation", "get"], stdout=full,
                                stderr=subprocess.PIPE, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, "")


# One stream full: what can still be written is, as the tool writes it (a step that cannot be printed stops the
# steps; after a failed connect there is no disconnect).
@pytest.mark.parametrize("full_stream", ["stdout", "stderr"])
def test_python_tool_writes_what_it_can_as_the_tool_does(full_stream):
    if not os.access(TOOL, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")
    other = "stderr" if full_stream == "stdout" else "stdout"
    shown = []
    for program in [[TOOL], [sys.executable, "-m", "optiswap"]]:
        with open("/dev/full", "w") as full:
            result = subprocess.run(program + ["--device", "nikon", "--port", "200", "get", "set", "1"], text=True,
                                    timeout=60, **{full_stream: full, other: subprocess.PIPE})
        shown.append((getattr(result, other), result.returncode))
    assert shown[1] == shown[0]
    assert shown[0] == ({"stderr": "connect: failed (COM200: no such port)\nget: failed (not connected)\n"
                                   "set 1: failed (not connected)\n", "stdout": ""}[other], 1)


@pytest.mark.parametrize("arguments, reason", [
    ([], "--device is required"),
    (["--device", "nikon"], "OP is required"),
    (["--device", "robot", "get"], None),
    (["--device", "nikon", "get"], "the nikon needs --port PORT or --emulate"),
    (["--device", "simulation", "jump"], "no operation 'jump'"),
    (["--device", "simulation", "set"], "'set' takes a position, as in 'set 2'"),
    (["--device", "simulation", "set", "2.5"], "set takes a decimal number, not '2.5'"),
    (["--device", "simulation", "set", "2147483648"], "set 2147483648 does not fit an int"),
    (["--device", "nikon", "--port", "-1", "get"], "--port takes a non-negative decimal number, not '-1'"),
    (["--device", "nikon", "--port", "+3", "get"], "--port takes a non-negative decimal number, not '+3'"),
    (["--device", "nikon", "--port", "3", "--emulate", "get"], "--port excludes --emulate"),
    (["--device", "nikon", "--misbehave", "late", "--port", "3", "get"], "--misbehave needs --emulate"),
    (["--device", "simulation", "--wait-ms", "1.5", "get"], "--wait-ms takes a non-negative decimal number, not '1.5'"),
    (["ports", "get"], "'ports' takes no operations, not 'get'"),
    (["help", "get"], "'help' takes no operations, not 'get'"),
    # Positions as each kind counts them, refused before anything is sent.
    (["--device", "turret", "--emulate", "set", "2", "set", "100"],
     "set 100: the turret's positions are 1 to 4 (--positions N for another count)"),
    (["--device", "turret", "--emulate", "--positions", "6", "set", "0"],
     "set 0: the turret's positions are 1 to 6 (--positions N for another count)"),
    (["--device", "nikon", "--emulate", "set", "-1"],
     "set -1: the nosepiece's positions are 0 to 5, its own 1 to 6 (--positions N for another count)"),
    (["--device", "dualtube", "set", "3"], "set 3: the dual tube's positions are 1 to 2 (--positions N for another count)"),
    (["--device", "simulation", "set", "7"],
     "set 7: the simulation's positions are 1 to 6 (--positions N for another count)"),
    (["--device", "nikon", "--emulate", "--positions", "10", "get"], "--positions takes 1 to 9"),
    # move takes the changer's own numbers: the nosepiece's from 1.
    (["--device", "nikon", "--emulate", "move", "0"],
     "move 0: the nosepiece's positions are 1 to 6 (--positions N for another count)"),
    (["--device", "turret", "--emulate", "move", "GFP"], "move GFP: move takes a position from 1 to 4, not 'GFP'"),
    (["--device", "simulation", "move"], "'move' takes a position of the changer's own or a label, as in 'move 3'"),
    (["--device", "turret", "--emulate", "--settle-ms", "60001", "get"], "--settle-ms must be 0 to 60000 ms, not 60001"),
    (["--device", "nikon", "--emulate", "--settle-ms", "1", "get"],
     "--settle-ms is for a changer that confirms nothing: the nosepiece confirms its moves"),
])
def test_usage_errors_exit_2_with_the_reason_on_standard_error(arguments, reason):
    result = python_tool(arguments, timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    first, second = result.stderr.splitlines()
    assert first.startswith("python -m optiswap: ") and second == "see python -m optiswap --help"
    if reason is not None:
        assert first == "python -m optiswap: " + reason
    if os.access(TOOL, os.X_OK):
        assert subprocess.run([TOOL] + arguments, capture_output=True).returncode == 2


def test_help_shows_options_with_their_defaults():
    result = python_tool(["--help"], timeout=60)
    assert result.returncode == 0
    assert "--wait-ms MS" in result.stdout and "(default 5000)" in result.stdout
    assert "--device KIND" in result.stdout and "--misbehave HOW" in result.stdout and "--json" in result.stdout
    assert python_tool(["help"], timeout=60).stdout == python_tool(["--device", "simulation", "get", "help"],
                                                                   timeout=60).stdout == result.stdout
    assert "python -m optiswap --device nikon --emulate --trace set 2 get forward get" in result.stdout


def test_both_tools_explain_their_operations_and_outcomes_in_the_same_words():
    if not os.access(TOOL, os.X_OK):
        pytest.skip("OPTISWAP_TOOL names no optiswap")

    def explained(help_text, program):
        start = help_text.index("Operations, run in order after connecting:")
        return help_text[start:help_text.index("\nExamples:", start)].replace(program, "PROGRAM")

    tool = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=60).stdout
    python = python_tool(["--help"], timeout=60).stdout
    assert explained(python, "python -m optiswap") == explained(tool, "optiswap")
    assert "refused by the device (error 2)" in python


@pytest.mark.parametrize("changer, shown", [
    (lambda: optiswap.Simulation(), "<Simulation position=None>"),
    (lambda: optiswap.Nikon(port=3), "<Nikon port='3' not connected position=None>"),
    (lambda: optiswap.LinearTurret("COM12", index=4, text="Revolver \u00fc", control_type=7, param3=-1),
     "<LinearTurret port='COM12' index=4 text='Revolver \u00fc' control_type=7 param3=-1 not connected position=None>"),
    (lambda: optiswap.DualTube(info_index=2, control_type=5, labels=["left"], name="tubes"),
     "<DualTube 'tubes' info_index=2 control_type=5 position=None label=None>"),
])
def test_repr_shows_how_the_changer_was_made(changer, shown):
    assert repr(changer()) == shown


def test_every_public_name_has_a_docstring():
    missing = []
    for module in [optiswap, optiswap.__main__]:
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", "").split(".")[0] != "optiswap":
                continue
            if not (inspect.isclass(value) or inspect.isfunction(value)):
                continue
            members = [(name, value)]
            if inspect.isclass(value):
                members += [(f"{name}.{member}", getattr(value, member)) for member in dir(value)
                            if not member.startswith("_") and (callable(getattr(value, member)) or
                                                               isinstance(getattr(value, member), property))]
            missing += [shown for shown, member in members if not inspect.getdoc(member)]
    assert missing == []
