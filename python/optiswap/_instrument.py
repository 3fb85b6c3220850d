"""The instrument file: every changer of a microscope by its name, every lens by its label.

    with optiswap.Instrument("microscope.toml") as lab:
        lab.move(objectives="40x", filters="GFP")   # both at once, each settled
        print(lab["objectives"].label)

The file's rules are the tool's (docs/instrument.md); a file that breaks one
raises InstrumentError with the file, the line and the reason, and nothing is
connected.
"""
from __future__ import annotations

import asyncio
import functools
import json
import os
import re
import stat
import threading
import tomllib
from typing import Dict, Iterator, List, Mapping, Optional, Tuple

from . import _MOVE_TIMEOUT, Changer, ChangerError, KindInfo, Target, _lib, _milliseconds, changer_class, kinds


class InstrumentError(ValueError):
    """The instrument file breaks a rule: `path`, `line` and `reason` say where and which."""

    def __init__(self, path: str, line: int, reason: str) -> None:
        self.path, self.line, self.reason = path, line, reason
        super().__init__(f"{path}:{line}: {reason}" if line else f"{path}: {reason}")


_PLAIN_NAME = re.compile(r"[A-Za-z0-9_-]+")
_KEYS = "kind, port, positions, labels, settle-ms, answer-ms"
# What no instrument file comes near: a larger, deeper or denser file is
# refused before a parser, which recurses for each level (and, the tool's,
# takes time for each value by the length of its line), sees it.
_LARGEST_FILE = 1 << 20
_DEEPEST_NESTING = 8
_MOST_VALUES_ON_A_LINE = 256
# C0, DEL and C1: what a terminal may take as a command.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
_CONTROL_BUT_TAB = re.compile(r"[\x00-\x08\x0a-\x1f\x7f-\x9f]")


def _quoted(text: str) -> str:
    """`text` in quotes, safe to print: a quote, a backslash and a control
    character written as TOML writes them (\\u001B)."""
    text = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + _CONTROL.sub(lambda found: f"\\u{ord(found.group()):04X}", text) + '"'


# The structure scan's steps: a run of text that changes nothing, and the end of
# each kind of string from its opening quotes (an escape, a quote among them,
# is skipped; a one-line string ends at its line's end, where the parser stops).
_PLAIN_RUN = re.compile(r"[^#\"'\[\]{}.=,\n]*")
_STRING_END = {
    '"': re.compile(r'(?:[^"\\\n]+|\\[\s\S]?)*(?:"|\n|$)'),
    "'": re.compile(r"[^'\n]*(?:'|\n|$)"),
    '"""': re.compile(r'(?:[^"\\]+|\\[\s\S]?|"(?!""))*(?:"{3,}|$)'),
    "'''": re.compile(r"(?:[^']+|'(?!''))*(?:'{3,}|$)"),
}


def _structure_fault(text: str) -> Optional[Tuple[int, str]]:
    """Where and why the text is more than a parser can take in bounded stack
    and time, outside strings and comments, else None: the brackets and braces
    open plus the dots of the key (or number) being read deeper than
    _DEEPEST_NESTING, or more values (commas) on a line than _MOST_VALUES_ON_A_LINE."""
    opened = dots = commas = at = 0
    while True:
        at = _PLAIN_RUN.match(text, at).end()
        if at == len(text):
            return None
        c = text[at]
        if c == "#":
            newline = text.find("\n", at)
            if newline < 0:
                return None
            at, dots, commas = newline + 1, 0, 0
            continue
        if c in "\"'":
            quotes = c * 3 if text.startswith(c * 3, at) else c
            at = _STRING_END[quotes].match(text, at + len(quotes)).end()
            continue
        if c in "[{":
            opened, dots = opened + 1, 0
        elif c in "]}":
            opened, dots = max(opened - 1, 0), 0
        elif c == ".":
            dots += 1
        else:
            dots = 0
            commas = commas + 1 if c == "," else 0 if c == "\n" else commas
        if opened + dots > _DEEPEST_NESTING:
            return at, f"nested deeper than {_DEEPEST_NESTING} levels of arrays, tables and dotted keys"
        if commas > _MOST_VALUES_ON_A_LINE:
            return at, f"more than {_MOST_VALUES_ON_A_LINE} values on one line (an array may take many lines)"
        at += 1


class _Lines:
    """Where things are in the file's text: tomllib keeps no positions, so a
    table's line is that of its header and a key's that of its first line in
    that table. The text is looked through once, whatever its size."""

    _KEY = r"\"(?:[^\"\\]|\\.)*\"|'[^']*'|[A-Za-z0-9_-]+"
    _HEADER = re.compile(rf"\s*\[\s*((?:(?:{_KEY})\s*\.\s*)*(?:{_KEY}))\s*\]")
    _ASSIGNMENT = re.compile(rf"\s*({_KEY})\s*=")
    _PART = re.compile(rf"{_KEY}")

    def __init__(self, text: str) -> None:
        self._lines = text.splitlines()
        self._tables: Dict[Tuple[str, ...], int] = {}
        self._keys: Dict[Tuple[Tuple[str, ...], str], int] = {}
        table: Tuple[str, ...] = ()
        for number, line in enumerate(self._lines, 1):
            header = self._HEADER.match(line)
            if header:
                table = tuple(self._unquoted(part) for part in self._PART.findall(header.group(1)))
                self._tables.setdefault(table, number)
                continue
            assignment = self._ASSIGNMENT.match(line)
            if assignment:
                self._keys.setdefault((table, self._unquoted(assignment.group(1))), number)

    @staticmethod
    def _unquoted(key: str) -> str:
        if key.startswith('"'):
            try:
                return json.loads(key)
            except ValueError:
                return key[1:-1]
        return key[1:-1] if key.startswith("'") else key

    def table(self, name: str) -> int:
        return self._tables.get(("changers", name)) or self.key_in_changers(name)

    def key(self, name: Optional[str], key: str) -> int:
        if name is None:
            return self._keys.get(((), key)) or self._tables.get((key,), 1)
        return self._keys.get((("changers", name), key), self.table(name))

    def key_in_changers(self, key: str) -> int:
        """The line of `key = ...` under a plain [changers] header."""
        return self._keys.get((("changers",), key), self._tables.get(("changers",), 1))

    def occurrence(self, line: int, text: str, count: int) -> int:
        """The line of the count-th "text" from `line` on (a label in a long array)."""
        quoted = re.compile(re.escape(f'"{text}"') + "|" + re.escape(f"'{text}'"))
        for number, content in enumerate(self._lines[line - 1:], line):
            count -= len(quoted.findall(content))
            if count <= 0:
                return number
        return line


def _kind_names() -> str:
    return ", ".join(info.name for info in kinds())


class InstrumentChanger:
    """One changer of the file, as it names it: name, kind (its KindInfo), port, positions, labels and
    settle_ms and answer_ms (None: the kind's)."""

    def __init__(self, name: str, kind: KindInfo, port: str, positions: int, labels: List[str],
                 settle_ms: Optional[int] = None, answer_ms: Optional[int] = None) -> None:
        self.name, self.kind, self.port, self.positions, self.labels = name, kind, port, positions, labels
        self.settle_ms = settle_ms
        self.answer_ms = answer_ms

    def __repr__(self) -> str:
        return f"InstrumentChanger({self.name!r}, kind={self.kind.name!r}, port={self.port!r}, positions={self.positions})"


def _file_bytes(path: str) -> bytes:
    """The bytes of a regular file of at most _LARGEST_FILE bytes. A pipe or a
    device is refused before anything is read from it, and opening one does
    not wait for a writer."""
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            raise InstrumentError(path, 0, "is a folder, not a file")
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except OSError:
        raise InstrumentError(path, 0, "cannot be read") from None
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            raise InstrumentError(path, 0, "is a folder, not a file")
        if not stat.S_ISREG(status.st_mode):
            raise InstrumentError(path, 0, "is not a file (a device or a pipe)")
        # Read to the end, as the file may have grown since, but never beyond the limit.
        raw = b"" if status.st_size > _LARGEST_FILE else file.read(_LARGEST_FILE + 1)
    if status.st_size > _LARGEST_FILE or len(raw) > _LARGEST_FILE:
        raise InstrumentError(path, 0, "is larger than 1 MiB, more than an instrument file needs")
    return raw


def read_instrument(path: str) -> List[InstrumentChanger]:
    """The changers the file at `path` names, in its order; InstrumentError when it breaks a rule."""
    raw = _file_bytes(path)
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InstrumentError(path, raw.count(b"\n", 0, error.start) + 1, "not UTF-8 text") from None
    fault = _structure_fault(text)
    if fault is not None:
        raise InstrumentError(path, text.count("\n", 0, fault[0]) + 1, fault[1])
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        found = re.search(r"\(at line (\d+), column \d+\)", str(error))
        reason = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(error)) or "not TOML"
        raise InstrumentError(path, int(found.group(1)) if found else 1, reason) from None
    lines = _Lines(text)

    def fail(line: int, reason: str) -> InstrumentError:
        return InstrumentError(path, line, reason)

    for key in data:
        if key != "changers":
            raise fail(lines.key(None, key), f"unknown key {_quoted(key)} (changers)")
    if "changers" not in data:
        raise fail(1, "the file names no changer: one [changers.NAME] table each")
    changers = data["changers"]
    if not isinstance(changers, dict):
        raise fail(lines.key(None, "changers"), "changers must be a table")
    if not changers:
        raise fail(lines.key(None, "changers"), "the file names no changer: one [changers.NAME] table each")
    found: List[InstrumentChanger] = []
    by_kind = {info.name: info for info in kinds()}
    for name, table in changers.items():
        where = f"changer {_quoted(name)}"
        line = lines.table(name)
        if not _PLAIN_NAME.fullmatch(name):
            raise fail(line, f"{where}: a name is letters, digits, '-' and '_'")
        if not isinstance(table, dict):
            raise fail(lines.key_in_changers(name), f"{where} must be a table")
        for key in table:
            if key not in ("kind", "port", "positions", "labels", "settle-ms", "answer-ms"):
                raise fail(lines.key(name, key), f"{where}: unknown key {_quoted(key)} ({_KEYS})")
        if "kind" not in table:
            raise fail(line, f"{where}: no kind ({_kind_names()})")
        kind = table["kind"]
        if not isinstance(kind, str):
            raise fail(lines.key(name, "kind"), f"{where}: kind must be a string")
        if kind not in by_kind:
            raise fail(lines.key(name, "kind"), f"{where}: unknown kind {_quoted(kind)} ({_kind_names()})")
        port = table.get("port", "")
        if not isinstance(port, str):
            raise fail(lines.key(name, "port"), f"{where}: port must be a string")
        if _CONTROL_BUT_TAB.search(port):
            raise fail(lines.key(name, "port"), f"{where}: port {_quoted(port)} holds a control character")
        if "port" in table:
            code = _lib.optiswap_check_port_no(port.encode())
            if code:
                raise fail(lines.key(name, "port"),
                           f"{where}: bad port {_quoted(port)}: {_lib.optiswap_error_text(code).decode()}")
        labels = table.get("labels", [])
        labels_line = lines.key(name, "labels")
        if not isinstance(labels, list):
            raise fail(labels_line, f"{where}: labels must be an array of strings")
        seen = set()
        for label in labels:
            if not isinstance(label, str):
                raise fail(labels_line, f"{where}: a label must be a string")
            if not label:
                raise fail(labels_line, f"{where}: a label is empty")
            if _CONTROL_BUT_TAB.search(label):
                raise fail(lines.occurrence(labels_line, label, 1),
                           f"{where}: label {_quoted(label)} holds a control character")
            if label in seen:
                raise fail(lines.occurrence(labels_line, label, 2), f"{where}: label {_quoted(label)} appears twice")
            seen.add(label)
        if "positions" in table:
            positions = table["positions"]
            if isinstance(positions, bool) or not isinstance(positions, int):
                raise fail(lines.key(name, "positions"), f"{where}: positions must be an integer")
            if not 1 <= positions <= 9999:
                raise fail(lines.key(name, "positions"), f"{where}: positions must be 1 to 9999, not {positions}")
        else:
            positions = len(labels) or by_kind[kind].positions
        if len(labels) > positions:
            raise fail(labels_line, f"{where}: {len(labels)} labels for {positions} positions")
        times = {}
        for key, check in (("settle-ms", _lib.optiswap_check_settle_ms), ("answer-ms", _lib.optiswap_check_answer_ms)):
            milliseconds = table.get(key)
            if milliseconds is not None:
                if isinstance(milliseconds, bool) or not isinstance(milliseconds, int):
                    raise fail(lines.key(name, key), f"{where}: {key} must be an integer")
                # The check takes 64 bits, as TOML's integers are; ctypes would cut a larger one short.
                wrong = check(by_kind[kind].kind, max(-2**63, min(milliseconds, 2**63 - 1)))
                if wrong:
                    raise fail(lines.key(name, key), f"{where}: {key} {wrong.decode()}")
            times[key] = milliseconds
        found.append(InstrumentChanger(name, by_kind[kind], port, positions, list(labels), times["settle-ms"],
                                       times["answer-ms"]))
    return found


class Instrument:
    """Every changer of an instrument file, by its name: a context manager that
    connects them all on entering and disconnects them on leaving.

    instrument["objectives"] is that changer (a Nikon, a LinearTurret, ...),
    with the file's name, positions and labels: its move takes a label or its
    own number, and its label is the current position's. move(objectives="40x",
    filters="GFP") moves several at once. Reading the file checks it whole;
    nothing is connected when it breaks a rule.

    With emulate, every changer of a kind that has an emulation is an emulated
    one inside this process, with the file's positions, as the tool's
    --emulate makes them; auto_reconnect is every changer's (see Changer).
    """

    def __init__(self, path: str, *, emulate: bool = False, auto_reconnect: bool = False) -> None:
        self.path = path
        self.changers: Dict[str, Changer] = {}
        for named in read_instrument(path):
            port = named.port or None
            if emulate and named.kind.emulation:
                port = f"emulate:{named.kind.emulation}?positions={named.positions}"
            self.changers[named.name] = changer_class(named.kind.name)(
                port=port, positions=named.positions, labels=named.labels, name=named.name,
                auto_reconnect=auto_reconnect, settle_ms=named.settle_ms, answer_ms=named.answer_ms)

    def __getitem__(self, name: str) -> Changer:
        try:
            return self.changers[name]
        except KeyError:
            raise KeyError(f"{self.path} names no changer {name!r}: {', '.join(self.changers)}") from None

    def __iter__(self) -> Iterator[str]:
        return iter(self.changers)

    def __len__(self) -> int:
        return len(self.changers)

    def __repr__(self) -> str:
        """The file and every changer as last known, e.g. "<Instrument 'microscope.toml': <Nikon 'objectives' ...>>"."""
        return f"<Instrument {self.path!r}: {', '.join(map(repr, self.changers.values()))}>"

    def connect(self) -> None:
        """Connects every changer, in the file's order; when one fails, those before it are disconnected again."""
        connected: List[Changer] = []
        try:
            for changer in self.changers.values():
                changer.connect()
                connected.append(changer)
        except ChangerError:
            for changer in connected:
                changer.disconnect()
            raise

    def disconnect(self) -> None:
        """Disconnects every changer of the instrument."""
        for changer in self.changers.values():
            changer.disconnect()

    def reconnect(self) -> None:
        """Opens again, by its name, the port of every changer that has one and is not connected (its line
        was lost: HangUpError); the others stay as they are."""
        for changer in self.changers.values():
            if changer.kind_info.has_port and not changer.connected:
                changer.reconnect()

    def move(self, targets: Optional[Mapping[str, Target]] = None, /, *, timeout: float = _MOVE_TIMEOUT,
             **named: Target) -> None:
        """Moves changers by name, all at once, and returns when every one is done (as Changer.move):
        move(objectives="40x", filters="GFP"), or move({"filter-wheel": "GFP"}) for a name that is no
        Python word. Every target is checked before anything is sent (KeyError for no such changer,
        ValueError for no such position). When moves fail, each is waited for to its end, and the first
        failure, in the order given, is raised.
        """
        wanted = {**(targets or {}), **named}
        moves = [(self[name], target) for name, target in wanted.items()]
        for changer, target in moves:
            changer._number(target)
        _milliseconds(timeout)
        failures: List[Optional[ChangerError]] = [None] * len(moves)

        def move(at: int) -> None:
            changer, target = moves[at]
            try:
                changer.move(target, timeout=timeout)
            except ChangerError as error:
                failures[at] = error

        # Each wait holds its changer only: the waits run side by side, one a thread.
        threads = [threading.Thread(target=move, args=(at,), name=f"optiswap move {changer.name}")
                   for at, (changer, _) in enumerate(moves[1:], 1)]
        for thread in threads:
            thread.start()
        try:
            if moves:
                move(0)
        finally:
            for thread in threads:
                thread.join()
        for failure in failures:
            if failure is not None:
                raise failure

    async def move_async(self, targets: Optional[Mapping[str, Target]] = None, /, *,
                         timeout: float = _MOVE_TIMEOUT, **named: Target) -> None:
        """move() for asyncio: the moves and their waits run in threads, off the event loop."""
        wanted = {**(targets or {}), **named}
        for name, target in wanted.items():
            self[name]._number(target)
        _milliseconds(timeout)
        await asyncio.get_running_loop().run_in_executor(None, functools.partial(self.move, wanted, timeout=timeout))

    def __enter__(self) -> "Instrument":
        self.connect()
        return self

    def __exit__(self, *exception: object) -> None:
        self.disconnect()
