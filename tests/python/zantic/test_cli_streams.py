"""The command line on pipes and terminals: "-" for stdin and stdout, -c,
FIFOs as inputs, stderr for every status line, -q, exit codes of signals,
escaped control characters, names that are not UTF-8, and a progress bar
that never goes backwards."""

import io
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
import support
import zantic
from zantic import convert as api_convert
from zantic.cli import convert as cli_convert
from zantic.cli.app import main
from zantic.cli.progress import ProgressBar, human_size
from zantic.cli.terminal import printable

CLI = [sys.executable, "-m", "zantic"]


def cli(*argv, data=b""):
    return subprocess.run([*CLI, *map(str, argv)], input=data, capture_output=True, timeout=60)


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "argv",
    [
        ["to-binary", "-"],
        ["to-binary", "-", "-o", "-"],
        ["to-binary", "-", "-c"],
        ["to-binary", "-c", "{ascii}"],
        ["to-binary", "{ascii}", "-o", "/dev/stdout"],
    ],
    ids=["stdin", "dash-output", "stdout-flag", "file-to-stdout", "dev-stdout"],
)
def test_to_binary_between_pipes(ascii_path, binary_path, argv):
    child = cli(*[a.format(ascii=ascii_path) for a in argv], data=ascii_path.read_bytes())
    assert child.returncode == 0, child.stderr
    assert child.stdout == binary_path.read_bytes()
    assert b"ok -> <stdout>" in child.stderr and b"1 file" in child.stderr


def test_to_ascii_between_pipes_and_into_dev_stdout(binary_path):
    expected = zantic.to_ascii_bytes(binary_path.read_bytes())
    for argv in (["-", "-c"], [binary_path, "-o", "/dev/stdout"]):
        child = cli("to-ascii", *argv, data=binary_path.read_bytes())
        assert child.returncode == 0, child.stderr
        assert child.stdout == expected, "nothing but the G-code on stdout"
    quiet = cli("to-ascii", "-q", "-", data=binary_path.read_bytes())
    assert quiet.returncode == 0 and quiet.stdout == expected and quiet.stderr == b""


def test_info_verify_and_analyse_read_stdin(binary_path):
    for command, expected in (("info", b"<stdin>: binary G-code"), ("verify", b"<stdin>: ok"), ("analyse", b"<stdin>")):
        child = cli(command, "-", data=binary_path.read_bytes())
        assert child.returncode == 0 and child.stdout.startswith(expected), child.stderr


def test_a_fifo_as_input_converts(tmp_path, ascii_path, binary_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as pipe:
            pipe.write(ascii_path.read_bytes())

    for convert in (
        lambda: cli("to-binary", fifo, "-o", tmp_path / "out.bgcode").returncode,
        lambda: zantic.to_binary(fifo, tmp_path / "out.bgcode") and 0,
    ):
        feeder = threading.Thread(target=feed)
        feeder.start()
        assert convert() == 0
        feeder.join(timeout=60)
        assert (tmp_path / "out.bgcode").read_bytes() == binary_path.read_bytes()


# A stream has no size: what was read of it is what the run reports, also
# for a file that fails (exit code 1).
COUNTED_COMMANDS = {
    "to-binary": (["to-binary", "{input}", "-o", "{out}.bgcode", "--json"], "ascii", 0),
    "to-ascii": (["to-ascii", "{input}", "-o", "{out}.gcode", "--json"], "binary", 0),
    "to-binary to stdout": (["to-binary", "{input}", "-c"], "ascii", 0),
    "analyse": (["analyse", "{input}", "--json"], "ascii", 0),
    "verify a cut file": (["verify", "{input}", "--json"], "cut", 1),
}


@pytest.mark.parametrize("way", ["stdin pipe", "stdin file", "fifo"])
@pytest.mark.parametrize("command", COUNTED_COMMANDS)
def test_an_input_without_a_size_reports_the_bytes_read(tmp_path, ascii_path, binary_path, command, way):
    template, kind, code = COUNTED_COMMANDS[command]
    source = ascii_path if kind == "ascii" else binary_path
    if kind == "cut":
        source = tmp_path / "cut.bgcode"
        source.write_bytes(binary_path.read_bytes()[:-100])
    data = source.read_bytes()
    name = "-" if way.startswith("stdin") else tmp_path / "in.fifo"
    argv = [*CLI, *(part.format(input=name, out=tmp_path / "out") for part in template)]
    feeder = None
    if way == "fifo":
        os.mkfifo(name)
        feeder = threading.Thread(target=lambda: pathlib.Path(name).write_bytes(data))
        feeder.start()
        child = subprocess.run(argv, capture_output=True, timeout=60)
        feeder.join(timeout=60)
    elif way == "stdin file":
        with open(source, "rb") as stdin:
            child = subprocess.run(argv, stdin=stdin, capture_output=True, timeout=60)
    else:
        child = subprocess.run(argv, input=data, capture_output=True, timeout=60)
    assert child.returncode == code, child.stderr
    if "--json" in template:
        assert json.loads(child.stdout)["summary"]["bytes_in"] == len(data)
    else:
        assert f"({human_size(len(data))} -> ".encode() in child.stderr
        assert child.stderr.splitlines()[-1].startswith(f"1 file, {human_size(len(data))} in, ".encode())


def test_a_conversion_from_stdin_takes_the_threads_of_what_it_reads(monkeypatch, tmp_path):
    # Taken by its size before reading (0), stdin converted on one thread.
    data = support.ascii_gcode(moves=100_000).encode()
    assert len(data) > 2 * api_convert.INPUT_PER_THREAD
    used = []

    def to_binary(*args, threads, **kwargs):
        used.append(threads or api_convert.default_threads(len(data)))
        return api_convert.to_binary(*args, threads=threads, **kwargs)

    monkeypatch.setattr(cli_convert, "to_binary", to_binary)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
    assert main(["to-binary", "-q", "-", "-o", str(tmp_path / "out.bgcode")]) == 0
    assert used == [api_convert.default_threads(len(data))]


@pytest.mark.parametrize(
    "argv, reason",
    [
        (["to-binary", "-", "-"], "may be given once"),
        (["to-binary", "-", "--in-place"], "no name"),
        (["to-binary", "-", "--json"], "--json and an output on stdout"),
        (["to-binary", "a.gcode", "b.gcode", "-c"], "exactly one input"),
    ],
)
def test_stdio_usage_errors_exit_2(capsys, argv, reason):
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2 and reason in capsys.readouterr().err


def test_quiet_prints_nothing_but_errors(capsys, tmp_path, ascii_path, binary_path):
    binary_path.unlink()
    code, out, err = run(capsys, "to-binary", "-q", ascii_path, tmp_path / "missing.gcode")
    assert code == 1 and out == ""
    missing = tmp_path / "missing.gcode"
    assert err.splitlines() == [f"{missing}: error: No such file or directory: {missing}"]
    code, out, err = run(capsys, "verify", "-q", binary_path)
    assert code == 0 and out == "" and err == ""


def big_text(folder, megabytes=60):
    """A slicer-style file of about `megabytes` MB (a few layers' moves again and
    again), which takes long enough to convert for a signal to arrive midway."""
    lines = support.gcode_text(layers=20, moves_per_layer=900).splitlines(keepends=True)
    moves = "".join(line for line in lines if line.startswith("G1 X"))
    end = next(index for index, line in enumerate(lines) if "; lift" in line)
    folder.mkdir(exist_ok=True)
    path = folder / "big.gcode"
    with open(path, "w") as f:
        f.writelines(lines[:end])
        f.write(moves * max(1, megabytes * 1_000_000 // len(moves)))
        f.writelines(lines[end:])
    return path


def stopped_midway(child, folder, before):
    """Freezes `child` (SIGSTOP) once a new name has appeared in `folder` and
    tells whether its conversion was caught under way: only the temporary file
    is new, so nothing was renamed into place yet. A signal sent while it is
    frozen is seen by the conversion before it gives its output a name, even
    when the thread that runs the handler wakes after the workers."""
    deadline = time.monotonic() + 60
    while set(os.listdir(folder)) == before:
        assert child.poll() is None, "the conversion ended before its temporary file was seen"
        assert time.monotonic() < deadline, "no temporary file appeared"
        time.sleep(0.002)
    # A loaded machine may let the child end after the look: send_signal then
    # sends nothing, and the child must not be reaped behind Popen's back.
    child.send_signal(signal.SIGSTOP)
    if child.returncode is not None:
        return False
    # Returns once every thread of the child has stopped (the folder holds
    # still), or once it ended just before the signal, which is left for Popen to reap.
    if os.waitid(os.P_PID, child.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT).si_code != os.CLD_STOPPED:
        return False
    new = set(os.listdir(folder)) - before
    return len(new) == 1 and new.pop().endswith(".tmp") and before <= set(os.listdir(folder))


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
@pytest.mark.parametrize("command", ["to-binary", "to-binary declined", "post-process"])
def test_a_stopping_signal_removes_the_temporary_file_and_exits_128_plus_it(tmp_path, number, command):
    # post-process converts on the main thread, to-binary on a native worker,
    # and a target the native run declines (named through "..") by the
    # package's own path code on the main thread of the batch.
    out = tmp_path / "out"
    out.mkdir()
    (out / "sub").mkdir()
    source = big_text(out if command == "post-process" else tmp_path)
    original = source.read_bytes()
    target = out / "sub" / ".." / "big.bgcode" if command == "to-binary declined" else out / "big.bgcode"
    argv = ["post-process", source] if command == "post-process" else ["to-binary", source, "-o", target]
    # A machine so loaded that the whole conversion ran between two looks at
    # the folder proves nothing either way: that attempt is made again.
    for _ in range(5):
        before = set(os.listdir(out))
        child = subprocess.Popen(
            [*CLI, *map(str, argv)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            # A shell that runs the tests in the background has its children ignore SIGINT.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        midway = stopped_midway(child, out, before)
        if midway:
            child.send_signal(number)
        child.send_signal(signal.SIGCONT)
        _, err = child.communicate(timeout=60)
        if midway:
            break
        for name in set(os.listdir(out)) - before:
            os.unlink(out / name)
        source.write_bytes(original)
    else:
        pytest.fail("the conversion was never caught under way")
    assert child.returncode == 128 + number, err
    assert b"interrupted" in err and b"Traceback" not in err
    assert set(os.listdir(out)) == before
    assert source.read_bytes() == original


def interrupted_at(step, codes, body):
    """Runs `body` with SIGINT raised at its `step`-th line inside the
    functions of `codes`; whether the signal was raised (False: fewer steps)."""
    seen = 0

    def local(frame, event, arg):
        nonlocal seen
        if event == "line":
            seen += 1
            if seen == step:
                signal.raise_signal(signal.SIGINT)
        return local

    def tracer(frame, event, arg):
        return local if frame.f_code in codes else None

    sys.settrace(tracer)
    try:
        body()
    except KeyboardInterrupt:
        pass
    finally:
        sys.settrace(None)
    return seen >= step


@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"), reason="needs POSIX signal masks")
@pytest.mark.parametrize("moment", ["making", "committing"])
def test_ctrl_c_at_any_step_of_making_or_committing_an_output_leaves_no_temporary_file(tmp_path, moment):
    """Ctrl-C lands between two steps of the interpreter: between creating the
    temporary file and noting its name, or between the rename and forgetting
    the old name, it left the file behind (or removed a name no longer ours)."""
    from zantic._paths import AtomicOutput

    output = tmp_path / "o.bgcode"
    phases = (AtomicOutput.__enter__, AtomicOutput._create_temporary)
    if moment == "committing":
        phases = (AtomicOutput.__exit__, AtomicOutput._commit)
    codes = {function.__code__ for function in phases}

    def write():
        with AtomicOutput(str(output)) as target:
            os.write(target.descriptor, b"whole")

    step = 0
    while True:
        step += 1
        if not interrupted_at(step, codes, write):
            break
        names = support.listing(tmp_path)
        assert names in ([], ["o.bgcode"]), f"step {step}: {names}"
        if names:
            assert output.read_bytes() == b"whole", f"step {step}"
            output.unlink()
    assert step > 5, "the sweep saw the steps"


def hostile_file(value):
    """A binary file whose printer model is `value`, written byte by byte (the
    package's Writer refuses values with line ends)."""
    kinds = zantic.EBlockType
    content = b"GCDE" + struct.pack("<IH", 1, 1)
    for kind, pairs in (
        (kinds.FileMetadata, [("Producer", "hand")]),
        (kinds.PrinterMetadata, [("printer_model", value)]),
        (kinds.PrintMetadata, [("total toolchanges", "0")]),
        (kinds.SlicerMetadata, [("layer_height", "0.2")]),
    ):
        content += support.metadata_block(kind.value, pairs, True)
    return content + support.block(kinds.GCode.value, b"\0\0", b"G28\n", True)


def test_control_characters_from_data_are_escaped(capsys, tmp_path, ascii_path):
    hostile = "\x1b]0;PWNED\x07\x1b[2J\u2026\rOVERWRITE"
    path = tmp_path / "evil\x1b[31m.bgcode"
    path.write_bytes(hostile_file(hostile))
    code, out, _ = run(capsys, "info", "-v", path)
    assert code == 0 and "\x1b" not in out and "\r" not in out
    assert "printer_model = \\x1b]0;PWNED\\x07\\x1b[2J\u2026\\rOVERWRITE" in out
    assert out.startswith(str(path).replace("\x1b", "\\x1b"))
    code, out, _ = run(capsys, "info", "--json", path)
    assert json.loads(out)["files"][0]["printer_metadata"][0] == ["printer_model", hostile]
    code, _, err = run(capsys, "to-ascii", path, "-o", tmp_path / "x\nfake: ok -> line.gcode")
    assert code == 0 and "\x1b" not in err and err.count("\n") == 2  # its line and the summary


def test_printable_escapes_every_control_character():
    assert printable("a\tb\nc\rd\x00e\x7f\x85\udcff\u00e9") == "a\\tb\\nc\\rd\\x00e\\x7f\\x85\\xff\u00e9"


@pytest.mark.skipif(sys.platform == "darwin", reason="the file system refuses names that are not UTF-8")
def test_names_that_are_not_utf8(capsys, tmp_path, ascii_path, binary_path):
    folder = os.fsencode(tmp_path)
    bad = os.path.join(folder, b"bad\xffname.gcode")
    with open(bad, "wb") as f:
        f.write(ascii_path.read_bytes())
    assert zantic.to_binary(bad) > 0
    produced = os.path.join(folder, b"bad\xffname.bgcode")
    with open(produced, "rb") as f:
        assert f.read() == binary_path.read_bytes()
    with zantic.open(produced) as f:
        assert f.header.version == 1
    zantic.verify(produced)
    os.unlink(produced)

    missing = os.fsdecode(os.path.join(folder, b"gone\xfe.gcode"))
    code, out, err = run(capsys, "to-binary", "--json", os.fsdecode(bad), missing)
    assert code == 1 and "Traceback" not in err
    document = json.loads(out)
    assert [entry["ok"] for entry in document["files"]] == [True, False]
    code, _, err = run(capsys, "to-ascii", "-f", os.fsdecode(produced))
    assert code == 0 and "bad\\xffname.bgcode: ok" in err


def test_the_bar_never_goes_backwards_and_shows_bytes_rate_and_time_left():
    stream = io.StringIO()
    bar = ProgressBar(stream, [1000, 3000], enabled=True)
    bar.INTERVAL = 0
    bar.update(0, 50, 100)  # half of the first file
    bar.update(0, 10, 100)  # a retry starting again
    bar.update(1, 100, 200)
    bar.file_done(0)
    bar.update(1, 20, 200)
    bar.message("a line", stream)
    bar.update(1, 150, 200)
    drawn = [piece for piece in stream.getvalue().split("\r") if piece.startswith("[")]
    filled = [piece.count("#") for piece in drawn]
    assert filled == sorted(filled) and len(drawn) == 6
    assert "500 B / 4.0 kB" in drawn[0] and "/s" in drawn[0] and "left" in drawn[0]
    assert "1/2 files" in drawn[-1] and "3.2 kB / 4.0 kB" in drawn[-1]
    assert "\r" + " " * len(drawn[3].rstrip()) + "\ra line\n" in stream.getvalue()
