"""The seven enumerations: names, values, order and the behaviour every
member has; plain ints are never taken in place of a member."""

import pickle

import _zantic as z
import pytest

RESULT_NAMES = [
    "Success", "ReadError", "WriteError", "InvalidMagicNumber", "InvalidVersionNumber",
    "InvalidChecksumType", "InvalidBlockType", "InvalidCompressionType", "InvalidMetadataEncodingType",
    "InvalidGCodeEncodingType", "DataCompressionError", "DataUncompressionError", "MetadataEncodingError",
    "MetadataDecodingError", "GCodeEncodingError", "GCodeDecodingError", "BlockNotFound", "InvalidChecksum",
    "InvalidThumbnailFormat", "InvalidThumbnailWidth", "InvalidThumbnailHeight", "InvalidThumbnailDataSize",
    "InvalidBinaryGCodeFile", "InvalidAsciiGCodeFile", "InvalidSequenceOfBlocks", "InvalidBuffer",
    "AlreadyBinarized", "MissingPrinterMetadata", "MissingPrintMetadata", "MissingSlicerMetadata",
]  # fmt: skip

ENUMS = {
    "EResult": list(enumerate(RESULT_NAMES)),
    "CompressionType": [(0, "none"), (1, "Deflate"), (2, "Heatshrink_11_4"), (3, "Heatshrink_12_4")],
    "GCodeEncodingType": [(0, "none"), (1, "MeatPack"), (2, "MeatPackComments")],
    "MetadataEncodingType": [(0, "INI")],
    "ChecksumType": [(0, "none"), (1, "CRC32")],
    "EBlockType": [
        (0, "FileMetadata"), (1, "GCode"), (2, "SlicerMetadata"),
        (3, "PrinterMetadata"), (4, "PrintMetadata"), (5, "Thumbnail"),
    ],
    "EThumbnailFormat": [(0, "PNG"), (1, "JPG"), (2, "QOI")],
}  # fmt: skip


@pytest.mark.parametrize("enum_name, members", ENUMS.items(), ids=ENUMS.keys())
def test_members_names_values_and_order(enum_name, members):
    enum = getattr(z, enum_name)
    assert [(member.value, name) for name, member in enum.__members__.items()] == members
    for value, name in members:
        member = getattr(enum, name)
        assert member.name == name
        assert member.value == value
        assert int(member) == value
        assert enum(value) == member
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        assert str(member) == f"{enum_name}.{name}"
        assert name in enum.__doc__


@pytest.mark.parametrize("enum_name", ENUMS)
def test_members_hash_compare_and_pickle_by_value(enum_name):
    enum = getattr(z, enum_name)
    members = list(enum.__members__.values())
    assert len({hash(member) for member in members}) == len(members)
    assert {member: member.name for member in members}[enum(0)] == members[0].name
    for member in members:
        assert pickle.loads(pickle.dumps(member)) == member


@pytest.mark.parametrize("value", [30, 1000, 65535])
def test_unnamed_values_in_16_bits_can_be_constructed(value):
    result = z.EResult(value)
    assert result.value == value
    assert result not in z.EResult.__members__.values()


@pytest.mark.parametrize("value", [-1, 65536, 2**40])
def test_values_outside_16_bits_are_refused(value):
    with pytest.raises(TypeError):
        z.EResult(value)


@pytest.mark.parametrize(
    "operation",
    [
        lambda: z.EResult.ReadError + 1,
        lambda: z.CompressionType.Deflate | z.CompressionType.Heatshrink_11_4,
        lambda: z.EBlockType.GCode < z.EBlockType.Thumbnail,
        lambda: -z.ChecksumType.CRC32,
    ],
    ids=["add", "or", "less", "negate"],
)
def test_no_arithmetic_or_ordering(operation):
    with pytest.raises(TypeError):
        operation()


def test_members_do_not_equal_plain_ints_or_other_enums():
    assert (z.EResult.Success == 0) is False
    assert (z.ChecksumType.CRC32 == 1) is False
    assert (z.CompressionType.none == z.ChecksumType.none) is False


# A plain int where a member is expected is not converted.
PLAIN_INT_CALLS = {
    "translate_result": lambda f: z.translate_result(17),
    "block_parameters_size": lambda f: z.block_parameters_size(3),
    "checksum_size": lambda f: z.checksum_size(1),
    "search_block_type": lambda f: z.read_next_block_header(f, z.FileHeader(), z.BlockHeader(), 1),
    "metadata_write_compression": lambda f: z.PrinterMetadataBlock().write(f, 0, z.ChecksumType.none),
    "metadata_write_checksum": lambda f: z.PrinterMetadataBlock().write(f, z.CompressionType.none, 0),
    "thumbnail_write_checksum": lambda f: z.ThumbnailBlock().write(f, 1),
    "gcode_write_compression": lambda f: z.GCodeBlock().write(f, 3, z.ChecksumType.CRC32),
}


@pytest.mark.parametrize("call", PLAIN_INT_CALLS.values(), ids=PLAIN_INT_CALLS.keys())
def test_plain_int_for_enumeration_argument_raises_type_error(tmp_path, call):
    path = tmp_path / "scratch.out"
    handle = z.open(str(path), "w+b")
    try:
        with pytest.raises(TypeError):
            call(handle)
    finally:
        z.close(handle)
    assert path.stat().st_size == 0


@pytest.mark.parametrize(
    "record, attribute",
    [
        (z.BinarizerConfig, "checksum"),
        (z.BinarizerConfig, "gcode_encoding"),
        (z.BinarizerConfig, "metadata_encoding"),
        (z.BinarizerCompression, "gcode"),
    ],
)
def test_plain_int_assigned_to_enumeration_attribute_raises_type_error(record, attribute):
    instance = record()
    before = getattr(instance, attribute)
    with pytest.raises(TypeError):
        setattr(instance, attribute, 1)
    assert getattr(instance, attribute) == before
