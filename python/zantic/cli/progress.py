"""The progress bar the command line draws on a terminal, and sizes for people.

The bar is one line on stderr, redrawn at most every ``INTERVAL`` seconds
from the worker threads' reports, and does nothing when disabled (not a
terminal, ``--json``, ``-q``).
"""

from __future__ import annotations

import threading
import time
from typing import TextIO


def human_size(count: int) -> str:
    """`count` bytes in B, kB, MB or GB (powers of 1000)."""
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
