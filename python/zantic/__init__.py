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

from ._version import __version__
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
    from types import ModuleType

    from _zantic import (
        ChecksumType,
        CompressionType,
        EBlockType,
        EResult,
        EThumbnailFormat,
        GCodeEncodingType,
        MetadataEncodingType,
    )

    from .analysis import Analysis, analyse, format_duration
    from .config import Config
    from .convert import default_threads, output_path, to_ascii, to_ascii_bytes, to_binary, to_binary_bytes
    from .reader import BinaryFile, Block, FileHeader, Metadata, Thumbnail, open
    from .verify import Verification, verify
    from .writer import Writer
else:
    ModuleType = type(sys)  # types.ModuleType, without importing types

# The API is imported on first use, so that `import zantic` (and the command
# line's start) loads neither the compiled library nor a module it does not
# use: the module of each name. The library's enumerations are _zantic's own.
_LAZY = {
    "EResult": "_zantic",
    "EBlockType": "_zantic",
    "CompressionType": "_zantic",
    "GCodeEncodingType": "_zantic",
    "MetadataEncodingType": "_zantic",
    "ChecksumType": "_zantic",
    "EThumbnailFormat": "_zantic",
    "Analysis": "zantic.analysis",
    "analyse": "zantic.analysis",
    "format_duration": "zantic.analysis",
    "Config": "zantic.config",
    "default_threads": "zantic.convert",
    "output_path": "zantic.convert",
    "to_ascii": "zantic.convert",
    "to_ascii_bytes": "zantic.convert",
    "to_binary": "zantic.convert",
    "to_binary_bytes": "zantic.convert",
    "BinaryFile": "zantic.reader",
    "Block": "zantic.reader",
    "FileHeader": "zantic.reader",
    "Metadata": "zantic.reader",
    "Thumbnail": "zantic.reader",
    "open": "zantic.reader",
    "Verification": "zantic.verify",
    "verify": "zantic.verify",
    "Writer": "zantic.writer",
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
    # With a fromlist, __import__ returns the named module itself (importlib would cost its own import).
    imported = __import__(module, fromlist=[name])
    while not hasattr(imported, name) and sys.modules.get(module) is not imported:
        # This thread waited for another one's import of the module, which
        # failed (under memory pressure, say) and was dropped, and the import
        # system handed over the module it left half made: import it anew,
        # which gives the module or raises its own failure here. Each pass
        # follows a failed import of another thread, so the passes are few.
        imported = __import__(module, fromlist=[name])
    value = getattr(imported, name)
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
