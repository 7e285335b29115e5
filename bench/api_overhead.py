"""What the Python face costs above the native conversion, as ratios in one run.

Three comparisons, each timed in rounds (every job once per round, the best
round kept, the spread shown; see harness.py):

1. In memory against paths: ``to_binary_bytes``/``to_ascii_bytes`` and file
   objects (BytesIO in, BytesIO out) against the path API on the same
   generated file, at 1 and 8 threads. The ratio is path time / in-memory
   time (at least 0.9 wanted: memory is no slower than a file).
2. The fixed cost of one small (10 kB) file through the API: the time of
   ``to_binary_bytes`` less that of the bare native conversion of the same
   bytes into bytes (``_zantic._native.to_binary_bytes``), against the whole time of ``zstandard`` compressing them from
   Python (at most 0.1 ms wanted).
3. Start-up: ``import zantic``, ``zantic --version`` (the console script and
   ``python -m zantic``) and a 1 kB conversion in a fresh interpreter,
   against ``python -c pass`` and gzip of the same 1 kB (at most 20 ms
   wanted; what is above ``python -c pass`` is the package's). Each
   conversion makes a new output (replacing one syncs it to the disk first).

4. Many small files: 1,000 files of 10 kB to binary in N Python threads and
   through ``zantic to-binary -j N``, as the speed-up over N = 1 (at least
   0.7 N wanted at N = 4 and 8).

    python bench/api_overhead.py [--size-mb 20] [--repeat 7] [--calls 500] [--small-files 1000]
                                 [--only memory|fixed|startup|many] [--workdir DIR]

The core count printed is os.process_cpu_count() (the CPUs this process may
run on) beside os.cpu_count(); the load average shows how busy the machine was.
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

import _zantic
import harness
import zantic
from _zantic import _native
from workspace import cached_gcode, make_sample

THREADS = (1, 8)
SMALL_MOVES = 145  # one layer of this many moves: about 10 kB of slicer-style G-code
TINY_TEXT = "G28\n" + "".join(f"G1 X{i % 50}.5 Y{i % 37}.25 E{i * 0.01:.2f} F1800\n" for i in range(32))


def conversion_jobs(source, binary, text, packed, out, threads):
    """Each direction through a path, bytes and file objects, with `threads` threads."""

    def streamed(convert, data):
        convert(io.BytesIO(data), io.BytesIO(), threads=threads)

    return {
        "to_binary path": lambda: zantic.to_binary(source, os.path.join(out, "o.bgcode"), threads=threads),
        "to_binary_bytes": lambda: zantic.to_binary_bytes(text, threads=threads),
        "to_binary stream": lambda: streamed(zantic.to_binary, text),
        "to_ascii path": lambda: zantic.to_ascii(binary, os.path.join(out, "o.gcode"), threads=threads),
        "to_ascii_bytes": lambda: zantic.to_ascii_bytes(packed, threads=threads),
        "to_ascii stream": lambda: streamed(zantic.to_ascii, packed),
    }


def in_memory_against_paths(work, source, repeat):
    """Section 1: path time / in-memory time for both directions and both thread counts."""
    binary = os.path.join(work, "input.bgcode")
    zantic.to_binary(source, binary)
    with open(source, "rb") as f:
        text = f.read()
    with open(binary, "rb") as f:
        packed = f.read()
    out = os.path.join(work, "out")
    print(f"== in memory against paths: {len(text) / 1e6:.1f} MB of G-code, {len(packed) / 1e6:.1f} MB binary")
    ratios = {}
    for threads in THREADS:
        jobs = conversion_jobs(source, binary, text, packed, out, threads)
        timings = harness.run_rounds(jobs, repeat, fresh=[out])
        for name, timing in timings.items():
            print(f"  {threads} thread(s) {name:<17} {timing.best * 1e3:8.1f} ms ±{harness.fmt_spread(timing)}")
        for direction in ("to_binary", "to_ascii"):
            path = timings[f"{direction} path"].best
            for kind in ("bytes", "stream"):
                name = f"{direction}_bytes" if kind == "bytes" else f"{direction} stream"
                ratio = path / timings[name].best
                ratios[(direction, kind, threads)] = ratio
                verdict = harness.verdict(ratio >= 0.9)
                print(f"  {threads} thread(s) {direction} {kind}: {ratio:.2f}x the path API {verdict}")
    return ratios


def fixed_cost(calls, repeat):
    """Section 2: the API's cost per 10 kB file above the native conversion, beside zstd's whole cost."""
    import zstandard

    text_out = io.StringIO()
    make_sample.write_gcode(text_out, layers=1, moves_per_layer=SMALL_MOVES)
    text = text_out.getvalue().encode("ascii")
    config = _zantic.get_config()
    room = len(text) + len(text) // 4 + (1 << 20)  # what the API reserves for this output
    compressor = zstandard.ZstdCompressor()
    print(f"== fixed cost per small file: {len(text)} bytes, {calls} calls a round")

    def repeated(call):
        def job():
            for _ in range(calls):
                call()

        return job

    jobs = {
        "to_binary_bytes": repeated(lambda: zantic.to_binary_bytes(text, threads=1)),
        "zstd compress": repeated(lambda: compressor.compress(text)),
    }
    jobs["native conversion"] = repeated(lambda: _native.to_binary_bytes(text, config, room, 1))
    timings = harness.run_rounds(jobs, repeat)
    per_call = {name: timing.best / calls for name, timing in timings.items()}
    for name, timing in timings.items():
        print(f"  {name:<18} {per_call[name] * 1e3:.4f} ms per call ±{harness.fmt_spread(timing)}")
    result = {"zstd_ms": per_call["zstd compress"] * 1e3, "api_ms": per_call["to_binary_bytes"] * 1e3}
    fixed = per_call["to_binary_bytes"] - per_call["native conversion"]
    result["fixed_ms"] = fixed * 1e3
    print(
        f"  fixed cost of the API: {fixed * 1e3:.4f} ms per file {harness.verdict(fixed <= 1e-4)}; "
        f"zstd's whole call {per_call['zstd compress'] * 1e3:.4f} ms"
    )
    return result


def startup(work, repeat):
    """Section 3: fresh interpreters and commands, best of `repeat` rounds each."""
    tiny = os.path.join(work, "tiny.gcode")
    with open(tiny, "w", encoding="ascii", newline="\n") as f:
        f.write(TINY_TEXT)
    python = sys.executable
    script = shutil.which("zantic", path=os.path.dirname(python))
    convert = f"import zantic; zantic.to_binary({tiny!r}, {tiny + '.bgcode'!r}, any_producer=True)"
    commands = {
        "python -c pass": [python, "-c", "pass"],
        "gzip 1 kB": ["gzip", "-c", tiny],
        "import zantic": [python, "-c", "import zantic"],
        "python -m zantic --version": [python, "-m", "zantic", "--version"],
        "1 kB conversion (API)": [python, "-c", convert],
    }
    if script:
        commands["zantic --version"] = [script, "--version"]
        commands["1 kB conversion (CLI)"] = [script, "to-binary", "-q", "-f", "--any-producer", tiny]
    if shutil.which("gzip") is None:
        del commands["gzip 1 kB"]

    # Each conversion makes a new output: one that replaces an existing file is
    # synced to the disk first, which times the disk, not the start.
    outputs = (tiny + ".bgcode", os.path.join(work, "tiny.bgcode"))

    def timed(argv):
        def job():
            for output in outputs:
                if os.path.exists(output):
                    os.unlink(output)
            start = time.perf_counter()
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
            return time.perf_counter() - start

        return job

    print(f"== start-up: {len(TINY_TEXT)} bytes of G-code, fresh processes")
    timings = harness.run_rounds({name: timed(argv) for name, argv in commands.items()}, repeat)
    floor = timings["python -c pass"].best
    result = {}
    for name, timing in timings.items():
        result[name] = timing.best * 1e3
        above = (
            "" if name in ("python -c pass", "gzip 1 kB") else f", {(timing.best - floor) * 1e3:+.1f} ms above python"
        )
        wanted = "" if above == "" else " " + harness.verdict(timing.best <= 0.020)
        print(f"  {name:<26} {timing.best * 1e3:6.1f} ms ±{harness.fmt_spread(timing)}{above}{wanted}")
    return result


def many_small_files(work, count, repeat):
    """Section 4: `count` 10 kB files to binary in N Python threads (one API call
    a file) and through ``zantic to-binary -j N``; the speed-up is the time at
    N = 1 over the time at N (at least 0.7 N wanted at N = 4 and 8)."""
    from concurrent.futures import ThreadPoolExecutor

    text_out = io.StringIO()
    make_sample.write_gcode(text_out, layers=1, moves_per_layer=SMALL_MOVES)
    text = text_out.getvalue().encode("ascii")
    inputs = os.path.join(work, "many")
    os.makedirs(inputs, exist_ok=True)
    files = [os.path.join(inputs, f"{i:04d}.gcode") for i in range(count)]
    for name in files:
        with open(name, "wb") as f:
            f.write(text)
    # Each job writes into a folder of its own, emptied before each round: an
    # output that replaces a file is synced to the disk first.
    folders = []

    def folder(name):
        path = os.path.join(work, "many-out", name.replace(" ", "_"))
        os.makedirs(path, exist_ok=True)
        folders.append(path)
        return path

    script = shutil.which("zantic", path=os.path.dirname(sys.executable))
    counts = (1, 4, 8)

    def threads_job(n):
        out = folder(f"threads {n}")
        targets = [os.path.join(out, f"{i:04d}.bgcode") for i in range(count)]

        def job():
            with ThreadPoolExecutor(n) as pool:
                list(pool.map(lambda pair: zantic.to_binary(*pair, threads=1), zip(files, targets, strict=True)))

        return job

    def cli_job(n):
        argv = [script, "to-binary", "-q", "--threads", "1", "-j", str(n), "--out-dir", folder(f"cli {n}"), *files]
        return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)

    jobs = {f"{n} Python threads": threads_job(n) for n in counts}
    if script:
        jobs.update({f"zantic -j {n}": cli_job(n) for n in counts})
    print(f"== {count} files of {len(text)} bytes to binary, N Python threads and zantic -j N")
    timings = harness.run_rounds(jobs, repeat, fresh=folders)
    result = {}
    for kind in ("Python threads", "zantic -j"):
        names = {n: f"{n} {kind}" if kind == "Python threads" else f"{kind} {n}" for n in counts}
        if names[1] not in timings:
            continue
        one = timings[names[1]].best
        for n, name in names.items():
            speedup = one / timings[name].best
            result[name] = speedup
            wanted = "" if n == 1 else f" (>= {0.7 * n:.1f} wanted) {harness.verdict(speedup >= 0.7 * n)}"
            spread = harness.fmt_spread(timings[name])
            print(f"  {name:<18} {timings[name].best * 1e3:7.1f} ms ±{spread}, x{speedup:.2f}{wanted}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=20, help="size of the generated G-code (section 1)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds of every comparison")
    parser.add_argument("--calls", type=int, default=500, help="small-file calls a round (section 2)")
    parser.add_argument("--workdir", help="where inputs are cached (default: the benchmark's)")
    parser.add_argument("--small-files", type=int, default=1000, help="10 kB files a round (section 4)")
    parser.add_argument(
        "--only", choices=("memory", "fixed", "startup", "many"), action="append", help="run only these sections"
    )
    args = parser.parse_args()
    info = harness.machine()
    print(
        f"cores: os.process_cpu_count() {os.process_cpu_count()}, os.cpu_count() {os.cpu_count()}; "
        f"load {info.get('loadavg')}; Python {info['python']}; zantic {zantic.__version__}"
    )
    workdir = args.workdir or os.path.join(tempfile.gettempdir(), "zantic-bench")
    os.makedirs(workdir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="zantic-api-") as work:
        wanted = set(args.only or ("memory", "fixed", "startup", "many"))
        if "memory" in wanted:
            in_memory_against_paths(work, cached_gcode(workdir, args.size_mb), args.repeat)
        if "fixed" in wanted:
            fixed_cost(args.calls, args.repeat)
        if "startup" in wanted:
            startup(work, max(args.repeat, 10))
        if "many" in wanted:
            many_small_files(work, args.small_files, args.repeat)


if __name__ == "__main__":
    main()
