"""Every failure of the API is an exception that says what is wrong, raised
before any output exists where that can be known, and leaves no file under
the output name (nor a temporary file beside it)."""

import errno
import os
import subprocess
import sys

import pytest
import support
import zantic


def flip(path, offset):
    content = bytearray(path.read_bytes())
    content[offset] ^= 0x20
    path.write_bytes(bytes(content))


def last_gcode_block(path):
    with zantic.open(path) as f:
        return f.gcode_blocks[-1]


@pytest.fixture
def folder(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    return out


def expect_nothing_written(folder, before):
    assert support.listing(folder) == before


@pytest.mark.parametrize("binary", [True, False], ids=["to_binary", "to_ascii"])
def test_file_system_problems_name_the_path(tmp_path, folder, ascii_path, binary_path, binary):
    convert = zantic.to_binary if binary else zantic.to_ascii
    source = ascii_path if binary else binary_path
    cases = [
        (tmp_path / "missing.gcode", folder / "x", FileNotFoundError, tmp_path / "missing.gcode"),
        (tmp_path, folder / "x", IsADirectoryError, tmp_path),
        (source, tmp_path / "no-such-folder" / "x", FileNotFoundError, tmp_path / "no-such-folder"),
        (source, folder, IsADirectoryError, folder),
    ]
    for source_path, target, kind, named in cases:
        before = support.listing(folder)
        with pytest.raises(kind) as caught:
            convert(source_path, target)
        assert caught.value.filename == str(named)
        expect_nothing_written(folder, before)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("binary", [True, False], ids=["to_binary", "to_ascii"])
def test_a_full_device_is_enospc(ascii_path, binary_path, binary):
    convert = zantic.to_binary if binary else zantic.to_ascii
    with pytest.raises(OSError) as caught:
        convert(ascii_path if binary else binary_path, "/dev/full")
    assert caught.value.errno == errno.ENOSPC
    assert caught.value.filename == "/dev/full"
    assert not os.path.isfile("/dev/full")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_device_fails_the_writer():
    with (
        pytest.raises(OSError) as caught,
        zantic.Writer(
            "/dev/full",
            printer_metadata={"printer_model": "QK1"},
            print_metadata={"total toolchanges": "0"},
            slicer_metadata={"layer_height": "0.2"},
        ) as out,
    ):
        out.write("G28\n")
    assert caught.value.errno == errno.ENOSPC


def test_wrong_kinds_of_input_are_said_plainly(tmp_path, folder, ascii_path, binary_path):
    empty = tmp_path / "empty.gcode"
    empty.write_bytes(b"")
    cases = [
        (zantic.to_ascii, ascii_path, zantic.NotBinaryError, "text file"),
        (zantic.to_binary, binary_path, zantic.AlreadyBinaryError, "already is a binary"),
        (zantic.to_binary, empty, zantic.EmptyFileError, "empty"),
        (zantic.to_ascii, empty, zantic.EmptyFileError, "empty"),
    ]
    for convert, source, kind, words in cases:
        with pytest.raises(kind) as caught:
            convert(source, folder / "out")
        assert words in str(caught.value)
        assert caught.value.filename == str(source)
        expect_nothing_written(folder, [])
    for reader in (zantic.open, zantic.verify):
        with pytest.raises(zantic.NotBinaryError):
            reader(ascii_path)
        with pytest.raises(zantic.EmptyFileError):
            reader(empty)


def test_gcode_without_producer_line_is_refused(tmp_path, folder):
    source = tmp_path / "plain.gcode"
    source.write_text("G28\nG1 X1\n")
    with pytest.raises(zantic.FormatError) as caught:
        zantic.to_binary(source, folder / "out.bgcode")
    assert caught.value.result == zantic.EResult.InvalidAsciiGCodeFile
    expect_nothing_written(folder, [])


def test_a_truncated_file_names_the_cut_block(folder, binary_path):
    block = last_gcode_block(binary_path)
    content = binary_path.read_bytes()
    binary_path.write_bytes(content[: block.offset + block.size // 2])
    for call in (lambda: zantic.to_ascii(binary_path, folder / "out.gcode"), lambda: zantic.verify(binary_path)):
        with pytest.raises(zantic.FormatError) as caught:
            call()
        assert (caught.value.block_index, caught.value.offset) == (block.index, block.offset)
        assert "truncated" in str(caught.value)
    expect_nothing_written(folder, [])


def test_a_flipped_byte_names_its_block(folder, binary_path):
    block = last_gcode_block(binary_path)
    flip(binary_path, block.data_offset + block.stored_size // 2)
    with pytest.raises(zantic.FormatError) as caught:
        zantic.to_ascii(binary_path, folder / "out.gcode")
    assert caught.value.result == zantic.EResult.InvalidChecksum
    assert (caught.value.block_index, caught.value.offset) == (block.index, block.offset)
    expect_nothing_written(folder, [])


@pytest.mark.parametrize("binary", [True, False], ids=["to_binary", "to_ascii"])
def test_the_input_is_never_the_output(tmp_path, ascii_path, binary_path, binary):
    source = ascii_path if binary else binary_path
    content = source.read_bytes()
    link = tmp_path / "link"
    os.link(source, link)
    for target in (source, link):
        with pytest.raises(zantic.SameFileError) as caught:
            (zantic.to_binary if binary else zantic.to_ascii)(source, target)
        assert caught.value.filename == str(target)
        assert source.read_bytes() == content


UNWRITABLE = """
import sys, zantic
try:
    zantic.to_binary(sys.argv[1], sys.argv[2])
except PermissionError as error:
    print("PermissionError", error.filename)
"""


def test_an_unwritable_folder_is_permission_error(tmp_path, ascii_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    target = locked / "print.bgcode"
    argv = support.unprivileged([sys.executable, "-c", UNWRITABLE, str(ascii_path), str(target)])
    if argv is None:
        pytest.skip("cannot drop the privilege that overrides file permissions")
    os.chmod(locked, 0o555)
    try:
        child = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(locked, 0o755)
    assert child.stdout.split() == ["PermissionError", str(target)], child.stderr
    assert support.listing(locked) == []


def test_text_mode_file_objects_are_refused_plainly(tmp_path, ascii_path, binary_path):
    import io

    calls = [
        lambda: zantic.to_binary(io.StringIO(ascii_path.read_text()), io.BytesIO()),
        lambda: zantic.to_ascii(io.BytesIO(binary_path.read_bytes()), io.StringIO()),
        lambda: zantic.open(io.StringIO("GCDE")),
        lambda: zantic.Writer(io.StringIO()),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="binary mode"):
            call()
    assert support.listing(tmp_path) == ["print.bgcode", "print.gcode"]
