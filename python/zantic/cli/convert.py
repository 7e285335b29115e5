"""The conversion commands: ``to-binary``, ``to-ascii`` and ``post-process``.

Where each output goes (beside the input, ``-o``, ``--out-dir``,
``--in-place``), the binary file's configuration from the options, and the
threads each conversion gets within the jobs' share of the CPUs.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable

import _zantic

from ..config import Config, names
from ..convert import default_threads, output_path, to_ascii, to_binary
from ..errors import ZanticError
from .jobs import EXIT_FAILED, EXIT_OK, Command, Outcome, add_many, describe, make_folder, positive, run_jobs
from .progress import human_size

COMPRESSIONS = names(_zantic.CompressionType)
GCODE_ENCODINGS = names(_zantic.GCodeEncodingType)
CHECKSUMS = names(_zantic.ChecksumType)
METADATA_KINDS = ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata")


def add_outputs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", metavar="OUT", help="output file (one input only)")
    where.add_argument("--out-dir", metavar="DIR", help="write outputs into DIR (created when missing)")
    where.add_argument("--in-place", action="store_true", help="replace each input by its conversion")
    parser.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
    parser.add_argument(
        "--threads", type=positive, metavar="N", help="threads per conversion (default: the CPUs shared among the jobs)"
    )
    add_many(parser)


def add_config(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("binary file configuration")
    group.add_argument("--gcode-compression", choices=COMPRESSIONS, help="default: heatshrink-12-4")
    group.add_argument(
        "--metadata-compression",
        choices=COMPRESSIONS,
        help="compression of all four metadata blocks (default: deflate for the slicer's, none else)",
    )
    for kind in METADATA_KINDS:
        group.add_argument(
            f"--{kind.replace('_', '-')}-compression",
            choices=COMPRESSIONS,
            dest=f"{kind}_compression",
            help=argparse.SUPPRESS,
        )
    group.add_argument("--gcode-encoding", choices=GCODE_ENCODINGS, help="default: meatpack-comments")
    group.add_argument("--checksum", choices=CHECKSUMS, help="default: crc32")


def add_any_producer(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--any-producer",
        action="store_true",
        help="accept G-code from any slicer (or none): metadata from its comments and the analysis of its moves",
    )


def config_of(args: argparse.Namespace) -> Config:
    settings: dict[str, str] = {}
    if args.metadata_compression:
        settings.update({f"{kind}_compression": args.metadata_compression for kind in METADATA_KINDS})
    for kind in METADATA_KINDS:
        value = getattr(args, f"{kind}_compression")
        if value:
            settings[f"{kind}_compression"] = value
    for name in ("gcode_compression", "gcode_encoding", "checksum"):
        if getattr(args, name):
            settings[name] = getattr(args, name)
    return Config(**settings)


def targets_of(args: argparse.Namespace, parser: argparse.ArgumentParser, *, binary: bool) -> list[str]:
    if args.output and len(args.files) != 1:
        parser.error("-o/--output takes exactly one input; use --out-dir for several")
    if args.output:
        return [args.output]
    if args.in_place:
        return list(args.files)
    targets = [output_path(source, binary=binary) for source in args.files]
    if args.out_dir:
        targets = [os.path.join(args.out_dir, os.path.basename(target)) for target in targets]
    seen: dict[str, str] = {}
    for source, target in zip(args.files, targets, strict=True):
        key = os.path.normcase(os.path.abspath(target))
        if key in seen:
            parser.error(f"{seen[key]} and {source} would both be written to {target}")
        seen[key] = source
    return targets


def threads_of(args: argparse.Namespace, size: int) -> int:
    """--threads, else the default for a file of `size` bytes, within the jobs' share of the CPUs."""
    if args.threads:
        return int(args.threads)
    jobs = max(1, min(args.jobs, len(args.files)))
    return max(1, min(default_threads(size), default_threads() // jobs))


def conversion_line(outcome: Outcome) -> str:
    if not outcome.ok:
        return f"{outcome.source}: error: {outcome.reason}"
    return (
        f"{outcome.source}: ok -> {outcome.target} ({human_size(outcome.bytes_in)} -> {human_size(outcome.bytes_out)})"
    )


def convert_command(binary: bool) -> Callable[[argparse.Namespace], int]:
    def run(args: argparse.Namespace) -> int:
        targets = targets_of(args, args.parser, binary=binary)
        config = config_of(args) if binary else None
        if args.out_dir:
            make_folder(args.out_dir, args.parser)
        target_of = dict(zip(args.files, targets, strict=True))

        def job(source: str, progress: Callable[[int, int], None]) -> Outcome:
            target = target_of[source]
            size = os.path.getsize(source) if os.path.isfile(source) else 0
            threads = threads_of(args, size)
            if binary:
                written = to_binary(
                    source,
                    target,
                    config,
                    in_place=args.in_place,
                    overwrite=args.force,
                    threads=threads,
                    progress=progress,
                    any_producer=args.any_producer,
                )
            else:
                written = to_ascii(
                    source,
                    target,
                    verify=not args.no_verify,
                    in_place=args.in_place,
                    overwrite=args.force,
                    threads=threads,
                    progress=progress,
                )
            return Outcome(source, True, target=target, bytes_in=size, bytes_out=written)

        return run_jobs(args, args.files, job, conversion_line)

    return run


def configure_to_binary(parser: argparse.ArgumentParser) -> None:
    add_outputs(parser)
    add_config(parser)
    add_any_producer(parser)


def configure_to_ascii(parser: argparse.ArgumentParser) -> None:
    add_outputs(parser)
    parser.add_argument("--no-verify", action="store_true", help="do not check the block checksums")


def configure_post_process(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="the G-code file the slicer wrote; replaced by its binary form")
    add_config(parser)
    add_any_producer(parser)


def run_post_process(args: argparse.Namespace) -> int:
    try:
        to_binary(args.file, config=config_of(args), in_place=True, any_producer=args.any_producer)
    except (OSError, ZanticError) as error:
        print(f"zantic post-process: {args.file}: {describe(error)}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


COMMANDS = (
    Command("to-binary", "convert ASCII G-code files to binary G-code", configure_to_binary, convert_command(True)),
    Command("to-ascii", "convert binary G-code files to ASCII G-code", configure_to_ascii, convert_command(False)),
    Command(
        "post-process",
        "slicer hook: convert one G-code file to binary in place",
        configure_post_process,
        run_post_process,
    ),
)
