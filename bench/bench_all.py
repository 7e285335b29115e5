#!/usr/bin/env python3
"""The speed and memory figures of zantic, each a ratio against a peer in the same run.

On one generated slicer-style G-code file (default 200 MB, tools/make_sample.py)
it times, in interleaved rounds (best of --repeat, spread shown):

- ASCII -> binary with 1 thread (_zantic) and with N threads (the zantic
  package's `threads`), next to zlib -6, libdeflate -6, zstd -1, zstd -3 and
  lz4 compressing the same text, file to file;
- binary -> ASCII with checksum verification, 1 and N threads, next to the
  same codecs decompressing their own output back to the text;
- validation with checksums (is_valid_binary_gcode with the content check, and
  zantic.verify) next to reading the binary file into Python with zlib.crc32;
- 1,000 files of about 10 KB converted in one process: the cost per file above
  what their bytes cost at the big file's rate;
- peak memory of each conversion in a child process, above a child that only
  imports the modules, at 20 and 200 MB, 1 and N threads;
- the zantic package's own figures: bytes read by `open`/`info` on the big
  binary file, its conversion cost against _zantic on the same files, N
  conversions in N Python threads, and `zantic to-binary -j N` over 200 files;
- the C++ benchmarks in bench/ (analyser, codecs, CRC-32, heatshrink), built and
  run with the same rounds, the analyser's on the same text.

It prints every figure with its peer, ratio and target, and the core count and
load average; --json writes them for the notes. Pieces that are not installed
yet are reported as not available. Generated inputs are cached in the work
directory under a name that carries the generator's digest.

    bench_all.py [--size MB] [--repeat N] [--threads N] [--workdir DIR]
                 [--json FILE] [--markdown FILE] [--only SECTION,...] [--smoke]
"""

import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import big_file  # noqa: E402
import harness  # noqa: E402
import identity  # noqa: E402
import memory  # noqa: E402
import native  # noqa: E402
import package  # noqa: E402
import peers  # noqa: E402
import small_files  # noqa: E402
from report import Report, markdown, print_report  # noqa: E402
from workspace import TARGET_THREADS, Context, default_workdir  # noqa: E402

# The sections in the order they run; later ones compare against the timings
# the big-file sections leave in the context.
SECTIONS = {
    "encode": big_file.encode,
    "decode": big_file.decode,
    "validate": big_file.validate,
    "small": small_files.small,
    "memory": memory.memory,
    "identity": identity.identity,
    "user": package.user,
    "native": native.native,
}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=200, help="MB of G-code text for the speed figures")
    parser.add_argument("--mem-sizes", default="20,200", help="MB of text for the peak memory figures")
    parser.add_argument("--repeat", type=int, default=5, help="rounds per figure; the fastest counts")
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parser.add_argument("--threads", type=int, default=min(TARGET_THREADS, affinity), help="N of the N-thread runs")
    parser.add_argument("--small-files", type=int, default=1000, help="number of 10 KB files")
    parser.add_argument("--thread-file-size", type=float, default=20, help="MB per conversion in the threads figure")
    parser.add_argument("--cli-files", type=int, default=200, help="files given to zantic -j N")
    parser.add_argument("--cli-file-size", type=float, default=1, help="MB per file given to zantic -j N")
    parser.add_argument("--workdir", default=default_workdir(), help="where generated inputs and outputs go")
    parser.add_argument(
        "--baseline-lib",
        default="/work/baseline/lib" if os.path.isdir("/work/baseline/lib") else None,
        help="folder with the _zantic of an earlier build, for the byte identity check",
    )
    parser.add_argument("--only", default=",".join(SECTIONS), help=f"sections to run, of {','.join(SECTIONS)}")
    parser.add_argument("--json", help="write the figures and timings to this file")
    parser.add_argument("--markdown", help="write the figures as a Markdown table to this file")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round: checks the benchmark runs")
    args = parser.parse_args(argv)
    if args.smoke:
        args.size, args.mem_sizes, args.repeat = 2, "1,2", 1
        args.small_files, args.thread_file_size, args.cli_files, args.cli_file_size = 20, 1, 8, 0.2
    args.mem_sizes = [float(s) for s in str(args.mem_sizes).split(",") if s.strip()]
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = set(args.only) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    return args


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.workdir, exist_ok=True)
    info = harness.machine()
    info["loadavg_start"] = info.get("loadavg")
    info["peers"] = peers.versions()
    print(f"machine: {json.dumps(info)}", flush=True)
    report = Report()
    ctx = Context(args, report)
    for section in SECTIONS:
        if section in args.only:
            SECTIONS[section](ctx)
    info.update({k: v for k, v in harness.machine().items() if k == "loadavg"})
    print_report(report, info, args)
    command = " ".join(["bench/run"] + (argv if argv is not None else sys.argv[1:]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {
                    "machine": info,
                    "rows": report.rows,
                    "notes": report.notes,
                    "timings": report.timings,
                    "extra": report.extra,
                },
                f,
            )
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(report, info, args, command))
    shutil.rmtree(ctx.out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
