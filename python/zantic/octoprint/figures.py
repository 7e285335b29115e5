"""The figures OctoPrint shows for a G-code file, in the shape of its analysis result.

OctoPrint keeps, per file, a ``gcodeAnalysis`` dictionary: the estimated
print time in seconds and, per tool (``tool0``, ``tool1`` ...), the filament
length in mm and volume in cm3. A binary file carries these figures in its
print metadata, written by the slicer, so they are read from there (a few
bytes, no G-code decoded); what the metadata lacks comes from the analyser,
which follows the moves. Plain G-code can also be answered by the analyser,
much faster than OctoPrint's own analysis.

Nothing here imports OctoPrint.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from typing import Any

from ..analysis import Analysis, analyse
from ..reader import open as open_binary

__all__ = ["binary_figures", "from_analysis", "from_metadata", "parse_duration", "parse_amounts"]

# The print metadata entries the slicer writes the figures under.
PRINT_TIME_KEY = "estimated printing time (normal mode)"
LENGTH_KEY = "filament used [mm]"
VOLUME_KEY = "filament used [cm3]"

DURATION_PART = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([dhms])", re.IGNORECASE)
SECONDS_PER_UNIT = {"d": 86400.0, "h": 3600.0, "m": 60.0, "s": 1.0}


def parse_duration(text: str) -> float | None:
    """Seconds of a duration written as "1d 2h 3m 4s" (any units left out); None when it is not one."""
    text = text.strip()
    total, position = 0.0, 0
    for part in DURATION_PART.finditer(text):
        if part.start() != position:
            return None
        total += float(part.group(1)) * SECONDS_PER_UNIT[part.group(2).lower()]
        position = part.end()
    if position == 0 or position != len(text):
        return None
    return total


def parse_amounts(text: str) -> list[float] | None:
    """The numbers of a per-tool list ("12.5" or "12.5, 0.00, 3"); None when one is not a finite number."""
    amounts: list[float] = []
    for piece in text.split(","):
        try:
            value = float(piece)
        except ValueError:
            return None
        if not math.isfinite(value) or value < 0:
            return None
        amounts.append(value)
    return amounts


def tools(lengths: list[float], volumes: list[float]) -> dict[str, dict[str, float]]:
    """OctoPrint's per-tool filament entries; tools that used no filament are left out, tool0 kept."""
    entries = {
        f"tool{index}": {"length": length, "volume": volume}
        for index, (length, volume) in enumerate(zip(lengths, volumes, strict=True))
        if index == 0 or length > 0
    }
    return entries


def from_metadata(print_metadata: Mapping[str, str]) -> dict[str, Any]:
    """The figures the print metadata holds: any of ``estimatedPrintTime`` and ``filament``.

    The filament is taken only when lengths and volumes are both given for
    the same number of tools.
    """
    figures: dict[str, Any] = {}
    seconds = parse_duration(print_metadata.get(PRINT_TIME_KEY, ""))
    if seconds is not None:
        figures["estimatedPrintTime"] = seconds
    lengths = parse_amounts(print_metadata.get(LENGTH_KEY, "x"))
    volumes = parse_amounts(print_metadata.get(VOLUME_KEY, "x"))
    if lengths is not None and volumes is not None and len(lengths) == len(volumes):
        figures["filament"] = tools(lengths, volumes)
    return figures


def from_analysis(analysis: Analysis) -> dict[str, Any]:
    """The figures the analyser computed (one extruder: all filament counts as tool0)."""
    return {
        "estimatedPrintTime": analysis.print_time,
        "filament": {"tool0": {"length": analysis.filament_mm, "volume": analysis.filament_cm3}},
    }


def binary_figures(path: str) -> dict[str, Any]:
    """The figures of the binary file at `path`: from its metadata, the analyser filling what is missing.

    Raises what ``zantic.open`` and ``zantic.analyse`` raise for a damaged file.
    """
    with open_binary(path) as binary:
        figures = from_metadata(binary.print_metadata)
    if "estimatedPrintTime" not in figures or "filament" not in figures:
        computed = from_analysis(analyse(path))
        figures = {**computed, **figures}
    return figures
