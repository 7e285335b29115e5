#!/usr/bin/env python3
"""Converts an ASCII G-code file to binary G-code and back with _zantic.

    convert_sample.py INPUT.gcode OUTDIR

Writes OUTDIR/sample.bgcode (default conversion configuration), checks it
with is_valid_binary_gcode(check_contents=True), converts it back to
OUTDIR/sample.gcode, and prints the result of each step and the three file
sizes. Exits with 1 on any failure.
"""

import os
import sys

import _zantic as z


def run_step(label, function, paths, **kwargs):
    """Opens `paths` ((name, mode) pairs), calls `function` on them, closes
    them and prints the result. True on Success."""
    files = []
    try:
        for name, mode in paths:
            files.append(z.open(name, mode))
        result = function(*files, **kwargs)
    except (RuntimeError, ValueError) as error:
        print(f"{label}: {error}")
        return False
    finally:
        for f in files:
            z.close(f)
    print(f"{label}: {z.translate_result(result)}")
    return result == z.EResult.Success


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source, outdir = argv[1], argv[2]
    os.makedirs(outdir, exist_ok=True)
    binary = os.path.join(outdir, "sample.bgcode")
    back = os.path.join(outdir, "sample.gcode")

    if os.path.abspath(back) == os.path.abspath(source):
        print("error: OUTDIR/sample.gcode would overwrite the input", file=sys.stderr)
        return 2

    ok = run_step("from_ascii_to_binary", z.from_ascii_to_binary, [(source, "rb"), (binary, "wb")])
    ok = ok and run_step("is_valid_binary_gcode", z.is_valid_binary_gcode, [(binary, "rb")], check_contents=True)
    ok = ok and run_step("from_binary_to_ascii", z.from_binary_to_ascii, [(binary, "rb"), (back, "wb")])

    for label, path in (("input", source), ("binary", binary), ("ascii again", back)):
        size = os.path.getsize(path) if os.path.exists(path) else 0
        print(f"{label:12} {size:>12,} bytes  {path}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
