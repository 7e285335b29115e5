"""The configuration of ASCII to binary conversion and of built files.

``Config`` holds what ``_zantic.BinarizerConfig`` holds: the compression of
each block kind, the G-code encoding, the metadata encoding and the checksum.
Its defaults are the library's conversion defaults, read from it
(``_zantic.get_config()``): slicer metadata deflated, G-code MeatPack-encoded
with comments kept and compressed with heatshrink 12/4, CRC-32 checksums.
Every field takes the enumeration member or its name in any case, with "-" or
"_" ("heatshrink-12-4", "crc32"). It crosses into the native code as a
``_zantic.BinarizerConfig``.
"""

from __future__ import annotations

import _thread

import _zantic

# dataclasses and typing are not imported at run time: with what they import
# (inspect, ast) they would cost a conversion's start more than a small file's
# conversion.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

__all__ = ["Config"]

CompressionType = _zantic.CompressionType
GCodeEncodingType = _zantic.GCodeEncodingType
MetadataEncodingType = _zantic.MetadataEncodingType
ChecksumType = _zantic.ChecksumType


def _squashed(name: str) -> str:
    """`name` compared without case, "-" or "_": "meatpack-comments" is MeatPackComments."""
    return name.replace("-", "").replace("_", "").casefold()


def member[
    Member: (
        _zantic.CompressionType,
        _zantic.GCodeEncodingType,
        _zantic.MetadataEncodingType,
        _zantic.ChecksumType,
    )
](enum: type[Member], value: Member | str) -> Member:
    """The member of `enum` that `value` is or names."""
    if isinstance(value, enum):
        return value
    if isinstance(value, str):
        wanted = _squashed(value)
        for name, candidate in enum.__members__.items():
            if _squashed(name) == wanted:
                return candidate
        raise ValueError(f"{value!r} is not a {enum.__name__} (one of: {', '.join(names(enum))})")
    raise TypeError(f"expected a {enum.__name__} member or its name, not {type(value).__name__}")


def spelling(name: str) -> str:
    """The name a user types for a member: lower case, its words and numbers
    joined by "-" ("Heatshrink_12_4" -> "heatshrink-12-4", "MeatPackComments"
    -> "meatpack-comments"; MeatPack is one word)."""
    name = name.replace("MeatPack", "Meatpack")
    # A "-" before each capital that follows a small letter or a digit (no
    # regular expression: re costs the command line's start more than its work).
    words = [
        f"-{character}" if character in _CAPITALS and i > 0 and name[i - 1] in _WORD_ENDS else character
        for i, character in enumerate(name)
    ]
    return "".join(words).replace("_", "-").lower()


_CAPITALS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
_WORD_ENDS = frozenset("abcdefghijklmnopqrstuvwxyz0123456789")


def names(enum: type[Any]) -> list[str]:
    """The names a user may type for the members of `enum` (see ``spelling``)."""
    return [spelling(name) for name in enum.__members__]


def spelled(enum: type[Any]) -> Callable[[str], str]:
    """An argparse type: any spelling ``member`` takes becomes the one ``names`` lists."""

    def convert(text: str) -> str:
        try:
            return spelling(member(enum, text).name)
        except ValueError:
            return text  # argparse names the choices

    return convert


# The conversion defaults have one home, the library.
LIBRARY_DEFAULTS = _zantic.get_config()


# The fields of a Config, in order (its positional arguments).
FIELDS = (
    "file_metadata_compression",
    "printer_metadata_compression",
    "print_metadata_compression",
    "slicer_metadata_compression",
    "gcode_compression",
    "gcode_encoding",
    "metadata_encoding",
    "checksum",
)


class Config:
    """A frozen record of the eight settings, compared and hashed by value;
    every value given as a member or its name is stored as the member."""

    __slots__ = FIELDS

    file_metadata_compression: _zantic.CompressionType
    printer_metadata_compression: _zantic.CompressionType
    print_metadata_compression: _zantic.CompressionType
    slicer_metadata_compression: _zantic.CompressionType
    gcode_compression: _zantic.CompressionType
    gcode_encoding: _zantic.GCodeEncodingType
    metadata_encoding: _zantic.MetadataEncodingType
    checksum: _zantic.ChecksumType

    def __init__(
        self,
        file_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.file_metadata,
        printer_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.printer_metadata,
        print_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.print_metadata,
        slicer_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.slicer_metadata,
        gcode_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.gcode,
        gcode_encoding: _zantic.GCodeEncodingType | str = LIBRARY_DEFAULTS.gcode_encoding,
        metadata_encoding: _zantic.MetadataEncodingType | str = LIBRARY_DEFAULTS.metadata_encoding,
        checksum: _zantic.ChecksumType | str = LIBRARY_DEFAULTS.checksum,
    ) -> None:
        given: tuple[Any, ...] = (
            file_metadata_compression,
            printer_metadata_compression,
            print_metadata_compression,
            slicer_metadata_compression,
            gcode_compression,
            gcode_encoding,
            metadata_encoding,
            checksum,
        )
        for name, value in zip(FIELDS, given, strict=True):
            object.__setattr__(self, name, member(ENUM_OF_FIELD[name], value))

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in FIELDS)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}: a Config is frozen")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}: a Config is frozen")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Config):
            return NotImplemented
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in FIELDS)
        return f"Config({shown})"

    def __reduce__(self) -> tuple[type[Config], tuple[object, ...]]:
        return (Config, self._values())

    @classmethod
    def from_binarizer_config(cls, config: _zantic.BinarizerConfig) -> Config:
        """The same settings as a ``_zantic.BinarizerConfig``."""
        compression = config.compression
        return cls(
            compression.file_metadata,
            compression.printer_metadata,
            compression.print_metadata,
            compression.slicer_metadata,
            compression.gcode,
            config.gcode_encoding,
            config.metadata_encoding,
            config.checksum,
        )

    def to_binarizer_config(self) -> _zantic.BinarizerConfig:
        """The same settings as a new ``_zantic.BinarizerConfig``."""
        config = _zantic.BinarizerConfig()
        compression = config.compression
        compression.file_metadata = member(CompressionType, self.file_metadata_compression)
        compression.printer_metadata = member(CompressionType, self.printer_metadata_compression)
        compression.print_metadata = member(CompressionType, self.print_metadata_compression)
        compression.slicer_metadata = member(CompressionType, self.slicer_metadata_compression)
        compression.gcode = member(CompressionType, self.gcode_compression)
        config.gcode_encoding = member(GCodeEncodingType, self.gcode_encoding)
        config.metadata_encoding = member(MetadataEncodingType, self.metadata_encoding)
        config.checksum = member(ChecksumType, self.checksum)
        return config


ENUM_OF_FIELD: dict[str, type[Any]] = {
    "file_metadata_compression": CompressionType,
    "printer_metadata_compression": CompressionType,
    "print_metadata_compression": CompressionType,
    "slicer_metadata_compression": CompressionType,
    "gcode_compression": CompressionType,
    "gcode_encoding": GCodeEncodingType,
    "metadata_encoding": MetadataEncodingType,
    "checksum": ChecksumType,
}


def as_config(config: Config | _zantic.BinarizerConfig | None) -> Config:
    if config is None:
        return Config()
    if isinstance(config, Config):
        return config
    if isinstance(config, _zantic.BinarizerConfig):
        return Config.from_binarizer_config(config)
    raise TypeError(f"config must be a zantic.Config or a _zantic.BinarizerConfig, not {type(config).__name__}")


# The native configurations made, the last NATIVE_CONFIGS_KEPT distinct ones:
# a dict under a lock, not functools.lru_cache, whose import (with
# collections) would cost the command line's start more than its work.
NATIVE_CONFIGS_KEPT = 64
_native_configs: dict[Config, _zantic.BinarizerConfig] = {}
_native_configs_lock = _thread.allocate_lock()


def native_config(config: Config) -> _zantic.BinarizerConfig:
    """``config`` as the native code takes it, made once per distinct Config (the
    native side copies it and never changes it, so one object serves every call)."""
    with _native_configs_lock:
        native = _native_configs.get(config)
        if native is None:
            native = config.to_binarizer_config()
            if len(_native_configs) >= NATIVE_CONFIGS_KEPT:
                del _native_configs[next(iter(_native_configs))]  # the oldest
            _native_configs[config] = native
        return native
