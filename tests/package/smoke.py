"""Smoke test of an installed wheel, run by the interpreter of a clean virtual
environment: the command line and the API on a copy of the bundled sample.

    smoke.py SAMPLE.gcode

Exits non-zero (with the failing step) when anything is missing or wrong.
"""

import importlib.metadata
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile


def run(*argv):
    child = subprocess.run(argv, capture_output=True, text=True)
    if child.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}\n{child.stdout}{child.stderr}")
    return child.stdout


def main(sample):
    import _zantic
    import zantic

    purelib = sysconfig.get_paths()["purelib"]
    for part in ("zantic/py.typed", "_zantic-stubs/_native.pyi", "_zantic-stubs/__init__.pyi"):
        if not os.path.exists(os.path.join(purelib, part)):
            sys.exit(f"missing from the wheel: {part}")
    assert zantic.__version__ == _zantic.__version__
    # The library is linked once: into _zantic, whose submodule the package calls.
    extensions = [str(f) for f in importlib.metadata.files("zantic") or [] if f.suffix in (".so", ".pyd")]
    if len(extensions) != 1 or not extensions[0].startswith("_zantic."):
        sys.exit(f"the wheel should hold one compiled module, _zantic, not {extensions}")

    script = shutil.which("zantic", path=os.path.dirname(sys.executable))
    with tempfile.TemporaryDirectory() as work:
        source = shutil.copy(sample, os.path.join(work, "sample.gcode"))
        run(script, "to-binary", source)
        binary = os.path.join(work, "sample.bgcode")
        run(script, "verify", binary)
        info = run(script, "info", binary)
        assert "printer metadata" in info, info
        run(sys.executable, "-m", "zantic", "to-ascii", binary, "-o", os.path.join(work, "back.gcode"))
        run(script, "thumbnails", binary, "--out-dir", work)

        with open(source, "rb") as f:
            built = zantic.to_binary_bytes(f.read())
        with open(binary, "rb") as f:
            assert built == f.read(), "API and CLI give the same bytes"
        with zantic.open(io.BytesIO(built)) as f:
            assert f.thumbnails and f.printer_metadata and sum(1 for _ in f.lines()) > 0
    print("package smoke test passed")


if __name__ == "__main__":
    main(sys.argv[1])
