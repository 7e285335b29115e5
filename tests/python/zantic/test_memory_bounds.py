"""Small hostile files read and converted under a 256 MB address-space limit.

Four shapes, each a file of at most a few tens of MB that claims or expands
to far more than the limit: a G-code block declaring 4 GiB, one honest
deflate block of 500 MB in under 1 MB, a MeatPack stream whose deflated
payload of 100 KB decodes to 400 MB of text, and 10**6 tiny blocks. Every reading or
converting command runs on each in a child process whose address space is
capped with RLIMIT_AS, with 1 and 8 threads where it takes threads. Each must
end with its result or a clean error: no abort, no signal, no traceback, and
no MemoryError (the bound is the point). The files are made in a few seconds
once per session: a deflate stream of many copies of one chunk is written
by compressing the chunk once behind a full flush, which leaves deflate no
history, so every later copy compresses to the same bytes.
"""

import json
import os
import resource
import struct
import subprocess
import sys
import zlib

import pytest
import support

ADDRESS_SPACE_LIMIT = 256 << 20
MIB = 1 << 20

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="RLIMIT_AS is enforced on Linux")


def zlib_of_copies(head: bytes, chunk: bytes, count: int) -> bytes:
    """An honest zlib stream of `head` followed by `count` copies of `chunk`."""
    compressor = zlib.compressobj(9)
    first = compressor.compress(head + chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
    copy = compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH) == copy
    adler = zlib.adler32(head + chunk)
    for _ in range(count - 1):
        adler = zlib.adler32(chunk, adler)
    # After a full flush, the end of the stream is an empty final fixed block.
    stream = first + copy * (count - 1) + b"\x03\x00" + struct.pack(">I", adler)
    if count <= 3:
        assert zlib.decompress(stream) == head + chunk * count
    return stream


def gcode_block(payload: bytes, expanded: int, *, encoding: int = 0, compression: int = 1) -> bytes:
    return support.block(
        support.GCODE, struct.pack("<H", encoding), payload, compression=compression, uncompressed_size=expanded
    )


def hostile_file(path, gcode_blocks) -> str:
    blocks = support.standard_blocks(gcode=())
    path.write_bytes(support.BinaryLayout(blocks + list(gcode_blocks)).content)
    return str(path)


def declared_4gib(path) -> str:
    text = support.gcode_text().encode()
    return hostile_file(path, [gcode_block(zlib.compress(text), 0xFFFFFFFF)])


def deflate_500mb(path) -> str:
    chunk = b"G1 X1 Y1\n" * (MIB // 9)
    count = 500 * MIB // len(chunk)
    return hostile_file(path, [gcode_block(zlib_of_copies(b"", chunk, count), len(chunk) * count)])


def meatpack_bomb(path) -> str:
    # Packing on, then "G1", then pairs of X, each with its space restored:
    # every payload byte decodes to " X X", one line of four times the payload.
    head = b"\xff\xff\xfb\x1d"
    chunk = b"\xee" * MIB
    count = 96
    return hostile_file(path, [gcode_block(zlib_of_copies(head, chunk, count), len(head) + MIB * count, encoding=1)])


def tiny_blocks(path, count) -> str:
    """A file of `count` G-code blocks of 3 bytes each after the standard front blocks."""
    tiny = support.block(support.GCODE, struct.pack("<H", 0), b"G1\n")
    blocks = support.standard_blocks(gcode=())
    with open(path, "wb") as out:
        out.write(support.BinaryLayout(blocks).content)
        out.write(tiny * count)
    return str(path)


def million_blocks(path) -> str:
    return tiny_blocks(path, 10**6)


def ordinary(path) -> str:
    return hostile_file(path, [support.gcode_block(support.gcode_text())])


SHAPES = {
    "declared-4gib": declared_4gib,
    "deflate-500mb": deflate_500mb,
    "meatpack-bomb": meatpack_bomb,
    "million-blocks": million_blocks,
}


@pytest.fixture(scope="session")
def hostile(tmp_path_factory):
    """Each shape's file, made once per session."""
    folder = tmp_path_factory.mktemp("hostile")
    files = {name: make(folder / f"{name}.bgcode") for name, make in SHAPES.items()}
    files["ordinary"] = ordinary(folder / "ordinary.bgcode")
    assert os.path.getsize(files["deflate-500mb"]) < MIB
    assert os.path.getsize(files["meatpack-bomb"]) < 200 << 10
    return files


# The child: runs one command on one file and prints how it ended, with its
# peak resident size. A traceback, an abort or a signal shows as itself.
CHILD = r"""
import io, json, resource, sys
command, path, out, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
import zantic
import _zantic

def convert_low_level():
    source = _zantic.open(path, "rb")
    target = _zantic.open(out, "wb")
    try:
        return _zantic.from_binary_to_ascii(source, target, True).name
    finally:
        _zantic.close(source)
        _zantic.close(target)

def lines():
    with zantic.open(path) as f:
        return sum(1 for _ in f.lines())

def info():
    with zantic.open(path) as f:
        return [len(f.blocks), dict(f.printer_metadata)]

class Wrapped(io.BufferedReader):
    pass  # a file object the package reads through its own read and seek

def lines_from_file_object():
    with open(path, "rb") as raw, zantic.open(Wrapped(raw.raw)) as f:
        return sum(1 for _ in f.lines())

COMMANDS = {
    "_zantic.from_binary_to_ascii": convert_low_level,
    "zantic.to_ascii": lambda: zantic.to_ascii(path, out, threads=threads),
    "zantic.verify": lambda: zantic.verify(path, threads=threads).blocks,
    "zantic.verify no payloads": lambda: zantic.verify(path, threads=threads, payloads=False).blocks,
    "lines() of a file object": lines_from_file_object,
    "zantic.open+info": info,
    "lines()": lines,
}
try:
    result = {"ended": "ok", "value": repr(COMMANDS[command]())}
except zantic.FormatError as error:
    result = {"ended": "refused", "value": type(error).__name__}
except MemoryError as error:
    result = {"ended": "out of memory", "value": str(error)}
result["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(result))
"""

# The CLI commands, as argv after `python -m zantic`.
CLI = {
    "cli to-ascii": lambda path, out, threads: ["to-ascii", "-f", "--threads", str(threads), path, "-o", out],
    "cli verify": lambda path, out, threads: ["verify", path],
    "cli info": lambda path, out, threads: ["info", path],
}


def run_limited(argv, limit=ADDRESS_SPACE_LIMIT, *, base=None, **environment):
    """Runs `argv` with its address space capped at `limit` bytes, in the
    environment `base` (ours by default) with `environment` added."""

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ if base is None else base, **environment)
    return subprocess.run(argv, capture_output=True, text=True, preexec_fn=cap, env=env, timeout=300)


CASES = [(command, threads) for command in ("_zantic.from_binary_to_ascii",) for threads in (1,)]
CASES += [(command, threads) for command in ("zantic.to_ascii", "cli to-ascii") for threads in (1, 8)]
CASES += [(command, threads) for command in ("zantic.verify", "zantic.verify no payloads") for threads in (1, 8)]
CASES += [
    (command, 1) for command in ("zantic.open+info", "lines()", "lines() of a file object", "cli verify", "cli info")
]

# The reading commands, whose peak on each shape stays within READING_BOUND of
# their peak on an ordinary small file.
READING = ["zantic.verify", "zantic.open+info", "lines()", "lines() of a file object"]
READING_BOUND = 64 * MIB


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize(("command", "threads"), CASES, ids=[f"{c}-t{t}" for c, t in CASES])
def test_hostile_file_ends_cleanly_within_the_bound(hostile, shape, command, threads):
    # The text goes to /dev/null: writing hundreds of MB would only take time.
    path, out = hostile[shape], os.devnull
    if command in CLI:
        done = run_limited([sys.executable, "-m", "zantic", *CLI[command](path, out, threads)])
        assert done.returncode in (0, 1), done.stderr
        assert "Traceback" not in done.stderr, done.stderr
        assert "out of memory" not in done.stderr, done.stderr
    else:
        done = run_limited([sys.executable, "-c", CHILD, command, path, out, str(threads)])
        assert done.returncode == 0, done.stderr
        ended = json.loads(done.stdout)
        assert ended["ended"] in ("ok", "refused"), ended


def peak_bytes(command, path, threads):
    done = run_limited([sys.executable, "-c", CHILD, command, path, os.devnull, str(threads)])
    assert done.returncode == 0, done.stderr
    ended = json.loads(done.stdout)
    assert ended["ended"] in ("ok", "refused"), ended
    return ended["peak_kb"] * 1024


@pytest.mark.parametrize("command", READING)
def test_reading_peaks_within_64_mb_of_an_ordinary_file(hostile, command):
    threads = 8 if command == "zantic.verify" else 1
    ordinary = peak_bytes(command, hostile["ordinary"], threads)
    for shape in sorted(SHAPES):
        peak = peak_bytes(command, hostile[shape], threads)
        assert peak - ordinary <= READING_BOUND, f"{shape}: {(peak - ordinary) / MIB:.1f} MB above an ordinary file"


# info lists the blocks as it prints them (with -v and --json every block):
# its peak grows by the block table the reader keeps (24 bytes a block), not
# by the listing (held whole, it took 400 to 500 bytes a block). Each form
# of info runs in a child that prints to /dev/null and reports its peak.
LISTED_BLOCKS = 100_000
LISTING_BOUND = 12 * MIB
INFO_CHILD = r"""
import json, os, resource, sys
from zantic.cli.app import main
sys.stdout = open(os.devnull, "w")
code = main(sys.argv[1:])
sys.stdout.flush()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"code": code, "peak": peak}), file=sys.__stdout__)
"""
INFO_FORMS = [[], ["-v"], ["--json"], ["--analyse"], ["-v", "--analyse"], ["--json", "--analyse"]]


@pytest.fixture(scope="module")
def listed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("listed")
    return tiny_blocks(folder / "many.bgcode", LISTED_BLOCKS), ordinary(folder / "ordinary.bgcode")


def info_peak(options, path) -> int:
    done = run_limited([sys.executable, "-c", INFO_CHILD, "info", *options, path])
    assert done.returncode == 0, done.stderr
    ended = json.loads(done.stdout)
    assert ended["code"] == 0, done.stderr
    return ended["peak"]


@pytest.mark.parametrize("options", INFO_FORMS, ids=[" ".join(form) or "plain" for form in INFO_FORMS])
def test_info_of_many_blocks_peaks_within_the_block_table(listed, options):
    many, small = listed
    above = info_peak(options, many) - info_peak(options, small)
    assert above <= LISTING_BOUND, f"{above / MIB:.1f} MB above an ordinary file for {LISTED_BLOCKS} blocks"


# Conversions under memory pressure: each ends cleanly for its own file, with
# its temporary output removed, whether it converts or runs out of memory.


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """Generated slicer G-code: one file of about 30 MB and 8 of about 6 MB."""
    folder = tmp_path_factory.mktemp("generated")

    def write(name, size):
        path = folder / name
        with open(path, "w", encoding="ascii", newline="\n") as out:
            support.make_sample.write_gcode(out, target_size=size)
        return str(path)

    return write("large.gcode", 30 * MIB), [write(f"job{i}.gcode", 6 * MIB) for i in range(8)]


def temporary_files(folder) -> list[str]:
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def test_conversion_with_threads_in_little_memory_ends_cleanly(generated, tmp_path):
    # 8 threads under 128 MB: converts, or says "out of memory" in one line.
    large, _ = generated
    out = tmp_path / "large.bgcode"
    argv = [sys.executable, "-m", "zantic", "to-binary", "--threads", "8", large, "-o", str(out)]
    done = run_limited(argv, 128 << 20)
    assert done.returncode in (0, 1), done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    if done.returncode == 1:
        assert "out of memory" in done.stderr, done.stderr
    assert temporary_files(tmp_path) == []


# glibc gives each thread a malloc arena that reserves 64 MiB of address
# space; under RLIMIT_AS a small allocation then fails while memory is left,
# and when that allocation is a thread's thread-local data (the extension's
# or the C++ runtime's, made on the thread's first use) the C library ends the
# process, which no program can catch. The package bounds the arenas under a
# finite limit and has its threads make that data when they start; the cases
# below that start many threads at the edge of the limit run both with the
# C library's own arenas and with one (MALLOC_ARENA_MAX=1). The abort they
# guard against was random (about one run in two), so each case runs
# RUNS_AT_THE_EDGE times.
ONE_ARENA = {"MALLOC_ARENA_MAX": "1"}
ARENAS = {"glibc's arenas": {}, "one arena": ONE_ARENA}
RUNS_AT_THE_EDGE = 5


def without_arena_setting():
    return {name: value for name, value in os.environ.items() if name != "MALLOC_ARENA_MAX"}


def ended_cleanly(done, folder, expected):
    """Asserts that a batch of `expected` files ended with each converted or
    failing with one "out of memory" line, and left no temporary file."""
    assert done.returncode in (0, 1), (done.returncode, done.stderr)
    assert "Traceback" not in done.stderr, done.stderr
    failed = [line for line in done.stderr.splitlines() if "out of memory" in line]
    converted = [name for name in os.listdir(folder) if name.endswith(".bgcode")]
    assert len(failed) + len(converted) == expected, done.stderr
    assert temporary_files(folder) == []


@pytest.mark.parametrize("limit_mb", [256, 512])
@pytest.mark.parametrize("arenas", sorted(ARENAS))
def test_batch_in_little_memory_goes_on_past_each_failure(generated, tmp_path, arenas, limit_mb):
    # 8 jobs of 8 threads: each file converts or fails with one "out of
    # memory" line, and the batch goes on.
    _, jobs = generated
    for run in range(RUNS_AT_THE_EDGE):
        folder = tmp_path / str(run)
        folder.mkdir()
        argv = [sys.executable, "-m", "zantic", "to-binary", "-j", "8", "--threads", "8", "--out-dir", str(folder)]
        done = run_limited(argv + jobs, limit_mb << 20, base=without_arena_setting(), **ARENAS[arenas])
        ended_cleanly(done, folder, len(jobs))


# Eight Python threads, each converting one file with 8 threads of its own.
# The threads only record how their file ended; the main thread writes every
# file's line in one write at the end: lines printed by threads that end
# together interleave (print writes its arguments one by one), which spoiled
# the count of "out of memory" lines now and then. Under the cap CPython
# itself may lose a thread: a MemoryError in its start, before the thread
# tells Thread.start() it runs, leaves start() or join() waiting forever. So
# the wait is bounded (an alarm, and joins with a deadline), a file whose
# thread never began its work is "out of memory (thread could not start)"
# (its thread's "Exception ignored" report is taken for that line), and one
# still converting at the deadline is named as such (which fails the count).
# The child leaves with os._exit after flushing: a lost thread would also
# hang the interpreter's own wait for its threads at exit.
THREADS_OF_THE_API = r"""
import os, signal, sys, threading, time, zantic
folder, jobs = sys.argv[1], sys.argv[2:]
WAIT = int(os.environ.get("CHILD_WAIT", "30"))  # seconds; a conversion here takes about one

# The API loads its modules on first use: here, so that the threads convert
# (their first use at once, under the cap, is not what this case is about).
convert = zantic.to_binary

# Made before any thread starts; a thread replaces its file's entry, which allocates nothing.
NOT_STARTED, WORKING, CONVERTED, FAILED = "not started", "working", "converted", "failed"
ended = dict.fromkeys(jobs, NOT_STARTED)

def one(source):
    ended[source] = WORKING
    try:
        target = os.path.join(folder, os.path.basename(source).replace(".gcode", ".bgcode"))
        convert(source, target, threads=8)
        ended[source] = CONVERTED
    except MemoryError as error:
        ended[source] = error
    except BaseException:
        ended[source] = FAILED
        raise  # its traceback fails the test

def line(source, state):
    if state is NOT_STARTED:
        return f"{source} out of memory (thread could not start)\n"
    if state is WORKING:
        return f"{source} still converting after {WAIT} s\n"
    if state is FAILED:
        return f"{source} failed\n"
    return f"{source} out of memory: {state}\n"

def lost_in_its_start(report):
    # CPython's report of a thread that failed before running its target: the
    # outermost frame of the traceback is that thread's Thread._bootstrap (or,
    # when even that frame could not be made, the message names the method).
    frame = report.exc_traceback.tb_frame if report.exc_traceback else None
    if frame is not None:
        if frame.f_code is not threading.Thread._bootstrap.__code__:
            return False
        return ended.get(getattr(frame.f_locals.get("self"), "source", None)) is NOT_STARTED
    message = report.err_msg or ""
    return message.startswith("Exception ignored in thread started by <bound method Thread._bootstrap") and (
        NOT_STARTED in ended.values()
    )

def unraisable(report):
    if not lost_in_its_start(report):
        sys.__unraisablehook__(report)

def finish(*_):
    sys.stderr.write("".join(line(s, state) for s, state in ended.items() if state is not CONVERTED))
    sys.stderr.flush()
    os._exit(0)

sys.unraisablehook = unraisable
signal.signal(signal.SIGALRM, finish)
signal.alarm(WAIT + 5)
deadline = time.monotonic() + WAIT
threads = []
for source in jobs:
    thread = threading.Thread(target=one, args=(source,))
    thread.source = source
    try:
        thread.start()
        threads.append(thread)
    except (RuntimeError, MemoryError):  # no thread to be had: this file stays "not started"
        pass
for thread in threads:
    thread.join(max(0.0, deadline - time.monotonic()))
while WORKING in ended.values() and time.monotonic() < deadline:
    time.sleep(0.05)  # a thread whose start() raised after it began
signal.alarm(0)
finish()
"""


@pytest.mark.parametrize("limit_mb", [256, 512])
def test_api_threads_in_little_memory_end_cleanly(generated, tmp_path, limit_mb):
    # With the C library's own arenas, 8 threads calling the API each convert
    # their file or get MemoryError, and leave no temporary file.
    _, jobs = generated
    for run in range(RUNS_AT_THE_EDGE):
        folder = tmp_path / str(run)
        folder.mkdir()
        argv = [sys.executable, "-c", THREADS_OF_THE_API, str(folder), *jobs]
        done = run_limited(argv, limit_mb << 20, base=without_arena_setting())
        ended_cleanly(done, folder, len(jobs))


# Makes the last thread fail in its start as CPython's does under the cap.
LOSE_THE_LAST_THREAD = r"""
import sys, threading
class Lost(threading.Thread):
    def _set_ident(self):
        if self.source == sys.argv[-1]:
            raise MemoryError
        super()._set_ident()
threading.Thread = Lost
"""


def test_api_threads_child_ends_when_cpython_loses_a_thread(generated, tmp_path):
    # Thread.start() of the last file never returns: the child still ends,
    # with that file's failure and the others converted.
    _, jobs = generated
    argv = [sys.executable, "-c", LOSE_THE_LAST_THREAD + THREADS_OF_THE_API, str(tmp_path), *jobs]
    done = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, CHILD_WAIT="5"), timeout=60)
    ended_cleanly(done, tmp_path, len(jobs))
    assert done.stderr == f"{jobs[-1]} out of memory (thread could not start)\n"


# Address-space caps above what the child holds once the API is imported:
# the tight ones fail in the first allocations of the conversion's threads,
# the middle ones inside a coder's state (the heatshrink match finder, zlib),
# the loose ones let it convert.
HEADROOM_MB = (4, 12, 16, 24, 32)


@pytest.mark.parametrize("compression", ["heatshrink-12-4", "deflate"])
@pytest.mark.parametrize("headroom_mb", HEADROOM_MB)
def test_out_of_memory_is_memory_error_for_that_file(generated, tmp_path, compression, headroom_mb):
    # Whatever allocation fails, the conversion with 8 threads raises
    # MemoryError naming the file (or converts where the room suffices),
    # never a coding error, and leaves no temporary output.
    large, _ = generated
    out = tmp_path / "large.bgcode"
    child = r"""
import resource, sys, zantic
convert = zantic.to_binary  # the API imports its modules when first used: before the cap
config = zantic.Config(gcode_compression=sys.argv[3])
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (int(sys.argv[4]) << 20), resource.RLIM_INFINITY))
try:
    convert(sys.argv[1], sys.argv[2], threads=8, config=config)
    print("converted")
except MemoryError as error:
    print("MemoryError:", error)
"""
    env = dict(os.environ, **ONE_ARENA)
    done = subprocess.run(
        [sys.executable, "-c", child, large, str(out), compression, str(headroom_mb)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(("converted", "MemoryError: out of memory converting")), done.stdout
    if done.stdout.startswith("MemoryError"):
        assert "large.gcode" in done.stdout
        assert not out.exists()
    assert temporary_files(tmp_path) == []
