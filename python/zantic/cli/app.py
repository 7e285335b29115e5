"""The ``zantic`` command line's parser and entry point (also ``python -m zantic``).

Subcommands come from the command modules' tables (``COMMANDS``), each with
the function that adds its arguments and the one that runs it.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .. import __version__
from . import analyse, convert, info
from .jobs import EXIT_FAILED, Command

COMMANDS: tuple[Command, ...] = (*convert.COMMANDS, *info.COMMANDS, *analyse.COMMANDS)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zantic", description="Binary G-code files: convert, inspect, verify.")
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
        return int(args.run(args))
    except KeyboardInterrupt:
        print("zantic: interrupted", file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        # The reader of our output went away (`zantic info ... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
