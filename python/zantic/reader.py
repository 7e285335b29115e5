"""Reading a binary G-code file without converting it.

``zantic.open(source)`` reads the file header, walks every block header and
decodes the four metadata blocks and the thumbnails, and nothing else: G-code
blocks are seeked over, so opening a file of hundreds of megabytes reads a few
bytes per block plus the metadata and image payloads. Each payload that is
read has its checksum checked. The G-code is then available line by line
(``BinaryFile.lines``), one block in memory at a time.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import IO, overload

import _zantic

from . import _blocks
from ._blocks import Block, FileHeader
from ._sources import InputStream, PathLike, decode_text

__all__ = ["BinaryFile", "Block", "FileHeader", "Metadata", "Thumbnail", "open"]

EBlockType = _zantic.EBlockType

# Extension of each thumbnail format, by format number.
THUMBNAIL_EXTENSIONS = {
    _zantic.EThumbnailFormat.PNG: "png",
    _zantic.EThumbnailFormat.JPG: "jpg",
    _zantic.EThumbnailFormat.QOI: "qoi",
}


class Metadata(Mapping[str, str]):
    """The ordered (key, value) pairs of a metadata block, with a read-only dict view.

    ``pairs`` keeps every entry in file order, duplicates included; looking a
    key up gives its first value. Keys and values are decoded as UTF-8 with
    ``surrogateescape`` (see ``zantic._sources``), so bytes that are not UTF-8
    survive a round trip through ``zantic.Writer``.
    """

    def __init__(self, pairs: Iterable[tuple[str, str]] = ()) -> None:
        self.pairs: list[tuple[str, str]] = list(pairs)
        self._first: dict[str, str] = {}
        for key, value in self.pairs:
            self._first.setdefault(key, value)

    def __getitem__(self, key: str) -> str:
        return self._first[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._first)

    def __len__(self) -> int:
        return len(self._first)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Metadata):
            return self.pairs == other.pairs
        return super().__eq__(other)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Metadata({self.pairs!r})"


@dataclass(frozen=True)
class Thumbnail:
    """A preview image: its format, size in pixels and the image file's bytes."""

    format: _zantic.EThumbnailFormat
    width: int
    height: int
    data: bytes

    @property
    def extension(self) -> str:
        """ "png", "jpg" or "qoi"."""
        return THUMBNAIL_EXTENSIONS[self.format]


class BinaryFile:
    """An open binary G-code file: header, blocks, metadata and thumbnails.

    Use ``zantic.open``. Closing it closes the file it opened; a file object
    handed in by the caller stays open.
    """

    def __init__(self, source: PathLike | IO[bytes], *, filename: str | None = None) -> None:
        self._input = InputStream(source, filename)
        self.filename = self._input.filename
        try:
            self._load()
        except BaseException:
            self._input.close()
            raise

    def _load(self) -> None:
        stream, name = self._input.stream, self.filename
        self.size = _blocks.stream_size(stream)
        self.header: FileHeader = _blocks.read_file_header(stream, self.size, name)
        self.blocks: list[Block] = list(_blocks.iter_blocks(stream, self.header, self.size, name))
        order = _blocks.OrderCheck(name)
        for block in self.blocks:
            order.feed(block)
        order.finish(self.size, len(self.blocks))

        metadata: dict[_zantic.EBlockType, Metadata] = {}
        self.thumbnails: list[Thumbnail] = []
        for block in self.blocks:
            if block.type == EBlockType.GCode:
                break
            raw = _blocks.read_block(stream, block)
            _blocks.check_crc(block, raw, name)
            if block.type == EBlockType.Thumbnail:
                self.thumbnails.append(_thumbnail(block, raw, name))
            else:
                pairs = _blocks.decode_metadata(block, raw, name)
                metadata[block.type] = Metadata((decode_text(k), decode_text(v)) for k, v in pairs)
        self.file_metadata = metadata.get(EBlockType.FileMetadata, Metadata())
        self.printer_metadata = metadata[EBlockType.PrinterMetadata]
        self.print_metadata = metadata[EBlockType.PrintMetadata]
        self.slicer_metadata = metadata[EBlockType.SlicerMetadata]

    @property
    def gcode_blocks(self) -> list[Block]:
        return [block for block in self.blocks if block.type == EBlockType.GCode]

    def lines(self, *, verify_checksum: bool = True) -> Iterator[str]:
        """The G-code lines, without their line feeds, one block in memory at a time.

        With `verify_checksum` (the default) each block's checksum is checked
        before its text is used; a mismatch raises FormatError.
        """
        stream, name = self._input.stream, self.filename
        carry = ""
        for block in self.gcode_blocks:
            raw = _blocks.read_block(stream, block)
            if verify_checksum:
                _blocks.check_crc(block, raw, name)
            pieces = decode_text(_blocks.decode_gcode(block, raw, name)).split("\n")
            pieces[0] = carry + pieces[0]
            carry = pieces.pop()
            yield from pieces
        if carry:
            yield carry

    def close(self) -> None:
        self._input.close()

    def __enter__(self) -> BinaryFile:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zantic.BinaryFile {self.filename!r} version={self.header.version} blocks={len(self.blocks)}>"


def _thumbnail(block: Block, raw: bytes, filename: str | None) -> Thumbnail:
    _blocks.check_thumbnail(block, filename)
    assert block.thumbnail is not None
    fmt, width, height = block.thumbnail
    return Thumbnail(_zantic.EThumbnailFormat(fmt), width, height, bytes(_blocks.stored_data(block, raw)))


@overload
def open(source: PathLike) -> BinaryFile: ...
@overload
def open(source: IO[bytes], *, filename: str | None = None) -> BinaryFile: ...
def open(source: PathLike | IO[bytes], *, filename: str | None = None) -> BinaryFile:
    """Opens a binary G-code file (a path or a binary file object) for reading.

    Reads the header, the block headers, the metadata and the thumbnails; the
    G-code is read only through ``lines()``. Raises OSError subclasses for the
    file system (naming the path) and FormatError for content that breaks the
    format: NotBinaryError for a text file, EmptyFileError for an empty one.
    A format version above the known one is read as that version;
    ``header.version_known`` is then False. `filename` names a file object in
    messages.
    """
    return BinaryFile(source, filename=filename)
