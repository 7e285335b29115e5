#!/usr/bin/env python3
"""Digests of every conversion output, to prove a change keeps output bytes.

Converts each input G-code file to binary under every configuration (the
compression of each block kind, the G-code encoding, the checksum type) and
each binary file back to ASCII (with and without checksum verification), and
prints one line per output: its SHA-256, its size and how it was made. Two runs
with different builds of `_zantic` must print the same lines:

    tools/output_digest.py samples/sample.gcode big.gcode > before.txt
    ... change, reinstall ...
    tools/output_digest.py samples/sample.gcode big.gcode | diff before.txt -

`--generate MB` adds a generated file of about that size (tools/make_sample.py).
Uses the `_zantic` found on sys.path. `--threads N` converts through the
`zantic` package with N threads instead (results print as `_zantic` names
them, a failure as the exception's class), so that its lines can be compared
with those of the single-threaded `_zantic`:

    tools/output_digest.py --threads 8 samples/sample.gcode | diff before.txt -
"""

import argparse
import hashlib
import itertools
import os
import sys
import tempfile

import _zantic as z

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_sample  # noqa: E402

COMPRESSIONS = ["none", "Deflate", "Heatshrink_11_4", "Heatshrink_12_4"]
ENCODINGS = ["none", "MeatPack", "MeatPackComments"]
CHECKSUMS = ["none", "CRC32"]


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest(), os.path.getsize(path)


def configs(full):
    """Every G-code (compression, encoding) and checksum with default metadata
    compression; with `full`, also every metadata compression."""
    meta = COMPRESSIONS if full else ["none"]
    for m, g, e, c in itertools.product(meta, COMPRESSIONS, ENCODINGS, CHECKSUMS):
        cfg = z.BinarizerConfig()
        for kind in ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata"):
            setattr(cfg.compression, kind, getattr(z.CompressionType, m))
        cfg.compression.gcode = getattr(z.CompressionType, g)
        cfg.gcode_encoding = getattr(z.GCodeEncodingType, e)
        cfg.checksum = getattr(z.ChecksumType, c)
        yield f"meta={m} gcode={g} enc={e} sum={c}", cfg


def convert(fn, src, dst, *args):
    fi, fo = z.open(src, "rb"), z.open(dst, "wb")
    try:
        return z.translate_result(fn(fi, fo, *args))
    finally:
        z.close(fi)
        z.close(fo)


def converter(threads):
    """(to_binary, to_ascii), each (src, dst, arg) -> result name: `_zantic`'s
    functions, or with `threads` the `zantic` package's."""
    if not threads:
        return (
            lambda src, dst, cfg: convert(z.from_ascii_to_binary, src, dst, cfg),
            lambda src, dst, verify: convert(z.from_binary_to_ascii, src, dst, verify),
        )
    import zantic

    def guarded(call):
        try:
            call()
            return z.translate_result(z.EResult.Success)
        except Exception as error:  # the digest line records the failure
            return type(error).__name__

    return (
        lambda src, dst, cfg: guarded(lambda: zantic.to_binary(src, dst, cfg, threads=threads)),
        lambda src, dst, verify: guarded(lambda: zantic.to_ascii(src, dst, verify=verify, threads=threads)),
    )


def run(inputs, full, out, threads=None):
    to_binary, to_ascii = converter(threads)
    with tempfile.TemporaryDirectory() as tmp:
        for src in inputs:
            name = os.path.basename(src)
            for label, cfg in configs(full):
                binary = os.path.join(tmp, "out.bgcode")
                result = to_binary(src, binary, cfg)
                h, n = digest(binary)
                print(f"{h} {n:>11} {name} to-binary {label} {result}", file=out)
                for verify in (True, False):
                    text = os.path.join(tmp, "out.gcode")
                    result = to_ascii(binary, text, verify)
                    h, n = digest(text)
                    print(f"{h} {n:>11} {name} to-ascii {label} verify={verify} {result}", file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="*")
    parser.add_argument("--generate", type=float, metavar="MB", help="add a generated file of about MB megabytes")
    parser.add_argument("--full", action="store_true", help="also vary the metadata compression")
    parser.add_argument("--threads", type=int, metavar="N", help="convert through the zantic package with N threads")
    args = parser.parse_args(argv)
    inputs = list(args.inputs)
    with tempfile.TemporaryDirectory() as tmp:
        if args.generate:
            path = os.path.join(tmp, f"generated-{args.generate:g}MB.gcode")
            with open(path, "w", encoding="ascii", newline="\n") as f:
                make_sample.write_gcode(f, target_size=int(args.generate * 1e6))
            inputs.append(path)
        run(inputs, args.full, sys.stdout, args.threads)


if __name__ == "__main__":
    main()
