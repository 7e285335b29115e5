"""Where one benchmark run works: the generated inputs (cached by the
generator's digest), the output folders of each section, and the state the
sections share (Context)."""

import hashlib
import os
import shutil
import sys
import time

import ours
import peers

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_sample  # noqa: E402  (the project's deterministic G-code generator)

TARGET_THREADS = 8  # the thread targets are stated for 8 threads


def default_workdir():
    return "/work/benchdata" if os.path.isdir("/work/benchdata") else os.path.join("/tmp", "zantic-bench")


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


def file_copies(source, folder, prefix, count):
    """`count` copies of the file `source` in `folder` (made only where missing
    or of another size), named <prefix><number>.gcode; their paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"{prefix}{i:04d}.gcode")
        if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(source):
            shutil.copyfile(source, path)
        paths.append(path)
    return paths


def same_bytes(a, b):
    """Whether two files hold the same bytes (compared by digest, in chunks)."""

    def digest(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while block := f.read(1 << 20):
                h.update(block)
        return h.digest()

    return os.path.getsize(a) == os.path.getsize(b) and digest(a) == digest(b)


class Context:
    """What every section of one run shares: the arguments, the report, the
    installed pieces (ours) and peers, the generated text and the folders the
    sections write into; the big-file sections leave their timings here for
    the sections that compare against them."""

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
