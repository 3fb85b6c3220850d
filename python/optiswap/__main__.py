"""python -m optiswap: the tool optiswap, in Python.

Connects one lens changer, runs the operations named on the command line in
order, disconnects, and prints one line per step in the tool's words; or,
with `ports`, lists the serial ports. Exit status 0 when every step
succeeded, 1 when one failed, 2 for a usage error.
"""
import argparse
import os
import sys
from typing import Callable, List, NoReturn, Optional, Tuple

from . import ChangerError, DualTube, LinearTurret, Nikon, Simulation, library_version, list_ports, set_trace

PROGRAM = "python -m optiswap"
STEP_FAILED = 1
USAGE_ERROR = 2
DEFAULT_WAIT_MS = 5000
# The port number through which the emulated changer of --emulate is reached.
EMULATED_PORT = 1
DEVICES = {"simulation": Simulation, "dualtube": DualTube, "turret": LinearTurret, "nikon": Nikon}
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

FOOTER = f"""\
Operations, run in order after connecting:
  set N      move to position N
  get        print the position
  forward    step one position forward
  backward   step one position back; the nosepiece is sent its step-back
             command twice, so it moves two positions
  home       drive to the home position
  wait       wait until the changer has done every move sent to it

The nosepiece answers each move once it is done: 'set', 'forward' and
'backward' say ok only then (within --wait-ms), and say so when it refuses
one. The turret answers nothing: 'ok' means the command was sent, and 'get'
prints the last position sent. The simulation and the dual tube need no port.

Each step prints one line: 'connect: ok', 'set 2: ok', 'get: 3',
'connect: failed (COM3: held by another program)'.
Exit status: 0 when every step succeeded, 1 when one failed (the rest still
run), 2 for a usage error. Numbers are decimal.

Examples:
  {PROGRAM} --device nikon --port 3 get
  {PROGRAM} ports
  {PROGRAM} --device nikon --emulate --trace set 2 get forward get

A port that begins with a sign or a digit is a number: 3 is COM3, the port
that OPTISWAP_COM3 names when it is set (a device, emulate:nikon,
tcp://HOST:PORT or rfc2217://HOST:PORT). Other text names the port itself.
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


def parse_operations(words: List[str]) -> List[Tuple[str, str, int]]:
    """Each operation as (kind, name as printed, position for 'set')."""
    operations = []
    words = iter(words)
    for word in words:
        if word not in ("set", "get", "forward", "backward", "home", "wait"):
            raise UsageError(f"no operation '{word}'")
        if word != "set":
            operations.append((word, word, 0))
            continue
        text = next(words, None)
        if text is None:
            raise UsageError("'set' takes a position, as in 'set 2'")
        position = parse_decimal("set", text, True)
        operations.append((word, f"set {position}", position))
    return operations


def parse_port(text: str) -> str:
    """The port as the library takes it: a number stays the tool's decimal number, other text is a name."""
    if text.lstrip()[:1] in tuple("+-0123456789"):
        return str(parse_decimal("--port", text, False))
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=FOOTER,
                     description="Drives one lens changer: connects it, runs the operations in order, disconnects.")
    parser.add_argument("--version", action="store_true", help="print the library's version and exit")
    parser.add_argument("--device", choices=list(DEVICES), help="the kind of changer")
    parser.add_argument("--port", metavar="PORT", help="the changer's port: 3 for COM3, or the port's name")
    parser.add_argument("--wait-ms", metavar="MS", default=str(DEFAULT_WAIT_MS),
                        help=f"how long to wait for the nosepiece to finish a move, in ms (default {DEFAULT_WAIT_MS})")
    parser.add_argument("--trace", action="store_true",
                        help="print every frame sent and received under the step that made it, as text and hex")
    parser.add_argument("--emulate", action="store_true",
                        help="use an emulated changer of the kind, inside this process (not with --port)")
    parser.add_argument("--misbehave", choices=["silent", "late", "garbage"],
                        help="with --emulate: the emulated changer stays silent, answers late, or answers garbage")
    parser.add_argument("operations", nargs="*", metavar="OP",
                        help="operations, as below; or 'ports' alone: list the serial ports and the OPTISWAP_COM<n> "
                             "mappings, then stop")
    return parser


class _Output:
    """Standard output, line by line; once a write fails nothing more is written."""

    def __init__(self) -> None:
        self.broken = False

    def line(self, text: str) -> bool:
        """False when the line could not be written."""
        if self.broken:
            return False
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except OSError:
            self.broken = True
            # Nobody reads any more: what is still buffered goes nowhere, quietly, at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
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


def _reason(error: ChangerError) -> str:
    """What follows the step's name in the error's text: 'failed (...)' or 'refused by ...'."""
    return str(error).split(": ", 1)[1]


class Session:
    """One changer and what the tool says about its steps."""

    def __init__(self, device: str, port: Optional[str], wait_ms: int) -> None:
        self.device = device
        self.timeout = wait_ms / 1000
        self.changer = DEVICES[device](port=port)

    def connect(self) -> str:
        """'ok', or why the changer could not be connected."""
        return self._outcome(self.changer.connect)

    def perform(self, kind: str, position: int) -> str:
        """The outcome of one operation, as the tool prints it after the step's name."""
        changer, turret = self.changer, self.device == "turret"
        if kind == "set":
            return self._outcome(lambda: changer.set_position(position, timeout=self.timeout))
        if kind == "get":
            return self._outcome(self._get)
        if kind in ("forward", "backward"):
            move = changer.forward if kind == "forward" else changer.backward
            return self._outcome(lambda: move(timeout=self.timeout))
        if kind == "home":
            return self._outcome(changer.go_homing)
        outcome = self._outcome(lambda: changer.wait_for_move(timeout=self.timeout))
        if turret and outcome == "ok":
            return "ok (the turret answers nothing: its moves are sent, not confirmed)"
        return outcome

    def disconnect(self) -> None:
        """Closes the changer's port."""
        self.changer.disconnect()

    def _get(self) -> str:
        position = self.changer.get_position()
        if self.device == "turret":
            return f"{position} (the last position sent; the turret reports none)"
        # The simulation and the dual tube succeed without reporting a position.
        return "ok" if position is None else str(position)

    @staticmethod
    def _outcome(operation: Callable[[], Optional[str]]) -> str:
        try:
            said = operation()
        except ChangerError as error:
            return _reason(error)
        return said or "ok"


def main(arguments: Optional[List[str]] = None) -> int:
    """Runs the tool on `arguments` (the command line's when None) and gives its exit status."""
    try:
        options = _parser().parse_intermixed_args(arguments)
        if options.version:
            print(f"optiswap {library_version()}")
            return 0
        if options.operations[:1] == ["ports"]:
            if len(options.operations) > 1:
                raise UsageError(f"'ports' takes no operations, not '{options.operations[1]}'")
            return list_the_ports()
        if options.device is None:
            raise UsageError("--device is required")
        if not options.operations:
            raise UsageError("OP is required")
        operations = parse_operations(options.operations)
        port = None if options.port is None else parse_port(options.port)
        wait_ms = parse_decimal("--wait-ms", options.wait_ms, False)
        if options.emulate and port is not None:
            raise UsageError("--port excludes --emulate")
        if options.misbehave and not options.emulate:
            raise UsageError("--misbehave needs --emulate")
        if port is None and not options.emulate and options.device in ("turret", "nikon"):
            raise UsageError(f"the {options.device} needs --port N or --emulate")
    except UsageError as error:
        print(f"{PROGRAM}: {error}\nsee {PROGRAM} --help", file=sys.stderr)
        return USAGE_ERROR

    if options.emulate:
        emulated = f"emulate:{options.device}" + (f"?misbehave={options.misbehave}" if options.misbehave else "")
        os.environ[f"OPTISWAP_COM{EMULATED_PORT}"] = emulated
        port = str(EMULATED_PORT)
    frames: List[str] = []
    if options.trace:
        set_trace(lambda line: frames.append("  " + line))

    output = _Output()
    all_succeeded = True

    def report(step: str, outcome: str) -> bool:
        """Prints the step's line and, under it, the frames it sent and received."""
        nonlocal all_succeeded
        all_succeeded = all_succeeded and not outcome.startswith(("failed", "refused"))
        lines = [f"{step}: {outcome}"] + frames[:]
        del frames[:len(lines) - 1]
        return all(output.line(line) for line in lines)

    session = Session(options.device, port, wait_ms)
    printed = report("connect", session.connect())
    for kind, name, position in operations:
        if not printed:
            break
        printed = report(name, session.perform(kind, position))
    session.disconnect()
    printed = printed and output.line("disconnect: ok")
    if options.trace:
        set_trace(None)
    return 0 if printed and all_succeeded else STEP_FAILED


def list_the_ports() -> int:
    """Prints one line a port; 1 when they cannot be listed or printed."""
    lines = port_lines()
    output = _Output()
    if lines is None:
        output.line("ports: failed")
        return STEP_FAILED
    return 0 if all(output.line(line) for line in lines) else STEP_FAILED


if __name__ == "__main__":
    sys.exit(main())
