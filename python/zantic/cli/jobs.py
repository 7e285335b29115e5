"""How a command's work on many files runs and is reported.

A command is a table entry (``Command``): its name, help, the function that
adds its arguments and the one that runs it. Work on many files runs in
``-j`` worker threads (the conversions release the GIL), prints one line per
file in the order given (or one JSON document with ``--json``), a summary
line on stderr, and a progress bar on stderr when it is a terminal.

Every status, error and summary line goes to stderr; stdout carries only
what was asked for (the G-code with ``-c``, ``info`` and ``verify`` lines,
the JSON document). "-" names stdin (or stdout as an output).

Exit codes: 0 when every file was handled, 1 when some failed, 2 for usage
errors (argparse's own code), 128 + the signal's number when interrupted.
"""

from __future__ import annotations

import os
import sys
import time

from ..errors import FormatError
from .inputs import input_size, shown
from .progress import ProgressBar, human_size
from .terminal import printable

# dataclasses and typing are not imported at run time: with what they import
# (inspect, ast, re) they would cost every command's start more than a small
# file's conversion.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import signal as _signal
    import threading
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, ClassVar
else:
    # _signal, which the signal module wraps: signal imports enum, which costs
    # every command's start more than a small file's conversion.
    import _signal

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class Command:
    """A subcommand: `configure` adds its arguments, `run` returns the exit code."""

    __slots__ = ("configure", "help", "name", "run")

    def __init__(
        self,
        name: str,
        help: str,  # noqa: A002 (argparse's word)
        configure: Callable[[argparse.ArgumentParser], None],
        run: Callable[[argparse.Namespace], int],
    ) -> None:
        self.name = name
        self.help = help
        self.configure = configure
        self.run = run

    def __repr__(self) -> str:
        return f"Command(name={self.name!r}, help={self.help!r})"


class Outcome:
    """What happened to one input file."""

    __slots__ = ("bytes_in", "bytes_out", "details", "ok", "reason", "seconds", "source", "target")

    def __init__(
        self,
        source: str,
        ok: bool,
        target: str | None = None,
        reason: str | None = None,
        bytes_in: int = 0,
        bytes_out: int = 0,
        seconds: float = 0.0,
        details: dict[str, Any] | None = None,
    ) -> None:
        self.source = source
        self.ok = ok
        self.target = target
        self.reason = reason
        self.bytes_in = bytes_in
        self.bytes_out = bytes_out
        self.seconds = seconds
        self.details: dict[str, Any] = {} if details is None else details

    def __repr__(self) -> str:
        return f"Outcome(source={self.source!r}, ok={self.ok!r}, target={self.target!r}, reason={self.reason!r})"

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
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    if isinstance(error, FormatError):
        text = str(error)
        if error.filename and text.startswith(error.filename):
            text = text[len(error.filename) :].lstrip(":, ")
        return text
    return str(error) or type(error).__name__


def positive(text: str) -> int:
    """An argparse type: a whole number of at least 1."""
    value = int(text)
    if value < 1:
        import argparse  # here, not at the top: the quick parser takes most arguments without it

        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def add_many(parser: argparse.ArgumentParser) -> None:
    """The arguments of every command that handles many files."""
    parser.add_argument(
        "-j",
        "--jobs",
        type=positive,
        default=os.process_cpu_count() or 1,
        metavar="N",
        help="files handled at once (default: the number of CPUs)",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON document instead of lines")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors (and what was asked for)")


def make_folder(folder: str, parser: argparse.ArgumentParser) -> None:
    """Creates an --out-dir that does not exist yet (with its parents)."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        parser.error(f"--out-dir {printable(folder)}: {error.strerror}")


# Runs on one input: its name as given ("-" for stdin), and a progress
# callback that returns False once the work is to stop.
type Job = Callable[[str, Callable[[int, int], bool]], Outcome]


class Lines:
    """Where a command's line for each file goes; failures always go to stderr.
    Its three members are compared by identity (not an enum.Enum: importing
    enum costs every command's start more than a small file's conversion)."""

    __slots__ = ("name",)

    STATUS: ClassVar[Lines]  # what was done (conversions): stderr, hidden by -q
    VERDICT: ClassVar[Lines]  # the answer asked for (verify): stdout, hidden by -q
    DATA: ClassVar[Lines]  # the content asked for (info, analyse): stdout

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"Lines.{self.name}"


Lines.STATUS, Lines.VERDICT, Lines.DATA = Lines("STATUS"), Lines("VERDICT"), Lines("DATA")


def failure_line(outcome: Outcome, word: str = "error") -> str:
    return f"{shown(outcome.source)}: {word}: {printable(outcome.reason or '')}"


def start_worker() -> None:
    """What a worker thread does first: it blocks the stopping signals (for
    itself and the native threads it starts), so that the kernel hands them to
    the main thread, whose wait they interrupt (a signal taken by a worker
    would wait until the work was done); and it makes its native thread-local
    data while memory is plentiful, since the C library ends the process when
    that data cannot be made later, under memory pressure."""
    if hasattr(_signal, "pthread_sigmask"):
        wanted = {_signal.SIGINT} | {getattr(_signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(_signal, name)}
        _signal.pthread_sigmask(_signal.SIG_BLOCK, wanted)
    from _zantic import _native

    try:
        _native.prepare_thread()
    except MemoryError:
        pass  # the worker goes on without it: a raise here would leave its files undone


class Flag:
    """A flag one thread raises and the others look at (a bool's store is atomic
    under the GIL): threading.Event would import threading for every command."""

    __slots__ = ("raised",)

    def __init__(self) -> None:
        self.raised = False


class Workers:
    """Runs `one(index, source)` for every source in `count` threads, in the
    order given; ``result(index)`` waits for one. A small pool of its own:
    concurrent.futures would import logging, which costs every command's
    start more than a small file's conversion. An exception other than a
    file's failure (which `one` makes its Outcome) is raised by ``result``.

    When the system gives fewer threads (out of memory, a process limit), the
    pool goes on with those that started; when not one did, ``result`` runs
    the files in the calling thread."""

    def __init__(self, one: Callable[[int, str], Outcome], sources: Sequence[str], count: int) -> None:
        self.one = one
        self.sources = list(sources)
        self.count = count
        self.outcomes: list[Outcome | None] = [None] * len(self.sources)
        self.errors: list[BaseException | None] = [None] * len(self.sources)
        self.claimed = 0  # the next source a thread takes
        self.threads: list[threading.Thread] = []
        if not self.sources:  # a native batch's empty pool: threading is not even imported
            return
        import threading  # here, not at the top: a native batch runs no Python thread

        self.done = [threading.Event() for _ in self.sources]
        self.lock = threading.Lock()

    def start(self) -> None:
        if not self.sources:
            return
        import threading

        for _ in range(self.count):
            thread = threading.Thread(target=self._work, name="zantic-job")
            try:
                thread.start()
            except (RuntimeError, MemoryError):  # no thread to be had: go on with those that started
                break
            self.threads.append(thread)

    def _work(self) -> None:
        start_worker()
        while self._run_next():
            pass

    def _run_next(self) -> bool:
        """Runs the next source not yet taken; False when none is left."""
        with self.lock:
            index = self.claimed
            if index >= len(self.sources):
                return False
            self.claimed += 1
        try:
            self.outcomes[index] = self.one(index, self.sources[index])
        except BaseException as error:  # noqa: BLE001  (raised again in the main thread by result())
            self.errors[index] = error
        finally:
            self.done[index].set()
        return True

    def result(self, index: int) -> Outcome:
        if not self.threads:
            while not self.done[index].is_set() and self._run_next():
                pass
        self.done[index].wait()
        error = self.errors[index]
        if error is not None:
            raise error
        outcome = self.outcomes[index]
        assert outcome is not None
        return outcome

    def stop(self) -> None:
        """Starts no further source and waits for the threads' files under way."""
        if not self.sources:
            return
        with self.lock:
            self.claimed = len(self.sources)
        for thread in self.threads:
            thread.join()


# Gives one file's Outcome in the calling thread, or raises the file's error.
type Made = Callable[[], Outcome]
# Runs every source at once, natively (see ``zantic.convert.convert_paths``):
# calls `take(index, made, seconds)` for each in order, and `progress(index,
# done, total)` (when given) for files under way.
type Batch = Callable[[Callable[[int, Made, float], None], Callable[[int, int, int], object] | None], None]


def run_jobs(
    args: argparse.Namespace,
    sources: Sequence[str],
    job: Job,
    line: Callable[[Outcome], str | Iterable[str]],
    lines: Lines = Lines.DATA,
    batch: Batch | None = None,
) -> int:
    """Runs `job` on every source in `args.jobs` threads, or `batch` on them all;
    prints, summarises, returns the exit code.

    Ctrl-C (or SIGTERM, SIGHUP: see ``app``) stops the files under way at
    their next progress report, which removes their temporary files, drops
    the files not started, and is raised again once every thread is done.
    """
    quiet = bool(getattr(args, "quiet", False))
    bar = ProgressBar(sys.stderr, [input_size(s) for s in sources], enabled=sys.stderr.isatty() and not quiet)
    started = time.monotonic()
    stopping = Flag()

    def one(index: int, source: str) -> Outcome:
        def progress(done: int, total: int) -> bool:
            bar.update(index, done, total)
            return not stopping.raised

        begun = time.monotonic()
        try:
            outcome = job(source, progress)
        except Exception as error:  # noqa: BLE001  (a file's failure is its line, never a traceback)
            outcome = Outcome(source, False, reason=describe(error))
        outcome.seconds = time.monotonic() - begun
        bar.file_done(index)
        return outcome

    def show(outcome: Outcome) -> None:
        if args.json:
            return
        if not outcome.ok:
            bar.message(line(outcome), sys.stderr)
        elif not (quiet and lines is not Lines.DATA):
            bar.message(line(outcome), sys.stderr if lines is Lines.STATUS else sys.stdout)

    outcomes: list[Outcome] = []

    def take(index: int, made: Made, seconds: float) -> None:
        begun = time.monotonic()
        try:
            outcome = made()
        except Exception as error:  # noqa: BLE001  (a file's failure is its line, never a traceback)
            outcome = Outcome(sources[index], False, reason=describe(error))
        outcome.seconds = seconds + time.monotonic() - begun
        bar.file_done(index)
        outcomes.append(outcome)
        show(outcome)

    # A batch runs its own threads: the pool then has nothing to do (and makes no event a file).
    pool = Workers(one, sources if batch is None else [], max(1, min(args.jobs, len(sources))))
    try:
        if batch is not None:
            batch(take, bar.update if bar.enabled else None)
        else:
            # Starting is inside: a signal may come while the first files already run.
            pool.start()
            for index in range(len(sources)):
                outcome = pool.result(index)
                outcomes.append(outcome)
                show(outcome)
    except KeyboardInterrupt:
        # The files under way stop at their next report and leave nothing behind;
        # the files not started are dropped.
        stopping.raised = True
        pool.stop()
        bar.close()
        raise
    pool.stop()
    bar.close()
    elapsed = time.monotonic() - started
    failed = sum(not outcome.ok for outcome in outcomes)
    bytes_in = sum(o.bytes_in for o in outcomes)
    bytes_out = sum(o.bytes_out for o in outcomes)
    if args.json:
        from . import jsonout  # here, not at the start: only --json needs it

        summary = {
            "files": len(outcomes),
            "failed": failed,
            "bytes_in": bytes_in,
            "bytes_out": bytes_out,
            "seconds": round(elapsed, 6),
        }
        jsonout.write({"files": jsonout.Rows(lambda: (o.as_json() for o in outcomes)), "summary": summary}, sys.stdout)
        sys.stdout.write("\n")
    if not quiet:
        files = "1 file" if len(outcomes) == 1 else f"{len(outcomes)} files"
        print(
            f"{files}, {human_size(bytes_in)} in, {human_size(bytes_out)} out, {elapsed:.2f} s, {failed} failed",
            file=sys.stderr,
        )
    return EXIT_FAILED if failed else EXIT_OK
