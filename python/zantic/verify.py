"""Complete verification of a binary G-code file.

Checks everything a reader relies on: the file header, every block header,
the order of the blocks, that the last block ends exactly at the end of the
file, every checksum, and (with `payloads`) that every payload decodes
(metadata as key=value text, G-code through its compression and MeatPack,
thumbnails against their parameters). The work is one native call that
releases the GIL and checks blocks on worker threads, each block read and
decoded as a stream in bounded pieces, so memory stays small whatever the
sizes the file declares. The fault reported is the first in file order,
raised as FormatError with the index of the block and its byte offset.

A file without any G-code block is allowed by the format but cannot be
printed (a download cut right after its metadata looks like this), so it is
refused unless `require_gcode=False`. A format version above the known one
is a fault too, reported after the blocks have been checked as that version,
so the message can also say whether they read correctly.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import IO

import _zantic
from _zantic import _native

from . import _blocks
from ._sources import InputStream, PathLike
from .errors import CancelledError, FormatError

__all__ = ["Verification", "verify"]

EResult = _zantic.EResult

ProgressCallback = Callable[[int, int], object]


@dataclass(frozen=True)
class Verification:
    """What a successful verification looked at.

    ``gcode_bytes`` is the length of the decoded G-code text; 0 when the
    payloads were not decoded (``payloads=False``).
    """

    filename: str | None
    size: int
    version: int
    checksum: _zantic.ChecksumType
    blocks: int
    gcode_bytes: int


def verify(
    source: PathLike | IO[bytes],
    threads: int | None = None,
    payloads: bool = True,
    progress: ProgressCallback | None = None,
    *,
    filename: str | None = None,
    require_gcode: bool = True,
) -> Verification:
    """Verifies the file completely; raises FormatError (or UnknownVersionError,
    NotBinaryError, EmptyFileError) at the first fault, OSError for the file system.

    `threads` check blocks side by side (default: as for a conversion of the
    file's size). With `payloads=False` only the structure and the checksums
    are checked, not that the data decodes. `progress(done, total)` is called
    with the bytes checked so far; returning False cancels (CancelledError).
    Without `require_gcode` a file holding no G-code block passes.
    """
    from .convert import default_threads

    with InputStream(source, filename) as opened:
        stream, name = opened.stream, opened.filename
        size = _blocks.stream_size(stream)
        if size == 0:
            raise _blocks.empty_file_error(name)
        count = threads if threads is not None else default_threads(size)
        if count < 1:
            raise ValueError(f"threads must be at least 1, not {count}")
        native = _blocks.native_source(stream)
        fault, table, gcode_bytes, cancelled = _native.verify(native, count, True, payloads, progress)
        if cancelled:
            raise CancelledError(f"verification of {name or 'the stream'} was cancelled")
        if fault is not None:
            _blocks.raise_fault(fault, native, name)
        if require_gcode and not table.has_gcode:
            raise FormatError(
                EResult.BlockNotFound,
                "the file holds no G-code (it ends after its metadata: cut short?)",
                filename=name,
                block_index=len(table),
                offset=size,
            )
        header = _blocks.file_header_of(table)
        if not header.version_known:
            raise _blocks.unknown_version_error(header, name)
        return Verification(name, size, header.version, header.checksum, len(table), gcode_bytes if payloads else 0)


def first_fault(source: int | memoryview, *, checksums: bool) -> _blocks.Fault | None:
    """The first fault the reader finds in the file open as descriptor `source`,
    or in the bytes `source` (checksums checked only with `checksums`), or None."""
    fault, _, _, _ = _native.verify(source, 1, checksums, True, None)
    return fault
