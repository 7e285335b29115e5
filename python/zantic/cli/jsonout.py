"""The ``--json`` document, written piece by piece.

A document may list every block of a file of a million blocks: held whole
as Python objects it would take hundreds of MB. A list that long is given as
``Rows``, which makes its items only as they are written, so a document
costs the memory of one item at a time whatever its length. ``write`` writes
exactly the bytes ``json.dump(document, stream, indent=2)`` would write for
the document with every ``Rows`` made into a list.
"""

from __future__ import annotations

import json

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, TextIO

INDENT = "  "
# What json.dumps(value, indent=2) uses, made once: a value at a time adds up.
ENCODER = json.JSONEncoder(indent=len(INDENT))
# Characters gathered before each write to the stream.
WRITE_SIZE = 1 << 16


class Rows:
    """A JSON list whose items `make` gives, made afresh each time the list is written."""

    __slots__ = ("make",)

    def __init__(self, make: Callable[[], Iterable[Any]]) -> None:
        self.make = make

    def __repr__(self) -> str:
        return f"Rows({self.make!r})"


# What may hold a Rows.
CONTAINERS = (Rows, dict, list, tuple)


def write(document: Any, stream: TextIO) -> None:
    """Writes `document` to `stream` as ``json.dump(..., indent=2)`` does, each ``Rows`` item by item."""
    gathered: list[str] = []
    size = 0
    for piece in pieces(document, 0):
        gathered.append(piece)
        size += len(piece)
        if size >= WRITE_SIZE:
            stream.write("".join(gathered))
            gathered.clear()
            size = 0
    stream.write("".join(gathered))


def pieces(value: Any, level: int) -> Iterator[str]:
    """The text of `value` at indentation `level`, in pieces."""
    if isinstance(value, Rows):
        yield from _sequence("[", "]", (pieces(item, level + 1) for item in value.make()), level)
    elif isinstance(value, dict) and holds_rows(value):
        members = ((_key(key), pieces(item, level + 1)) for key, item in value.items())
        yield from _sequence("{", "}", (_member(key, text) for key, text in members), level)
    elif isinstance(value, (list, tuple)) and holds_rows(value):
        yield from _sequence("[", "]", (pieces(item, level + 1) for item in value), level)
    else:
        # json indents a nested value by the depth it sits at; strings in it hold no raw line feed.
        yield ENCODER.encode(value).replace("\n", "\n" + INDENT * level)


def holds_rows(value: Any) -> bool:
    """True when `value` is or holds a ``Rows`` (only those are written piece by piece)."""
    if isinstance(value, Rows):
        return True
    if isinstance(value, dict):
        value = value.values()
    elif not isinstance(value, (list, tuple)):
        return False
    return any(isinstance(item, CONTAINERS) and holds_rows(item) for item in value)


def _key(key: Any) -> str:
    if not isinstance(key, str):
        raise TypeError(f"keys must be str, not {type(key).__name__}")
    return json.dumps(key)


def _member(key: str, text: Iterator[str]) -> Iterator[str]:
    yield key + ": "
    yield from text


def _sequence(opening: str, closing: str, items: Iterable[Iterator[str]], level: int) -> Iterator[str]:
    """An opening bracket, the items one a line, one level in, and the closing bracket; "[]" or "{}" when empty."""
    inner = "\n" + INDENT * (level + 1)
    empty = True
    for item in items:
        yield (opening if empty else ",") + inner
        yield from item
        empty = False
    yield opening + closing if empty else "\n" + INDENT * level + closing
