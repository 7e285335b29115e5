"""FILEWrapper and open/close/is_open/rewind, and how every other binding
treats a closed handle or a None in place of one of the system's objects."""

import errno
import gc
import os

import _zantic as z
import pytest
from support import opened


@pytest.fixture
def header_file(tmp_path):
    path = tmp_path / "header.bgcode"
    path.write_bytes(b"GCDE\x01\x00\x00\x00\x01\x00" + b"\x03\x00\x00\x00\x05\x00\x00\x00")
    return path


def test_open_close_is_open_and_double_close(header_file):
    handle = z.open(str(header_file), "rb")
    assert z.is_open(handle) is True
    z.close(handle)
    assert z.is_open(handle) is False
    z.close(handle)
    assert z.is_open(handle) is False


def test_keyword_names_of_handle_functions(header_file):
    handle = z.open(name=str(header_file), mode="rb")
    assert z.is_open(file=handle)
    z.close(file=handle)
    assert not z.is_open(file=handle)


def test_rewind_takes_one_positional_argument_without_keyword(header_file):
    with opened(header_file, "rb") as handle:
        with pytest.raises(TypeError):
            z.rewind(file=handle)


def test_rewind_returns_to_offset_zero(header_file):
    with opened(header_file, "rb") as handle:
        header = z.FileHeader()
        assert header.read(handle) == z.EResult.Success
        # Without rewinding, the next read starts at the block header.
        assert z.FileHeader().read(handle) == z.EResult.InvalidMagicNumber
        z.rewind(handle)
        again = z.FileHeader()
        assert again.read(handle) == z.EResult.Success
        assert again.checksum_type == 1


def test_rewind_clears_end_of_file_and_error_indicators(header_file):
    with opened(header_file, "rb") as handle:
        params = z.ThumbnailParams()
        for _ in range(4):
            params.read(handle)
        assert params.read(handle) == z.EResult.ReadError
        z.rewind(handle)
        assert z.FileHeader().read(handle) == z.EResult.Success


def test_functions_on_closed_handle_do_nothing(header_file):
    handle = z.open(str(header_file), "rb")
    z.close(handle)
    assert z.rewind(handle) is None
    assert z.close(handle) is None
    assert z.is_open(handle) is False


def test_open_missing_file_raises_runtime_text(tmp_path):
    with pytest.raises(RuntimeError) as caught:
        z.open(str(tmp_path / "missing.gcode"), "rb")
    assert str(caught.value) == os.strerror(errno.ENOENT)


def test_open_passes_mode_unchanged_to_runtime(tmp_path):
    with pytest.raises(RuntimeError) as caught:
        z.open(str(tmp_path / "any.gcode"), "q")
    assert str(caught.value) == os.strerror(errno.EINVAL)
    assert not (tmp_path / "any.gcode").exists()


@pytest.mark.parametrize("argument", ["name", "mode"])
def test_embedded_nul_is_refused_instead_of_truncating_the_name(tmp_path, argument):
    values = {"name": str(tmp_path / "cut.gcode"), "mode": "wb"}
    values[argument] += "\0tail"
    with pytest.raises(ValueError, match="embedded null byte"):
        z.open(**values)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("arguments", [(None, "rb"), ("x.gcode", None)])
def test_none_name_or_mode_is_refused_at_conversion(arguments):
    with pytest.raises(TypeError):
        z.open(*arguments)


@pytest.mark.parametrize(
    "name",
    ["деталь.bgcode", "печать 😀.gcode", "模型-🧪.bgcode", "e\u0301t\u00e9.gcode"],
    ids=["cyrillic", "cyrillic_emoji", "cjk_emoji", "combining"],
)
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_non_ascii_names_open_exactly_that_file(tmp_path, name, as_bytes):
    path = tmp_path / name
    argument = os.fsencode(path) if as_bytes else str(path)
    handle = z.open(argument, "wb")
    assert z.FileHeader().write(handle) == z.EResult.Success
    z.close(handle)
    assert os.listdir(tmp_path) == [name]
    assert path.read_bytes()[:4] == b"GCDE"
    handle = z.open(argument, "rb")
    assert z.FileHeader().read(handle) == z.EResult.Success
    z.close(handle)


def test_filewrapper_has_no_constructor():
    with pytest.raises(TypeError) as caught:
        z.FILEWrapper()
    assert str(caught.value) == "_zantic.FILEWrapper: No constructor defined!"
    assert z.FILEWrapper.__doc__ == "A FILE* wrapper to pass around in Python code"


def test_filewrapper_exposes_no_attributes(header_file):
    with opened(header_file, "rb") as handle:
        assert [name for name in dir(handle) if not name.startswith("_")] == []


def test_dropped_handle_closes_and_flushes_its_stream(tmp_path):
    path = tmp_path / "dropped.bgcode"
    handle = z.open(str(path), "wb")
    assert z.FileHeader().write(handle) == z.EResult.Success
    assert path.stat().st_size == 0  # still in the stream's buffer
    del handle
    gc.collect()
    assert path.stat().st_size == 10


def test_close_flushes_the_stream(tmp_path):
    path = tmp_path / "closed.bgcode"
    handle = z.open(str(path), "wb")
    z.FileHeader().write(handle)
    z.close(handle)
    assert path.read_bytes() == b"GCDE\x01\x00\x00\x00\x00\x00"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
def test_close_reports_a_failed_flush_and_still_closes():
    handle = z.open("/dev/full", "wb")
    assert z.FileHeader().write(handle) == z.EResult.Success  # buffered, not yet on the device
    with pytest.raises(OSError) as raised:
        z.close(handle)
    assert raised.value.errno == errno.ENOSPC
    assert not z.is_open(handle)
    assert z.close(handle) is None


@pytest.mark.parametrize(
    "function, docstring",
    [
        (z.open, "Open a gcode file to process using pyzantic"),
        (z.close, "Close a previously opened file"),
        (z.is_open, "Check if file is open"),
        (z.rewind, "Moves the file position indicator to the beginning of the given file stream"),
    ],
)
def test_handle_function_docstrings(function, docstring):
    assert function.__doc__.endswith("\n\n" + docstring + "\n")


# Every binding that hands a stream to the library, called with `f` in the
# place of a handle; `good` is an open writable handle for the other place.
def _enabled_binarizer():
    binarizer = z.Binarizer()
    binarizer.set_enabled(True)
    return binarizer


STREAM_CALLS = {
    "read_header": lambda f, good: z.read_header(f, z.FileHeader()),
    "read_header_max_version": lambda f, good: z.read_header(f, z.FileHeader(), 1),
    "is_valid_binary_gcode": lambda f, good: z.is_valid_binary_gcode(f),
    "is_valid_binary_gcode_contents": lambda f, good: z.is_valid_binary_gcode(f, True),
    "read_next_block_header": lambda f, good: z.read_next_block_header(f, z.FileHeader(), z.BlockHeader()),
    "read_next_block_header_search": lambda f, good: z.read_next_block_header(
        f, z.FileHeader(), z.BlockHeader(), z.EBlockType.GCode
    ),
    "verify_block_checksum": lambda f, good: z.verify_block_checksum(f, z.FileHeader(), z.BlockHeader()),
    "skip_block_content": lambda f, good: z.skip_block_content(f, z.FileHeader(), z.BlockHeader()),
    "skip_block": lambda f, good: z.skip_block(f, z.FileHeader(), z.BlockHeader()),
    "FileHeader.read": lambda f, good: z.FileHeader().read(f),
    "FileHeader.write": lambda f, good: z.FileHeader().write(f),
    "BlockHeader.read": lambda f, good: z.BlockHeader().read(f),
    "BlockHeader.write": lambda f, good: z.BlockHeader().write(f),
    "ThumbnailParams.read": lambda f, good: z.ThumbnailParams().read(f),
    "ThumbnailParams.write": lambda f, good: z.ThumbnailParams().write(f),
    "BaseMetadataBlock.read_data": lambda f, good: z.BaseMetadataBlock().read_data(f, z.BlockHeader()),
    "PrinterMetadataBlock.write": lambda f, good: z.PrinterMetadataBlock().write(
        f, z.CompressionType.none, z.ChecksumType.none
    ),
    "SlicerMetadataBlock.read_data": lambda f, good: z.SlicerMetadataBlock().read_data(
        f, z.FileHeader(), z.BlockHeader()
    ),
    "ThumbnailBlock.write": lambda f, good: z.ThumbnailBlock().write(f, z.ChecksumType.none),
    "ThumbnailBlock.read_data": lambda f, good: z.ThumbnailBlock().read_data(f, z.FileHeader(), z.BlockHeader()),
    "GCodeBlock.write": lambda f, good: z.GCodeBlock().write(f, z.CompressionType.none, z.ChecksumType.none),
    "GCodeBlock.read_data": lambda f, good: z.GCodeBlock().read_data(f, z.FileHeader(), z.BlockHeader()),
    "Binarizer.initialize": lambda f, good: _enabled_binarizer().initialize(f, z.BinarizerConfig()),
    "from_ascii_to_binary_infile": lambda f, good: z.from_ascii_to_binary(f, good),
    "from_ascii_to_binary_outfile": lambda f, good: z.from_ascii_to_binary(good, f),
    "from_binary_to_ascii_infile": lambda f, good: z.from_binary_to_ascii(f, good),
    "from_binary_to_ascii_outfile": lambda f, good: z.from_binary_to_ascii(good, f, verify_checksum=False),
}


@pytest.fixture
def good_handle(tmp_path):
    with opened(tmp_path / "good.out", "w+b") as handle:
        yield handle


@pytest.mark.parametrize("call", STREAM_CALLS.values(), ids=STREAM_CALLS.keys())
def test_closed_handle_raises_value_error_before_any_stream_use(tmp_path, good_handle, call):
    closed = z.open(str(tmp_path / "closed.out"), "wb")
    z.close(closed)
    with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
        call(closed, good_handle)


@pytest.mark.parametrize("call", STREAM_CALLS.values(), ids=STREAM_CALLS.keys())
def test_none_handle_raises_runtime_error_with_empty_message(good_handle, call):
    with pytest.raises(RuntimeError) as caught:
        call(None, good_handle)
    assert str(caught.value) == ""


# None in place of a header, block or configuration object.
OBJECT_CALLS = {
    "read_header": lambda f: z.read_header(f, None),
    "read_header_max_version": lambda f: z.read_header(f, None, 1),
    "read_next_block_header_file_header": lambda f: z.read_next_block_header(f, None, z.BlockHeader()),
    "read_next_block_header_block_header": lambda f: z.read_next_block_header(f, z.FileHeader(), None),
    "search_block_header": lambda f: z.read_next_block_header(f, z.FileHeader(), None, z.EBlockType.GCode),
    "verify_block_checksum": lambda f: z.verify_block_checksum(f, z.FileHeader(), None),
    "skip_block_content": lambda f: z.skip_block_content(f, None, z.BlockHeader()),
    "skip_block": lambda f: z.skip_block(f, z.FileHeader(), None),
    "block_payload_size": lambda f: z.block_payload_size(None),
    "block_content_size": lambda f: z.block_content_size(None, z.BlockHeader()),
    "metadata_read_data": lambda f: z.FileMetadataBlock().read_data(f, None, z.BlockHeader()),
    "thumbnail_read_data": lambda f: z.ThumbnailBlock().read_data(f, z.FileHeader(), None),
    "binarizer_initialize": lambda f: _enabled_binarizer().initialize(f, None),
    "from_ascii_to_binary_config": lambda f: z.from_ascii_to_binary(f, f, config=None),
}


@pytest.mark.parametrize("call", OBJECT_CALLS.values(), ids=OBJECT_CALLS.keys())
def test_none_object_argument_raises_runtime_error_with_empty_message(good_handle, call):
    with pytest.raises(RuntimeError) as caught:
        call(good_handle)
    assert str(caught.value) == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda f: z.read_header(f, z.BlockHeader()),
        lambda f: z.read_header("header.bgcode", z.FileHeader()),
        lambda f: z.skip_block(f, z.BlockHeader(), z.FileHeader()),
        lambda f: z.FileMetadataBlock().read_data(f, z.FileHeader(), z.ThumbnailParams()),
    ],
    ids=["block_for_file_header", "text_for_handle", "swapped_headers", "params_for_block_header"],
)
def test_object_of_another_type_raises_type_error_listing_signatures(good_handle, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(good_handle)
