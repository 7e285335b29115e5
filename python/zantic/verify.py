"""Complete verification of a binary G-code file.

Checks, in file order, everything a reader relies on: the file header, every
block header, the order of the blocks, that the last block ends exactly at
the end of the file, every checksum, and that every payload decodes (metadata
as key=value text, G-code through its compression and MeatPack, thumbnails
against their parameters). The first fault raises FormatError with the index
of the block and its byte offset. A format version above the known one is a
fault too, reported after the blocks have been checked as that version, so
the message can also say whether they read correctly.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import IO

import _zantic

from . import _blocks
from ._sources import InputStream, PathLike
from .errors import CancelledError

__all__ = ["Verification", "verify"]

EBlockType = _zantic.EBlockType

ProgressCallback = Callable[[int, int], object]


@dataclass(frozen=True)
class Verification:
    """What a successful verification looked at."""

    filename: str | None
    size: int
    version: int
    checksum: _zantic.ChecksumType
    blocks: int
    gcode_bytes: int


def verify(
    source: PathLike | IO[bytes], *, filename: str | None = None, progress: ProgressCallback | None = None
) -> Verification:
    """Verifies the file completely; raises FormatError (or UnknownVersionError,
    NotBinaryError, EmptyFileError) at the first fault, OSError for the file system.

    `progress(done, total)` is called after each block with the bytes checked
    so far; returning False cancels (CancelledError).
    """
    with InputStream(source, filename) as opened:
        stream, name = opened.stream, opened.filename
        size = _blocks.stream_size(stream)
        header = _blocks.read_file_header(stream, size, name)
        order = _blocks.OrderCheck(name)
        count = gcode_bytes = 0
        for block in _blocks.iter_blocks(stream, header, size, name):
            order.feed(block)
            raw = _blocks.read_block(stream, block)
            _blocks.check_crc(block, raw, name)
            if block.type == EBlockType.Thumbnail:
                _blocks.check_thumbnail(block, name)
            elif block.type == EBlockType.GCode:
                gcode_bytes += len(_blocks.decode_gcode(block, raw, name))
            else:
                _blocks.decode_metadata(block, raw, name)
            count += 1
            if progress is not None and progress(block.end, size) is False:
                raise CancelledError(f"verification of {name or 'the stream'} was cancelled")
        order.finish(size, count)
        if not header.version_known:
            raise _blocks.unknown_version_error(header, name)
        return Verification(name, size, header.version, header.checksum, count, gcode_bytes)
