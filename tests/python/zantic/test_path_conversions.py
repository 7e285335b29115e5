"""Conversions from one path to another in one native call (zantic.convert's
by-path run) and batches of them on native threads (convert_paths, which the
command line's conversions use): the names it declines still convert through
the package's own path code, a failure leaves neither a descriptor nor a
temporary file, many threads convert many files side by side with each
failure its own and in order, a batch stops on an exception or Ctrl-C with
nothing half-written, and the commit it hands back where the file system
lacks a no-replace rename."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import support
import zantic
from zantic import _paths, convert
from zantic.cli.app import main
from zantic.errors import CancelledError, FormatError

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc/self/fd")


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "spelling",
    ["o.bgcode", "./o.bgcode", "sub/../o.bgcode", "sub//../o.bgcode", "out/./o.bgcode", "out//o.bgcode"],
)
def test_every_spelling_of_a_target_gets_the_same_file(tmp_path, ascii_path, binary_path, monkeypatch, spelling):
    # Plain names take the native run; the others are handed to the package's path code.
    (tmp_path / "sub").mkdir()
    (tmp_path / "out").mkdir()
    monkeypatch.chdir(tmp_path)
    size = zantic.to_binary(ascii_path, spelling)
    assert size == os.path.getsize(spelling) == binary_path.stat().st_size
    with open(spelling, "rb") as made:
        assert made.read() == binary_path.read_bytes()


def failing_cases(tmp_path, ascii_path, binary_path):
    """(call, expected exception, the folder that must hold no temporary file)."""
    bare = tmp_path / "bare.gcode"
    bare.write_text("G28\nG1 X10 Y10\n")
    corrupt = tmp_path / "corrupt.bgcode"
    content = bytearray(binary_path.read_bytes())
    content[-3] ^= 0xFF
    corrupt.write_bytes(bytes(content))
    taken = tmp_path / "taken.bgcode"
    taken.write_bytes(b"taken")
    out = tmp_path / "out"
    out.mkdir()

    def raising(done, total):
        raise ZeroDivisionError

    return [
        (lambda: zantic.to_binary(bare, out / "a.bgcode"), FormatError),
        (lambda: zantic.to_ascii(corrupt, out / "a.gcode"), FormatError),
        (lambda: zantic.to_binary(ascii_path, tmp_path / "missing" / "a.bgcode"), FileNotFoundError),
        (lambda: zantic.to_binary(ascii_path, taken, overwrite=False), FileExistsError),
        (lambda: zantic.to_binary(ascii_path, out / "a.bgcode", progress=lambda d, t: False), CancelledError),
        (lambda: zantic.to_binary(ascii_path, out / "a.bgcode", progress=raising), ZeroDivisionError),
        (lambda: zantic.to_binary(binary_path, out / "a.bgcode"), zantic.AlreadyBinaryError),
    ]


def test_a_failing_path_conversion_leaves_no_descriptor_and_no_file(tmp_path, ascii_path, binary_path):
    cases = failing_cases(tmp_path, ascii_path, binary_path)
    before = open_descriptors()
    for call, expected in cases:
        with pytest.raises(expected):
            call()
    assert open_descriptors() == before
    assert support.listing(tmp_path / "out") == []
    assert (tmp_path / "taken.bgcode").read_bytes() == b"taken"


def test_a_format_failure_names_the_fault_from_the_input(tmp_path, binary_path):
    corrupt = tmp_path / "corrupt.bgcode"
    content = bytearray(binary_path.read_bytes())
    content[-3] ^= 0xFF
    corrupt.write_bytes(bytes(content))
    with pytest.raises(FormatError) as by_path:
        zantic.to_ascii(corrupt, tmp_path / "a.gcode")
    with pytest.raises(FormatError) as by_stream, open(corrupt, "rb") as stream:
        zantic.to_ascii(stream, tmp_path / "b.gcode")
    assert (by_path.value.block_index, by_path.value.offset) == (by_stream.value.block_index, by_stream.value.offset)
    assert by_path.value.block_index is not None and by_path.value.filename == str(corrupt)


def test_threads_convert_many_files_each_failure_its_own(tmp_path, ascii_path, binary_path):
    sources = []
    for index in range(48):
        source = tmp_path / f"{index:02d}.gcode"
        # Every fifth file is refused by the standard conversion.
        source.write_bytes(b"G28\nG1 X1\n" if index % 5 == 0 else ascii_path.read_bytes())
        sources.append(source)
    out = tmp_path / "out"
    out.mkdir()
    results = {}

    def convert(chunk):
        for source in chunk:
            try:
                results[source.name] = zantic.to_binary(source, out / (source.stem + ".bgcode"), threads=1)
            except FormatError as error:
                results[source.name] = error

    workers = [threading.Thread(target=convert, args=(sources[i::6],)) for i in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    expected = binary_path.read_bytes()
    for index, source in enumerate(sources):
        target = out / (source.stem + ".bgcode")
        if index % 5 == 0:
            assert isinstance(results[source.name], FormatError) and results[source.name].filename == str(source)
            assert not target.exists()
        else:
            assert results[source.name] == len(expected) and target.read_bytes() == expected
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]


@pytest.mark.parametrize("taken", [False, True], ids=["free", "taken"])
def test_a_commit_handed_back_renames_without_replacing(tmp_path, taken):
    folder = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    (tmp_path / ".o.bgcode.0123abcd.tmp").write_bytes(b"new")
    target = str(tmp_path / "o.bgcode")
    if taken:
        (tmp_path / "o.bgcode").write_bytes(b"old")
        with pytest.raises(FileExistsError) as caught:
            _paths.rename_left(folder, ".o.bgcode.0123abcd.tmp", target)
        assert caught.value.filename == target
    else:
        _paths.rename_left(folder, ".o.bgcode.0123abcd.tmp", target)
    assert support.listing(tmp_path) == ["o.bgcode"]
    assert (tmp_path / "o.bgcode").read_bytes() == (b"old" if taken else b"new")
    with pytest.raises(OSError):
        os.fstat(folder)  # closed by rename_left


CLI = [sys.executable, "-m", "zantic"]


def test_a_batch_keeps_the_order_and_each_files_own_failure(tmp_path, ascii_path, binary_path, capsys):
    # Converted natively, refused, declined (a link at the output name: the
    # package's path code follows it), declined and failing (a folder at the
    # output name), natively again: one line each, in order.
    sources = []
    for name, content in [("a", None), ("b", b"G28\n"), ("c", None), ("d", None), ("e", None)]:
        path = tmp_path / f"{name}.gcode"
        path.write_bytes(ascii_path.read_bytes() if content is None else content)
        sources.append(path)
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "c.bgcode").write_bytes(b"old")
    os.symlink(tmp_path / "elsewhere" / "c.bgcode", out / "c.bgcode")
    (out / "d.bgcode").mkdir()
    code = main(["to-binary", "-f", "-j", "3", "--out-dir", str(out), *map(str, sources)])
    lines = capsys.readouterr().err.splitlines()
    assert code == 1
    assert [line.split(":")[0] for line in lines[:5]] == [str(source) for source in sources]
    assert [": ok ->" in line for line in lines[:5]] == [True, False, True, False, True]
    assert "lacks" in lines[1] and "Is a directory" in lines[3] and "2 failed" in lines[5]
    expected = binary_path.read_bytes()
    assert (out / "a.bgcode").read_bytes() == (tmp_path / "elsewhere" / "c.bgcode").read_bytes() == expected
    assert (out / "e.bgcode").read_bytes() == expected and os.path.islink(out / "c.bgcode")
    assert support.listing(out) == ["a.bgcode", "c.bgcode", "d.bgcode", "e.bgcode"]


def test_an_exception_from_the_batchs_callback_stops_it_and_leaves_nothing_under_way(tmp_path, ascii_path):
    pairs = [(str(ascii_path), str(tmp_path / f"{index:02d}.bgcode")) for index in range(40)]
    taken = []

    def each(index, ran, seconds):
        try:
            convert.path_result(ran, *pairs[index], binary=True)
        finally:
            taken.append(index)
        if index == 2:
            raise ZeroDivisionError

    before = open_descriptors()
    with pytest.raises(ZeroDivisionError):
        convert.convert_paths(pairs, each, binary=True, jobs=4, threads=1)
    assert taken == [0, 1, 2] and open_descriptors() == before
    made = [name for name in os.listdir(tmp_path) if name.endswith(".bgcode")]
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
    assert {"00.bgcode", "01.bgcode", "02.bgcode"} <= set(made) and len(made) < len(pairs)
    for name in made:
        zantic.verify(tmp_path / name)


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")
def test_ctrl_c_stops_a_batch_at_once_with_nothing_half_written(tmp_path):
    lines = support.gcode_text(layers=20, moves_per_layer=900)
    sources = []
    for index in range(4):
        path = tmp_path / f"{index}.gcode"
        path.write_text(lines * 40)  # about 20 MB each: a second or more to convert on one thread
        sources.append(path)
    out = tmp_path / "out"
    out.mkdir()
    child = subprocess.Popen(
        [*CLI, "to-binary", "-q", "-j", "4", "--threads", "1", "--out-dir", str(out), *map(str, sources)],
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    deadline = time.monotonic() + 60
    while not [name for name in os.listdir(out) if name.endswith(".tmp")]:
        assert child.poll() is None and time.monotonic() < deadline, "no file was caught under way"
        time.sleep(0.002)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 128 + signal.SIGINT, err
    assert b"interrupted" in err and b"Traceback" not in err
    # Every file was under way: the signal stopped them all, not the end of the first.
    assert os.listdir(out) == []


def test_an_output_far_larger_than_foreseen_is_made_between_the_files(tmp_path):
    # Deflate packs a run of one line a thousandfold: the ASCII form outgrows
    # the room a small input's conversion in memory foresees for it.
    text = support.gcode_text(layers=1, moves_per_layer=5) + "G1 X10 Y10\n" * 300_000
    source = tmp_path / "long.gcode"
    source.write_text(text)
    packed = tmp_path / "long.bgcode"
    zantic.to_binary(source, packed, zantic.Config(gcode_compression="deflate"), any_producer=True)
    assert packed.stat().st_size * 8 + (64 << 10) < len(text)
    size = zantic.to_ascii(packed, tmp_path / "back.gcode")
    assert size == len(zantic.to_ascii_bytes(packed.read_bytes())) > len(text)
    assert (tmp_path / "back.gcode").read_bytes() == zantic.to_ascii_bytes(packed.read_bytes())


# A batch whose stopping signal came but was not taken yet: here held back
# from the start (the calling thread would take it only after the workers'
# files were done), it must keep every file from its name all the same.
SIGNAL_NOT_TAKEN = r"""
import os, signal, sys
from zantic import convert
source, folder = sys.argv[1], sys.argv[2]
pairs = [(source, os.path.join(folder, f"{index}.bgcode")) for index in range(8)]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})
os.kill(os.getpid(), signal.SIGHUP)  # to the process: pending for every thread that holds it back
try:
    convert.convert_paths(pairs, lambda index, ran, seconds: None, binary=True, jobs=4, threads=1)
except KeyboardInterrupt:
    print("stopped")
"""


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")
def test_a_stopping_signal_not_yet_taken_keeps_every_file_of_a_batch_from_its_name(tmp_path, ascii_path):
    out = tmp_path / "out"
    out.mkdir()
    child = subprocess.run(
        [sys.executable, "-c", SIGNAL_NOT_TAKEN, str(ascii_path), str(out)], capture_output=True, text=True, timeout=60
    )
    assert (child.returncode, child.stdout) == (0, "stopped\n"), child.stderr
    assert os.listdir(out) == []


# A batch that can start no thread (the user's process limit is reached)
# converts its files in the calling thread, which blocks the stopping signals
# while it does; here a thread that is not the main one, which must get its
# own mask back afterwards. In a forked child as uid 65534: root is not held
# by RLIMIT_NPROC.
def batch_without_threads(source, folder):
    pairs = [(source, os.path.join(folder, f"{index}.bgcode")) for index in range(3)]
    seen = {}

    def batch():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
        convert.convert_paths(pairs, lambda index, ran, seconds: None, binary=True, jobs=4, threads=1)
        seen["mask"] = signal.pthread_sigmask(signal.SIG_BLOCK, [])

    thread = threading.Thread(target=batch)
    thread.start()
    thread.join()
    held = seen["mask"] & {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    return f"{sorted(int(s) for s in held)} {sorted(os.listdir(folder))}"


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="needs root to act as a user a process limit holds")
def test_a_batch_without_threads_gives_the_calling_thread_its_signal_mask_back(ascii_path):
    folder = tempfile.mkdtemp(prefix="zantic-nothreads-", dir="/tmp")
    try:
        os.chmod(folder, 0o777)
        source = os.path.join(folder, "in.gcode")
        shutil.copyfile(ascii_path, source)
        os.chmod(source, 0o644)
        out = os.path.join(folder, "out")
        os.mkdir(out, 0o777)
        os.chmod(out, 0o777)
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(reading)
                os.setgroups([])
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)
                os.write(writing, batch_without_threads(source, out).encode())
                os._exit(0)
            except BaseException:
                import traceback

                traceback.print_exc()
                os._exit(1)
        os.close(writing)
        with os.fdopen(reading) as told:
            said = told.read()
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        assert said == "[] ['0.bgcode', '1.bgcode', '2.bgcode']"
    finally:
        shutil.rmtree(folder, ignore_errors=True)
