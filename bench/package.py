"""The zantic package's own figures: bytes read by open/info, its cost against
_zantic on the same files, N conversions in N Python threads, and the CLI's
-j N over many files."""

import os
import subprocess
import threading
import time

import harness
import ours
import peers
from workspace import cached_gcode, file_copies


def user(ctx):
    print("== the zantic package", flush=True)
    if ctx.api.module is None:
        ctx.report.note("zantic package figures: not available yet")
        return
    _info_reads(ctx)
    _api_overhead(ctx)
    _python_threads(ctx)
    _cli_jobs(ctx)


def _info_reads(ctx):
    """Bytes read (rchar) by open/info on the default binary and on the same
    text stored without compression (a binary file of the text's size)."""
    if not os.path.exists(ctx.binary):
        ours.a2b_direct(ctx.text, ctx.binary)
    stored = ctx.path("stored.bgcode")
    ours.a2b_direct(ctx.text, stored, stored=True)
    for path, kind in ((ctx.binary, "default configuration"), (stored, "stored uncompressed")):
        size = os.path.getsize(path)
        for function, label in (("info_api", "zantic.open"), ("info_cli", "zantic info")):
            if function == "info_api" and not ctx.api.open or function == "info_cli" and not ctx.api.cli:
                ctx.report.note(f"bytes read by {label}: not available yet")
                continue
            child = harness.run_child(function, warmup=True, path=path)
            share = child["read"] / size
            ctx.report.row(
                f"bytes read by {label} on a {size / 1e6:.0f} MB binary, {kind} (share of the file)",
                f"{child['read']} bytes",
                f"{size} bytes",
                f"{share * 100:.3f} %",
                "< 1 %",
                share < 0.01,
            )
    os.remove(stored)


def _api_overhead(ctx):
    for direction, timings in (("ASCII->binary", ctx.encode_timings), ("binary->ASCII", ctx.decode_timings)):
        api_name = "api 1 thread" if "api 1 thread" in timings else "api default"
        if api_name not in timings or "ours 1 thread" not in timings:
            continue
        ratio = timings[api_name].best / timings["ours 1 thread"].best
        size = f"{ctx.text_size / 1e6:.0f} MB"
        ctx.report.row(
            f"zantic API ({api_name[4:]}) vs _zantic direct, {size} {direction} (time ratio)",
            f"{timings[api_name].best:.3f} s",
            f"{timings['ours 1 thread'].best:.3f} s",
            ratio,
            "<= 1.05",
            ratio <= 1.05,
        )


def _python_threads(ctx):
    """N conversions side by side in N Python threads of one process, against one;
    beside them, zstd -1 compressions of the same text in the same threads (zstandard
    releases the GIL too), which show what the machine gives N threads at the time."""
    if not ctx.api.to_binary:
        ctx.report.note("N conversions in N threads: not available yet (no zantic conversion)")
        return
    text = cached_gcode(ctx.work, ctx.args.thread_file_size)
    size = os.path.getsize(text)
    kwargs = {"threads": 1} if ctx.api.threads else {}
    cores = harness.machine()["affinity"]
    counts = [n for n in (1, 2, 4, 8, 12) if n <= cores]
    # A zstandard compressor is not to be shared between threads: one each.
    zstd = [peers.zstd_threaded(1, 0) for _ in range(max(counts))] if "zstd -1" in ctx.peers else None
    data = peers.read_file(text) if zstd else b""

    def convert(i):
        ours.a2b_api(text, ctx.path(f"{i}.bgcode", "threads"), **kwargs)

    def compress(i):
        zstd[i].compress(data)

    jobs = {}
    for n in counts:
        jobs[f"{n} threads"] = lambda n=n: in_threads(convert, n)
        if zstd:
            jobs[f"zstd {n} threads"] = lambda n=n: in_threads(compress, n)
    print(f"  {size / 1e6:.0f} MB ASCII->binary per Python thread, {counts}", flush=True)
    timings = harness.run_rounds(jobs, ctx.args.repeat, "pythreads", fresh=[ctx.folders["threads"]])
    ctx.report.keep("python threads", timings)

    def speedup(prefix, n):
        return n * timings[f"{prefix}1 threads"].best / timings[f"{prefix}{n} threads"].best

    for prefix, label, judged in (("", "conversions", True), ("zstd ", "zstd -1 compressions", False)):
        if f"{prefix}1 threads" not in timings:
            continue
        one = timings[f"{prefix}1 threads"]
        for n in counts[1:]:
            many = timings[f"{prefix}{n} threads"]
            if judged:
                target = f">= {0.7 * n:.1f}"
            else:
                target = f"(what N threads give here now; ours / zstd's = {speedup('', n) / speedup(prefix, n):.2f})"
            ctx.report.row(
                f"{n} {label} in {n} Python threads vs 1 (throughput ratio)"
                + ("" if judged else ", machine check (information)"),
                f"{many.best:.2f} s ±{harness.fmt_spread(many)}",
                f"{one.best:.2f} s for 1",
                speedup(prefix, n),
                target,
                speedup(prefix, n) >= 0.7 * n if judged else None,
            )


def _cli_jobs(ctx):
    if not ctx.api.cli:
        ctx.report.note("zantic -j N: not available yet (no console script)")
        return
    count = ctx.args.cli_files
    text = cached_gcode(ctx.work, ctx.args.cli_file_size)
    inputs = file_copies(text, os.path.join(ctx.work, "cli"), "c", count)
    cores = harness.machine()["affinity"]
    counts = [n for n in (1, 2, 4, 8, 12) if n <= cores]

    out_dirs = {n: ctx.path(f"j{n}", "cli") for n in counts}

    def run_cli(n):
        out_dir = out_dirs[n]
        command = ctx.api.cli + ["to-binary", "--force", "--out-dir", out_dir, "-j", str(n)] + inputs

        def job():
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(command[:6])} ...: exit {done.returncode}: {done.stderr[-500:]}")

        return job

    print(f"  zantic to-binary -j N over {count} files of {os.path.getsize(text) / 1e6:.1f} MB", flush=True)
    try:
        timings = harness.run_rounds(
            {f"-j {n}": run_cli(n) for n in counts}, ctx.args.repeat, "cli", fresh=list(out_dirs.values())
        )
    except RuntimeError as error:
        ctx.report.note(f"zantic -j N: failed: {error}")
        return
    ctx.report.keep("cli", timings)
    one = timings["-j 1"]
    for n in counts[1:]:
        t = timings[f"-j {n}"]
        speedup = one.best / t.best
        ctx.report.row(
            f"zantic to-binary -j {n} vs -j 1 over {count} files (speed ratio)",
            f"{t.best:.2f} s ±{harness.fmt_spread(t)}",
            f"{one.best:.2f} s ±{harness.fmt_spread(one)}",
            speedup,
            f">= {0.7 * n:.1f}",
            speedup >= 0.7 * n,
        )


def in_threads(work, n):
    """Runs work(0) .. work(n - 1) in n threads at once; returns the seconds until all end.
    The first exception of any thread is raised after the join."""
    errors = []

    def run(i):
        try:
            work(i)
        except Exception as error:  # raised below, after the join
            errors.append(error)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed
