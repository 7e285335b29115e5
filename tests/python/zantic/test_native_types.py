"""What crosses between the package and its native part is typed: the
configuration as a _zantic.BinarizerConfig (checked against the library's
enumeration counts), whose defaults are the package's, and every ending as
an Outcome, out of memory included."""

import os
import subprocess
import sys
import textwrap

import _zantic
import pytest
import zantic
from _zantic import _native

FIELDS = {
    "file_metadata_compression": ("compression", "file_metadata"),
    "printer_metadata_compression": ("compression", "printer_metadata"),
    "print_metadata_compression": ("compression", "print_metadata"),
    "slicer_metadata_compression": ("compression", "slicer_metadata"),
    "gcode_compression": ("compression", "gcode"),
    "gcode_encoding": ("gcode_encoding",),
    "metadata_encoding": ("metadata_encoding",),
    "checksum": ("checksum",),
}


def native_field(config, path):
    for name in path:
        config = getattr(config, name)
    return config


def test_config_defaults_are_the_library_defaults_and_cross_unchanged():
    library = _zantic.get_config()
    config = zantic.Config()
    crossed = config.to_binarizer_config()
    for field, path in FIELDS.items():
        assert getattr(config, field) == native_field(library, path) == native_field(crossed, path), field
    chosen = zantic.Config(gcode_compression="deflate", gcode_encoding="meatpack", checksum="none")
    assert zantic.Config.from_binarizer_config(chosen.to_binarizer_config()) == chosen


@pytest.mark.parametrize(
    "path, enum",
    [
        (("compression", "gcode"), _zantic.CompressionType),
        (("compression", "slicer_metadata"), _zantic.CompressionType),
        (("gcode_encoding",), _zantic.GCodeEncodingType),
        (("metadata_encoding",), _zantic.MetadataEncodingType),
        (("checksum",), _zantic.ChecksumType),
    ],
)
def test_a_value_outside_its_enumeration_is_refused_naming_the_field(tmp_path, ascii_path, path, enum):
    config = _zantic.BinarizerConfig()
    holder = native_field(config, path[:-1])
    setattr(holder, path[-1], enum(len(enum.__members__)))
    with open(ascii_path, "rb") as source, open(tmp_path / "out", "wb") as target:
        with pytest.raises(ValueError, match=".".join(path)):
            _native.to_binary(source.fileno(), target.fileno(), config)
        with pytest.raises(ValueError, match=".".join(path)):
            _native.to_binary_any_producer(source.fileno(), target.fileno(), config)
        with pytest.raises(TypeError):
            _native.to_binary(source.fileno(), target.fileno(), (0, 0, 0, 1, 3, 2, 0, 1))


def test_outcomes_are_typed(tmp_path, ascii_path):
    with open(ascii_path, "rb") as source, open(tmp_path / "out", "wb") as target:
        done = _native.to_binary(source.fileno(), target.fileno(), _zantic.get_config())
        stopped = _native.to_binary(source.fileno(), target.fileno(), _zantic.get_config(), 1, lambda d, t: False)
        refused = _native.to_ascii(source.fileno(), target.fileno())
    assert isinstance(done, _native.Outcome)
    assert (done.result, done.errno, done.side, done.cancelled, done.out_of_memory) == (
        _zantic.EResult.Success,
        0,
        None,
        False,
        False,
    )
    assert stopped.cancelled and stopped.result == _zantic.EResult.Success
    assert refused.result == _zantic.EResult.InvalidMagicNumber and not refused.errno
    assert repr(done) == ("Outcome(result=EResult.Success, errno=0, side=None, cancelled=False, out_of_memory=False)")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address space limit and /proc are Linux's")
def test_running_out_of_memory_is_a_memory_error_and_leaves_no_file(tmp_path):
    # A G-code line that never ends: the builder keeps it whole until its line
    # feed, so it grows until the address space limit stops it.
    script = textwrap.dedent(
        f"""
        import os, resource, zantic
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (384 << 20), resource.RLIM_INFINITY))
        piece = b"G1" * (32 << 20)
        target = os.path.join({str(tmp_path)!r}, "out.bgcode")
        try:
            with zantic.Writer(target, printer_metadata={{"printer_model": "QK1"}},
                               print_metadata={{"a": "1"}}, slicer_metadata={{"b": "2"}}) as out:
                for _ in range(64):
                    out.write(piece)
        except MemoryError as error:
            print("MemoryError:", error)
        print(sorted(os.listdir({str(tmp_path)!r})))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"MemoryError: out of memory writing {tmp_path / 'out.bgcode'}", "[]"]
    assert os.listdir(tmp_path) == []
