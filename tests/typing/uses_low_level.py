"""A user script of the low-level module _zantic; `mypy --strict` must find its stub and accept it."""

import _zantic as z


def main() -> None:
    config: z.BinarizerConfig = z.get_config()
    config.compression.gcode = z.CompressionType.Deflate
    infile = z.open("print.gcode", "rb")
    outfile = z.open("print.bgcode", "wb")
    result: z.EResult = z.from_ascii_to_binary(infile, outfile, config)
    z.close(infile)
    z.close(outfile)
    message: str = z.translate_result(result)
    header = z.FileHeader()
    f = z.open("print.bgcode", "rb")
    if z.read_header(f, header) == z.EResult.Success:
        print(header.version, message)
    z.close(f)
