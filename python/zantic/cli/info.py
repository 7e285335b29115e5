"""The commands that read binary files: ``info``, ``verify`` and ``thumbnails``.

``info`` shows the header, the blocks (G-code blocks as one row unless
``-v``), the metadata and the thumbnails, with ``--analyse`` the figures
computed from the G-code beside the stored ones; ``verify`` checks every
block; ``thumbnails`` writes the images as files.
"""

from __future__ import annotations

import itertools
import os
import sys

from .._paths import AtomicOutput, write_all
from ..errors import FormatError
from .inputs import check_inputs, input_name, opened_input, shown, size_of
from .jobs import EXIT_FAILED, EXIT_OK, Command, Lines, Outcome, add_many, describe, failure_line, make_folder, run_jobs
from .progress import human_size
from .terminal import printable

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Iterable, Iterator, Sequence
    from typing import IO, Any

    from ..reader import BinaryFile, Block, Thumbnail


def open_binary(source: str | IO[bytes], filename: str | None = None) -> BinaryFile:
    """``zantic.open``, imported when a command opens a file: the block reader
    is not needed by every command's start."""
    from ..reader import open as opened

    return opened(source) if isinstance(source, str) else opened(source, filename=filename)


def ratio(stored: int, decoded: int) -> str:
    return f"{decoded / stored:.2f}" if stored else "-"


def header_text(f: BinaryFile) -> str:
    version = f"version {f.header.version}"
    if not f.header.version_known:
        version += f" (UNKNOWN: zantic reads version {_native_version()}; shown as that version)"
    return f"binary G-code, {version}, checksum {f.header.checksum.name}, {f.size:,} bytes"


def _native_version() -> int:
    from .._blocks import KNOWN_VERSION

    return KNOWN_VERSION


def block_details(blocks: Iterable[Block]) -> Iterator[dict[str, Any]]:
    """What is listed of each block, made one at a time: a file may hold a million."""
    for b in blocks:
        yield {
            "index": b.index,
            "offset": b.offset,
            "type": b.type.name,
            "compression": b.compression.name,
            "uncompressed_size": b.uncompressed_size,
            "stored_size": b.stored_size,
            "size": b.size,
            **({"encoding": b.encoding} if b.encoding is not None else {}),
        }


def block_rows(f: BinaryFile, every_block: bool) -> Iterator[dict[str, Any]]:
    """The rows of the text's block table: every block, or the G-code blocks as one row."""
    gcode = f.gcode_blocks
    yield from block_details(f.blocks if every_block else f.blocks[: len(f.blocks) - len(gcode)])
    if gcode and not every_block:
        # One row for all G-code blocks, summed natively.
        stored, decoded, size, compressions = gcode.summary()
        yield {
            "index": f"{gcode[0].index}-{gcode[-1].index}",
            "offset": gcode[0].offset,
            "type": f"GCode x{len(gcode)}",
            "compression": ",".join(sorted(kind.name for kind in compressions)),
            "uncompressed_size": decoded,
            "stored_size": stored,
            "size": size,
        }


def info_details(f: BinaryFile) -> dict[str, Any]:
    from .jsonout import Rows  # here, not at the start: only --json needs it (and json)

    blocks = f.blocks  # the block table only: the document may wait long for its turn
    return {
        "version": f.header.version,
        "version_known": f.header.version_known,
        "checksum": f.header.checksum.name,
        "size": f.size,
        # Written block by block as the document is printed (the table is in memory).
        "blocks": Rows(lambda: block_details(blocks)),
        "file_metadata": f.file_metadata.pairs,
        "printer_metadata": f.printer_metadata.pairs,
        "print_metadata": f.print_metadata.pairs,
        "slicer_metadata": f.slicer_metadata.pairs,
        "thumbnails": [
            {"format": t.format.name, "width": t.width, "height": t.height, "size": len(t.data)} for t in f.thumbnails
        ],
    }


def info_text(path: str, f: BinaryFile, verbose: bool) -> Iterator[str]:
    """The text of ``info``, a line at a time (with -v it lists every block)."""
    yield f"{path}: {header_text(f)}"
    yield "  blocks:"
    yield f"    {'index':>9} {'offset':>11} {'type':<16} {'compression':<16} {'stored':>11} {'decoded':>11} ratio"
    for row in block_rows(f, verbose):
        stored, decoded = row["stored_size"], row["uncompressed_size"]
        yield (
            f"    {row['index']!s:>9} {row['offset']:>11} {row['type']:<16} {row['compression']:<16} "
            f"{stored:>11} {decoded:>11} {ratio(stored, decoded)}"
        )
    for title, metadata in (
        ("file metadata", f.file_metadata),
        ("printer metadata", f.printer_metadata),
        ("print metadata", f.print_metadata),
    ):
        yield f"  {title}:"
        yield from (f"    {key} = {value}" for key, value in metadata.pairs)
    yield f"  slicer metadata: {len(f.slicer_metadata.pairs)} entries" + ("" if verbose else " (-v lists them)")
    if verbose:
        yield from (f"    {key} = {value}" for key, value in f.slicer_metadata.pairs)
    yield f"  thumbnails: {len(f.thumbnails)}"
    yield from (f"    {t.format.name} {t.width}x{t.height}, {len(t.data):,} bytes" for t in f.thumbnails)


def configure_info(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="binary G-code files (- reads stdin)")
    parser.add_argument("-v", "--verbose", action="store_true", help="list every block and the slicer metadata")
    parser.add_argument(
        "-a", "--analyse", action="store_true", help="also decode the G-code and show the figures computed from it"
    )
    add_many(parser)


def open_given(given: str | IO[bytes], source: str) -> BinaryFile:
    """The binary file `opened_input` gave for `source`."""
    return open_binary(given, filename=None if isinstance(given, str) else input_name(source))


def run_info(args: argparse.Namespace) -> int:
    check_inputs(args, args.parser, args.files)

    def job(source: str, progress: Callable[[int, int], bool]) -> Outcome:
        with opened_input(source) as given, open_given(given, source) as f:
            # Every block is listed only where asked for (--json), as the document is written.
            outcome = Outcome(source, True, bytes_in=f.size, details=info_details(f) if args.json else {})
            if args.analyse:
                # The analyser is loaded only when asked for: it is the heaviest import.
                from ..analysis import analyse
                from .analyse import computed_text, stored_sources

                if not isinstance(given, str):
                    given.seek(0)
                computed = analyse(given)
                outcome.details["computed"] = computed.as_dict()
                outcome.details["stored_sources"] = stored_sources(f, computed)
            if not args.json:
                # The text form is for people only.
                lines: Iterable[str] = info_text(shown(source), f, args.verbose)
                if args.analyse:
                    lines = itertools.chain(lines, computed_text(f, computed))
                text = (printable(line) for line in lines)
                # With -v every block is listed as the text is printed, a line at a
                # time; the short form is made now, so that no block table waits with it.
                outcome.details["text"] = text if args.verbose else list(text)
            return outcome

    def line(outcome: Outcome) -> str | Iterable[str]:
        if not outcome.ok:
            return failure_line(outcome)
        text: Iterable[str] = outcome.details["text"]
        return text

    return run_jobs(args, args.files, job, line, Lines.DATA)


def configure_verify(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="binary G-code files (- reads stdin)")
    parser.add_argument(
        "--allow-no-gcode",
        action="store_true",
        help="accept a file that holds no G-code block (the format allows it, but it cannot be printed)",
    )
    add_many(parser)


def run_verify(args: argparse.Namespace) -> int:
    from ..verify import verify

    check_inputs(args, args.parser, args.files)

    def job(source: str, progress: Callable[[int, int], bool]) -> Outcome:
        with opened_input(source) as given:
            try:
                report = verify(
                    given,
                    filename=input_name(source),
                    progress=progress,
                    require_gcode=not args.allow_no_gcode,
                )
            except FormatError as error:
                details = {"result": error.result.name, "block_index": error.block_index, "offset": error.offset}
                return Outcome(source, False, reason=describe(error), bytes_in=size_of(given, source), details=details)
        return Outcome(source, True, bytes_in=report.size, details={"blocks": report.blocks, "version": report.version})

    def line(outcome: Outcome) -> str:
        if outcome.ok:
            return f"{shown(outcome.source)}: ok ({outcome.details['blocks']} blocks, {human_size(outcome.bytes_in)})"
        return failure_line(outcome, "FAILED")

    return run_jobs(args, args.files, job, line, Lines.VERDICT)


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
            with AtomicOutput(target, overwrite=args.force) as output:
                write_all(output.descriptor, thumbnail.data)
                os.fsync(output.descriptor)
            print(printable(target))
    except Exception as error:  # noqa: BLE001  (the failure is one line, never a traceback)
        print(f"zantic thumbnails: {printable(args.file)}: {printable(describe(error))}", file=sys.stderr)
        return EXIT_FAILED
    if not thumbnails:
        print(f"{printable(args.file)}: no thumbnails", file=sys.stderr)
    return EXIT_OK


COMMANDS = (
    Command("info", "show header, blocks, metadata and thumbnails of binary files", configure_info, run_info),
    Command("verify", "check binary files completely (exit 1 if any is unsound)", configure_verify, run_verify),
    Command("thumbnails", "write the thumbnails of a binary file as image files", configure_thumbnails, run_thumbnails),
)
