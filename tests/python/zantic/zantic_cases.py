"""Fixtures of the package tests, made by the project's own generator
(tools/make_sample.py), and the direct _zantic calls the package is checked
against."""

import io
import os
import struct
import sys
import zlib

import _zantic as z

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample  # noqa: E402

SAMPLE = os.path.join(ROOT, "samples", "sample.gcode")


def gcode_text(layers=3, moves_per_layer=40):
    out = io.StringIO()
    make_sample.write_gcode(out, layers=layers, moves_per_layer=moves_per_layer)
    return out.getvalue()


def direct(function, source, target, *args):
    """A _zantic conversion between two paths, as a caller of the low-level module writes it."""
    infile, outfile = z.open(str(source), "rb"), z.open(str(target), "wb")
    try:
        return function(infile, outfile, *args)
    finally:
        z.close(infile)
        z.close(outfile)


def direct_binary(source, target, config=None):
    args = () if config is None else (config,)
    result = direct(z.from_ascii_to_binary, source, target, *args)
    assert result == z.EResult.Success
    return target.read_bytes()


def crc_fixed(content, offset, end):
    """`content` with the CRC-32 of the block [offset, end) recomputed, so a
    changed field is seen by the reader and not by the checksum."""
    block = bytes(content[offset : end - 4])
    return content[: end - 4] + struct.pack("<I", zlib.crc32(block)) + content[end:]


def listing(folder):
    """Every name in `folder`, temporary files included."""
    return sorted(os.listdir(folder))


def unprivileged(argv):
    """`argv` run so that file permissions apply: as is for a normal user; for
    root under setpriv without the capabilities that override them. None when
    that is not possible here."""
    if os.name != "posix":
        return None
    if os.geteuid() != 0:
        return list(argv)
    import shutil

    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search", *argv]
