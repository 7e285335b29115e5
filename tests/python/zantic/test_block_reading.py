"""How the package reads binary files: the library's walk decides what a
block header means (mutated headers give the library's own result through
every kind of source), a file without G-code, the reason a failed
conversion gives, large blocks decoded as streams, and the compact block
table of a file of many blocks."""

import io
import struct
import tracemalloc
import zlib

import _zantic as z
import pytest
import support
import zantic
from zantic.cli.app import main as cli_main

# Values written over each 16-bit field of a block header and its parameters.
FIELD_VALUES = (0, 1, 2, 5, 6, 0xFFFF)


class PlainReader(io.RawIOBase):
    """A seekable file object that is neither a plain file nor a BytesIO, so
    the package reads it through its own read and seek."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self.inner.seek(offset, whence)

    def readinto(self, buffer):
        data = self.inner.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)


def library_result(path):
    """The library's own structure and checksum check of the file."""
    with support.opened(path, "rb") as handle:
        return z.is_valid_binary_gcode(handle, check_contents=True)


def outcome(source):
    """(result, block index, offset) of verifying structure and checksums; result None when sound."""
    try:
        zantic.verify(source, payloads=False, require_gcode=False)
    except zantic.FormatError as error:
        return error.result, error.block_index, error.offset
    return None, None, None


def mutants(content, blocks):
    """The file with each 16-bit field of each block's header and parameters
    overwritten, its checksum made to match, so only the field's meaning counts."""
    for block in blocks:
        for at in range(block.offset, block.data_offset, 2):
            for value in FIELD_VALUES:
                changed = content[:at] + struct.pack("<H", value) + content[at + 2 :]
                yield f"block {block.index} offset {at} = {value}", support.crc_fixed(changed, block.offset, block.end)


def test_mutated_headers_read_as_the_library_reads_them(tmp_path, binary_path):
    content = binary_path.read_bytes()
    with zantic.open(binary_path) as f:
        blocks = list(f.blocks)
    path = tmp_path / "mutant.bgcode"
    checked = 0
    for name, changed in mutants(content, blocks[:6] + blocks[-1:]):
        path.write_bytes(changed)
        expected = library_result(path)
        from_path = outcome(path)
        assert (from_path[0] or z.EResult.Success) == expected, name
        assert outcome(io.BytesIO(changed)) == from_path, name
        assert outcome(PlainReader(changed)) == from_path, name
        checked += 1
    assert checked > 200


def test_a_file_without_gcode_is_refused_unless_accepted(tmp_path, binary_path):
    with zantic.open(binary_path) as f:
        first_gcode = f.gcode_blocks[0]
    cut = tmp_path / "cut.bgcode"
    cut.write_bytes(binary_path.read_bytes()[: first_gcode.offset])
    assert library_result(cut) == z.EResult.Success  # the format allows it
    with pytest.raises(zantic.FormatError) as caught:
        zantic.verify(cut)
    error = caught.value
    assert (error.result, error.offset) == (z.EResult.BlockNotFound, first_gcode.offset)
    assert "no G-code" in str(error)
    report = zantic.verify(cut, require_gcode=False)
    assert report.blocks == first_gcode.index and report.gcode_bytes == 0


def test_cli_verify_reports_no_gcode_and_accepts_it_when_asked(tmp_path, binary_path, capsys):
    with zantic.open(binary_path) as f:
        first_gcode = f.gcode_blocks[0]
    cut = tmp_path / "cut.bgcode"
    cut.write_bytes(binary_path.read_bytes()[: first_gcode.offset])
    assert cli_main(["verify", str(cut)]) == 1
    assert "no G-code" in "".join(capsys.readouterr())
    assert cli_main(["verify", "--allow-no-gcode", str(cut)]) == 0


@pytest.mark.parametrize("verify", [False, True], ids=["unverified", "verified"])
def test_a_failed_conversion_gives_its_own_reason(tmp_path, binary_path, verify):
    content = bytearray(binary_path.read_bytes())
    with zantic.open(binary_path) as f:
        first, last = f.blocks[0], f.gcode_blocks[-1]
    content[first.data_offset] ^= 0x01  # the first block's checksum no longer matches
    cut = bytes(content[: last.offset + 20])  # and the file ends inside its last block
    path = tmp_path / "cut.bgcode"
    path.write_bytes(cut)
    expected = support.direct(z.from_binary_to_ascii, path, tmp_path / "direct.gcode", verify)
    with pytest.raises(zantic.FormatError) as caught:
        zantic.to_ascii_bytes(cut, verify=verify)
    error = caught.value
    assert error.result == expected
    if not verify:
        # The truncation, where it is: not the checksum the caller did not ask about.
        assert (error.result, error.block_index, error.offset) == (z.EResult.ReadError, last.index, last.offset)
        assert "truncated" in str(error)


def one_block_file(text, compression=1):
    """A sound file whose G-code is one block holding `text`, deflated by default."""
    stored = zlib.compress(text, 1) if compression else text
    gcode = support.block(
        z.EBlockType.GCode.value, b"\0\0", stored, compression=compression, uncompressed_size=len(text)
    )
    return support.laid_out_file([])[:] + gcode


def test_a_large_block_is_read_as_a_stream(tmp_path):
    line = b"G1 X10.123 Y20.456 E0.789\n"
    text = line * (24_000_000 // len(line))  # 24 MB in one block: read in pieces
    path = tmp_path / "large.bgcode"
    path.write_bytes(one_block_file(text))
    assert zantic.verify(path).gcode_bytes == len(text)
    tracemalloc.start()
    try:
        with zantic.open(path) as f:
            count = 0
            for got in f.lines():
                assert got == "G1 X10.123 Y20.456 E0.789"
                count += 1
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert count == len(text) // len(line)
    assert peak < 16 << 20, f"the text was held whole: {peak} bytes"


def test_a_block_decoding_to_more_than_it_declares_is_refused(tmp_path):
    text = b"G28\n" * 1000
    content = bytearray(one_block_file(text))
    size_at = len(content) - len(zlib.compress(text, 1)) - 4 - 2 - 8  # the uncompressed size field
    struct.pack_into("<I", content, size_at, len(text) - 1)
    start = size_at - 4
    path = tmp_path / "lying.bgcode"
    path.write_bytes(support.crc_fixed(bytes(content), start, len(content)))
    with pytest.raises(zantic.FormatError) as caught:
        zantic.verify(path)
    assert caught.value.result == z.EResult.DataUncompressionError
    with zantic.open(path) as f, pytest.raises(zantic.FormatError):
        list(f.lines())


def test_many_blocks_stay_a_compact_table(tmp_path):
    count = 50_000
    path = tmp_path / "many.bgcode"
    one = support.block(z.EBlockType.GCode.value, b"\0\0", b"G1 X1\n")
    path.write_bytes(support.laid_out_file([]) + one * count)
    tracemalloc.start()
    try:
        with zantic.open(path) as f:
            _, peak = tracemalloc.get_traced_memory()
            blocks, gcode = f.blocks, f.gcode_blocks
            assert len(gcode) == count and len(blocks) == count + 4
            assert blocks[-1] is blocks[-1] and blocks[-1] == gcode[-1]
            assert gcode[0].index == 4 and gcode[-1].end == path.stat().st_size
            assert [b.index for b in gcode[10:13]] == [14, 15, 16]
            assert sum(1 for _ in f.lines()) == count
    finally:
        tracemalloc.stop()
    # A Block object for each block would take well over 10 MB.
    assert peak < 2 << 20, f"opening made objects per block: {peak} bytes"
    assert zantic.verify(path, threads=4).blocks == count + 4


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("payloads", [True, False])
def test_threads_find_the_first_fault(tmp_path, threads, payloads):
    content = bytearray(support.laid_out_file([f"G1 X{i}\n" * 50 for i in range(40)]))
    with zantic.open(io.BytesIO(bytes(content))) as f:
        gcode = list(f.gcode_blocks)
    for block in gcode[2:]:
        content[block.data_offset] ^= 0x01  # every block from the third G-code block on is faulty
    with pytest.raises(zantic.FormatError) as caught:
        zantic.verify(io.BytesIO(bytes(content)), threads=threads, payloads=payloads)
    assert (caught.value.result, caught.value.block_index) == (z.EResult.InvalidChecksum, gcode[2].index)


def test_lines_never_read_a_descriptor_the_file_gave_back(tmp_path):
    first, second = tmp_path / "first.bgcode", tmp_path / "second.bgcode"
    # More text than the reader decodes ahead, so that it still reads after the close.
    first.write_bytes(support.laid_out_file([f"G1 X{i}\n" * 20000 for i in range(64)]))
    second.write_bytes(support.laid_out_file(["M84 \n" * 20000] * 64))
    f = zantic.open(first)
    lines = f.lines()
    assert next(lines) == "G1 X0"
    f.close()
    with zantic.open(second):  # likely given the descriptor number the first had
        rest = list(lines)
    assert rest[-1] == "G1 X63" and len(rest) == 64 * 20000 - 1


def test_a_file_object_written_and_read_gives_what_was_written(tmp_path, binary_path):
    with open(tmp_path / "rw.bgcode", "w+b", buffering=1 << 20) as stream:
        stream.write(binary_path.read_bytes())  # still in the object's buffer
        with zantic.open(stream) as f:
            assert f.size == binary_path.stat().st_size
