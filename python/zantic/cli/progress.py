"""The progress bar the command line draws on a terminal, and sizes for people.

The bar is one line on stderr: the share of all input bytes done, the bytes,
the rate, the time left and the files finished. Its total is the sum of the
inputs' sizes, known before any file starts, and a file counts by the share
of its own total that it reported, never less than before: so the bar never
goes backwards, whatever a conversion reports. It is redrawn at most every
``INTERVAL`` seconds from the worker threads' reports, cleared before any
message (``message``), and does nothing when disabled (not a terminal,
``--json``, ``-q``).
"""

from __future__ import annotations

import _thread
import itertools
import time

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import TextIO


def human_size(count: int) -> str:
    """`count` bytes in B, kB, MB or GB (powers of 1000)."""
    size = float(count)
    for unit in ("B", "kB", "MB", "GB"):
        if size < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{count} B"


def human_duration(seconds: float) -> str:
    """`seconds` as m:ss, or h:mm:ss from an hour on."""
    whole = int(seconds + 0.5)
    hours, rest = divmod(whole, 3600)
    minutes, seconds_left = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{seconds_left:02}" if hours else f"{minutes}:{seconds_left:02}"


# Lines of a message gathered into one write: a write a line cost a listing
# of a million blocks a fifth of its time.
LINES_A_WRITE = 1024


class ProgressBar:
    """A one-line progress bar on a terminal; does nothing when disabled."""

    WIDTH = 30
    INTERVAL = 0.1

    def __init__(self, stream: TextIO, sizes: Sequence[int], enabled: bool) -> None:
        self.stream, self.enabled = stream, enabled
        self.sizes = list(sizes)
        self.total = sum(self.sizes)
        self.lock = _thread.allocate_lock()  # not threading's: a batch runs no Python thread
        # Bytes of each file counted as done so far.
        self.done = [0] * len(self.sizes)
        self.finished = 0
        self.started = time.monotonic()
        self.shown = 0.0
        self.width = 0

    def update(self, index: int, done: int, total: int) -> None:
        """File `index` reports `done` of its `total` (in whatever unit it counts)."""
        if not self.enabled:
            return
        share = min(done / total, 1.0) if total > 0 else 0.0
        with self.lock:
            self.done[index] = max(self.done[index], int(self.sizes[index] * share))
            self._draw(force=False)

    def file_done(self, index: int) -> None:
        if not self.enabled:
            return
        with self.lock:
            self.done[index] = self.sizes[index]
            self.finished += 1
            self._draw(force=True)

    def message(self, text: str | Iterable[str], stream: TextIO) -> None:
        """Prints `text` (a line of its own, or lines, written a run of
        LINES_A_WRITE at a time as they are made) on `stream`, with the bar
        out of its way."""
        with self.lock:
            self._clear()
            for lines in itertools.batched((text,) if isinstance(text, str) else text, LINES_A_WRITE, strict=False):
                stream.write("\n".join(lines) + "\n")
            stream.flush()

    def _draw(self, *, force: bool) -> None:
        now = time.monotonic()
        if not force and now - self.shown < self.INTERVAL:
            return
        self.shown = now
        done = sum(self.done)
        share = done / self.total if self.total else self.finished / max(1, len(self.sizes))
        filled = int(self.WIDTH * min(share, 1.0))
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        elapsed = max(now - self.started, 1e-6)
        rate = done / elapsed
        left = f"{human_duration((self.total - done) / rate)} left" if rate > 0 and done < self.total else ""
        parts = [f"[{bar}]", f"{human_size(done)} / {human_size(self.total)}", f"{human_size(int(rate))}/s"]
        parts += [left] if left else []
        parts.append(f"{self.finished}/{len(self.sizes)} files")
        line = "  ".join(parts)
        self.stream.write("\r" + line + " " * max(0, self.width - len(line)))
        self.width = len(line)
        self.stream.flush()

    def _clear(self) -> None:
        if self.enabled and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0
            self.shown = 0.0

    def close(self) -> None:
        with self.lock:
            self._clear()
