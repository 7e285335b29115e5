"""Many small files converted in one process: the cost per file above what
their bytes cost at the big file's rate, next to reading and writing the
same files with no conversion."""

import io
import os

import harness
import ours
import peers
from workspace import file_copies, make_sample

SMALL_FILE_BYTES = 10_000


def small(ctx):
    count = ctx.args.small_files
    source = small_source(ctx.work)
    texts = file_copies(source, os.path.join(ctx.work, "small"), "s", count)
    small_size = os.path.getsize(source)
    # The binaries the other direction reads, made once beside the texts.
    binaries = [t[: -len(".gcode")] + ".bgcode" for t in texts]
    if not all(os.path.exists(b) for b in binaries):
        ours.many("a2b_direct", list(zip(texts, binaries, strict=True)))
    out = ctx.folders["small"]

    def outputs(kind, sources, suffix):
        return [(src, os.path.join(out, kind, f"{i:04d}{suffix}")) for i, src in enumerate(sources)]

    to_bin, to_txt = outputs("a2b", texts, ".bgcode"), outputs("b2a", binaries, ".gcode")
    print(f"== {count} files of {small_size} bytes, one process", flush=True)
    jobs = {
        "ASCII->binary": lambda: ours.many("a2b_direct", to_bin),
        "binary->ASCII": lambda: ours.many("b2a_direct", to_txt),
    }
    kinds = ["a2b", "b2a", "copy"]
    if ctx.api.to_binary:
        kwargs = {"threads": 1} if ctx.api.threads else {}
        api_bin, api_txt = outputs("api_a2b", texts, ".bgcode"), outputs("api_b2a", binaries, ".gcode")
        jobs["api ASCII->binary"] = lambda: ours.many("a2b_api", api_bin, **kwargs)
        jobs["api binary->ASCII"] = lambda: ours.many("b2a_api", api_txt, **kwargs)
        kinds += ["api_a2b", "api_b2a"]
    # The floor every per-file figure stands on: opening, reading, creating and
    # writing a file of this size from Python, with no conversion at all.
    copies = outputs("copy", texts, ".gcode")
    jobs["read + write (floor)"] = lambda: peers.copy_files(copies)
    fresh = [os.path.join(out, kind) for kind in kinds]
    timings = harness.run_rounds(jobs, ctx.args.repeat, "small", fresh=fresh)
    ctx.report.keep("small", timings)
    binary_size = os.path.getsize(binaries[0])
    for name, t in timings.items():
        print(
            f"  {name:<20} {t.best * 1e3 / count:.3f} ms per file ±{harness.fmt_spread(t)}, "
            f"{t.cpu_best * 1e3 / count:.3f} ms CPU"
        )

    big = {"ASCII->binary": ctx.encode_timings, "binary->ASCII": ctx.decode_timings}
    for direction, big_timings in big.items():
        if "ours 1 thread" not in big_timings:
            ctx.report.note(f"small files {direction}: per-byte cost needs the encode/decode sections")
            continue
        bytes_per_file = small_size if direction == "ASCII->binary" else binary_size
        # Also in CPU seconds of this process: on a machine with more runnable
        # threads than cores, every system call can wait for a core, which the
        # wall clock counts and the CPU clock does not.
        big_bytes = ctx.text_size if direction == "ASCII->binary" else os.path.getsize(ctx.binary)
        for clock, cost, unit in (("best", "cost", "ms"), ("cpu_best", "CPU time", "ms CPU")):
            per_byte = getattr(big_timings["ours 1 thread"], clock) / big_bytes
            per_file = getattr(timings[direction], clock) / count
            above = per_file - bytes_per_file * per_byte
            ctx.report.row(
                f"{count} files of {small_size // 1000} KB, {direction}: {cost} per file above the per-byte {cost}",
                f"{per_file * 1e3:.3f} {unit} per file",
                f"{bytes_per_file * per_byte * 1e3:.3f} {unit} at the big file's rate",
                f"{above * 1e3:.3f} ms",
                "<= 0.2 ms",
                above <= 0.2e-3,
            )
    floor = timings["read + write (floor)"]
    ctx.report.row(
        f"{count} files of {small_size // 1000} KB: reading and writing each file in Python, no conversion",
        f"{floor.best * 1e3 / count:.3f} ms per file ±{harness.fmt_spread(floor)}",
        "",
        f"{floor.best * 1e3 / count:.3f} ms",
        "(the file system's share of the line above)",
        None,
    )
    for direction in ("ASCII->binary", "binary->ASCII"):
        name = f"api {direction}"
        if name in timings:
            ratio = timings[name].best / timings[direction].best
            ctx.report.row(
                f"zantic API vs _zantic direct, {count} small files {direction} (time ratio)",
                f"{timings[name].best:.3f} s",
                f"{timings[direction].best:.3f} s",
                ratio,
                "<= 1.05",
                ratio <= 1.05,
            )


def small_source(workdir):
    """One layer of moves after the usual header and before the usual footer, about 10 KB in all."""
    path = os.path.join(workdir, "small_source.gcode")
    if not os.path.exists(path):
        best = None
        for moves in range(20, 400, 5):
            buffer = io.StringIO()
            make_sample.write_gcode(buffer, layers=1, moves_per_layer=moves)
            text = buffer.getvalue()
            if best is None or abs(len(text) - SMALL_FILE_BYTES) < abs(len(best) - SMALL_FILE_BYTES):
                best = text
        with open(path, "w", encoding="ascii", newline="\n") as out:
            out.write(best)
    return path
