"""zantic: binary G-code files for 3D printers.

Convert slicer G-code to the binary format and back, read a binary file's
metadata and thumbnails without decoding its G-code, iterate its G-code line
by line, verify it completely, and build one from your own data::

    import zantic

    zantic.to_binary("print.gcode", "print.bgcode")
    with zantic.open("print.bgcode") as f:
        print(f.print_metadata.get("estimated printing time (normal mode)"))
    zantic.verify("print.bgcode")
    zantic.to_ascii("print.bgcode", "print.txt.gcode")
    zantic.to_binary("other.gcode", any_producer=True)  # G-code from any slicer
    print(zantic.analyse("other.gcode").print_time_text)

Failures are exceptions: ``OSError`` subclasses for the file system, naming
the path, and ``zantic.FormatError`` (with the library's ``EResult``, block
index and offset) for the content. The command line is ``zantic`` (or
``python -m zantic``).
"""

from __future__ import annotations

import _zantic
from _zantic import _native

from .analysis import Analysis, analyse, format_duration
from .config import Config
from .convert import default_threads, output_path, to_ascii, to_ascii_bytes, to_binary, to_binary_bytes
from .errors import (
    AlreadyBinaryError,
    CancelledError,
    EmptyFileError,
    FormatError,
    NotBinaryError,
    SameFileError,
    UnknownVersionError,
    ZanticError,
)
from .reader import BinaryFile, Block, FileHeader, Metadata, Thumbnail, open
from .verify import Verification, verify
from .writer import Writer

__version__: str = _native.__version__

# The library's enumerations, as _zantic defines them.
EResult = _zantic.EResult
EBlockType = _zantic.EBlockType
CompressionType = _zantic.CompressionType
GCodeEncodingType = _zantic.GCodeEncodingType
MetadataEncodingType = _zantic.MetadataEncodingType
ChecksumType = _zantic.ChecksumType
EThumbnailFormat = _zantic.EThumbnailFormat

__all__ = [
    "AlreadyBinaryError",
    "Analysis",
    "BinaryFile",
    "Block",
    "CancelledError",
    "ChecksumType",
    "CompressionType",
    "Config",
    "EBlockType",
    "EResult",
    "EThumbnailFormat",
    "EmptyFileError",
    "FileHeader",
    "FormatError",
    "GCodeEncodingType",
    "Metadata",
    "MetadataEncodingType",
    "NotBinaryError",
    "SameFileError",
    "Thumbnail",
    "UnknownVersionError",
    "Verification",
    "Writer",
    "ZanticError",
    "__version__",
    "analyse",
    "default_threads",
    "format_duration",
    "open",
    "output_path",
    "to_ascii",
    "to_ascii_bytes",
    "to_binary",
    "to_binary_bytes",
    "verify",
]
