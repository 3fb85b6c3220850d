"""python -m optiswap: the tool optiswap, in Python.

Connects one lens changer, runs the operations named on the command line in
order, disconnects, and prints one line per step in the tool's words: a
successful one on standard output, a failed one on standard error; with
--json every step as one JSON object on standard output. `ports` lists the
serial ports, `help` is --help. Exit status 0 when every step succeeded, 1
when one failed or the output could not be written, 2 for a usage error.
"""
import argparse
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, NoReturn, Optional, TextIO, Tuple

from . import ChangerError, RefusedError, _lib, changer_class, kinds, library_version, list_ports, set_trace

PROGRAM = "python -m optiswap"
STEP_FAILED = 1
USAGE_ERROR = 2
DEFAULT_WAIT_MS = 5000
# The port number through which the emulated changer of --emulate is reached.
EMULATED_PORT = 1
# The library's kinds by name, in its order; not a described changer's, which only its description makes.
KINDS = {info.name: info for info in kinds() if not changer_class(info.name).takes_description}
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


def _read_tool_text() -> dict:
    """The sections of the tool's help and step wording, which the tool optiswap has built in."""
    sections: dict = {}
    name = None
    for line in Path(__file__).with_name("tool_text.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("[") and line.endswith("]"):
            name = line[1:-1]
            sections[name] = []
        elif name is not None:
            sections[name].append(line)
    return {key: "\n".join(lines).rstrip("\n") for key, lines in sections.items()}


_TOOL_TEXT = _read_tool_text()


def tool_text(name: str, **words: object) -> str:
    """The section `name` of the tool's wording with each {word} filled in, as the tool says it."""
    text = _TOOL_TEXT[name]
    for word, value in words.items():
        text = text.replace("{" + word + "}", str(value))
    return text


FOOTER = tool_text("footer", program=PROGRAM) + f"""

Examples:
  {PROGRAM} --device nikon --port 3 get
  {PROGRAM} ports
  {PROGRAM} --device nikon --emulate --trace set 2 get forward get
  {PROGRAM} --device nikon --port 3 --json set 2 get

A port that begins with a sign or a digit is a number: 3 is COM3, the port
that OPTISWAP_COM3 names when it is set (a device, emulate:nikon,
tcp://HOST:PORT or rfc2217://HOST:PORT), otherwise /dev/ttyS2 on Linux and
the system's COM3 on Windows. Other text names the port itself.
"""


class UsageError(Exception):
    """A command line the tool cannot run; its text is the reason."""


def parse_decimal(what: str, text: str, negative_allowed: bool) -> int:
    """A decimal int as the tool reads it: an optional minus sign where allowed, then ASCII digits only."""
    digits = text[1:] if text.startswith("-") else text
    if not digits or not all("0" <= c <= "9" for c in digits) or (text.startswith("-") and not negative_allowed):
        kind = "" if negative_allowed else "non-negative "
        raise UsageError(f"{what} takes a {kind}decimal number, not '{text}'")
    value = int(text)
    if not _INT_MIN <= value <= _INT_MAX:
        raise UsageError(f"{what} {text} does not fit an int")
    return value


def parse_operations(words: List[str]) -> List[Tuple[str, str, str]]:
    """Each operation as (kind, name as printed, its position's text for 'set' and 'move', as given)."""
    operations = []
    words = iter(words)
    for word in words:
        if word not in ("set", "move", "get", "forward", "backward", "home", "wait"):
            raise UsageError(f"no operation '{word}'")
        if word not in ("set", "move"):
            operations.append((word, word, ""))
            continue
        text = next(words, None)
        if text is None:
            raise UsageError("'set' takes a position, as in 'set 2'" if word == "set" else
                             "'move' takes a position of the changer's own or a label, as in 'move 3'")
        operations.append((word, f"{word} {text}", text))
    return operations


def set_position_of(device: str, positions: int, kind: str, text: str) -> Tuple[str, int]:
    """The step's name and set_position's number for 'set' or 'move' with `text`; UsageError when the
    changer has no such position."""
    if kind == "set":
        position = parse_decimal("set", text, True)
        wrong = check_position(device, positions, position)
        name = f"set {position}"
    else:
        info, name = KINDS[device], f"move {text}"
        digits = text[1:] if text.startswith("-") else text
        if not digits or not all("0" <= c <= "9" for c in digits):
            raise UsageError(f"{name}: move takes a position from 1 to {positions}, not '{text}'")
        own = int(text)
        wrong = None if 1 <= own <= positions else tool_text(
            "out-of-range", noun=info.noun, first=1, last=positions, own="")
        position = own - info.set_position_offset
    if wrong:
        raise UsageError(f"{name}: {wrong}")
    return name, position


def check_position(device: str, positions: int, position: int) -> Optional[str]:
    """None when set_position's `position` is one of the `positions` of a changer of the kind, else why not."""
    info = KINDS[device]
    first = 1 - info.set_position_offset
    last = first + positions - 1
    if first <= position <= last:
        return None
    own = "" if first == 1 else tool_text("own-numbers", positions=positions)
    return tool_text("out-of-range", noun=info.noun, first=first, last=last, own=own)


def parse_port(text: str) -> str:
    """The port as the library takes it: a number stays the tool's decimal number, other text is a name."""
    if text.lstrip()[:1] in tuple("+-0123456789"):
        return str(parse_decimal("--port", text, False))
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=FOOTER, add_help=False,
                     description="Drives one lens changer: connects it, runs the operations in order, disconnects.")
    parser.add_argument("-h", "--help", action="store_true", help="print this help and exit")
    parser.add_argument("--version", action="store_true", help="print the library's version and exit")
    parser.add_argument("--device", choices=list(KINDS), metavar="KIND",
                        help="the kind of changer: " + ", ".join(list(KINDS)[:-1]) + " or " + list(KINDS)[-1])
    parser.add_argument("--port", metavar="PORT", help="the changer's port: 3 for COM3, or the port's name")
    parser.add_argument("--wait-ms", metavar="MS", default=str(DEFAULT_WAIT_MS),
                        help="how long to wait for a move to be done (the nosepiece's answer, the turret's settle "
                             f"time), in ms (default {DEFAULT_WAIT_MS})")
    parser.add_argument("--settle-ms", metavar="MS",
                        help="how long a move of the turret, which answers nothing, lasts once its command is sent, in "
                             "ms: 'set', 'move', 'home' and 'wait' wait that long (within --wait-ms)")
    parser.add_argument("--positions", metavar="N", default="0",
                        help="how many positions the changer has, for 'set'; default " +
                             ", ".join(f"{info.noun} {info.positions}" for info in reversed(KINDS.values())))
    parser.add_argument("--trace", action="store_true",
                        help="print every frame sent and received under the step that made it, as text and hex")
    parser.add_argument("--json", action="store_true",
                        help="print each step, failed ones too, as one JSON object a line on standard output")
    parser.add_argument("--emulate", action="store_true",
                        help="use an emulated changer of the kind, inside this process (not with --port)")
    parser.add_argument("--misbehave", choices=["silent", "late", "garbage"], metavar="HOW",
                        help="with --emulate, how the emulated changer misbehaves: silent, late or garbage (it "
                             "answers nothing, late, or garbage)")
    parser.add_argument("operations", nargs="*", metavar="OP",
                        help="operations, as below; or 'ports': list the serial ports and the OPTISWAP_COM<n> "
                             "mappings, then stop; or 'help': print this help, as --help does")
    return parser


class _Output:
    """One stream, line by line; once a write fails nothing more is written to it."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.broken = False

    def line(self, text: str) -> bool:
        """False when the line could not be written."""
        if self.broken:
            return False
        try:
            self.stream.write(text + "\n")
            self.stream.flush()
        except OSError:
            self.broken = True
            # Nobody reads any more: what is still buffered goes nowhere, quietly, at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, self.stream.fileno())
            os.close(devnull)
        return not self.broken


def port_lines() -> Optional[List[str]]:
    """One line a port, as the tool prints them; None when they cannot be listed."""
    try:
        ports = list_ports()
    except OSError:
        return None
    if not ports:
        return ["no serial ports found"]
    lines = []
    for port in ports:
        name = f"COM{port.com_number}" if port.com_number > 0 else "-"
        details = [port.description, f"{port.vendor_id}:{port.product_id}" if port.vendor_id else "",
                   f"serial {port.serial_number}" if port.serial_number else "", port.by_id,
                   f"(OPTISWAP_COM{port.com_number})" if port.mapped else ""]
        lines.append(name.ljust(max(len(name) + 2, 8)) + port.device + "".join("  " + d for d in details if d))
    return lines


@dataclass
class StepResult:
    """What a step came to.

    text: what its line says after the step's name; position: one the changer
    reported; error: the library's code for the failure, None when there is
    none (the tool refused the step itself); reason: why it failed.
    """

    ok: bool = True
    text: str = "ok"
    position: Optional[int] = None
    error: Optional[int] = None
    reason: str = ""


def _json_string(text: str) -> str:
    # What the tool prints is text without control bytes beside quotes and backslashes, escaped as the tool does.
    escaped = ("\\" + c if c in '"\\' else f"\\u{ord(c):04x}" if ord(c) < 0x20 else c for c in text)
    return '"' + "".join(escaped) + '"'


def json_step(name: str, result: StepResult, ms: int, frames: Optional[List[str]]) -> str:
    """The step as the JSON object the tool prints for it with --json; frames only with --trace."""
    fields = [f'"operation":{_json_string(name)}', f'"ok":{"true" if result.ok else "false"}']
    if result.position is not None:
        fields.append(f'"position":{result.position}')
    if not result.ok:
        fields.append(f'"error":{"null" if result.error is None else result.error}')
        fields.append(f'"error_text":{_json_string(result.reason)}')
    fields.append(f'"ms":{ms}')
    if frames is not None:
        fields.append('"frames":[' + ",".join(_json_string(frame) for frame in frames) + "]")
    return "{" + ",".join(fields) + "}"


class Session:
    """One changer and what the tool says about its steps."""

    def __init__(self, device: str, port: Optional[str], wait_ms: int, positions: int,
                 settle_ms: Optional[int]) -> None:
        self.info = KINDS[device]
        self.timeout = wait_ms / 1000
        self.changer = changer_class(device)(port=port, positions=positions, settle_ms=settle_ms)
        # How the package's errors name the port, which the tool's error_text leaves out.
        self.where = "" if port is None else f"COM{port}: " if port.isdigit() else f"{port}: "

    def connect(self) -> StepResult:
        """Connects the changer."""
        return self._outcome(self.changer.connect)

    def perform(self, kind: str, position: int) -> StepResult:
        """Runs one operation: `kind` as parse_operations gives it, `position` set_position's for 'set' and 'move'."""
        changer = self.changer
        if kind in ("set", "move"):
            return self._outcome(lambda: changer.set_position(position, timeout=self.timeout))
        if kind == "get":
            return self._get()
        if kind in ("forward", "backward"):
            move = changer.forward if kind == "forward" else changer.backward
            return self._outcome(lambda: move(timeout=self.timeout))
        if kind == "home":
            return self._outcome(lambda: (changer.go_homing(), changer.wait_for_move(timeout=self.timeout)))
        result = self._outcome(lambda: changer.wait_for_move(timeout=self.timeout))
        if self.info.has_port and not self.info.confirms and result.ok:
            result.text = tool_text("wait-settled", noun=self.info.noun, ms=changer.settle_ms)
        return result

    def disconnect(self) -> StepResult:
        """Closes the changer's port."""
        self.changer.disconnect()
        return StepResult()

    def _get(self) -> StepResult:
        try:
            position = self.changer.get_position()
        except ChangerError as error:
            return self._failure(error)
        # The simulation and the dual tube succeed without reporting a position.
        if position is None:
            return StepResult()
        if self.info.has_port and not self.info.reports:
            sent = tool_text("get-sent", noun=self.info.noun)
            return StepResult(text=f"{position} ({sent})", position=position)
        return StepResult(text=str(position), position=position)

    def _outcome(self, operation: Callable[[], None]) -> StepResult:
        try:
            operation()
        except ChangerError as error:
            return self._failure(error)
        return StepResult()

    def _failure(self, error: ChangerError) -> StepResult:
        # The error's text after the step's name: 'failed', 'failed (...)' or 'refused by the device (...)'.
        text = str(error).split(": ", 1)[1]
        reason = text
        if not isinstance(error, RefusedError):
            reason = text[len("failed ("):-1] if text.startswith("failed (") else "failed"
            if error.code is not None and reason.startswith(self.where):
                reason = reason[len(self.where):]
        return StepResult(False, text, None, error.code, reason)


def _milliseconds_since(started: float) -> int:
    return int((time.monotonic() - started) * 1000)


def main(arguments: Optional[List[str]] = None) -> int:
    """Runs the tool on `arguments` (the command line's when None) and gives its exit status."""
    parser = _parser()
    try:
        options = parser.parse_intermixed_args(arguments)
        words = options.operations
        if options.help or "help" in words:
            # Like the tool's subcommands, 'help' may come after operations, and only 'ports' after it.
            after = [word for word in words[words.index("help") + 1:] if word not in ("help", "ports")] \
                if "help" in words else []
            if after:
                raise UsageError(f"'help' takes no operations, not '{after[0]}'")
            return _print(parser.format_help().rstrip("\n"))
        if options.version:
            return _print(f"optiswap {library_version()}")
        if "ports" in words:
            after = words[words.index("ports") + 1:]
            if after:
                raise UsageError(f"'ports' takes no operations, not '{after[0]}'")
            return list_the_ports()
        if options.device is None:
            raise UsageError("--device is required")
        if not words:
            raise UsageError("OP is required")
        operations = parse_operations(words)
        port = None if options.port is None else parse_port(options.port)
        wait_ms = parse_decimal("--wait-ms", options.wait_ms, False)
        if options.emulate and port is not None:
            raise UsageError("--port excludes --emulate")
        if options.misbehave and not options.emulate:
            raise UsageError("--misbehave needs --emulate")
        info = KINDS[options.device]
        if port is None and not options.emulate and info.has_port:
            raise UsageError(tool_text("needs-port", kind=options.device))
        positions = parse_decimal("--positions", options.positions, True) or info.positions
        if not 1 <= positions <= info.most_positions:
            raise UsageError(tool_text("most-positions", most=info.most_positions))
        settle_ms = None
        if options.settle_ms is not None:
            settle_ms = parse_decimal("--settle-ms", options.settle_ms, True)
            wrong = _lib.optiswap_check_settle_ms(info.kind, settle_ms)
            if wrong:
                raise UsageError(f"--settle-ms {wrong.decode()}")
        # Before anything is sent: a move to a position the changer does not have goes nowhere good.
        steps = [(kind, *set_position_of(options.device, positions, kind, text)) if kind in ("set", "move")
                 else (kind, name, 0) for kind, name, text in operations]
    except UsageError as error:
        print(f"{PROGRAM}: {error}\nsee {PROGRAM} --help", file=sys.stderr)
        return USAGE_ERROR

    if options.emulate and KINDS[options.device].emulation:
        emulated = f"emulate:{KINDS[options.device].emulation}" + (
            f"?misbehave={options.misbehave}" if options.misbehave else "")
        os.environ[f"OPTISWAP_COM{EMULATED_PORT}"] = emulated
        port = str(EMULATED_PORT)
    frames: List[str] = []
    if options.trace:
        set_trace(frames.append)

    output, errors = _Output(sys.stdout), _Output(sys.stderr)
    all_succeeded = True

    def run(step: str, perform: Callable[[], StepResult]) -> bool:
        """Runs the step and prints it, with the frames it sent and received: a failed one on standard error,
        beside the frames that explain it. False when it could not be printed."""
        nonlocal all_succeeded
        started = time.monotonic()
        result = perform()
        ms = _milliseconds_since(started)
        all_succeeded = all_succeeded and result.ok
        taken = frames[:]
        del frames[:len(taken)]
        if options.json:
            return output.line(json_step(step, result, ms, taken if options.trace else None))
        stream = output if result.ok else errors
        return all(stream.line(line) for line in [f"{step}: {result.text}"] + ["  " + frame for frame in taken])

    session = Session(options.device, port, wait_ms, positions, settle_ms)
    connected = True

    def connect() -> StepResult:
        nonlocal connected
        result = session.connect()
        connected = result.ok
        return result

    printed = run("connect", connect)
    for kind, name, position in steps:
        if not printed:
            break
        printed = run(name, lambda: session.perform(kind, position))
    # After a failed connect there is nothing to disconnect, so no line says so.
    if connected:
        printed = run("disconnect", session.disconnect) and printed
    if options.trace:
        set_trace(None)
    return 0 if printed and all_succeeded else STEP_FAILED


def _print(text: str) -> int:
    """Help and the version go to standard output; 1 when they could not be written."""
    return 0 if _Output(sys.stdout).line(text) else STEP_FAILED


def list_the_ports() -> int:
    """Prints one line a port; 1 when they cannot be listed or printed."""
    lines = port_lines()
    if lines is None:
        _Output(sys.stderr).line("ports: failed")
        return STEP_FAILED
    output = _Output(sys.stdout)
    return 0 if all(output.line(line) for line in lines) else STEP_FAILED


if __name__ == "__main__":
    sys.exit(main())
