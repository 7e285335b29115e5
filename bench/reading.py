#!/usr/bin/env python3
"""The package's reading calls against their peers, as ratios in one run.

On one generated binary file (default 20 MB of G-code):
- verify with payloads on 8 threads, and without payloads (structure and
  checksums only), against reading the file and zlib.crc32 over it;
- lines() against to_ascii_bytes(threads=1) (the same decode, one thread);
- open() in two Python threads at once against the same opens one after
  the other;
- each of verify, open and lines() beside a Python thread that keeps the
  GIL busy, against the same call alone.
Each job runs in rounds (bench/harness.py); a figure is the best round and
the spread shows how noisy the machine was. Prints a table and, with
--json, the figures as JSON.

    python bench/reading.py [--size-mb 20] [--rounds 5] [--json out.json]
"""

import argparse
import json
import os
import sys
import tempfile
import threading
import time
import zlib

import harness
import zantic
from workspace import cached_gcode, default_workdir

READ_PIECE = 1 << 20
# How often each call runs beside the busy thread per round: open() is
# short, so it is repeated to be measured.
OPENS_PER_ROUND = 20


def read_and_crc(path):
    """Reading the file and zlib.crc32 over it: the peer of verify."""
    crc = 0
    with open(path, "rb", buffering=0) as stream:
        while piece := stream.read(READ_PIECE):
            crc = zlib.crc32(piece, crc)
    return crc


def open_many(path, count=OPENS_PER_ROUND):
    for _ in range(count):
        with zantic.open(path) as f:
            f.printer_metadata  # noqa: B018  (the metadata is what a host reads)


def count_lines(path):
    with zantic.open(path) as f:
        return sum(1 for _ in f.lines())


def in_two_threads(job):
    """Runs `job` in two Python threads at once."""
    threads = [threading.Thread(target=job) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


class BusyThread:
    """A Python thread that keeps the GIL busy (pure-Python arithmetic), as
    the request handling of a web server does."""

    def __enter__(self):
        self.stop = False
        self.thread = threading.Thread(target=self.spin, daemon=True)
        self.thread.start()
        time.sleep(0.01)
        return self

    def spin(self):
        total = 0
        while not self.stop:
            for i in range(1000):
                total += i * i

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def beside_busy(job):
    def run():
        with BusyThread():
            start = time.perf_counter()
            job()
            return time.perf_counter() - start

    return run


def ratio(timings, name, peer):
    return timings[name].best / timings[peer].best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workdir", default=default_workdir())
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()

    text = cached_gcode(args.workdir, args.size_mb)
    scratch = tempfile.TemporaryDirectory(prefix="zantic-reading-")
    binary = os.path.join(scratch.name, "input.bgcode")
    zantic.to_binary(text, binary)
    read_and_crc(binary)  # in the page cache for every job alike
    with open(binary, "rb") as stream:
        data = stream.read()
    cores = os.process_cpu_count()
    print(f"== {os.path.getsize(binary):,} bytes of binary G-code, {cores} usable cores", flush=True)

    jobs = {
        "read + zlib.crc32": lambda: read_and_crc(binary),
        "verify 8 threads": lambda: zantic.verify(binary, threads=8),
        "verify 1 thread": lambda: zantic.verify(binary, threads=1),
        "verify 8 threads, no payloads": lambda: zantic.verify(binary, threads=8, payloads=False),
        "to_ascii_bytes 1 thread": lambda: zantic.to_ascii_bytes(data, threads=1),
        "lines()": lambda: count_lines(binary),
        "open x20 serial": lambda: (open_many(binary), open_many(binary)),
        "open x20 in 2 threads": lambda: in_two_threads(lambda: open_many(binary)),
        "verify 1 thread beside busy": beside_busy(lambda: zantic.verify(binary, threads=1)),
        "open x20 alone": lambda: open_many(binary),
        "open x20 beside busy": beside_busy(lambda: open_many(binary)),
        "lines() beside busy": beside_busy(lambda: count_lines(binary)),
    }
    timings = harness.run_rounds(jobs, args.rounds, label="reading")
    figures = {
        "verify 8 threads / (read + crc32)": (ratio(timings, "verify 8 threads", "read + zlib.crc32"), "<= 1.0"),
        "verify no payloads / (read + crc32)": (
            ratio(timings, "verify 8 threads, no payloads", "read + zlib.crc32"),
            "<= 0.3",
        ),
        "lines() speed / to_ascii_bytes(threads=1)": (
            1 / ratio(timings, "lines()", "to_ascii_bytes 1 thread"),
            ">= 0.9",
        ),
        "open in 2 threads / serial": (ratio(timings, "open x20 in 2 threads", "open x20 serial"), "<= 1.0"),
        "verify beside busy / alone": (ratio(timings, "verify 1 thread beside busy", "verify 1 thread"), "<= 2.0"),
        "open beside busy / alone": (ratio(timings, "open x20 beside busy", "open x20 alone"), "<= 2.0"),
        "lines() beside busy / alone": (ratio(timings, "lines() beside busy", "lines()"), "<= 2.0"),
    }
    for name, timing in timings.items():
        print(f"  {name:<32} best {timing.best:8.4f} s  spread {timing.spread:6.1%}")
    for name, (value, target) in figures.items():
        bound = float(target.split()[1])
        ok = value <= bound if target.startswith("<=") else value >= bound
        print(f"  {name:<44} {value:6.2f}  (target {target}) {harness.verdict(ok)}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(
                {
                    "machine": harness.machine(),
                    "process_cpu_count": cores,
                    "timings": {n: t.summary() for n, t in timings.items()},
                    "figures": {n: {"value": v, "target": t} for n, (v, t) in figures.items()},
                },
                out,
                indent=2,
            )
    scratch.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
