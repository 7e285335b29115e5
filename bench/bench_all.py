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
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import zlib

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import harness  # noqa: E402
import make_sample  # noqa: E402  (the project's deterministic G-code generator)
import ours  # noqa: E402
import peers  # noqa: E402

SECTIONS = ("encode", "decode", "validate", "small", "memory", "identity", "user", "native")
TARGET_THREADS = 8  # the thread targets are stated for 8 threads
MEMORY_ALLOWANCE_MB = 32.0  # above the interpreter's baseline...
MEMORY_PER_THREAD_MB = 2.0  # ...plus this much per worker thread
SMALL_FILE_BYTES = 10_000


class Report:
    """The figures of the run: one row per figure, plus notes on what was not measured."""

    def __init__(self):
        self.rows = []
        self.notes = []
        self.timings = {}
        self.extra = []  # (title, command, output) of benchmarks run as they are

    def row(self, figure, ours_value, peer_value, ratio, target, met, command=""):
        self.rows.append(
            {
                "figure": figure,
                "ours": ours_value,
                "peer": peer_value,
                "ratio": ratio,
                "target": target,
                "met": met,
                "command": command,
            }
        )
        ratio_text = f"{ratio:.2f}" if isinstance(ratio, float) else str(ratio)
        print(f"  -> {figure}: {ratio_text} (target {target}) {harness.verdict(met)}", flush=True)

    def note(self, text):
        self.notes.append(text)
        print(f"  note: {text}", flush=True)

    def keep(self, section, timings):
        self.timings[section] = {name: t.summary() for name, t in timings.items()}


def rate(size, timing):
    return f"{size / timing.best / 1e6:.0f} MB/s ±{harness.fmt_spread(timing)}"


def cached_gcode(workdir, size_mb):
    """A generated G-code file of about size_mb MB, made once per generator version."""
    with open(make_sample.__file__, "rb") as source:
        digest = hashlib.sha256(source.read()).hexdigest()[:10]
    path = os.path.join(workdir, f"gen_{size_mb:g}MB_{digest}.gcode")
    if not os.path.exists(path):
        start = time.perf_counter()
        partial = path + ".part"
        with open(partial, "w", encoding="ascii", newline="\n") as out:
            make_sample.write_gcode(out, target_size=int(size_mb * 1e6))
        os.replace(partial, path)
        print(f"  generated {path} in {time.perf_counter() - start:.1f} s", flush=True)
    return path


def same_bytes(a, b):
    """Whether two files hold the same bytes (compared by digest, in chunks)."""

    def digest(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while block := f.read(1 << 20):
                h.update(block)
        return h.digest()

    return os.path.getsize(a) == os.path.getsize(b) and digest(a) == digest(b)


class Bench:
    def __init__(self, args, report):
        self.args = args
        self.report = report
        self.api = ours.api()
        self.peers, missing = peers.available_peers()
        for name, why in missing.items():
            report.note(f"{name}: {why}")
        for name, why in self.api.missing.items():
            report.note(f"{name}: {why}")
        self.work = args.workdir
        self.out = os.path.join(self.work, "out")
        os.makedirs(self.out, exist_ok=True)
        self.text = cached_gcode(self.work, args.size)
        self.text_size = os.path.getsize(self.text)
        # Each timed section writes into its own folder, emptied before every round;
        # the encode section's last outputs are the decode section's inputs.
        self.folders = {name: os.path.join(self.out, name) for name in ("encode", "decode", "small", "threads", "cli")}
        for folder in self.folders.values():
            os.makedirs(folder, exist_ok=True)
        self.binary = os.path.join(self.folders["encode"], "big.bgcode")
        self.threads = args.threads
        self.encode_timings = {}
        self.decode_timings = {}

    def path(self, name, section=None):
        return os.path.join(self.folders[section] if section else self.out, name)

    # ------------------------------------------------------------- ASCII -> binary

    def encode(self):
        print(f"== ASCII -> binary on {self.text_size / 1e6:.0f} MB of text", flush=True)
        jobs = {"ours 1 thread": lambda: ours.a2b_direct(self.text, self.binary)}
        if self.api.threads:
            jobs["api 1 thread"] = lambda: ours.a2b_api(self.text, self.path("api1.bgcode", "encode"), threads=1)
            jobs[f"api {self.threads} threads"] = lambda: ours.a2b_api(
                self.text, self.path("apiN.bgcode", "encode"), threads=self.threads
            )
        elif self.api.to_binary:
            jobs["api default"] = lambda: ours.a2b_api(self.text, self.path("api1.bgcode", "encode"))
        codec = {}
        for name, peer in self.peers.items():
            codec[name] = harness.Timing(f"{name} codec only")
            jobs[name] = lambda p=peer, n=name: peers.compress_file(
                p, self.text, self.path(n + ".z", "encode"), codec[n].rounds
            )
        threaded = peers.zstd_threaded(1, self.threads)
        if threaded and self.threads > 1:
            # What the machine gives N threads right now: zstd's own threaded
            # compression of the same text, beside its one-thread run above.
            codec["zstd -1 N threads"] = harness.Timing("zstd -1 N threads codec only")
            jobs["zstd -1 N threads"] = lambda: peers.compress_file(
                threaded, self.text, self.path("zstdN.z", "encode"), codec["zstd -1 N threads"].rounds
            )
        codec["zlib crc32"] = harness.Timing("zlib crc32 codec only")
        jobs["zlib crc32"] = lambda: peers.crc32_file(self.text, codec["zlib crc32"].rounds)
        timings = harness.run_rounds(jobs, self.args.repeat, "encode", fresh=[self.folders["encode"]])
        self.encode_timings = timings
        self.report.keep("encode", {**timings, **{t.name: t for t in codec.values()}})
        self._print_rates(timings, codec, self.text_size)

        if "zstd -1" in timings:
            self._speed_rows(
                "ASCII->binary 1 thread vs zstd -1 compression",
                timings["ours 1 thread"],
                self.text_size,
                timings["zstd -1"],
                codec["zstd -1"],
                self.text_size,
                0.8,
            )
        for name in timings:
            if name.startswith("api ") and name != "api 1 thread":
                produced = self.path("api1.bgcode" if name == "api default" else "apiN.bgcode", "encode")
                self._identity(f"ASCII->binary {name}", produced, self.binary)
        if self.api.threads:
            self._thread_row("ASCII->binary", timings, 5.0)

    # ------------------------------------------------------------- binary -> ASCII

    def decode(self):
        if not os.path.exists(self.binary):
            ours.a2b_direct(self.text, self.binary)
        print(f"== binary -> ASCII ({os.path.getsize(self.binary) / 1e6:.0f} MB binary)", flush=True)
        back = self.path("back.gcode", "decode")
        jobs = {"ours 1 thread": lambda: ours.b2a_direct(self.binary, back)}
        if self.api.threads:
            jobs["api 1 thread"] = lambda: ours.b2a_api(self.binary, self.path("api1.gcode", "decode"), threads=1)
            jobs[f"api {self.threads} threads"] = lambda: ours.b2a_api(
                self.binary, self.path("apiN.gcode", "decode"), threads=self.threads
            )
        elif self.api.to_ascii:
            jobs["api default"] = lambda: ours.b2a_api(self.binary, self.path("api1.gcode", "decode"))
        codec = {}
        for name, peer in self.peers.items():
            blob = self.path(name + ".z", "encode")
            if not os.path.exists(blob):
                peers.write_file(blob, peer.compress(peers.read_file(self.text)))
            codec[name] = harness.Timing(f"{name} codec only")
            jobs[name] = lambda p=peer, n=name, b=blob: peers.decompress_file(
                p, b, self.path(n + ".out", "decode"), self.text_size, codec[n].rounds
            )
        timings = harness.run_rounds(jobs, self.args.repeat, "decode", fresh=[self.folders["decode"]])
        self.decode_timings = timings
        self.report.keep("decode", {**timings, **{t.name: t for t in codec.values()}})
        # Rates count the text bytes each job produces.
        text_out = os.path.getsize(back)
        self._print_rates(timings, codec, text_out)

        if "libdeflate -6" in timings:
            self._speed_rows(
                "binary->ASCII 1 thread, checksums verified, vs libdeflate -6 decompression",
                timings["ours 1 thread"],
                text_out,
                timings["libdeflate -6"],
                codec["libdeflate -6"],
                self.text_size,
                1.0,
            )
        for name in timings:
            if name.startswith("api ") and name != "api 1 thread":
                produced = self.path("api1.gcode" if name == "api default" else "apiN.gcode", "decode")
                self._identity(f"binary->ASCII {name}", produced, back)
        if self.api.threads:
            self._thread_row("binary->ASCII", timings, 2.5)

    def _speed_rows(self, figure, ours_timing, ours_bytes, peer_job, peer_codec, peer_bytes, target):
        """Speed ratios (text bytes per second, ours / peer's) of our file-to-file conversion
        against the peer's codec alone on bytes in memory, which the target is stated
        against, and, for information, against the peer's whole file-to-file job."""
        ours_speed = ours_bytes / ours_timing.best
        codec_ratio = ours_speed / (peer_bytes / peer_codec.best)
        self.report.row(
            f"{figure}, codec in memory",
            rate(ours_bytes, ours_timing),
            rate(peer_bytes, peer_codec),
            codec_ratio,
            f">= {target:g}",
            codec_ratio >= target,
        )
        job_ratio = ours_speed / (peer_bytes / peer_job.best)
        self.report.row(
            f"{figure}, file to file (information)",
            rate(ours_bytes, ours_timing),
            rate(peer_bytes, peer_job),
            job_ratio,
            f"(>= {target:g} two lines above)",
            None,
        )
        # CPU seconds do not grow while a busy machine keeps a job waiting for a core.
        cpu_ratio = (ours_bytes / ours_timing.cpu_best) / (peer_bytes / peer_job.cpu_best)
        self.report.row(
            f"{figure}, file to file in CPU seconds (information)",
            f"{ours_bytes / ours_timing.cpu_best / 1e6:.0f} MB per CPU s",
            f"{peer_bytes / peer_job.cpu_best / 1e6:.0f} MB per CPU s",
            cpu_ratio,
            f"(>= {target:g} three lines above)",
            None,
        )

    def _thread_row(self, direction, timings, target):
        one, many = timings["api 1 thread"], timings[f"api {self.threads} threads"]
        speedup = one.best / many.best
        met = speedup >= target if self.threads >= TARGET_THREADS else None
        self.report.row(
            f"{direction} {self.threads} threads vs 1 (zantic API)",
            f"{many.best:.2f} s ±{harness.fmt_spread(many)}",
            f"{one.best:.2f} s ±{harness.fmt_spread(one)}",
            speedup,
            f">= {target:g} at 8 threads",
            met,
        )
        if direction == "ASCII->binary" and "zstd -1 N threads" in self.encode_timings:
            zstd_one, zstd_many = self.encode_timings["zstd -1"], self.encode_timings["zstd -1 N threads"]
            zstd_speedup = zstd_one.best / zstd_many.best
            self.report.row(
                f"machine check: zstd -1 compression {self.threads} threads vs 1 on the same text (information)",
                f"{zstd_many.best:.2f} s ±{harness.fmt_spread(zstd_many)}",
                f"{zstd_one.best:.2f} s ±{harness.fmt_spread(zstd_one)}",
                zstd_speedup,
                f"(what N threads give here now; ours / zstd's = {speedup / zstd_speedup:.2f})",
                None,
            )

    def _identity(self, what, produced, reference):
        if not same_bytes(produced, reference):
            self.report.note(f"{what}: output DIFFERS from the single-threaded _zantic output")
            raise SystemExit(f"{what}: output differs from {reference}")
        print(f"  {what}: output identical to _zantic's", flush=True)

    def _print_rates(self, timings, codec, size):
        print(
            f"  {'job':<22} {'best s':>8} {'median s':>9} {'spread':>7} {'MB/s':>7} {'codec-only MB/s':>16} "
            f"{'CPU s':>7}"
        )
        for name, t in timings.items():
            codec_rate = f"{size / codec[name].best / 1e6:.0f}" if name in codec else ""
            print(
                f"  {name:<22} {t.best:>8.3f} {t.median:>9.3f} {harness.fmt_spread(t):>7} "
                f"{size / t.best / 1e6:>7.0f} {codec_rate:>16} {t.cpu_best:>7.3f}"
            )

    # ------------------------------------------------------------- validation

    def validate(self):
        if not os.path.exists(self.binary):
            ours.a2b_direct(self.text, self.binary)
        size = os.path.getsize(self.binary)
        print(f"== validation of the {size / 1e6:.0f} MB binary file", flush=True)
        jobs = {
            "is_valid_binary_gcode": lambda: ours.validate_direct(self.binary),
            "read + crc32, chunks": lambda: peers.crc32_chunked(self.binary),
            "read + crc32, whole": lambda: peers.crc32_whole(self.binary),
        }
        if self.api.verify:
            jobs["zantic.verify"] = lambda: ours.validate_api(self.binary)
        data = peers.read_file(self.binary)
        jobs["crc32 in memory"] = lambda: zlib.crc32(data)
        timings = harness.run_rounds(jobs, self.args.repeat, "validate")
        jobs.clear()  # lets the in-memory copy go
        self.report.keep("validate", timings)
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
                self.report.row(
                    f"validation with checksums ({name}) vs {peer_name} (time ratio)",
                    f"{timings[name].best:.3f} s ±{harness.fmt_spread(timings[name])}",
                    f"{peer.best:.3f} s ±{harness.fmt_spread(peer)}",
                    ratio,
                    "<= 0.75" if judged else "(information: it also decodes every payload)",
                    ratio <= 0.75 if judged else None,
                )

    # ------------------------------------------------------------- many small files

    def small(self):
        count = self.args.small_files
        folder = os.path.join(self.work, "small")
        os.makedirs(folder, exist_ok=True)
        source = self._small_source()
        texts = []
        for i in range(count):
            path = os.path.join(folder, f"s{i:04d}.gcode")
            if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(source):
                shutil.copyfile(source, path)
            texts.append(path)
        small_size = os.path.getsize(source)
        # The binaries the other direction reads, made once beside the texts.
        binaries = [t[: -len(".gcode")] + ".bgcode" for t in texts]
        if not all(os.path.exists(b) for b in binaries):
            ours.many("a2b_direct", list(zip(texts, binaries, strict=True)))
        out = self.folders["small"]

        def outputs(kind, sources, suffix):
            return [(src, os.path.join(out, kind, f"{i:04d}{suffix}")) for i, src in enumerate(sources)]

        to_bin, to_txt = outputs("a2b", texts, ".bgcode"), outputs("b2a", binaries, ".gcode")
        print(f"== {count} files of {small_size} bytes, one process", flush=True)
        jobs = {
            "ASCII->binary": lambda: ours.many("a2b_direct", to_bin),
            "binary->ASCII": lambda: ours.many("b2a_direct", to_txt),
        }
        kinds = ["a2b", "b2a", "copy"]
        if self.api.to_binary:
            kwargs = {"threads": 1} if self.api.threads else {}
            api_bin, api_txt = outputs("api_a2b", texts, ".bgcode"), outputs("api_b2a", binaries, ".gcode")
            jobs["api ASCII->binary"] = lambda: ours.many("a2b_api", api_bin, **kwargs)
            jobs["api binary->ASCII"] = lambda: ours.many("b2a_api", api_txt, **kwargs)
            kinds += ["api_a2b", "api_b2a"]
        # The floor every per-file figure stands on: opening, reading, creating and
        # writing a file of this size from Python, with no conversion at all.
        copies = outputs("copy", texts, ".gcode")
        jobs["read + write (floor)"] = lambda: peers.copy_files(copies)
        fresh = [os.path.join(out, kind) for kind in kinds]
        timings = harness.run_rounds(jobs, self.args.repeat, "small", fresh=fresh)
        self.report.keep("small", timings)
        binary_size = os.path.getsize(binaries[0])
        for name, t in timings.items():
            print(
                f"  {name:<20} {t.best * 1e3 / count:.3f} ms per file ±{harness.fmt_spread(t)}, "
                f"{t.cpu_best * 1e3 / count:.3f} ms CPU"
            )

        big = {"ASCII->binary": self.encode_timings, "binary->ASCII": self.decode_timings}
        for direction, big_timings in big.items():
            if "ours 1 thread" not in big_timings:
                self.report.note(f"small files {direction}: per-byte cost needs the encode/decode sections")
                continue
            if direction == "ASCII->binary":
                per_byte = big_timings["ours 1 thread"].best / self.text_size
                bytes_per_file = small_size
            else:
                per_byte = big_timings["ours 1 thread"].best / os.path.getsize(self.binary)
                bytes_per_file = binary_size
            per_file = timings[direction].best / count
            above = per_file - bytes_per_file * per_byte
            self.report.row(
                f"{count} files of {small_size // 1000} KB, {direction}: cost per file above the per-byte cost",
                f"{per_file * 1e3:.3f} ms per file",
                f"{bytes_per_file * per_byte * 1e3:.3f} ms at the big file's rate",
                f"{above * 1e3:.3f} ms",
                "<= 0.2 ms",
                above <= 0.2e-3,
            )
            # The same in CPU seconds of this process: on a machine with more runnable
            # threads than cores, every system call can wait for a core, which the wall
            # clock counts and the CPU clock does not.
            cpu_per_byte = big_timings["ours 1 thread"].cpu_best / (
                self.text_size if direction == "ASCII->binary" else os.path.getsize(self.binary)
            )
            cpu_per_file = timings[direction].cpu_best / count
            cpu_above = cpu_per_file - bytes_per_file * cpu_per_byte
            self.report.row(
                f"{count} files of {small_size // 1000} KB, {direction}: CPU time per file above the per-byte CPU time",
                f"{cpu_per_file * 1e3:.3f} ms CPU per file",
                f"{bytes_per_file * cpu_per_byte * 1e3:.3f} ms CPU at the big file's rate",
                f"{cpu_above * 1e3:.3f} ms",
                "<= 0.2 ms",
                cpu_above <= 0.2e-3,
            )
        floor = timings["read + write (floor)"]
        self.report.row(
            f"{count} files of {small_size // 1000} KB: reading and writing each file in Python, no conversion",
            f"{floor.best * 1e3 / count:.3f} ms per file ±{harness.fmt_spread(floor)}",
            "",
            f"{floor.best * 1e3 / count:.3f} ms",
            "(the file system's share of the line above)",
            None,
        )
        for direction in ("ASCII->binary", "binary->ASCII"):
            name = f"api {direction}"
            if name in timings:
                ratio = timings[name].best / timings[direction].best
                self.report.row(
                    f"zantic API vs _zantic direct, {count} small files {direction} (time ratio)",
                    f"{timings[name].best:.3f} s",
                    f"{timings[direction].best:.3f} s",
                    ratio,
                    "<= 1.05",
                    ratio <= 1.05,
                )

    def _small_source(self):
        """One layer of moves after the usual header and before the usual footer, about 10 KB in all."""
        path = os.path.join(self.work, "small_source.gcode")
        if not os.path.exists(path):
            best = None
            for moves in range(20, 400, 5):
                buffer = io.StringIO()
                make_sample.write_gcode(buffer, layers=1, moves_per_layer=moves)
                text = buffer.getvalue()
                if best is None or abs(len(text) - SMALL_FILE_BYTES) < abs(len(best) - SMALL_FILE_BYTES):
                    best = text
            with open(path, "w", encoding="ascii", newline="\n") as out:
                out.write(best)
        return path

    # ------------------------------------------------------------- peak memory

    def memory(self):
        print("== peak memory (child processes, VmHWM above a child that imports the modules)", flush=True)
        # A direct job's child imports _zantic alone, an API job's the zantic package too.
        baselines = {False: min(harness.run_child("baseline")["peak_mb"] for _ in range(3))}
        if self.api.threads:
            baselines[True] = min(harness.run_child("baseline", package=True)["peak_mb"] for _ in range(3))
        print("  baselines: " + ", ".join(f"{'zantic' if k else '_zantic'} {v:.1f} MB" for k, v in baselines.items()))
        configs = [("ASCII->binary", 1), ("binary->ASCII", 1)]
        if self.api.threads:
            configs += [("ASCII->binary", self.threads), ("binary->ASCII", self.threads)]
        for size_mb in self.args.mem_sizes:
            text = self.text if size_mb == self.args.size else cached_gcode(self.work, size_mb)
            binary = self.path(f"mem_{size_mb:g}.bgcode")
            ours.a2b_direct(text, binary)
            for direction, threads in configs:
                if direction == "ASCII->binary":
                    src, dst = text, self.path(f"mem_{size_mb:g}_{threads}.bgcode")
                else:
                    src, dst = binary, self.path(f"mem_{size_mb:g}_{threads}.gcode")
                if threads == 1:
                    function = "a2b_direct" if direction == "ASCII->binary" else "b2a_direct"
                    child = harness.run_child(function, src=src, dst=dst)
                else:
                    function = "a2b_api" if direction == "ASCII->binary" else "b2a_api"
                    child = harness.run_child(function, src=src, dst=dst, threads=threads)
                baseline = baselines[threads > 1]
                above = child["peak_mb"] - baseline
                limit = MEMORY_ALLOWANCE_MB + (MEMORY_PER_THREAD_MB * threads if threads > 1 else 0)
                self.report.row(
                    f"peak memory {direction} {size_mb:g} MB, {threads} thread{'s' if threads > 1 else ''}",
                    f"{child['peak_mb']:.1f} MB",
                    f"{baseline:.1f} MB baseline",
                    f"+{above:.1f} MB",
                    f"<= +{limit:g} MB",
                    above <= limit,
                )

    # ------------------------------------------------------------- byte identity

    def identity(self):
        """The benchmark's file converted by a build from before (a folder holding its
        _zantic, --baseline-lib) and by this one: _zantic directly and the zantic API with
        1, 2 and N threads, both directions. Output bytes are part of the format."""
        lib = self.args.baseline_lib
        if not lib or not os.path.isdir(lib):
            self.report.note("byte identity with an earlier build: no --baseline-lib folder")
            return
        print(f"== byte identity with the build in {lib}", flush=True)
        old_binary, old_text = self.path("old.bgcode"), self.path("old.gcode")
        loaded = harness.run_child("convert_both", pythonpath=lib, text=self.text, binary=old_binary, back=old_text)[
            "result"
        ]
        if not loaded.startswith(os.path.abspath(lib)):
            raise SystemExit(f"the earlier build was not loaded: _zantic came from {loaded}")
        ours.a2b_direct(self.text, self.binary)
        ours.b2a_direct(old_binary, self.path("new.gcode"))
        candidates = [("_zantic", None)]
        if self.api.threads:
            candidates += [("zantic API", n) for n in sorted({1, 2, self.threads})]
        for label, threads in candidates:
            if threads is None:
                produced = [(self.binary, old_binary), (self.path("new.gcode"), old_text)]
            else:
                binary, text = self.path(f"id{threads}.bgcode"), self.path(f"id{threads}.gcode")
                ours.a2b_api(self.text, binary, threads=threads)
                ours.b2a_api(old_binary, text, threads=threads)
                produced = [(binary, old_binary), (text, old_text)]
            for direction, (new, old) in zip(("ASCII->binary", "binary->ASCII"), produced, strict=True):
                same = same_bytes(new, old)
                where = "" if threads is None else f", {threads} thread{'s' if threads > 1 else ''}"
                self.report.row(
                    f"byte identity with the earlier build, {direction}, {label}{where}",
                    "identical" if same else "DIFFERS",
                    f"{os.path.getsize(old) / 1e6:.1f} MB",
                    "same bytes" if same else "differ",
                    "identical",
                    same,
                )

    # ------------------------------------------------------------- the zantic package

    def user(self):
        print("== the zantic package", flush=True)
        if self.api.module is None:
            self.report.note("zantic package figures: not available yet")
            return
        self._info_reads()
        self._api_overhead()
        self._python_threads()
        self._cli_jobs()

    def _info_reads(self):
        """Bytes read (rchar) by open/info on the default binary and on the same
        text stored without compression (a binary file of the text's size)."""
        if not os.path.exists(self.binary):
            ours.a2b_direct(self.text, self.binary)
        stored = self.path("stored.bgcode")
        ours.a2b_direct(self.text, stored, stored=True)
        for path, kind in ((self.binary, "default configuration"), (stored, "stored uncompressed")):
            size = os.path.getsize(path)
            for function, label in (("info_api", "zantic.open"), ("info_cli", "zantic info")):
                if function == "info_api" and not self.api.open or function == "info_cli" and not self.api.cli:
                    self.report.note(f"bytes read by {label}: not available yet")
                    continue
                child = harness.run_child(function, warmup=True, path=path)
                share = child["read"] / size
                self.report.row(
                    f"bytes read by {label} on a {size / 1e6:.0f} MB binary, {kind} (share of the file)",
                    f"{child['read']} bytes",
                    f"{size} bytes",
                    f"{share * 100:.3f} %",
                    "< 1 %",
                    share < 0.01,
                )
        os.remove(stored)

    def _api_overhead(self):
        for direction, timings in (("ASCII->binary", self.encode_timings), ("binary->ASCII", self.decode_timings)):
            api_name = "api 1 thread" if "api 1 thread" in timings else "api default"
            if api_name not in timings or "ours 1 thread" not in timings:
                continue
            ratio = timings[api_name].best / timings["ours 1 thread"].best
            size = f"{self.text_size / 1e6:.0f} MB"
            self.report.row(
                f"zantic API ({api_name[4:]}) vs _zantic direct, {size} {direction} (time ratio)",
                f"{timings[api_name].best:.3f} s",
                f"{timings['ours 1 thread'].best:.3f} s",
                ratio,
                "<= 1.05",
                ratio <= 1.05,
            )

    def _python_threads(self):
        """N conversions side by side in N Python threads of one process, against one;
        beside them, zstd -1 compressions of the same text in the same threads (zstandard
        releases the GIL too), which show what the machine gives N threads at the time."""
        if not self.api.to_binary:
            self.report.note("N conversions in N threads: not available yet (no zantic conversion)")
            return
        text = cached_gcode(self.work, self.args.thread_file_size)
        size = os.path.getsize(text)
        kwargs = {"threads": 1} if self.api.threads else {}
        cores = harness.machine()["affinity"]
        counts = [n for n in (1, 2, 4, 8, 12) if n <= cores]
        # A zstandard compressor is not to be shared between threads: one each.
        zstd = [peers.zstd_threaded(1, 0) for _ in range(max(counts))] if "zstd -1" in self.peers else None
        data = peers.read_file(text) if zstd else b""

        def convert(i):
            ours.a2b_api(text, self.path(f"{i}.bgcode", "threads"), **kwargs)

        def compress(i):
            zstd[i].compress(data)

        jobs = {}
        for n in counts:
            jobs[f"{n} threads"] = lambda n=n: in_threads(convert, n)
            if zstd:
                jobs[f"zstd {n} threads"] = lambda n=n: in_threads(compress, n)
        print(f"  {size / 1e6:.0f} MB ASCII->binary per Python thread, {counts}", flush=True)
        timings = harness.run_rounds(jobs, self.args.repeat, "pythreads", fresh=[self.folders["threads"]])
        self.report.keep("python threads", timings)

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
                    target = (
                        f"(what N threads give here now; ours / zstd's = {speedup('', n) / speedup(prefix, n):.2f})"
                    )
                self.report.row(
                    f"{n} {label} in {n} Python threads vs 1 (throughput ratio)"
                    + ("" if judged else ", machine check (information)"),
                    f"{many.best:.2f} s ±{harness.fmt_spread(many)}",
                    f"{one.best:.2f} s for 1",
                    speedup(prefix, n),
                    target,
                    speedup(prefix, n) >= 0.7 * n if judged else None,
                )

    def _cli_jobs(self):
        if not self.api.cli:
            self.report.note("zantic -j N: not available yet (no console script)")
            return
        count = self.args.cli_files
        text = cached_gcode(self.work, self.args.cli_file_size)
        folder = os.path.join(self.work, "cli")
        os.makedirs(folder, exist_ok=True)
        inputs = []
        for i in range(count):
            path = os.path.join(folder, f"c{i:03d}.gcode")
            if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(text):
                shutil.copyfile(text, path)
            inputs.append(path)
        cores = harness.machine()["affinity"]
        counts = [n for n in (1, 2, 4, 8, 12) if n <= cores]

        out_dirs = {n: self.path(f"j{n}", "cli") for n in counts}

        def run_cli(n):
            out_dir = out_dirs[n]
            command = self.api.cli + ["to-binary", "--force", "--out-dir", out_dir, "-j", str(n)] + inputs

            def job():
                done = subprocess.run(command, capture_output=True, text=True, check=False)
                if done.returncode != 0:
                    raise RuntimeError(f"{' '.join(command[:6])} ...: exit {done.returncode}: {done.stderr[-500:]}")

            return job

        print(f"  zantic to-binary -j N over {count} files of {os.path.getsize(text) / 1e6:.1f} MB", flush=True)
        try:
            timings = harness.run_rounds(
                {f"-j {n}": run_cli(n) for n in counts}, self.args.repeat, "cli", fresh=list(out_dirs.values())
            )
        except RuntimeError as error:
            self.report.note(f"zantic -j N: failed: {error}")
            return
        self.report.keep("cli", timings)
        one = timings["-j 1"]
        for n in counts[1:]:
            t = timings[f"-j {n}"]
            speedup = one.best / t.best
            self.report.row(
                f"zantic to-binary -j {n} vs -j 1 over {count} files (speed ratio)",
                f"{t.best:.2f} s ±{harness.fmt_spread(t)}",
                f"{one.best:.2f} s ±{harness.fmt_spread(one)}",
                speedup,
                f">= {0.7 * n:.1f}",
                speedup >= 0.7 * n,
            )

    # ------------------------------------------------------------- C++ benchmarks

    def native(self):
        """The C++ benchmarks beside this one (bench/*.cpp: the analyser, the codecs, the
        CRC-32, the heatshrink block coders), built here in Release into build/bench and
        run with this run's rounds, on this run's text where they take a file; their
        output goes into the report as they print it."""
        text_20 = cached_gcode(self.work, 20)
        repeat = str(self.args.repeat)
        programs = {
            "bench_analyse": ["--input", self.text, "--repeat", repeat],
            "bench_codecs": ["24", repeat],
            "bench_crc32": ["64", repeat],
            "bench_heatshrink": [text_20, repeat],
        }
        present = [name for name in programs if os.path.exists(os.path.join(BENCH_DIR, name + ".cpp"))]
        if not present:
            self.report.note("C++ benchmarks: none in bench/")
            return
        if self.args.smoke:
            self.report.note("C++ benchmarks: not run by --smoke (they need a C++ build)")
            return
        print(f"== C++ benchmarks: {', '.join(present)}", flush=True)
        build = os.path.join(ROOT, "build", "bench")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
        configure += ["-DZANTIC_BUILD_PYTHON=OFF", "-DZANTIC_BUILD_BENCH=ON"]
        compile_ = ["cmake", "--build", build, "-j", "4", "--target", *present]
        for command in (configure, compile_):
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                self.report.note(f"C++ benchmarks: build failed: {done.stdout[-300:]}{done.stderr[-300:]}")
                return
        for name in present:
            command = [os.path.join(build, "bench", name), *programs[name]]
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            print(done.stdout, end="", flush=True)
            if done.returncode != 0:
                self.report.note(f"{name} exited {done.returncode}: {done.stderr.strip()[-500:]}")
            self.report.extra.append((f"bench/{name}.cpp", " ".join(command), done.stdout))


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


def print_report(report, info, args):
    print()
    print(f"== figures (best of {args.repeat}; machine: {json.dumps(info)})")
    for row in report.rows:
        ratio = f"{row['ratio']:.2f}" if isinstance(row["ratio"], float) else row["ratio"]
        print(f"  {row['figure']}")
        print(
            f"      ours {row['ours']} | peer {row['peer']} | ratio {ratio} | target {row['target']} | "
            f"{harness.verdict(row['met'])}"
        )
    for note in report.notes:
        print(f"  note: {note}")


def markdown(report, info, args, command):
    lines = [
        f"Command: `{command}`",
        "",
        f"Machine: {info.get('cpu_model', '?')}; os.cpu_count() {info['cpu_count']}, usable (sched_getaffinity) "
        f"{info['affinity']}; load average at start {info.get('loadavg_start')}, at end {info.get('loadavg')}; "
        f"best of {args.repeat}, spread = (slowest - fastest) / fastest.",
        f"Peers: {', '.join(f'{k} {v}' for k, v in info['peers'].items())}.",
        "",
        "| figure | ours | peer | ratio | target | met? |",
        "|---|---|---|---|---|---|",
    ]
    for row in report.rows:
        ratio = f"{row['ratio']:.2f}" if isinstance(row["ratio"], float) else row["ratio"]
        lines.append(
            f"| {row['figure']} | {row['ours']} | {row['peer']} | {ratio} | {row['target']} | "
            f"{harness.verdict(row['met'])} |"
        )
    for title, command, output in report.extra:
        lines += ["", f"{title}: `{command}`", "", "```", output.rstrip(), "```"]
    if report.notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in report.notes]
    return "\n".join(lines) + "\n"


def default_workdir():
    return "/work/benchdata" if os.path.isdir("/work/benchdata") else os.path.join("/tmp", "zantic-bench")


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
    bench = Bench(args, report)
    for section in SECTIONS:
        if section in args.only:
            getattr(bench, section)()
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
    shutil.rmtree(bench.out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
