"""The package's native calls take open descriptors, never names: the whole
input is read whatever its offset (which is put back), a regular output is
emptied first, the caller's descriptors stay open and the caller's, a
descriptor that cannot serve gives a clean errno, and names that are not
UTF-8 reach the system as the bytes they are."""

import errno
import os
import sys

import pytest
import zantic
from _zantic import _native

DEFAULT_CONFIG = zantic.Config().to_binarizer_config()
WRITER_METADATA = {
    "printer_metadata": {"printer_model": "QK1"},
    "print_metadata": {"total toolchanges": "0"},
    "slicer_metadata": {"layer_height": "0.2"},
}
SIDE_SOURCE, SIDE_TARGET = "source", "target"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="descriptors checked with POSIX calls")


def succeeded(outcome):
    return (outcome.result, outcome.errno, outcome.side, outcome.cancelled, outcome.out_of_memory) == (
        zantic.EResult.Success,
        0,
        None,
        False,
        False,
    )


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


def to_binary(source, target):
    return _native.to_binary(source, target, DEFAULT_CONFIG, 2)


def to_binary_any_producer(source, target):
    return _native.to_binary_any_producer(source, target, DEFAULT_CONFIG, 2)


def to_ascii(source, target):
    return _native.to_ascii(source, target, True, 2)


@pytest.fixture
def inputs(tmp_path, ascii_path, binary_path):
    """The input of each conversion and the bytes it must give (made through paths)."""
    expected_binary = zantic.to_binary_bytes(ascii_path.read_bytes())
    any_producer = tmp_path / "plain.gcode"
    any_producer.write_text("G28\nG1 X10 Y10 E1 F1200\nG1 X20 E2\n", newline="\n")
    any_output = tmp_path / "plain.bgcode"
    zantic.to_binary(any_producer, any_output, any_producer=True)
    return {
        "to_binary": (ascii_path, expected_binary),
        "to_binary_any_producer": (any_producer, any_output.read_bytes()),
        "to_ascii": (binary_path, zantic.to_ascii_bytes(binary_path.read_bytes())),
    }


CONVERSIONS = {"to_binary": to_binary, "to_binary_any_producer": to_binary_any_producer, "to_ascii": to_ascii}


@pytest.mark.parametrize("name", sorted(CONVERSIONS))
def test_whole_input_from_any_offset_into_an_emptied_output(tmp_path, inputs, name):
    source_path, expected = inputs[name]
    target_path = tmp_path / "out"
    target_path.write_bytes(b"stale bytes longer than nothing" * 10_000)
    before = open_descriptors()
    source = os.open(source_path, os.O_RDONLY)
    target = os.open(target_path, os.O_RDWR)
    try:
        os.lseek(source, 7, os.SEEK_SET)
        os.lseek(target, 100, os.SEEK_SET)
        assert succeeded(CONVERSIONS[name](source, target))
        assert os.lseek(source, 0, os.SEEK_CUR) == 7, "the input's offset is put back"
        os.fstat(target)  # still open: the native side closed only its duplicates
    finally:
        os.close(source)
        os.close(target)
    assert target_path.read_bytes() == expected
    assert open_descriptors() == before


@pytest.fixture
def descriptors(tmp_path, ascii_path):
    """Opens descriptors of each kind a test names, and closes what is still open."""
    opened = []

    def make(kind):
        if kind == "read-only":
            descriptor = os.open(ascii_path, os.O_RDONLY)
        elif kind == "write-only":
            descriptor = os.open(tmp_path / "w", os.O_WRONLY | os.O_CREAT)
        elif kind == "closed":
            descriptor = os.open(ascii_path, os.O_RDONLY)
            os.close(descriptor)
            return descriptor
        else:  # the reading end of a pipe
            descriptor, writer = os.pipe()
            os.write(writer, ascii_path.read_bytes()[:1000])
            os.close(writer)
        opened.append(descriptor)
        return descriptor

    yield make
    for descriptor in opened:
        os.close(descriptor)


@pytest.mark.parametrize(
    "source, target, error, side",
    [
        ("read-only", "read-only", errno.EBADF, SIDE_TARGET),
        ("read-only", "closed", errno.EBADF, SIDE_TARGET),
        ("closed", "write-only", errno.EBADF, SIDE_SOURCE),
        ("write-only", "write-only", errno.EBADF, SIDE_SOURCE),
        ("pipe", "write-only", errno.ESPIPE, SIDE_SOURCE),
    ],
)
@pytest.mark.parametrize("name", sorted(CONVERSIONS))
def test_descriptor_that_cannot_serve_gives_its_errno(descriptors, name, source, target, error, side):
    outcome = CONVERSIONS[name](descriptors(source), descriptors(target))
    assert (outcome.errno, outcome.side, outcome.cancelled, outcome.out_of_memory) == (error, side, False, False)
    assert outcome.result != zantic.EResult.Success


@pytest.mark.parametrize("kind", ["read-only", "closed"])
def test_builder_refuses_a_descriptor_it_cannot_write(descriptors, kind):
    with pytest.raises(OSError) as raised:
        _native.Builder(descriptors(kind))
    assert raised.value.errno == errno.EBADF


@pytest.mark.parametrize("kind", ["write-only", "closed"])
def test_analysis_refuses_a_descriptor_it_cannot_read(descriptors, kind):
    for outcome, _ in (_native.analyse(descriptors(kind)), _native.missing_conventions(descriptors(kind))):
        assert (outcome.result, outcome.errno, outcome.side) == (zantic.EResult.ReadError, errno.EBADF, SIDE_SOURCE)


def test_names_that_are_not_utf8_reach_the_system_as_their_bytes(tmp_path, ascii_path):
    if sys.platform == "darwin":
        pytest.skip("the file system refuses names that are not UTF-8")
    raw = os.fsencode(tmp_path) + b"/bad\xffname"
    name = os.fsdecode(raw)  # what os.listdir or sys.argv give for such a name
    os.link(ascii_path, raw + b".gcode")
    assert zantic.to_binary(name + ".gcode") > 0
    assert zantic.to_ascii(name + ".bgcode", name + ".back.gcode") > 0
    assert zantic.analyse(name + ".gcode").moves > 0
    with zantic.Writer(name + ".built.bgcode", **WRITER_METADATA) as out:
        out.write("G28\n")
    names = os.listdir(os.fsencode(tmp_path))
    for suffix in (b".bgcode", b".back.gcode", b".built.bgcode"):
        assert b"bad\xffname" + suffix in names
    assert (tmp_path / (name + ".back.gcode")).read_bytes() == zantic.to_ascii_bytes(
        zantic.to_binary_bytes(ascii_path.read_bytes())
    )


@pytest.mark.parametrize("name", sorted(CONVERSIONS))
def test_bytes_are_read_in_place_as_a_descriptor_is(tmp_path, inputs, name):
    source_path, expected = inputs[name]
    data = bytearray(source_path.read_bytes())
    refused = []

    def resize(done, total):
        try:
            data.clear()
        except BufferError:
            refused.append(done)  # held still while the conversion reads it

    run = {"to_binary": _native.to_binary, "to_binary_any_producer": _native.to_binary_any_producer}.get(name)
    with open(tmp_path / "out", "wb") as target:
        if run is None:
            outcome = _native.to_ascii(data, target.fileno(), True, 2, resize)
        else:
            outcome = run(data, target.fileno(), DEFAULT_CONFIG, 2, resize)
        assert succeeded(outcome)
    assert refused
    data.clear()  # released after the call
    assert (tmp_path / "out").read_bytes() == expected
    with open(tmp_path / "out", "wb") as target:
        with pytest.raises(TypeError):
            CONVERSIONS[name](str(source_path), target.fileno())
        empty = CONVERSIONS[name](b"", target.fileno())
    assert (empty.result, empty.side) == (zantic.EResult.ReadError, "source")
