"""What syncing an output costs on many small files.

A conversion that replaces an existing file syncs the new file before its
rename and the folder after it (a crash then leaves the old file or the new
one); one into a new name is not synced. This converts the same small files
(the sample's first 10 kB of moves, 1,000 of them by default) once into new
names and once over the outputs of the first run, in one process, and
prints the time per file of each, best of several runs, their spread and
the ratio: the price a sync of every new output would add.

    python bench/output_sync.py [--files 1000] [--repeat 3] [--folder DIR]

The folder (default: a new one under the system's temporary folder) decides
the file system measured; the figures say nothing about another one.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import zantic

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample  # noqa: E402

SMALL_LAYERS, SMALL_MOVES = 2, 120


def small_sources(folder, count):
    """`count` copies of one small slicer-style file in `folder`."""
    with open(os.path.join(folder, "small.gcode"), "w") as f:
        make_sample.write_gcode(f, layers=SMALL_LAYERS, moves_per_layer=SMALL_MOVES)
    sources = []
    for index in range(count):
        path = os.path.join(folder, f"s{index:04d}.gcode")
        shutil.copy(os.path.join(folder, "small.gcode"), path)
        sources.append(path)
    return sources


def convert_all(sources, out):
    """Seconds to convert every source into `out` (a new name or over the existing one)."""
    started = time.perf_counter()
    for source in sources:
        zantic.to_binary(source, os.path.join(out, os.path.basename(source)[:-6] + ".bgcode"), threads=1)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder", help="where to write (default: a new temporary folder)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zantic-sync-", dir=args.folder)
    try:
        sources = small_sources(work, args.files)
        new_names, replacing = [], []
        for round in range(args.repeat):
            out = os.path.join(work, f"out{round}")
            os.mkdir(out)
            new_names.append(convert_all(sources, out))
            replacing.append(convert_all(sources, out))
        size = os.path.getsize(sources[0])
        per_file = 1000 / args.files
        print(f"{args.files} files of {size} bytes in {work}, {os.process_cpu_count()} cores")
        for title, times in (("new names (not synced)", new_names), ("replacing (file + folder synced)", replacing)):
            print(
                f"  {title:<34} best {min(times) * per_file:.3f} ms/file, "
                f"median {statistics.median(times) * per_file:.3f}, worst {max(times) * per_file:.3f}"
            )
        print(f"  ratio synced / not synced (best of {args.repeat}): {min(replacing) / min(new_names):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
