"""A user script of the package's compiled submodule _zantic._native; `mypy --strict` must accept it."""

import os

import _zantic
from _zantic import _native


def main() -> None:
    with open("in.bgcode", "rb") as stream:
        fault, table, pairs, images = _native.open_file(stream.fileno(), 1 << 20, 1 << 20)
        print(fault, len(table), table.record(0)[0])
        print(fault, [(kind, [key.decode() for key, _ in items]) for kind, items in pairs], len(images))
        text = _native.TextReader(stream.fileno(), table)
        print(len(text.lines()[1]))
    source, target = os.open("in.bgcode", os.O_RDONLY), os.open("out.gcode", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    outcome: _native.Outcome = _native.to_ascii(source, target, True, 1, None)
    failed: int = outcome.errno
    print(outcome.result.name, failed, outcome.side == "target", outcome.out_of_memory)
    print(_native.FORMAT_VERSION, _native.__version__)
    builder = _native.Builder(os.open("out.bgcode", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
    builder.set_metadata(3, [(b"printer_model", b"QK1")])
    start: _native.Outcome = builder.start(_zantic.get_config())
    print(start.result, builder.write(b"G28\n").errno, builder.finish().cancelled)
