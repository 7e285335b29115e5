"""The figures of a print, computed from its G-code moves.

``analyse`` reads ASCII G-code line by line, or a binary G-code file over its
decoded G-code blocks, and follows the moves with a planner model of the
firmware (accelerations, jerk or junction deviation, feed-rate limits, from
the file's M201/M203/M204/M205 or common defaults). It also names the program
that wrote the file and the settings it left, by the comment conventions of
the common slicers::

    import zantic

    a = zantic.analyse("print.gcode")
    print(a.producer, a.print_time_text, f"{a.filament_mm:.1f} mm")

The analysis runs natively with the GIL released.
"""

from __future__ import annotations

import math
import os
import tempfile
from dataclasses import dataclass, field
from typing import IO, Any

import _zantic
from _zantic import _native

from ._paths import open_input
from ._sources import (
    PathLike,
    Readable,
    copy_to_path,
    decode_text,
    is_path,
    path_text,
    require_binary,
    stream_name,
)
from .errors import FormatError

__all__ = ["Analysis", "Figure", "analyse", "format_duration"]

# The figures an analysis chooses between the producer's statement and the analyser's.
FIGURE_NAMES = (
    "print_time",
    "first_layer_time",
    "filament_mm",
    "filament_cm3",
    "filament_g",
    "max_layer_z",
    "layers",
    "layer_height",
    "nozzle_temperature",
    "bed_temperature",
)


def format_duration(seconds: float) -> str:
    """Seconds as the metadata writes times: "1d 2h 3m 4s", without leading zero units."""
    total = int(math.floor(seconds + 0.5)) if math.isfinite(seconds) and seconds > 0 else 0
    days, rest = divmod(total, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days}d {hours}h {minutes}m {secs}s"
    if hours:
        return f"{hours}h {minutes}m {secs}s"
    if minutes:
        return f"{minutes}m {secs}s"
    return f"{secs}s"


def _finite(value: float) -> float | None:
    return value if math.isfinite(value) else None


@dataclass(frozen=True)
class Figure:
    """One figure as a conversion stores it: ``value`` (``None`` when neither
    source has a plausible, finite one) and its ``source``, "producer" (stated
    by the program that wrote the file) or "computed" (by the analyser)."""

    value: float | None
    source: str


@dataclass(frozen=True)
class Analysis:
    """What the analyser computed for one G-code program.

    Lengths in mm, volumes in cm3, times in seconds, temperatures in degrees
    Celsius (``None`` when the program sets none). ``producer`` is "Unknown"
    when no producer convention matched; ``conventions`` names the comment
    conventions found; ``settings`` and ``header`` are the slicer's entries
    as recognised (for a binary file: its slicer metadata).

    The fields above are the analyser's own. ``figures`` holds, by name
    (FIGURE_NAMES), the figure a conversion stores: the producer's where it
    states a plausible one, else the analyser's. ``filament_per_extruder`` is
    the stored filament per extruder (mm), ``filament_diameter_source`` says
    where the diameter came from ("producer", "M200", "flavour": the one all
    machines of the file's flavour take, or "default").
    ``limits`` are the machine limits the time was computed with:
    ``"firmware"`` names the firmware whose defaults fill in, and each limit
    (mm/s, mm/s2, mm) maps to ``{"value": v, "source": "gcode" | "settings" |
    "firmware"}``, as in effect at the end of the program.
    """

    binary: bool
    producer: str
    produced_on: str
    conventions: tuple[str, ...]
    filament_mm: float
    filament_cm3: float
    filament_diameter: float
    filament_g: float | None
    layers: int
    max_layer_z: float
    first_layer_height: float
    first_nozzle_temperature: float | None
    first_bed_temperature: float | None
    tool_changes: int
    print_time: float
    first_layer_time: float
    moves: int
    lines: int
    settings: list[tuple[str, str]] = field(repr=False)
    header: list[tuple[str, str]] = field(repr=False)
    filament_diameter_source: str = "default"
    filament_per_extruder: tuple[float, ...] = ()
    filament_per_extruder_source: str = "computed"
    figures: dict[str, Figure] = field(default_factory=dict, repr=False)
    limits: dict[str, Any] = field(default_factory=dict, repr=False)

    @property
    def print_time_text(self) -> str:
        return format_duration(self.print_time)

    @property
    def first_layer_time_text(self) -> str:
        return format_duration(self.first_layer_time)

    def as_dict(self) -> dict[str, Any]:
        """Plain values for JSON, with the times also as text."""
        data: dict[str, Any] = {
            name: getattr(self, name)
            for name in self.__dataclass_fields__
            if name not in ("settings", "header", "figures")
        }
        # A figure that is not finite is absent: JSON has no Infinity or NaN.
        for name, value in data.items():
            if isinstance(value, float):
                data[name] = _finite(value)
        data["conventions"] = list(self.conventions)
        data["filament_per_extruder"] = [_finite(v) for v in self.filament_per_extruder]
        data["figures"] = {
            name: {"value": None if f.value is None else _finite(f.value), "source": f.source}
            for name, f in self.figures.items()
        }
        data["print_time_text"] = self.print_time_text
        data["first_layer_time_text"] = self.first_layer_time_text
        data["settings"] = [list(entry) for entry in self.settings]
        data["header"] = [list(entry) for entry in self.header]
        data["limits"] = {
            name: {"value": _finite(float(v["value"])), "source": v["source"]} if isinstance(v, dict) else v
            for name, v in self.limits.items()
        }
        return data

    @classmethod
    def _from_native(cls, d: dict[str, Any]) -> Analysis:
        def text(key: str) -> str:
            return decode_text(d[key])

        def pairs(key: str) -> list[tuple[str, str]]:
            return [(decode_text(k), decode_text(v)) for k, v in d[key]]

        density = float(d["filament_density"])
        return cls(
            binary=bool(d["binary"]),
            producer=text("producer"),
            produced_on=text("produced_on"),
            conventions=tuple(d["conventions"]),
            filament_mm=float(d["filament_mm"]),
            filament_cm3=float(d["filament_cm3"]),
            filament_diameter=float(d["filament_diameter"]),
            filament_g=float(d["filament_cm3"]) * density if density > 0 else None,
            layers=int(d["layer_count"]),
            max_layer_z=float(d["max_layer_z"]),
            first_layer_height=float(d["first_layer_z"]),
            first_nozzle_temperature=float(d["first_nozzle_temperature"]) or None,
            first_bed_temperature=float(d["first_bed_temperature"]) or None,
            tool_changes=int(d["tool_changes"]),
            print_time=float(d["print_time"]),
            first_layer_time=float(d["first_layer_time"]),
            moves=int(d["move_count"]),
            lines=int(d["line_count"]),
            settings=pairs("settings"),
            header=pairs("header"),
            filament_diameter_source=str(d["filament_diameter_source"]),
            filament_per_extruder=tuple(float(v) for v in d["filament_per_extruder"]),
            filament_per_extruder_source=str(d["filament_per_extruder_source"]),
            figures={
                name: Figure(None if f["value"] is None else float(f["value"]), str(f["source"]))
                for name, f in d["chosen"].items()
            },
            limits=dict(d["limits"]),
        )


def analyse(source: PathLike | bytes | bytearray | memoryview | IO[bytes]) -> Analysis:
    """Analyses the G-code in `source`: a path, the bytes of a file, or a binary file object.

    ASCII and binary G-code are told apart by the binary format's magic. A
    binary file is validated first (``FormatError`` when it is damaged);
    ASCII text is never refused. File system problems are ``OSError``
    subclasses naming the path.
    """
    # Bytes are the content here, never a name (a name in bytes is os.PathLike[bytes]).
    if isinstance(source, (bytes, bytearray, memoryview)):
        import io

        return _analyse_stream(io.BytesIO(bytes(source)), "<bytes>")
    if is_path(source):
        path = path_text(source)
        return _analyse_path(path, path)
    if isinstance(source, Readable):
        require_binary(source)
        return _analyse_stream(source, stream_name(source) or "<stream>")
    raise TypeError(f"expected a path, bytes or a binary file object, not {type(source).__name__}")


def _analyse_stream(stream: IO[bytes], shown: str) -> Analysis:
    with tempfile.TemporaryDirectory(prefix="zantic-") as scratch:
        spooled = os.path.join(scratch, "input")
        copy_to_path(stream, spooled)
        return _analyse_path(spooled, shown)


def _analyse_path(path: str, shown: str) -> Analysis:
    with open_input(path) as (stream, _):
        outcome, figures = _native.analyse(stream.fileno())
    if outcome.errno:
        raise OSError(outcome.errno, os.strerror(outcome.errno), shown)
    if outcome.result != _zantic.EResult.Success or figures is None:
        code = outcome.result
        raise FormatError(code, f"the binary file cannot be analysed: {_zantic.translate_result(code)}", filename=shown)
    return Analysis._from_native(figures)
