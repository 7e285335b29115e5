"""Conversions from one path to another in one native call (zantic.convert's
by-path run): the names it declines still convert through the package's own
path code, a failure leaves neither a descriptor nor a temporary file, many
threads convert many files side by side with each failure its own, and the
commit it hands back where the file system lacks a no-replace rename."""

import os
import threading

import pytest
import support
import zantic
from zantic import _paths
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
