"""What the Python face costs above the native conversion, as ratios in one run.

Three comparisons, each timed in rounds (every job once per round, the best
round kept, the spread shown; see harness.py):

1. In memory against paths: ``to_binary_bytes``/``to_ascii_bytes`` and file
   objects (BytesIO in, BytesIO out) against the path API on the same
   generated file, at 1 and 8 threads. The ratio is path time / in-memory
   time (at least 0.9 wanted: memory is no slower than a file).
2. The fixed cost of one small (10 kB) file through the API: the time of
   ``to_binary_bytes``, and of ``to_binary`` from a path to a new path, less
   that of the bare native conversion of the same bytes into bytes
   (``_zantic._native.to_binary_bytes``), against the whole time of
   ``zstandard`` compressing them from Python and what reading the file and
   writing a new one adds to it (at most 0.1 ms wanted). Through the command
   line: ``zantic to-binary`` on 1,000 such files against one file, per file
   beyond the first, less the native conversion's share at -j 1 and -j 8 (at
   most 0.15 ms wanted).
3. Start-up: ``import zantic``, ``zantic --version`` (the console script and
   ``python -m zantic``) and a 1 kB conversion in a fresh interpreter,
   against ``python -c pass`` and gzip of the same 1 kB (at most 20 ms
   wanted; what is above ``python -c pass`` is the package's). Each
   conversion makes a new output (replacing one syncs it to the disk first).

4. Many small files: 1,000 files of 10 kB to binary in N Python threads and
   through ``zantic to-binary -j N``, as the speed-up over N = 1 (at least
   0.7 N wanted at N = 4 and 8), the batch the command line runs
   (``zantic.convert.convert_paths``) in this process, into one folder and
   into 8 (the kernel creates and renames names in one folder one thread at a
   time, which bounds the speed-up of any writer of many files there), and a
   peer: zlib compressing the same
   texts in N Python threads, which shows how far N Python threads of small
   GIL-releasing calls scale on this machine as busy as it is during the run.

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
import zlib

import _zantic
import harness
import zantic
from _zantic import _native
from workspace import cached_gcode, make_sample
from zantic import convert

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


def small_text():
    """One layer of slicer-style moves: about 10 kB of G-code."""
    text_out = io.StringIO()
    make_sample.write_gcode(text_out, layers=1, moves_per_layer=SMALL_MOVES)
    return text_out.getvalue().encode("ascii")


def fixed_cost(work, calls, repeat):
    """Section 2: the API's cost per 10 kB file above the native conversion of its
    bytes: from bytes, and from a path to a new path (which adds what the file
    system costs), beside zstd's whole call and zstd from a file to a new file."""
    import zstandard

    text = small_text()
    config = _zantic.get_config()
    room = len(text) + len(text) // 4 + (1 << 20)  # what the API reserves for this output
    compressor = zstandard.ZstdCompressor()
    source = os.path.join(work, "small.gcode")
    with open(source, "wb") as f:
        f.write(text)
    outputs = {name: os.path.join(work, "fixed", name) for name in ("path", "zstd")}
    print(f"== fixed cost per small file: {len(text)} bytes, {calls} calls a round, new outputs each call")

    def repeated(call):
        def job():
            for index in range(calls):
                call(index)

        return job

    def zstd_path(index):
        with open(source, "rb") as f:
            packed = compressor.compress(f.read())
        with open(os.path.join(outputs["zstd"], f"{index}.zst"), "xb") as f:
            f.write(packed)

    jobs = {
        "to_binary_bytes": repeated(lambda _: zantic.to_binary_bytes(text, threads=1)),
        "to_binary path": repeated(
            lambda index: zantic.to_binary(source, os.path.join(outputs["path"], f"{index}.bgcode"), threads=1)
        ),
        "zstd compress": repeated(lambda _: compressor.compress(text)),
        "zstd path": repeated(zstd_path),
        "native conversion": repeated(lambda _: _native.to_binary_bytes(text, config, room, 1)),
    }
    timings = harness.run_rounds(jobs, repeat, fresh=list(outputs.values()))
    per_call = {name: timing.best / calls for name, timing in timings.items()}
    for name, timing in timings.items():
        print(f"  {name:<18} {per_call[name] * 1e3:.4f} ms per call ±{harness.fmt_spread(timing)}")
    native = per_call["native conversion"]
    fixed = per_call["to_binary_bytes"] - native
    path_fixed = per_call["to_binary path"] - native
    zstd_files = per_call["zstd path"] - per_call["zstd compress"]
    result = {
        "zstd_ms": per_call["zstd compress"] * 1e3,
        "api_ms": per_call["to_binary_bytes"] * 1e3,
        "fixed_ms": fixed * 1e3,
        "path_fixed_ms": path_fixed * 1e3,
        "zstd_files_ms": zstd_files * 1e3,
    }
    print(
        f"  fixed cost of the API: {fixed * 1e3:.4f} ms per file {harness.verdict(fixed <= 1e-4)}; "
        f"zstd's whole call {per_call['zstd compress'] * 1e3:.4f} ms"
    )
    print(
        f"  fixed cost of the path API: {path_fixed * 1e3:.4f} ms per file {harness.verdict(path_fixed <= 1e-4)}; "
        f"zstd from a file to a new file adds {zstd_files * 1e3:.4f} ms to its call"
    )
    return result


def cli_fixed_cost(work, count, repeat):
    """Section 2b: what the command line adds per small file: zantic to-binary on
    `count` files against one file (its start), per file beyond the first,
    less the native conversion of the file's bytes (at -j N, less its share
    on N threads), at -j 1 and -j 8."""
    script = shutil.which("zantic", path=os.path.dirname(sys.executable))
    if not script:
        print("== fixed cost per small file through the CLI: no zantic command")
        return {}
    text = small_text()
    files = small_files(work, text, count)
    config = _zantic.get_config()
    room = len(text) + len(text) // 4 + (1 << 20)
    folders = []

    def cli(names, jobs):
        # A folder of its own, emptied before each round (not in the timed
        # run: removing a thousand files keeps the disk busy for a while).
        out = os.path.join(work, "cli-fixed", f"{len(names)}-{jobs}")
        folders.append(out)
        argv = [script, "to-binary", "-q", "--threads", "1", "-j", str(jobs), "--out-dir", out, *names]
        return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)

    def native():
        for _ in range(count):
            _native.to_binary_bytes(text, config, room, 1)

    counts = (1, 8)
    jobs = {"one file": cli(files[:1], 1), "native conversion": native}
    jobs.update({f"{count} files -j {n}": cli(files, n) for n in counts})
    print(f"== fixed cost per small file through the CLI: {count} files of {len(text)} bytes against one")
    timings = harness.run_rounds(jobs, repeat, fresh=folders)
    per_file_native = timings["native conversion"].best / count
    result = {}
    for n in counts:
        timing = timings[f"{count} files -j {n}"]
        per_file = (timing.best - timings["one file"].best) / (count - 1)
        fixed = per_file - per_file_native / min(n, os.process_cpu_count() or 1)
        result[f"cli_fixed_j{n}_ms"] = fixed * 1e3
        print(
            f"  -j {n}: {per_file * 1e3:.4f} ms per file ±{harness.fmt_spread(timing)}, "
            f"{fixed * 1e3:.4f} ms above the conversion's share {harness.verdict(fixed <= 0.15e-3)}"
        )
    print(f"  (one file {timings['one file'].best * 1e3:.1f} ms; native conversion {per_file_native * 1e3:.4f} ms)")
    return result


def small_files(work, text, count):
    """`count` copies of `text` in a folder of `work` (made once)."""
    inputs = os.path.join(work, "many")
    os.makedirs(inputs, exist_ok=True)
    files = [os.path.join(inputs, f"{i:04d}.gcode") for i in range(count)]
    for name in files:
        if not os.path.exists(name):
            with open(name, "wb") as f:
                f.write(text)
    return files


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

    text = small_text()
    files = small_files(work, text, count)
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

    def peer_job(n):
        # The peer: zlib compressing each text in N Python threads, a small call
        # that releases the GIL as the conversions do: how far this machine,
        # as busy as it is now, lets N Python threads of such calls scale.
        def job():
            with ThreadPoolExecutor(n) as pool:
                list(pool.map(lambda _: zlib.compress(text, 6), range(count)))

        return job

    def batch_job(n, spread=1):
        # The batch the command line runs, in this process: N native threads, no
        # GIL, no start; with `spread`, its outputs go to that many folders in turn.
        outs = [folder(f"batch {n} {spread} {k}") for k in range(spread)]
        pairs = [(name, os.path.join(outs[i % spread], f"{i:04d}.bgcode")) for i, name in enumerate(files)]

        def each(index, ran, seconds):
            convert.path_result(ran, *pairs[index], binary=True)

        return lambda: convert.convert_paths(pairs, each, binary=True, jobs=n, threads=1)

    jobs = {f"{n} Python threads": threads_job(n) for n in counts}
    jobs.update({f"convert_paths {n} native threads": batch_job(n) for n in counts})
    # Creating and renaming names in one folder takes the folder's lock in the
    # kernel, one thread at a time: the same batch into 8 folders shows where
    # that, and not the conversions, stops the scaling.
    jobs["convert_paths 8 native threads, 8 folders"] = batch_job(8, spread=8)
    jobs.update({f"zlib {n} Python threads": peer_job(n) for n in counts})
    if script:
        jobs.update({f"zantic -j {n}": cli_job(n) for n in counts})
    print(f"== {count} files of {len(text)} bytes to binary, N Python threads and zantic -j N")
    timings = harness.run_rounds(jobs, repeat, fresh=folders)
    result = {}
    naming = {
        "Python threads": lambda n: f"{n} Python threads",
        "zantic -j": lambda n: f"zantic -j {n}",
        "convert_paths": lambda n: f"convert_paths {n} native threads",
        "zlib (peer)": lambda n: f"zlib {n} Python threads",
    }
    for kind, name_of in naming.items():
        names = {n: name_of(n) for n in counts}
        if names[1] not in timings:
            continue
        one = timings[names[1]].best
        for n, name in names.items():
            speedup = one / timings[name].best
            result[name] = speedup
            wanted = "" if n == 1 or kind.endswith("(peer)") else f" (>= {0.7 * n:.1f} wanted)"
            verdict = "" if not wanted else " " + harness.verdict(speedup >= 0.7 * n)
            spread = harness.fmt_spread(timings[name])
            print(f"  {name:<32} {timings[name].best * 1e3:7.1f} ms ±{spread}, x{speedup:.2f}{wanted}{verdict}")
    spread = "convert_paths 8 native threads, 8 folders"
    if "convert_paths 1 native threads" in timings:
        speedup = timings["convert_paths 1 native threads"].best / timings[spread].best
        result[spread] = speedup
        best, noise = timings[spread].best * 1e3, harness.fmt_spread(timings[spread])
        print(f"  {spread:<32} {best:7.1f} ms ±{noise}, x{speedup:.2f}")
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
            fixed_cost(work, args.calls, args.repeat)
            cli_fixed_cost(work, args.small_files, args.repeat)
        if "startup" in wanted:
            startup(work, max(args.repeat, 10))
        if "many" in wanted:
            many_small_files(work, args.small_files, args.repeat)


if __name__ == "__main__":
    main()
