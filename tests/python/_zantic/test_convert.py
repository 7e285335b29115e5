"""The two whole-file conversions through Python, with their defaults."""

import _zantic as z
import pytest
import support
from support import FILE_METADATA, GCODE, PRINT_METADATA, PRINTER_METADATA, SLICER_METADATA, THUMBNAIL, opened

OK = z.EResult.Success
C = z.CompressionType
ORDER = [FILE_METADATA, PRINTER_METADATA, THUMBNAIL, PRINT_METADATA, SLICER_METADATA, GCODE]


def layout(path):
    """(checksum type, [(type, compression)...], G-code encoding of the first G-code block)."""
    with opened(path, "rb") as handle:
        header, blocks = support.walk_blocks(handle)
        block_header = z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header, z.EBlockType.GCode) == OK
        gcode = z.GCodeBlock()
        assert gcode.read_data(handle, header, block_header) == OK
    return header.checksum_type, [(kind, compression) for kind, compression, _, _ in blocks], gcode.encoding_type


def test_ascii_to_binary_with_default_config(converted_file):
    checksum, blocks, encoding = layout(converted_file)
    assert checksum == 1
    assert blocks == [
        (FILE_METADATA, 0), (PRINTER_METADATA, 0), (THUMBNAIL, 0), (PRINT_METADATA, 0),
        (SLICER_METADATA, C.Deflate.value), (GCODE, C.Heatshrink_12_4.value),
    ]  # fmt: skip
    assert encoding == z.GCodeEncodingType.MeatPackComments.value
    with opened(converted_file, "rb") as handle:
        assert z.is_valid_binary_gcode(handle, check_contents=True) == OK


def test_default_config_equals_get_config_and_keyword_names(tmp_path, ascii_file, converted_file):
    explicit = tmp_path / "explicit.bgcode"
    with opened(ascii_file, "rb") as infile, opened(explicit, "wb") as outfile:
        assert z.from_ascii_to_binary(infile=infile, outfile=outfile, config=z.get_config()) == OK
    assert explicit.read_bytes() == converted_file.read_bytes()


def test_changed_config_applies_and_leaves_the_default_alone(tmp_path, ascii_file, converted_file):
    config = z.get_config()
    config.compression.gcode = C.none
    config.gcode_encoding = z.GCodeEncodingType.none
    config.checksum = z.ChecksumType.none
    changed = tmp_path / "changed.bgcode"
    assert support.convert_to_binary(ascii_file, changed, config=config) == OK
    checksum, blocks, encoding = layout(changed)
    assert (checksum, blocks[-1], encoding) == (0, (GCODE, 0), 0)
    again = tmp_path / "again.bgcode"
    assert support.convert_to_binary(ascii_file, again) == OK
    assert again.read_bytes() == converted_file.read_bytes()


def test_record_default_config_is_not_the_conversion_default(tmp_path, ascii_file):
    target = tmp_path / "record.bgcode"
    assert support.convert_to_binary(ascii_file, target, config=z.BinarizerConfig()) == OK
    checksum, blocks, encoding = layout(target)
    assert checksum == 1
    assert [kind for kind, _ in blocks] == ORDER
    assert all(compression == 0 for _, compression in blocks)
    assert encoding == 0


@pytest.mark.parametrize(
    "content, expected",
    [
        (support.BinaryLayout(support.standard_blocks()).content, z.EResult.AlreadyBinarized),
        (b"G28\nG1 X1 Y1\n; printer_model = QK1\n", z.EResult.InvalidAsciiGCodeFile),
    ],
    ids=["already_binary", "no_producer_line"],
)
def test_ascii_to_binary_failures_are_results_and_write_nothing(tmp_path, content, expected):
    source, target = tmp_path / "in.gcode", tmp_path / "out.bgcode"
    source.write_bytes(content)
    assert support.convert_to_binary(source, target) == expected
    assert target.read_bytes() == b""


def test_binary_to_ascii_writes_the_comment_conventions(tmp_path, converted_file):
    target = tmp_path / "back.gcode"
    assert support.convert_to_ascii(converted_file, target) == OK
    lines = target.read_text().splitlines()
    assert lines[:2] == [support.PRODUCER_LINE, "; prepared by Test Lab"]
    for expected in (
        "; printer_model = QK1",
        "; thumbnail begin 16x12 160",
        "G1 X5 Y10 E0.625",
        "; total toolchanges = 0",
        "; quorvane_config = begin",
        "; wipe_distance = 1.5",
        "; quorvane_config = end",
    ):
        assert expected in lines
    assert lines.index("G1 X39 Y78 E4.875") < lines.index("; total toolchanges = 0")


def test_round_trip_through_both_conversions_keeps_the_contents(tmp_path, converted_file):
    text, rebuilt = tmp_path / "back.gcode", tmp_path / "rebuilt.bgcode"
    assert support.convert_to_ascii(converted_file, text, verify_checksum=True) == OK
    assert support.convert_to_binary(text, rebuilt) == OK
    assert rebuilt.read_bytes() == converted_file.read_bytes()


def test_gcode_holding_byte_ff_comes_back_unchanged(tmp_path):
    # The default configuration packs G-code with MeatPack, which cannot carry 0xFF.
    gcode = b"M117 \xff\xffAB\n; note \xff\xff\xfb\nG1 X1 Y2\n"
    source = tmp_path / "ff.gcode"
    source.write_bytes(support.ascii_gcode().encode().replace(b"G28\n", b"G28\n" + gcode))
    binary, text = tmp_path / "ff.bgcode", tmp_path / "back.gcode"
    assert support.convert_to_binary(source, binary) == OK
    assert support.convert_to_ascii(binary, text) == OK
    assert gcode in text.read_bytes()


@pytest.fixture
def corrupt_gcode_checksum(tmp_path, converted_file):
    """The converted file with the stored checksum of its last (G-code) block altered."""
    content = bytearray(converted_file.read_bytes())
    content[-1] ^= 0xFF
    path = tmp_path / "corrupt.bgcode"
    path.write_bytes(bytes(content))
    assert layout(path)[1][-1][0] == GCODE
    return path


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, z.EResult.InvalidChecksum), ({"verify_checksum": True}, z.EResult.InvalidChecksum),
     ({"verify_checksum": False}, OK)],
    ids=["default", "true", "false"],
)  # fmt: skip
def test_verify_checksum_defaults_to_true(tmp_path, corrupt_gcode_checksum, kwargs, expected):
    target = tmp_path / "out.gcode"
    assert support.convert_to_ascii(corrupt_gcode_checksum, target, **kwargs) == expected


def test_binary_to_ascii_of_text_input_reports_result(tmp_path, ascii_file):
    target = tmp_path / "out.gcode"
    with opened(ascii_file, "rb") as infile, opened(target, "wb") as outfile:
        assert z.from_binary_to_ascii(infile=infile, outfile=outfile, verify_checksum=False) == (
            z.EResult.InvalidMagicNumber
        )
    assert target.read_bytes() == b""


@pytest.mark.parametrize("verify_checksum", [False, True])
def test_binary_to_ascii_refuses_a_thumbnail_header_naming_a_compression(tmp_path, verify_checksum):
    source = tmp_path / "hidden.bgcode"
    source.write_bytes(support.block_hidden_in_thumbnail())
    target = tmp_path / "out.gcode"
    result = support.convert_to_ascii(source, target, verify_checksum=verify_checksum)
    assert result == z.EResult.InvalidCompressionType


@pytest.mark.parametrize(
    "function, docstring",
    [
        (z.from_ascii_to_binary, "Convert ascii gcode to binary format"),
        (z.from_binary_to_ascii, "Convert binary gcode to textual format"),
    ],
)
def test_conversion_docstrings(function, docstring):
    assert function.__doc__.endswith("\n\n" + docstring + "\n")


def test_conversion_signatures_show_keyword_names_and_defaults():
    assert z.from_binary_to_ascii.__doc__.startswith(
        "from_binary_to_ascii(infile: _zantic.FILEWrapper, outfile: _zantic.FILEWrapper, verify_checksum: bool = True)"
    )
    assert z.from_ascii_to_binary.__doc__.startswith(
        "from_ascii_to_binary(infile: _zantic.FILEWrapper, outfile: _zantic.FILEWrapper, "
        "config: _zantic.BinarizerConfig = "
    )
