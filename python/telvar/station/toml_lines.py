"""Where each key of a TOML file is written: tomllib parses the values but keeps no line
numbers, and a plan's errors must name the line."""

from __future__ import annotations

import re
from typing import Dict, List, Optional, Tuple, Union

Key = Tuple[Union[str, int], ...]

_BARE = re.compile(r"[A-Za-z0-9_-]+")


def _split_key(text: str) -> Optional[List[str]]:
    """A dotted key ('a.b', '"a b".c') as its parts; None when it is not a key."""
    parts: List[str] = []
    i, n = 0, len(text)
    while True:
        while i < n and text[i] in " \t":
            i += 1
        if i < n and text[i] in "\"'":
            quote = text[i]
            end = text.find(quote, i + 1)
            if end < 0:
                return None
            parts.append(text[i + 1:end])
            i = end + 1
        else:
            match = _BARE.match(text, i)
            if not match:
                return None
            parts.append(match.group(0))
            i = match.end()
        while i < n and text[i] in " \t":
            i += 1
        if i == n:
            return parts
        if text[i] != ".":
            return None
        i += 1


def _strip_strings(line: str, state: List[str]) -> str:
    """The line without string contents and comments; state[0] holds an open multi-line
    string's delimiter across lines."""
    out: List[str] = []
    i, n = 0, len(line)
    while i < n:
        if state[0]:
            end = line.find(state[0], i)
            if end < 0:
                return "".join(out)
            i = end + 3
            state[0] = ""
            out.append('""')
            continue
        c = line[i]
        if c == "#":
            break
        if line.startswith('"""', i) or line.startswith("'''", i):
            state[0] = line[i:i + 3]
            i += 3
            continue
        if c in "\"'":
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if c == '"' and line[j] == "\\" else 1
            out.append('""')
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def key_lines(text: str) -> Dict[Key, int]:
    """Every table and key of the document by its path, e.g. ("limit", 2, "max"), with
    the 1-based line it is written on. Arrays of tables count from 0 as tomllib's
    lists do; a key inside an inline table or a multi-line array gets its parent's line."""
    lines: Dict[Key, int] = {}
    table: Key = ()
    counters: Dict[Key, int] = {}
    state = [""]
    depth = 0  # brackets open in a multi-line value
    for number, raw in enumerate(text.splitlines(), 1):
        in_string = bool(state[0])
        line = _strip_strings(raw, state).strip()
        if in_string or not line:
            continue
        if depth > 0:
            depth += line.count("[") + line.count("{") - line.count("]") - line.count("}")
            continue
        if line.startswith("[["):
            parts = _split_key(line[2:line.rfind("]]")])
            if parts is not None:
                base: Key = tuple(parts)
                index = counters.get(base, -1) + 1
                counters[base] = index
                table = base + (index,)
                lines.setdefault(base, number)
                lines[table] = number
            continue
        if line.startswith("["):
            parts = _split_key(line[1:line.rfind("]")])
            if parts is not None:
                table = tuple(parts)
                lines[table] = number
            continue
        eq = line.find("=")
        if eq < 0:
            continue
        parts = _split_key(line[:eq])
        if parts is None:
            continue
        path = table
        for part in parts:
            path = path + (part,)
            lines.setdefault(path, number)
        value = line[eq + 1:]
        depth = value.count("[") + value.count("{") - value.count("]") - value.count("}")
    return lines


def line_of(lines: Dict[Key, int], path: Key) -> int:
    """The line of path, or of its nearest ancestor that is written down (0: none)."""
    while path:
        if path in lines:
            return lines[path]
        path = path[:-1]
    return 0
