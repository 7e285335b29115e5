"""_zantic._native: the zantic package's part of the compiled module.

Block payload decoding, conversions and the file builder.

Results are EResult values as int (0 is success); errno values are 0 when no
file operation failed. Files are open descriptors that stay the caller's: an
input is read whole from its start and its offset put back, a regular output
file is emptied and written from its start. Everything here runs without the
GIL while it works.
"""

from collections.abc import Buffer, Callable

__version__: str
FORMAT_VERSION: int
MAGIC: bytes
SHORT_HEADER_SIZE: int
LONG_HEADER_SIZE: int
THUMBNAIL_PARAMETERS_SIZE: int
ENCODING_PARAMETERS_SIZE: int
CRC32_SIZE: int

ConfigValues = tuple[int, int, int, int, int, int, int, int]
ProgressCallback = Callable[[int, int], object] | None

def decode_metadata(
    compression: int, uncompressed_size: int, encoding: int, data: Buffer
) -> tuple[int, list[tuple[bytes, bytes]]]: ...
def decode_gcode(compression: int, uncompressed_size: int, encoding: int, data: Buffer) -> tuple[int, bytes]: ...
def to_binary(
    source: int,
    target: int,
    config: ConfigValues,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> tuple[int, int, int, bool]: ...
def to_ascii(
    source: int,
    target: int,
    verify_checksum: bool = True,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> tuple[int, int, int, bool]: ...

class Builder:
    def __init__(self, target: int, sync: bool = True) -> None: ...
    def set_metadata(self, block_type: int, pairs: list[tuple[bytes, bytes]]) -> None: ...
    def add_thumbnail(self, format: int, width: int, height: int, image: bytes) -> None: ...
    def start(self, config: ConfigValues) -> tuple[int, int]: ...
    def write(self, text: bytes) -> tuple[int, int]: ...
    def finish(self) -> tuple[int, int]: ...
    def discard(self) -> None: ...

def analyse(source: int) -> tuple[int, int, dict[str, object] | None]: ...
def to_binary_any_producer(
    source: int,
    target: int,
    config: ConfigValues,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> tuple[int, int, int, bool]: ...
def missing_conventions(source: int) -> tuple[int, int, list[str]]: ...
