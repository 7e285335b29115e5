"""Attribute rules of the configuration and data records: views of the
system's classes, new values otherwise, copies on assignment, and the
safety of thumbnail items."""

import gc

import _zantic as z
import pytest
import support
from support import PRINTER_METADATA, opened

OK = z.EResult.Success
C = z.CompressionType

COMPRESSION_FIELDS = ["file_metadata", "printer_metadata", "print_metadata", "slicer_metadata", "gcode"]


def fill(block, block_type, pairs, tmp_path):
    """Reads `pairs` into the metadata `block` from a small file; returns the block."""
    path = support.BinaryLayout([support.metadata_block(block_type, pairs)]).write(tmp_path / f"{block_type}.bg")
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header) == OK
        assert block.read_data(handle, header, block_header) == OK
    return block


def thumbnail(tmp_path, width, image):
    path = support.BinaryLayout([support.thumbnail_block(0, width, 4, image)]).write(tmp_path / f"t{width}.bg")
    block = z.ThumbnailBlock()
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        z.read_header(handle, header)
        z.read_next_block_header(handle, header, block_header)
        assert block.read_data(handle, header, block_header) == OK
    return block


def config_values(config):
    compression = config.compression
    return (
        tuple(getattr(compression, field) for field in COMPRESSION_FIELDS),
        config.gcode_encoding,
        config.metadata_encoding,
        config.checksum,
    )


RECORD_DEFAULTS = ((C.none,) * 5, z.GCodeEncodingType.none, z.MetadataEncodingType.INI, z.ChecksumType.CRC32)
CONVERSION_DEFAULTS = (
    (C.none, C.none, C.none, C.Deflate, C.Heatshrink_12_4),
    z.GCodeEncodingType.MeatPackComments,
    z.MetadataEncodingType.INI,
    z.ChecksumType.CRC32,
)


def test_record_and_conversion_defaults():
    assert all(getattr(z.BinarizerCompression(), field) == C.none for field in COMPRESSION_FIELDS)
    assert config_values(z.BinarizerConfig()) == RECORD_DEFAULTS
    assert config_values(z.get_config()) == CONVERSION_DEFAULTS
    assert z.get_config.__doc__.endswith("\n\nCreate a default configuration for ascii to binary gcode conversion\n")


def test_get_config_returns_a_fresh_object_each_call():
    first = z.get_config()
    first.checksum = z.ChecksumType.none
    first.compression.gcode = C.none
    second = z.get_config()
    assert second is not first
    assert config_values(second) == CONVERSION_DEFAULTS


@pytest.mark.parametrize("field", COMPRESSION_FIELDS)
def test_compression_fields_read_as_new_values_and_assign(field):
    compression = z.BinarizerCompression()
    old = getattr(compression, field)
    setattr(compression, field, C.Heatshrink_11_4)
    assert old == C.none
    assert getattr(compression, field) == C.Heatshrink_11_4
    assert all(getattr(compression, other) == C.none for other in COMPRESSION_FIELDS if other != field)


@pytest.mark.parametrize(
    "attribute, value",
    [
        ("gcode_encoding", z.GCodeEncodingType.MeatPack),
        ("metadata_encoding", z.MetadataEncodingType.INI),
        ("checksum", z.ChecksumType.none),
    ],
)
def test_config_enumeration_attributes_are_new_values(attribute, value):
    config = z.BinarizerConfig()
    before = getattr(config, attribute)
    kept = getattr(config, attribute)
    setattr(config, attribute, value)
    assert kept == before
    assert getattr(config, attribute) == value


def test_config_compression_is_a_view_of_the_config():
    config = z.BinarizerConfig()
    config.compression.gcode = C.Deflate
    assert config.compression.gcode == C.Deflate
    view = config.compression
    config.compression.slicer_metadata = C.Heatshrink_12_4
    assert view.slicer_metadata == C.Heatshrink_12_4


def test_compression_view_keeps_config_alive():
    view = z.get_config().compression
    gc.collect()
    assert view.gcode == C.Heatshrink_12_4
    view.gcode = C.none
    assert view.gcode == C.none


def test_assigning_compression_stores_a_copy():
    compression = z.BinarizerCompression()
    compression.gcode = C.Deflate
    config = z.BinarizerConfig()
    config.compression = compression
    compression.gcode = C.Heatshrink_11_4
    assert config.compression.gcode == C.Deflate


@pytest.mark.parametrize(
    "record, attribute",
    [
        (z.BinarizerConfig, "compression"),
        (z.BinaryData, "file_metadata"),
        (z.BinaryData, "printer_metadata"),
        (z.BinaryData, "slicer_metadata"),
        (z.BinaryData, "print_metadata"),
    ],
)
def test_assigning_none_to_class_attribute_raises_runtime_error(record, attribute):
    with pytest.raises(RuntimeError) as caught:
        setattr(record(), attribute, None)
    assert str(caught.value) == ""


@pytest.mark.parametrize(
    "attribute, wrong",
    [
        ("printer_metadata", z.PrintMetadataBlock),
        ("print_metadata", z.PrinterMetadataBlock),
        ("file_metadata", z.BaseMetadataBlock),
        ("slicer_metadata", z.GCodeBlock),
    ],
)
def test_assigning_block_of_other_class_raises_type_error(attribute, wrong):
    with pytest.raises(TypeError):
        setattr(z.BinaryData(), attribute, wrong())


def test_binary_data_members_are_views_and_distinct(tmp_path):
    data = z.BinaryData()
    fill(data.printer_metadata, PRINTER_METADATA, support.PRINTER_PAIRS, tmp_path)
    assert data.printer_metadata.raw_data == support.PRINTER_PAIRS
    assert data.print_metadata.raw_data == []
    assert isinstance(data.printer_metadata, z.PrinterMetadataBlock)
    assert isinstance(data.print_metadata, z.PrintMetadataBlock)


def test_assigning_block_stores_a_copy(tmp_path):
    block = fill(z.PrinterMetadataBlock(), PRINTER_METADATA, support.PRINTER_PAIRS, tmp_path)
    data = z.BinaryData()
    data.printer_metadata = block
    fill(block, PRINTER_METADATA, [("extra", "1")], tmp_path)  # appends to the original only
    assert block.raw_data == support.PRINTER_PAIRS + [("extra", "1")]
    assert data.printer_metadata.raw_data == support.PRINTER_PAIRS


def test_block_view_keeps_record_alive(tmp_path):
    view = z.BinaryData().slicer_metadata
    gc.collect()
    assert view.raw_data == []
    assert view.encoding_type == 0


# ------------------------------------------------------------------ thumbnails


def test_thumbnails_read_as_new_list_and_assign_copies(tmp_path):
    data = z.BinaryData()
    assert data.thumbnails == []
    first, second = thumbnail(tmp_path, 8, b"first image"), thumbnail(tmp_path, 16, b"second")
    data.thumbnails = [first, second]
    listed = data.thumbnails
    assert listed is not data.thumbnails
    listed.pop()
    assert [item.data() for item in data.thumbnails] == [b"first image", b"second"]
    assert [item.params.width for item in data.thumbnails] == [8, 16]
    # The stored blocks are copies: the assigned objects stay separate.
    assert data.thumbnails[0] is not first


def test_thumbnail_items_stay_valid_after_list_is_replaced(tmp_path):
    data = z.BinaryData()
    data.thumbnails = [thumbnail(tmp_path, 8, b"a" * 50), thumbnail(tmp_path, 9, b"b" * 60)]
    old = data.thumbnails
    data.thumbnails = []
    gc.collect()
    assert [item.data() for item in old] == [b"a" * 50, b"b" * 60]
    assert [item.params.width for item in old] == [8, 9]


def test_thumbnail_items_stay_valid_after_record_is_destroyed(tmp_path):
    binarizer = z.Binarizer()
    binarizer.get_binary_data().thumbnails = [thumbnail(tmp_path, 12, b"c" * 70)]
    items = binarizer.get_binary_data().thumbnails
    params = items[0].params
    del binarizer
    gc.collect()
    assert items[0].data() == b"c" * 70
    assert params.width == 12


def test_thumbnails_refuse_items_of_other_classes():
    data = z.BinaryData()
    with pytest.raises(TypeError):
        data.thumbnails = [z.GCodeBlock()]
    assert data.thumbnails == []
