"""The conversions on streams that are not plain files at offset 0: a handle
left inside the input, an output on a full device, an input pipe."""

import os

import _zantic as z
import pytest
import support
from support import opened


def test_ascii_to_binary_reads_both_passes_from_the_entry_position(tmp_path, ascii_file, converted_file):
    source, target = tmp_path / "prefixed.gcode", tmp_path / "out.bgcode"
    source.write_bytes(b"G90\n" + ascii_file.read_bytes())
    with opened(source, "rb") as infile, opened(target, "wb") as outfile:
        # A failed probe for the binary header reads the first four bytes.
        assert z.read_header(infile, z.FileHeader()) != z.EResult.Success
        assert z.from_ascii_to_binary(infile, outfile) == z.EResult.Success
    assert target.read_bytes() == converted_file.read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("direction", ["to_binary", "to_ascii"])
def test_conversion_to_a_full_device_is_write_error(ascii_file, converted_file, direction):
    if direction == "to_binary":
        result = support.convert_to_binary(ascii_file, "/dev/full")
    else:
        result = support.convert_to_ascii(converted_file, "/dev/full")
    assert result == z.EResult.WriteError


@pytest.mark.parametrize("direction", ["to_binary", "to_ascii"])
def test_input_pipe_is_read_error_and_writes_nothing(tmp_path, ascii_file, converted_file, direction):
    content = (ascii_file if direction == "to_binary" else converted_file).read_bytes()
    assert len(content) < 65536  # fits in the pipe's buffer, no writer thread needed
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, content)
        os.close(write_end)
        target = tmp_path / "out"
        convert = support.convert_to_binary if direction == "to_binary" else support.convert_to_ascii
        assert convert(f"/dev/fd/{read_end}", target) == z.EResult.ReadError
        assert target.read_bytes() == b""
    finally:
        os.close(read_end)
