"""The ``zantic`` command line (also ``python -m zantic``).

Subcommands come from a table (``COMMANDS``), each with the function that adds
its arguments and the one that runs it; ``register`` adds more. Work on many
files runs in ``-j`` worker threads (the conversions release the GIL), prints
one line per file in the order given (or one JSON document with ``--json``),
a summary line on stderr, and a progress bar on stderr when it is a terminal.

Exit codes: 0 when every file was handled, 1 when some failed, 2 for usage
errors (argparse's own code).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, TextIO

import _zantic

from . import __version__
from ._paths import AtomicOutput
from .config import Config, names
from .convert import default_threads, output_path, to_ascii, to_binary
from .errors import FormatError, ZanticError
from .reader import BinaryFile, Thumbnail
from .reader import open as open_binary
from .verify import verify

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

COMPRESSIONS = names(_zantic.CompressionType)
GCODE_ENCODINGS = names(_zantic.GCodeEncodingType)
CHECKSUMS = names(_zantic.ChecksumType)
METADATA_KINDS = ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata")


@dataclass(frozen=True)
class Command:
    name: str
    help: str
    configure: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]


COMMANDS: list[Command] = []


def register(
    name: str, help: str, configure: Callable[[argparse.ArgumentParser], None], run: Callable[[argparse.Namespace], int]
) -> None:
    """Adds a subcommand: `configure` adds its arguments, `run` returns the exit code."""
    COMMANDS.append(Command(name, help, configure, run))


@dataclass
class Outcome:
    """What happened to one input file."""

    source: str
    ok: bool
    target: str | None = None
    reason: str | None = None
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0
    details: dict[str, Any] = field(default_factory=dict)

    def as_json(self) -> dict[str, Any]:
        data: dict[str, Any] = {"source": self.source, "ok": self.ok}
        if self.target is not None:
            data["target"] = self.target
        if self.reason is not None:
            data["error"] = self.reason
        data.update(bytes_in=self.bytes_in, bytes_out=self.bytes_out, seconds=round(self.seconds, 6))
        data.update(self.details)
        return data


def describe(error: BaseException) -> str:
    """One line that says what went wrong."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    if isinstance(error, FormatError):
        text = str(error)
        if error.filename and text.startswith(error.filename):
            text = text[len(error.filename) :].lstrip(":, ")
        return text
    return str(error) or type(error).__name__


def human_size(count: int) -> str:
    size = float(count)
    for unit in ("B", "kB", "MB", "GB"):
        if size < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{count} B"


class ProgressBar:
    """A one-line progress bar on a terminal; does nothing when disabled."""

    WIDTH = 30
    INTERVAL = 0.1

    def __init__(self, stream: TextIO, files: int, enabled: bool) -> None:
        self.stream, self.files, self.enabled = stream, files, enabled
        self.lock = threading.Lock()
        self.done: dict[int, tuple[int, int]] = {}
        self.finished = 0
        self.shown = 0.0

    def update(self, index: int, done: int, total: int) -> None:
        if not self.enabled:
            return
        with self.lock:
            self.done[index] = (done, total)
            self._draw(force=False)

    def file_done(self) -> None:
        if not self.enabled:
            return
        with self.lock:
            self.finished += 1
            self._draw(force=True)

    def _draw(self, *, force: bool) -> None:
        now = time.monotonic()
        if not force and now - self.shown < self.INTERVAL:
            return
        self.shown = now
        done = sum(d for d, _ in self.done.values())
        total = sum(t for _, t in self.done.values()) or 1
        filled = int(self.WIDTH * min(done / total, 1.0)) if self.finished < self.files else self.WIDTH
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r[{bar}] {self.finished}/{self.files} files")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r" + " " * (self.WIDTH + 24) + "\r")
            self.stream.flush()


Job = Callable[[str, Callable[[int, int], None]], Outcome]


def run_jobs(args: argparse.Namespace, sources: Sequence[str], job: Job, line: Callable[[Outcome], str]) -> int:
    """Runs `job` on every source in `args.jobs` threads; prints, summarises, returns the exit code."""
    quiet = args.json or getattr(args, "quiet", False)
    bar = ProgressBar(sys.stderr, len(sources), enabled=sys.stderr.isatty() and not quiet)
    started = time.monotonic()

    def one(index: int, source: str) -> Outcome:
        begun = time.monotonic()
        try:
            outcome = job(source, lambda done, total: bar.update(index, done, total))
        except (OSError, ZanticError) as error:
            outcome = Outcome(source, False, reason=describe(error))
        outcome.seconds = time.monotonic() - begun
        bar.file_done()
        return outcome

    outcomes: list[Outcome] = []
    with ThreadPoolExecutor(max_workers=max(1, min(args.jobs, len(sources)))) as pool:
        futures = [pool.submit(one, index, source) for index, source in enumerate(sources)]
        try:
            for future in futures:
                outcome = future.result()
                outcomes.append(outcome)
                if not args.json:
                    bar.close()
                    print(line(outcome), flush=True)
        except KeyboardInterrupt:
            # Files not started are dropped; those under way finish or leave nothing behind.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    bar.close()
    elapsed = time.monotonic() - started
    failed = sum(not outcome.ok for outcome in outcomes)
    bytes_in = sum(o.bytes_in for o in outcomes)
    bytes_out = sum(o.bytes_out for o in outcomes)
    if args.json:
        summary = {
            "files": len(outcomes),
            "failed": failed,
            "bytes_in": bytes_in,
            "bytes_out": bytes_out,
            "seconds": round(elapsed, 6),
        }
        json.dump({"files": [o.as_json() for o in outcomes], "summary": summary}, sys.stdout, indent=2)
        sys.stdout.write("\n")
    if not getattr(args, "quiet", False):
        files = "1 file" if len(outcomes) == 1 else f"{len(outcomes)} files"
        print(
            f"{files}, {human_size(bytes_in)} in, {human_size(bytes_out)} out, {elapsed:.2f} s, {failed} failed",
            file=sys.stderr,
        )
    return EXIT_FAILED if failed else EXIT_OK


# -- conversions ------------------------------------------------------------------------------------------


def add_many(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-j",
        "--jobs",
        type=positive,
        default=os.cpu_count() or 1,
        metavar="N",
        help="files handled at once (default: the number of CPUs)",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON document instead of lines")
    parser.add_argument("-q", "--quiet", action="store_true", help="no summary line")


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


def make_folder(folder: str, parser: argparse.ArgumentParser) -> None:
    """Creates an --out-dir that does not exist yet (with its parents)."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        parser.error(f"--out-dir {folder}: {error.strerror}")


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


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


def add_any_producer(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--any-producer",
        action="store_true",
        help="accept G-code from any slicer (or none): metadata from its comments and the analysis of its moves",
    )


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


# -- info and verify --------------------------------------------------------------------------------------


def ratio(stored: int, decoded: int) -> str:
    return f"{decoded / stored:.2f}" if stored else "-"


def header_text(f: BinaryFile) -> str:
    version = f"version {f.header.version}"
    if not f.header.version_known:
        version += f" (UNKNOWN: zantic reads version {_native_version()}; shown as that version)"
    return f"binary G-code, {version}, checksum {f.header.checksum.name}, {f.size:,} bytes"


def _native_version() -> int:
    from ._blocks import KNOWN_VERSION

    return KNOWN_VERSION


def block_rows(f: BinaryFile, every_block: bool) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    gcode = [b for b in f.blocks if b.type == _zantic.EBlockType.GCode]
    for block in f.blocks:
        if block.type == _zantic.EBlockType.GCode and not every_block:
            continue
        rows.append(
            {
                "index": block.index,
                "offset": block.offset,
                "type": block.type.name,
                "compression": block.compression.name,
                "stored": block.stored_size,
                "decoded": block.uncompressed_size,
                "size": block.size,
            }
        )
    if gcode and not every_block:
        stored = sum(b.stored_size for b in gcode)
        decoded = sum(b.uncompressed_size for b in gcode)
        rows.append(
            {
                "index": f"{gcode[0].index}-{gcode[-1].index}",
                "offset": gcode[0].offset,
                "type": f"GCode x{len(gcode)}",
                "compression": ",".join(sorted({b.compression.name for b in gcode})),
                "stored": stored,
                "decoded": decoded,
                "size": sum(b.size for b in gcode),
            }
        )
    return rows


def info_details(f: BinaryFile) -> dict[str, Any]:
    return {
        "version": f.header.version,
        "version_known": f.header.version_known,
        "checksum": f.header.checksum.name,
        "size": f.size,
        "blocks": [
            {
                "index": b.index,
                "offset": b.offset,
                "type": b.type.name,
                "compression": b.compression.name,
                "uncompressed_size": b.uncompressed_size,
                "stored_size": b.stored_size,
                "size": b.size,
                **({"encoding": b.encoding} if b.encoding is not None else {}),
            }
            for b in f.blocks
        ],
        "file_metadata": f.file_metadata.pairs,
        "printer_metadata": f.printer_metadata.pairs,
        "print_metadata": f.print_metadata.pairs,
        "slicer_metadata": f.slicer_metadata.pairs,
        "thumbnails": [
            {"format": t.format.name, "width": t.width, "height": t.height, "size": len(t.data)} for t in f.thumbnails
        ],
    }


def info_text(path: str, f: BinaryFile, verbose: bool) -> str:
    out = [
        f"{path}: {header_text(f)}",
        "  blocks:",
        f"    {'index':>9} {'offset':>11} {'type':<16} {'compression':<16} {'stored':>11} {'decoded':>11} ratio",
    ]
    for row in block_rows(f, verbose):
        out.append(
            f"    {row['index']!s:>9} {row['offset']:>11} {row['type']:<16} {row['compression']:<16} "
            f"{row['stored']:>11} {row['decoded']:>11} {ratio(row['stored'], row['decoded'])}"
        )
    for title, metadata in (
        ("file metadata", f.file_metadata),
        ("printer metadata", f.printer_metadata),
        ("print metadata", f.print_metadata),
    ):
        out.append(f"  {title}:")
        out.extend(f"    {key} = {value}" for key, value in metadata.pairs)
    out.append(f"  slicer metadata: {len(f.slicer_metadata.pairs)} entries" + ("" if verbose else " (-v lists them)"))
    if verbose:
        out.extend(f"    {key} = {value}" for key, value in f.slicer_metadata.pairs)
    out.append(f"  thumbnails: {len(f.thumbnails)}")
    out.extend(f"    {t.format.name} {t.width}x{t.height}, {len(t.data):,} bytes" for t in f.thumbnails)
    return "\n".join(line.encode("utf-8", "backslashreplace").decode("utf-8") for line in out)


def configure_info(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-v", "--verbose", action="store_true", help="list every block and the slicer metadata")
    parser.add_argument(
        "-a", "--analyse", action="store_true", help="also decode the G-code and show the figures computed from it"
    )
    add_many(parser)


def run_info(args: argparse.Namespace) -> int:
    def job(source: str, progress: Callable[[int, int], None]) -> Outcome:
        with open_binary(source) as f:
            outcome = Outcome(source, True, bytes_in=f.size, details=info_details(f))
            outcome.details["text"] = info_text(source, f, args.verbose)
            if args.analyse:
                from .analysis import analyse
                from .cli_analyse import computed_text

                computed = analyse(source)
                outcome.details["computed"] = computed.as_dict()
                outcome.details["text"] += "\n" + "\n".join(computed_text(f, computed))
            return outcome

    def line(outcome: Outcome) -> str:
        return str(outcome.details["text"]) if outcome.ok else f"{outcome.source}: error: {outcome.reason}"

    if args.json:
        # The text form is for people only.
        original = job

        def job(source: str, progress: Callable[[int, int], None]) -> Outcome:  # noqa: F811
            outcome = original(source, progress)
            outcome.details.pop("text", None)
            return outcome

    return run_jobs(args, args.files, job, line)


def configure_verify(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")
    add_many(parser)


def run_verify(args: argparse.Namespace) -> int:
    def job(source: str, progress: Callable[[int, int], None]) -> Outcome:
        try:
            report = verify(source, progress=progress)
        except FormatError as error:
            details = {"result": error.result.name, "block_index": error.block_index, "offset": error.offset}
            return Outcome(source, False, reason=describe(error), bytes_in=os.path.getsize(source), details=details)
        return Outcome(source, True, bytes_in=report.size, details={"blocks": report.blocks, "version": report.version})

    def line(outcome: Outcome) -> str:
        if outcome.ok:
            return f"{outcome.source}: ok ({outcome.details['blocks']} blocks, {human_size(outcome.bytes_in)})"
        return f"{outcome.source}: FAILED: {outcome.reason}"

    return run_jobs(args, args.files, job, line)


# -- thumbnails -------------------------------------------------------------------------------------------


def thumbnail_names(stem: str, thumbnails: Sequence[Thumbnail]) -> list[str]:
    """<stem>_<W>x<H>.<ext>, with _2, _3 ... for further images of the same size and format."""
    names_seen: dict[str, int] = {}
    result = []
    for t in thumbnails:
        base = f"{stem}_{t.width}x{t.height}"
        key = f"{base}.{t.extension}"
        names_seen[key] = names_seen.get(key, 0) + 1
        result.append(key if names_seen[key] == 1 else f"{base}_{names_seen[key]}.{t.extension}")
    return result


def configure_thumbnails(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument(
        "--out-dir", metavar="DIR", help="folder for the images (created when missing; default: beside FILE)"
    )
    parser.add_argument("-f", "--force", action="store_true", help="overwrite existing images")


def run_thumbnails(args: argparse.Namespace) -> int:
    try:
        with open_binary(args.file) as f:
            thumbnails = f.thumbnails
        folder = args.out_dir or os.path.dirname(os.path.abspath(args.file))
        if args.out_dir:
            make_folder(args.out_dir, args.parser)
        stem = os.path.splitext(os.path.basename(args.file))[0]
        for thumbnail, name in zip(thumbnails, thumbnail_names(stem, thumbnails), strict=True):
            target = os.path.join(folder, name)
            with AtomicOutput(target, overwrite=args.force) as output, open(output.path, "wb") as image:
                image.write(thumbnail.data)
                image.flush()
                os.fsync(image.fileno())
            print(target)
    except (OSError, ZanticError) as error:
        print(f"zantic thumbnails: {args.file}: {describe(error)}", file=sys.stderr)
        return EXIT_FAILED
    if not thumbnails:
        print(f"{args.file}: no thumbnails", file=sys.stderr)
    return EXIT_OK


register("to-binary", "convert ASCII G-code files to binary G-code", configure_to_binary, convert_command(True))
register("to-ascii", "convert binary G-code files to ASCII G-code", configure_to_ascii, convert_command(False))
register(
    "post-process", "slicer hook: convert one G-code file to binary in place", configure_post_process, run_post_process
)
register("info", "show header, blocks, metadata and thumbnails of binary files", configure_info, run_info)
register("verify", "check binary files completely (exit 1 if any is unsound)", configure_verify, run_verify)
register("thumbnails", "write the thumbnails of a binary file as image files", configure_thumbnails, run_thumbnails)


def build_parser() -> argparse.ArgumentParser:
    from . import cli_analyse  # noqa: F401  (registers its command)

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
