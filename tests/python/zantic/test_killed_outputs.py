"""SIGKILL at random moments, in every way the command line writes outputs:
each output name then holds the old file, nothing, or the complete output,
never a part of it; and the temporary files the killed runs left are
removed by a later run into the same folder once they are a day old (only
those of its own naming that the caller owns).

The moments are drawn from up to 2.5 times the length of one run that is
not killed (the killed ones run side by side), so that they fall in the
interpreter's start, in the conversion and in the rename. The seed is in
every assertion message, to replay a failure."""

import os
import random
import shutil
import subprocess
import sys
import threading
import time

import pytest
import support
import zantic

CLI = [sys.executable, "-m", "zantic"]
ROUNDS = 4
# Runs killed at once.
BATCH = 8
DAY = 24 * 3600
OLD = b"the old file\n"

pytestmark = pytest.mark.skipif(os.name != "posix", reason="needs SIGKILL")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A slicer-style text of about 12 MB and its binary form (big enough that
    a conversion takes a good share of a run), with each one's expected output."""
    folder = tmp_path_factory.mktemp("inputs")
    lines = support.gcode_text(layers=20, moves_per_layer=900).splitlines(keepends=True)
    moves = "".join(line for line in lines if line.startswith("G1 X"))
    end = next(index for index, line in enumerate(lines) if "; lift" in line)
    text = "".join(lines[:end]) + moves * (12_000_000 // len(moves)) + "".join(lines[end:])
    ascii_path = folder / "print.gcode"
    ascii_path.write_text(text)
    binary = zantic.to_binary_bytes(text.encode())
    binary_path = folder / "print.bgcode"
    binary_path.write_bytes(binary)
    return {"ascii": (ascii_path, binary), "binary": (binary_path, zantic.to_ascii_bytes(binary))}


# Each mode: the input kind, the arguments (with {src} and {out}), the output's
# name in the round's folder, and whether the output replaces the input.
MODES = {
    "to-binary": ("ascii", ["to-binary", "-f", "{src}"], "job.bgcode", False),
    "to-ascii": ("binary", ["to-ascii", "-f", "{src}"], "job.gcode", False),
    "-o": ("ascii", ["to-binary", "-f", "{src}", "-o", "{folder}/named.bin"], "named.bin", False),
    "--out-dir": ("binary", ["to-ascii", "-f", "{src}", "--out-dir", "{folder}/out"], "out/job.gcode", False),
    "--in-place": ("ascii", ["to-binary", "--in-place", "{src}"], "job.gcode", True),
    "post-process": ("ascii", ["post-process", "{src}"], "job.gcode", True),
}


def prepare(folder, inputs, mode, with_old):
    kind, argv, output, in_place = MODES[mode]
    source_path, _ = inputs[kind]
    folder.mkdir()
    (folder / "out").mkdir()
    src = folder / ("job" + source_path.suffix)
    shutil.copy(source_path, src)
    if with_old and not in_place:
        (folder / output).write_bytes(OLD)
    argv = [part.format(src=src, folder=folder) for part in argv]
    return argv, folder / output


def temporaries(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names if name.endswith(".tmp")]


def test_sigkill_leaves_the_old_file_nothing_or_the_whole_output(tmp_path, inputs):
    seed = random.randrange(1 << 32)
    chance = random.Random(seed)
    # The length of a whole run, to draw the moments of the kills from.
    argv, _ = prepare(tmp_path / "timing", inputs, "to-binary", False)
    started = time.monotonic()
    subprocess.run([*CLI, *argv], check=True, capture_output=True, timeout=120)
    whole = time.monotonic() - started

    rounds = [(mode, number) for mode in MODES for number in range(ROUNDS)]
    failures = []
    lock = threading.Lock()

    def one(mode, number):
        with_old = number % 2 == 1
        folder = tmp_path / f"{mode.strip('-')}-{number}"
        argv, output = prepare(folder, inputs, mode, with_old)
        kind, _, _, in_place = MODES[mode]
        original = (folder / ("job" + inputs[kind][0].suffix)).read_bytes()
        expected = inputs[kind][1]
        with lock:
            delay = chance.uniform(0, whole * 2.5)
        child = subprocess.Popen([*CLI, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        child.kill()
        child.wait(timeout=120)
        old = original if in_place else (OLD if with_old else None)
        held = output.read_bytes() if output.exists() else None
        if held not in (old, expected):  # old is None where there was no file
            with lock:
                failures.append(f"{mode} round {number} after {delay:.3f} s: {len(held or b'')} bytes")

    threads = [threading.Thread(target=one, args=case) for case in rounds]
    for index in range(0, len(threads), BATCH):
        batch = threads[index : index + BATCH]
        for thread in batch:
            thread.start()
        for thread in batch:
            thread.join()
    assert not failures, f"seed {seed}: {failures}"

    # A later run into each folder removes the leftovers once they are a day old.
    left = temporaries(tmp_path)
    folder = tmp_path / "to-binary-0"
    planted = folder / ".planted.bgcode.0123abcd.tmp"
    young = folder / ".young.bgcode.4567cdef.tmp"
    others = folder / ".others.bgcode.89abcdef.tmp"  # another user's, as old: it stays
    kept, aged = [str(young)], [*left, planted]
    for path in (planted, young, others):
        path.write_bytes(b"part of an output")
    if os.geteuid() == 0:
        os.chown(others, 65534, 65534)
        kept.append(str(others))
        aged.append(others)
    else:
        others.unlink()
    for path in aged:
        os.utime(path, (time.time() - 2 * DAY, time.time() - 2 * DAY))
    small = tmp_path / "small.gcode"
    small.write_text(support.gcode_text())
    for folder in {os.path.dirname(path) for path in [*left, planted]} | {str(tmp_path / "to-binary-0")}:
        zantic.to_binary(small, os.path.join(folder, "later.bgcode"))
    assert sorted(temporaries(tmp_path)) == sorted(kept), f"seed {seed}"
