"""Faults of the file system while a conversion runs: the output's folder
disappears, the input is cut short while it is read, the output is a pipe
(with and without a reader, in both directions) or a full device reached through a file object.
Each gives a clear error naming the file (or, for a pipe that can take the
text, the same bytes a file gets); the input is never harmed and no file is
left under the output name.

The faults are caused from the progress callback, which the conversion calls
on its own thread before the first byte is written and then as it reads."""

import errno
import os
import shutil
import subprocess
import tempfile
import threading

import pytest
import support
import zantic

DIRECTIONS = [True, False]
DIRECTION_IDS = ["to_binary", "to_ascii"]


@pytest.fixture
def source(request, tmp_path):
    """An input of about 1.5 MB, so that the conversion reports progress in
    the middle of it; (path, its bytes, whether it converts to binary)."""
    binary = request.param
    path = tmp_path / "in" / ("print.gcode" if binary else "print.bgcode")
    path.parent.mkdir()
    text = support.gcode_text(layers=60, moves_per_layer=900).encode("ascii")
    # Stored as it is, the binary file is as long as the text and reports
    # progress as often.
    plain = zantic.Config(slicer_metadata_compression="none", gcode_compression="none", gcode_encoding="none")
    path.write_bytes(text if binary else zantic.to_binary_bytes(text, plain))
    return path, path.read_bytes(), binary


def converter(binary):
    return zantic.to_binary if binary else zantic.to_ascii


@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
def test_an_output_folder_that_disappears_is_file_not_found(tmp_path, source):
    path, content, binary = source
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "result"

    def remove_folder(done, total):
        shutil.rmtree(folder, ignore_errors=True)
        return True

    with pytest.raises(FileNotFoundError) as caught:
        converter(binary)(path, target, progress=remove_folder, threads=1)
    assert str(folder) in str(caught.value.filename)
    assert not folder.exists()
    assert path.read_bytes() == content


@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
@pytest.mark.parametrize("keep", [0.0, 0.5], ids=["emptied", "halved"])
def test_an_input_cut_short_while_it_is_read_fails_and_leaves_no_output(tmp_path, source, keep):
    path, content, binary = source
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "result"
    cut = []

    def truncate_input(done, total):
        # Cut after the conversion has read some of the input.
        if done > 0 and not cut:
            cut.append(done)
            os.truncate(path, int(len(content) * keep))
        return True

    with pytest.raises((zantic.ZanticError, OSError)) as caught:
        converter(binary)(path, target, progress=truncate_input, threads=1)
    assert cut, "no progress was reported in the middle of the input"
    assert str(path) in str(caught.value)
    assert support.listing(folder) == []


# The conversion to binary reads its input twice; a file cut while the second
# pass runs would lose the G-code after the cut without any error.
@pytest.mark.parametrize("source", [True], ids=["to_binary"], indirect=True)
def test_an_input_cut_in_the_second_pass_of_the_binary_conversion_fails(tmp_path, source):
    path, content, binary = source
    folder = tmp_path / "out"
    folder.mkdir()
    cut = []

    def truncate_in_second_pass(done, total):
        if done > len(content) // 2 and not cut:  # progress counts the input once over both passes
            cut.append(done)
            os.truncate(path, len(content) // 2)
        return True

    with pytest.raises((zantic.ZanticError, OSError)) as caught:
        converter(binary)(path, folder / "result", progress=truncate_in_second_pass, threads=1)
    assert cut, "no progress was reported in the second pass"
    assert str(path) in str(caught.value)
    assert support.listing(folder) == []


def read_all(fd, sink):
    with os.fdopen(fd, "rb") as pipe:
        sink.append(pipe.read())


# The binary writer seeks back to finish what it wrote: to a pipe, the
# conversion to binary goes through a spool.
@pytest.mark.skipif(not os.path.isdir("/dev/fd"), reason="needs /dev/fd")
@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
def test_an_output_pipe_gets_the_bytes_a_file_gets(tmp_path, source):
    path, content, binary = source
    expected = tmp_path / "expected"
    converter(binary)(path, expected)
    read_end, write_end = os.pipe()
    received = []
    reader = threading.Thread(target=read_all, args=(read_end, received))
    reader.start()
    try:
        assert converter(binary)(path, f"/dev/fd/{write_end}") == 0
    finally:
        os.close(write_end)
        reader.join(timeout=60)
    assert received == [expected.read_bytes()]
    assert path.read_bytes() == content


@pytest.mark.skipif(not os.path.isdir("/dev/fd"), reason="needs /dev/fd")
@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
def test_an_output_pipe_without_reader_is_a_broken_pipe(source):
    path, content, binary = source
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        with pytest.raises(OSError) as caught:
            converter(binary)(path, f"/dev/fd/{write_end}")
    finally:
        os.close(write_end)
    assert caught.value.errno == errno.EPIPE
    assert caught.value.filename == f"/dev/fd/{write_end}"
    assert path.read_bytes() == content


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
def test_a_full_device_as_a_file_object_is_enospc(source):
    path, content, binary = source
    with open("/dev/full", "wb") as device, pytest.raises(OSError) as caught:
        converter(binary)(path, device)
    assert caught.value.errno == errno.ENOSPC
    assert path.read_bytes() == content


@pytest.fixture
def full_folder():
    """A folder on a tmpfs of 64 KiB (mounted for the test, so it needs root);
    skipped where no file system can be mounted."""
    mount, umount = shutil.which("mount"), shutil.which("umount")
    if os.name != "posix" or os.geteuid() != 0 or mount is None or umount is None:
        pytest.skip("mounting a small tmpfs needs root")
    folder = tempfile.mkdtemp(prefix="zantic-full-")
    mounted = subprocess.run([mount, "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder], capture_output=True)
    if mounted.returncode != 0:
        os.rmdir(folder)
        pytest.skip("no tmpfs can be mounted here")
    try:
        yield folder
    finally:
        subprocess.run([umount, folder], check=True)
        os.rmdir(folder)


@pytest.mark.parametrize("source", DIRECTIONS, ids=DIRECTION_IDS, indirect=True)
@pytest.mark.parametrize("threads", [1, 2, 8])
def test_a_full_file_system_is_enospc_with_any_threads(full_folder, source, threads):
    # The writes that fail may run on a writer thread of the conversion's own.
    path, content, binary = source
    target = os.path.join(full_folder, "result")
    with pytest.raises(OSError) as caught:
        converter(binary)(path, target, threads=threads)
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == target
    assert os.listdir(full_folder) == []
    assert path.read_bytes() == content
