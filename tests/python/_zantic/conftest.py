import pytest
import support


@pytest.fixture
def standard_file(tmp_path):
    """A hand-assembled valid binary file with CRC-32 checksums and its layout."""
    layout = support.BinaryLayout(support.standard_blocks())
    return layout.write(tmp_path / "standard.bgcode"), layout


@pytest.fixture
def ascii_file(tmp_path):
    path = tmp_path / "sample.gcode"
    path.write_text(support.ascii_gcode())
    return path


@pytest.fixture
def converted_file(tmp_path, ascii_file):
    """The sample ASCII file converted with the default configuration."""
    import _zantic as z

    target = tmp_path / "sample.bgcode"
    assert support.convert_to_binary(ascii_file, target) == z.EResult.Success
    return target
