"""The ``zantic`` command line's entry point (also ``python -m zantic``).

Subcommands come from the command modules' tables (``COMMANDS``), each with
the function that adds its arguments and the one that runs it; ``quick``
parses their plain arguments and ``parser`` (argparse) the others. SIGTERM and
SIGHUP stop the work as Ctrl-C does: the files under way remove their
temporary files, and the exit code is 128 + the signal's number (130 for
Ctrl-C), as shells report a process the signal ended.
"""

from __future__ import annotations

import os
import sys

from . import quick
from .jobs import EXIT_FAILED

# typing is not imported at run time: the start stays short. Signals are set
# through _signal, which the signal module wraps: signal (with enum) and
# contextlib would cost a command's start more than a small file's conversion.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import signal as _signal
    from collections.abc import Sequence
    from signal import _HANDLER
    from types import FrameType

    from .jobs import Command
else:
    import _signal

# The module of each command, in the order of the program's help: a command's
# arguments are parsed with its own module alone imported.
COMMAND_MODULES = {
    "to-binary": "convert",
    "to-ascii": "convert",
    "post-process": "convert",
    "info": "info",
    "verify": "info",
    "thumbnails": "info",
    "analyse": "analyse",
}


def commands_of(module: str) -> tuple[Command, ...]:
    """The table (``COMMANDS``) of the command module `module`."""
    table: tuple[Command, ...] = __import__(f"{__package__}.{module}", fromlist=["COMMANDS"]).COMMANDS
    return table


def all_commands() -> tuple[Command, ...]:
    """Every command, in the order of the program's help."""
    return tuple(command for module in dict.fromkeys(COMMAND_MODULES.values()) for command in commands_of(module))


# Signals that end the work as Ctrl-C does.
STOPPING_SIGNALS = tuple(getattr(_signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(_signal, name))


class Interrupted(KeyboardInterrupt):
    """A stopping signal arrived: it unwinds as Ctrl-C does."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _raise_interrupted(number: int, frame: FrameType | None) -> None:
    raise Interrupted(number)


class signals_interrupt:  # noqa: N801  (used as a function: ``with signals_interrupt():``)
    """SIGTERM and SIGHUP raise Interrupted in the main thread while the block
    runs (elsewhere the handlers cannot be set, and nothing changes)."""

    def __init__(self) -> None:
        self.previous: dict[int, _HANDLER] = {}

    def __enter__(self) -> None:
        try:
            for number in STOPPING_SIGNALS:
                self.previous[number] = _signal.signal(number, _raise_interrupted)
        except ValueError:  # not the main thread
            self.__exit__()

    def __exit__(self, *raised: object) -> None:
        while self.previous:
            number, handler = self.previous.popitem()
            _signal.signal(number, handler)


def parse_arguments(arguments: list[str]) -> argparse.Namespace:
    """The parsed arguments: by the quick parser for a command's plain
    arguments, else by argparse (help, faults, rarer spellings)."""
    module = COMMAND_MODULES.get(arguments[0]) if arguments else None
    for command in commands_of(module) if module else ():
        if command.name == arguments[0]:
            parsed = quick.parse(command, arguments[1:])
            if parsed is not None:
                return parsed
    from .parser import build_parser

    return build_parser(all_commands(), arguments).parse_args(arguments)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else list(argv))
    try:
        with signals_interrupt():
            return int(args.run(args))
    except KeyboardInterrupt as stop:
        number = stop.number if isinstance(stop, Interrupted) else _signal.SIGINT
        print("zantic: interrupted", file=sys.stderr)
        return 128 + int(number)
    except BrokenPipeError:
        # The reader of our output went away (`zantic info ... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
