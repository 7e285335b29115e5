#!/usr/bin/env python3
"""The analyser benchmark (bench/bench_analyse.cpp), built in Release and run.

    bench_analyse.py [--input FILE] [--size MB] [--repeat N] [--threads N]

Builds build/bench with the C++ benchmarks and runs bench_analyse, which
prints the analyser's speed on one core beside a line split and zlib's crc32
of the same text, and the any-producer conversion's time beside the standard
conversion's of the same file. Without --input it generates its own print.
"""

import argparse
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", help="G-code file to analyse (default: a generated print)")
    parser.add_argument("--size", type=float, default=50, help="MB of generated G-code (default 50)")
    parser.add_argument("--repeat", type=int, default=5, help="rounds; the best counts (default 5)")
    parser.add_argument("--threads", type=int, default=1, help="threads of both conversions (default 1)")
    args = parser.parse_args(argv)
    build = os.path.join(ROOT, "build", "bench")
    configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZANTIC_BUILD_PYTHON=OFF"]
    subprocess.run([*configure, "-DZANTIC_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    jobs = str(min(4, os.cpu_count() or 1))
    build_command = ["cmake", "--build", build, "-j", jobs, "--target", "bench_analyse"]
    subprocess.run(build_command, check=True, stdout=subprocess.DEVNULL)
    command = [os.path.join(build, "bench", "bench_analyse"), "--size", str(args.size), "--repeat", str(args.repeat)]
    command += ["--threads", str(args.threads)]
    if args.input:
        command += ["--input", args.input]
    return subprocess.run(command, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
