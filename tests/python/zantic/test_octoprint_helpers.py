"""The OctoPrint plugin's helpers that need no OctoPrint: figures, the print job's text, thumbnails.

The plugin itself runs in a real OctoPrint in tests/octoprint; these check
what it builds on, with OctoPrint absent.
"""

import subprocess
import sys

import pytest
import zantic
from zantic.octoprint import figures, gcode_text, supported, thumbnails


def test_importing_the_plugin_module_does_not_import_octoprint():
    code = "import sys, zantic, zantic.octoprint; print('octoprint' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize(
    ("text", "seconds"),
    [
        ("0h 6m 49s", 409.0),
        ("1d 2h 3m 4s", 93784.0),
        ("49s", 49.0),
        ("2h", 7200.0),
        ("1m 1.5s", 61.5),
        ("", None),
        ("6m 49", None),
        ("about 5m", None),
        ("5m later", None),
    ],
)
def test_parse_duration(text, seconds):
    assert figures.parse_duration(text) == seconds


@pytest.mark.parametrize(
    ("text", "amounts"),
    [("139.92", [139.92]), ("1.5, 0.00, 3", [1.5, 0.0, 3.0]), ("", None), ("1.5, x", None), ("nan", None)],
)
def test_parse_amounts(text, amounts):
    assert figures.parse_amounts(text) == amounts


@pytest.mark.parametrize(
    ("metadata", "expected"),
    [
        (
            {
                "estimated printing time (normal mode)": "1h 0m 0s",
                "filament used [mm]": "10",
                "filament used [cm3]": "1",
            },
            {"estimatedPrintTime": 3600.0, "filament": {"tool0": {"length": 10.0, "volume": 1.0}}},
        ),
        (  # tools that fed nothing are left out, the first kept
            {"filament used [mm]": "0, 5, 0", "filament used [cm3]": "0, 0.5, 0"},
            {"filament": {"tool0": {"length": 0.0, "volume": 0.0}, "tool1": {"length": 5.0, "volume": 0.5}}},
        ),
        ({"filament used [mm]": "1, 2", "filament used [cm3]": "1"}, {}),  # counts differ
        ({"estimated printing time (normal mode)": "soon"}, {}),
    ],
)
def test_figures_from_metadata(metadata, expected):
    assert figures.from_metadata(metadata) == expected


def test_binary_figures_fill_what_the_metadata_lacks_from_the_analyser(tmp_path):
    path = tmp_path / "plain.bgcode"
    metadata = {"printer_metadata": {"printer_model": "x"}, "print_metadata": {"filament used [mm]": "3"}}
    with zantic.Writer(path, slicer_metadata={"a": "b"}, **metadata) as out:
        out.write("G21\nG90\nM82\nG1 X10 Y0 F600\nG1 X20 E5 F600\n")
    expected = zantic.analyse(path)

    found = figures.binary_figures(str(path))

    assert found["estimatedPrintTime"] == expected.print_time > 0
    assert found["filament"] == {"tool0": {"length": expected.filament_mm, "volume": expected.filament_cm3}}


def test_print_job_text_is_the_ascii_forms_gcode(binary_path):
    with zantic.open(binary_path) as binary:
        expected = "".join(line + "\n" for line in binary.lines())

    text, reached = gcode_text.open_gcode_text(str(binary_path))
    with text:
        lines = list(iter(text.readline, ""))

    assert reached == 0
    assert "".join(lines) == expected
    assert gcode_text.gcode_size(str(binary_path)) == len(expected.encode())


def test_print_job_text_resumes_at_a_byte_offset(binary_path):
    whole, _ = gcode_text.open_gcode_text(str(binary_path))
    with whole:
        data = whole.read().encode()
    offset = data.index(b"\n", len(data) // 2) + 1

    text, reached = gcode_text.open_gcode_text(str(binary_path), offset)
    with text:
        assert (reached, text.read().encode()) == (offset, data[offset:])
    beyond, reached = gcode_text.open_gcode_text(str(binary_path), len(data) + 100)
    with beyond:
        assert (reached, beyond.read()) == (len(data), "")


def test_largest_png_of_binary_and_ascii_files(ascii_path, binary_path):
    with zantic.open(binary_path) as binary:
        pngs = [t for t in binary.thumbnails if t.format == zantic.EThumbnailFormat.PNG]
    largest = max(pngs, key=lambda t: t.width * t.height).data

    assert len(pngs) >= 2
    assert thumbnails.png_of_binary(str(binary_path)) == largest
    assert thumbnails.png_of_ascii(str(ascii_path)) == largest


def test_ascii_file_without_thumbnails_has_none(tmp_path):
    path = tmp_path / "bare.gcode"
    path.write_text("G28\nG1 X1\n")
    assert thumbnails.png_of_ascii(str(path)) is None


@pytest.mark.parametrize(
    ("version", "ok"), [("1.11.0", True), ("1.11.8", True), ("1.11.0rc1", True), ("1.10.3", False), ("1.12.0", False)]
)
def test_supported_octoprint_versions(version, ok):
    assert supported(version) is ok
