"""The blocks of a binary G-code file, as the library reads them.

Every rule of the format (header fields, block order, sizes, checksums,
thumbnails, how payloads decode) is the library's: ``_zantic._native`` walks
the blocks, checks them and decodes them, each call with the GIL released
once. This module chooses what the native code reads from (a file
descriptor, a buffer, or any binary file object), turns its findings into
exceptions, and keeps the block list as the compact native table, making a
``Block`` object only when one is asked for.
"""

from __future__ import annotations

import io
import os
from collections import OrderedDict
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import BinaryIO, overload

import _zantic
from _zantic import _native

from .errors import EmptyFileError, FormatError, NotBinaryError, UnknownVersionError

EResult = _zantic.EResult
EBlockType = _zantic.EBlockType
CompressionType = _zantic.CompressionType
ChecksumType = _zantic.ChecksumType

MAGIC: bytes = _native.MAGIC
KNOWN_VERSION: int = _native.FORMAT_VERSION

# How much of a file is looked at to tell a text file from other content.
TEXT_SNIFF_SIZE = 512
# Blocks kept as objects once made, so that asking twice gives the same one.
MADE_BLOCKS = 1024

# A native fault: (result, reason, block index or None, offset or None, errno).
Fault = tuple[int, str, int | None, int | None, int]
# Where native code reads from: a descriptor, a buffer or a binary file object.
NativeSource = int | bytes | BinaryIO


@dataclass(frozen=True)
class FileHeader:
    """The 10-byte file header."""

    version: int
    checksum: _zantic.ChecksumType

    @property
    def version_known(self) -> bool:
        """False for a format version above the one this library reads (it is then read as that version)."""
        return self.version <= KNOWN_VERSION


@dataclass(frozen=True)
class Block:
    """One block as its header and parameters describe it, and where it lies in the file."""

    index: int
    offset: int
    type: _zantic.EBlockType
    compression: _zantic.CompressionType
    uncompressed_size: int
    compressed_size: int
    # The 2-byte encoding of metadata and G-code blocks; None for thumbnails.
    encoding: int | None
    # Format, width and height of a thumbnail; None for other blocks.
    thumbnail: tuple[int, int, int] | None
    header_size: int
    data_offset: int
    # Length of the data as stored: the compressed size when compressed.
    stored_size: int
    end: int

    @property
    def parameters_size(self) -> int:
        return self.data_offset - self.offset - self.header_size

    @property
    def checksum_size(self) -> int:
        return self.end - self.data_offset - self.stored_size

    @property
    def size(self) -> int:
        """Bytes the whole block occupies, checksum included."""
        return self.end - self.offset


class BlockList(Sequence[Block]):
    """The blocks of a file (or a run of them), made into ``Block`` objects on access.

    The native table holds 24 bytes a block, so a file of a million blocks
    costs 24 MB, not a million objects.
    """

    def __init__(self, table: _native.BlockTable, start: int = 0, stop: int | None = None) -> None:
        self._table = table
        self._start = start
        self._stop = len(table) if stop is None else stop
        self._made: OrderedDict[int, Block] = OrderedDict()

    def __len__(self) -> int:
        return self._stop - self._start

    @overload
    def __getitem__(self, index: int) -> Block: ...
    @overload
    def __getitem__(self, index: slice) -> BlockList: ...
    def __getitem__(self, index: int | slice) -> Block | BlockList:
        if isinstance(index, slice):
            start, stop, step = index.indices(len(self))
            if step != 1:
                raise ValueError("block lists are sliced without a step")
            return BlockList(self._table, self._start + start, self._start + max(start, stop))
        position = index + len(self) if index < 0 else index
        if not 0 <= position < len(self):
            raise IndexError("block index out of range")
        return self._block(self._start + position)

    def __iter__(self) -> Iterator[Block]:
        for index in range(self._start, self._stop):
            yield self._block(index)

    def _block(self, index: int) -> Block:
        block = self._made.get(index)
        if block is not None:
            self._made.move_to_end(index)
            return block
        offset, kind, compression, uncompressed, compressed, encoding, thumbnail, *layout = self._table.record(index)
        header_size, data_offset, stored_size, end = layout
        block = Block(
            index,
            offset,
            EBlockType(kind),
            CompressionType(compression),
            uncompressed,
            compressed,
            encoding,
            thumbnail,
            header_size,
            data_offset,
            stored_size,
            end,
        )
        self._made[index] = block
        if len(self._made) > MADE_BLOCKS:
            self._made.popitem(last=False)
        return block

    def summary(self) -> tuple[int, int, int, list[_zantic.CompressionType]]:
        """Stored bytes, uncompressed bytes, bytes in the file and the compressions of these blocks."""
        stored, uncompressed, size, used = self._table.summary(self._start, self._stop)
        return (
            stored,
            uncompressed,
            size,
            [kind for kind in CompressionType.__members__.values() if used >> kind.value & 1],
        )

    def count(self, value: object) -> int:
        return sum(1 for block in self if block == value)

    def __repr__(self) -> str:
        return f"<zantic block list of {len(self)} blocks>"


def gcode_range(table: _native.BlockTable) -> tuple[int, int]:
    """First and end index of the G-code blocks (they come last)."""
    types = table.types()
    first = types.find(bytes([EBlockType.GCode.value]))
    return (len(types), len(types)) if first < 0 else (first, len(types))


def stream_size(stream: BinaryIO) -> int:
    end = stream.seek(0, 2)
    stream.seek(0)
    return end


# File objects whose reads are those of their descriptor: native code reads
# the descriptor itself. Any other file object (a subclass too, which may
# read differently) is read through its own read and seek.
DESCRIPTOR_FILES = (io.FileIO, io.BufferedReader, io.BufferedRandom)


def native_source(stream: BinaryIO) -> NativeSource:
    """What native code reads `stream` through: the descriptor of a plain file,
    the bytes of a plain BytesIO (its value, shared without a copy while it is
    not written to), else the file object itself."""
    kind = type(stream)
    if kind is io.BytesIO:
        return stream.getvalue()  # type: ignore[attr-defined, no-any-return]
    if kind in DESCRIPTOR_FILES:
        if kind is io.BufferedRandom:
            stream.flush()  # bytes written through it are read from the file
        return stream.fileno()
    return stream


def looks_like_text(head: bytes) -> bool:
    """True when the first bytes of a file read as text (UTF-8 without control bytes but tab, CR, LF)."""
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as error:
        # A multi-byte character cut by the end of the sniffed bytes is still text.
        if error.start < len(head) - 3:
            return False
        text = head[: error.start].decode("utf-8")
    return all(ch >= " " or ch in "\t\r\n" for ch in text)


def raise_fault(fault: Fault, source: NativeSource, filename: str | None) -> None:
    """Raises what a native fault means: OSError for a failed read, FormatError
    (or NotBinaryError for content that is not a binary file) otherwise."""
    result, reason, index, offset, error = fault
    if error:
        raise OSError(error, os.strerror(error), filename)
    code = EResult(result)
    if index is None:
        raise header_error(code, read_head(source), filename)
    raise FormatError(code, reason, filename=filename, block_index=index, offset=offset)


def read_head(source: NativeSource) -> bytes:
    """The first bytes of a file, to say what it is."""
    if isinstance(source, int):
        return os.pread(source, TEXT_SNIFF_SIZE, 0)
    if isinstance(source, bytes):
        return source[:TEXT_SNIFF_SIZE]
    source.seek(0)
    return source.read(TEXT_SNIFF_SIZE)


def header_error(code: _zantic.EResult, head: bytes, filename: str | None) -> FormatError:
    """The error that says plainly what a file with an unreadable file header is."""
    if code == EResult.InvalidChecksumType:
        checksum = int.from_bytes(head[8:10], "little")
        return FormatError(code, f"unknown checksum type {checksum}", filename=filename, offset=8)
    if not head:
        return empty_file_error(filename)
    if head[: len(MAGIC)] == MAGIC:
        return FormatError(code, "the file header is cut short", filename=filename, offset=len(head))
    if looks_like_text(head):
        return NotBinaryError(
            code, "this is a text file (ASCII G-code?), not a binary G-code file", filename=filename, offset=0
        )
    return NotBinaryError(
        code, "this is not a binary G-code file (it does not start with GCDE)", filename=filename, offset=0
    )


def empty_file_error(filename: str | None) -> EmptyFileError:
    return EmptyFileError(EResult.ReadError, "the file is empty", filename=filename, offset=0)


# What a file holds before its G-code: (block type, pairs) of each metadata
# block and (block index, image) of each thumbnail.
Front = tuple[list[tuple[int, list[tuple[bytes, bytes]]]], list[tuple[int, bytes]]]


def open_file(
    source: NativeSource, filename: str | None, metadata_limit: int, thumbnail_limit: int
) -> tuple[_native.BlockTable, Front]:
    """The header and blocks of the file `source` (see native_source), and what
    it holds before its G-code, read in one native call."""
    fault, table, metadata, images = _native.open_file(source, metadata_limit, thumbnail_limit)
    if fault is not None:
        raise_fault(fault, source, filename)
    return table, (metadata, images)


def read_file_header(stream: BinaryIO, filename: str | None) -> FileHeader:
    """The file header, or the error that says plainly what the file is instead."""
    source = native_source(stream)
    result, version, checksum = _native.read_file_header(source)
    if result:
        raise header_error(EResult(result), read_head(source), filename)
    return FileHeader(version, ChecksumType(checksum))


def file_header_of(table: _native.BlockTable) -> FileHeader:
    return FileHeader(table.version, ChecksumType(table.checksum))


def unknown_version_error(header: FileHeader, filename: str | None) -> UnknownVersionError:
    return UnknownVersionError(
        EResult.InvalidVersionNumber,
        f"format version {header.version} is unknown (zantic reads version {KNOWN_VERSION})",
        filename=filename,
        offset=4,
    )
