#!/usr/bin/env python3
"""How one conversion scales with its threads, measured on its own.

bench_all.py times the N-thread conversion between the peers' jobs, whose
heavy rounds (zlib -6 takes many seconds) leave the machine warm and its
caches full, which shows in the spread. This times only our conversions of
the benchmark's generated file through the zantic package: each thread count
runs in a child process of its own, the counts interleaved round after round,
every output a new file (see harness.empty_folders), best and median of
--repeat rounds. It prints each count's seconds and its speed-up over one
thread, and the core count and load, since the machine is shared.

    bench/thread_scaling.py [--direction to-binary|to-ascii] [--threads 1,2,4,8]
                            [--size MB] [--repeat N] [--workdir DIR]

Run it with the interpreter that has the package (bench/run installs it).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import harness  # noqa: E402
import ours  # noqa: E402
import workspace  # noqa: E402

CHILD = """
import os, sys, time
import zantic
direction, source, target, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
convert = zantic.to_binary if direction == "to-binary" else zantic.to_ascii
start = time.perf_counter()
convert(source, target, threads=threads)
print(time.perf_counter() - start)
os.unlink(target)
"""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--direction", choices=("to-binary", "to-ascii"), default="to-binary")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated (1 is the base)")
    parser.add_argument("--size", type=float, default=200, help="MB of generated G-code text")
    parser.add_argument("--repeat", type=int, default=7, help="rounds; the fastest counts")
    parser.add_argument("--workdir", default=workspace.default_workdir(), help="where the generated input is cached")
    return parser.parse_args(argv)


def one_run(direction, source, folder, threads):
    """Seconds of one conversion in a child process, timed inside it."""
    target = os.path.join(folder, f"out-{threads}" + (".bgcode" if direction == "to-binary" else ".gcode"))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, direction, source, target, str(threads)],
        capture_output=True,
        text=True,
        check=True,
    )
    return float(done.stdout)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    counts = sorted({int(n) for n in args.threads.split(",")} | {1})
    os.makedirs(args.workdir, exist_ok=True)
    text = workspace.cached_gcode(args.workdir, args.size)
    source = text
    with tempfile.TemporaryDirectory(dir=args.workdir) as folder:
        if args.direction == "to-ascii":
            source = os.path.join(folder, "input.bgcode")
            ours.a2b_direct(text, source)
        runs = {n: [] for n in counts}
        for round_index in range(args.repeat):
            for n in counts:
                harness.empty_folders([os.path.join(folder, "out")])
                runs[n].append(one_run(args.direction, source, os.path.join(folder, "out"), n))
            done = ", ".join(f"{n}: {runs[n][-1]:.3f}s" for n in counts)
            print(f"  round {round_index + 1}/{args.repeat}: {done}", flush=True)
    print(f"{args.direction} on {os.path.getsize(text) / 1e6:.0f} MB of text; {harness.machine()}")
    base = min(runs[1])
    for n in counts:
        best = min(runs[n])
        print(
            f"  {n:>2} threads: best {best:.3f} s, median {statistics.median(runs[n]):.3f} s,"
            f" speed-up {base / best:.2f} (best against best)"
        )


if __name__ == "__main__":
    main()
