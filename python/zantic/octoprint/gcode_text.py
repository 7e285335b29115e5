"""The G-code of a binary file as the text stream a print job reads line by line.

OctoPrint prints a file by opening it as UTF-8 text and calling
``readline()`` until the end, counting the bytes it has read for the
progress. ``open_gcode_text`` gives it the same kind of stream over a binary
file's decoded G-code: a raw stream that hands out the bytes of one line
after another from ``BinaryFile.lines()`` (one block decoded at a time and
about ``REFILL_BYTES`` of lines held, so memory stays flat whatever the
file's size), buffered and decoded exactly as OctoPrint decodes a file on
disk. The bytes are those of the file's ASCII
form's G-code: the lines come back byte for byte and each ends with a line
feed.

Nothing here imports OctoPrint.
"""

from __future__ import annotations

import io
from collections.abc import Iterator

from .._sources import encode_text
from ..reader import BinaryFile
from ..reader import open as open_binary
from ..verify import verify

__all__ = ["GcodeBytes", "gcode_size", "open_gcode_text"]

# About how many bytes of lines are joined at a time: a line at a time would
# cost a call through the buffered reader per line.
REFILL_BYTES = 64 * 1024


class GcodeBytes(io.RawIOBase):
    """The decoded G-code of a binary file as a readable, non-seekable byte stream."""

    def __init__(self, path: str) -> None:
        super().__init__()
        self._binary: BinaryFile | None = open_binary(path)
        self._lines: Iterator[str] = self._binary.lines()
        self._pending = memoryview(b"")

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: bytearray | memoryview) -> int:  # type: ignore[override]
        if not self._pending and not self._refill():
            return 0
        count = min(len(buffer), len(self._pending))
        buffer[:count] = self._pending[:count]
        self._pending = self._pending[count:]
        return count

    def skip(self, count: int) -> int:
        """Drops the next `count` bytes (fewer at the end); returns how many were dropped."""
        dropped = 0
        while dropped < count and (self._pending or self._refill()):
            step = min(count - dropped, len(self._pending))
            self._pending = self._pending[step:]
            dropped += step
        return dropped

    def _refill(self) -> bool:
        """Takes the next lines, ``REFILL_BYTES`` or a little more of them; False at the end."""
        batch: list[str] = []
        size = 0
        for line in self._lines:
            batch.append(line)
            size += len(line) + 1
            if size >= REFILL_BYTES:
                break
        if not batch:
            return False
        batch.append("")
        self._pending = memoryview(encode_text("\n".join(batch)))
        return True

    def close(self) -> None:
        if self._binary is not None:
            self._binary.close()
            self._binary = None
        super().close()


def open_gcode_text(path: str, offset: int = 0) -> tuple[io.TextIOWrapper, int]:
    """The G-code of the binary file at `path` as text from byte `offset` on, and the offset reached.

    Decoded as OctoPrint decodes a G-code file (UTF-8, a byte order mark
    dropped, bad bytes replaced, line ends kept as they are).
    """
    raw = GcodeBytes(path)
    try:
        reached = raw.skip(offset) if offset > 0 else 0
        text = io.TextIOWrapper(io.BufferedReader(raw), encoding="utf-8-sig", errors="replace", newline="")
    except BaseException:
        raw.close()
        raise
    return text, reached


def gcode_size(path: str) -> int:
    """Bytes of the decoded G-code of the binary file at `path`, which is verified completely on the way."""
    return verify(path).gcode_bytes
