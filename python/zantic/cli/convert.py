"""The conversion commands: ``to-binary``, ``to-ascii`` and ``post-process``.

Where each output goes (beside the input, ``-o``, ``--out-dir``,
``--in-place``, stdout with ``-c``, ``-o -`` or from stdin), the binary
file's configuration from the options, and the threads each conversion gets
within the jobs' share of the CPUs.
"""

from __future__ import annotations

import os
import stat
import sys

import _zantic

from ..config import Config, names, spelled
from ..convert import PathRan, convert_paths, default_threads, output_path, path_result, to_ascii, to_binary
from .inputs import STDIO, check_inputs, input_size, is_stream, read_once, shown, size_of
from .jobs import (
    EXIT_FAILED,
    EXIT_OK,
    Batch,
    Command,
    Job,
    Lines,
    Made,
    Outcome,
    add_many,
    describe,
    failure_line,
    make_folder,
    positive,
    run_jobs,
)
from .progress import human_size
from .quick import SUPPRESS
from .terminal import printable

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable
    from typing import IO

COMPRESSIONS = names(_zantic.CompressionType)
GCODE_ENCODINGS = names(_zantic.GCodeEncodingType)
CHECKSUMS = names(_zantic.ChecksumType)
METADATA_KINDS = ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata")


def add_outputs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="input files (- reads stdin)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", metavar="OUT", help="output file (one input only; - writes stdout)")
    where.add_argument("-c", "--stdout", action="store_true", help="write the output to stdout (one input only)")
    where.add_argument("--out-dir", metavar="DIR", help="write outputs into DIR (created when missing)")
    where.add_argument("--in-place", action="store_true", help="replace each input by its conversion")
    parser.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
    parser.add_argument(
        "--threads", type=positive, metavar="N", help="threads per conversion (default: the CPUs shared among the jobs)"
    )
    add_many(parser)


def add_config(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("binary file configuration")
    compression = spelled(_zantic.CompressionType)
    group.add_argument("--gcode-compression", choices=COMPRESSIONS, type=compression, help="default: heatshrink-12-4")
    group.add_argument(
        "--metadata-compression",
        choices=COMPRESSIONS,
        type=compression,
        help="compression of all four metadata blocks (default: deflate for the slicer's, none else)",
    )
    for kind in METADATA_KINDS:
        group.add_argument(
            f"--{kind.replace('_', '-')}-compression",
            choices=COMPRESSIONS,
            type=compression,
            dest=f"{kind}_compression",
            help=SUPPRESS,
        )
    group.add_argument(
        "--gcode-encoding",
        choices=GCODE_ENCODINGS,
        type=spelled(_zantic.GCodeEncodingType),
        help="default: meatpack-comments",
    )
    group.add_argument("--checksum", choices=CHECKSUMS, type=spelled(_zantic.ChecksumType), help="default: crc32")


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
    """The output of each input: a path, or STDIO for stdout."""
    check_inputs(args, parser, args.files)
    if (args.output or args.stdout) and len(args.files) != 1:
        parser.error("-o/--output and -c/--stdout take exactly one input; use --out-dir for several")
    if STDIO in args.files and (args.in_place or args.out_dir):
        parser.error("- (stdin) has no name to write beside or in place of; use -o or -c")
    if args.stdout or args.output == STDIO or (args.files == [STDIO] and not args.output):
        targets = [STDIO]
    elif args.output:
        targets = [STDIO if is_stdout(args.output) else args.output]
    elif args.in_place:
        return list(args.files)
    else:
        targets = [output_path(source, binary=binary) for source in args.files]
    if targets == [STDIO]:
        if args.json:
            parser.error("--json and an output on stdout cannot share it")
        if binary and sys.stdout.isatty() and not args.force:
            parser.error("binary G-code is not written to a terminal; use -o, or -f to force it")
        return targets
    if args.out_dir:
        targets = [os.path.join(args.out_dir, os.path.basename(target)) for target in targets]
    seen: dict[str, str] = {}
    for source, target in zip(args.files, targets, strict=True):
        key = os.path.normcase(os.path.abspath(target))
        if key in seen:
            parser.error(f"{printable(seen[key])} and {printable(source)} would both be written to {printable(target)}")
        seen[key] = source
    return targets


def is_stdout(path: str) -> bool:
    """Whether `path` names what stdout is, when that is no regular file
    (``-o /dev/stdout`` into a pipe): it is then written as stdout is."""
    try:
        named, ours = os.stat(path), os.fstat(sys.stdout.fileno())
    except (OSError, ValueError):
        return False
    return not stat.S_ISREG(ours.st_mode) and (named.st_dev, named.st_ino) == (ours.st_dev, ours.st_ino)


def threads_of(args: argparse.Namespace, size: int, *, sized: bool = True) -> int | None:
    """--threads, else the default for a file of `size` bytes, within the jobs' share of the CPUs.

    A stream (not `sized`) shows its size only once read: alone, the
    conversion then chooses by it (None); beside other files it gets the
    share (taken by its size 0 it would convert on one thread)."""
    if args.threads:
        return int(args.threads)
    jobs = max(1, min(args.jobs, len(args.files)))
    share = max(1, default_threads() // jobs)
    if not sized:
        return None if jobs == 1 else share
    return max(1, min(default_threads(size), share))


def conversion_line(outcome: Outcome) -> str:
    if not outcome.ok:
        return failure_line(outcome)
    target = "<stdout>" if outcome.target == STDIO else printable(outcome.target or "")
    sizes = f"{human_size(outcome.bytes_in)} -> {human_size(outcome.bytes_out)}"
    return f"{shown(outcome.source)}: ok -> {target} ({sizes})"


def convert_command(binary: bool) -> Callable[[argparse.Namespace], int]:
    def run(args: argparse.Namespace) -> int:
        targets = targets_of(args, args.parser, binary=binary)
        config = config_of(args) if binary else None
        if args.out_dir:
            make_folder(args.out_dir, args.parser)
        target_of = dict(zip(args.files, targets, strict=True))

        def job(source: str, progress: Callable[[int, int], bool]) -> Outcome:
            target = target_of[source]
            output: str | IO[bytes] = sys.stdout.buffer if target == STDIO else target
            size = input_size(source)
            threads = threads_of(args, size, sized=not is_stream(source))
            # In place, a name is converted as it is (stdin is refused by targets_of).
            with read_once(source, named=args.in_place) as counted:
                # The conversions read a file object through its read alone, which Counted has.
                given: str | IO[bytes] = counted  # type: ignore[assignment]
                if binary:
                    written = to_binary(
                        given,
                        output,
                        config,
                        in_place=args.in_place,
                        overwrite=args.force,
                        threads=threads,
                        progress=progress,
                        any_producer=args.any_producer,
                    )
                else:
                    written = to_ascii(
                        given,
                        output,
                        verify=not args.no_verify,
                        in_place=args.in_place,
                        overwrite=args.force,
                        threads=threads,
                        progress=progress,
                    )
            return Outcome(source, True, target=target, bytes_in=size_of(counted, source), bytes_out=written)

        batch = None if STDIO in args.files or STDIO in targets else paths_batch(args, targets, job, binary=binary)
        return run_jobs(args, args.files, job, conversion_line, Lines.STATUS, batch)

    return run


def paths_batch(args: argparse.Namespace, targets: list[str], job: Job, *, binary: bool) -> Batch:
    """Every file to its target path at once, on native threads (see
    ``zantic.convert.convert_paths``); a file the native run declines is
    converted by `job` in the calling thread, as it would have been in a worker."""
    sources = list(args.files)
    jobs = max(1, min(args.jobs, len(sources)))
    verify = not getattr(args, "no_verify", False)

    def batch(take: Callable[[int, Made, float], None], progress: Callable[[int, int, int], object] | None) -> None:
        def each(index: int, ran: PathRan, seconds: float) -> None:
            source, target = sources[index], targets[index]

            def shown_progress(done: int, total: int) -> bool:
                if progress is not None:
                    progress(index, done, total)
                return True  # Ctrl-C reaches this thread itself

            def made() -> Outcome:
                written = path_result(ran, source, target, binary=binary, checksums=verify)
                if written is None:
                    return job(source, shown_progress)
                return Outcome(source, True, target=target, bytes_in=ran[3], bytes_out=written)

            take(index, made, seconds)

        convert_paths(
            list(zip(sources, targets, strict=True)),
            each,
            binary=binary,
            config=config_of(args) if binary else None,
            verify=verify,
            overwrite=args.force,
            in_place=args.in_place,
            jobs=jobs,
            threads=args.threads or None,
            thread_limit=max(1, default_threads() // jobs),
            any_producer=bool(getattr(args, "any_producer", False)),
            progress=progress,
        )

    return batch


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
    except Exception as error:  # noqa: BLE001  (the failure is one line, never a traceback)
        print(f"zantic post-process: {shown(args.file)}: {printable(describe(error))}", file=sys.stderr)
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
