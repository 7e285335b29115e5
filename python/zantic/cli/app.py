"""The ``zantic`` command line's entry point (also ``python -m zantic``).

Subcommands come from the command modules' tables (``COMMANDS``), each with
the function that adds its arguments and the one that runs it; ``quick``
parses their plain arguments and ``parser`` (argparse) the others. SIGTERM and
SIGHUP stop the work as Ctrl-C does: the files under way remove their
temporary files, and the exit code is 128 + the signal's number (130 for
Ctrl-C), as shells report a process the signal ended.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading

from . import analyse, convert, info, quick
from .jobs import EXIT_FAILED, Command

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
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


def parse_arguments(arguments: list[str]) -> argparse.Namespace:
    """The parsed arguments: by the quick parser for a command's plain
    arguments, else by argparse (help, faults, rarer spellings)."""
    for command in COMMANDS:
        if arguments and command.name == arguments[0]:
            parsed = quick.parse(command, arguments[1:])
            if parsed is not None:
                return parsed
    from .parser import build_parser

    return build_parser(COMMANDS, arguments).parse_args(arguments)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else list(argv))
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
