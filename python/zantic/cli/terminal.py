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

# Each unsafe character's escape: C0 controls, DEL, C1 controls, and the
# surrogates that stand for bytes that are not UTF-8. A table for
# str.translate rather than a regular expression: importing re (with enum and
# functools) would cost every command's start more than the command's work.
NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
ESCAPES = {
    **{code: f"\\x{code:02x}" for code in (*range(0x00, 0x20), *range(0x7F, 0xA0))},
    **{code: f"\\x{code - 0xDC00:02x}" for code in range(0xDC80, 0xDD00)},
    **{ord(character): escape for character, escape in NAMED.items()},
}


def printable(text: str) -> str:
    """`text` with every control character (and byte that is not UTF-8) escaped."""
    return text.translate(ESCAPES)
