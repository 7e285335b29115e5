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


def block(block_type, params, data, checksum=True, compression=0, uncompressed_size=None):
    """One block laid out byte by byte: header, parameters, data, CRC-32."""
    size = len(data) if uncompressed_size is None else uncompressed_size
    header = struct.pack("<HHI", block_type, compression, size)
    if compression:
        header += struct.pack("<I", len(data))
    body = header + params + data
    return body + (struct.pack("<I", zlib.crc32(body)) if checksum else b"")


def metadata(block_type, pairs, checksum=True):
    return block(block_type, b"\0\0", b"".join(f"{k}={v}\n".encode() for k, v in pairs), checksum)


def laid_out_file(gcode_pieces, checksum=True, version=1, thumbnails=()):
    """A small binary file made byte by byte: the three required metadata
    blocks, `thumbnails` ((format, width, height, data) each) and one G-code
    block (encoding none) per piece of text."""
    file_type, printer, print_, slicer, gcode, thumbnail = (
        z.EBlockType.FileMetadata.value,
        z.EBlockType.PrinterMetadata.value,
        z.EBlockType.PrintMetadata.value,
        z.EBlockType.SlicerMetadata.value,
        z.EBlockType.GCode.value,
        z.EBlockType.Thumbnail.value,
    )
    content = b"GCDE" + struct.pack("<IH", version, 1 if checksum else 0)
    content += metadata(file_type, [("Producer", "hand")], checksum)
    content += metadata(printer, [("printer_model", "QK1")], checksum)
    for fmt, width, height, data in thumbnails:
        content += block(thumbnail, struct.pack("<HHH", fmt, width, height), data, checksum)
    content += metadata(print_, [("total toolchanges", "0")], checksum)
    content += metadata(slicer, [("layer_height", "0.2"), ("layer_height", "0.3")], checksum)
    for piece in gcode_pieces:
        content += block(gcode, b"\0\0", piece.encode(), checksum)
    return content


class CountingReader(io.RawIOBase):
    """A seekable file that counts the bytes it hands out."""

    def __init__(self, path):
        self.file = open(path, "rb", buffering=0)  # noqa: SIM115
        self.bytes_read = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def readinto(self, buffer):
        count = self.file.readinto(buffer)
        self.bytes_read += count or 0
        return count

    def close(self):
        self.file.close()
        super().close()


METADATA_CLASSES = {
    z.EBlockType.FileMetadata.value: z.FileMetadataBlock,
    z.EBlockType.PrinterMetadata.value: z.PrinterMetadataBlock,
    z.EBlockType.PrintMetadata.value: z.PrintMetadataBlock,
    z.EBlockType.SlicerMetadata.value: z.SlicerMetadataBlock,
}


def low_level_reading(path):
    """What _zantic's own block walk and block readers find in a file: the
    header, (type, compression, uncompressed, compressed, position) per block,
    the metadata pairs by block type, the thumbnails and the G-code text."""
    handle = z.open(str(path), "rb")
    try:
        header = z.FileHeader()
        assert z.read_header(handle, header) == z.EResult.Success
        blocks, pairs, thumbnails, gcode = [], {}, [], []
        block_header = z.BlockHeader()
        position = 10  # each next block starts where the library's size functions say
        while z.read_next_block_header(handle, header, block_header) == z.EResult.Success:
            kind = block_header.type
            compressed = block_header.compressed_size if block_header.compression else 0
            blocks.append((kind, block_header.compression, block_header.uncompressed_size, compressed, position))
            position += block_header.get_size() + z.block_content_size(header, block_header)
            if kind in METADATA_CLASSES:
                reader = METADATA_CLASSES[kind]()
                assert reader.read_data(handle, header, block_header) == z.EResult.Success
                pairs[kind] = reader.raw_data
            elif kind == z.EBlockType.Thumbnail.value:
                reader = z.ThumbnailBlock()
                assert reader.read_data(handle, header, block_header) == z.EResult.Success
                thumbnails.append((reader.params.format, reader.params.width, reader.params.height, reader.data()))
            else:
                reader = z.GCodeBlock()
                assert reader.read_data(handle, header, block_header) == z.EResult.Success
                gcode.append(reader.raw_data)
        return header, blocks, pairs, thumbnails, "".join(gcode)
    finally:
        z.close(handle)
