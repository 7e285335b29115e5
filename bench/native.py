"""The C++ benchmarks of bench/*.cpp, built in Release and run with the
run's rounds; their output goes into the report as they print it."""

import os
import subprocess

from workspace import BENCH_DIR, ROOT, cached_gcode


def native(ctx):
    """The C++ benchmarks beside this one (bench/*.cpp: the analyser, the codecs, the
    CRC-32, the heatshrink block coders), built here in Release into build/bench and
    run with this run's rounds, on this run's text where they take a file; their
    output goes into the report as they print it."""
    text_20 = cached_gcode(ctx.work, 20)
    repeat = str(ctx.args.repeat)
    programs = {
        "bench_analyse": ["--input", ctx.text, "--repeat", repeat],
        "bench_codecs": ["24", repeat],
        "bench_crc32": ["64", repeat],
        "bench_heatshrink": [text_20, repeat],
    }
    present = [name for name in programs if os.path.exists(os.path.join(BENCH_DIR, name + ".cpp"))]
    if not present:
        ctx.report.note("C++ benchmarks: none in bench/")
        return
    if ctx.args.smoke:
        ctx.report.note("C++ benchmarks: not run by --smoke (they need a C++ build)")
        return
    print(f"== C++ benchmarks: {', '.join(present)}", flush=True)
    build = os.path.join(ROOT, "build", "bench")
    configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
    configure += ["-DZANTIC_BUILD_PYTHON=OFF", "-DZANTIC_BUILD_BENCH=ON"]
    compile_ = ["cmake", "--build", build, "-j", "4", "--target", *present]
    for command in (configure, compile_):
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            ctx.report.note(f"C++ benchmarks: build failed: {done.stdout[-300:]}{done.stderr[-300:]}")
            return
    for name in present:
        command = [os.path.join(build, "bench", name), *programs[name]]
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        print(done.stdout, end="", flush=True)
        if done.returncode != 0:
            ctx.report.note(f"{name} exited {done.returncode}: {done.stderr.strip()[-500:]}")
        ctx.report.extra.append((f"bench/{name}.cpp", " ".join(command), done.stdout))
