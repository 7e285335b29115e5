"""Printing a binary file: OctoPrint's print job reads its decoded G-code.

OctoPrint 1.11 has no hook for decoding a file on its way to the printer:
the communication layer makes a ``PrintingGcodeFileInformation`` for the
selected file, which opens it as text and reads it line by line, counting
bytes for the progress and seeking by byte offset to resume a print. The
per-line hooks come after the file has been read as text, too late.

``install`` puts a subclass in that class's place in ``octoprint.util.comm``.
For a ``.bgcode`` file it reports the size of the decoded G-code (verifying
the file as it selects it), and opens the stream of ``gcode_text`` instead
of the file, so every line reaches OctoPrint's own line processing, hooks
and resend handling exactly as the lines of the file's ASCII form would.
Everything else (reading, closing, progress, pause, resume, cancel) is the
stock class's. No ASCII copy is written to disk, so there is no second file
whose life to manage, and memory stays at one decoded block.

The subclass calls the stock class by name, not through ``super()``:
``StreamingGcodeFileInformation`` (streaming to the printer's SD card)
derives from the stock class but calls ``PrintingGcodeFileInformation``'s
methods through the module's name, which after ``install`` is this subclass,
with instances that are not of it. This is the internal of OctoPrint that
ties the plugin to its 1.11 releases (see ``SUPPORTED_OCTOPRINT``).
"""

from __future__ import annotations

from typing import Any

from ..errors import FormatError
from .gcode_text import gcode_size, open_gcode_text

__all__ = ["install", "is_binary_name", "uninstall"]


def is_binary_name(filename: str) -> bool:
    """Whether `filename` names a binary G-code file (by its extension, as OctoPrint types files)."""
    return filename.lower().endswith(".bgcode")


def binary_aware(stock: Any, job_file: Any) -> Any:
    """A subclass of the print job's file class `stock` (whose own base is `job_file`) that reads binary files."""

    class BinaryAwareGcodeFileInformation(stock):  # type: ignore[misc]
        zantic_stock = stock

        def __init__(self, filename: str, *args: Any, **kwargs: Any) -> None:
            stock.__init__(self, filename, *args, **kwargs)
            self._zantic_binary = is_binary_name(filename)
            if self._zantic_binary:
                try:
                    self._size = gcode_size(filename)
                except FormatError as error:
                    raise OSError(f"{filename} cannot be printed: {error}") from error

        def start(self) -> None:
            if not getattr(self, "_zantic_binary", False):
                stock.start(self)
                return
            job_file.start(self)
            with self._handle_mutex:
                self._handle, self._pos = open_gcode_text(self._filename)
                self._read_lines = 0

        def seek(self, offset: int) -> None:
            if not getattr(self, "_zantic_binary", False):
                stock.seek(self, offset)
                return
            with self._handle_mutex:
                if self._handle is None:
                    return
                self._handle.close()
                self._handle, self._pos = open_gcode_text(self._filename, offset)
                self._read_lines = 0

    return BinaryAwareGcodeFileInformation


def install() -> None:
    """Puts the binary-aware file class in place of OctoPrint's (once); the plugin's enabling does."""
    from octoprint.util import comm  # type: ignore[import-not-found, import-untyped, unused-ignore]

    current = comm.PrintingGcodeFileInformation
    if not hasattr(current, "zantic_stock"):
        comm.PrintingGcodeFileInformation = binary_aware(current, comm.PrintingFileInformation)


def uninstall() -> None:
    """Puts OctoPrint's own file class back; the plugin's disabling does."""
    from octoprint.util import comm  # type: ignore[import-not-found, import-untyped, unused-ignore]

    current = comm.PrintingGcodeFileInformation
    if hasattr(current, "zantic_stock"):
        comm.PrintingGcodeFileInformation = current.zantic_stock
