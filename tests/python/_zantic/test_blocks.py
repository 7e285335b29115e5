"""Metadata, thumbnail and G-code blocks from Python: filling them from files,
writing them back, the result shapes and the read-only attributes."""

import gc
import struct

import _zantic as z
import pytest
import support
from support import FILE_METADATA, GCODE, PRINT_METADATA, PRINTER_METADATA, SLICER_METADATA, opened

OK = z.EResult.Success

METADATA_CLASSES = {
    "FileMetadataBlock": (z.FileMetadataBlock, FILE_METADATA),
    "PrinterMetadataBlock": (z.PrinterMetadataBlock, PRINTER_METADATA),
    "PrintMetadataBlock": (z.PrintMetadataBlock, PRINT_METADATA),
    "SlicerMetadataBlock": (z.SlicerMetadataBlock, SLICER_METADATA),
}
PAIRS = [("printer_model", "QK1"), ("note", "a=b=c"), ("", "empty key"), ("ключ", "значение 😀")]


def single_block_file(path, part, checksum=True):
    return support.BinaryLayout([part], checksum=checksum).write(path)


def read_single_block(path, block):
    """Reads the file header and the first block into `block`; returns (file header, block header)."""
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header) == OK
        assert block.read_data(handle, header, block_header) == OK
        return header, block_header


def write_after_header(path, checksum_type, write):
    """A file header with `checksum_type`, then whatever `write(handle)` writes."""
    path.write_bytes(support.file_header(checksum_type.value))
    with opened(path, "ab") as handle:
        assert write(handle) == OK


def verified_headers(path):
    """(type, compression) of every block, each block's checksum verified."""
    found = []
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        while z.read_next_block_header(handle, header, block_header) == OK:
            found.append((block_header.type, block_header.compression))
            assert z.verify_block_checksum(handle, header, block_header) == OK
    return found


@pytest.mark.parametrize("name", METADATA_CLASSES)
@pytest.mark.parametrize("compression", list(z.CompressionType.__members__.values()), ids=str)
def test_metadata_block_write_then_read_back(tmp_path, name, compression):
    cls, block_type = METADATA_CLASSES[name]
    source = single_block_file(tmp_path / "in.bgcode", support.metadata_block(block_type, PAIRS))
    block = cls()
    read_single_block(source, block)
    assert block.raw_data == PAIRS

    target = tmp_path / "out.bgcode"
    write_after_header(target, z.ChecksumType.CRC32, lambda f: block.write(f, compression, z.ChecksumType.CRC32))
    assert verified_headers(target) == [(block_type, compression.value)]
    again = cls()
    read_single_block(target, again)
    assert again.raw_data == PAIRS


def test_metadata_write_without_checksum_and_keyword_names(tmp_path):
    source = single_block_file(tmp_path / "in.bgcode", support.metadata_block(PRINTER_METADATA, PAIRS))
    block = z.PrinterMetadataBlock()
    read_single_block(source, block)
    target = tmp_path / "out.bgcode"
    write_after_header(
        target,
        z.ChecksumType.none,
        lambda f: block.write(file=f, compression_type=z.CompressionType.none, checksum_type=z.ChecksumType.none),
    )
    assert (
        target.read_bytes()
        == support.BinaryLayout(
            [support.metadata_block(PRINTER_METADATA, PAIRS, checksum=False)], checksum=False
        ).content
    )
    again = z.PrinterMetadataBlock()
    with opened(target, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        z.read_header(handle, header)
        z.read_next_block_header(handle, header, block_header)
        assert again.read_data(file=handle, file_header=header, block_header=block_header) == OK
    assert again.raw_data == PAIRS


@pytest.mark.parametrize("name", METADATA_CLASSES)
def test_derived_read_data_refuses_the_base_two_argument_form(tmp_path, name):
    cls, block_type = METADATA_CLASSES[name]
    path = single_block_file(tmp_path / "in.bgcode", support.metadata_block(block_type, PAIRS))
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        z.read_header(handle, header)
        z.read_next_block_header(handle, header, block_header)
        block = cls()
        with pytest.raises(TypeError):
            block.read_data(handle, block_header)
        assert block.raw_data == []
        assert block.read_data(handle, header, block_header) == OK
    assert block.raw_data == PAIRS


def test_base_read_data_reads_parameters_and_data_but_not_checksum(tmp_path):
    part = support.metadata_block(PRINTER_METADATA, PAIRS)
    path = support.BinaryLayout([part, support.metadata_block(PRINT_METADATA, [("k", "v")])]).write(tmp_path / "2.bg")
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        z.read_header(handle, header)
        z.read_next_block_header(handle, header, block_header)
        block = z.BaseMetadataBlock()
        assert block.read_data(file=handle, block_header=block_header) == OK
        assert block.raw_data == PAIRS
        # The stream stands on the block's 4 checksum bytes.
        following = z.ThumbnailParams()
        assert following.read(handle) == OK
    crc_low, crc_high = struct.unpack("<HH", part[-4:])
    assert (following.format, following.width, following.height) == (crc_low, crc_high, PRINT_METADATA)


@pytest.mark.parametrize(
    "cls, is_metadata",
    [
        (z.FileMetadataBlock, True),
        (z.PrinterMetadataBlock, True),
        (z.PrintMetadataBlock, True),
        (z.SlicerMetadataBlock, True),
        (z.ThumbnailBlock, False),
        (z.GCodeBlock, False),
    ],
)
def test_only_metadata_blocks_derive_from_base(cls, is_metadata):
    assert isinstance(cls(), z.BaseMetadataBlock) is is_metadata


def test_metadata_read_appends_and_raw_data_is_a_new_list(tmp_path):
    path = single_block_file(tmp_path / "in.bgcode", support.metadata_block(SLICER_METADATA, PAIRS))
    block = z.SlicerMetadataBlock()
    read_single_block(path, block)
    read_single_block(path, block)
    assert block.raw_data == PAIRS + PAIRS
    pairs = block.raw_data
    pairs.clear()
    assert block.raw_data == PAIRS + PAIRS
    assert block.raw_data is not block.raw_data
    assert all(type(pair) is tuple for pair in block.raw_data)


@pytest.mark.parametrize(
    "pairs",
    [[(b"key", b"\xff\xfe")], [(b"\xc3", b"value")], [(b"ok", b"fine"), (b"cut", b"\xe2\x82")]],
    ids=["bad_value", "bad_key", "cut_sequence"],
)
def test_metadata_raw_data_with_invalid_utf8_raises_and_keeps_block(tmp_path, pairs):
    path = single_block_file(tmp_path / "in.bgcode", support.metadata_block(PRINTER_METADATA, pairs))
    block = z.PrinterMetadataBlock()
    read_single_block(path, block)
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            _ = block.raw_data


def test_gcode_raw_data_with_invalid_utf8_raises(tmp_path):
    part = support.block(GCODE, struct.pack("<H", 0), b"G1 X1\n; \xff\xfe\n")
    path = single_block_file(tmp_path / "in.bgcode", part)
    block = z.GCodeBlock()
    read_single_block(path, block)
    with pytest.raises(UnicodeDecodeError):
        _ = block.raw_data


@pytest.mark.parametrize(
    "make, attribute",
    [
        (z.BaseMetadataBlock, "encoding_type"),
        (z.BaseMetadataBlock, "raw_data"),
        (z.SlicerMetadataBlock, "raw_data"),
        (z.GCodeBlock, "encoding_type"),
        (z.GCodeBlock, "raw_data"),
        (z.ThumbnailBlock, "params"),
    ],
)
def test_read_only_block_attributes(make, attribute):
    block = make()
    before = getattr(block, attribute)
    replacement = {"encoding_type": 1, "raw_data": [("a", "b")], "params": z.ThumbnailParams()}[attribute]
    with pytest.raises(AttributeError):
        setattr(block, attribute, replacement)
    assert type(getattr(block, attribute)) is type(before)


def test_default_block_attributes():
    assert z.BaseMetadataBlock().encoding_type == 0
    assert z.BaseMetadataBlock().raw_data == []
    assert z.GCodeBlock().encoding_type == 0
    assert z.GCodeBlock().raw_data == ""
    assert z.ThumbnailBlock().data() == b""


# ------------------------------------------------------------------ thumbnails


@pytest.fixture
def thumbnail_file(tmp_path):
    part = support.thumbnail_block(2, 320, 240, support.IMAGE)
    return single_block_file(tmp_path / "thumb.bgcode", part)


def test_thumbnail_params_is_a_live_view_of_the_block(thumbnail_file):
    block = z.ThumbnailBlock()
    params = block.params
    assert (params.format, params.width, params.height) == (0, 0, 0)
    read_single_block(thumbnail_file, block)
    assert (params.format, params.width, params.height) == (2, 320, 240)
    assert block.data() == support.IMAGE
    assert type(block.data()) is bytes


def test_thumbnail_params_stay_read_only_through_the_view(thumbnail_file):
    block = z.ThumbnailBlock()
    read_single_block(thumbnail_file, block)
    with pytest.raises(AttributeError):
        block.params.width = 120
    assert block.params.width == 320


def test_thumbnail_params_view_keeps_block_alive(thumbnail_file):
    block = z.ThumbnailBlock()
    read_single_block(thumbnail_file, block)
    params = block.params
    del block
    gc.collect()
    assert (params.format, params.width, params.height) == (2, 320, 240)


@pytest.mark.parametrize("checksum", list(z.ChecksumType.__members__.values()), ids=str)
def test_thumbnail_write_reproduces_the_block_bytes(tmp_path, thumbnail_file, checksum):
    block = z.ThumbnailBlock()
    read_single_block(thumbnail_file, block)
    target = tmp_path / "out.bgcode"
    write_after_header(target, checksum, lambda f: block.write(file=f, checksum_type=checksum))
    crc = checksum == z.ChecksumType.CRC32
    expected = support.BinaryLayout([support.thumbnail_block(2, 320, 240, support.IMAGE, crc)], crc).content
    assert target.read_bytes() == expected


def test_thumbnail_write_reports_invalid_params_as_result(tmp_path):
    path = tmp_path / "out.bgcode"
    with opened(path, "wb") as handle:
        assert z.ThumbnailBlock().write(handle, z.ChecksumType.CRC32) == z.EResult.InvalidThumbnailWidth
    assert path.read_bytes() == b""


def test_thumbnail_read_data_keyword_names(thumbnail_file):
    with opened(thumbnail_file, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        z.read_header(handle, header)
        z.read_next_block_header(handle, header, block_header)
        block = z.ThumbnailBlock()
        assert block.read_data(file=handle, file_header=header, block_header=block_header) == OK
    assert block.params.width == 320


# ------------------------------------------------------------------ G-code


@pytest.mark.parametrize("compression", list(z.CompressionType.__members__.values()), ids=str)
def test_gcode_block_write_then_read_back(tmp_path, compression):
    text = "G28\nG1 X10.5 Y-3 F3000\n; comment ü\nM104 S200\n" * 20
    source = single_block_file(tmp_path / "in.bgcode", support.gcode_block(text))
    block = z.GCodeBlock()
    read_single_block(source, block)
    assert block.raw_data == text
    assert block.encoding_type == 0

    target = tmp_path / "out.bgcode"
    write_after_header(
        target,
        z.ChecksumType.CRC32,
        lambda f: block.write(file=f, compression_type=compression, checksum_type=z.ChecksumType.CRC32),
    )
    assert verified_headers(target) == [(GCODE, compression.value)]
    again = z.GCodeBlock()
    read_single_block(target, again)
    assert again.raw_data == text


@pytest.mark.parametrize(
    "cls, method, docstring",
    [
        (z.BaseMetadataBlock, "read_data", "read block data in encoded format"),
        (z.FileMetadataBlock, "write", "write block header and data"),
        (z.PrintMetadataBlock, "read_data", "read block data"),
        (z.SlicerMetadataBlock, "write", "write block header and data"),
        (z.ThumbnailBlock, "write", "Write block header and data"),
        (z.ThumbnailBlock, "read_data", "Read block data"),
        (z.GCodeBlock, "write", "write block header and data"),
        (z.GCodeBlock, "read_data", "read block data"),
    ],
)
def test_block_method_docstrings(cls, method, docstring):
    assert getattr(cls, method).__doc__.endswith("\n\n" + docstring + "\n")


@pytest.mark.parametrize("cls", [z.ThumbnailBlock, z.GCodeBlock, z.BaseMetadataBlock, z.BinarizerConfig, z.Binarizer])
def test_classes_have_no_docstring_and_one_constructor(cls):
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls(1)
