"""Driving a Binarizer from Python: filling its record through the view that
get_binary_data gives, writing a file, and the handle it writes through."""

import gc

import _zantic as z
import pytest
import support
from support import FILE_METADATA, GCODE, PRINT_METADATA, PRINTER_METADATA, SLICER_METADATA, THUMBNAIL, opened

OK = z.EResult.Success


def read_contents(path, data=None):
    """Reads every block of a binary file. Metadata goes into `data` (a
    BinaryData, new when not given) and thumbnails into its list; returns the
    record and the concatenated G-code text."""
    data = z.BinaryData() if data is None else data
    targets = {
        FILE_METADATA: data.file_metadata,
        PRINTER_METADATA: data.printer_metadata,
        PRINT_METADATA: data.print_metadata,
        SLICER_METADATA: data.slicer_metadata,
    }
    thumbnails, gcode = [], []
    with opened(path, "rb") as handle:
        header, block_header = z.FileHeader(), z.BlockHeader()
        assert z.read_header(handle, header) == OK
        while z.read_next_block_header(handle, header, block_header) == OK:
            if block_header.type in targets:
                block = targets[block_header.type]
            elif block_header.type == THUMBNAIL:
                block = z.ThumbnailBlock()
                thumbnails.append(block)
            else:
                assert block_header.type == GCODE
                block = z.GCodeBlock()
                gcode.append(block)
            assert block.read_data(handle, header, block_header) == OK
    data.thumbnails = thumbnails
    return data, "".join(block.raw_data for block in gcode)


def summary(data):
    return (
        data.file_metadata.raw_data,
        data.printer_metadata.raw_data,
        [(t.params.format, t.params.width, t.params.height, t.data()) for t in data.thumbnails],
        data.print_metadata.raw_data,
        data.slicer_metadata.raw_data,
    )


def block_types(path):
    with opened(path, "rb") as handle:
        return [found[0] for found in support.walk_blocks(handle)[1]]


def binarize(path, source_data, pieces, cache_size=None, config=None):
    binarizer = z.Binarizer()
    binarizer.set_enabled(True)
    if cache_size is not None:
        binarizer.set_max_gcode_cache_size(cache_size)
    read_contents(source_data, binarizer.get_binary_data())
    with opened(path, "wb") as handle:
        assert binarizer.initialize(handle, config or z.BinarizerConfig()) == OK
        for piece in pieces:
            assert binarizer.append_gcode(piece) == OK
        assert binarizer.finalize() == OK


def gcode_block_count(text, limit):
    """Blocks of whole lines, a new one whenever the next line would pass `limit`."""
    count, cached = 0, 0
    for line in text.splitlines(keepends=True):
        if cached and cached + len(line) > limit:
            count, cached = count + 1, 0
        cached += len(line)
    return count + (1 if cached else 0)


@pytest.mark.parametrize("cache_size", [None, 200], ids=["default_cache", "small_cache"])
def test_binarizer_fed_from_python_writes_a_valid_file(tmp_path, converted_file, cache_size):
    original, text = read_contents(converted_file)
    gcode_blocks = gcode_block_count(text, cache_size or 65536)
    assert gcode_blocks == (1 if cache_size is None else 4)
    target = tmp_path / "rebuilt.bgcode"
    binarize(target, converted_file, [text], cache_size)

    with opened(target, "rb") as handle:
        assert z.is_valid_binary_gcode(handle, check_contents=True) == OK
    assert (
        block_types(target)
        == [FILE_METADATA, PRINTER_METADATA, THUMBNAIL, PRINT_METADATA, SLICER_METADATA] + [GCODE] * gcode_blocks
    )
    rebuilt, rebuilt_text = read_contents(target)
    assert summary(rebuilt) == summary(original)
    assert rebuilt_text == text


def test_appending_lines_one_by_one_equals_one_call(tmp_path, converted_file):
    _, text = read_contents(converted_file)
    whole, by_line = tmp_path / "whole.bgcode", tmp_path / "lines.bgcode"
    binarize(whole, converted_file, [text], 300, z.get_config())
    binarize(by_line, converted_file, text.splitlines(keepends=True), 300, z.get_config())
    assert whole.read_bytes() == by_line.read_bytes()


def test_append_gcode_stores_utf8_bytes_of_the_text(tmp_path, converted_file):
    text = "; température ü 😀\nG1 X1\n"
    target = tmp_path / "utf8.bgcode"
    binarize(target, converted_file, [text])
    assert read_contents(target)[1] == text


def test_defaults_and_setters():
    binarizer = z.Binarizer()
    assert binarizer.is_enabled() is False
    assert binarizer.get_max_gcode_cache_size() == 65536
    binarizer.set_enabled(True)
    assert binarizer.is_enabled() is True
    for size in (0, 1, 2**64 - 1):
        binarizer.set_max_gcode_cache_size(size)
        assert binarizer.get_max_gcode_cache_size() == size


@pytest.mark.parametrize("size", [-1, 2**64, 1.5])
def test_cache_size_outside_unsigned_64_bits_raises_type_error(size):
    binarizer = z.Binarizer()
    with pytest.raises(TypeError):
        binarizer.set_max_gcode_cache_size(size)
    assert binarizer.get_max_gcode_cache_size() == 65536


@pytest.mark.parametrize(
    "call",
    [
        lambda b, f: b.set_enabled(value=True),
        lambda b, f: b.set_max_gcode_cache_size(size=10),
        lambda b, f: b.initialize(file=f, config=z.BinarizerConfig()),
        lambda b, f: b.append_gcode(gcode="G1\n"),
    ],
    ids=["set_enabled", "set_max_gcode_cache_size", "initialize", "append_gcode"],
)
def test_binarizer_methods_have_no_keyword_names(tmp_path, call):
    with opened(tmp_path / "out.bgcode", "wb") as handle:
        with pytest.raises(TypeError):
            call(z.Binarizer(), handle)


def test_disabled_binarizer_writes_nothing(tmp_path):
    path = tmp_path / "disabled.bgcode"
    binarizer = z.Binarizer()
    with opened(path, "wb") as handle:
        assert binarizer.initialize(handle, z.get_config()) == OK
        assert binarizer.append_gcode("G1 X1\n") == z.EResult.WriteError
        assert binarizer.finalize() == OK
    assert path.read_bytes() == b""


def test_missing_printer_metadata_is_reported_after_file_header(tmp_path):
    path = tmp_path / "missing.bgcode"
    binarizer = z.Binarizer()
    binarizer.set_enabled(True)
    with opened(path, "wb") as handle:
        assert binarizer.initialize(handle, z.BinarizerConfig()) == z.EResult.MissingPrinterMetadata
    assert path.read_bytes() == support.file_header(checksum_type=1)


def test_both_get_binary_data_registrations_give_a_view_that_keeps_binarizer_alive(tmp_path, converted_file):
    binarizer = z.Binarizer()
    read_contents(converted_file, binarizer.get_binary_data())
    assert binarizer.get_binary_data().printer_metadata.raw_data[0] == ("printer_model", "QK1")
    data = z.Binarizer().get_binary_data()
    gc.collect()
    read_contents(converted_file, data)
    assert data.slicer_metadata.raw_data[-1] == ("wipe_distance", "1.5")
    doc = z.Binarizer.get_binary_data.__doc__
    assert doc.count("get_binary_data(self: _zantic.Binarizer) -> _zantic.BinaryData") == 2


@pytest.mark.parametrize("call", [lambda b: b.append_gcode("G1 X2\n"), lambda b: b.finalize()], ids=["append", "final"])
def test_writing_after_output_handle_was_closed_raises_value_error(tmp_path, converted_file, call):
    path = tmp_path / "closed.bgcode"
    binarizer = z.Binarizer()
    binarizer.set_enabled(True)
    read_contents(converted_file, binarizer.get_binary_data())
    handle = z.open(str(path), "wb")
    assert binarizer.initialize(handle, z.BinarizerConfig()) == OK
    assert binarizer.append_gcode("G1 X1\n") == OK
    z.close(handle)
    size = path.stat().st_size
    with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
        call(binarizer)
    assert path.stat().st_size == size


def test_binarizer_keeps_its_output_handle_open_after_python_drops_it(tmp_path, converted_file):
    path = tmp_path / "kept.bgcode"
    binarizer = z.Binarizer()
    binarizer.set_enabled(True)
    read_contents(converted_file, binarizer.get_binary_data())
    handle = z.open(str(path), "wb")
    assert binarizer.initialize(handle, z.BinarizerConfig()) == OK
    del handle
    gc.collect()
    assert binarizer.append_gcode("G28\nG1 X1 Y1\n") == OK
    assert binarizer.finalize() == OK
    del binarizer
    gc.collect()
    assert read_contents(path)[1] == "G28\nG1 X1 Y1\n"


@pytest.mark.parametrize("encoding", ["MeatPack", "MeatPackComments"])
def test_lines_of_blanks_vanish_and_packing_the_text_again_keeps_it(tmp_path, converted_file, encoding):
    config = z.get_config()
    config.gcode_encoding = getattr(z.GCodeEncodingType, encoding)
    text = "G28\n \r\n\t \n  \rM1\nG1 X1\n"
    first, second = tmp_path / "first.bgcode", tmp_path / "second.bgcode"
    binarize(first, converted_file, [text], config=config)
    once = read_contents(first)[1]
    assert once == "G28\nG1 X1\n"
    binarize(second, converted_file, [once], config=config)
    assert read_contents(second)[1] == once
