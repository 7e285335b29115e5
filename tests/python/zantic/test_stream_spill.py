"""File objects and pipes of any length convert in bounded memory: past
zantic.convert.STREAM_MEMORY_LIMIT, a file object's content and the output on
its way to a file object go through an unnamed temporary file, with the bytes
of converting in memory."""

import io
import os
import subprocess
import sys

import pytest
import support
import zantic
from zantic import convert


class Pipe(io.RawIOBase):
    """A readable stream with no buffer of its own to share, as a pipe is."""

    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        return self._data.readinto(buffer)


@pytest.fixture(scope="module")
def gcode() -> bytes:
    out = io.StringIO()
    support.make_sample.write_gcode(out, target_size=300_000)
    return out.getvalue().encode()


@pytest.mark.parametrize("limit", [1 << 12, 1 << 30])
def test_file_objects_past_the_memory_limit_convert_to_the_same_bytes(gcode, monkeypatch, limit):
    monkeypatch.setattr(convert, "STREAM_MEMORY_LIMIT", limit)
    binary = zantic.to_binary_bytes(gcode)
    out = io.BytesIO()
    zantic.to_binary(Pipe(gcode), out)
    assert out.getvalue() == binary
    out = io.BytesIO()
    zantic.to_ascii(Pipe(binary), out)
    assert out.getvalue() == zantic.to_ascii_bytes(binary)


def test_an_output_foreseen_past_the_limit_that_stays_within_it_is_held_in_memory(gcode, monkeypatch):
    # The room foreseen for an output is far above what it takes (8 times the
    # input for the ASCII form): only the output itself decides whether it
    # goes through a temporary file.
    binary = zantic.to_binary_bytes(gcode)
    back = zantic.to_ascii_bytes(binary)

    def through_a_file(*args):
        raise AssertionError("the output went through a temporary file")

    monkeypatch.setattr(convert.MemoryFile, "copy_to", through_a_file)
    for convert_stream, source, expected in ((zantic.to_binary, gcode, binary), (zantic.to_ascii, binary, back)):
        limit = len(expected) + 1
        assert convert._room(len(source), convert_stream is zantic.to_binary) > limit
        monkeypatch.setattr(convert, "STREAM_MEMORY_LIMIT", limit)
        out = io.BytesIO()
        assert convert_stream(io.BytesIO(source), out) == len(expected)
        assert out.getvalue() == expected


CHILD = r"""
import resource, sys
from zantic import convert
from zantic.cli import app
convert.STREAM_MEMORY_LIMIT = 1 << 20
code = app.main(["to-binary", "-q", "-", "-o", "-"])
sys.stderr.write(f"peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}\n")
sys.exit(code)
"""


def peak_kib(path: str) -> int:
    with open(path, "rb") as stdin:
        done = subprocess.run([sys.executable, "-c", CHILD], stdin=stdin, capture_output=True, check=True)
    assert done.stdout.startswith(b"GCDE")
    return int(done.stderr.decode().rsplit("peak ", 1)[1])


def test_a_pipe_to_a_pipe_takes_bounded_memory(tmp_path):
    # 48 MB through stdin and stdout against 100 kB: the peaks differ by far
    # less than the input, which holding it would add.
    small, large = tmp_path / "small.gcode", tmp_path / "large.gcode"
    for path, size in ((small, 100_000), (large, 48 << 20)):
        with open(path, "w", encoding="ascii", newline="\n") as out:
            support.make_sample.write_gcode(out, target_size=size)
    assert os.path.getsize(large) > 40 << 20
    small_peak, large_peak = peak_kib(str(small)), peak_kib(str(large))
    assert large_peak - small_peak < 24 << 10
