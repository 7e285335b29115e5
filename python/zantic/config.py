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

import functools
import re
from collections.abc import Callable
from dataclasses import dataclass, fields
from typing import Any

import _zantic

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
    words = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "-", name.replace("MeatPack", "Meatpack"))
    return words.replace("_", "-").lower()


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


@dataclass(frozen=True)
class Config:
    file_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.file_metadata
    printer_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.printer_metadata
    print_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.print_metadata
    slicer_metadata_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.slicer_metadata
    gcode_compression: _zantic.CompressionType | str = LIBRARY_DEFAULTS.compression.gcode
    gcode_encoding: _zantic.GCodeEncodingType | str = LIBRARY_DEFAULTS.gcode_encoding
    metadata_encoding: _zantic.MetadataEncodingType | str = LIBRARY_DEFAULTS.metadata_encoding
    checksum: _zantic.ChecksumType | str = LIBRARY_DEFAULTS.checksum

    def __post_init__(self) -> None:
        for item in fields(self):
            enum = ENUM_OF_FIELD[item.name]
            object.__setattr__(self, item.name, member(enum, getattr(self, item.name)))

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


@functools.lru_cache(maxsize=64)
def native_config(config: Config) -> _zantic.BinarizerConfig:
    """``config`` as the native code takes it, made once per distinct Config (the
    native side copies it and never changes it, so one object serves every call)."""
    return config.to_binarizer_config()
