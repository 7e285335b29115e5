"""Text from files made safe to print: control characters shown as escapes.

A file name or a metadata value may hold terminal escape sequences
("\\x1b]0;title\\x07", "\\x1b[2J"), carriage returns that overwrite a line, or
line ends that fake further lines. Every human-readable line the command line
prints passes its data through ``printable``, as ``ls`` and ``git`` escape
names: C0 and C1 control characters and DEL become ``\\t``, ``\\n``, ``\\r`` or
``\\xNN``, and bytes that are not UTF-8 (kept as lone surrogates) become
``\\xNN`` as well. The escaping applies whether or not the stream is a
terminal, so that a log or ``less -R`` shows the same safe text; ``--json``
documents carry the data unchanged.
"""

from __future__ import annotations

import re

# C0 controls, DEL, C1 controls, and the surrogates that stand for bytes that are not UTF-8.
UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\udc80-\udcff]")
NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(match: re.Match[str]) -> str:
    character = match.group()
    if character in NAMED:
        return NAMED[character]
    code = ord(character)
    return f"\\x{code - 0xDC00 if code >= 0xDC80 else code:02x}"


def printable(text: str) -> str:
    """`text` with every control character (and byte that is not UTF-8) escaped."""
    return UNSAFE.sub(_escape, text)
