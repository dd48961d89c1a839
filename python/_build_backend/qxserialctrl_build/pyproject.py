"""Reading pyproject.toml with the standard library alone.

Python 3.11 has tomllib; older interpreters, which the package supports for
building too, get a reader of the TOML subset that a pyproject.toml uses:
tables and dotted tables, bare and quoted keys, basic and literal strings,
integers, booleans, arrays (over several lines too) and inline tables. What
it does not know it refuses with ValueError rather than guessing.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Tuple

try:  # Python 3.11 and later
    import tomllib as _tomllib
except ImportError:  # pragma: no cover - exercised on older interpreters
    _tomllib = None


def load(path: str) -> Dict[str, Any]:
    with open(path, "rb") as f:
        data = f.read()
    if _tomllib is not None:
        return _tomllib.loads(data.decode("utf-8"))
    return loads(data.decode("utf-8"))


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


class _Reader:
    def __init__(self, text: str) -> None:
        self.text = text
        self.pos = 0

    def fail(self, what: str) -> ValueError:
        line = self.text.count("\n", 0, self.pos) + 1
        return ValueError(f"pyproject.toml line {line}: {what}")

    def peek(self) -> str:
        return self.text[self.pos : self.pos + 1]

    def skip_blanks(self) -> None:
        while self.peek() in (" ", "\t"):
            self.pos += 1

    def skip_blanks_comments_newlines(self) -> None:
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == "#":
                end = self.text.find("\n", self.pos)
                self.pos = len(self.text) if end < 0 else end
            elif c in ("\n", "\r"):
                self.pos += 1
            else:
                return

    def end_of_line(self) -> None:
        self.skip_blanks()
        if self.peek() == "#":
            end = self.text.find("\n", self.pos)
            self.pos = len(self.text) if end < 0 else end
        if self.peek() == "\r":
            self.pos += 1
        if self.peek() not in ("\n", ""):
            raise self.fail("unexpected text after a value")

    def key(self) -> List[str]:
        parts = []
        while True:
            self.skip_blanks()
            c = self.peek()
            if c == '"':
                parts.append(self.basic_string())
            elif c == "'":
                parts.append(self.literal_string())
            else:
                m = _BARE_KEY.match(self.text, self.pos)
                if not m:
                    raise self.fail("a key was expected")
                parts.append(m.group(0))
                self.pos = m.end()
            self.skip_blanks()
            if self.peek() != ".":
                return parts
            self.pos += 1

    def basic_string(self) -> str:
        if self.text.startswith('"""', self.pos):
            raise self.fail("multi-line strings are not read here")
        self.pos += 1
        out = []
        while True:
            c = self.peek()
            if c == "" or c == "\n":
                raise self.fail("unterminated string")
            self.pos += 1
            if c == '"':
                return "".join(out)
            if c != "\\":
                out.append(c)
                continue
            e = self.peek()
            self.pos += 1
            if e in _ESCAPES:
                out.append(_ESCAPES[e])
            elif e in ("u", "U"):
                n = 4 if e == "u" else 8
                digits = self.text[self.pos : self.pos + n]
                if not re.fullmatch(r"[0-9A-Fa-f]{%d}" % n, digits):
                    raise self.fail("bad unicode escape")
                out.append(chr(int(digits, 16)))
                self.pos += n
            else:
                raise self.fail(f"unknown escape \\{e}")

    def literal_string(self) -> str:
        if self.text.startswith("'''", self.pos):
            raise self.fail("multi-line strings are not read here")
        end = self.text.find("'", self.pos + 1)
        newline = self.text.find("\n", self.pos + 1)
        if end < 0 or 0 <= newline < end:
            raise self.fail("unterminated string")
        value = self.text[self.pos + 1 : end]
        self.pos = end + 1
        return value

    def value(self) -> Any:
        self.skip_blanks()
        c = self.peek()
        if c == '"':
            return self.basic_string()
        if c == "'":
            return self.literal_string()
        if c == "[":
            return self.array()
        if c == "{":
            return self.inline_table()
        m = re.compile(r"true|false|[+-]?(?:0|[1-9](?:_?[0-9])*)(?![0-9.eE_:-])").match(self.text, self.pos)
        if not m:
            raise self.fail("a value this reader does not know")
        self.pos = m.end()
        word = m.group(0)
        if word in ("true", "false"):
            return word == "true"
        return int(word.replace("_", ""))

    def array(self) -> List[Any]:
        self.pos += 1
        items = []
        while True:
            self.skip_blanks_comments_newlines()
            if self.peek() == "]":
                self.pos += 1
                return items
            items.append(self.value())
            self.skip_blanks_comments_newlines()
            if self.peek() == ",":
                self.pos += 1
            elif self.peek() != "]":
                raise self.fail("',' or ']' was expected in an array")

    def inline_table(self) -> Dict[str, Any]:
        self.pos += 1
        table: Dict[str, Any] = {}
        self.skip_blanks()
        if self.peek() == "}":
            self.pos += 1
            return table
        while True:
            path = self.key()
            if self.peek() != "=":
                raise self.fail("'=' was expected")
            self.pos += 1
            _put(table, path, self.value(), self)
            self.skip_blanks()
            c = self.peek()
            self.pos += 1
            if c == "}":
                return table
            if c != ",":
                raise self.fail("',' or '}' was expected in an inline table")


def _put(table: Dict[str, Any], path: List[str], value: Any, reader: _Reader) -> None:
    for part in path[:-1]:
        table = table.setdefault(part, {})
        if not isinstance(table, dict):
            raise reader.fail(f"{part} is not a table")
    if path[-1] in table:
        raise reader.fail(f"{'.'.join(path)} is defined twice")
    table[path[-1]] = value


def loads(text: str) -> Dict[str, Any]:
    """Parse the TOML subset described above."""
    reader = _Reader(text)
    root: Dict[str, Any] = {}
    current = root
    seen_tables: List[Tuple[str, ...]] = []
    while True:
        reader.skip_blanks_comments_newlines()
        if reader.peek() == "":
            return root
        if reader.peek() == "[":
            if reader.text.startswith("[[", reader.pos):
                raise reader.fail("arrays of tables are not read here")
            reader.pos += 1
            path = reader.key()
            if reader.peek() != "]":
                raise reader.fail("']' was expected")
            reader.pos += 1
            reader.end_of_line()
            if tuple(path) in seen_tables:
                raise reader.fail(f"table [{'.'.join(path)}] is defined twice")
            seen_tables.append(tuple(path))
            current = root
            for part in path:
                current = current.setdefault(part, {})
                if not isinstance(current, dict):
                    raise reader.fail(f"{part} is not a table")
            continue
        path = reader.key()
        if reader.peek() != "=":
            raise reader.fail("'=' was expected")
        reader.pos += 1
        _put(current, path, reader.value(), reader)
        reader.end_of_line()
