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
from collections.abc import Iterator, Sequence
from types import FrameType

from .. import __version__
from . import analyse, convert, info
from .jobs import EXIT_FAILED, Command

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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zantic", description="Binary G-code files: convert, show, verify.")
    parser.add_argument("--version", action="version", version=f"zantic {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.help, description=command.help)
        command.configure(sub)
        sub.set_defaults(run=command.run, parser=sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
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
