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
    code, out, _ = run(capsys, "to-binary", plain)
    assert code == 1
    assert "producer line" in out and "--any-producer" in out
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
    assert "filament [mm]     7.00 [7.00]" in out
    code, out, _ = run(capsys, "info", binary)
    assert "computed" not in out
    code, out, _ = run(capsys, "info", "--json", "-a", binary)
    computed = json.loads(out)["files"][0]["computed"]
    assert computed["binary"] and computed["filament_mm"] == pytest.approx(7.0)
