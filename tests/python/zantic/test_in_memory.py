"""Bytes and file objects are converted in memory: no temporary file or
folder is made, the output is the same as through paths, and the default
thread count follows the CPUs this process may run on."""

import errno
import io
import os
import subprocess
import sys
import tempfile

import pytest
import support
import zantic

MAKERS = ["mkstemp", "mkdtemp", "TemporaryDirectory", "TemporaryFile", "NamedTemporaryFile", "SpooledTemporaryFile"]


@pytest.fixture
def no_temporary_files(monkeypatch):
    """Any temporary file or folder the package asks for fails the test."""

    def refuse(*args, **kwargs):
        raise AssertionError("a temporary file was made")

    for maker in MAKERS:
        monkeypatch.setattr(tempfile, maker, refuse)


@pytest.fixture
def expected(tmp_path, ascii_path):
    """The outputs of both directions made through paths."""
    binary = tmp_path / "expected.bgcode"
    back = tmp_path / "expected.gcode"
    zantic.to_binary(ascii_path, binary)
    zantic.to_ascii(binary, back)
    return ascii_path.read_bytes(), binary.read_bytes(), back.read_bytes()


CALLS = {
    "to_binary_bytes": lambda text, binary: (zantic.to_binary_bytes(text), "binary"),
    "to_ascii_bytes": lambda text, binary: (zantic.to_ascii_bytes(bytearray(binary)), "ascii"),
    "to_binary stream->stream": lambda text, binary: (converted(zantic.to_binary, io.BytesIO(text)), "binary"),
    "to_ascii stream->stream": lambda text, binary: (converted(zantic.to_ascii, support.Unseekable(binary)), "ascii"),
    "to_binary threads=8": lambda text, binary: (zantic.to_binary_bytes(memoryview(text), threads=8), "binary"),
    "to_ascii threads=8": lambda text, binary: (zantic.to_ascii_bytes(binary, threads=8), "ascii"),
}


def converted(convert, source):
    out = io.BytesIO()
    size = convert(source, out)
    assert size == len(out.getvalue())
    return out.getvalue()


@pytest.mark.parametrize("name", sorted(CALLS))
def test_bytes_and_file_objects_convert_without_temporary_files(no_temporary_files, expected, name):
    text, binary, back = expected
    output, kind = CALLS[name](text, binary)
    assert output == (binary if kind == "binary" else back)


@pytest.fixture(scope="module")
def larger(tmp_path_factory):
    """A G-code text of several reader chunks and G-code blocks, and its binary and ASCII forms through paths."""
    folder = tmp_path_factory.mktemp("larger")
    source = folder / "larger.gcode"
    source.write_text(support.gcode_text(layers=40, moves_per_layer=400), encoding="ascii", newline="\n")
    zantic.to_binary(source, folder / "larger.bgcode", threads=1)
    zantic.to_ascii(folder / "larger.bgcode", folder / "back.gcode", threads=1)
    return source.read_bytes(), (folder / "larger.bgcode").read_bytes(), (folder / "back.gcode").read_bytes()


def positioned(data):
    """A BytesIO holding `data` after other bytes, positioned at `data`."""
    stream = io.BytesIO(b"; not part of the input\n" + data)
    stream.seek(len(b"; not part of the input\n"))
    return stream


# Every form of input the in-memory conversions read in place: the native
# code gets a buffer that may start inside another object's memory.
MEMORY_INPUTS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview slice": lambda data: memoryview(b"\0" * 7 + data + b"\0")[7:-1],
}


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("kind", sorted(MEMORY_INPUTS))
def test_inputs_in_memory_give_the_path_bytes_for_any_threads(no_temporary_files, larger, kind, threads):
    text, binary, back = larger
    make = MEMORY_INPUTS[kind]
    assert zantic.to_binary_bytes(make(text), threads=threads) == binary
    assert zantic.to_ascii_bytes(make(binary), threads=threads) == back


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_bytesio_inputs_give_the_path_bytes_for_any_threads(no_temporary_files, larger, threads):
    text, binary, back = larger
    for convert, source, expected in ((zantic.to_binary, text, binary), (zantic.to_ascii, binary, back)):
        stream, out = positioned(source), io.BytesIO()
        assert convert(stream, out, threads=threads) == len(expected)
        assert out.getvalue() == expected
        stream.write(b"more")  # the stream is the caller's again: it takes writes
        assert stream.getvalue().endswith(source + b"more")


class OwnBytesIO(io.BytesIO):
    """A BytesIO of the caller's own kind."""


def bytesio_at(content, position, kind=io.BytesIO):
    stream = kind(content)
    stream.seek(position)
    return stream


# Targets in every state a caller may hand over: each must end as one
# write() of the output leaves it.
TARGETS = {
    "empty": lambda: io.BytesIO(),
    "empty, own subclass": lambda: OwnBytesIO(),
    "content, at its end": lambda: bytesio_at(b"head", 4),
    "content, at its start": lambda: bytesio_at(b"head" * 10_000, 0),
    "empty, past its end": lambda: bytesio_at(b"", 3),
}


@pytest.mark.parametrize("state", sorted(TARGETS))
def test_a_bytesio_target_ends_as_one_write_of_the_output_leaves_it(expected, state):
    text, binary, _ = expected
    target, reference = TARGETS[state](), TARGETS[state]()
    reference.write(binary)
    assert zantic.to_binary(io.BytesIO(text), target) == len(binary)
    assert (target.getvalue(), target.tell()) == (reference.getvalue(), reference.tell())
    target.write(b"tail")
    reference.write(b"tail")
    assert target.getvalue() == reference.getvalue()


def test_a_bytesio_target_that_cannot_be_written_raises_as_write_raises(expected):
    text, _, _ = expected
    closed = io.BytesIO()
    closed.close()
    with pytest.raises(ValueError):
        zantic.to_binary(io.BytesIO(text), closed)
    exported = io.BytesIO()
    with exported.getbuffer(), pytest.raises(BufferError):
        zantic.to_binary(io.BytesIO(text), exported)
    assert exported.getvalue() == b""


def test_writer_into_a_file_object_makes_no_temporary_file(no_temporary_files, tmp_path):
    metadata = {
        "printer_metadata": {"printer_model": "QK1"},
        "print_metadata": {"a": "1"},
        "slicer_metadata": {"b": "2"},
    }
    out = io.BytesIO()
    with zantic.Writer(out, **metadata) as writer:
        writer.write("G28\nG1 X1\n")
    with zantic.Writer(tmp_path / "same.bgcode", **metadata) as writer:
        writer.write("G28\nG1 X1\n")
    assert out.getvalue() == (tmp_path / "same.bgcode").read_bytes()


def test_a_refused_input_in_memory_names_what_it_was(no_temporary_files):
    with pytest.raises(zantic.FormatError) as refused:
        zantic.to_ascii_bytes(b"G28\n" * 100)
    assert refused.value.filename == "<bytes>"
    with pytest.raises(zantic.FormatError) as refused:
        zantic.to_binary(io.BytesIO(b"G28\n"), io.BytesIO())
    assert refused.value.filename == "<stream>" and "any_producer=True" in str(refused.value)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_default_threads_follow_the_cpus_this_process_may_use():
    script = (
        "import os, zantic\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "print(zantic.default_threads(), zantic.default_threads(1 << 30))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1"]


def test_a_bytesio_is_read_in_place_from_its_position_and_left_as_read(expected):
    text, binary, _ = expected
    source = io.BytesIO(b"junk before" + text)
    source.seek(len(b"junk before"))
    out = io.BytesIO()
    zantic.to_binary(source, out)
    assert out.getvalue() == binary
    assert source.tell() == len(source.getvalue())
    source.write(b"more")  # no view of its buffer is left behind
    source.truncate(0)


def test_an_output_larger_than_foreseen_is_made_again_in_a_memory_file():
    # The same move again and again deflates far below an eighth of its text,
    # more than the room the bytes output reserves for the ASCII form.
    text = b"G28\n" + b"G1 X10 Y10 E0.5 F1800\n" * 200_000
    config = zantic.Config(gcode_compression="deflate", gcode_encoding="none")
    packed = zantic.to_binary_bytes(text, config, any_producer=True)
    from _zantic import _native
    from zantic import convert

    outcome, nothing = _native.to_ascii_bytes(packed, len(packed))
    assert (outcome.errno, outcome.side, nothing) == (errno.ENOSPC, "target", None)
    seen = []
    back = zantic.to_ascii_bytes(packed, progress=lambda done, total: seen.append(done))
    assert back == zantic.to_ascii_bytes(packed, threads=4)
    assert back.count(b"G1 X10 Y10 E0.5 F1800\n") == 200_000
    assert len(back) > convert.ASCII_GROWTH * len(packed) + (1 << 20), "more than the room reserved"
    assert seen == sorted(seen), "progress never goes back, also when the conversion starts again"
