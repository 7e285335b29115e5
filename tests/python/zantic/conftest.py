import pytest
import support


@pytest.fixture
def ascii_path(tmp_path):
    """A small slicer-style G-code file with two thumbnails."""
    path = tmp_path / "print.gcode"
    path.write_text(support.gcode_text(), encoding="ascii", newline="\n")
    return path


@pytest.fixture
def binary_path(tmp_path, ascii_path):
    """`ascii_path` converted by _zantic with the default configuration."""
    return_path = tmp_path / "print.bgcode"
    support.direct_binary(ascii_path, return_path)
    return return_path
