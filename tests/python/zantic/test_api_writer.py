"""zantic.Writer builds the file the conversion builds from the same metadata,
thumbnails and G-code, whatever the size of the pieces, and leaves nothing
behind when it fails."""

import io

import pytest
import support
import zantic

PLAIN = zantic.Config(gcode_encoding="none", gcode_compression="none")


@pytest.fixture
def contents(tmp_path, ascii_path):
    """Metadata, thumbnails and the exact G-code lines the conversion hands to its binarizer."""
    plain = tmp_path / "plain.bgcode"
    zantic.to_binary(ascii_path, plain, PLAIN)
    with zantic.open(plain) as f:
        text = "".join(line + "\n" for line in f.lines())
        return {
            "file_metadata": f.file_metadata.pairs,
            "printer_metadata": f.printer_metadata.pairs,
            "print_metadata": f.print_metadata.pairs,
            "slicer_metadata": f.slicer_metadata.pairs,
            "thumbnails": f.thumbnails,
        }, text


def write_in_pieces(target, metadata, text, piece, config=None):
    with zantic.Writer(target, config, **metadata) as out:
        for start in range(0, len(text), piece):
            out.write(text[start : start + piece])


@pytest.mark.parametrize("config", [None, PLAIN, zantic.Config(gcode_compression="deflate", checksum="none")])
def test_the_writer_builds_what_the_conversion_builds(tmp_path, ascii_path, contents, config):
    metadata, text = contents
    expected = tmp_path / "converted.bgcode"
    zantic.to_binary(ascii_path, expected, config)
    for piece in (len(text), 4096, 7, 1):
        built = tmp_path / f"built-{piece}.bgcode"
        write_in_pieces(built, metadata, text, piece, config)
        assert built.read_bytes() == expected.read_bytes(), piece


def test_bytes_and_file_objects(tmp_path, contents):
    metadata, text = contents
    write_in_pieces(tmp_path / "reference.bgcode", metadata, text, len(text))
    out = io.BytesIO()
    with zantic.Writer(out, **metadata) as writer:
        writer.write(text.encode())
    assert out.getvalue() == (tmp_path / "reference.bgcode").read_bytes()


def test_an_unterminated_last_line_is_ended(tmp_path, contents):
    metadata, _ = contents
    write_in_pieces(tmp_path / "ended.bgcode", metadata, "G28\nG1 X1\n", 100)
    write_in_pieces(tmp_path / "open.bgcode", metadata, "G28\nG1 X1", 100)
    assert (tmp_path / "open.bgcode").read_bytes() == (tmp_path / "ended.bgcode").read_bytes()


def test_thumbnail_formats_come_from_the_image(tmp_path, contents):
    metadata, _ = contents
    del metadata["thumbnails"]
    images = [b"\x89PNG\r\n\x1a\n....", b"\xff\xd8\xff\xe0....", b"qoif...."]
    with zantic.Writer(tmp_path / "images.bgcode", **metadata) as out:
        for image in images:
            out.add_thumbnail(image, 4, 3)
    with zantic.open(tmp_path / "images.bgcode") as f:
        assert [(t.extension, t.data) for t in f.thumbnails] == list(zip(["png", "jpg", "qoi"], images, strict=True))
    with pytest.raises(ValueError), zantic.Writer(tmp_path / "gif.bgcode", **metadata) as out:
        out.add_thumbnail(b"GIF89a", 4, 3)
    assert not (tmp_path / "gif.bgcode").exists()


def fails(tmp_path, metadata, write=lambda out: out.write("G28\n")):
    target = tmp_path / "out" / "built.bgcode"
    target.parent.mkdir(exist_ok=True)
    with pytest.raises(Exception) as caught, zantic.Writer(target, **metadata) as out:
        write(out)
    assert support.listing(target.parent) == []
    return caught.value


def test_failures_leave_no_file(tmp_path, contents):
    metadata, _ = contents
    missing = dict(metadata, printer_metadata={})
    error = fails(tmp_path, missing)
    assert isinstance(error, zantic.FormatError) and error.result == zantic.EResult.MissingPrinterMetadata

    error = fails(tmp_path, metadata, lambda out: out.write("G1 " + "X" * 70000 + "\n"))
    assert isinstance(error, zantic.FormatError)

    error = fails(tmp_path, metadata, lambda out: (out.write("G28\n"), out.add_thumbnail(b"qoif", 1, 1)))
    assert isinstance(error, ValueError) and "before the first G-code" in str(error)

    class Interrupted(Exception):
        pass

    def interrupted(out):
        out.write("G28\n")
        raise Interrupted

    assert isinstance(fails(tmp_path, metadata, interrupted), Interrupted)


def test_abort_discards_and_close_twice_is_harmless(tmp_path, contents):
    metadata, _ = contents
    out = zantic.Writer(tmp_path / "aborted.bgcode", **metadata)
    out.write("G28\n")
    out.abort()
    assert support.listing(tmp_path) == ["plain.bgcode", "print.gcode"]
    out = zantic.Writer(tmp_path / "closed.bgcode", **metadata)
    out.close()
    out.close()
    with pytest.raises(ValueError):
        out.write("G28\n")
    closed = zantic.verify(tmp_path / "closed.bgcode", require_gcode=False)
    assert closed.blocks == 4 + len(metadata["thumbnails"])


# Each would read back as other pairs than the ones given.
INJECTIONS = [
    ("printer_model", "QK1\nnozzle_diameter=0.8"),
    ("printer_model", "QK1\rnozzle_diameter=0.8"),
    ("a=b", "c"),
    ("a\nb", "c"),
]


@pytest.mark.parametrize("pair", INJECTIONS, ids=["lf-in-value", "cr-in-value", "equals-in-key", "lf-in-key"])
def test_metadata_that_would_read_back_as_other_pairs_is_refused_before_anything_is_written(tmp_path, contents, pair):
    metadata, _ = contents
    for kind in ("printer_metadata", "slicer_metadata"):
        given = dict(metadata, **{kind: [*metadata[kind], pair]})
        with pytest.raises(ValueError, match="metadata pair") as caught:
            zantic.Writer(tmp_path / "o.bgcode", **given)
        assert repr(pair) in str(caught.value)
        assert support.listing(tmp_path) == ["plain.bgcode", "print.gcode"]
    with zantic.Writer(tmp_path / "o.bgcode", **metadata) as out, pytest.raises(ValueError, match="metadata pair"):
        out.set_metadata(zantic.EBlockType.PrintMetadata, [pair])
    with zantic.open(tmp_path / "o.bgcode") as f:
        assert f.print_metadata.pairs == metadata["print_metadata"]
    # "=" and line ends elsewhere are data like any other.
    fine = dict(metadata, print_metadata=[*metadata["print_metadata"], ("formula", "a=b=c")])
    with zantic.Writer(tmp_path / "fine.bgcode", **fine) as out:
        out.write("G28\n")
    with zantic.open(tmp_path / "fine.bgcode") as f:
        assert f.print_metadata.pairs[-1] == ("formula", "a=b=c")


@pytest.mark.parametrize("width, height", [(-1, 8), (8, 65536), (70000, 70000), (8.0, 8)])
def test_a_thumbnail_size_out_of_range_is_a_value_error_naming_it(tmp_path, contents, width, height):
    metadata, _ = contents
    image = metadata["thumbnails"][0]
    named = "thumbnail width|thumbnail height"
    with zantic.Writer(tmp_path / "o.bgcode", **metadata) as out, pytest.raises(ValueError, match=named):
        out.add_thumbnail(image.data, width, height)
    bad = zantic.Thumbnail(image.format, width, height, image.data)
    with pytest.raises(ValueError, match=named):
        zantic.Writer(tmp_path / "p.bgcode", **dict(metadata, thumbnails=[bad]))
    assert not (tmp_path / "p.bgcode").exists()
    assert [name for name in support.listing(tmp_path) if name.endswith(".tmp")] == []
