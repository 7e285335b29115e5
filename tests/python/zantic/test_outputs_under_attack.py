"""Outputs under attack: another user's links, a swapped temporary file, a
second writer of the same name, and the owner and mode of what is written.

The other user is uid/gid 65534, so these tests run as root (as CI does) and
are skipped otherwise. Their folders sit directly in /tmp, since pytest's
own folders are closed to other users."""

import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest
import support
import zantic
import zantic._paths
from zantic.cli.app import main

NOBODY = 65534
SETPRIV = shutil.which("setpriv")
as_root = pytest.mark.skipif(
    os.name != "posix" or os.geteuid() != 0 or SETPRIV is None, reason="needs root and setpriv to act as another user"
)


def as_nobody(*argv):
    """Runs `argv` as uid/gid 65534 without groups; fails the test if it fails."""
    command = [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *map(str, argv)]
    subprocess.run(command, check=True, capture_output=True, timeout=60)


def in_child_as_nobody(function):
    """Runs `function` in a forked child as uid/gid 65534; the child's exit code
    (0 when it returned, 1 when it raised)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            function()
            os._exit(0)
        except BaseException:
            import traceback

            traceback.print_exc()
            os._exit(1)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


@pytest.fixture
def shared():
    """A folder in /tmp that everybody may enter; removed afterwards."""
    folder = tempfile.mkdtemp(prefix="zantic-attack-", dir="/tmp")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def folder_in(parent, name, mode):
    path = os.path.join(parent, name)
    os.mkdir(path)
    os.chmod(path, mode)
    return path


def secret_in(parent):
    """A 0600 file of root's in a 0700 folder, and its content."""
    private = folder_in(parent, "private", 0o700)
    path = os.path.join(private, "s.conf")
    with open(path, "w") as f:
        f.write("root's secret\n")
    os.chmod(path, 0o600)
    return path, "root's secret\n"


def read(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return code, out + err


@as_root
@pytest.mark.parametrize("force", [False, True], ids=["plain", "forced"])
def test_another_users_link_in_a_shared_folder_is_not_followed(capsys, shared, ascii_path, force):
    public = folder_in(shared, "pub", 0o1777)
    secret, content = secret_in(shared)
    output = os.path.join(public, "o.bgcode")
    as_nobody("ln", "-s", secret, output)
    code, printed = run(capsys, "to-binary", *(["-f"] if force else []), ascii_path, "-o", output)
    assert code == 1 and "protected_symlinks" in printed and output in printed
    assert read(secret) == content and os.path.islink(output)
    assert sorted(os.listdir(public)) == ["o.bgcode"]


@as_root
def test_a_link_of_the_callers_own_in_a_shared_folder_is_followed(shared, ascii_path, binary_path):
    public = folder_in(shared, "pub", 0o1777)
    real = os.path.join(shared, "real.bgcode")
    link = os.path.join(public, "o.bgcode")
    with open(real, "wb") as f:
        f.write(b"older")
    os.symlink(real, link)
    zantic.to_binary(ascii_path, link)
    assert os.path.islink(link) and read_bytes(real) == binary_path.read_bytes()


@as_root
def test_another_users_link_to_a_device_is_not_written(capsys, shared, ascii_path):
    public = folder_in(shared, "pub", 0o1777)
    output = os.path.join(public, "d.bgcode")
    as_nobody("ln", "-s", "/dev/null", output)
    code, printed = run(capsys, "to-binary", ascii_path, "-o", output)
    assert code == 1 and " ok " not in printed and "protected_symlinks" in printed


@pytest.mark.skipif(not os.path.exists("/dev/null"), reason="needs /dev/null")
def test_a_device_as_the_output_needs_force(capsys, ascii_path, binary_path):
    for command, source in (("to-binary", ascii_path), ("to-ascii", binary_path)):
        code, printed = run(capsys, command, source, "-o", "/dev/null")
        assert code == 1 and "written into only when forced (-f): /dev/null" in printed
        code, printed = run(capsys, command, "-f", source, "-o", "/dev/null")
        assert code == 0, printed
    with pytest.raises(FileExistsError):
        zantic.to_binary(ascii_path, "/dev/null", overwrite=False)


@as_root
def test_a_temporary_file_swapped_for_a_link_is_never_written_through_or_renamed(shared, ascii_path):
    # The other user may write the output's folder (0777, not sticky): while
    # the conversion runs, it moves the temporary file away and puts a link to
    # root's secret in its place.
    open_folder = folder_in(shared, "open", 0o777)
    secret, content = secret_in(shared)
    output = os.path.join(open_folder, "o.bgcode")
    swapped = []

    def swap(done, total):
        if not swapped:
            (temporary,) = [name for name in os.listdir(open_folder) if name.endswith(".tmp")]
            path = os.path.join(open_folder, temporary)
            as_nobody("mv", path, path + ".moved")
            as_nobody("ln", "-s", secret, path)
            swapped.append(path)
        return True

    with pytest.raises(PermissionError, match="replaced by another user"):
        zantic.to_binary(ascii_path, output, progress=swap, threads=1)
    assert swapped and read(secret) == content
    assert not os.path.lexists(output) and os.path.islink(swapped[0])


def not_stored(*args, **kwargs):
    """What a file system says of hard links, owners or modes it does not store."""
    raise OSError(errno.EPERM, "Operation not permitted")


@pytest.mark.parametrize("rename", ["renameat2", "link", "look"], ids=["renameat2", "link-and-unlink", "no-links"])
def test_a_file_that_appears_meanwhile_is_not_replaced_without_overwrite(tmp_path, ascii_path, monkeypatch, rename):
    if rename != "renameat2":
        # As where the C library or the file system has no renameat2 ...
        monkeypatch.setattr(zantic._paths, "_renameat2", lambda: None)
    if rename == "look":
        # ... and no hard links either.
        monkeypatch.setattr(zantic._paths.os, "link", not_stored)
    output = tmp_path / "o.bgcode"

    def other_writer(done, total):
        if not output.exists():
            output.write_bytes(b"the other writer's file")
        return True

    with pytest.raises(FileExistsError) as caught:
        zantic.to_binary(ascii_path, output, overwrite=False, progress=other_writer, threads=1)
    assert caught.value.filename == str(output)
    assert output.read_bytes() == b"the other writer's file"
    assert support.listing(tmp_path) == ["o.bgcode", "print.gcode"]
    zantic.to_binary(ascii_path, tmp_path / "free.bgcode", overwrite=False)  # with nobody in the way
    zantic.verify(tmp_path / "free.bgcode")
    assert support.listing(tmp_path) == ["free.bgcode", "o.bgcode", "print.gcode"]


@as_root
def test_a_drop_box_folder_takes_outputs(shared, ascii_path, binary_path):
    # Others may write into it but not list it.
    box = folder_in(shared, "box", 0o1733)
    source = os.path.join(shared, "p.gcode")
    shutil.copy(ascii_path, source)
    target = os.path.join(box, "o.bgcode")
    assert in_child_as_nobody(lambda: zantic.to_binary(source, target, overwrite=False)) == 0
    assert read_bytes(target) == binary_path.read_bytes()


def test_a_file_system_without_modes_or_owners_still_takes_outputs(tmp_path, ascii_path, binary_path, monkeypatch):
    # FAT (a printer's SD card) refuses chmod and chown with EPERM.
    monkeypatch.setattr(zantic._paths.os, "fchmod", not_stored)
    monkeypatch.setattr(zantic._paths.os, "fchown", not_stored)
    zantic.to_binary(ascii_path, tmp_path / "new.bgcode")
    zantic.to_binary(ascii_path, in_place=True)
    assert (tmp_path / "new.bgcode").read_bytes() == ascii_path.read_bytes() == binary_path.read_bytes()


def test_two_processes_writing_one_name_exactly_one_wins(tmp_path, ascii_path):
    argv = [sys.executable, "-m", "zantic", "to-binary", "-q", str(ascii_path), "-o"]
    for round in range(4):
        output = tmp_path / f"o{round}.bgcode"
        start = threading.Barrier(2)
        results = []

        def write(output=output, start=start, results=results):
            start.wait()
            results.append(subprocess.run([*argv, str(output)], capture_output=True, text=True, timeout=60))

        writers = [threading.Thread(target=write) for _ in range(2)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
        assert sorted(child.returncode for child in results) == [0, 1], [child.stderr for child in results]
        (loser,) = [child for child in results if child.returncode == 1]
        assert f"File exists: {output}" in loser.stderr and loser.stdout == ""
        zantic.verify(output)
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def test_a_new_output_gets_a_new_files_mode_and_is_private_until_complete(tmp_path, ascii_path):
    modes = []

    def look(done, total):
        (temporary,) = [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
        modes.append(stat.S_IMODE(os.stat(tmp_path / temporary).st_mode))
        return True

    old = os.umask(0o027)
    try:
        zantic.to_binary(ascii_path, tmp_path / "o.bgcode", progress=look, threads=1)
    finally:
        os.umask(old)
    assert modes and set(modes) == {0o600}
    assert stat.S_IMODE(os.stat(tmp_path / "o.bgcode").st_mode) == 0o640


@as_root
def test_in_place_conversion_keeps_owner_group_and_setuid(capsys, tmp_path, ascii_path):
    os.chown(ascii_path, NOBODY, NOBODY)
    os.chmod(ascii_path, 0o4755)
    code, printed = run(capsys, "post-process", ascii_path)
    assert code == 0, printed
    status = os.stat(ascii_path)
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, NOBODY, 0o4755)
    zantic.verify(ascii_path)


@as_root
@pytest.mark.parametrize(
    "group, expected",
    [(NOBODY, (NOBODY, NOBODY, 0o2755)), (0, (NOBODY, NOBODY, 0o755))],
    ids=["own-group-kept", "root-group-dropped"],
)
def test_in_place_conversion_by_another_user_keeps_setgid_only_with_its_group(shared, ascii_path, group, expected):
    # Converted by nobody, a nobody-owned setgid file of nobody's group stays
    # so; one of group root stays nobody's, but nobody may not give a file to
    # group root, so the setgid bit goes.
    mine = folder_in(shared, "mine", 0o755)
    os.chown(mine, NOBODY, NOBODY)
    path = os.path.join(mine, "f.gcode")
    shutil.copy(ascii_path, path)
    os.chown(path, NOBODY, group)
    os.chmod(path, 0o2755)
    assert in_child_as_nobody(lambda: zantic.to_binary(path, in_place=True)) == 0
    status = os.stat(path)
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == expected
    zantic.verify(path)
