"""Building a binary G-code file from one's own data.

    with zantic.Writer("print.bgcode", printer_metadata={...}, print_metadata={...},
                       slicer_metadata={...}) as out:
        out.add_thumbnail(png_bytes, 16, 16)
        out.write("G28\\n")
        out.write("G1 X10 ")     # a line may arrive in pieces of any size;
        out.write("Y10\\n")      # it is stored whole

Metadata and thumbnails are given before the first G-code (the file stores
them first); the first ``write`` (or ``close``) writes them. The printer,
print and slicer metadata must not be empty. G-code lines end with a line
feed; an unterminated last line gets one. The file appears under its name
only when ``close`` succeeds; leaving the ``with`` block by an exception
discards it.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from types import TracebackType
from typing import IO

import _zantic
from _zantic import _native

from ._memory import MemoryFile
from ._paths import AtomicOutput
from ._sources import PathLike, Writable, decode_text, encode_text, is_path, path_text, require_binary, stream_name
from .config import Config, as_config, native_config
from .errors import FormatError
from .reader import Thumbnail

__all__ = ["Writer", "guess_thumbnail_format"]

EResult = _zantic.EResult
EBlockType = _zantic.EBlockType
EThumbnailFormat = _zantic.EThumbnailFormat

MetadataInput = Mapping[str, str] | Iterable[tuple[str | bytes, str | bytes]]

# The first bytes of each image format.
IMAGE_SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", EThumbnailFormat.PNG),
    (b"\xff\xd8\xff", EThumbnailFormat.JPG),
    (b"qoif", EThumbnailFormat.QOI),
)


def guess_thumbnail_format(image: bytes) -> _zantic.EThumbnailFormat:
    """PNG, JPG or QOI, from the image's signature; ValueError for anything else."""
    for signature, fmt in IMAGE_SIGNATURES:
        if image.startswith(signature):
            return fmt
    raise ValueError("the image is not PNG, JPEG or QOI (give its format explicitly)")


# A metadata block is "key=value" lines: a key ends at its first "=", a pair at its line end.
KEY_BREAKERS = (b"=", b"\n", b"\r")
VALUE_BREAKERS = (b"\n", b"\r")
# Thumbnail sizes are 16-bit fields.
MAX_THUMBNAIL_SIDE = 0xFFFF


def _pairs(metadata: MetadataInput | None) -> list[tuple[bytes, bytes]]:
    """The pairs as bytes; ValueError naming the first pair that would read back
    as other pairs (a key holding "=" or a line end, a value holding a line end)."""
    if metadata is None:
        return []
    items = metadata.items() if isinstance(metadata, Mapping) else metadata
    pairs = [(encode_text(key), encode_text(value)) for key, value in items]
    for key, value in pairs:
        if any(breaker in key for breaker in KEY_BREAKERS) or any(breaker in value for breaker in VALUE_BREAKERS):
            shown = (decode_text(key), decode_text(value))
            raise ValueError(f"metadata pair {shown!r}: a key may not hold '=' or a line end, nor a value a line end")
    return pairs


def _thumbnail(
    image: bytes, width: int, height: int, format: _zantic.EThumbnailFormat | None
) -> tuple[_zantic.EThumbnailFormat, int, int, bytes]:
    """A thumbnail's fields as the file stores them; ValueError naming a size out of range."""
    for name, side in (("width", width), ("height", height)):
        if not isinstance(side, int) or not 0 <= side <= MAX_THUMBNAIL_SIDE:
            raise ValueError(f"thumbnail {name} {side!r} is not a whole number from 0 to {MAX_THUMBNAIL_SIDE}")
    fmt = guess_thumbnail_format(image) if format is None else format
    return fmt, width, height, bytes(image)


class Writer:
    """Writes a binary G-code file to a path or a binary file object."""

    def __init__(
        self,
        target: PathLike | IO[bytes],
        config: Config | _zantic.BinarizerConfig | None = None,
        *,
        file_metadata: MetadataInput | None = None,
        printer_metadata: MetadataInput | None = None,
        print_metadata: MetadataInput | None = None,
        slicer_metadata: MetadataInput | None = None,
        thumbnails: Iterable[Thumbnail] = (),
        overwrite: bool = True,
    ) -> None:
        self._config = as_config(config)
        # Everything given is checked before anything is created.
        metadata = [
            (kind, _pairs(pairs))
            for kind, pairs in (
                (EBlockType.FileMetadata, file_metadata),
                (EBlockType.PrinterMetadata, printer_metadata),
                (EBlockType.PrintMetadata, print_metadata),
                (EBlockType.SlicerMetadata, slicer_metadata),
            )
            if pairs is not None
        ]
        images = [_thumbnail(t.data, t.width, t.height, t.format) for t in thumbnails]
        self._stream: IO[bytes] | None = None
        # The file made for a file object target, copied into it on close.
        self._memory: MemoryFile | None = None
        if is_path(target):
            self.name = path_text(target)
            self._output = AtomicOutput(self.name, overwrite=overwrite)
            descriptor = self._output.__enter__().descriptor
        elif isinstance(target, Writable):
            require_binary(target)
            self.name = stream_name(target) or "<stream>"
            self._stream = target
            self._memory = MemoryFile()
            descriptor = self._memory.descriptor
        else:
            raise TypeError(f"expected a path or a binary file object, not {type(target).__name__}")
        self._started = False
        self._closed = False
        try:
            self._builder = _native.Builder(descriptor, self._stream is None and self._output.replaces)
            for kind, pairs in metadata:
                self._builder.set_metadata(kind.value, pairs)
            for fmt, width, height, image in images:
                self._builder.add_thumbnail(fmt.value, width, height, image)
        except OSError as error:
            self._abandon()
            raise OSError(error.errno, error.strerror, self.name) from None
        except BaseException:
            self._abandon()
            raise

    def set_metadata(self, kind: _zantic.EBlockType, metadata: MetadataInput) -> None:
        """Replaces the pairs of one metadata block (``EBlockType.PrinterMetadata`` ...);
        ValueError for a pair that would read back as other pairs."""
        self._builder.set_metadata(kind.value, _pairs(metadata))

    def add_thumbnail(
        self, image: bytes, width: int, height: int, format: _zantic.EThumbnailFormat | None = None
    ) -> None:
        """Adds a preview image; `format` defaults to what the image's signature says.
        ValueError for a width or height outside 0..65535."""
        fmt, width, height, data = _thumbnail(image, width, height, format)
        self._builder.add_thumbnail(fmt.value, width, height, data)

    def write(self, text: str | bytes) -> int:
        """Adds G-code text (str, or bytes taken as they are); returns its length."""
        data = encode_text(text)
        self._start()
        self._check(self._builder.write(data))
        return len(text)

    def close(self) -> None:
        """Writes the rest and puts the file in place; raises on any failure (the file is then discarded)."""
        if self._closed:
            return
        try:
            self._start()
            self._check(self._builder.finish())
        except BaseException:
            self._abandon()
            raise
        self._closed = True
        if self._stream is not None:
            assert self._memory is not None
            with self._memory:
                self._memory.copy_to(self._stream)
        else:
            self._output.__exit__(None, None, None)

    def abort(self) -> None:
        """Discards everything written; nothing appears under the target's name."""
        if not self._closed:
            self._abandon()

    def _abandon(self) -> None:
        self._closed = True
        builder = getattr(self, "_builder", None)
        if builder is not None:
            builder.discard()
        if self._memory is not None:
            self._memory.close()
        else:
            self._output.discard()

    def _start(self) -> None:
        if not self._started:
            self._started = True
            self._check(self._builder.start(native_config(self._config)))

    def _check(self, outcome: _native.Outcome) -> None:
        code = outcome.result
        if outcome.out_of_memory:
            raise MemoryError(f"out of memory writing {self.name}")
        if code == EResult.Success:
            return
        if outcome.errno:
            raise OSError(outcome.errno, os.strerror(outcome.errno), self.name)
        reasons = {
            EResult.MissingPrinterMetadata: "the printer metadata is empty",
            EResult.MissingPrintMetadata: "the print metadata is empty",
            EResult.MissingSlicerMetadata: "the slicer metadata is empty",
            EResult.WriteError: "a G-code line is longer than a G-code block can hold",
        }
        raise FormatError(code, reasons.get(code, _zantic.translate_result(code)), filename=self.name)

    def __enter__(self) -> Writer:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()
