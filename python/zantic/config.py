"""The configuration of ASCII to binary conversion and of built files.

``Config`` holds what ``_zantic.BinarizerConfig`` holds: the compression of
each block kind, the G-code encoding, the metadata encoding and the checksum.
Its defaults are the conversion defaults (``_zantic.get_config()``): slicer
metadata deflated, G-code MeatPack-encoded with comments kept and compressed
with heatshrink 12/4, CRC-32 checksums. Every field takes the enumeration
member or its name in any case, with "-" or "_" ("heatshrink-12-4", "crc32").
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any

import _zantic

__all__ = ["Config"]

CompressionType = _zantic.CompressionType
GCodeEncodingType = _zantic.GCodeEncodingType
MetadataEncodingType = _zantic.MetadataEncodingType
ChecksumType = _zantic.ChecksumType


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
        wanted = value.replace("-", "_").casefold()
        for name, candidate in enum.__members__.items():
            if name.casefold() == wanted:
                return candidate
        names = ", ".join(name.replace("_", "-").lower() for name in enum.__members__)
        raise ValueError(f"{value!r} is not a {enum.__name__} (one of: {names})")
    raise TypeError(f"expected a {enum.__name__} member or its name, not {type(value).__name__}")


def names(enum: type[Any]) -> list[str]:
    """The names a user may type for the members of `enum`, in lower case with hyphens."""
    return [name.replace("_", "-").lower() for name in enum.__members__]


@dataclass(frozen=True)
class Config:
    file_metadata_compression: _zantic.CompressionType | str = CompressionType.none
    printer_metadata_compression: _zantic.CompressionType | str = CompressionType.none
    print_metadata_compression: _zantic.CompressionType | str = CompressionType.none
    slicer_metadata_compression: _zantic.CompressionType | str = CompressionType.Deflate
    gcode_compression: _zantic.CompressionType | str = CompressionType.Heatshrink_12_4
    gcode_encoding: _zantic.GCodeEncodingType | str = GCodeEncodingType.MeatPackComments
    metadata_encoding: _zantic.MetadataEncodingType | str = MetadataEncodingType.INI
    checksum: _zantic.ChecksumType | str = ChecksumType.CRC32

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

    def values(self) -> tuple[int, int, int, int, int, int, int, int]:
        """The eight numbers in BinarizerConfig's order, as _zantic._native takes them."""
        return tuple(getattr(self, item.name).value for item in fields(self))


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
