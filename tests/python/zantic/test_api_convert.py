"""Conversions through the package give exactly the bytes of the direct
_zantic calls, for paths, file objects and bytes, and write their output
atomically."""

import io
import os
import signal
import subprocess
import sys
import threading
import time

import _zantic as z
import pytest
import support
import zantic


class OneWayStream(io.RawIOBase):
    """A readable stream that cannot seek, like a pipe or an upload body."""

    def __init__(self, data, piece=1000):
        self.data, self.position, self.piece = data, 0, piece

    def readable(self):
        return True

    def readinto(self, buffer):
        chunk = self.data[self.position : self.position + min(len(buffer), self.piece)]
        buffer[: len(chunk)] = chunk
        self.position += len(chunk)
        return len(chunk)


CONFIGS = [
    pytest.param(None, None, id="defaults"),
    pytest.param(
        zantic.Config(gcode_compression="deflate", gcode_encoding="meatpack", checksum="none"),
        ("Deflate", "MeatPack", "none"),
        id="deflate-meatpack-nosum",
    ),
    pytest.param(
        zantic.Config(gcode_compression="none", gcode_encoding="none", slicer_metadata_compression="heatshrink-11-4"),
        ("none", "none", "CRC32"),
        id="plain",
    ),
]


def binarizer_config(names):
    config = z.get_config()
    if names is not None:
        config.compression.gcode = getattr(z.CompressionType, names[0])
        config.gcode_encoding = getattr(z.GCodeEncodingType, names[1])
        config.checksum = getattr(z.ChecksumType, names[2])
    return config


@pytest.mark.parametrize("config, names", CONFIGS)
def test_path_conversions_match_the_direct_calls(tmp_path, ascii_path, config, names):
    low = binarizer_config(names)
    if config is not None and config.slicer_metadata_compression == z.CompressionType.Heatshrink_11_4:
        low.compression.slicer_metadata = z.CompressionType.Heatshrink_11_4
    expected = support.direct_binary(ascii_path, tmp_path / "direct.bgcode", low)

    written = zantic.to_binary(ascii_path, tmp_path / "api.bgcode", config)
    assert (tmp_path / "api.bgcode").read_bytes() == expected
    assert written == len(expected)

    assert support.direct(z.from_binary_to_ascii, tmp_path / "direct.bgcode", tmp_path / "direct.gcode") == (
        z.EResult.Success
    )
    zantic.to_ascii(str(tmp_path / "api.bgcode"), str(tmp_path / "api.gcode"))
    assert (tmp_path / "api.gcode").read_bytes() == (tmp_path / "direct.gcode").read_bytes()


def test_a_binarizer_config_is_taken_as_it_is(tmp_path, ascii_path):
    low = z.get_config()
    low.compression.gcode = z.CompressionType.Heatshrink_11_4
    expected = support.direct_binary(ascii_path, tmp_path / "direct.bgcode", low)
    zantic.to_binary(ascii_path, tmp_path / "api.bgcode", low)
    assert (tmp_path / "api.bgcode").read_bytes() == expected


def test_file_objects_and_bytes_give_the_same_bytes(tmp_path, ascii_path, binary_path):
    text, binary = ascii_path.read_bytes(), binary_path.read_bytes()
    ascii_back = zantic.to_ascii_bytes(binary)

    assert zantic.to_binary_bytes(text) == binary
    out = io.BytesIO()
    assert zantic.to_binary(io.BytesIO(text), out) == len(binary)
    assert out.getvalue() == binary
    out = io.BytesIO()
    zantic.to_binary(OneWayStream(text), out)
    assert out.getvalue() == binary

    out = io.BytesIO()
    zantic.to_ascii(OneWayStream(binary), out)
    assert out.getvalue() == ascii_back
    zantic.to_ascii(io.BytesIO(binary), tmp_path / "from-stream.gcode")
    assert (tmp_path / "from-stream.gcode").read_bytes() == ascii_back


@pytest.mark.parametrize(
    "source, binary, expected",
    [
        ("print.gcode", True, "print.bgcode"),
        ("dir/print.GCODE", True, "dir/print.bgcode"),
        ("print.txt", True, "print.txt.bgcode"),
        ("print.bgcode", False, "print.gcode"),
        ("print.gcode", False, "print.gcode.gcode"),
    ],
)
def test_default_output_names(source, binary, expected):
    assert zantic.output_path(source, binary=binary) == expected


def test_default_target_is_beside_the_input(tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    binary_path.unlink()
    zantic.to_binary(ascii_path)
    assert binary_path.read_bytes() == expected


def test_in_place_replaces_the_input(tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    os.chmod(ascii_path, 0o640)
    zantic.to_binary(ascii_path, in_place=True)
    assert ascii_path.read_bytes() == expected
    assert os.stat(ascii_path).st_mode & 0o777 == 0o640
    assert support.listing(tmp_path) == ["print.bgcode", "print.gcode"]


def test_an_existing_output_is_kept_without_overwrite(tmp_path, ascii_path):
    target = tmp_path / "print.bgcode"
    target.write_bytes(b"keep me")
    with pytest.raises(FileExistsError) as caught:
        zantic.to_binary(ascii_path, target, overwrite=False)
    assert caught.value.filename == str(target)
    assert target.read_bytes() == b"keep me"
    assert support.listing(tmp_path) == ["print.bgcode", "print.gcode"]


@pytest.mark.parametrize("binary", [True, False], ids=["to_binary", "to_ascii"])
def test_progress_rises_to_its_total(ascii_path, binary_path, tmp_path, binary):
    seen = []
    source = ascii_path if binary else binary_path
    convert = zantic.to_binary if binary else zantic.to_ascii
    convert(source, tmp_path / "out", progress=lambda done, total: seen.append((done, total)))
    totals = {total for _, total in seen}
    assert len(totals) == 1 and totals.pop() >= source.stat().st_size
    assert seen[0][0] == 0 and seen[-1][0] == seen[-1][1]
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)


class Stop(Exception):
    pass


def refuse(done, total):
    return False


def raise_stop(done, total):
    raise Stop


def refuse_at_the_end(done, total):
    return done < total


def raise_stop_at_the_end(done, total):
    if done == total:
        raise Stop


# The last report comes once the output is complete: a stop asked for then
# (by a signal after a worker's last look, for one) leaves nothing either.
CANCELLING = {
    "refuse": (refuse, zantic.CancelledError),
    "raise": (raise_stop, Stop),
    "refuse at the end": (refuse_at_the_end, zantic.CancelledError),
    "raise at the end": (raise_stop_at_the_end, Stop),
}
# Every route: path to path (natively), a path the package's own path code
# takes (into a folder reached through "..", which the native run declines),
# a file object, bytes.
ROUTES = ["path", "declined path", "file object", "bytes"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("cancelling", CANCELLING)
@pytest.mark.parametrize("binary", [True, False])
def test_cancelling_leaves_no_output(tmp_path, ascii_path, binary_path, cancelling, route, binary):
    callback, expected = CANCELLING[cancelling]
    source, target = (ascii_path, tmp_path / "out.bgcode") if binary else (binary_path, tmp_path / "out.gcode")
    before = support.listing(tmp_path)
    with pytest.raises(expected):
        if route == "bytes":
            (zantic.to_binary_bytes if binary else zantic.to_ascii_bytes)(source.read_bytes(), progress=callback)
        elif route == "file object":
            with open(source, "rb") as given:
                (zantic.to_binary if binary else zantic.to_ascii)(given, target, progress=callback)
        else:
            if route == "declined path":
                target = tmp_path / "sub" / ".." / target.name
                (tmp_path / "sub").mkdir()
                before.append("sub")
            (zantic.to_binary if binary else zantic.to_ascii)(source, target, progress=callback)
    assert support.listing(tmp_path) == sorted(before)


def test_conversions_in_threads_give_the_single_thread_bytes(tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    errors = []

    def work(index):
        try:
            zantic.to_binary(ascii_path, tmp_path / f"t{index}.bgcode")
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert all((tmp_path / f"t{i}.bgcode").read_bytes() == expected for i in range(8))


# The conversion writes into a pipe that only this process's main thread
# drains. Holding the GIL while it blocks on the full pipe would deadlock the
# child, which the timeout turns into a failure.
PIPE_READER = """
import os, sys, threading, zantic
source, fifo = sys.argv[1], sys.argv[2]
done = []
worker = threading.Thread(target=lambda: done.append(zantic.to_ascii(source, fifo)))
worker.start()
with open(fifo, "rb") as pipe:
    received = len(pipe.read())
worker.join()
print(received, len(done))
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_the_gil_is_released_while_converting(tmp_path):
    binary_path = tmp_path / "sample.bgcode"
    zantic.to_binary(support.SAMPLE, binary_path)
    expected = zantic.to_ascii_bytes(binary_path.read_bytes())
    assert len(expected) > 1 << 16, "the output must be larger than a pipe's buffer"
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    child = subprocess.run(
        [sys.executable, "-c", PIPE_READER, str(binary_path), str(fifo)], capture_output=True, text=True, timeout=60
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [str(len(expected)), "1"]


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_a_linked_output_keeps_its_link(tmp_path, ascii_path, binary_path):
    expected = binary_path.read_bytes()
    real = tmp_path / "real.bgcode"
    real.write_bytes(b"old")
    link = tmp_path / "link.bgcode"
    link.symlink_to(real)
    zantic.to_binary(ascii_path, link)
    assert link.is_symlink() and real.read_bytes() == expected


class Alarm(Exception):
    pass


def temporary_bytes(folder):
    """The size of the temporary file in `folder`, None when there is none
    (also when it goes away while it is looked at)."""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.endswith(".tmp"):
                try:
                    return entry.stat().st_size
                except FileNotFoundError:
                    return None
    return None


def alarmed_conversion(source, folder):
    """Converts `source` into `folder` on one thread while a watcher sends
    SIGALRM, whose handler raises Alarm, as soon as the temporary file exists.
    Says whether the conversion raised Alarm, the temporary file's size just
    after the signal was sent (None: not sent) and when the handler ran."""
    seen = {"stopped": False, "sent": None, "written": None}
    finished = threading.Event()
    main = threading.main_thread().ident

    def handler(signum, frame):
        seen["written"] = temporary_bytes(folder)
        raise Alarm

    def watch():
        while (written := temporary_bytes(folder)) is None and not finished.is_set():
            time.sleep(0.0005)
        if written is not None:
            signal.pthread_kill(main, signal.SIGALRM)
            seen["sent"] = temporary_bytes(folder)

    previous = signal.signal(signal.SIGALRM, handler)
    watcher = threading.Thread(target=watch)
    try:
        watcher.start()
        try:
            zantic.to_binary(source, folder / "large.bgcode", threads=1)
        except Alarm:
            seen["stopped"] = True
        finished.set()
        watcher.join()
        # Takes a signal sent too late for the conversion here, not in a later step.
        signal.pthread_sigmask(signal.SIG_BLOCK, [])
    except Alarm:
        pass
    finally:
        finished.set()
        watcher.join()
        signal.signal(signal.SIGALRM, previous)
    return seen


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs POSIX signals")
def test_a_signal_stops_a_conversion_without_callback(tmp_path):
    """A signal handler's exception (Ctrl-C's KeyboardInterrupt) stops the
    native work early, not after it, and leaves nothing behind. The signal
    has come while the conversion was under way when the temporary file was
    less than half written just after it was sent. The native work then
    stops with the output unfinished: had the signal been taken only once
    the work was done, the handler would see the whole output written."""
    source = tmp_path / "large.gcode"
    with source.open("w", encoding="ascii", newline="\n") as out:
        support.make_sample.write_gcode(out, target_size=6_000_000)
    whole = zantic.to_binary(source, tmp_path / "whole.bgcode", threads=1)
    (tmp_path / "whole.bgcode").unlink()
    # A machine so loaded that the conversion ended before the watcher looked
    # proves nothing either way: that attempt is made again.
    for _ in range(10):
        seen = alarmed_conversion(source, tmp_path)
        if seen["sent"] is not None and seen["sent"] < whole // 2:
            break
        for leftover in set(support.listing(tmp_path)) - {"large.gcode"}:
            (tmp_path / leftover).unlink()
    else:
        pytest.fail("the signal never came while the conversion was under way")
    assert seen["stopped"], "the conversion ran to its end"
    assert seen["written"] is not None and seen["written"] < whole
    assert support.listing(tmp_path) == ["large.gcode"]


@pytest.mark.parametrize("threads", [-1, 0.5, True, "2"])
def test_threads_that_are_no_count_are_a_value_error_naming_them(tmp_path, ascii_path, binary_path, threads):
    for convert, source in ((zantic.to_binary, ascii_path), (zantic.to_ascii, binary_path)):
        with pytest.raises(ValueError, match="threads"):
            convert(source, tmp_path / "out", threads=threads)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("spelling", ["meatpack-comments", "meatpack_comments", "MeatPackComments", "meatpackcomments"])
def test_every_documented_spelling_of_an_encoding_is_taken(spelling):
    assert zantic.Config(gcode_encoding=spelling).gcode_encoding == zantic.GCodeEncodingType.MeatPackComments
    heatshrink = zantic.Config(gcode_compression="HEATSHRINK-11-4").gcode_compression
    assert heatshrink == zantic.CompressionType.Heatshrink_11_4


def test_a_config_is_a_frozen_value_whatever_spelling_made_it():
    C = zantic.CompressionType
    by_name = zantic.Config(gcode_compression="deflate", checksum="none")
    by_member = zantic.Config(gcode_compression=C.Deflate, checksum=zantic.ChecksumType.none)
    positional = zantic.Config(C.none, C.none, C.none, C.Deflate, C.Deflate, "meatpack", "INI", "none")
    assert by_name == by_member and hash(by_name) == hash(by_member)
    assert by_name != zantic.Config() and by_name != "deflate"
    assert len({by_name, by_member, zantic.Config()}) == 2
    assert (positional.slicer_metadata_compression, positional.gcode_compression) == (C.Deflate, C.Deflate)
    assert positional.gcode_encoding == zantic.GCodeEncodingType.MeatPack
    assert "gcode_compression=" in repr(by_name) and repr(by_name).startswith("Config(")
    import pickle

    assert pickle.loads(pickle.dumps(by_name)) == by_name
    for change in (lambda: setattr(by_name, "checksum", "crc32"), lambda: delattr(by_name, "checksum")):
        with pytest.raises(AttributeError):
            change()
    assert by_name.checksum == zantic.ChecksumType.none
    with pytest.raises(ValueError, match="CompressionType"):
        zantic.Config(gcode_compression="brotli")
