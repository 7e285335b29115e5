"""The inputs of a command as the user names them: files, or "-" for stdin.

stdin, a pipe, a FIFO or a character device has no size and can be read
only once, so it is read whole into a seekable copy first (in memory up to a
bound, then on disk); a name is handed to the package as it is.
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys

from .._sources import spool
from .terminal import printable

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterator, Sequence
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


@contextlib.contextmanager
def opened_input(source: str, *, seekable: bool = True) -> Iterator[str | IO[bytes]]:
    """What the package reads for `source`: the name of a file, or for stdin
    ("-"), a pipe, a FIFO or a character device (no size, read once) a
    seekable copy of all it holds, in memory up to a bound, then on disk.
    Without `seekable` stdin is given as it is and a FIFO by its name, for a
    caller that reads it once (the conversions spool it themselves)."""
    if source == STDIO:
        if not seekable:
            yield sys.stdin.buffer
            return
        with spool(sys.stdin.buffer) as copy:
            yield copy
        return
    try:
        mode = os.stat(source).st_mode
    except (OSError, ValueError):
        mode = 0
    if not seekable or not (stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)):
        yield source
        return
    with open(source, "rb") as stream, spool(stream) as copy:
        yield copy


def check_inputs(args: argparse.Namespace, parser: argparse.ArgumentParser, files: Sequence[str]) -> None:
    """Usage errors of the inputs: stdin may be read once."""
    if list(files).count(STDIO) > 1:
        parser.error("- (stdin) may be given once")
