"""A user script of the zantic package; `mypy --strict` must accept it."""

import io

import zantic


def main(source: str) -> None:
    zantic.to_binary(source, "print.bgcode", zantic.Config(gcode_compression="deflate"), threads=2)
    data: bytes = zantic.to_binary_bytes(b"")
    back: bytes = zantic.to_ascii_bytes(data, verify=False)
    with zantic.open(io.BytesIO(back)) as f:
        version: int = f.header.version
        known: bool = f.header.version_known
        sizes = [(block.type, block.offset, block.stored_size) for block in f.blocks]
        estimate: str | None = f.print_metadata.get("estimated printing time (normal mode)")
        pairs: list[tuple[str, str]] = f.slicer_metadata.pairs
        images = [(t.format, t.width, t.height, t.extension, len(t.data)) for t in f.thumbnails]
        first: str = next(f.lines(), "")
    print(version, known, sizes, estimate, pairs, images, first)
    try:
        report = zantic.verify("print.bgcode", progress=lambda done, total: done < total)
        print(report.blocks)
    except zantic.FormatError as error:
        result: zantic.EResult = error.result
        print(result.name, error.block_index, error.offset)
    with zantic.Writer("built.bgcode", printer_metadata={"printer_model": "QK1"}) as out:
        out.add_thumbnail(b"\x89PNG\r\n\x1a\n", 16, 16)
        count: int = out.write("G28\n")
        print(count)
