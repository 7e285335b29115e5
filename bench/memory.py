"""Peak memory of each conversion, measured in a child process above a child
that only imports the modules."""

import harness
import ours
from workspace import cached_gcode

MEMORY_ALLOWANCE_MB = 32.0  # above the interpreter's baseline...
MEMORY_PER_THREAD_MB = 2.0  # ...plus this much per worker thread


def memory(ctx):
    print("== peak memory (child processes, VmHWM above a child that imports the modules)", flush=True)
    # A direct job's child imports _zantic alone, an API job's the zantic package too.
    baselines = {False: min(harness.run_child("baseline")["peak_mb"] for _ in range(3))}
    if ctx.api.threads:
        baselines[True] = min(harness.run_child("baseline", package=True)["peak_mb"] for _ in range(3))
    print("  baselines: " + ", ".join(f"{'zantic' if k else '_zantic'} {v:.1f} MB" for k, v in baselines.items()))
    configs = [("ASCII->binary", 1), ("binary->ASCII", 1)]
    if ctx.api.threads:
        configs += [("ASCII->binary", ctx.threads), ("binary->ASCII", ctx.threads)]
    for size_mb in ctx.args.mem_sizes:
        text = ctx.text if size_mb == ctx.args.size else cached_gcode(ctx.work, size_mb)
        binary = ctx.path(f"mem_{size_mb:g}.bgcode")
        ours.a2b_direct(text, binary)
        for direction, threads in configs:
            if direction == "ASCII->binary":
                src, dst = text, ctx.path(f"mem_{size_mb:g}_{threads}.bgcode")
            else:
                src, dst = binary, ctx.path(f"mem_{size_mb:g}_{threads}.gcode")
            if threads == 1:
                function = "a2b_direct" if direction == "ASCII->binary" else "b2a_direct"
                child = harness.run_child(function, src=src, dst=dst)
            else:
                function = "a2b_api" if direction == "ASCII->binary" else "b2a_api"
                child = harness.run_child(function, src=src, dst=dst, threads=threads)
            baseline = baselines[threads > 1]
            above = child["peak_mb"] - baseline
            limit = MEMORY_ALLOWANCE_MB + (MEMORY_PER_THREAD_MB * threads if threads > 1 else 0)
            ctx.report.row(
                f"peak memory {direction} {size_mb:g} MB, {threads} thread{'s' if threads > 1 else ''}",
                f"{child['peak_mb']:.1f} MB",
                f"{baseline:.1f} MB baseline",
                f"+{above:.1f} MB",
                f"<= +{limit:g} MB",
                above <= limit,
            )
