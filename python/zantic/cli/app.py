"""The ``zantic`` command line's parser and entry point (also ``python -m zantic``).

Subcommands come from the command modules' tables (``COMMANDS``), each with
the function that adds its arguments and the one that runs it. SIGTERM and
SIGHUP stop the work as Ctrl-C does: the files under way remove their
temporary files, and the exit code is 128 + the signal's number (130 for
Ctrl-C), as shells report a process the signal ended.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading

from .. import __version__
from . import analyse, convert, info
from .jobs import EXIT_FAILED, Command

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence
    from types import FrameType

COMMANDS: tuple[Command, ...] = (*convert.COMMANDS, *info.COMMANDS, *analyse.COMMANDS)

# Signals that end the work as Ctrl-C does.
STOPPING_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


class Interrupted(KeyboardInterrupt):
    """A stopping signal arrived: it unwinds as Ctrl-C does."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _raise_interrupted(number: int, frame: FrameType | None) -> None:
    raise Interrupted(number)


@contextlib.contextmanager
def signals_interrupt() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Interrupted in the main thread while the block runs."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.signal(number, _raise_interrupted) for number in STOPPING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def terminal_columns() -> int:
    """The terminal's width as shutil.get_terminal_size() finds it ($COLUMNS,
    else stdout's terminal, else 80), without importing shutil."""
    try:
        columns = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns if sys.__stdout__ else 0
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class HelpFormatter(argparse.HelpFormatter):
    """argparse's formatter, finding the width without shutil: argparse makes
    one for every argument added, and shutil (with bz2 and lzma) would cost
    every command's start more than a small file's conversion."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24, width: int | None = None):
        super().__init__(prog, indent_increment, max_help_position, terminal_columns() - 2 if width is None else width)


def build_parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The parser of every command, or, for arguments that start with a
    command's name, of that command alone: the others could only show in the
    program's help or in the error for an unknown command, which such
    arguments never reach, and making them would cost more than parsing."""
    first = [command for command in COMMANDS if argv and command.name == argv[0]]
    parser = argparse.ArgumentParser(
        prog="zantic", description="Binary G-code files: convert, show, verify.", formatter_class=HelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"zantic {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in first or COMMANDS:
        sub = commands.add_parser(
            command.name, help=command.help, description=command.help, formatter_class=HelpFormatter
        )
        command.configure(sub)
        sub.set_defaults(run=command.run, parser=sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    arguments = sys.argv[1:] if argv is None else list(argv)
    args = build_parser(arguments).parse_args(arguments)
    try:
        with signals_interrupt():
            return int(args.run(args))
    except KeyboardInterrupt as stop:
        number = stop.number if isinstance(stop, Interrupted) else signal.SIGINT
        print("zantic: interrupted", file=sys.stderr)
        return 128 + int(number)
    except BrokenPipeError:
        # The reader of our output went away (`zantic info ... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
