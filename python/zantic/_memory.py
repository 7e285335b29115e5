"""Anonymous files, for the conversions of bytes and of file objects that cannot stay in bytes.

Bytes, and a BytesIO's content, are read in place, and an output is made
straight in the bytes returned (see ``zantic.convert``). A file is needed
only where that cannot be: an output larger than the room foreseen for it,
a platform without such outputs, a file object's content or output beyond
what the package holds in memory (``zantic.convert.STREAM_MEMORY_LIMIT``).
The package then hands the native code a file that lives in memory only
(Linux's ``memfd_create``; where that is missing, an unnamed temporary
file), or, for content beyond the limit, an unnamed temporary file: it has
no name in any folder, so nothing is left behind and nobody can reach it,
and it reads at offsets like a file on disk.
"""

from __future__ import annotations

import io
import os

TYPE_CHECKING = False  # typing is not imported for this: the start stays short
if TYPE_CHECKING:
    from collections.abc import Buffer

    from ._sources import Readable, Writable

__all__ = ["MemoryFile"]

# Pieces in which file objects are copied in and out.
COPY_CHUNK = 1 << 20


def _create(on_disk: bool) -> int:
    create = None if on_disk else getattr(os, "memfd_create", None)
    if create is not None:
        try:
            return int(create("zantic", os.MFD_CLOEXEC))
        except OSError:
            pass  # refused (a sandbox, an old kernel): an unnamed temporary file serves
    import tempfile

    with tempfile.TemporaryFile() as scratch:
        return os.dup(scratch.fileno())


class MemoryFile:
    """An anonymous file in memory, open for reading and writing, closed on exit.

    `on_disk`: an unnamed temporary file instead, for content too large to
    hold in memory (the system's cache keeps what it has room for)."""

    def __init__(self, on_disk: bool = False) -> None:
        self.descriptor = _create(on_disk)

    def __enter__(self) -> MemoryFile:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        descriptor, self.descriptor = self.descriptor, -1
        if descriptor >= 0:
            os.close(descriptor)

    def write(self, data: Buffer) -> int:
        """Appends all of `data`; its length."""
        view = memoryview(data).cast("B")
        total = len(view)
        while view:
            view = view[os.write(self.descriptor, view) :]
        return total

    def fill_from(self, stream: Readable) -> int:
        """Appends what `stream` still holds; the byte count."""
        total = 0
        while chunk := stream.read(COPY_CHUNK):
            total += self.write(chunk)
        return total

    def size(self) -> int:
        return os.fstat(self.descriptor).st_size

    def contents(self) -> bytes:
        """Every byte of the file, read into one bytes object."""
        size = self.size()
        data = os.pread(self.descriptor, size, 0)
        if len(data) == size:
            return data
        pieces = [data]  # a short read: the rest in pieces
        while (got := sum(map(len, pieces))) < size and (piece := os.pread(self.descriptor, size - got, got)):
            pieces.append(piece)
        return b"".join(pieces)

    def copy_to(self, stream: Writable) -> int:
        """Writes every byte of the file to `stream` in pieces and flushes it; the byte count.

        A plain BytesIO, which copies what it is given, gets pieces of a mapping
        of the file, so the bytes are copied once; any other stream gets bytes
        objects of its own (it may keep them)."""
        offset = 0
        if type(stream) is io.BytesIO and (size := self.size()) > 0:
            import mmap

            with mmap.mmap(self.descriptor, size, access=mmap.ACCESS_READ) as mapped, memoryview(mapped) as view:
                for offset in range(0, size, COPY_CHUNK):
                    stream.write(view[offset : offset + COPY_CHUNK])
            offset = size
        while piece := os.pread(self.descriptor, COPY_CHUNK, offset):
            stream.write(piece)
            offset += len(piece)
        flush = getattr(stream, "flush", None)
        if callable(flush):
            flush()
        return offset
