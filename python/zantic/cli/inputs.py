"""The inputs of a command as the user names them: files, or "-" for stdin.

stdin, a pipe, a FIFO or a character device has no size and can be read
only once, so it is read whole into a seekable copy first (in memory up to a
bound, then on disk), or, for the conversions, which read it once, handed
over as it is, counting the bytes read; a name is handed to the package as
it is.
"""

from __future__ import annotations

import os
import stat
import sys

from .._sources import spool
from .terminal import printable

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence
    from typing import IO

# The name that means stdin as an input and stdout as an output.
STDIO = "-"


def input_name(source: str) -> str:
    """The name of an input in messages."""
    return "<stdin>" if source == STDIO else source


def shown(source: str) -> str:
    """The name of an input as printed, control characters escaped."""
    return printable(input_name(source))


def input_size(source: str) -> int:
    """The size of a regular file at `source`, else 0 (stdin, a pipe, a fault shown later)."""
    if source == STDIO:
        return 0
    try:
        status = os.stat(source)
    except (OSError, ValueError):
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


class Counted:
    """A stream read once (stdin, a pipe, a FIFO or a character device) that
    counts the bytes read from it: the conversions read a file object through
    its ``read`` alone, and such a stream has no size to report otherwise."""

    __slots__ = ("count", "name", "stream")

    def __init__(self, stream: IO[bytes], name: str) -> None:
        self.stream, self.name = stream, name
        self.count = 0

    def read(self, size: int = -1, /) -> bytes:
        piece = self.stream.read(size)
        self.count += len(piece)
        return piece

    def __repr__(self) -> str:
        return f"<zantic.cli counted stream {self.name!r}: {self.count} bytes read>"


def is_stream(source: str) -> bool:
    """Whether `source` is stdin, or names a pipe, FIFO or character device (no size, read once)."""
    if source == STDIO:
        return True
    try:
        mode = os.stat(source).st_mode
    except (OSError, ValueError):
        return False  # opening it reports why
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)


class read_once:  # noqa: N801  (used as a function: ``with read_once(source) as given:``)
    """`source` for a caller that reads it once (the conversions spool a
    stream themselves): the name of a file, or stdin ("-"), a pipe, a FIFO or
    a character device as it is, counting the bytes read; with `named`, the
    name whatever it names (in-place conversion). This and
    opened_input are classes, not contextlib's decorator: contextlib (with
    collections and functools) would cost every command's start more than a
    small file's conversion."""

    def __init__(self, source: str, *, named: bool = False) -> None:
        self.source = source
        self.named = named
        self.stream: IO[bytes] | None = None

    def __enter__(self) -> str | Counted:
        if self.named or not is_stream(self.source):
            return self.source
        if self.source == STDIO:
            return Counted(sys.stdin.buffer, input_name(self.source))
        self.stream = open(self.source, "rb")  # noqa: SIM115  (closed by __exit__)
        return Counted(self.stream, self.source)

    def __exit__(self, *raised: object) -> None:
        if self.stream is not None:
            self.stream.close()


class opened_input:  # noqa: N801  (used as a function: ``with opened_input(source) as given:``)
    """What the package reads for `source`: the name of a file, or for stdin
    ("-"), a pipe, a FIFO or a character device (no size, read once) a
    seekable copy of all it holds, in memory up to a bound, then on disk."""

    def __init__(self, source: str) -> None:
        self.once = read_once(source)
        self.copy: IO[bytes] | None = None

    def __enter__(self) -> str | IO[bytes]:
        given = self.once.__enter__()
        if isinstance(given, str):
            return given
        try:
            self.copy = spool(given.stream)
        except BaseException:
            self.once.__exit__()
            raise
        return self.copy

    def __exit__(self, *raised: object) -> None:
        try:
            if self.copy is not None:
                self.copy.close()
        finally:
            self.once.__exit__()


def size_of(given: str | IO[bytes] | Counted, source: str) -> int:
    """The bytes of the input `given` for `source`: a file's size, what was read
    of a stream given as it is, or the size of a stream's copy (left at its end)."""
    if isinstance(given, Counted):
        return given.count
    if isinstance(given, str):
        return input_size(source)
    return given.seek(0, os.SEEK_END)


def check_inputs(args: argparse.Namespace, parser: argparse.ArgumentParser, files: Sequence[str]) -> None:
    """Usage errors of the inputs: stdin may be read once."""
    if list(files).count(STDIO) > 1:
        parser.error("- (stdin) may be given once")
