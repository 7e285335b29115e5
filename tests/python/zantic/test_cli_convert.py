"""The conversion subcommands: where outputs go, what is refused, exit codes,
the per-file lines, the summary and the JSON document."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest
import support
import zantic
from zantic.cli import jobs
from zantic.cli.app import main


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return code, out, err


def copies(folder, source, count):
    paths = []
    for index in range(count):
        path = folder / f"f{index}.gcode"
        shutil.copy(source, path)
        paths.append(path)
    return paths


def test_to_binary_and_back_beside_the_inputs(capsys, tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    sources = copies(tmp_path, ascii_path, 3)
    code, out, err = run(capsys, "to-binary", "-j", 2, *sources)
    assert code == 0 and out == ""
    *lines, summary = err.splitlines()
    assert [line.split(":")[0] for line in lines] == [str(s) for s in sources]
    assert all(s.with_suffix(".bgcode").read_bytes() == expected for s in sources)
    assert summary.startswith("3 files, ") and summary.endswith("0 failed")

    for source in sources:
        source.unlink()
    code, out, err = run(capsys, "to-ascii", *[s.with_suffix(".bgcode") for s in sources])
    assert code == 0
    assert all(s.read_bytes() == zantic.to_ascii_bytes(expected) for s in sources)


def test_output_options(capsys, tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    code, _, _ = run(capsys, "to-binary", ascii_path, "-o", tmp_path / "named.bin")
    assert code == 0 and (tmp_path / "named.bin").read_bytes() == expected

    out_dir = tmp_path / "outputs"
    out_dir.mkdir()
    code, _, _ = run(capsys, "to-binary", ascii_path, "--out-dir", out_dir)
    assert code == 0 and (out_dir / "print.bgcode").read_bytes() == expected

    in_place = tmp_path / "slicer.gcode"
    shutil.copy(ascii_path, in_place)
    code, _, _ = run(capsys, "to-binary", "--in-place", in_place)
    assert code == 0 and in_place.read_bytes() == expected


def test_configuration_options_reach_the_file(capsys, tmp_path, ascii_path):
    target = tmp_path / "custom.bgcode"
    code, _, err = run(
        capsys,
        "to-binary",
        ascii_path,
        "-o",
        target,
        "--gcode-compression",
        "deflate",
        "--gcode-encoding",
        "none",
        "--metadata-compression",
        "heatshrink-11-4",
        "--checksum",
        "none",
    )
    assert code == 0, err
    with zantic.open(target) as f:
        assert f.header.checksum == zantic.ChecksumType.none
        kinds = {(b.type, b.compression) for b in f.blocks}
        assert (zantic.EBlockType.GCode, zantic.CompressionType.Deflate) in kinds
        assert (zantic.EBlockType.PrinterMetadata, zantic.CompressionType.Heatshrink_11_4) in kinds
        assert {b.encoding for b in f.gcode_blocks} == {zantic.GCodeEncodingType.none.value}


def test_an_existing_output_needs_force(capsys, tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    binary_path.write_bytes(b"older")
    code, out, err = run(capsys, "to-binary", ascii_path)
    assert code == 1 and out == ""
    assert "File exists" in err and "error" in err
    assert binary_path.read_bytes() == b"older"
    code, _, _ = run(capsys, "to-binary", "--force", ascii_path)
    assert code == 0 and binary_path.read_bytes() == expected


def test_some_failures_exit_1_and_the_rest_is_done(capsys, tmp_path, ascii_path, binary_path):
    missing = tmp_path / "missing.gcode"
    binary_path.unlink()
    code, out, err = run(capsys, "to-binary", ascii_path, missing, "--json")
    assert code == 1
    document = json.loads(out)
    assert [entry["ok"] for entry in document["files"]] == [True, False]
    assert "No such file" in document["files"][1]["error"]
    assert document["summary"]["files"] == 2 and document["summary"]["failed"] == 1
    assert document["summary"]["bytes_in"] == ascii_path.stat().st_size
    assert binary_path.exists() and not missing.with_suffix(".bgcode").exists()


@pytest.mark.parametrize(
    "argv",
    [
        ["to-binary"],
        ["to-binary", "a.gcode", "b.gcode", "-o", "x"],
        ["to-binary", "a.gcode", "-o", "x", "--in-place"],
        ["to-binary", "a.gcode", "--gcode-compression", "zip"],
        ["to-binary", "a/p.gcode", "b/p.gcode", "--out-dir", "."],
        ["to-ascii", "a.bgcode", "-j", "0"],
        ["frobnicate"],
    ],
)
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    capsys.readouterr()


def test_to_ascii_no_verify_converts_a_file_with_a_bad_checksum(capsys, tmp_path, binary_path):
    with zantic.open(binary_path) as f:
        block = f.gcode_blocks[0]
    content = bytearray(binary_path.read_bytes())
    content[block.end - 1] ^= 0xFF  # the stored checksum itself
    binary_path.write_bytes(bytes(content))
    code, out, err = run(capsys, "to-ascii", binary_path, "-o", tmp_path / "checked.gcode")
    assert code == 1 and "InvalidChecksum" in err and out == ""
    assert not (tmp_path / "checked.gcode").exists()
    code, _, _ = run(capsys, "to-ascii", "--no-verify", binary_path, "-o", tmp_path / "unchecked.gcode")
    assert code == 0 and (tmp_path / "unchecked.gcode").exists()


def test_post_process_replaces_the_file_or_leaves_it_untouched(capsys, tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    code, out, err = run(capsys, "post-process", ascii_path)
    assert (code, out, err) == (0, "", "")
    assert ascii_path.read_bytes() == expected

    broken = tmp_path / "broken.gcode"
    broken.write_text("G28\n; not from a slicer\n")
    code, out, err = run(capsys, "post-process", broken)
    assert code == 1 and out == ""
    assert len(err.splitlines()) == 1 and str(broken) in err
    assert broken.read_text() == "G28\n; not from a slicer\n"
    assert support.listing(tmp_path) == ["broken.gcode", "print.bgcode", "print.gcode"]


def test_console_script_and_module_run_the_same_cli(tmp_path, ascii_path):
    script = shutil.which("zantic", path=os.path.dirname(sys.executable))
    assert script is not None, "the zantic console script is installed beside the interpreter"
    for argv in ([script], [sys.executable, "-m", "zantic"]):
        child = subprocess.run([*argv, "--version"], capture_output=True, text=True, timeout=60)
        assert child.returncode == 0 and child.stdout.strip() == f"zantic {zantic.__version__}"
    child = subprocess.run([script, "to-binary", str(ascii_path)], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert (tmp_path / "print.bgcode").exists()


def test_the_progress_bar_shows_only_on_a_terminal(tmp_path, ascii_path):
    pty = pytest.importorskip("pty")
    argv = [sys.executable, "-m", "zantic", "to-binary", "--force", str(ascii_path)]
    primary, secondary = pty.openpty()
    try:
        child = subprocess.run(argv, stderr=secondary, stdout=subprocess.PIPE, timeout=60)
        os.close(secondary)
        secondary = -1
        shown = b""
        while True:
            try:
                piece = os.read(primary, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(primary)
        if secondary != -1:
            os.close(secondary)
    assert child.returncode == 0
    assert b"\r[" in shown and b"1/1 files" in shown
    piped = subprocess.run(argv, capture_output=True, timeout=60)
    assert b"\r[" not in piped.stderr and b"1 file" in piped.stderr


def test_each_failure_exits_1_with_its_reason_and_writes_nothing(capsys, tmp_path, ascii_path, binary_path):
    empty = tmp_path / "empty.gcode"
    empty.write_bytes(b"")
    truncated = tmp_path / "truncated.bgcode"
    truncated.write_bytes(binary_path.read_bytes()[:-10])
    flipped = tmp_path / "flipped.bgcode"
    content = bytearray(binary_path.read_bytes())
    content[-20] ^= 0x04
    flipped.write_bytes(bytes(content))
    out = tmp_path / "out"
    out.mkdir()
    cases = [
        (["to-binary", tmp_path / "missing.gcode"], "No such file or directory"),
        (["to-binary", tmp_path], "Is a directory"),
        (["to-ascii", ascii_path], "text file"),
        (["to-binary", binary_path], "already is a binary"),
        (["to-binary", empty], "empty"),
        (["to-ascii", truncated], "truncated"),
        (["to-ascii", flipped], "InvalidChecksum"),
        (["to-binary", ascii_path, "-o", ascii_path], "the output is the input file itself"),
    ]
    if os.path.exists("/dev/full"):
        cases.append((["to-binary", ascii_path, "-o", "/dev/full"], "written into only when forced (-f): /dev/full"))
        cases.append((["to-binary", ascii_path, "-f", "-o", "/dev/full"], "No space left on device: /dev/full"))
        cases.append((["to-ascii", binary_path, "-f", "-o", "/dev/full"], "No space left on device: /dev/full"))
    before = support.listing(tmp_path)
    for argv, reason in cases:
        code, printed, err = run(capsys, *argv, "--out-dir", out) if "-o" not in argv else run(capsys, *argv)
        assert code == 1 and printed == "", argv
        assert reason in err, (argv, err)
        assert support.listing(out) == [] and support.listing(tmp_path) == before, argv


@pytest.mark.parametrize("threads_to_be_had", [0, 1, 2])
def test_a_batch_goes_on_with_the_threads_the_system_gives(
    capsys, monkeypatch, tmp_path, ascii_path, binary_path, threads_to_be_had
):
    # Under memory pressure or a process limit, a worker thread of -j may not
    # start: the files are converted by the workers that did (or by the main
    # thread when none did), with no traceback.
    expected = binary_path.read_bytes()
    sources = copies(tmp_path, ascii_path, 5)
    out = tmp_path / "out"
    start = threading.Thread.start
    started = []

    def start_while_there_is_room(thread):
        if len(started) >= threads_to_be_had:
            raise RuntimeError("can't start new thread")
        started.append(thread)
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_while_there_is_room)
    code, printed, err = run(capsys, "to-binary", "-j", 4, "--out-dir", out, *sources)
    assert code == 0 and printed == "", err
    assert "Traceback" not in err and err.splitlines()[-1].endswith("0 failed")
    assert all((out / s.with_suffix(".bgcode").name).read_bytes() == expected for s in sources)


@pytest.mark.parametrize("refusal", [RuntimeError("can't start new thread"), MemoryError()])
@pytest.mark.parametrize("threads_to_be_had", [0, 2])
def test_the_workers_go_on_with_the_threads_the_system_gives(monkeypatch, refusal, threads_to_be_had):
    # The pool of Python threads that converts when stdin or stdout is among
    # the files (a batch of paths runs on native threads): a thread that does
    # not start, whatever start() raises, leaves its files to the others, or
    # to the calling thread when none started.
    start = threading.Thread.start
    started = []

    def start_while_there_is_room(thread):
        if len(started) >= threads_to_be_had:
            raise refusal
        started.append(thread)
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_while_there_is_room)
    sources = [f"{index}.gcode" for index in range(6)]
    pool = jobs.Workers(lambda index, source: jobs.Outcome(source, True), sources, 4)
    pool.start()
    try:
        assert [pool.result(index).source for index in range(len(sources))] == sources
    finally:
        pool.stop()
    assert len(pool.threads) == threads_to_be_had


UNWRITABLE_CLI = [sys.executable, "-m", "zantic", "to-binary"]


def test_an_unwritable_folder_exits_1(tmp_path, ascii_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    argv = support.unprivileged([*UNWRITABLE_CLI, str(ascii_path), "--out-dir", str(locked)])
    if argv is None:
        pytest.skip("cannot drop the privilege that overrides file permissions")
    os.chmod(locked, 0o555)
    try:
        child = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(locked, 0o755)
    assert child.returncode == 1
    assert f"Permission denied: {locked / 'print.bgcode'}" in child.stderr and child.stdout == ""
    assert support.listing(locked) == []


@pytest.mark.parametrize("spelling", ["meatpack-comments", "meatpackcomments", "MeatPack_Comments"])
def test_the_documented_spellings_of_the_options_are_taken(capsys, tmp_path, ascii_path, binary_path, spelling):
    target = tmp_path / "o.bgcode"
    code, _, err = run(capsys, "to-binary", ascii_path, "-o", target, "--gcode-encoding", spelling)
    assert code == 0, err
    assert target.read_bytes() == binary_path.read_bytes()  # the default encoding
    with pytest.raises(SystemExit):
        main(["to-binary", str(ascii_path), "--gcode-encoding", "meatpack-everything"])
    assert "meatpack-comments" in capsys.readouterr().err
