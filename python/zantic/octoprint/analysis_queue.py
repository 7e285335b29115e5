"""The analysis queue for G-code files: binary files answered from their metadata.

OctoPrint runs one analysis queue per file type (``gcode`` here, which the
``.bgcode`` extension joins); its stock queue starts a process that reads
the whole file as text, which for a binary file is both slow and wrong. The
hook ``octoprint.filemanager.analysis.factory`` replaces the queue with
``ZanticAnalysisQueue``, which:

* answers binary files on a thread of its own from ``figures.binary_figures``
  (a metadata read; the analyser only for what the metadata lacks), so their
  figures arrive within moments of the upload, not behind a long analysis
  of another file nor held while a print pauses the stock queue;
* hands plain G-code to the stock analysis, or, when the setting
  ``analyse_ascii`` is on, answers it with the zantic analyser in the
  stock queue's place.
"""

from __future__ import annotations

import logging
import queue
import threading
from collections.abc import Callable
from typing import Any

from octoprint.filemanager.analysis import (  # type: ignore[import-not-found, import-untyped, unused-ignore]
    GcodeAnalysisQueue,
)

from ..analysis import analyse
from .figures import binary_figures, from_analysis
from .printing import is_binary_name

__all__ = ["ZanticAnalysisQueue", "queue_factory"]

LOGGER = logging.getLogger(__name__)


class ZanticAnalysisQueue(GcodeAnalysisQueue):  # type: ignore[misc]
    """The stock G-code analysis queue, with binary files answered apart."""

    def __init__(self, finished_callback: Callable[[Any, Any], None], analyse_ascii: Callable[[], bool]) -> None:
        super().__init__(finished_callback)
        self._analyse_ascii = analyse_ascii
        self._binary_entries: queue.Queue[Any] = queue.Queue()
        self._binary_worker = threading.Thread(target=self._answer_binary, name="zantic figures", daemon=True)
        self._binary_worker.start()

    def enqueue(self, entry: Any, high_priority: bool = False) -> None:
        if is_binary_name(entry.path):
            self._binary_entries.put(entry)
        else:
            super().enqueue(entry, high_priority=high_priority)

    def _answer_binary(self) -> None:
        while True:
            entry = self._binary_entries.get()
            try:
                figures = binary_figures(entry.absolute_path)
            except Exception:
                LOGGER.exception("no figures for %s", entry.absolute_path)
                continue
            try:
                self._finished_callback(entry, figures)
            except Exception:
                LOGGER.exception("the figures of %s were not stored", entry.absolute_path)

    def _do_analysis(self, high_priority: bool = False) -> Any:
        if self._analyse_ascii():
            try:
                return from_analysis(analyse(self._current.absolute_path))
            except Exception:
                # An exception here would end the queue's worker thread.
                LOGGER.exception("the zantic analyser failed on %s; OctoPrint's analysis runs", self._current)
        return super()._do_analysis(high_priority=high_priority)


def queue_factory(analyse_ascii: Callable[[], bool]) -> Callable[[Callable[[Any, Any], None]], ZanticAnalysisQueue]:
    """What the analysis factory hook maps ``gcode`` to: makes the queue given OctoPrint's callback."""

    def make(finished_callback: Callable[[Any, Any], None]) -> ZanticAnalysisQueue:
        return ZanticAnalysisQueue(finished_callback, analyse_ascii)

    return make
