"""Whole-file conversions: ASCII G-code to binary and back.

Each direction takes paths (``str``, ``bytes`` or ``os.PathLike``), binary
file objects (``io.BytesIO``, an upload stream, an open file) or, with the
``*_bytes`` forms, bytes. The conversion itself runs natively with the GIL
released, so other Python threads keep running and conversions in several
threads run side by side. Bytes and file objects are converted in memory,
as fast as files: the native code reads bytes, and a BytesIO's content, in
place, and any other file object's content once read into one buffer; the
output is made straight in the bytes returned, and written to a file object
in one piece. No file is made in any folder, except that a file object's
content or output beyond STREAM_MEMORY_LIMIT goes through an unnamed
temporary file (see ``zantic._memory``), so that memory stays bounded.

Path outputs are written through a temporary file in the output's folder and
renamed into place only after everything, including the final flush, sync and
close, succeeded (see ``zantic._paths``): a failure leaves no file under the
output name, and the input is never the output unless ``in_place=True``. The
common case, a regular input and a new or regular output named plainly, runs
whole in one native call with the GIL released once, by the same rules
(``_native.to_binary_path``); ``convert_paths`` runs many such conversions on
native threads that never take the GIL (the command line's conversions). The
cases the native call declines take this package's own path code.
"""

from __future__ import annotations

import errno
import io
import os
import stat

import _zantic
from _zantic import _native

from ._memory import COPY_CHUNK, MemoryFile
from ._paths import AtomicOutput, named, open_input, rename_left
from ._sources import PathLike, Readable, Writable, is_path, path_text, require_binary, stream_name
from .errors import AlreadyBinaryError, CancelledError, EmptyFileError, FormatError

# Imported when used: the configuration (dataclasses) only for a config other
# than the defaults, the block reader only for a binary input, so that a
# conversion to binary with the defaults starts quickly.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import IO, BinaryIO, TypeGuard

    from .config import Config

__all__ = [
    "ASCII_SUFFIX",
    "BINARY_SUFFIX",
    "default_threads",
    "output_path",
    "to_ascii",
    "to_ascii_bytes",
    "to_binary",
    "to_binary_bytes",
]

EResult = _zantic.EResult

ASCII_SUFFIX = ".gcode"
BINARY_SUFFIX = ".bgcode"

# Threads a single conversion uses by default: every core up to this many;
# beyond it the work per thread gets too small to pay for the threads.
MAX_DEFAULT_THREADS = 8
# Input bytes that make one more default thread worth its start: a thread
# pays off only over many 64 KiB G-code blocks, and starting threads for a
# small file costs more than the file's whole conversion.
INPUT_PER_THREAD = 1 << 20

# Aliases evaluated only when asked for: typing (IO) is not imported at run time.
type ProgressCallback = Callable[[int, int], object]
type Source = PathLike | IO[bytes]
type Target = PathLike | IO[bytes]

# Results by which the standard conversion refuses G-code for its conventions.
REFUSALS = frozenset(
    (
        EResult.InvalidAsciiGCodeFile,
        EResult.MissingPrinterMetadata,
        EResult.MissingPrintMetadata,
        EResult.MissingSlicerMetadata,
    )
)


def default_threads(size: int | None = None) -> int:
    """Threads a conversion uses unless told: one per core this process may run on
    (``os.process_cpu_count()``, which honours the CPU affinity) up to
    MAX_DEFAULT_THREADS, and for an input of `size` bytes no more than one per
    INPUT_PER_THREAD."""
    count = max(1, min(os.process_cpu_count() or 1, MAX_DEFAULT_THREADS))
    if size is not None:
        count = max(1, min(count, size // INPUT_PER_THREAD))
    return count


def _check_threads(threads: object) -> None:
    """ValueError naming `threads` unless it is None (the default) or a whole number of at least 1."""
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a whole number of at least 1 (or None for the default), not {threads!r}")


def steady_progress(progress: ProgressCallback | None, size: int) -> ProgressCallback | None:
    """`progress` called with bytes of the input (`size` in all) that never go
    down within the call: the native passes count in their own total (the
    conversion to binary reads its input twice), and a retry of the
    any-producer conversion starts again from 0, which is shown as no progress
    until it passes what was already reported."""
    if progress is None:
        return None
    reported = -1

    def report(done: int, total: int) -> object:
        nonlocal reported
        share = done * size // total if total > 0 else 0
        if share > reported:
            reported = min(share, size)
        return progress(reported, size)

    return report


def output_path(source: PathLike, *, binary: bool) -> str:
    """The default output beside `source`: the other extension (.gcode <-> .bgcode).

    Any other extension is kept and the new one added ("print.txt" -> "print.txt.bgcode").
    """
    path = path_text(source)
    stem, suffix = os.path.splitext(path)
    old, new = (ASCII_SUFFIX, BINARY_SUFFIX) if binary else (BINARY_SUFFIX, ASCII_SUFFIX)
    return (stem if suffix.lower() == old else path) + new


def to_binary(
    source: Source,
    target: Target | None = None,
    config: Config | _zantic.BinarizerConfig | None = None,
    *,
    in_place: bool = False,
    overwrite: bool = True,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
    any_producer: bool = False,
) -> int:
    """Converts ASCII G-code into a binary G-code file; returns the size of the output
    (0 for a target that is not a regular file, such as a pipe or a device).

    Without `any_producer` the input must follow the comment conventions of
    the slicer the format comes from (a refused file raises ``FormatError``
    naming what it lacks). With it, G-code from any slicer, or none, converts:
    files the standard conversion accepts still take that path (the same
    bytes), the others get their metadata from the slicer's own comments
    where they can be recognised and from the analysis of the moves otherwise.

    `target` defaults to `source` with the extension .bgcode (`source` itself
    with `in_place`). `config` is a ``zantic.Config`` (default: the conversion
    defaults) or a ``_zantic.BinarizerConfig``. `overwrite=False` refuses an
    existing target (FileExistsError). `progress(done, total)` is called with
    bytes of input; returning False (or raising) cancels, with CancelledError
    (or the exception) and no output left behind.
    """
    settings = _settings(config)
    run = _binary_run(settings, threads, progress, any_producer)
    by_path = _binary_by_path(settings, threads, progress, any_producer)
    return _convert(source, target, run, binary=True, in_place=in_place, overwrite=overwrite, by_path=by_path)


def to_ascii(
    source: Source,
    target: Target | None = None,
    *,
    verify: bool = True,
    in_place: bool = False,
    overwrite: bool = True,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
) -> int:
    """Converts a binary G-code file into ASCII G-code; returns the size of the output.

    `target` defaults to `source` with the extension .gcode. With `verify`
    (the default) every block's checksum is checked on the way. Otherwise as
    ``to_binary``.
    """
    run = _ascii_run(verify, threads, progress)
    by_path = _ascii_by_path(verify, threads, progress)
    return _convert(
        source, target, run, binary=False, in_place=in_place, overwrite=overwrite, checksums=verify, by_path=by_path
    )


def to_binary_bytes(
    data: bytes | bytearray | memoryview,
    config: Config | _zantic.BinarizerConfig | None = None,
    *,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
    any_producer: bool = False,
) -> bytes:
    """The binary G-code file made from the ASCII G-code `data` (`any_producer` as for ``to_binary``).

    The conversion runs in memory: no file is made anywhere."""
    return _bytes(data, _binary_run(_settings(config), threads, progress, any_producer), binary=True)


def to_ascii_bytes(
    data: bytes | bytearray | memoryview,
    *,
    verify: bool = True,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
) -> bytes:
    """The ASCII G-code of the binary G-code file `data`, converted in memory."""
    return _bytes(data, _ascii_run(verify, threads, progress), binary=False, checksums=verify)


# Runs a native conversion from an open file (a descriptor) or bytes to an
# open file; the flag asks for a sync before the close, the number is the
# size of the input (it decides the default threads).
# What the native conversion reads: a descriptor, or bytes read in place.
type NativeSource = int | memoryview
# How a run ended, with its output when its target was IntoBytes.
type Ran = tuple[_native.Outcome, bytes | None]
type FileConversion = Callable[..., _native.Outcome]
type BytesConversion = Callable[..., Ran]
# The ASCII form of a binary file is rarely more than this many times its size
# (MeatPack and compression undone); more room is found by converting again.
ASCII_GROWTH = 8
# A file object's content, and a conversion's output on its way to a file
# object, are held in memory up to this many bytes; beyond it they go
# through an unnamed temporary file, so a pipe of any length takes bounded
# memory.
STREAM_MEMORY_LIMIT = 64 << 20
# A conversion into bytes that found no room there (or no such output).
NO_ROOM = frozenset((errno.ENOSPC, errno.ENOTSUP))

type NativeRun = Callable[[NativeSource, int | IntoBytes, bool, int], Ran]


class IntoBytes:
    """A run's target that is a new bytes object of at most `capacity` bytes;
    with `spill` (a descriptor of a file, emptied then) an output that outgrows it
    goes on in that file instead, and the run gives no bytes."""

    __slots__ = ("capacity", "spill")

    def __init__(self, capacity: int, spill: int = -1) -> None:
        self.capacity, self.spill = capacity, spill


def _binary_run(
    settings: _zantic.BinarizerConfig,
    threads: int | None,
    progress: ProgressCallback | None,
    any_producer: bool,
) -> NativeRun:
    _check_threads(threads)
    steady = _steady(progress)

    def run(source: NativeSource, target: int | IntoBytes, sync: bool, size: int) -> Ran:
        count = threads or default_threads(size)
        report = steady(size)

        def attempt(into_file: FileConversion, into_bytes: BytesConversion) -> Ran:
            if isinstance(target, IntoBytes):
                return into_bytes(source, settings, target.capacity, count, report, target.spill)
            return into_file(source, target, settings, count, report, sync), None

        ran = attempt(_native.to_binary, _native.to_binary_bytes)
        if any_producer and not ran[0].cancelled and ran[0].result in REFUSALS:
            # The target is emptied first: nothing of the refused attempt stays.
            ran = attempt(_native.to_binary_any_producer, _native.to_binary_any_producer_bytes)
        return ran

    return run


# A whole conversion from the path `source` to the path `target` (file-system
# encoded) in one native call, with `overwrite` and `in_place`; what it
# returns is read by _by_path.
type PathRan = tuple[int, _native.Outcome, int, int, int, int, bytes | None]
type PathRun = Callable[[bytes, bytes, bool, bool], PathRan]
# How a path run ended (see _native.to_binary_path).
DECLINED, FINISHED, REPLACED, RENAME_LEFT = range(4)


def _binary_by_path(
    settings: _zantic.BinarizerConfig, threads: int | None, progress: ProgressCallback | None, any_producer: bool
) -> PathRun:
    retry = REFUSALS if any_producer else None

    def by_path(source: bytes, target: bytes, overwrite: bool, in_place: bool) -> PathRan:
        limit = threads or default_threads()
        sizing = None if progress is None else _steady(progress)
        return _native.to_binary_path(
            source, target, settings, overwrite, in_place, threads or 0, limit, INPUT_PER_THREAD, retry, sizing
        )

    return by_path


def _ascii_by_path(verify: bool, threads: int | None, progress: ProgressCallback | None) -> PathRun:
    def by_path(source: bytes, target: bytes, overwrite: bool, in_place: bool) -> PathRan:
        limit = threads or default_threads()
        sizing = None if progress is None else _steady(progress)
        return _native.to_ascii_path(
            source, target, verify, overwrite, in_place, threads or 0, limit, INPUT_PER_THREAD, sizing
        )

    return by_path


def _by_path(
    by_path: PathRun, source: str, target: str, *, overwrite: bool, in_place: bool, binary: bool, checksums: bool
) -> int | None:
    """The size of the output the whole native conversion from `source` to `target`
    made, or the error it met; None when it declined (nothing was made: the
    path is one the package's own path code handles)."""
    ran = by_path(os.fsencode(source), os.fsencode(target), overwrite, in_place)
    return path_result(ran, source, target, binary=binary, checksums=checksums)


def path_result(ran: PathRan, source: str, target: str, *, binary: bool, checksums: bool = True) -> int | None:
    """What a native path conversion from `source` to `target` ended with: the
    size of the output, None when it declined, or the error it raises."""
    ending, outcome, size, _, descriptor, folder, temporary = ran
    if ending == DECLINED:
        return None
    if ending == REPLACED:
        raise PermissionError(errno.EACCES, "the temporary file was replaced by another user", target)
    if ending == RENAME_LEFT:
        assert temporary is not None
        rename_left(folder, os.fsdecode(temporary), target)
        return size
    try:
        _finish(outcome, Input(descriptor, 0, source), target=target, binary=binary, checksums=checksums)
    finally:
        if descriptor >= 0:
            os.close(descriptor)
    return size


def convert_paths(
    pairs: list[tuple[str, str]],
    each: Callable[[int, PathRan, float], object],
    *,
    binary: bool,
    config: Config | _zantic.BinarizerConfig | None = None,
    verify: bool = True,
    overwrite: bool = True,
    in_place: bool = False,
    jobs: int = 1,
    threads: int | None = None,
    thread_limit: int | None = None,
    any_producer: bool = False,
    progress: Callable[[int, int, int], object] | None = None,
) -> None:
    """Converts every (source, target) pair of paths on `jobs` native threads that
    never take the GIL (see _native.convert_paths): `each(index, ran, seconds)`
    gets every pair's ending in order, for path_result to read (a declined pair
    is the caller's to convert another way). Threads per file: `threads`, else
    one per INPUT_PER_THREAD bytes up to `thread_limit` (default_threads()).
    Ctrl-C or an exception from a callback cancels the files under way, which
    leave nothing behind, and is raised once every thread ended."""
    _check_threads(threads)
    settings = _settings(config) if binary else None
    retry = REFUSALS if binary and any_producer else None
    encoded = [(os.fsencode(source), os.fsencode(target)) for source, target in pairs]
    limit = thread_limit or default_threads()
    _native.convert_paths(
        binary,
        encoded,
        settings,
        verify,
        overwrite,
        in_place,
        jobs,
        threads or 0,
        limit,
        INPUT_PER_THREAD,
        retry,
        each,
        progress,
    )


def _steady(progress: ProgressCallback | None) -> Callable[[int], ProgressCallback | None]:
    """The steady progress of one call (see steady_progress), made once for all its attempts."""
    made: dict[int, ProgressCallback | None] = {}

    def report(size: int) -> ProgressCallback | None:
        if size not in made:
            made[size] = steady_progress(progress, size)
        return made[size]

    return report


def _settings(config: Config | _zantic.BinarizerConfig | None) -> _zantic.BinarizerConfig:
    """The configuration as the native code takes it: the library's defaults for None."""
    if config is None:
        return _library_defaults()
    from .config import as_config, native_config

    return native_config(as_config(config))


_defaults: list[_zantic.BinarizerConfig] = []


def _library_defaults() -> _zantic.BinarizerConfig:
    """The library's default configuration, asked for once (functools.cache
    would import functools and collections at the start)."""
    if not _defaults:
        _defaults.append(_zantic.get_config())
    return _defaults[0]


def _ascii_run(verify: bool, threads: int | None, progress: ProgressCallback | None) -> NativeRun:
    _check_threads(threads)
    steady = _steady(progress)

    def run(source: NativeSource, target: int | IntoBytes, sync: bool, size: int) -> Ran:
        count = threads or default_threads(size)
        if isinstance(target, IntoBytes):
            return _native.to_ascii_bytes(source, target.capacity, verify, count, steady(size), target.spill)
        return _native.to_ascii(source, target, verify, count, steady(size), sync), None

    return run


def _bytes(data: bytes | bytearray | memoryview, run: NativeRun, *, binary: bool, checksums: bool = True) -> bytes:
    """The output of `run` on `data`, which the native code reads in place (`checksums` says
    whether a binary input's checksums are checked)."""
    with memoryview(data) as view:
        opened = _memory_input(view.cast("B"), "<bytes>", binary=binary)
        output = _in_bytes(opened, run, "<bytes>", binary=binary, checksums=checksums)
        if output is not None:
            return output
        with MemoryFile() as target:
            outcome, _ = run(opened.source, target.descriptor, False, opened.size)
            _finish(outcome, opened, target="<bytes>", binary=binary, checksums=checksums)
            return target.contents()


def _foreseen(size: int, binary: bool) -> int:
    """The most a conversion of `size` bytes is expected to write."""
    return size + size // 4 if binary else ASCII_GROWTH * size


def _in_bytes(opened: Input, run: NativeRun, target_name: str, *, binary: bool, checksums: bool) -> bytes | None:
    """The output of `run`, made straight in the bytes returned; None when it needs more room
    than foreseen, or where the platform has no such output (the caller converts into a file)."""
    ran = _attempt(opened, run, IntoBytes(_room(opened.size, binary)))
    if ran is None:
        return None
    _finish(ran[0], opened, target=target_name, binary=binary, checksums=checksums)
    return ran[1]


def _attempt(opened: Input, run: NativeRun, into: IntoBytes) -> Ran | None:
    """`run` into bytes; None when they found no room (or none could be made), or where the
    platform has no such output."""
    try:
        outcome, output = run(opened.source, into, False, opened.size)
    except MemoryError:  # no such room to be had: a file grows as it must
        return None
    if output is None and outcome.side == "target" and outcome.errno in NO_ROOM:
        return None
    return outcome, output


def _room(size: int, binary: bool) -> int:
    """The room reserved for the output of `size` bytes in bytes: reserved, not touched
    (only the pages written come to exist)."""
    return _foreseen(size, binary) + (1 << 20)


def _convert(
    source: Source,
    target: Target | None,
    run: NativeRun,
    *,
    binary: bool,
    in_place: bool,
    overwrite: bool,
    checksums: bool = True,
    by_path: PathRun | None = None,
) -> int:
    """Converts through `run`, or from a path to a path through `by_path` where it takes the
    call; `checksums` says whether a binary input's checksums are checked."""
    if is_path(source):
        source_path = path_text(source)
        if target is None:
            target = source_path if in_place else output_path(source_path, binary=binary)
        if by_path is not None and is_path(target):
            size = _by_path(
                by_path,
                source_path,
                path_text(target),
                overwrite=overwrite,
                in_place=in_place,
                binary=binary,
                checksums=checksums,
            )
            if size is not None:
                return size
        if not in_place and is_stream_path(source_path):
            # A pipe or FIFO has no size and cannot be read twice: it is read whole as a stream is.
            with open(source_path, "rb") as stream:
                return _convert(
                    stream, target, run, binary=binary, in_place=False, overwrite=overwrite, checksums=checksums
                )
        with open_input(source_path) as (stream, status):
            _check_input(stream, status.st_size, source_path, binary=binary)
            # The native code reads the file opened here, not whatever the name names by then.
            opened = Input(stream.fileno(), status.st_size, source_path, status)
            return _into(
                opened, target, run, binary=binary, in_place=in_place, overwrite=overwrite, checksums=checksums
            )
    if not isinstance(source, Readable):
        raise TypeError(f"expected a path or a binary file object, not {type(source).__name__}")
    require_binary(source)
    if target is not None and not is_path(target):
        require_binary(target)
    if target is None or in_place:
        raise TypeError("a file object source needs a target path or file object")
    name = stream_name(source) or "<stream>"
    held = read_rest(source)
    if isinstance(held, MemoryFile):
        with held:
            opened = _spilled_input(held, name, binary=binary)
            return _into(opened, target, run, binary=binary, in_place=False, overwrite=overwrite, checksums=checksums)
    with memoryview(held) as view:
        del held  # `view` alone holds a BytesIO's content, which it lets go on leaving
        opened = _memory_input(view, name, binary=binary)
        return _into(opened, target, run, binary=binary, in_place=False, overwrite=overwrite, checksums=checksums)


def read_rest(stream: Readable) -> bytearray | memoryview | MemoryFile:
    """Everything `stream` still holds, which it no longer holds afterwards: the
    rest of a plain BytesIO's content, not copied (the caller releases the
    view), or what any other stream reads, in pieces into one buffer, or into
    an unnamed temporary file once it holds more than STREAM_MEMORY_LIMIT."""
    if type(stream) is io.BytesIO:
        start = stream.tell()
        stream.seek(0, io.SEEK_END)
        # getvalue() hands out the BytesIO's own bytes object, which nothing
        # can change (the BytesIO copies it before a later write), where
        # getbuffer() would first copy a buffer the BytesIO shares, as one
        # made from bytes does.
        return memoryview(stream.getvalue())[start:]
    held = bytearray()
    while piece := stream.read(COPY_CHUNK):
        held += piece
        if len(held) > STREAM_MEMORY_LIMIT:
            spilled = MemoryFile(on_disk=True)
            try:
                spilled.write(held)
                del held
                spilled.fill_from(stream)
            except BaseException:
                spilled.close()
                raise
            return spilled
    return held


def is_stream_path(path: str) -> bool:
    """Whether `path` names a pipe, FIFO or character device (read as a stream)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # opening it reports why
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)


class Input:
    """The checked input of a conversion: what the native code reads (a
    descriptor or bytes), its size, the name messages give it, and the file's
    status (None for bytes)."""

    __slots__ = ("name", "size", "source", "status")

    def __init__(self, source: NativeSource, size: int, name: str, status: os.stat_result | None = None) -> None:
        self.source, self.size, self.name, self.status = source, size, name, status


def _head_size(binary: bool) -> int:
    """How many leading bytes the check of a conversion's input reads."""
    if binary:
        return len(_native.MAGIC)
    from . import _blocks

    return _blocks.TEXT_SNIFF_SIZE


def _memory_input(data: memoryview, name: str, *, binary: bool) -> Input:
    """The bytes `data` as a checked conversion input named `name`."""
    _check_input(io.BytesIO(data[: _head_size(binary)]), len(data), name, binary=binary)
    return Input(data, len(data), name)


def _spilled_input(spilled: MemoryFile, name: str, *, binary: bool) -> Input:
    """The content of the temporary file `spilled` as a checked conversion input named `name`."""
    size = spilled.size()
    head = os.pread(spilled.descriptor, _head_size(binary), 0)
    _check_input(io.BytesIO(head), size, name, binary=binary)
    return Input(spilled.descriptor, size, name)


def _into(
    opened: Input, target: Target, run: NativeRun, *, binary: bool, in_place: bool, overwrite: bool, checksums: bool
) -> int:
    """Converts the open input into `target`; the size of the output (0 for a device or pipe)."""
    if is_path(target):
        target_path = path_text(target)
        with AtomicOutput(target_path, overwrite=overwrite, source=opened.status, in_place=in_place) as output:
            if output.direct and binary:
                # The binary writer seeks back to finish what it wrote; a device or pipe cannot.
                with os.fdopen(output.descriptor, "wb", closefd=False) as device:
                    _through_memory(opened, run, device, target_path, binary=binary, checksums=checksums)
                return 0
            outcome, _ = run(opened.source, output.descriptor, output.replaces, opened.size)
            _finish(outcome, opened, target=target_path, binary=binary, checksums=checksums)
            return 0 if output.direct else os.fstat(output.descriptor).st_size
    if not isinstance(target, Writable):
        raise TypeError(f"expected a path or a binary file object as target, not {type(target).__name__}")
    require_binary(target)
    name = stream_name(target) or "<stream>"
    return _through_memory(opened, run, target, name, binary=binary, checksums=checksums)


def _through_memory(
    source: Input, run: NativeRun, target: Writable, target_name: str, *, binary: bool, checksums: bool
) -> int:
    """Converts `source` in memory (into bytes, else into a memory file), then writes that to
    `target` and flushes it; the byte count. An output that may outgrow STREAM_MEMORY_LIMIT
    is made in bytes up to it and goes on in an unnamed temporary file beyond it."""
    try:
        if _room(source.size, binary) <= STREAM_MEMORY_LIMIT:
            output = _in_bytes(source, run, target_name, binary=binary, checksums=checksums)
            if output is not None:
                write_whole(target, output)
                return len(output)
            with MemoryFile() as converted:
                return _into_file(source, run, converted, target, target_name, binary=binary, checksums=checksums)
        with MemoryFile(on_disk=True) as spill:
            ran = _attempt(source, run, IntoBytes(STREAM_MEMORY_LIMIT, spill.descriptor))
            if ran is None:  # the file alone, emptied first
                return _into_file(source, run, spill, target, target_name, binary=binary, checksums=checksums)
            _finish(ran[0], source, target=target_name, binary=binary, checksums=checksums)
            if ran[1] is not None:
                write_whole(target, ran[1])
                return len(ran[1])
            return spill.copy_to(target)  # the output outgrew the bytes: it is the file's
    except OSError as error:
        if error.filename is not None:
            raise
        raise named(error, target_name) from None


def _into_file(
    source: Input,
    run: NativeRun,
    converted: MemoryFile,
    target: Writable,
    target_name: str,
    *,
    binary: bool,
    checksums: bool,
) -> int:
    """Converts `source` into the file `converted`, then copies it to `target`; the byte count."""
    outcome, _ = run(source.source, converted.descriptor, False, source.size)
    _finish(outcome, source, target=target_name, binary=binary, checksums=checksums)
    return converted.copy_to(target)


def write_whole(target: Writable, output: bytes) -> None:
    """Writes `output` to `target` as one write() does, and flushes it.

    An empty plain BytesIO at its start is given the bytes object itself as
    its content, as ``io.BytesIO(output)`` would be (CPython's BytesIO shares
    it, and copies it only before a later write changes it), and is left at
    its end: the content and position one write gives, without copying tens
    of MB into fresh memory. A closed one, or one with a buffer exported, is
    written, and raises as a write raises."""
    if _empty_bytesio(target):
        try:
            io.BytesIO.__init__(target, output)
        except BufferError:
            pass  # a view of its buffer is out: write() below says so
        else:
            target.seek(0, io.SEEK_END)
            return
    target.write(output)
    flush = getattr(target, "flush", None)
    if callable(flush):
        flush()


def _empty_bytesio(target: Writable) -> TypeGuard[io.BytesIO]:
    """Whether `target` is a plain BytesIO, open, empty and at its start (left where it was)."""
    if type(target) is not io.BytesIO or target.closed or target.tell() != 0:
        return False
    if target.seek(0, io.SEEK_END) == 0:
        return True
    target.seek(0)
    return False


def _check_input(stream: BinaryIO, size: int, name: str, *, binary: bool) -> None:
    """Refuses (before any output exists) content that cannot be what the conversion wants."""
    if size == 0:
        raise EmptyFileError(EResult.ReadError, "the file is empty", filename=name, offset=0)
    if binary:
        if stream.read(len(_native.MAGIC)) == _native.MAGIC:
            raise AlreadyBinaryError(
                EResult.AlreadyBinarized, "this already is a binary G-code file", filename=name, offset=0
            )
    else:
        from . import _blocks

        _blocks.read_file_header(stream, name)


def _finish(outcome: _native.Outcome, source: Input, *, target: str, binary: bool, checksums: bool = True) -> None:
    """Raises what the native outcome means; `checksums` says whether the
    conversion checked a binary input's checksums."""
    name = source.name
    if outcome.cancelled:
        raise CancelledError(f"the conversion of {name} was cancelled")
    if outcome.out_of_memory:
        raise MemoryError(f"out of memory converting {name}")
    code = outcome.result
    if code == EResult.Success:
        return
    if outcome.errno:
        failed = name if outcome.side == "source" else target
        raise OSError(outcome.errno, os.strerror(outcome.errno), failed)
    if not binary:
        _raise_located(source.source, name, code, checksums)
    if code in REFUSALS:
        reason = _refusal_reason(source.source)
    elif code == EResult.AlreadyBinarized:
        raise AlreadyBinaryError(code, "this already is a binary G-code file", filename=name)
    else:
        reason = f"the conversion failed: {_zantic.translate_result(code)}"
    raise FormatError(code, reason, filename=name)


def _refusal_reason(source: NativeSource) -> str:
    """Why the standard conversion refused `source`, naming the conventions it lacks."""
    outcome, missing = _native.missing_conventions(source)
    lacks = "; ".join(missing) if outcome.result == EResult.Success and missing else ""
    reason = "this is not ASCII G-code the standard conversion accepts"
    reason += f": it lacks {lacks}" if lacks else " (a thumbnail or configuration section is malformed)"
    return reason + "; any_producer=True (zantic to-binary --any-producer) converts G-code from any slicer"


def _raise_located(source: NativeSource, name: str, code: _zantic.EResult, checksums: bool) -> None:
    """Raises the failed binary to ASCII conversion's own result. The reader's
    check of the same input, checking checksums only when the conversion did,
    gives the location when it finds that same fault first, and is named as
    context otherwise."""
    from .verify import first_fault

    fault = first_fault(source, checksums=checksums)
    if fault is not None and fault[0] == code.value and fault[2] is not None:
        _, reason, index, offset, _ = fault
        raise FormatError(code, reason, filename=name, block_index=index, offset=offset)
    reason = f"the conversion failed: {_zantic.translate_result(code)}"
    if fault is not None:
        where = f" in block {fault[2]} at offset {fault[3]}" if fault[2] is not None else ""
        reason += f" (reading the file finds first: {fault[1]}{where})"
    raise FormatError(code, reason, filename=name)
