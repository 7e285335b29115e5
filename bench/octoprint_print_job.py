#!/usr/bin/env python3
"""What printing a binary file through the OctoPrint plugin costs the print job.

OctoPrint's print job reads the selected file line by line. For a binary
file the plugin hands it the stream of zantic.octoprint.gcode_text, which
decodes one block at a time; for its peer, the same G-code as a plain file,
OctoPrint opens the file as text. This reads both to the end the way the job
does (readline until the end, counting encoded bytes), each in a child
process of its own, for files of two sizes, and prints:

* the peak memory above a child that only imports the modules: flat means
  the larger file needs no more than the smaller one;
* lines per second of the binary stream against the plain file (a ratio in
  the same run; the plain file also has the comment lines the binary file
  keeps as metadata; the printer's serial line takes far fewer lines a
  second than either).

Best and spread of --repeat rounds, with the core count, since the machine
is shared.

    bench/octoprint_print_job.py [--sizes 8,64] [--repeat 5] [--workdir DIR]

Run it with the interpreter that has the package (bench/run installs it).
"""

import argparse
import json
import os
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import harness  # noqa: E402
import workspace  # noqa: E402

# Reads a file as OctoPrint's print job does; prints lines, seconds and peak memory.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import harness
from zantic.octoprint.gcode_text import open_gcode_text
kind, path = sys.argv[2], sys.argv[3]
start = time.perf_counter()
lines = read = 0
if kind != "baseline":
    if kind == "binary":
        handle, _ = open_gcode_text(path)
    else:
        handle = open(path, encoding="utf-8-sig", errors="replace", newline="")
    with handle:
        while line := handle.readline():
            read += len(line.encode("utf-8"))
            lines += 1
print(json.dumps({"lines": lines, "bytes": read, "seconds": time.perf_counter() - start,
                  "peak_mb": harness.peak_mb()}))
"""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="8,64", help="MB of generated G-code, comma-separated (two or more)")
    parser.add_argument("--repeat", type=int, default=5, help="rounds; the best counts")
    parser.add_argument("--workdir", default=workspace.default_workdir(), help="where the generated input is cached")
    return parser.parse_args(argv)


def child(kind, path):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, BENCH_DIR, kind, path], capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise RuntimeError(f"reading {path} as {kind} failed:\n{done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def binary_of(text_path):
    import zantic

    target = text_path[: -len(".gcode")] + ".bgcode"
    if not os.path.exists(target):
        zantic.to_binary(text_path, target)
    return target


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.workdir, exist_ok=True)
    sizes = [float(size) for size in args.sizes.split(",")]
    info = harness.machine()
    cores = os.process_cpu_count() if hasattr(os, "process_cpu_count") else info["affinity"]
    load = info.get("loadavg")
    print(f"== the print job's reading of a binary file and of its plain peer ({cores} usable cores, load {load})")
    baseline = min(child("baseline", os.devnull)["peak_mb"] for _ in range(3))
    print(f"  baseline child (imports zantic.octoprint.gcode_text): {baseline:.1f} MB")
    peaks = {}
    for size in sizes:
        text = workspace.cached_gcode(args.workdir, size)
        binary = binary_of(text)
        rounds = {"binary": [], "plain": []}
        for _ in range(args.repeat):
            for kind, path in (("binary", binary), ("plain", text)):
                rounds[kind].append(child(kind, path))
        lines = {kind: records[0]["lines"] for kind, records in rounds.items()}
        rates = {kind: sorted(r["lines"] / r["seconds"] for r in records) for kind, records in rounds.items()}
        peaks[size] = max(r["peak_mb"] for r in rounds["binary"]) - baseline
        plain_peak = max(r["peak_mb"] for r in rounds["plain"]) - baseline
        best = {kind: rate[-1] for kind, rate in rates.items()}
        spread = {kind: (rate[-1] - rate[0]) / rate[-1] for kind, rate in rates.items()}
        print(
            f"  {size:g} MB ({lines['binary']} lines of G-code, the plain file {lines['plain']} with its comments):"
            f" binary {best['binary']:,.0f} lines/s"
            f" (spread {spread['binary'] * 100:.0f}%), plain {best['plain']:,.0f} lines/s"
            f" (spread {spread['plain'] * 100:.0f}%) -> {best['binary'] / best['plain']:.2f}x the plain file;"
            f" peak above baseline: binary {peaks[size]:.1f} MB, plain {plain_peak:.1f} MB"
        )
    smallest, largest = min(sizes), max(sizes)
    print(
        f"  memory: {largest:g} MB needs {peaks[largest]:.1f} MB, {smallest:g} MB needs {peaks[smallest]:.1f} MB"
        f" above the baseline -> {peaks[largest] - peaks[smallest]:+.1f} MB for {largest / smallest:g}x the G-code"
    )


if __name__ == "__main__":
    main()
