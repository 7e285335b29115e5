"""info, verify and thumbnails from the command line: what they print, their
JSON, their exit codes, and the files they write."""

import io
import json

import pytest
import support
import zantic
from zantic.cli import jsonout
from zantic.cli.app import main
from zantic.cli.info import thumbnail_names
from zantic.cli.progress import human_size


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_info_shows_header_blocks_metadata_and_thumbnails(capsys, binary_path):
    code, out, _ = run(capsys, "info", binary_path)
    assert code == 0
    with zantic.open(binary_path) as f:
        assert out.startswith(f"{binary_path}: binary G-code, version 1, checksum CRC32, {f.size:,} bytes")
        for key, value in f.printer_metadata.pairs + f.print_metadata.pairs:
            assert f"    {key} = {value}\n" in out
        for t in f.thumbnails:
            assert f"{t.format.name} {t.width}x{t.height}, {len(t.data):,} bytes" in out
        assert f"GCode x{len(f.gcode_blocks)}" in out
        assert f"slicer metadata: {len(f.slicer_metadata.pairs)} entries" in out


def test_info_json_carries_the_whole_structure(capsys, binary_path, ascii_path):
    code, out, _ = run(capsys, "info", "--json", binary_path, ascii_path)
    assert code == 1
    good, bad = json.loads(out)["files"]
    with zantic.open(binary_path) as f:
        assert [(b["type"], b["offset"], b["size"]) for b in good["blocks"]] == [
            (b.type.name, b.offset, b.size) for b in f.blocks
        ]
        assert good["print_metadata"] == [list(pair) for pair in f.print_metadata.pairs]
        assert [t["width"] for t in good["thumbnails"]] == [t.width for t in f.thumbnails]
    assert not bad["ok"] and "text file" in bad["error"]


def listed(document):
    """`document` with every jsonout.Rows made into a list."""
    if isinstance(document, jsonout.Rows):
        return [listed(item) for item in document.make()]
    if isinstance(document, dict):
        return {key: listed(value) for key, value in document.items()}
    if isinstance(document, (list, tuple)):
        return [listed(item) for item in document]
    return document


def rows(*items):
    return jsonout.Rows(lambda: iter(items))


DOCUMENTS = {
    "scalars": [1, -2.5, 1e300, True, None, 'é\n"\\\u2028', ""],
    "empty": {"rows": rows(), "list": [], "dict": {}, "nested": rows({}, [])},
    "rows of rows": rows(rows(1, 2), rows(), {"deep": rows({"a": [1, {"b": rows(3)}]})}),
    "rows in a tuple": ({"x": (rows((1, 2)), "y")},),
    "unicode keys": {"ключ": rows({"\t": 1}), "": [None]},
    "no rows": {"a": [1, [2, {"c": {}}]], "b": {"d": "e"}},
}


@pytest.mark.parametrize("document", DOCUMENTS.values(), ids=DOCUMENTS)
def test_json_written_piece_by_piece_is_what_json_dump_writes(document):
    written = io.StringIO()
    jsonout.write(document, written)
    assert written.getvalue() == json.dumps(listed(document), indent=2)


@pytest.mark.parametrize("options", [["--json"], ["--json", "--analyse"], ["--json", "-j", "1"]])
def test_info_json_is_one_document_as_json_writes_it(capsys, tmp_path, binary_path, ascii_path, options):
    # The document is written block by block: it must still be exactly what
    # json.dump(..., indent=2) writes of its content, for a good file, a
    # file without thumbnails and a text file in one run.
    bare = tmp_path / "bare.bgcode"
    bare.write_bytes(support.laid_out_file(["G28\n", "G1 X1\n"]))
    code, out, _ = run(capsys, "info", *options, binary_path, bare, ascii_path)
    assert code == 1
    document = json.loads(out)
    assert out == json.dumps(document, indent=2) + "\n"
    assert [len(entry.get("blocks", ())) for entry in document["files"]][1:] == [6, 0]


def test_info_and_verify_say_a_version_is_unknown(capsys, tmp_path):
    path = tmp_path / "v7.bgcode"
    path.write_bytes(support.laid_out_file(["G28\n"], version=7))
    code, out, _ = run(capsys, "info", path)
    assert code == 0 and "version 7 (UNKNOWN" in out
    code, out, err = run(capsys, "verify", path)
    assert code == 1 and "version 7 is unknown" in err and out == ""


def test_verify_prints_one_line_per_file_and_exits_1_for_any_fault(capsys, tmp_path, binary_path):
    broken = tmp_path / "broken.bgcode"
    content = bytearray(binary_path.read_bytes())
    with zantic.open(binary_path) as f:
        block = f.gcode_blocks[0]
    content[block.data_offset + 3] ^= 0x10
    broken.write_bytes(bytes(content))

    code, out, err = run(capsys, "verify", binary_path)
    assert code == 0 and out == f"{binary_path}: ok ({block.index + 1} blocks, {human_size(len(content))})\n"
    code, out, err = run(capsys, "verify", binary_path, broken, "-j", 2)
    assert code == 1
    assert out.splitlines() == [f"{binary_path}: ok ({block.index + 1} blocks, {human_size(len(content))})"]
    assert err.splitlines()[0] == f"{broken}: FAILED: block {block.index}, offset {block.offset}: " + (
        "the GCode block's checksum does not match its content (InvalidChecksum)"
    )
    assert "2 files" in err and "1 failed" in err

    code, out, _ = run(capsys, "verify", "--json", broken)
    entry = json.loads(out)["files"][0]
    assert (entry["result"], entry["block_index"], entry["offset"]) == ("InvalidChecksum", block.index, block.offset)


def test_thumbnails_are_written_by_size_and_format(capsys, tmp_path, binary_path):
    out_dir = tmp_path / "previews"
    code, out, _ = run(capsys, "thumbnails", binary_path, "--out-dir", out_dir)
    assert code == 0
    with zantic.open(binary_path) as f:
        expected = {f"{binary_path.stem}_{t.width}x{t.height}.{t.extension}": t.data for t in f.thumbnails}
    assert expected and {p.name: p.read_bytes() for p in out_dir.iterdir()} == expected
    assert out.splitlines() == [str(out_dir / name) for name in expected]

    code, _, err = run(capsys, "thumbnails", binary_path, "--out-dir", out_dir)
    assert code == 1 and "File exists" in err
    code, _, _ = run(capsys, "thumbnails", "--force", binary_path, "--out-dir", out_dir)
    assert code == 0


def test_duplicate_thumbnail_sizes_get_numbered_names():
    images = [zantic.Thumbnail(zantic.EThumbnailFormat.PNG, 8, 8, b"a") for _ in range(3)]
    images.append(zantic.Thumbnail(zantic.EThumbnailFormat.QOI, 8, 8, b"b"))
    assert thumbnail_names("p", images) == ["p_8x8.png", "p_8x8_2.png", "p_8x8_3.png", "p_8x8.qoi"]
