"""The command line's argparse parser: the program's options and a
subparser for each command, whose arguments the command's table adds.

Imported only when the quick parser (``quick``) leaves the arguments to it:
for help, for a fault in them, or for a spelling only argparse takes.
"""

from __future__ import annotations

import argparse
import os
import sys

from .. import __version__

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from .jobs import Command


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


def build_parser(commands: Sequence[Command], argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The parser of every command, or, for arguments that start with a
    command's name, of that command alone: the others could only show in the
    program's help or in the error for an unknown command, which such
    arguments never reach, and making them would cost more than parsing."""
    first = [command for command in commands if argv and command.name == argv[0]]
    return _parsers(first or commands)[0]


def command_parser(command: Command) -> argparse.ArgumentParser:
    """The subparser of `command` alone, as the program's parser holds it."""
    return _parsers([command])[1][0]


def _parsers(commands: Sequence[Command]) -> tuple[argparse.ArgumentParser, list[argparse.ArgumentParser]]:
    """The program's parser with a subparser for each of `commands`, and those subparsers."""
    parser = argparse.ArgumentParser(
        prog="zantic", description="Binary G-code files: convert, show, verify.", formatter_class=HelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"zantic {__version__}")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    made = []
    for command in commands:
        sub = subparsers.add_parser(
            command.name, help=command.help, description=command.help, formatter_class=HelpFormatter
        )
        command.configure(sub)
        sub.set_defaults(run=command.run, parser=sub)
        made.append(sub)
    return parser, made
