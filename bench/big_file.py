"""One big file, ASCII -> binary and back, each direction with 1 and N
threads next to the peers' codecs on the same text, and the validation with
checksums next to reading the file with zlib.crc32."""

import os
import zlib

import harness
import ours
import peers
from report import rate
from workspace import TARGET_THREADS, same_bytes


def encode(ctx):
    print(f"== ASCII -> binary on {ctx.text_size / 1e6:.0f} MB of text", flush=True)
    jobs = {"ours 1 thread": lambda: ours.a2b_direct(ctx.text, ctx.binary)}
    jobs.update(_api_jobs(ctx, ours.a2b_api, ctx.api.to_binary, ctx.text, "encode", ".bgcode"))
    codec = {}
    for name, peer in ctx.peers.items():
        codec[name] = harness.Timing(f"{name} codec only")
        jobs[name] = lambda p=peer, n=name: peers.compress_file(
            p, ctx.text, ctx.path(n + ".z", "encode"), codec[n].rounds
        )
    threaded = peers.zstd_threaded(1, ctx.threads)
    if threaded and ctx.threads > 1:
        # What the machine gives N threads right now: zstd's own threaded
        # compression of the same text, beside its one-thread run above.
        codec["zstd -1 N threads"] = harness.Timing("zstd -1 N threads codec only")
        jobs["zstd -1 N threads"] = lambda: peers.compress_file(
            threaded, ctx.text, ctx.path("zstdN.z", "encode"), codec["zstd -1 N threads"].rounds
        )
    codec["zlib crc32"] = harness.Timing("zlib crc32 codec only")
    jobs["zlib crc32"] = lambda: peers.crc32_file(ctx.text, codec["zlib crc32"].rounds)
    timings = harness.run_rounds(jobs, ctx.args.repeat, "encode", fresh=[ctx.folders["encode"]])
    ctx.encode_timings = timings
    ctx.report.keep("encode", {**timings, **{t.name: t for t in codec.values()}})
    _print_rates(ctx, timings, codec, ctx.text_size)

    if "zstd -1" in timings:
        _speed_rows(
            ctx,
            "ASCII->binary 1 thread vs zstd -1 compression",
            timings["ours 1 thread"],
            ctx.text_size,
            timings["zstd -1"],
            codec["zstd -1"],
            ctx.text_size,
            0.8,
        )
    _api_outputs_identical(ctx, "ASCII->binary", timings, "encode", ".bgcode", ctx.binary)
    if ctx.api.threads:
        _thread_row(ctx, "ASCII->binary", timings, 5.0)


def decode(ctx):
    if not os.path.exists(ctx.binary):
        ours.a2b_direct(ctx.text, ctx.binary)
    print(f"== binary -> ASCII ({os.path.getsize(ctx.binary) / 1e6:.0f} MB binary)", flush=True)
    back = ctx.path("back.gcode", "decode")
    jobs = {"ours 1 thread": lambda: ours.b2a_direct(ctx.binary, back)}
    jobs.update(_api_jobs(ctx, ours.b2a_api, ctx.api.to_ascii, ctx.binary, "decode", ".gcode"))
    codec = {}
    for name, peer in ctx.peers.items():
        blob = ctx.path(name + ".z", "encode")
        if not os.path.exists(blob):
            peers.write_file(blob, peer.compress(peers.read_file(ctx.text)))
        codec[name] = harness.Timing(f"{name} codec only")
        jobs[name] = lambda p=peer, n=name, b=blob: peers.decompress_file(
            p, b, ctx.path(n + ".out", "decode"), ctx.text_size, codec[n].rounds
        )
    timings = harness.run_rounds(jobs, ctx.args.repeat, "decode", fresh=[ctx.folders["decode"]])
    ctx.decode_timings = timings
    ctx.report.keep("decode", {**timings, **{t.name: t for t in codec.values()}})
    # Rates count the text bytes each job produces.
    text_out = os.path.getsize(back)
    _print_rates(ctx, timings, codec, text_out)

    if "libdeflate -6" in timings:
        _speed_rows(
            ctx,
            "binary->ASCII 1 thread, checksums verified, vs libdeflate -6 decompression",
            timings["ours 1 thread"],
            text_out,
            timings["libdeflate -6"],
            codec["libdeflate -6"],
            ctx.text_size,
            1.0,
        )
    _api_outputs_identical(ctx, "binary->ASCII", timings, "decode", ".gcode", back)
    if ctx.api.threads:
        _thread_row(ctx, "binary->ASCII", timings, 2.5)


def _api_jobs(ctx, convert, available, source, section, suffix):
    """The zantic package's jobs of one direction: with 1 and N threads where
    it has `threads`, else with its defaults where it has the conversion;
    outputs api1<suffix> and apiN<suffix> in the section's folder."""
    one, many = ctx.path("api1" + suffix, section), ctx.path("apiN" + suffix, section)
    if ctx.api.threads:
        return {
            "api 1 thread": lambda: convert(source, one, threads=1),
            f"api {ctx.threads} threads": lambda: convert(source, many, threads=ctx.threads),
        }
    if available:
        return {"api default": lambda: convert(source, one)}
    return {}


def _speed_rows(ctx, figure, ours_timing, ours_bytes, peer_job, peer_codec, peer_bytes, target):
    """Speed ratios (text bytes per second, ours / peer's) of our file-to-file conversion
    against the peer's codec alone on bytes in memory, which the target is stated
    against, and, for information, against the peer's whole file-to-file job."""
    ours_speed = ours_bytes / ours_timing.best
    codec_ratio = ours_speed / (peer_bytes / peer_codec.best)
    ctx.report.row(
        f"{figure}, codec in memory",
        rate(ours_bytes, ours_timing),
        rate(peer_bytes, peer_codec),
        codec_ratio,
        f">= {target:g}",
        codec_ratio >= target,
    )
    job_ratio = ours_speed / (peer_bytes / peer_job.best)
    ctx.report.row(
        f"{figure}, file to file (information)",
        rate(ours_bytes, ours_timing),
        rate(peer_bytes, peer_job),
        job_ratio,
        f"(>= {target:g} two lines above)",
        None,
    )
    # CPU seconds do not grow while a busy machine keeps a job waiting for a core.
    cpu_ratio = (ours_bytes / ours_timing.cpu_best) / (peer_bytes / peer_job.cpu_best)
    ctx.report.row(
        f"{figure}, file to file in CPU seconds (information)",
        f"{ours_bytes / ours_timing.cpu_best / 1e6:.0f} MB per CPU s",
        f"{peer_bytes / peer_job.cpu_best / 1e6:.0f} MB per CPU s",
        cpu_ratio,
        f"(>= {target:g} three lines above)",
        None,
    )


def _thread_row(ctx, direction, timings, target):
    one, many = timings["api 1 thread"], timings[f"api {ctx.threads} threads"]
    speedup = one.best / many.best
    met = speedup >= target if ctx.threads >= TARGET_THREADS else None
    ctx.report.row(
        f"{direction} {ctx.threads} threads vs 1 (zantic API)",
        f"{many.best:.2f} s ±{harness.fmt_spread(many)}",
        f"{one.best:.2f} s ±{harness.fmt_spread(one)}",
        speedup,
        f">= {target:g} at 8 threads",
        met,
    )
    if direction == "ASCII->binary" and "zstd -1 N threads" in ctx.encode_timings:
        zstd_one, zstd_many = ctx.encode_timings["zstd -1"], ctx.encode_timings["zstd -1 N threads"]
        zstd_speedup = zstd_one.best / zstd_many.best
        ctx.report.row(
            f"machine check: zstd -1 compression {ctx.threads} threads vs 1 on the same text (information)",
            f"{zstd_many.best:.2f} s ±{harness.fmt_spread(zstd_many)}",
            f"{zstd_one.best:.2f} s ±{harness.fmt_spread(zstd_one)}",
            zstd_speedup,
            f"(what N threads give here now; ours / zstd's = {speedup / zstd_speedup:.2f})",
            None,
        )


def _api_outputs_identical(ctx, direction, timings, section, suffix, reference):
    """The outputs of the package's jobs, all but its 1-thread one, equal the
    single-threaded _zantic output (the benchmark stops when one differs)."""
    for name in timings:
        if name.startswith("api ") and name != "api 1 thread":
            produced = ctx.path(("api1" if name == "api default" else "apiN") + suffix, section)
            _identity(ctx, f"{direction} {name}", produced, reference)


def _identity(ctx, what, produced, reference):
    if not same_bytes(produced, reference):
        ctx.report.note(f"{what}: output DIFFERS from the single-threaded _zantic output")
        raise SystemExit(f"{what}: output differs from {reference}")
    print(f"  {what}: output identical to _zantic's", flush=True)


def _print_rates(ctx, timings, codec, size):
    print(f"  {'job':<22} {'best s':>8} {'median s':>9} {'spread':>7} {'MB/s':>7} {'codec-only MB/s':>16} {'CPU s':>7}")
    for name, t in timings.items():
        codec_rate = f"{size / codec[name].best / 1e6:.0f}" if name in codec else ""
        print(
            f"  {name:<22} {t.best:>8.3f} {t.median:>9.3f} {harness.fmt_spread(t):>7} "
            f"{size / t.best / 1e6:>7.0f} {codec_rate:>16} {t.cpu_best:>7.3f}"
        )


def validate(ctx):
    if not os.path.exists(ctx.binary):
        ours.a2b_direct(ctx.text, ctx.binary)
    size = os.path.getsize(ctx.binary)
    print(f"== validation of the {size / 1e6:.0f} MB binary file", flush=True)
    jobs = {
        "is_valid_binary_gcode": lambda: ours.validate_direct(ctx.binary),
        "read + crc32, chunks": lambda: peers.crc32_chunked(ctx.binary),
        "read + crc32, whole": lambda: peers.crc32_whole(ctx.binary),
    }
    if ctx.api.verify:
        jobs["zantic.verify"] = lambda: ours.validate_api(ctx.binary)
    data = peers.read_file(ctx.binary)
    jobs["crc32 in memory"] = lambda: zlib.crc32(data)
    timings = harness.run_rounds(jobs, ctx.args.repeat, "validate")
    jobs.clear()  # lets the in-memory copy go
    ctx.report.keep("validate", timings)
    for name, t in timings.items():
        print(f"  {name:<24} {t.best:.4f} s ±{harness.fmt_spread(t)}  {size / t.best / 1e6:.0f} MB/s")
    # The stated peer reads the whole file into one bytes object; a careful
    # program reads it in chunks, which spares the page faults of a fresh
    # buffer the size of the file. Both are judged, so neither flatters us.
    for name in ("is_valid_binary_gcode", "zantic.verify"):
        if name not in timings:
            continue
        # zantic.verify also decodes every payload, so it is shown, not judged.
        judged = name == "is_valid_binary_gcode"
        for peer_name in ("read + crc32, whole", "read + crc32, chunks"):
            peer = timings[peer_name]
            ratio = timings[name].best / peer.best
            ctx.report.row(
                f"validation with checksums ({name}) vs {peer_name} (time ratio)",
                f"{timings[name].best:.3f} s ±{harness.fmt_spread(timings[name])}",
                f"{peer.best:.3f} s ±{harness.fmt_spread(peer)}",
                ratio,
                "<= 0.75" if judged else "(information: it also decodes every payload)",
                ratio <= 0.75 if judged else None,
            )
