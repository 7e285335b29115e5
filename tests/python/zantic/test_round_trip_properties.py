"""Properties of the conversions over generated files in the slicer's conventions.

Each example is a whole file as a slicer writes it (producer line, thumbnail
sections, G-code with comments and blanks, print statistics, configuration
section), with random commands, values, settings and images, converted with
a random configuration:

- ASCII -> binary -> ASCII keeps every G-code command (up to blanks and the
  letter case MeatPack folds), every metadata line and setting with its value,
  and every thumbnail's bytes;
- once through ASCII the text is stable: converting the second ASCII text
  again gives it back byte for byte, and with G-code encoding `none` the
  second binary file equals the first.
"""

import base64
import re

import support
import zantic
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

make_sample = support.make_sample

EXAMPLES = settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])

COMPRESSIONS = ["none", "Deflate", "Heatshrink_11_4", "Heatshrink_12_4"]
ENCODINGS = ["none", "MeatPack", "MeatPackComments"]

# The print statistics the conversion carries as printer or print metadata.
STATISTICS = [
    "filament used [mm]",
    "filament used [cm3]",
    "filament used [g]",
    "filament cost",
    "total filament used [g]",
    "total filament cost",
    "total toolchanges",
    "estimated printing time (normal mode)",
    "estimated printing time (silent mode)",
    "estimated first layer printing time (normal mode)",
    "estimated first layer printing time (silent mode)",
    "objects_info",
    "max_layer_z",
]
# Settings of the configuration section that are printer metadata as well.
PRINTER_SETTINGS = [
    "printer_model",
    "filament_type",
    "filament_abrasive",
    "nozzle_diameter",
    "nozzle_high_flow",
    "bed_temperature",
    "brim_width",
    "fill_density",
    "layer_height",
    "temperature",
    "ironing",
    "support_material",
    "extruder_colour",
]
THUMBNAIL_SECTIONS = {"PNG": "thumbnail", "JPG": "thumbnail_JPG", "QOI": "thumbnail_QOI"}

# A value as slicers write them: printable, no line end, no blanks at either end.
values = st.text(alphabet=st.characters(min_codepoint=33, max_codepoint=126), min_size=1, max_size=12)
setting_names = st.from_regex(r"[a-z][a-z_]{0,14}[a-z]", fullmatch=True).filter(
    lambda name: name not in PRINTER_SETTINGS and not name.startswith("quorvane") and name not in STATISTICS
)
numbers = st.decimals(min_value=-500, max_value=500, places=3, allow_nan=False).map(str)


@st.composite
def command_lines(draw):
    """One line of a slicer's G-code body."""
    kind = draw(st.sampled_from(["move", "extrude", "m", "tool", "comment", "inline", "blank", "indented"]))
    if kind == "move":
        return f"G1 X{draw(numbers)} Y{draw(numbers)} F{draw(st.integers(60, 9000))}"
    if kind == "extrude":
        return f"G1 X{draw(numbers)} Y{draw(numbers)} E{draw(numbers)}"
    if kind == "m":
        return f"M{draw(st.integers(0, 999))} S{draw(st.integers(0, 300))}"
    if kind == "tool":
        return f"T{draw(st.integers(0, 4))}"
    if kind == "comment":
        return ";" + draw(st.sampled_from(["TYPE:Perimeter", "LAYER_CHANGE", " WIPE_START", "Z:0.4", ""]))
    if kind == "inline":
        return f"G0 Z{draw(numbers)} ; {draw(values)}"
    if kind == "blank":
        return draw(st.sampled_from(["", " ", "\t"]))
    return draw(st.sampled_from(["  ", "\t"])) + f"G1 E{draw(numbers)} F2100"


@st.composite
def thumbnails(draw):
    """(section name, width, height, image bytes)."""
    kind = draw(st.sampled_from(sorted(THUMBNAIL_SECTIONS)))
    width, height = draw(st.integers(1, 6)), draw(st.integers(1, 6))
    if kind == "PNG":
        image = make_sample.png_image(width, height)
    else:
        image = draw(st.binary(min_size=1, max_size=120))
    return THUMBNAIL_SECTIONS[kind], width, height, image


def thumbnail_section(name, width, height, image):
    text = base64.b64encode(image).decode("ascii")
    lines = [";", f"; {name} begin {width}x{height} {len(text)}"]
    lines += [f"; {text[i : i + 78]}" for i in range(0, len(text), 78)]
    return lines + [f"; {name} end", ";", ""]


@st.composite
def slicer_files(draw):
    """(text, statistics lines, configuration lines, thumbnails) of one file."""
    images = draw(st.lists(thumbnails(), max_size=3))
    body = draw(st.lists(command_lines(), min_size=1, max_size=40))
    statistics = [f"; {key} = {draw(values)}" for key in STATISTICS]
    own_settings = draw(st.dictionaries(setting_names, values, max_size=8))
    settings_lines = [f"; {key} = {draw(values)}" for key in PRINTER_SETTINGS]
    settings_lines += [f"; {key} = {value}" for key, value in own_settings.items()]
    settings_lines.sort()
    lines = [make_sample.PRODUCER_LINE, "; prepared by the property tests", ""]
    for image in images:
        lines += thumbnail_section(*image)
    lines += body + [""] + statistics + [""]
    lines += ["; quorvane_config = begin"] + settings_lines + ["; quorvane_config = end"]
    return "\n".join(lines) + "\n", statistics, settings_lines, images


@st.composite
def configs(draw, encodings=ENCODINGS):
    return zantic.Config(
        file_metadata_compression=draw(st.sampled_from(COMPRESSIONS)),
        printer_metadata_compression=draw(st.sampled_from(COMPRESSIONS)),
        print_metadata_compression=draw(st.sampled_from(COMPRESSIONS)),
        slicer_metadata_compression=draw(st.sampled_from(COMPRESSIONS)),
        gcode_compression=draw(st.sampled_from(COMPRESSIONS)),
        gcode_encoding=draw(st.sampled_from(encodings)),
        checksum=draw(st.sampled_from(["none", "CRC32"])),
    )


def commands(text):
    """The G-code commands of a text, in order: comment and blank lines left out,
    inline comments cut, blanks removed, letters in upper case."""
    out = []
    for line in text.splitlines():
        command = re.sub(r"[ \t]", "", line.split(";", 1)[0]).upper()
        if command:
            out.append(command)
    return out


def thumbnail_images(text):
    """(section name, width, height, bytes) of every thumbnail section of a text."""
    found = []
    for match in re.finditer(r"^; (thumbnail\w*) begin (\d+)x(\d+) \d+\n(.*?)^; \1 end$", text, re.M | re.S):
        data = "".join(line[2:] for line in match.group(4).splitlines())
        found.append((match.group(1), int(match.group(2)), int(match.group(3)), base64.b64decode(data)))
    return found


@EXAMPLES
@given(slicer_files(), configs())
def test_ascii_to_binary_to_ascii_keeps_commands_metadata_settings_and_thumbnails(file, config):
    text, statistics, settings_lines, images = file
    binary = zantic.to_binary_bytes(text.encode("ascii"), config)
    back = zantic.to_ascii_bytes(binary).decode("ascii")

    assert commands(back) == commands(text)
    back_lines = back.splitlines()
    for line in statistics:
        assert line in back_lines
    start = back_lines.index("; quorvane_config = begin")
    end = back_lines.index("; quorvane_config = end")
    assert back_lines[start + 1 : end] == settings_lines
    assert thumbnail_images(back) == images


@EXAMPLES
@given(slicer_files(), configs())
def test_once_through_ascii_the_text_is_stable(file, config):
    text = file[0].encode("ascii")
    first_binary = zantic.to_binary_bytes(text, config)
    second_text = zantic.to_ascii_bytes(first_binary)
    second_binary = zantic.to_binary_bytes(second_text, config)
    assert zantic.to_ascii_bytes(second_binary) == second_text
    if config.gcode_encoding == zantic.GCodeEncodingType.none:
        assert second_binary == first_binary
