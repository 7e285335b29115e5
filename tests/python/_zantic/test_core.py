"""Header classes and core functions over hand-assembled binary files:
results, where the stream is left, overloads, keyword names, docstrings."""

import struct

import _zantic as z
import pytest
import support
from support import FILE_METADATA, GCODE, PRINT_METADATA, PRINTER_METADATA, SLICER_METADATA, THUMBNAIL, opened

OK = z.EResult.Success


def doc_shape(*lines):
    return "\n" + "".join(" " * 12 + line + "\n" for line in lines) + " " * 8


def next_header_type(handle):
    """Reads the block header at the current position: tells where the stream is."""
    header = z.BlockHeader()
    assert header.read(handle) == OK
    return header.type


@pytest.fixture
def navigation(standard_file):
    """An open standard file with its header read: (handle, file header)."""
    path, _ = standard_file
    with opened(path, "rb") as handle:
        header = z.FileHeader()
        assert z.read_header(handle, header) == OK
        yield handle, header


# ------------------------------------------------------------------ header classes


@pytest.mark.parametrize(
    "make, expected",
    [
        (z.FileHeader, {"magic": 0x45444347, "version": 1, "checksum_type": 0}),
        (z.BlockHeader, {"type": 0, "compression": 0, "uncompressed_size": 0, "compressed_size": 0}),
        (z.ThumbnailParams, {"format": 0, "width": 0, "height": 0}),
    ],
    ids=["FileHeader", "BlockHeader", "ThumbnailParams"],
)
def test_header_defaults_are_plain_ints_and_read_only(make, expected):
    instance = make()
    for attribute, value in expected.items():
        assert type(getattr(instance, attribute)) is int
        assert getattr(instance, attribute) == value
        with pytest.raises(AttributeError):
            setattr(instance, attribute, value + 1)
        assert getattr(instance, attribute) == value


def test_block_header_size_and_hidden_position():
    header = z.BlockHeader()
    assert header.get_size() == 8
    assert not hasattr(header, "position")


@pytest.mark.parametrize("make", [z.FileHeader, z.BlockHeader, z.ThumbnailParams])
@pytest.mark.parametrize("method", ["read", "write"])
def test_header_read_and_write_take_handle_positionally_only(tmp_path, make, method):
    with opened(tmp_path / "h.bin", "w+b") as handle:
        with pytest.raises(TypeError):
            getattr(make(), method)(file=handle)


@pytest.mark.parametrize(
    "make, expected",
    [
        (z.FileHeader, b"GCDE\x01\x00\x00\x00\x00\x00"),
        (z.BlockHeader, bytes(8)),
        (z.ThumbnailParams, bytes(6)),
    ],
    ids=["FileHeader", "BlockHeader", "ThumbnailParams"],
)
def test_header_write_stores_default_bytes(tmp_path, make, expected):
    path = tmp_path / "written.bin"
    with opened(path, "wb") as handle:
        assert make().write(handle) == OK
    assert path.read_bytes() == expected


def test_header_objects_are_filled_in_place_by_read(tmp_path):
    path = tmp_path / "params.bin"
    path.write_bytes(struct.pack("<HHH", 2, 300, 200) + struct.pack("<HHII", GCODE, 1, 90, 40))
    params, block_header = z.ThumbnailParams(), z.BlockHeader()
    with opened(path, "rb") as handle:
        assert params.read(handle) == OK
        assert block_header.read(handle) == OK
    assert (params.format, params.width, params.height) == (2, 300, 200)
    assert (block_header.type, block_header.compression) == (GCODE, 1)
    assert (block_header.uncompressed_size, block_header.compressed_size) == (90, 40)
    assert block_header.get_size() == 12


def test_file_header_read_of_crc32_file_gives_int_not_member(navigation):
    _, header = navigation
    assert header.magic == 0x45444347
    assert header.version == 1
    assert header.checksum_type == 1
    assert (header.checksum_type == z.ChecksumType.CRC32) is False


def test_failed_header_read_keeps_fields_read_so_far(tmp_path):
    path = tmp_path / "bad.bgcode"
    path.write_bytes(support.file_header(checksum_type=5, version=9))
    header = z.FileHeader()
    with opened(path, "rb") as handle:
        assert z.read_header(handle, header) == z.EResult.InvalidChecksumType
    assert (header.version, header.checksum_type) == (9, 5)


# ------------------------------------------------------------------ read_header


@pytest.mark.parametrize(
    "file_version, extra, expected",
    [
        (1, (), OK),
        (1, (0,), z.EResult.InvalidVersionNumber),
        (1, (1,), OK),
        (7, (), OK),
        (7, (1,), z.EResult.InvalidVersionNumber),
        (7, (7,), OK),
        (7, (2**32 - 1,), OK),
    ],
)
def test_read_header_overloads_by_argument_count(tmp_path, file_version, extra, expected):
    path = tmp_path / "versioned.bgcode"
    path.write_bytes(support.file_header(version=file_version))
    header = z.FileHeader()
    with opened(path, "rb") as handle:
        assert z.read_header(handle, header, *extra) == expected
    assert header.version == file_version


def test_file_header_read_method_has_no_version_limit(tmp_path):
    path = tmp_path / "v7.bgcode"
    path.write_bytes(support.file_header(version=7))
    header = z.FileHeader()
    with opened(path, "rb") as handle:
        assert header.read(handle) == OK
    assert header.version == 7


@pytest.mark.parametrize("max_version", [-1, 2**32, 1.0, "1"])
def test_read_header_refuses_max_version_outside_unsigned_32_bits(navigation, max_version):
    handle, header = navigation
    with pytest.raises(TypeError):
        z.read_header(handle, header, max_version)


def test_read_header_rewinds_first_and_leaves_first_block_header(navigation):
    handle, header = navigation
    assert next_header_type(handle) == FILE_METADATA
    assert z.ThumbnailParams().read(handle) == OK  # anywhere inside the block
    assert z.read_header(handle, header) == OK
    assert next_header_type(handle) == FILE_METADATA


# ------------------------------------------------------------------ block navigation


def test_read_next_block_header_leaves_parameters_of_that_block(navigation):
    handle, header = navigation
    block_header = z.BlockHeader()
    assert z.read_next_block_header(handle, header, block_header) == OK
    assert block_header.type == FILE_METADATA
    block = z.BaseMetadataBlock()
    assert block.read_data(handle, block_header) == OK
    assert block.raw_data == [("Producer", "Quorvane 2.8.0")]


def test_walk_with_skip_block_content_visits_blocks_in_file_order(navigation):
    handle, header = navigation
    block_header = z.BlockHeader()
    types = []
    while z.read_next_block_header(handle, header, block_header) == OK:
        types.append(block_header.type)
        assert z.skip_block_content(handle, header, block_header) == OK
    assert types == [FILE_METADATA, PRINTER_METADATA, THUMBNAIL, PRINT_METADATA, SLICER_METADATA, GCODE]


@pytest.mark.parametrize(
    "block_type, check",
    [
        (z.EBlockType.Thumbnail, lambda handle, fh, bh: _params(handle) == (0, 8, 6)),
        (z.EBlockType.GCode, lambda handle, fh, bh: _gcode_text(handle, fh, bh) == support.GCODE_TEXT),
        (z.EBlockType.SlicerMetadata, lambda handle, fh, bh: _pairs(handle, bh) == support.SLICER_PAIRS),
    ],
    ids=["thumbnail", "gcode", "slicer"],
)
def test_search_from_first_header_lands_on_parameters_of_found_block(navigation, block_type, check):
    handle, header = navigation
    block_header = z.BlockHeader()
    assert z.read_next_block_header(handle, header, block_header, block_type) == OK
    assert block_header.type == block_type.value
    assert check(handle, header, block_header)


def _params(handle):
    params = z.ThumbnailParams()
    assert params.read(handle) == OK
    return (params.format, params.width, params.height)


def _gcode_text(handle, file_header, block_header):
    block = z.GCodeBlock()
    assert block.read_data(handle, file_header, block_header) == OK
    return block.raw_data


def _pairs(handle, block_header):
    block = z.BaseMetadataBlock()
    assert block.read_data(handle, block_header) == OK
    return block.raw_data


def test_search_without_match_restores_position(tmp_path):
    path = support.BinaryLayout(support.standard_blocks(thumbnails=())).write(tmp_path / "plain.bgcode")
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == z.EResult.BlockNotFound
        assert next_header_type(handle) == FILE_METADATA


@pytest.fixture
def corrupt_thumbnail(tmp_path):
    """The standard file with one image byte of the thumbnail block flipped."""
    layout = support.BinaryLayout(support.standard_blocks())
    content = bytearray(layout.content)
    content[layout.offsets[2] + 8 + 6 + 10] ^= 0x01
    path = tmp_path / "corrupt.bgcode"
    path.write_bytes(bytes(content))
    return path


def test_read_next_block_header_never_verifies_but_verify_does(corrupt_thumbnail):
    with opened(corrupt_thumbnail, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        results = []
        while z.read_next_block_header(handle, header, block_header) == OK:
            results.append((block_header.type, z.verify_block_checksum(handle, header, block_header)))
        assert results == [
            (FILE_METADATA, OK), (PRINTER_METADATA, OK), (THUMBNAIL, z.EResult.InvalidChecksum),
            (PRINT_METADATA, OK), (SLICER_METADATA, OK), (GCODE, OK),
        ]  # fmt: skip
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == OK


def test_verify_block_checksum_leaves_next_block_header(navigation):
    handle, header = navigation
    block_header = z.BlockHeader()
    assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == OK
    assert z.verify_block_checksum(handle, header, block_header) == OK
    assert next_header_type(handle) == PRINT_METADATA


def test_verify_block_checksum_without_checksums_does_not_move(tmp_path):
    path = support.BinaryLayout(support.standard_blocks(checksum=False), checksum=False).write(tmp_path / "n.bgcode")
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == OK
        assert z.verify_block_checksum(handle, header, block_header) == OK
        assert _params(handle) == (0, 8, 6)


def test_skip_block_works_from_anywhere_using_recorded_position(navigation):
    handle, header = navigation
    block_header = z.BlockHeader()
    assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == OK
    z.rewind(handle)
    assert z.skip_block(handle, header, block_header) == OK
    assert next_header_type(handle) == PRINT_METADATA


# ------------------------------------------------------------------ validity


def _variant(name):
    blocks = support.standard_blocks()
    if name == "valid":
        return support.BinaryLayout(blocks).content
    if name == "no_checksums":
        return support.BinaryLayout(support.standard_blocks(checksum=False), checksum=False).content
    if name == "print_metadata_first":
        return support.BinaryLayout([blocks[3], blocks[1], blocks[4], blocks[5]]).content
    if name == "gcode_before_slicer":
        return support.BinaryLayout([blocks[1], blocks[3], blocks[5], blocks[4]]).content
    if name == "compressed_thumbnail":
        return support.block_hidden_in_thumbnail()
    if name == "trailing_bytes":
        return support.BinaryLayout(blocks).content + b"\x01\x00"
    if name == "bad_magic":
        return b"GCDX" + support.BinaryLayout(blocks).content[4:]
    if name == "three_bytes":
        return b"GCD"
    raise AssertionError(name)


@pytest.mark.parametrize(
    "variant, magic_only, with_contents",
    [
        ("valid", OK, OK),
        ("no_checksums", OK, OK),
        ("print_metadata_first", OK, z.EResult.InvalidBlockType),
        ("gcode_before_slicer", OK, z.EResult.InvalidBlockType),
        ("compressed_thumbnail", OK, z.EResult.InvalidCompressionType),
        ("trailing_bytes", OK, z.EResult.ReadError),
        ("bad_magic", z.EResult.InvalidMagicNumber, z.EResult.InvalidMagicNumber),
        ("three_bytes", z.EResult.ReadError, z.EResult.ReadError),
    ],
)
def test_is_valid_binary_gcode_modes(tmp_path, variant, magic_only, with_contents):
    path = tmp_path / f"{variant}.bgcode"
    path.write_bytes(_variant(variant))
    with opened(path, "rb") as handle:
        assert z.is_valid_binary_gcode(handle) == magic_only
        assert z.is_valid_binary_gcode(handle, check_contents=False) == magic_only
        assert z.is_valid_binary_gcode(handle, check_contents=True) == with_contents


def test_is_valid_binary_gcode_checks_checksums_only_with_contents(corrupt_thumbnail):
    with opened(corrupt_thumbnail, "rb") as handle:
        assert z.is_valid_binary_gcode(handle) == OK
        assert z.is_valid_binary_gcode(handle, True) == z.EResult.InvalidChecksum


@pytest.mark.parametrize("check_contents", [False, True])
def test_is_valid_binary_gcode_keeps_position(corrupt_thumbnail, check_contents):
    with opened(corrupt_thumbnail, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        assert z.read_next_block_header(handle, header, block_header, z.EBlockType.Thumbnail) == OK
        z.is_valid_binary_gcode(handle, check_contents)
        assert _params(handle) == (0, 8, 6)


# ------------------------------------------------------------------ sizes and texts


@pytest.mark.parametrize("block_type", list(z.EBlockType.__members__.values()))
def test_block_parameters_size(block_type):
    expected = 6 if block_type == z.EBlockType.Thumbnail else 2
    assert z.block_parameters_size(block_type) == expected
    assert z.block_parameters_size(type=block_type) == expected


@pytest.mark.parametrize("checksum_type, expected", [(z.ChecksumType.none, 0), (z.ChecksumType.CRC32, 4)])
def test_checksum_size(checksum_type, expected):
    assert z.checksum_size(type=checksum_type) == expected


def test_payload_and_content_sizes_of_every_block(navigation, standard_file):
    handle, header = navigation
    _, layout = standard_file
    ends = layout.offsets[1:] + [len(layout.content)]
    block_header = z.BlockHeader()
    for start, end in zip(layout.offsets, ends, strict=True):
        assert z.read_next_block_header(handle, header, block_header) == OK
        content = end - start - block_header.get_size()
        assert z.block_content_size(header, block_header) == content
        assert z.block_content_size(file_header=header, block_header=block_header) == content
        assert z.block_payload_size(block_header=block_header) == content - 4
        assert z.skip_block(handle, header, block_header) == OK


def test_payload_of_compressed_header_counts_compressed_size(tmp_path):
    path = tmp_path / "compressed.bin"
    path.write_bytes(struct.pack("<HHII", GCODE, 1, 500, 40))
    block_header = z.BlockHeader()
    with opened(path, "rb") as handle:
        assert block_header.read(handle) == OK
    assert block_header.get_size() == 12
    assert z.block_payload_size(block_header) == 2 + 40
    assert z.block_content_size(z.FileHeader(), block_header) == 2 + 40


def test_thumbnail_header_naming_a_compression_is_refused(tmp_path):
    path = tmp_path / "thumbnail.bin"
    path.write_bytes(struct.pack("<HHII", THUMBNAIL, 1, 500, 40))
    block_header = z.BlockHeader()
    with opened(path, "rb") as handle:
        assert block_header.read(handle) == z.EResult.InvalidCompressionType


@pytest.mark.parametrize(
    "result, text",
    [
        (z.EResult.Success, "Success"),
        (z.EResult.InvalidChecksum, "Invalid checksum"),
        (z.EResult.InvalidGCodeEncodingType, "Invalid gcode encoding type"),
        (z.EResult.InvalidAsciiGCodeFile, "Invalid ascii GCode file"),
        (z.EResult.MissingSlicerMetadata, "Missing slicer metadata"),
        (z.EResult(30), ""),
        (z.EResult(65535), ""),
    ],
)
def test_translate_result(result, text):
    assert z.translate_result(result) == text
    assert z.translate_result(result=result) == text


def test_every_member_has_a_message():
    assert all(z.translate_result(member) for member in z.EResult.__members__.values())


def test_keyword_names_of_navigation_functions(navigation):
    handle, header = navigation
    block_header = z.BlockHeader()
    assert z.is_valid_binary_gcode(file=handle, check_contents=True) == OK
    assert z.read_header(file=handle, header=header, max_version=1) == OK
    assert z.read_next_block_header(file=handle, file_header=header, block_header=block_header) == OK
    assert z.skip_block_content(file=handle, file_header=header, block_header=block_header) == OK
    found = z.read_next_block_header(
        file=handle, file_header=header, block_header=block_header, block_type=z.EBlockType.Thumbnail
    )
    assert found == OK
    assert z.verify_block_checksum(file=handle, file_header=header, block_header=block_header) == OK
    assert z.skip_block_content(handle, header, block_header) == OK  # moves past the print metadata header
    assert z.skip_block(file=handle, file_header=header, block_header=block_header) == OK
    assert next_header_type(handle) == PRINT_METADATA


DOCSTRINGS = {
    "is_valid_binary_gcode": doc_shape(
        "Returns EResult.Success if the given file is a valid binary gcode.",
        "If check_contents is set to true, the order of the blocks is checked.",
        "Does not modify the file position.",
        "Caller is responsible for providing buffer for checksum calculation, if needed.",
    ),
    "read_header": doc_shape(
        "Reads the file header.",
        "If max_version is not null, version is checked against the passed value.",
        "If return == EResult.Success:",
        "- header will contain the file header.",
        "- file position will be set at the start of the 1st block header.",
    ),
    "verify_block_checksum": doc_shape(
        "Calculates block checksum and verify it against checksum stored in file.",
        "If return == EResult.Success:",
        "- file position will be set at the start of the next block header.",
    ),
    "skip_block_content": doc_shape(
        "Skips the content (parameters + data + checksum) of the block with the given block header.",
        "File position must be at the start of the block parameters.",
        "If return == EResult.Success:",
        "- file position will be set at the start of the next block header.",
    ),
    "skip_block": doc_shape(
        "Skips the block with the given block header.",
        "File position must be set by a previous call to BlockHeader::write() or BlockHeader::read().",
        "If return == EResult.Success:",
        "- file position will be set at the start of the next block header.",
    ),
    "block_parameters_size": doc_shape("Returns the size of the parameters of the given block type, in bytes."),
    "block_payload_size": doc_shape(
        "Returns the size of the payload (parameters + data) of the block with the given header, in bytes."
    ),
    "checksum_size": doc_shape("Returns the size of the checksum of the given type, in bytes."),
    "block_content_size": doc_shape(
        "Returns the size of the content (parameters + data + checksum) of the block with the given header, in bytes."
    ),
    "zantic_version": doc_shape("Highest version of the binary format supported by this library instance"),
    "version": doc_shape("Version of the library."),
    "translate_result": "Returns a string description of the given result",
}


@pytest.mark.parametrize("name, docstring", DOCSTRINGS.items(), ids=DOCSTRINGS.keys())
def test_function_docstrings(name, docstring):
    assert "\n\n" + docstring + "\n" in getattr(z, name).__doc__


def test_overload_docstrings_of_read_next_block_header_and_read_header():
    plain, search = z.read_next_block_header.__doc__.split("\n2. ")
    assert (
        doc_shape(
            "Reads next block header from the current file position.",
            "File position must be at the start of a block header.",
            "If return == EResult.Success:",
            "- block_header will contain the header of the block.",
            "- file position will be set at the start of the block parameters data.",
            "Caller is responsible for providing buffer for checksum calculation, if needed.",
        )
        in plain
    )
    assert search.endswith(
        doc_shape(
            "Searches and reads next block header with the given type from the current file position.",
            "File position must be at the start of a block header.",
            "If return == EResult.Success:",
            "- block_header will contain the header of the block with the required type.",
            "- file position will be set at the start of the block parameters data.",
            "otherwise:",
            "- file position will keep the current value.",
        )
        + "\n"
    )
    # The max_version overload of read_header carries no docstring of its own.
    second = z.read_header.__doc__.split("\n2. ")[1]
    assert second.startswith("read_header(file: ") and second.count("\n") == 1
