"""zantic.verify finds a file unsound exactly when the library refuses it
(its content check or its conversion), and names the block and offset of the
first fault."""

import io
import struct

import _zantic as z
import pytest
import support
import zantic


def library_accepts(path, tmp_path):
    """Sound by the library: the validity check with checksums, then a
    conversion to ASCII that decodes every block."""
    handle = z.open(str(path), "rb")
    try:
        valid = z.is_valid_binary_gcode(handle, check_contents=True)
    finally:
        z.close(handle)
    if valid != z.EResult.Success:
        return False
    return support.direct(z.from_binary_to_ascii, path, tmp_path / "oracle.gcode") == z.EResult.Success


def corruptions(content, blocks):
    """(name, changed content) for faults of every kind the format can have."""
    gcode = blocks[-1]
    thumbnail = next(b for b in blocks if b.type == z.EBlockType.Thumbnail)
    printer = next(b for b in blocks if b.type == z.EBlockType.PrinterMetadata)
    first_gcode = next(b for b in blocks if b.type == z.EBlockType.GCode)

    def at(offset, data):
        return content[:offset] + data + content[offset + len(data) :]

    yield "sound", content
    for block in blocks:
        middle = block.data_offset + block.stored_size // 2
        yield f"flipped byte in block {block.index}", at(middle, bytes([content[middle] ^ 0x01]))
        yield f"flipped checksum of block {block.index}", at(block.end - 1, bytes([content[block.end - 1] ^ 0x80]))
    yield "cut in the last block", content[: gcode.offset + 5]
    yield "cut after the print metadata", content[: first_gcode.offset - (first_gcode.offset - printer.end)]
    yield "header only", content[:10]
    yield "trailing garbage", content + b"\0\0\0"
    yield "a whole extra block", content + content[first_gcode.offset : first_gcode.end]
    yield "unknown checksum type", at(8, struct.pack("<H", 2))
    yield "bad magic", at(0, b"GCDF")
    yield "unknown block type", support.crc_fixed(at(gcode.offset, struct.pack("<H", 9)), gcode.offset, gcode.end)
    yield (
        "thumbnail names a compression",
        support.crc_fixed(at(thumbnail.offset + 2, struct.pack("<H", 1)), thumbnail.offset, thumbnail.end),
    )
    yield (
        "thumbnail of width 0",
        support.crc_fixed(at(thumbnail.offset + 10, struct.pack("<H", 0)), thumbnail.offset, thumbnail.end),
    )
    yield (
        "gcode encoding 3",
        support.crc_fixed(at(gcode.offset + 12, struct.pack("<H", 3)), gcode.offset, gcode.end),
    )
    yield (
        "metadata encoding 1",
        support.crc_fixed(at(printer.offset + 8, struct.pack("<H", 1)), printer.offset, printer.end),
    )
    yield (
        "gcode claims more than it holds",
        support.crc_fixed(
            at(gcode.offset + 4, struct.pack("<I", gcode.uncompressed_size + 100)), gcode.offset, gcode.end
        ),
    )
    blocks_bytes = [content[b.offset : b.end] for b in blocks]
    swapped = blocks_bytes[:]
    swapped[1], swapped[0] = swapped[0], swapped[1]
    yield "blocks out of order", content[:10] + b"".join(swapped)


def test_verify_agrees_with_the_library(tmp_path, binary_path):
    content = binary_path.read_bytes()
    with zantic.open(binary_path) as f:
        blocks = f.blocks
    for name, changed in corruptions(content, blocks):
        path = tmp_path / "case.bgcode"
        path.write_bytes(changed)
        try:
            zantic.verify(path)
            sound = True
        except zantic.FormatError:
            sound = False
        assert sound == library_accepts(path, tmp_path), name


def test_the_first_fault_is_named_by_block_and_offset(binary_path):
    content = binary_path.read_bytes()
    with zantic.open(binary_path) as f:
        blocks = f.blocks
    for block in blocks:
        changed = bytearray(content)
        changed[block.data_offset] ^= 0x01
        if block is not blocks[-1]:
            changed[blocks[-1].data_offset] ^= 0x01  # a second fault further on is not the one reported
        with pytest.raises(zantic.FormatError) as caught:
            zantic.verify(io.BytesIO(bytes(changed)))
        error = caught.value
        assert (error.result, error.block_index, error.offset) == (z.EResult.InvalidChecksum, block.index, block.offset)
        assert f"block {block.index}" in str(error) and f"offset {block.offset}" in str(error)


def test_verify_reports_what_it_checked(binary_path):
    report = zantic.verify(binary_path)
    with zantic.open(binary_path) as f:
        assert report.blocks == len(f.blocks)
        assert report.gcode_bytes == sum(len(line) + 1 for line in f.lines())
    assert report.size == binary_path.stat().st_size and report.version == 1


def test_verify_progress_and_cancel(binary_path):
    seen = []
    zantic.verify(binary_path, progress=lambda done, total: seen.append((done, total)))
    size = binary_path.stat().st_size
    assert seen[-1] == (size, size) and [d for d, _ in seen] == sorted(d for d, _ in seen)
    with pytest.raises(zantic.CancelledError):
        zantic.verify(binary_path, progress=lambda done, total: False)


@pytest.fixture(scope="module")
def large_binary(tmp_path_factory):
    """A binary file (heatshrink and MeatPack, the default configuration) large
    enough for verify to check its blocks on several threads."""
    folder = tmp_path_factory.mktemp("large")
    text = folder / "large.gcode"
    with text.open("w", encoding="ascii", newline="\n") as out:
        support.make_sample.write_gcode(out, target_size=4_000_000)
    binary = folder / "large.bgcode"
    support.direct_binary(text, binary)
    return binary.read_bytes()


def finding(call, *args, **kwargs):
    """(result, block index, offset, message) of the FormatError `call(*args, **kwargs)` raises, or None."""
    try:
        call(*args, **kwargs)
    except zantic.FormatError as error:
        return (error.result, error.block_index, error.offset, str(error))
    return None


def decoded_lines(content):
    with zantic.open(io.BytesIO(content)) as f:
        for _ in f.lines():
            pass


def test_verify_on_threads_finds_what_the_full_decode_finds(large_binary):
    with zantic.open(io.BytesIO(large_binary)) as f:
        gcode = list(f.gcode_blocks)
    assert len(large_binary) > 1 << 20 and len(gcode) > 20

    def flipped(content, block, where, fix_crc):
        offset = block.data_offset + int(block.stored_size * where)
        changed = content[:offset] + bytes([content[offset] ^ 0x10]) + content[offset + 1 :]
        return support.crc_fixed(changed, block.offset, block.end) if fix_crc else changed

    cases = [("sound", large_binary)]
    for block in gcode[:: len(gcode) // 8] + [gcode[-1]]:
        for where in (0.0, 0.5, 0.99):
            # With the checksum fixed the fault is the decoder's (or none, where
            # the changed stream still decodes to the declared size).
            cases.append((f"block {block.index} at {where}", flipped(large_binary, block, where, True)))
        cases.append((f"block {block.index}, checksum", flipped(large_binary, block, 0.5, False)))
    later, earlier = gcode[-2], gcode[len(gcode) // 2]
    two = flipped(flipped(large_binary, later, 0.5, True), earlier, 0.5, True)
    cases.append(("two blocks", two))
    results = set()
    for name, content in cases:
        expected = finding(decoded_lines, content)
        results.add(expected and expected[0])
        for threads in (1, 8):
            assert finding(zantic.verify, io.BytesIO(content), threads=threads) == expected, (name, threads)
    # The cases hold sound files and faults of the checksum and of the decoder.
    assert {None, z.EResult.InvalidChecksum, z.EResult.DataUncompressionError} <= results
