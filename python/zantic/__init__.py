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

import sys
from types import ModuleType

import _zantic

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

# Type checkers see the lazy names as imported; importing typing for its
# TYPE_CHECKING would cost the start more than the rest of this module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from .analysis import Analysis, analyse, format_duration
    from .config import Config
    from .convert import default_threads, output_path, to_ascii, to_ascii_bytes, to_binary, to_binary_bytes
    from .reader import BinaryFile, Block, FileHeader, Metadata, Thumbnail, open
    from .verify import Verification, verify
    from .writer import Writer

__version__: str = _zantic.__version__

# The library's enumerations, as _zantic defines them.
EResult = _zantic.EResult
EBlockType = _zantic.EBlockType
CompressionType = _zantic.CompressionType
GCodeEncodingType = _zantic.GCodeEncodingType
MetadataEncodingType = _zantic.MetadataEncodingType
ChecksumType = _zantic.ChecksumType
EThumbnailFormat = _zantic.EThumbnailFormat

# The rest of the API is imported on first use, so that `import zantic` (and
# the command line's start) costs little more than loading the library: the
# module of each name.
_LAZY = {
    "Analysis": "analysis",
    "analyse": "analysis",
    "format_duration": "analysis",
    "Config": "config",
    "default_threads": "convert",
    "output_path": "convert",
    "to_ascii": "convert",
    "to_ascii_bytes": "convert",
    "to_binary": "convert",
    "to_binary_bytes": "convert",
    "BinaryFile": "reader",
    "Block": "reader",
    "FileHeader": "reader",
    "Metadata": "reader",
    "Thumbnail": "reader",
    "open": "reader",
    "Verification": "verify",
    "verify": "verify",
    "Writer": "writer",
}


class _Package(ModuleType):
    """The package module: once the import system has loaded a submodule it
    sets it as an attribute of its package, but the function ``verify`` keeps
    the name it shares with its module (as when it was imported eagerly)."""

    def __setattr__(self, name: str, value: object) -> None:
        if name == "verify" and isinstance(value, ModuleType):
            return
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'zantic' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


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
