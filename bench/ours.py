"""Our side of every comparison, found at run time in whatever is installed.

`_zantic` is always there: its conversions (single-threaded, default
configuration, checksum verification on) and is_valid_binary_gcode with the
content check. The `zantic` package, its `threads` option and its CLI are
looked up when the benchmark starts; a piece that is missing is reported as
"not available yet" and its figures are left out, so the benchmark runs on
any state of the tree.

Every job raises when the conversion or check does not succeed: a failing
job would otherwise look fast. Functions here take and return plain values
(paths, ints, strings) so that harness.run_child can call them in a child.
"""

import inspect
import os
import sys

import _zantic

SUCCESS = _zantic.EResult.Success


def _check(what, result):
    if result != SUCCESS:
        raise RuntimeError(f"{what}: {_zantic.translate_result(result)}")
    return result.name


# ----------------------------------------------------------------- _zantic direct


def stored_config():
    """A configuration that stores every block as it is: no compression, no MeatPack."""
    config = _zantic.get_config()
    for kind in ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata", "gcode"):
        setattr(config.compression, kind, _zantic.CompressionType.none)
    config.gcode_encoding = _zantic.GCodeEncodingType.none
    return config


def a2b_direct(src, dst, stored=False):
    """ASCII -> binary through _zantic, default configuration (or stored_config())."""
    infile = _zantic.open(src, "rb")
    outfile = _zantic.open(dst, "wb")
    try:
        if stored:
            result = _zantic.from_ascii_to_binary(infile, outfile, stored_config())
        else:
            result = _zantic.from_ascii_to_binary(infile, outfile)
    finally:
        _zantic.close(infile)
        _zantic.close(outfile)
    return _check(f"from_ascii_to_binary {src}", result)


def b2a_direct(src, dst, verify=True):
    """Binary -> ASCII through _zantic, checksums verified."""
    infile = _zantic.open(src, "rb")
    outfile = _zantic.open(dst, "wb")
    try:
        result = _zantic.from_binary_to_ascii(infile, outfile, verify)
    finally:
        _zantic.close(infile)
        _zantic.close(outfile)
    return _check(f"from_binary_to_ascii {src}", result)


def validate_direct(path):
    """is_valid_binary_gcode with the content (checksum) check."""
    infile = _zantic.open(path, "rb")
    try:
        result = _zantic.is_valid_binary_gcode(infile, True)
    finally:
        _zantic.close(infile)
    return _check(f"is_valid_binary_gcode {path}", result)


def convert_both(text, binary, back):
    """text -> binary -> back through _zantic; returns the file _zantic was loaded from."""
    a2b_direct(text, binary)
    b2a_direct(binary, back)
    return _zantic.__file__


def baseline(package=False):
    """Imports what a conversion imports (_zantic; with `package`, zantic too) and does
    nothing else: the memory baseline of a child."""
    if package:
        api()
    return "baseline"


# ----------------------------------------------------------------- the zantic package


def _accepts(function, name):
    """Whether `function` takes a parameter `name` (Python signature or pybind11 docstring)."""
    try:
        return name in inspect.signature(function).parameters
    except (TypeError, ValueError):
        doc = getattr(function, "__doc__", "") or ""
        return f"{name}:" in doc.split("\n", 1)[0] or f"{name}=" in doc.split("\n", 1)[0]


def _first(module, names):
    for name in names:
        function = getattr(module, name, None)
        if callable(function):
            return function
    return None


class Api:
    """What the zantic package offers, or why a piece is missing."""

    def __init__(self):
        self.missing = {}
        try:
            import zantic
        except ImportError as error:
            zantic = None
            self.missing["zantic"] = f"import zantic failed: {error}"
        self.module = zantic
        self.to_binary = _first(zantic, ("to_binary", "ascii_to_binary", "binarize")) if zantic else None
        self.to_ascii = _first(zantic, ("to_ascii", "binary_to_ascii", "debinarize")) if zantic else None
        self.verify = _first(zantic, ("verify",)) if zantic else None
        self.open = _first(zantic, ("open",)) if zantic else None
        self.threads = bool(self.to_binary and self.to_ascii) and all(
            _accepts(f, "threads") for f in (self.to_binary, self.to_ascii)
        )
        for name in ("to_binary", "to_ascii", "verify", "open"):
            if zantic and getattr(self, name) is None:
                self.missing[f"zantic.{name}"] = "not available yet"
        if zantic and not self.threads:
            self.missing["threads"] = "not available yet (no `threads` parameter on the conversions)"
        self.cli = self._find_cli()
        if self.cli is None:
            self.missing["zantic CLI"] = "not available yet (no `zantic` console script)"

    @staticmethod
    def _find_cli():
        script = os.path.join(os.path.dirname(sys.executable), "zantic")
        return [script] if os.path.exists(script) else None


_API = None


def api():
    global _API
    if _API is None:
        _API = Api()
    return _API


def a2b_api(src, dst, threads=None):
    """ASCII -> binary through the zantic package (threads=None: its default)."""
    kwargs = {} if threads is None else {"threads": threads}
    api().to_binary(src, dst, **kwargs)
    return "Success"


def b2a_api(src, dst, threads=None):
    """Binary -> ASCII through the zantic package, checksums verified (its default)."""
    kwargs = {} if threads is None else {"threads": threads}
    api().to_ascii(src, dst, **kwargs)
    return "Success"


def validate_api(path):
    """zantic.verify: structure, order, every checksum, every payload decoded."""
    report = api().verify(path)
    if report is not None and report is not True and getattr(report, "ok", True) is False:
        raise RuntimeError(f"zantic.verify {path}: {report}")
    return "Success"


def info_api(path):
    """zantic.open and everything it gives without decoding G-code: header, blocks,
    the four metadata blocks and the thumbnails' bytes. Returns what it saw."""
    with api().open(path) as binary:
        seen = {"blocks": len(getattr(binary, "blocks", ())), "header": repr(getattr(binary, "header", None))}
        for name in ("file_metadata", "printer_metadata", "print_metadata", "slicer_metadata"):
            seen[name] = len(dict(getattr(binary, name, {})))
        seen["thumbnail_bytes"] = sum(len(t.data) for t in getattr(binary, "thumbnails", ()))
    return seen


def cli_main():
    """The callable behind the `zantic` command, or None."""
    try:
        from zantic.cli import main
    except ImportError:
        return None
    return main


def _takes_arguments(function):
    try:
        return len(inspect.signature(function).parameters) > 0
    except (TypeError, ValueError):
        return False


def run_cli(arguments):
    """Runs the CLI in this process with `arguments`; returns its exit code (output discarded)."""
    import contextlib
    import io

    main = cli_main()
    if main is None:
        raise RuntimeError("no `zantic` console script")
    saved = sys.argv
    sys.argv = ["zantic", *arguments]
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            code = main(arguments) if _takes_arguments(main) else main()
    except SystemExit as exit_:
        code = exit_.code
    finally:
        sys.argv = saved
    return code or 0


def info_cli(path):
    """`zantic info PATH` in this process; returns the exit code."""
    code = run_cli(["info", path])
    if code != 0:
        raise RuntimeError(f"zantic info {path}: exit {code}")
    return code


def many(function, pairs, **kwargs):
    """Runs `function` (a name in this module) over every (src, dst) pair, in this process."""
    job = globals()[function]
    for src, dst in pairs:
        job(src, dst, **kwargs)
    return len(pairs)
