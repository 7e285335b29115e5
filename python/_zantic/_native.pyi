"""_zantic._native: the zantic package's part of the compiled module.

Block payload decoding, conversions, the analysis and the file builder.

Conversions, the analysis and builder steps end with an ``Outcome``. Files are
open descriptors that stay the caller's: an input is read whole from its
start and its offset put back, a regular output file is emptied and written
from its start. The configuration is a ``_zantic.BinarizerConfig``.
Everything here runs without the GIL while it works.
"""

from collections.abc import Buffer, Callable
from typing import Literal

from _zantic import BinarizerConfig, EResult

__version__: str
FORMAT_VERSION: int
MAGIC: bytes
SHORT_HEADER_SIZE: int
LONG_HEADER_SIZE: int
THUMBNAIL_PARAMETERS_SIZE: int
ENCODING_PARAMETERS_SIZE: int
CRC32_SIZE: int

ProgressCallback = Callable[[int, int], object] | None

class Outcome:
    @property
    def result(self) -> EResult: ...
    @property
    def errno(self) -> int: ...
    @property
    def side(self) -> Literal["source", "target"] | None: ...
    @property
    def cancelled(self) -> bool: ...
    @property
    def out_of_memory(self) -> bool: ...

def decode_metadata(
    compression: int, uncompressed_size: int, encoding: int, data: Buffer
) -> tuple[int, list[tuple[bytes, bytes]]]: ...
def decode_gcode(compression: int, uncompressed_size: int, encoding: int, data: Buffer) -> tuple[int, bytes]: ...
def to_binary(
    source: int,
    target: int,
    config: BinarizerConfig,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> Outcome: ...
def to_ascii(
    source: int,
    target: int,
    verify_checksum: bool = True,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> Outcome: ...

class Builder:
    def __init__(self, target: int, sync: bool = True) -> None: ...
    def set_metadata(self, block_type: int, pairs: list[tuple[bytes, bytes]]) -> None: ...
    def add_thumbnail(self, format: int, width: int, height: int, image: bytes) -> None: ...
    def start(self, config: BinarizerConfig) -> Outcome: ...
    def write(self, text: bytes) -> Outcome: ...
    def finish(self) -> Outcome: ...
    def discard(self) -> None: ...

def analyse(source: int) -> tuple[Outcome, dict[str, object] | None]: ...
def to_binary_any_producer(
    source: int,
    target: int,
    config: BinarizerConfig,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> Outcome: ...
def missing_conventions(source: int) -> tuple[Outcome, list[str]]: ...
