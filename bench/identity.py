"""Byte identity of this build's outputs with those of an earlier build."""

import os

import harness
import ours
from workspace import same_bytes


def identity(ctx):
    """The benchmark's file converted by a build from before (a folder holding its
    _zantic, --baseline-lib) and by this one: _zantic directly and the zantic API with
    1, 2 and N threads, both directions. Output bytes are part of the format."""
    lib = ctx.args.baseline_lib
    if not lib or not os.path.isdir(lib):
        ctx.report.note("byte identity with an earlier build: no --baseline-lib folder")
        return
    print(f"== byte identity with the build in {lib}", flush=True)
    old_binary, old_text = ctx.path("old.bgcode"), ctx.path("old.gcode")
    loaded = harness.run_child("convert_both", pythonpath=lib, text=ctx.text, binary=old_binary, back=old_text)[
        "result"
    ]
    if not loaded.startswith(os.path.abspath(lib)):
        raise SystemExit(f"the earlier build was not loaded: _zantic came from {loaded}")
    ours.a2b_direct(ctx.text, ctx.binary)
    ours.b2a_direct(old_binary, ctx.path("new.gcode"))
    candidates = [("_zantic", None)]
    if ctx.api.threads:
        candidates += [("zantic API", n) for n in sorted({1, 2, ctx.threads})]
    for label, threads in candidates:
        if threads is None:
            produced = [(ctx.binary, old_binary), (ctx.path("new.gcode"), old_text)]
        else:
            binary, text = ctx.path(f"id{threads}.bgcode"), ctx.path(f"id{threads}.gcode")
            ours.a2b_api(ctx.text, binary, threads=threads)
            ours.b2a_api(old_binary, text, threads=threads)
            produced = [(binary, old_binary), (text, old_text)]
        for direction, (new, old) in zip(("ASCII->binary", "binary->ASCII"), produced, strict=True):
            same = same_bytes(new, old)
            where = "" if threads is None else f", {threads} thread{'s' if threads > 1 else ''}"
            ctx.report.row(
                f"byte identity with the earlier build, {direction}, {label}{where}",
                "identical" if same else "DIFFERS",
                f"{os.path.getsize(old) / 1e6:.1f} MB",
                "same bytes" if same else "differ",
                "identical",
                same,
            )
