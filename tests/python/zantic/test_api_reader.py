"""zantic.open reads what _zantic's own block readers read, without touching
the G-code payloads, and gives the G-code back line by line."""

import io

import _zantic as z
import pytest
import support
import zantic

CONFIGS = [
    pytest.param(zantic.Config(), id="defaults"),
    pytest.param(
        zantic.Config(
            file_metadata_compression="deflate",
            printer_metadata_compression="heatshrink-11-4",
            print_metadata_compression="heatshrink-12-4",
            gcode_encoding="meatpack",
            gcode_compression="deflate",
            checksum="none",
        ),
        id="all-compressed-no-checksum",
    ),
    pytest.param(zantic.Config(gcode_compression="none", gcode_encoding="none"), id="plain-gcode"),
]


@pytest.fixture
def larger_ascii(tmp_path):
    """A file whose G-code needs several blocks."""
    path = tmp_path / "larger.gcode"
    path.write_text(support.gcode_text(layers=30, moves_per_layer=80), encoding="ascii", newline="\n")
    return path


@pytest.mark.parametrize("config", CONFIGS)
def test_open_reads_what_the_block_readers_read(tmp_path, larger_ascii, config):
    path = tmp_path / "file.bgcode"
    zantic.to_binary(larger_ascii, path, config)
    header, blocks, pairs, thumbnails, gcode = support.low_level_reading(path)

    with zantic.open(path) as f:
        assert (f.header.version, f.header.checksum.value) == (header.version, header.checksum_type)
        assert f.header.version_known
        assert [
            (b.type.value, b.compression.value, b.uncompressed_size, b.compressed_size, b.offset) for b in f.blocks
        ] == blocks
        assert f.blocks[-1].end == f.size == path.stat().st_size
        for kind, metadata in (
            (z.EBlockType.FileMetadata, f.file_metadata),
            (z.EBlockType.PrinterMetadata, f.printer_metadata),
            (z.EBlockType.PrintMetadata, f.print_metadata),
            (z.EBlockType.SlicerMetadata, f.slicer_metadata),
        ):
            assert metadata.pairs == pairs.get(kind.value, [])
        assert [(t.format.value, t.width, t.height, t.data) for t in f.thumbnails] == thumbnails
        assert len(f.gcode_blocks) > 1
        assert list(f.lines()) == gcode.split("\n")[:-1]


def test_open_reads_no_gcode_payload(tmp_path, larger_ascii):
    path = tmp_path / "file.bgcode"
    zantic.to_binary(larger_ascii, path)
    counting = support.CountingReader(path)
    with zantic.open(counting) as f:
        payloads = sum(b.size for b in f.blocks if b.type != zantic.EBlockType.GCode)
        gcode_stored = sum(b.stored_size for b in f.gcode_blocks)
        # The header sniff, one probe per block, and the payloads of metadata and thumbnails.
        bound = 512 + 14 * len(f.blocks) + payloads
    assert counting.bytes_read <= bound
    assert counting.bytes_read < gcode_stored
    counting.close()


def test_lines_continue_across_blocks(tmp_path):
    path = tmp_path / "split.bgcode"
    path.write_bytes(support.laid_out_file(["G28\nG1 X", "1 Y2\n", "\nG1 Z3"]))
    with zantic.open(path) as f:
        assert list(f.lines()) == ["G28", "G1 X1 Y2", "", "G1 Z3"]


LONG = 200_000  # lines of each long block: the text is handed over in several pieces
# The reader hands the text over in a first piece of at least 64 KiB, then
# pieces of at least 256 KiB, each ending at a line feed, and their lines in
# lists of about 256 KiB: the cases below put line feeds, lines and bytes
# that are not ASCII at and across those sizes.
FIRST_PIECE = 64 << 10
BATCH = 256 << 10


def lines_of_size(size, count, mark=b"G1 X"):
    """`count` lines of `size` bytes each, line feed included."""
    return b"".join(mark + str(i % 10).encode() * (size - len(mark) - 1) + b"\n" for i in range(count))


@pytest.mark.parametrize(
    "blocks",
    [
        pytest.param([b"M117 Caf\xc3\xa9\n", b"M117 \xc3\nG1 \xe2\x82", b"\xacX1\n\xff"], id="utf8-and-not-utf8"),
        pytest.param([b"G28\r\n", b"G1 X1\r\n\r\n", b"\r"], id="carriage-returns-kept"),
        pytest.param([b"\n\n", b"\n"], id="only-line-feeds"),
        pytest.param([b"G1 X1\n" * LONG + b"M117 \xff\xc3\xa9\n", b"G1 Y2\n" * LONG + b"M84"], id="several-pieces"),
        pytest.param([], id="no-text"),
        pytest.param([b"", b""], id="empty-blocks"),
        pytest.param([lines_of_size(16, FIRST_PIECE // 16), b"G1 Y2\n"], id="first-piece-ends-at-a-line-feed"),
        pytest.param([lines_of_size(16, FIRST_PIECE // 16) + b"G1 Y", b"2\nG1 Z3\n"], id="line-across-the-first-piece"),
        pytest.param([b"M117 " + b"x" * (FIRST_PIECE + 5), b"\nG1 X1\n"], id="line-longer-than-the-first-piece"),
        pytest.param([lines_of_size(8, 3 * BATCH // 8)], id="line-feeds-just-before-batch-ends"),
        pytest.param([lines_of_size(6, BATCH // 2)], id="lines-across-batch-ends"),
        pytest.param([lines_of_size(8, BATCH // 8) + b"\n\n" + lines_of_size(7, 100)], id="empty-lines-at-a-batch-end"),
        pytest.param(
            [lines_of_size(24, BATCH // 24) + b"M117 Caf\xc3\xa9\n" + lines_of_size(24, 100) + b"M117 \xff"],
            id="not-ascii-in-later-lines-of-a-batch",
        ),
        pytest.param(
            [lines_of_size(24, BATCH // 12) + b"M117 \xe2\x82" + b"\xacX1\n" + lines_of_size(24, BATCH // 24)],
            id="not-ascii-in-a-later-piece",
        ),
    ],
)
@pytest.mark.parametrize("reading", ["path", "file-object"])
def test_lines_are_the_text_decoded_and_split_at_line_feeds(tmp_path, blocks, reading):
    path = tmp_path / "text.bgcode"
    path.write_bytes(support.laid_out_file(blocks))
    # Decoded as all of the package's text is; a final line feed starts no line.
    expected = b"".join(blocks).decode("utf-8", "surrogateescape").split("\n")
    if not expected[-1]:
        expected.pop()
    # A path is decoded on the reader's own thread, a file object on the calling one.
    source = path if reading == "path" else io.BytesIO(path.read_bytes())
    with zantic.open(source) as f:
        assert list(f.lines()) == expected


def test_metadata_keeps_every_pair_and_looks_up_the_first(tmp_path):
    path = tmp_path / "pairs.bgcode"
    path.write_bytes(support.laid_out_file(["G28\n"]))
    with zantic.open(path) as f:
        slicer = f.slicer_metadata
    assert slicer.pairs == [("layer_height", "0.2"), ("layer_height", "0.3")]
    assert slicer["layer_height"] == "0.2" and len(slicer) == 1 and dict(slicer) == {"layer_height": "0.2"}
    assert slicer.get("missing") is None
    with pytest.raises(KeyError):
        slicer["missing"]


def test_text_that_is_not_utf8_survives_a_round_trip(tmp_path):
    path = tmp_path / "latin.bgcode"
    with zantic.Writer(
        path,
        printer_metadata=[(b"printer_model", b"Caf\xe9 \xff")],
        print_metadata={"total toolchanges": "0"},
        slicer_metadata={"layer_height": "0.2"},
    ) as out:
        out.write(b"M117 Caf\xe9\n")
    with zantic.open(path) as f:
        value = f.printer_metadata["printer_model"]
        assert value == "Caf\udce9 \udcff"
        assert list(f.lines()) == ["M117 Caf\udce9"]
    again = tmp_path / "again.bgcode"
    with zantic.Writer(
        again,
        printer_metadata={"printer_model": value},
        print_metadata={"total toolchanges": "0"},
        slicer_metadata={"layer_height": "0.2"},
    ) as out:
        out.write("M117 Caf\udce9\n")
    assert again.read_bytes() == path.read_bytes()


def test_a_newer_format_version_is_read_and_flagged(tmp_path):
    path = tmp_path / "v2.bgcode"
    path.write_bytes(support.laid_out_file(["G28\n"], version=2))
    with zantic.open(path) as f:
        assert f.header.version == 2 and not f.header.version_known
        assert list(f.lines()) == ["G28"]
    with pytest.raises(zantic.UnknownVersionError) as caught:
        zantic.verify(path)
    assert "version 2 is unknown" in str(caught.value)


def test_file_objects_are_read_and_left_open(binary_path):
    content = binary_path.read_bytes()
    stream = io.BytesIO(content)
    with zantic.open(stream) as f:
        expected = list(f.lines())
    assert not stream.closed
    with zantic.open(binary_path) as f:
        assert list(f.lines()) == expected
    with binary_path.open("rb") as handle:
        spooled = zantic.open(io.BufferedReader(support.Unseekable(handle.read())))
    assert list(spooled.lines()) == expected
    spooled.close()


def test_lines_check_checksums_unless_asked_not_to(binary_path):
    with zantic.open(binary_path) as f:
        block = f.gcode_blocks[0]
        expected = list(f.lines())
    content = bytearray(binary_path.read_bytes())
    content[block.end - 1] ^= 0xFF
    with zantic.open(io.BytesIO(bytes(content))) as f:
        with pytest.raises(zantic.FormatError) as caught:
            list(f.lines())
        assert caught.value.result == zantic.EResult.InvalidChecksum
        assert list(f.lines(verify_checksum=False)) == expected
