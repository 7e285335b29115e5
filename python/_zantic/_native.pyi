"""_zantic._native: the zantic package's part of the compiled module.

Reading binary files, conversions, the analysis and the file builder.

Conversions, the analysis and builder steps end with an ``Outcome``. Files are
open descriptors that stay the caller's: an input is read whole from its
start and its offset put back, a regular output file is emptied and written
from its start. A conversion's input may also be bytes, read in place. The
configuration is a ``_zantic.BinarizerConfig``. Everything here runs without
the GIL while it works.
"""

from collections.abc import Buffer, Callable, Iterable
from typing import Literal

from _zantic import BinarizerConfig, EResult

__version__: str
FORMAT_VERSION: int
MAGIC: bytes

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

# (result, reason, block index or None, offset or None, errno) of a fault.
Fault = tuple[int, str, int | None, int | None, int]
# A file descriptor, a byte buffer, or a binary file object (read and seek).
Source = int | Buffer | object

class BlockTable:
    """The file header and blocks of a file, 24 bytes a block."""

    @property
    def version(self) -> int: ...
    @property
    def checksum(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def has_gcode(self) -> bool: ...
    def __len__(self) -> int: ...
    def record(
        self, index: int
    ) -> tuple[int, int, int, int, int, int | None, tuple[int, int, int] | None, int, int, int, int]: ...
    def types(self) -> bytes: ...
    def summary(self, start: int, stop: int) -> tuple[int, int, int, int]: ...

def open_file(
    source: Source, metadata_limit: int, thumbnail_limit: int
) -> tuple[Fault | None, BlockTable, list[tuple[int, list[tuple[bytes, bytes]]]], list[tuple[int, bytes]]]: ...
def open_path(path: bytes, filename: str) -> int | None: ...
def close_descriptor(fd: int) -> None: ...
def read_file_header(source: Source) -> tuple[int, int, int]: ...
def verify(
    source: Source, threads: int = 1, checksums: bool = True, payloads: bool = True, progress: ProgressCallback = None
) -> tuple[Fault | None, BlockTable, int, bool]: ...

class TextReader:
    """The G-code text of a file in pieces that end at a line feed."""

    def __init__(self, source: Source, table: BlockTable, verify_checksum: bool = True) -> None: ...
    def lines(self) -> tuple[Fault | None, list[str]]: ...

def prepare_thread() -> None: ...
def to_binary(
    source: int | Buffer,
    target: int,
    config: BinarizerConfig,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> Outcome: ...
def to_binary_bytes(
    source: int | Buffer,
    config: BinarizerConfig,
    capacity: int,
    threads: int = 1,
    progress: ProgressCallback = None,
    spill: int = -1,
) -> tuple[Outcome, bytes | None]: ...
def to_ascii_bytes(
    source: int | Buffer,
    capacity: int,
    verify_checksum: bool = True,
    threads: int = 1,
    progress: ProgressCallback = None,
    spill: int = -1,
) -> tuple[Outcome, bytes | None]: ...
def to_ascii(
    source: int | Buffer,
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
    source: int | Buffer,
    target: int,
    config: BinarizerConfig,
    threads: int = 1,
    progress: ProgressCallback = None,
    sync: bool = True,
) -> Outcome: ...
def to_binary_any_producer_bytes(
    source: int | Buffer,
    config: BinarizerConfig,
    capacity: int,
    threads: int = 1,
    progress: ProgressCallback = None,
    spill: int = -1,
) -> tuple[Outcome, bytes | None]: ...
def missing_conventions(source: int | Buffer) -> tuple[Outcome, list[str]]: ...

# (ending, outcome, output size, input size, input descriptor or -1, folder
# descriptor or -1, temporary name or None) of a whole path conversion; ending
# 0 declined, 1 finished, 2 temporary file replaced, 3 rename left to the caller.
PathRan = tuple[int, Outcome, int, int, int, int, bytes | None]

def to_binary_path(
    source: bytes,
    target: bytes,
    config: BinarizerConfig,
    overwrite: bool,
    in_place: bool,
    threads: int,
    thread_limit: int,
    input_per_thread: int,
    retry_on: Iterable[EResult] | None = None,
    progress_for_size: Callable[[int], ProgressCallback] | None = None,
) -> PathRan: ...
def to_ascii_path(
    source: bytes,
    target: bytes,
    verify_checksum: bool,
    overwrite: bool,
    in_place: bool,
    threads: int,
    thread_limit: int,
    input_per_thread: int,
    progress_for_size: Callable[[int], ProgressCallback] | None = None,
) -> PathRan: ...
def current_umask() -> int: ...
def remove_stale_temporaries(folder: int) -> None: ...
def convert_paths(
    binary: bool,
    pairs: list[tuple[bytes, bytes]],
    config: BinarizerConfig | None,
    verify_checksum: bool,
    overwrite: bool,
    in_place: bool,
    jobs: int,
    threads: int,
    thread_limit: int,
    input_per_thread: int,
    retry_on: Iterable[EResult] | None,
    each: Callable[[int, PathRan, float], object],
    progress: Callable[[int, int, int], object] | None,
) -> None: ...
def renameat2(old_folder: int, old_name: bytes, new_folder: int, new_name: bytes, flags: int) -> int: ...
