"""The instrument file: every changer of a microscope by its name, every lens by its label.

    with optiswap.Instrument("microscope.toml") as lab:
        lab["objectives"].set_position("40x")
        print(lab["objectives"].label)

The file's rules are the tool's (docs/instrument.md); a file that breaks one
raises InstrumentError with the file, the line and the reason, and nothing is
connected.
"""
from __future__ import annotations

import re
import tomllib
from typing import Dict, Iterator, List, Optional

from . import ChangerError, KindInfo, _Changer, _lib, changer_class, kinds


class InstrumentError(ValueError):
    """The instrument file breaks a rule: `path`, `line` and `reason` say where and which."""

    def __init__(self, path: str, line: int, reason: str) -> None:
        self.path, self.line, self.reason = path, line, reason
        super().__init__(f"{path}:{line}: {reason}" if line else f"{path}: {reason}")


_PLAIN_NAME = re.compile(r"[A-Za-z0-9_-]+")
_KEYS = "kind, port, positions, labels"


class _Lines:
    """Where things are in the file's text: tomllib keeps no positions, so a
    table's line is that of its header and a key's that of its first line after it."""

    def __init__(self, text: str) -> None:
        self._lines = text.splitlines()

    def _find(self, pattern: str, start: int = 0) -> Optional[int]:
        for number, line in enumerate(self._lines[start:], start + 1):
            if re.match(pattern, line):
                return number
        return None

    def table(self, name: str) -> int:
        quoted = re.escape(name)
        return self._find(rf'\s*\[\s*changers\s*\.\s*("{quoted}"|\'{quoted}\'|{quoted})\s*\]') or 1

    def key(self, name: Optional[str], key: str) -> int:
        start = self.table(name) if name is not None else 0
        return self._find(rf"\s*{re.escape(key)}\s*=", start if name is not None else 0) or max(start, 1)

    def key_in_changers(self, key: str) -> int:
        """The line of `key = ...` under a plain [changers] header."""
        start = self._find(r"\s*\[\s*changers\s*\]") or 0
        return self._find(rf"\s*{re.escape(key)}\s*=", start) or max(start, 1)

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
    """One changer of the file, as it names it: name, kind (its KindInfo), port, positions and labels."""

    def __init__(self, name: str, kind: KindInfo, port: str, positions: int, labels: List[str]) -> None:
        self.name, self.kind, self.port, self.positions, self.labels = name, kind, port, positions, labels

    def __repr__(self) -> str:
        return f"InstrumentChanger({self.name!r}, kind={self.kind.name!r}, port={self.port!r}, positions={self.positions})"


def read_instrument(path: str) -> List[InstrumentChanger]:
    """The changers the file at `path` names, in its order; InstrumentError when it breaks a rule."""
    try:
        with open(path, "rb") as file:
            raw = file.read()
    except OSError:
        raise InstrumentError(path, 0, "cannot be read") from None
    text = raw.decode("utf-8", errors="replace")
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
            raise fail(lines.key(None, key), f'unknown key "{key}" (changers)')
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
        where = f'changer "{name}"'
        line = lines.table(name)
        if not _PLAIN_NAME.fullmatch(name):
            raise fail(line, f"{where}: a name is letters, digits, '-' and '_'")
        if not isinstance(table, dict):
            raise fail(lines.key_in_changers(name), f"{where} must be a table")
        for key in table:
            if key not in ("kind", "port", "positions", "labels"):
                raise fail(lines.key(name, key), f'{where}: unknown key "{key}" ({_KEYS})')
        if "kind" not in table:
            raise fail(line, f"{where}: no kind ({_kind_names()})")
        kind = table["kind"]
        if not isinstance(kind, str):
            raise fail(lines.key(name, "kind"), f"{where}: kind must be a string")
        if kind not in by_kind:
            raise fail(lines.key(name, "kind"), f'{where}: unknown kind "{kind}" ({_kind_names()})')
        port = table.get("port", "")
        if not isinstance(port, str):
            raise fail(lines.key(name, "port"), f"{where}: port must be a string")
        if "port" in table:
            code = _lib.optiswap_check_port_no(port.encode())
            if code:
                raise fail(lines.key(name, "port"),
                           f'{where}: bad port "{port}": {_lib.optiswap_error_text(code).decode()}')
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
            if label in seen:
                raise fail(lines.occurrence(labels_line, label, 2), f'{where}: label "{label}" appears twice')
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
        found.append(InstrumentChanger(name, by_kind[kind], port, positions, list(labels)))
    return found


class Instrument:
    """Every changer of an instrument file, by its name: a context manager that
    connects them all on entering and disconnects them on leaving.

    instrument["objectives"] is that changer (a Nikon, a LinearTurret, ...),
    with the file's positions and labels: its set_position takes a label or a
    number, and its label is the current position's. Reading the file checks
    it whole; nothing is connected when it breaks a rule.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.changers: Dict[str, _Changer] = {}
        for named in read_instrument(path):
            self.changers[named.name] = changer_class(named.kind.name)(
                port=named.port or None, positions=named.positions, labels=named.labels)

    def __getitem__(self, name: str) -> _Changer:
        try:
            return self.changers[name]
        except KeyError:
            raise KeyError(f"{self.path} names no changer {name!r}: {', '.join(self.changers)}") from None

    def __iter__(self) -> Iterator[str]:
        return iter(self.changers)

    def __len__(self) -> int:
        return len(self.changers)

    def connect(self) -> None:
        """Connects every changer, in the file's order; when one fails, those before it are disconnected again."""
        connected: List[_Changer] = []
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

    def __enter__(self) -> "Instrument":
        self.connect()
        return self

    def __exit__(self, *exception: object) -> None:
        self.disconnect()
