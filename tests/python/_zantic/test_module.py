"""Module frame: docstring, version, registration order, the interpreter
version check."""

import glob
import importlib.metadata
import os
import shutil
import subprocess
import sys

import _zantic as z
import pytest

AUTOSUMMARY = [
    "open",
    "close",
    "is_open",
    "translate_result",
    "is_valid_binary_gcode",
    "read_header",
    "get_config",
    "from_ascii_to_binary",
    "from_binary_to_ascii",
]

REGISTRATION_ORDER = [
    "FILEWrapper", "open", "close", "is_open", "rewind",
    "EResult", "CompressionType", "GCodeEncodingType", "MetadataEncodingType", "ChecksumType",
    "EBlockType", "EThumbnailFormat",
    "FileHeader", "BlockHeader", "ThumbnailParams",
    "translate_result", "is_valid_binary_gcode", "read_header", "read_next_block_header",
    "verify_block_checksum", "skip_block_content", "skip_block", "block_parameters_size",
    "block_payload_size", "checksum_size", "block_content_size", "zantic_version", "version",
    "BaseMetadataBlock", "FileMetadataBlock", "PrintMetadataBlock", "PrinterMetadataBlock",
    "ThumbnailBlock", "GCodeBlock", "SlicerMetadataBlock", "BinarizerCompression",
    "BinarizerConfig", "BinaryData", "Binarizer",
    "get_config", "from_ascii_to_binary", "from_binary_to_ascii",
]  # fmt: skip


def test_module_docstring_is_exact_restructured_text():
    indent = " " * 8
    expected = (
        "\n"
        + indent + "Python binding of the libzantic conversion functions\n"
        + indent + "-" * 23 + "\n"
        + "\n"
        + indent + ".. currentmodule:: _zantic\n"
        + "\n"
        + indent + ".. autosummary::\n"
        + indent + "   :toctree: _generate\n"
        + "\n"
        + "".join(" " * 11 + name + "\n" for name in AUTOSUMMARY)
        + "    "
    )  # fmt: skip
    assert z.__doc__ == expected


def test_version_attribute_matches_library_version():
    assert z.__version__ == importlib.metadata.version("zantic")
    assert z.version() == z.__version__
    assert z.zantic_version() == 1


def test_everything_registered_in_order_with_version_last():
    names = [name for name in vars(z) if not name.startswith("__")]
    assert names == REGISTRATION_ORDER
    attributes = list(vars(z))
    assert attributes.index("__version__") == attributes.index("from_binary_to_ascii") + 1


def test_enum_members_are_not_copied_into_module_namespace():
    for member in ("Success", "none", "Deflate", "CRC32", "GCode", "PNG", "INI", "MeatPack"):
        assert not hasattr(z, member)


def _minor_version(executable):
    try:
        done = subprocess.run(
            [executable, "-c", "import sys; print(sys.version_info[0], sys.version_info[1])"],
            capture_output=True, text=True, timeout=30,
        )  # fmt: skip
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    major, minor = (int(part) for part in done.stdout.split())
    return (major, minor)


def _other_python3():
    """A working CPython 3 interpreter of another minor version, newest first."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(12, 5, -1)]
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    pyenv = shutil.which("pyenv")
    if pyenv:
        try:
            roots.append(subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=30).stdout.strip())
        except (OSError, subprocess.SubprocessError):
            pass
    for root in filter(None, roots):
        candidates += sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")), reverse=True)
    for candidate in filter(None, candidates):
        version = _minor_version(candidate)
        if version is not None and version[0] == 3 and version[1] != 13 and version[1] >= 3:
            return candidate
    return None


def test_import_under_other_minor_version_is_refused(tmp_path):
    other = _other_python3()
    if other is None:
        pytest.skip("no working Python 3 interpreter of another minor version")
    shutil.copyfile(z.__file__, tmp_path / "_zantic.so")
    script = (
        "import sys, os\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import _zantic\n"
        "except ImportError as error:\n"
        "    print(repr((str(error), sys.version)))\n"
        "else:\n"
        "    print(repr(('imported', sys.version)))\n"
    )
    done = subprocess.run([other, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    message, version = eval(done.stdout.strip())
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_import_under_this_interpreter_gives_module():
    assert sys.version_info[:2] == (3, 13)
    assert z.__name__ == "_zantic"
    assert os.path.basename(z.__file__).startswith("_zantic")


def test_package_part_is_a_submodule_of_the_one_compiled_module():
    import _zantic._native as by_import
    from _zantic import _native
    from zantic import _native as earlier_name

    assert by_import is _native and _native.__name__ == "_zantic._native"
    assert earlier_name.to_binary is _native.to_binary
    assert "_native" not in vars(z)
    package = os.path.dirname(importlib.import_module("zantic").__file__)
    assert not [name for name in os.listdir(package) if name.endswith((".so", ".pyd"))]
