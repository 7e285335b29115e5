"""zantic.analyse: the figures of hand-made programs, the same figures from a
path, bytes, a file object and the binary conversion, and the failures."""

import io
import math
import shutil

import producer_styles
import pytest
import support
import zantic

STYLE_NAMES = list(producer_styles.STYLES)


@pytest.fixture(params=STYLE_NAMES)
def style(request, tmp_path):
    text, producer, convention = producer_styles.STYLES[request.param]
    path = tmp_path / "print.gcode"
    path.write_text(text, encoding="ascii", newline="\n")
    return path, producer, convention


def test_figures_and_producer_of_each_style(style):
    path, producer, convention = style
    a = zantic.analyse(path)
    assert not a.binary
    assert a.producer == producer
    assert convention is None or convention in a.conventions
    assert a.filament_mm == pytest.approx(producer_styles.BODY_FILAMENT_MM, abs=1e-9)
    assert a.layers == producer_styles.BODY_LAYERS
    assert (a.first_layer_height, a.max_layer_z) == pytest.approx((0.3, 0.5))
    assert (a.first_nozzle_temperature, a.first_bed_temperature) == (210, 55)
    assert a.tool_changes == 0
    assert a.print_time > a.first_layer_time > 0


def test_settings_give_diameter_and_density():
    text = "G1 X10 E100\n; filament_diameter = 2.85\n; filament_density = 1.25\n"
    a = zantic.analyse(text.encode())
    assert a.filament_diameter == 2.85
    # 100 mm of 2.85 mm filament: pi * 1.425^2 * 100 / 1000 cm3.
    volume = math.pi * 1.425**2 * 100 / 1000
    assert a.filament_cm3 == pytest.approx(volume)
    assert a.filament_g == pytest.approx(volume * 1.25)
    assert dict(a.settings)["filament_diameter"] == "2.85"
    assert zantic.analyse(b"G1 X1 E1\n").filament_g is None


def test_path_bytes_stream_and_binary_give_the_same_figures(style):
    path, _, _ = style
    data = path.read_bytes()
    from_path = zantic.analyse(path)
    assert zantic.analyse(str(path)) == from_path
    assert zantic.analyse(data) == from_path
    assert zantic.analyse(io.BytesIO(data)) == from_path

    binary = path.with_suffix(".bgcode")
    zantic.to_binary(path, binary, any_producer=True)
    from_binary = zantic.analyse(binary)
    assert from_binary.binary
    assert from_binary.producer == from_path.producer
    for name in ("filament_mm", "filament_diameter", "layers", "max_layer_z", "tool_changes", "moves"):
        assert getattr(from_binary, name) == getattr(from_path, name), name
    assert from_binary.print_time == pytest.approx(from_path.print_time, rel=1e-12)


def test_the_sample_and_its_binary_form(tmp_path):
    sample = tmp_path / "sample.gcode"
    shutil.copy(support.SAMPLE, sample)
    a = zantic.analyse(sample)
    assert a.producer == "Quorvane 2.8.1"
    assert a.layers == 40
    binary = tmp_path / "sample.bgcode"
    zantic.to_binary(sample, binary)
    assert zantic.analyse(binary).filament_mm == pytest.approx(a.filament_mm, abs=1e-9)


def test_as_dict_is_plain_data(style):
    import json

    path, _, _ = style
    data = json.loads(json.dumps(zantic.analyse(path).as_dict()))
    assert data["print_time_text"] == zantic.format_duration(data["print_time"])
    assert data["filament_mm"] == pytest.approx(producer_styles.BODY_FILAMENT_MM)


@pytest.mark.parametrize(
    ("seconds", "text"),
    [(0, "0s"), (59.4, "59s"), (59.5, "1m 0s"), (3725, "1h 2m 5s"), (90061, "1d 1h 1m 1s"), (-3, "0s")],
)
def test_format_duration(seconds, text):
    assert zantic.format_duration(seconds) == text


def test_failures(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        zantic.analyse(tmp_path / "absent.gcode")
    assert missing.value.filename == str(tmp_path / "absent.gcode")
    with pytest.raises(IsADirectoryError):
        zantic.analyse(tmp_path)
    with pytest.raises(TypeError):
        zantic.analyse(12)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="binary mode"):
        zantic.analyse(io.StringIO(producer_styles.BODY))  # type: ignore[arg-type]
    # A binary file cut short is damaged, not ASCII text.
    good = tmp_path / "good.bgcode"
    plain = tmp_path / "plain.gcode"
    plain.write_text(producer_styles.BODY)
    zantic.to_binary(plain, good, any_producer=True)
    cut = tmp_path / "cut.bgcode"
    cut.write_bytes(good.read_bytes()[:-7])
    with pytest.raises(zantic.FormatError) as damaged:
        zantic.analyse(cut)
    assert damaged.value.filename == str(cut)
    # Empty text is a program without moves.
    empty = zantic.analyse(b"")
    assert (empty.moves, empty.print_time, empty.producer) == (0, 0, "Unknown")
