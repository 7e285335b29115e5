"""Reading a binary G-code file without converting it.

``zantic.open(source)`` reads the file header, walks every block header and
decodes the four metadata blocks and the thumbnails, and nothing else: G-code
blocks are stepped over, so opening a file of hundreds of megabytes reads a
few bytes per block plus the metadata and image payloads. The walk is one
native call; the blocks stay in its compact table (``BinaryFile.blocks`` makes
``Block`` objects as they are asked for). Each payload that is read has its
checksum checked. The G-code is then available line by line
(``BinaryFile.lines``), decoded in pieces of bounded size.

Metadata blocks are held whole as pairs, so one decoding to more than
METADATA_LIMIT bytes is refused (FormatError); real metadata is a few KB.
Thumbnails are held as bytes, so one above THUMBNAIL_LIMIT is refused too.
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import IO, overload

import _zantic
from _zantic import _native

from . import _blocks
from ._blocks import Block, BlockList, FileHeader
from ._sources import InputStream, PathLike, decode_text, is_path, path_text

__all__ = ["BinaryFile", "Block", "FileHeader", "Metadata", "Thumbnail", "open"]

EBlockType = _zantic.EBlockType

# The most text one metadata block may decode to, and the largest thumbnail
# image, both held whole in memory.
METADATA_LIMIT = 4 << 20
THUMBNAIL_LIMIT = 16 << 20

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
        # A regular file named by a path is opened natively and read through
        # its descriptor, so that opening lets the GIL go at no point; other
        # sources go through InputStream (a file object, or a pipe spooled).
        self._input: InputStream | None = None
        self._descriptor: int | None = None
        if is_path(source):
            path = path_text(source)
            self.filename: str | None = filename or path
            self._descriptor = _native.open_path(os.fsencode(path), path)
        if self._descriptor is not None:
            self._source: _blocks.NativeSource = self._descriptor
        else:
            self._input = InputStream(source, filename)
            self.filename = self._input.filename
            self._source = _blocks.native_source(self._input.stream)
        try:
            self._load()
        except BaseException:
            self.close()
            raise

    def _load(self) -> None:
        name = self.filename
        self._table, (metadata_blocks, images) = _blocks.open_file(self._source, name, METADATA_LIMIT, THUMBNAIL_LIMIT)
        self.size: int = self._table.size
        self.header: FileHeader = _blocks.file_header_of(self._table)
        self.blocks: Sequence[Block] = BlockList(self._table)
        metadata = {
            EBlockType(kind): Metadata((decode_text(k), decode_text(v)) for k, v in pairs)
            for kind, pairs in metadata_blocks
        }
        self.thumbnails: list[Thumbnail] = [_thumbnail(self.blocks[index], image) for index, image in images]
        self.file_metadata = metadata.get(EBlockType.FileMetadata, Metadata())
        self.printer_metadata = metadata[EBlockType.PrinterMetadata]
        self.print_metadata = metadata[EBlockType.PrintMetadata]
        self.slicer_metadata = metadata[EBlockType.SlicerMetadata]

    @property
    def gcode_blocks(self) -> BlockList:
        """The G-code blocks (the last blocks of the file), made on access."""
        first, end = _blocks.gcode_range(self._table)
        return BlockList(self._table, first, end)

    def lines(self, *, verify_checksum: bool = True) -> Iterator[str]:
        """The G-code lines, without their line feeds, decoded in pieces of bounded size.

        With `verify_checksum` (the default) each block's checksum is checked
        before its text is used; a mismatch raises FormatError. A line longer
        than 16 MiB raises FormatError too (it would be held whole).
        """
        # The lines come from lists made natively, a piece at a time, and are
        # handed out by chain's own iteration: no Python frame runs per line.
        return itertools.chain.from_iterable(self._pieces(verify_checksum))

    def _pieces(self, verify_checksum: bool) -> Iterator[list[str]]:
        """The lines of each piece of the G-code text, as lists; started by the first line asked for."""
        if self._descriptor is None and self._input is None:
            raise ValueError("I/O operation on a closed zantic.BinaryFile")
        reader = _native.TextReader(self._source, self._table, verify_checksum)
        source, name = self._source, self.filename
        # Each call gives the lines of a piece of text, made natively (decoded as
        # decode_text does); an empty list is the end.
        while True:
            fault, lines = reader.lines()
            if fault is not None:
                _blocks.raise_fault(fault, source, name)
            if not lines:
                return
            yield lines

    def close(self) -> None:
        if self._descriptor is not None:
            descriptor, self._descriptor = self._descriptor, None
            _native.close_descriptor(descriptor)
        if self._input is not None:
            self._input.close()

    def __enter__(self) -> BinaryFile:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zantic.BinaryFile {self.filename!r} version={self.header.version} blocks={len(self.blocks)}>"


def _thumbnail(block: Block, image: bytes) -> Thumbnail:
    assert block.thumbnail is not None
    fmt, width, height = block.thumbnail
    return Thumbnail(_zantic.EThumbnailFormat(fmt), width, height, image)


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
