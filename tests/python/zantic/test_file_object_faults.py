"""File objects that fail: every way the API reads from or writes to a
caller's file object, with a read, write or flush that raises OSError(EIO)
part way, on a seekable file and on a pipe-like one. The caller's own error
comes out (not a format error, nor a success), the output path gets no file
and no temporary file is left behind."""

import errno
import tempfile

import pytest
import support
import zantic

SEEKABLE = [True, False]
SEEKABLE_IDS = ["seekable", "pipe-like"]


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The folder the package's temporary files go to, empty at the start."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture(scope="module")
def contents():
    """A text of about 300 kB and its binary form, so that faults come in the
    middle of what is read or written."""
    text = support.gcode_text(layers=15, moves_per_layer=400).encode("ascii")
    return text, zantic.to_binary_bytes(text)


def assert_injected(raised, faulting):
    assert raised.value.errno == errno.EIO, raised.value
    assert "injected" in str(raised.value)
    assert faulting.faults >= 1


# (name, what the input is, bytes read before the middle fault, the call
# with its input file object and a folder for outputs); opening reads only
# the headers and the metadata.
READERS = [
    ("to_binary", "text", 50_000, lambda source, out: zantic.to_binary(source, out / "print.bgcode")),
    ("to_ascii", "binary", 50_000, lambda source, out: zantic.to_ascii(source, out / "print.gcode")),
    ("open", "binary", 200, lambda source, out: zantic.open(source)),
    ("verify", "binary", 50_000, lambda source, out: zantic.verify(source)),
    ("analyse", "text", 50_000, lambda source, out: zantic.analyse(source)),
]


@pytest.mark.parametrize("seekable", SEEKABLE, ids=SEEKABLE_IDS)
@pytest.mark.parametrize(("name", "kind", "middle", "call"), READERS, ids=[r[0] for r in READERS])
@pytest.mark.parametrize("where", ["first", "middle"])
def test_a_failing_read_comes_out_and_leaves_nothing(
    tmp_path, scratch, contents, name, kind, middle, call, seekable, where
):
    text, binary = contents
    after = 0 if where == "first" else middle
    source = support.FaultingFile(text if kind == "text" else binary, fail_on="read", after=after, seekable=seekable)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(OSError) as raised:
        call(source, out)
    assert not isinstance(raised.value, zantic.ZanticError)
    assert_injected(raised, source)
    assert support.listing(out) == []
    assert support.listing(scratch) == []
    assert not source.closed, "the caller's file object is the caller's to close"


def test_a_failing_read_while_lines_are_read_comes_out(scratch, contents):
    _, binary = contents
    probe = support.FaultingFile(binary, fail_on="read", after=len(binary))
    with zantic.open(probe) as opened:
        # Opening read the metadata; the G-code blocks are read as lines go.
        probe.after = probe.passed  # every read from here on fails
        with pytest.raises(OSError) as raised:
            sum(1 for _ in opened.lines())
    assert_injected(raised, probe)
    assert support.listing(scratch) == []


def build(target, text):
    metadata = {"printer_model": "QK1"}
    with zantic.Writer(target, printer_metadata=metadata, print_metadata=metadata, slicer_metadata=metadata) as writer:
        writer.write(text)


# (name, the call with its output file object)
WRITERS = [
    ("to_binary", lambda target, paths: zantic.to_binary(paths["text"], target)),
    ("to_ascii", lambda target, paths: zantic.to_ascii(paths["binary"], target)),
    ("Writer", lambda target, paths: build(target, paths["text"].read_bytes())),
]


@pytest.mark.parametrize("seekable", SEEKABLE, ids=SEEKABLE_IDS)
@pytest.mark.parametrize(("name", "call"), WRITERS, ids=[w[0] for w in WRITERS])
@pytest.mark.parametrize(("fail_on", "after"), [("write", 0), ("write", 50_000), ("flush", 0)])
def test_a_failing_write_or_flush_comes_out_and_leaves_nothing(
    tmp_path, scratch, contents, name, call, seekable, fail_on, after
):
    text, binary = contents
    paths = {"text": tmp_path / "print.gcode", "binary": tmp_path / "print.bgcode"}
    paths["text"].write_bytes(text)
    paths["binary"].write_bytes(binary)
    target = support.FaultingFile(fail_on=fail_on, after=after, seekable=seekable)
    with pytest.raises(OSError) as raised:
        call(target, paths)
    assert not isinstance(raised.value, zantic.ZanticError)
    assert_injected(raised, target)
    assert support.listing(scratch) == []
    assert not target.closed, "the caller's file object is the caller's to close"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["print.bgcode", "print.gcode", "scratch"]
