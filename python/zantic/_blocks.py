"""The block structure of a binary G-code file, read from any seekable binary stream.

A file is a 10-byte header ("GCDE", version u32, checksum type u16) and blocks,
each a header (type u16, compression u16, uncompressed size u32 and, only when
compressed, compressed size u32), parameters (2 bytes, 6 for a thumbnail),
the stored data and, in files with checksums, a CRC-32 of all of it but the
checksum itself. All numbers are little-endian.

The walk reads one small probe per block (header and parameters, at most 14
bytes) and seeks over the rest, so listing the blocks of a file costs a few
bytes per block whatever its size. It applies the same range checks as the
library's block header reader, including that thumbnails are never
compressed, and refuses a block that would end past the end of the file.
Payloads are read only for the blocks a caller asks for; their decoding is
native (_zantic._native) and uses the library's own coders.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

import _zantic
from _zantic import _native

from .errors import EmptyFileError, FormatError, NotBinaryError, UnknownVersionError

EResult = _zantic.EResult
EBlockType = _zantic.EBlockType
CompressionType = _zantic.CompressionType
ChecksumType = _zantic.ChecksumType
EThumbnailFormat = _zantic.EThumbnailFormat

MAGIC: bytes = _native.MAGIC
FILE_HEADER_SIZE = 10  # magic, version, checksum type
KNOWN_VERSION: int = _native.FORMAT_VERSION

# Counts come from the enumerations: a value at or above the count is out of range.
BLOCK_TYPE_COUNT = len(EBlockType.__members__)
COMPRESSION_COUNT = len(CompressionType.__members__)
CHECKSUM_TYPE_COUNT = len(ChecksumType.__members__)
THUMBNAIL_FORMAT_COUNT = len(EThumbnailFormat.__members__)

# The layout's sizes as the library defines them.
SHORT_HEADER_SIZE: int = _native.SHORT_HEADER_SIZE  # type, compression, uncompressed size
LONG_HEADER_SIZE: int = _native.LONG_HEADER_SIZE  # ... and the compressed size of a compressed block
THUMBNAIL_PARAMETERS_SIZE: int = _native.THUMBNAIL_PARAMETERS_SIZE  # format, width, height
ENCODING_PARAMETERS_SIZE: int = _native.ENCODING_PARAMETERS_SIZE  # metadata or G-code encoding
CRC32_SIZE: int = _native.CRC32_SIZE
# The longest header and parameters: a compressed block's 12 + 2, or a
# thumbnail's 8 + 6 (thumbnails are never compressed).
PROBE_SIZE = max(LONG_HEADER_SIZE + ENCODING_PARAMETERS_SIZE, SHORT_HEADER_SIZE + THUMBNAIL_PARAMETERS_SIZE)

METADATA_TYPES = (
    EBlockType.FileMetadata,
    EBlockType.PrinterMetadata,
    EBlockType.PrintMetadata,
    EBlockType.SlicerMetadata,
)

# How much of a file is looked at to tell a text file from other content.
TEXT_SNIFF_SIZE = 512


@dataclass(frozen=True)
class FileHeader:
    """The 10-byte file header."""

    version: int
    checksum: _zantic.ChecksumType

    @property
    def version_known(self) -> bool:
        """False for a format version above the one this library reads (it is then read as that version)."""
        return self.version <= KNOWN_VERSION


def header_size(compression: int | _zantic.CompressionType) -> int:
    """Length of a block header: the compressed size is stored only for a compressed block."""
    return SHORT_HEADER_SIZE if int(compression) == 0 else LONG_HEADER_SIZE


def parameters_size(kind: _zantic.EBlockType) -> int:
    """Length of a block's parameters: a thumbnail's format and size, else an encoding."""
    return THUMBNAIL_PARAMETERS_SIZE if kind == EBlockType.Thumbnail else ENCODING_PARAMETERS_SIZE


@dataclass(frozen=True)
class Block:
    """One block as its header and parameters describe it, and where it lies in the file."""

    index: int
    offset: int
    type: _zantic.EBlockType
    compression: _zantic.CompressionType
    uncompressed_size: int
    compressed_size: int
    checksum_size: int
    # The 2-byte encoding of metadata and G-code blocks; None for thumbnails.
    encoding: int | None = None
    # Format, width and height of a thumbnail; None for other blocks.
    thumbnail: tuple[int, int, int] | None = field(default=None)

    @property
    def header_size(self) -> int:
        return header_size(self.compression)

    @property
    def parameters_size(self) -> int:
        return parameters_size(self.type)

    @property
    def stored_size(self) -> int:
        """Length of the data as stored: the compressed size when compressed."""
        return self.uncompressed_size if self.compression == CompressionType.none else self.compressed_size

    @property
    def data_offset(self) -> int:
        return self.offset + self.header_size + self.parameters_size

    @property
    def size(self) -> int:
        """Bytes the whole block occupies, checksum included."""
        return self.header_size + self.parameters_size + self.stored_size + self.checksum_size

    @property
    def end(self) -> int:
        return self.offset + self.size


def stream_size(stream: BinaryIO) -> int:
    end = stream.seek(0, 2)
    stream.seek(0)
    return end


def read_at(stream: BinaryIO, offset: int, size: int) -> bytes:
    """Up to `size` bytes at `offset` (fewer only at the end of the stream)."""
    stream.seek(offset)
    parts = []
    while size > 0:
        part = stream.read(size)
        if not part:
            break
        parts.append(part)
        size -= len(part)
    return b"".join(parts)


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


def read_file_header(stream: BinaryIO, size: int, filename: str | None) -> FileHeader:
    """The file header, or the error that says plainly what the file is instead."""
    if size == 0:
        raise EmptyFileError(EResult.ReadError, "the file is empty", filename=filename, offset=0)
    head = read_at(stream, 0, max(FILE_HEADER_SIZE, TEXT_SNIFF_SIZE))
    if head[:4] != MAGIC:
        if looks_like_text(head):
            raise NotBinaryError(
                EResult.InvalidMagicNumber,
                "this is a text file (ASCII G-code?), not a binary G-code file",
                filename=filename,
                offset=0,
            )
        raise NotBinaryError(
            EResult.InvalidMagicNumber if len(head) >= 4 else EResult.ReadError,
            "this is not a binary G-code file (it does not start with GCDE)",
            filename=filename,
            offset=0,
        )
    if len(head) < FILE_HEADER_SIZE:
        raise FormatError(EResult.ReadError, "the file header is cut short", filename=filename, offset=len(head))
    version, checksum = struct.unpack_from("<IH", head, 4)
    if checksum >= CHECKSUM_TYPE_COUNT:
        raise FormatError(EResult.InvalidChecksumType, f"unknown checksum type {checksum}", filename=filename, offset=8)
    return FileHeader(version, ChecksumType(checksum))


def unknown_version_error(header: FileHeader, filename: str | None) -> UnknownVersionError:
    return UnknownVersionError(
        EResult.InvalidVersionNumber,
        f"format version {header.version} is unknown (zantic reads version {KNOWN_VERSION})",
        filename=filename,
        offset=4,
    )


def iter_blocks(stream: BinaryIO, header: FileHeader, size: int, filename: str | None) -> Iterator[Block]:
    """Every block from offset 10 to the end of the file, in file order.

    Raises FormatError at the first header that is out of range or cut short,
    and for a block that would end past the end of the file.
    """
    checksum_size = CRC32_SIZE if header.checksum == ChecksumType.CRC32 else 0
    offset = FILE_HEADER_SIZE
    index = 0
    while offset < size:
        probe = read_at(stream, offset, PROBE_SIZE)
        block = parse_block(probe, index, offset, checksum_size, filename)
        if block.end > size:
            raise FormatError(
                EResult.ReadError,
                f"the {block.type.name} block needs {block.size} bytes but the file ends "
                f"{size - offset} bytes after its start (truncated file?)",
                filename=filename,
                block_index=index,
                offset=offset,
            )
        yield block
        offset = block.end
        index += 1


def parse_block(probe: bytes, index: int, offset: int, checksum_size: int, filename: str | None) -> Block:
    """The block whose header and parameters start `probe`."""

    def fault(result: _zantic.EResult, reason: str) -> FormatError:
        return FormatError(result, reason, filename=filename, block_index=index, offset=offset)

    if len(probe) < 4:
        raise fault(EResult.ReadError, "a block header is cut short by the end of the file")
    block_type, compression = struct.unpack_from("<HH", probe)
    if block_type >= BLOCK_TYPE_COUNT:
        raise fault(EResult.InvalidBlockType, f"unknown block type {block_type}")
    if compression >= COMPRESSION_COUNT:
        raise fault(EResult.InvalidCompressionType, f"unknown compression type {compression}")
    kind = EBlockType(block_type)
    if kind == EBlockType.Thumbnail and compression != 0:
        raise fault(
            EResult.InvalidCompressionType, "a thumbnail block names a compression (thumbnails are stored as they are)"
        )
    header_length = header_size(compression)
    if len(probe) < header_length + parameters_size(kind):
        raise fault(EResult.ReadError, "a block header is cut short by the end of the file")
    (uncompressed_size,) = struct.unpack_from("<I", probe, 4)
    compressed_size = struct.unpack_from("<I", probe, 8)[0] if compression else 0
    encoding: int | None = None
    thumbnail: tuple[int, int, int] | None = None
    if kind == EBlockType.Thumbnail:
        thumbnail = struct.unpack_from("<HHH", probe, header_length)
    else:
        (encoding,) = struct.unpack_from("<H", probe, header_length)
    return Block(
        index,
        offset,
        kind,
        CompressionType(compression),
        uncompressed_size,
        compressed_size,
        checksum_size,
        encoding=encoding,
        thumbnail=thumbnail,
    )


class OrderCheck:
    """The required order of blocks: file metadata (optional), printer metadata,
    thumbnails, print metadata, slicer metadata, then G-code. Fed block by block."""

    # Which block types may follow the previous one; None stands for the start.
    FOLLOWERS = {
        None: (EBlockType.FileMetadata, EBlockType.PrinterMetadata),
        EBlockType.FileMetadata: (EBlockType.PrinterMetadata,),
        EBlockType.PrinterMetadata: (EBlockType.Thumbnail, EBlockType.PrintMetadata),
        EBlockType.Thumbnail: (EBlockType.Thumbnail, EBlockType.PrintMetadata),
        EBlockType.PrintMetadata: (EBlockType.SlicerMetadata,),
        EBlockType.SlicerMetadata: (EBlockType.GCode,),
        EBlockType.GCode: (EBlockType.GCode,),
    }

    def __init__(self, filename: str | None) -> None:
        self.filename = filename
        self.previous: _zantic.EBlockType | None = None

    def feed(self, block: Block) -> None:
        allowed = self.FOLLOWERS[self.previous]
        if block.type not in allowed:
            after = f"after the {self.previous.name} block" if self.previous is not None else "first"
            expected = " or ".join(kind.name for kind in allowed)
            raise FormatError(
                EResult.InvalidBlockType,
                f"a {block.type.name} block stands {after}; expected {expected}",
                filename=self.filename,
                block_index=block.index,
                offset=block.offset,
            )
        self.previous = block.type

    def finish(self, size: int, count: int) -> None:
        """The file must hold at least everything up to the slicer metadata."""
        if self.previous in (EBlockType.SlicerMetadata, EBlockType.GCode):
            return
        missing = "PrinterMetadata" if self.previous in (None, EBlockType.FileMetadata) else "PrintMetadata"
        if self.previous == EBlockType.PrintMetadata:
            missing = "SlicerMetadata"
        raise FormatError(
            EResult.ReadError,
            f"the file ends before its {missing} block (truncated file?)",
            filename=self.filename,
            block_index=count,
            offset=size,
        )


def read_block(stream: BinaryIO, block: Block) -> bytes:
    """The whole block as stored, header to checksum."""
    raw = read_at(stream, block.offset, block.size)
    if len(raw) != block.size:
        raise FormatError(
            EResult.ReadError, "the file changed while it was read", block_index=block.index, offset=block.offset
        )
    return raw


def check_crc(block: Block, raw: bytes, filename: str | None) -> None:
    """Compares the stored CRC-32 with the one of the block's other bytes (nothing without checksums)."""
    if block.checksum_size == 0:
        return
    stored = int.from_bytes(raw[-CRC32_SIZE:], "little")
    if zlib.crc32(memoryview(raw)[:-CRC32_SIZE]) != stored:
        raise FormatError(
            EResult.InvalidChecksum,
            f"the {block.type.name} block's checksum does not match its content",
            filename=filename,
            block_index=block.index,
            offset=block.offset,
        )


def stored_data(block: Block, raw: bytes) -> memoryview:
    start = block.header_size + block.parameters_size
    return memoryview(raw)[start : start + block.stored_size]


def decode_metadata(block: Block, raw: bytes, filename: str | None) -> list[tuple[bytes, bytes]]:
    assert block.encoding is not None
    result, pairs = _native.decode_metadata(
        block.compression.value, block.uncompressed_size, block.encoding, stored_data(block, raw)
    )
    if result:
        raise payload_error(block, result, filename)
    return pairs


def decode_gcode(block: Block, raw: bytes, filename: str | None) -> bytes:
    assert block.encoding is not None
    result, text = _native.decode_gcode(
        block.compression.value, block.uncompressed_size, block.encoding, stored_data(block, raw)
    )
    if result:
        raise payload_error(block, result, filename)
    return text


def check_thumbnail(block: Block, filename: str | None) -> None:
    """The checks of the thumbnail block reader: format, width, height, size."""
    assert block.thumbnail is not None
    fmt, width, height = block.thumbnail
    problem = None
    if fmt >= THUMBNAIL_FORMAT_COUNT:
        problem = EResult.InvalidThumbnailFormat, f"unknown thumbnail format {fmt}"
    elif width == 0:
        problem = EResult.InvalidThumbnailWidth, "a thumbnail is 0 pixels wide"
    elif height == 0:
        problem = EResult.InvalidThumbnailHeight, "a thumbnail is 0 pixels high"
    elif block.uncompressed_size == 0:
        problem = EResult.InvalidThumbnailDataSize, "a thumbnail holds no image bytes"
    if problem is not None:
        raise FormatError(problem[0], problem[1], filename=filename, block_index=block.index, offset=block.offset)


def payload_error(block: Block, result: int, filename: str | None) -> FormatError:
    code = EResult(result)
    return FormatError(
        code,
        f"the {block.type.name} block's data cannot be decoded: {_zantic.translate_result(code)}",
        filename=filename,
        block_index=block.index,
        offset=block.offset,
    )
