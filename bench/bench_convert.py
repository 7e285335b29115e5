#!/usr/bin/env python3
"""Benchmark of the two whole-file conversions against zlib, with peak memory.

For each size (default 20 and 200 MB) it generates a slicer-style G-code
file and measures, in child processes:

- from_ascii_to_binary (default configuration) against zlib compression at
  the default level of the same file (reading it and writing the result);
  target: zlib time / conversion time >= 3;
- from_binary_to_ascii of that binary file against zlib decompression of the
  compressed file (reading it and writing the result); target >= 1;
- the peak resident memory of each conversion's child against a child that
  only imports _zantic; target: within 32 MB, whatever the size. The peak is
  the child's VmHWM where /proc exists (Linux), else its ru_maxrss.

    bench_convert.py [--sizes 20,200] [--repeat N] [--workdir DIR] [--keep]

Uses the _zantic found on sys.path (installed, or through PYTHONPATH).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample  # noqa: E402  (the project's deterministic G-code generator)

CHUNK = 1 << 20
MEMORY_TARGET_MB = 32.0
ENCODE_TARGET = 3.0
DECODE_TARGET = 1.0

# Runs in a child: optionally one conversion, then reports time and peak RSS.
CHILD = r"""
import json, resource, sys, time
import _zantic as z
job = json.loads(sys.argv[1])
out = {"result": None, "seconds": 0.0}
if job["kind"] != "baseline":
    src = z.open(job["src"], "rb")
    dst = z.open(job["dst"], "wb")
    start = time.perf_counter()
    if job["kind"] == "a2b":
        r = z.from_ascii_to_binary(src, dst)
    else:
        r = z.from_binary_to_ascii(src, dst, verify_checksum=True)
    z.close(src)
    z.close(dst)
    out["seconds"] = time.perf_counter() - start
    out["result"] = z.translate_result(r)
def peak_mb():
    # VmHWM is the peak of this process image alone. On Linux ru_maxrss also
    # keeps the parent's resident size from before the exec, which would make
    # every child look as big as the benchmark process itself.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return rss / (1024.0 * 1024.0) if sys.platform == "darwin" else rss / 1024.0
out["maxrss_mb"] = peak_mb()
print(json.dumps(out))
"""


def run_child(kind, src=None, dst=None):
    job = json.dumps({"kind": kind, "src": src, "dst": dst})
    done = subprocess.run([sys.executable, "-c", CHILD, job], check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def zlib_compress(src, dst):
    start = time.perf_counter()
    coder = zlib.compressobj()  # default level
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        while block := fin.read(CHUNK):
            fout.write(coder.compress(block))
        fout.write(coder.flush())
    return time.perf_counter() - start


def zlib_decompress(src, dst):
    start = time.perf_counter()
    coder = zlib.decompressobj()
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        while block := fin.read(CHUNK):
            fout.write(coder.decompress(block))
        fout.write(coder.flush())
    return time.perf_counter() - start


def best(repeat, measure):
    """The fastest of `repeat` runs of `measure` (which returns seconds or a child record)."""
    results = [measure() for _ in range(repeat)]
    if isinstance(results[0], dict):
        for r in results:
            if r["result"] != "Success":
                raise SystemExit(f"conversion failed: {r['result']}")
        return min(results, key=lambda r: r["seconds"])
    return min(results)


def bench_size(size_mb, repeat, workdir, baseline_mb):
    gcode = os.path.join(workdir, f"bench_{size_mb}MB.gcode")
    binary = gcode + ".bgcode"
    back = gcode + ".back.gcode"
    deflated = gcode + ".z"
    inflated = gcode + ".z.out"

    start = time.perf_counter()
    with open(gcode, "w", encoding="ascii", newline="\n") as out:
        layers = make_sample.write_gcode(out, target_size=int(size_mb * 1e6))
    generated = time.perf_counter() - start
    size = os.path.getsize(gcode)
    print(f"  generated {size / 1e6:.1f} MB ({layers} layers) in {generated:.1f} s", flush=True)

    a2b = best(repeat, lambda: run_child("a2b", gcode, binary))
    z_comp = best(repeat, lambda: zlib_compress(gcode, deflated))
    b2a = best(repeat, lambda: run_child("b2a", binary, back))
    z_decomp = best(repeat, lambda: zlib_decompress(deflated, inflated))

    row = {
        "size_mb": size / 1e6,
        "binary_mb": os.path.getsize(binary) / 1e6,
        "zlib_mb": os.path.getsize(deflated) / 1e6,
        "back_mb": os.path.getsize(back) / 1e6,
        "a2b_s": a2b["seconds"],
        "zlib_c_s": z_comp,
        "b2a_s": b2a["seconds"],
        "zlib_d_s": z_decomp,
        "a2b_mem": a2b["maxrss_mb"] - baseline_mb,
        "b2a_mem": b2a["maxrss_mb"] - baseline_mb,
    }
    for path in (gcode, binary, back, deflated, inflated):
        if os.path.exists(path):
            os.remove(path)
    return row


def verdict(ok):
    return "ok" if ok else "MISSED"


def print_table(rows, baseline_mb):
    print()
    print(f"{'file':>9} {'step':<28} {'zantic s':>9} {'zlib s':>8} {'ratio':>7} {'target':>7}  result")
    for r in rows:
        enc = r["zlib_c_s"] / r["a2b_s"]
        dec = r["zlib_d_s"] / r["b2a_s"]
        label = f"{r['size_mb']:.0f} MB"
        print(
            f"{label:>9} {'ascii->binary vs deflate':<28} {r['a2b_s']:>9.2f} {r['zlib_c_s']:>8.2f} "
            f"{enc:>7.2f} {'>= 3':>7}  {verdict(enc >= ENCODE_TARGET)}"
        )
        print(
            f"{'':>9} {'binary->ascii vs inflate':<28} {r['b2a_s']:>9.2f} {r['zlib_d_s']:>8.2f} "
            f"{dec:>7.2f} {'>= 1':>7}  {verdict(dec >= DECODE_TARGET)}"
        )
        print(
            f"{'':>9} sizes: binary {r['binary_mb']:.1f} MB, deflate {r['zlib_mb']:.1f} MB, "
            f"back to ascii {r['back_mb']:.1f} MB"
        )
    print()
    print(
        f"peak memory above a child that only imports _zantic ({baseline_mb:.1f} MB), target <= "
        f"{MEMORY_TARGET_MB:.0f} MB:"
    )
    print(f"{'step':<16}" + "".join(f"{r['size_mb']:>10.0f} MB" for r in rows) + "  result")
    for key, name in (("a2b_mem", "ascii->binary"), ("b2a_mem", "binary->ascii")):
        ok = all(r[key] <= MEMORY_TARGET_MB for r in rows)
        print(f"{name:<16}" + "".join(f"{r[key]:>10.1f} MB" for r in rows) + f"  {verdict(ok)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20,200", help="file sizes in MB, comma separated")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the fastest counts")
    parser.add_argument("--workdir", help="directory for the generated files (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args(argv)
    sizes = [float(s) for s in args.sizes.split(",") if s.strip()]

    workdir = args.workdir or tempfile.mkdtemp(prefix="zantic-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        baseline = min(run_child("baseline")["maxrss_mb"] for _ in range(3))
        rows = []
        for size in sizes:
            print(f"{size:g} MB:", flush=True)
            rows.append(bench_size(size, args.repeat, workdir, baseline))
        print_table(rows, baseline)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
