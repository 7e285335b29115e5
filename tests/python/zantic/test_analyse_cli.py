"""The analysis on the command line: zantic analyse (text and JSON),
--any-producer for to-binary and post-process, and info --analyse."""

import json

import producer_styles
import pytest
from zantic.cli.app import main


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def plain(tmp_path):
    path = tmp_path / "plain.gcode"
    path.write_text(producer_styles.BODY)
    return path


def test_analyse_prints_the_figures_of_ascii_and_binary_files(capsys, tmp_path, plain):
    code, out, _ = run(capsys, "to-binary", "--any-producer", plain)
    assert code == 0
    binary = plain.with_suffix(".bgcode")
    code, out, err = run(capsys, "analyse", plain, binary)
    assert code == 0
    assert f"{plain}: ASCII G-code by Unknown" in out
    assert f"{binary}: binary G-code by Unknown" in out
    assert out.count("7.00 mm") == 2
    assert err.rstrip().endswith("0 failed")

    code, out, _ = run(capsys, "analyse", "--json", plain, tmp_path / "absent.gcode")
    assert code == 1
    files = json.loads(out)["files"]
    assert files[0]["ok"] and files[0]["filament_mm"] == pytest.approx(7.0)
    assert files[0]["layers"] == 2
    assert not files[1]["ok"] and "absent.gcode" in files[1]["error"]


def test_to_binary_and_post_process_take_any_producer(capsys, tmp_path, plain):
    code, out, err = run(capsys, "to-binary", plain)
    assert code == 1 and out == ""
    assert "producer line" in err and "--any-producer" in err
    assert not plain.with_suffix(".bgcode").exists()

    original = plain.read_bytes()
    code, _, err = run(capsys, "post-process", plain)
    assert code == 1 and "producer line" in err
    assert plain.read_bytes() == original
    code, _, _ = run(capsys, "post-process", "--any-producer", plain)
    assert code == 0
    assert plain.read_bytes()[:4] == b"GCDE"


def test_info_analyse_shows_computed_beside_stored(capsys, plain):
    run(capsys, "to-binary", "--any-producer", plain)
    binary = plain.with_suffix(".bgcode")
    code, out, _ = run(capsys, "info", "--analyse", binary)
    assert code == 0
    assert "computed from the G-code" in out
    assert "filament [mm]     7.00 [7.00] (computed)" in out
    code, out, _ = run(capsys, "info", binary)
    assert "computed" not in out
    code, out, _ = run(capsys, "info", "--json", "-a", binary)
    result = json.loads(out)["files"][0]
    computed = result["computed"]
    assert computed["binary"] and computed["filament_mm"] == pytest.approx(7.0)
    assert result["stored_sources"]["filament used [mm]"] == "computed"


def test_a_binary_file_is_analysed_in_the_flavour_of_its_text(capsys, tmp_path):
    # UltiGCode: E counts mm3 of 2.85 mm filament, in the binary file as in its text.
    ulti = tmp_path / "ulti.gcode"
    ulti.write_text(";FLAVOR:UltiGCode\n;Generated with Cura_SteamEngine 4.13.0\nG1 Z0.2\nG1 X50 Y20 E240 F600\n")
    run(capsys, "to-binary", "--any-producer", ulti)
    binary = ulti.with_suffix(".bgcode")
    code, out, _ = run(capsys, "analyse", "--json", ulti, binary)
    assert code == 0
    text, packed = json.loads(out)["files"]
    assert packed["filament_cm3"] == pytest.approx(0.24) == text["filament_cm3"]
    assert packed["filament_diameter_source"] == "flavour"
    assert packed["print_time"] == pytest.approx(text["print_time"])
    code, out, _ = run(capsys, "info", "--analyse", binary)
    assert "filament [cm3]    0.24 [0.24] (computed)" in out


def test_info_analyse_says_a_stored_figure_is_the_producers(capsys, tmp_path):
    # Cura's real time (its last TIME_ELAPSED) is stored; the filament is the analyser's.
    cura = tmp_path / "cura.gcode"
    cura.write_text(
        ";FLAVOR:Marlin\n;TIME:6666\n;Filament used: 0m\n;Generated with Cura_SteamEngine 4.13.0\n"
        "G28\nG1 Z0.2 F600\nG1 X50 Y20 E2.5 F1800\n;TIME_ELAPSED:3600\n"
    )
    run(capsys, "to-binary", "--any-producer", cura)
    code, out, _ = run(capsys, "info", "--analyse", cura.with_suffix(".bgcode"))
    assert code == 0
    assert "[1h 0m 0s] (producer)" in out
    assert "filament [mm]     2.50 [2.50] (computed)" in out


def test_analyse_json_says_where_each_figure_came_from(capsys, tmp_path):
    cura = tmp_path / "cura.gcode"
    cura.write_text(
        ";FLAVOR:Marlin\n;TIME:6666\n;Filament used: 0m\n;MAXZ:-2.14748e+06\n;Generated with Cura_SteamEngine 4.13.0\n"
        "G28\nG1 Z0.2 F600\nG1 X50 Y20 E2.5 F1800\n;TIME_ELAPSED:12.5\n"
    )
    code, out, _ = run(capsys, "analyse", "--json", cura)
    assert code == 0
    figures = json.loads(out)["files"][0]["figures"]
    assert figures["print_time"] == {"value": 12.5, "source": "producer"}
    assert figures["filament_mm"] == {"value": pytest.approx(2.5), "source": "computed"}
    assert figures["max_layer_z"] == {"value": pytest.approx(0.2), "source": "computed"}
    code, out, _ = run(capsys, "analyse", cura)
    assert "printing time   13s (producer)" in out


def test_numbers_beyond_doubles_keep_the_json_valid(capsys, tmp_path):
    source = tmp_path / "nines.gcode"
    source.write_text("G1 X10 F600\nG1 X" + "9" * 400 + "\nG1 X20 E1\n")
    code, out, _ = run(capsys, "analyse", "--json", source)
    assert code == 0
    assert "Infinity" not in out and "NaN" not in out
    result = json.loads(out)["files"][0]
    assert result["print_time"] > 0
    assert result["figures"]["print_time"]["value"] > 0


# Machine limits by source. A settings dump after more text than the analyser
# searches at the head still counts: producers write it at the end.
PADDING = "G1 X1 Y1 F3000\nG1 X2 Y2\n" * 20000
LIMIT_CASES = {
    "none": (producer_styles.BODY, "Marlin 2", {"print_acceleration": (3000, "firmware")}),
    "gcode": (
        "M204 P900 T1800\nM203 X150\n" + producer_styles.BODY,
        "Marlin 2",
        {
            "print_acceleration": (900, "gcode"),
            "travel_acceleration": (1800, "gcode"),
            "max_feedrate_x": (150, "gcode"),
        },
    ),
    "settings at the end": (
        "; generated by Foo Slicer 1.0.3\n"
        + producer_styles.BODY
        + PADDING
        + "\n; gcode_flavor = reprapfirmware\n; machine_max_acceleration_extruding = 4000,4000\n"
        "; machine_max_jerk_x = 15,15\n",
        "RepRapFirmware",
        {
            "print_acceleration": (4000, "settings"),
            "jerk_x": (15, "settings"),
            "jerk_y": (15, "firmware"),
            "max_acceleration_x": (500, "firmware"),
        },
    ),
}


@pytest.mark.parametrize("name", list(LIMIT_CASES))
def test_analyse_json_reports_the_limits_and_their_sources(capsys, tmp_path, name):
    text, firmware, expected = LIMIT_CASES[name]
    path = tmp_path / "limits.gcode"
    path.write_text(text)
    code, _, _ = run(capsys, "to-binary", "--any-producer", path)
    assert code == 0
    code, out, _ = run(capsys, "analyse", "--json", path, path.with_suffix(".bgcode"))
    assert code == 0
    for entry in json.loads(out)["files"]:
        limits = entry["limits"]
        assert limits["firmware"] == firmware
        for field, (value, source) in expected.items():
            assert (limits[field]["value"], limits[field]["source"]) == (pytest.approx(value), source), field
