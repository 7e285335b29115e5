"""The ``zantic analyse`` command and the computed figures ``zantic info --analyse`` shows.

``zantic analyse FILE... [--json]`` prints the analyser's figures for ASCII or
binary G-code files; ``info --analyse`` puts the figures computed from the
G-code next to the ones the file stores.
"""

from __future__ import annotations

from .inputs import check_inputs, opened_input, shown, size_of
from .jobs import Command, Lines, Outcome, add_many, failure_line, run_jobs
from .terminal import printable

TYPE_CHECKING = False  # typing is not imported for this: the start stays short
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable

    # The analyser itself is imported by the command that runs it: it is the heaviest import.
    from ..analysis import Analysis
    from ..reader import BinaryFile

# Stored metadata keys shown next to the computed figure, and how to read the latter.
COMPARED: tuple[tuple[str, str, Callable[[Analysis], str]], ...] = (
    ("printing time", "estimated printing time (normal mode)", lambda a: a.print_time_text),
    ("first layer time", "estimated first layer printing time (normal mode)", lambda a: a.first_layer_time_text),
    ("filament [mm]", "filament used [mm]", lambda a: f"{a.filament_mm:.2f}"),
    ("filament [cm3]", "filament used [cm3]", lambda a: f"{a.filament_cm3:.2f}"),
    ("max layer z", "max_layer_z", lambda a: f"{a.max_layer_z:.2f}"),
    ("tool changes", "total toolchanges", lambda a: str(a.tool_changes)),
)


def _degrees(value: float | None) -> str:
    return "-" if value is None else f"{value:g}"


def _stored_figure(a: Analysis, name: str) -> str:
    """The stored figure `name` of `a` as text with its source, "-" when absent."""
    from ..analysis import format_duration

    f = a.figures.get(name)
    if f is None or f.value is None:
        return "-"
    if name.endswith("time"):
        text = format_duration(f.value)
    elif name == "layers":
        text = f"{f.value:.0f}"
    elif name.endswith("temperature"):
        text = f"{f.value:g}"
    else:
        text = f"{f.value:.2f}"
    return f"{text} ({f.source})"


def analysis_text(path: str, a: Analysis) -> str:
    kind = "binary G-code" if a.binary else "ASCII G-code"
    conventions = ", ".join(a.conventions) if a.conventions else "none"
    grams = f", {a.filament_g:.2f} g" if a.filament_g is not None else ""
    lines = [
        f"{path}: {kind} by {a.producer}" + (f" on {a.produced_on}" if a.produced_on else ""),
        f"  conventions       {conventions}",
        f"  printing time     {a.print_time_text} (first layer {a.first_layer_time_text})",
        f"  filament          {a.filament_mm:.2f} mm, {a.filament_cm3:.2f} cm3"
        f" (diameter {a.filament_diameter:g} mm){grams}",
        f"  layers            {a.layers}, first at z {a.first_layer_height:.2f} mm, highest {a.max_layer_z:.2f} mm",
        f"  temperatures      nozzle {_degrees(a.first_nozzle_temperature)}, bed {_degrees(a.first_bed_temperature)}",
        f"  tool changes      {a.tool_changes}",
        f"  moves             {a.moves:,} in {a.lines:,} lines",
        "  stored by a conversion (source):",
        f"    printing time   {_stored_figure(a, 'print_time')}",
        f"    filament        {_stored_figure(a, 'filament_mm')} mm, {_stored_figure(a, 'filament_cm3')} cm3"
        f" (diameter: {a.filament_diameter_source})",
        f"    layers          {_stored_figure(a, 'layers')}, height {_stored_figure(a, 'layer_height')},"
        f" highest {_stored_figure(a, 'max_layer_z')}",
        f"    temperatures    nozzle {_stored_figure(a, 'nozzle_temperature')},"
        f" bed {_stored_figure(a, 'bed_temperature')}",
    ]
    return "\n".join(printable(line) for line in lines)


def configure_analyse(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="ASCII or binary G-code files (- reads stdin)")
    add_many(parser)


def run_analyse(args: argparse.Namespace) -> int:
    from ..analysis import analyse

    check_inputs(args, args.parser, args.files)

    def job(source: str, progress: Callable[[int, int], bool]) -> Outcome:
        with opened_input(source) as given:
            a = analyse(given)
            size = size_of(given, source)
        outcome = Outcome(source, True, bytes_in=size, details=a.as_dict())
        if not args.json:
            outcome.details["text"] = analysis_text(shown(source), a)
        return outcome

    def line(outcome: Outcome) -> str:
        return str(outcome.details["text"]) if outcome.ok else failure_line(outcome)

    return run_jobs(args, args.files, job, line, Lines.DATA)


def _stored(f: BinaryFile) -> dict[str, str]:
    stored = dict(f.printer_metadata.pairs)
    stored.update(f.print_metadata.pairs)
    return stored


def stored_sources(f: BinaryFile, a: Analysis) -> dict[str, str]:
    """The source of each figure `f` stores that ``info --analyse`` compares, by metadata key.

    "computed" where the stored text is the analyser's figure for the file's
    G-code (as the any-producer conversion stores it when the producer has
    no plausible one), else "producer": the program that wrote the file (or
    its comments) stated it.
    """
    stored = _stored(f)
    return {key: "computed" if stored[key] == figure(a) else "producer" for _, key, figure in COMPARED if key in stored}


def computed_text(f: BinaryFile, a: Analysis) -> list[str]:
    """The lines of ``info --analyse``: each computed figure of `a` beside the one `f` stores."""
    stored = _stored(f)
    sources = stored_sources(f, a)
    out = ["  computed from the G-code (stored value in brackets, then its source):"]
    for title, key, figure in COMPARED:
        source = f" ({sources[key]})" if key in sources else ""
        out.append(f"    {title:<17} {figure(a)} [{stored.get(key, '-')}]{source}")
    return out


COMMANDS = (
    Command(
        "analyse", "print the figures computed from the G-code of ASCII or binary files", configure_analyse, run_analyse
    ),
)
