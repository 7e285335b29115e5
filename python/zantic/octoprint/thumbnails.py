"""The preview image OctoPrint shows for a G-code file: its largest PNG thumbnail.

A binary file keeps its thumbnails in blocks of their own, read without
decoding any G-code. Plain G-code keeps them as base64 comment sections near
its start; rather than restating those comment rules here, the start of the
file (at most ``ASCII_HEAD_LIMIT`` bytes, cut after a whole line) is
converted to binary in memory, which extracts the thumbnails as the
conversion of the whole file would, and they are read from the result.

Nothing here imports OctoPrint.
"""

from __future__ import annotations

import io
from collections.abc import Iterable

import _zantic

from ..convert import to_binary_bytes
from ..errors import FormatError
from ..reader import Thumbnail
from ..reader import open as open_binary

__all__ = ["ASCII_HEAD_LIMIT", "largest_png", "png_of_ascii", "png_of_binary"]

# How much of a plain G-code file is searched for thumbnails: slicers write
# them before the first move, and even large previews take a few hundred KB.
ASCII_HEAD_LIMIT = 4 * 1024 * 1024


def largest_png(thumbnails: Iterable[Thumbnail]) -> bytes | None:
    """The bytes of the PNG with the most pixels (the first of equal ones), None without a PNG."""
    best: Thumbnail | None = None
    for thumbnail in thumbnails:
        if thumbnail.format != _zantic.EThumbnailFormat.PNG:
            continue
        if best is None or thumbnail.width * thumbnail.height > best.width * best.height:
            best = thumbnail
    return best.data if best is not None else None


def png_of_binary(path: str) -> bytes | None:
    """The largest PNG thumbnail of the binary file at `path`; raises FormatError for a damaged file."""
    with open_binary(path) as binary:
        return largest_png(binary.thumbnails)


def png_of_ascii(path: str) -> bytes | None:
    """The largest PNG thumbnail embedded in the plain G-code file at `path`; None when it has none."""
    with open(path, "rb") as source:
        head = source.read(ASCII_HEAD_LIMIT)
        if len(head) == ASCII_HEAD_LIMIT:
            head = head[: head.rfind(b"\n") + 1]
    if b"thumbnail" not in head:
        return None
    try:
        binary = to_binary_bytes(head, any_producer=True, threads=1)
    except FormatError:
        return None
    with open_binary(io.BytesIO(binary)) as converted:
        return largest_png(converted.thumbnails)
