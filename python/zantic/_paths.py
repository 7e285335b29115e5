"""Checked inputs, and outputs that are never half-written, redirected or clobbered.

An input path is checked before anything is created: it must exist, be a
file and be readable, and the error names it (FileNotFoundError,
IsADirectoryError, PermissionError).

An output is written through a descriptor, never reopened by name:

- The output's name is looked at once. A symbolic link is followed hop by
  hop, and only where the kernel's ``protected_symlinks`` rule would follow
  it: a link in a sticky world-writable folder (``/tmp``) is followed only
  when its owner is the folder's owner or the caller, so another user cannot
  point an output at a file of ours. A link that leads nowhere is replaced.
- A regular file (or a new name) is written through a temporary file in the
  final folder, ".<name>.<random>.tmp", created through a descriptor of that
  folder with O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600, so nobody can read
  it or swap it for a link while it is written. Only when everything
  succeeded does it get its final mode (that of a new file; the input's own,
  owner and group included where permitted, for an in-place conversion) and
  its name. Without overwriting the rename refuses to replace a file that
  appeared meanwhile (``renameat2(RENAME_NOREPLACE)``, else ``link`` +
  ``unlink``), so two writers of one name never both succeed.
- A device or a FIFO is written directly through a descriptor opened on it,
  and only when overwriting was allowed (the command line's ``--force``):
  renaming over it would replace the device.

On any failure or cancellation the temporary file is removed, so nothing is
ever left under the output name; the temporary files a killed process left
(of this naming, owned by the caller, older than a day) are removed by the
next output into the same folder. When the output replaces an existing file
it is synced to disk before the rename and the folder after it, so that a
crash leaves the old file or the new one, never neither; a new name is not
synced, which keeps conversions as fast as writing the file (a crash then
loses only the new file, which had no older version to lose).

The conversions from a path to a path take the common case natively by the
same rules (python/native/bind_path_conversions.cpp) and leave every other
one to this module; the sweep of stale temporary files and the reading of
the umask are that native code's, for both.
"""

from __future__ import annotations

import _thread
import errno
import os
import stat

from _zantic import _native

from .errors import SameFileError

# contextlib, functools, threading and typing are not imported at run time:
# with what they import they would cost a small conversion's start more than
# the conversion itself.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal as _signal  # the stubs describe signal, which re-exports _signal's names
    from collections.abc import Callable
    from types import TracebackType
    from typing import BinaryIO

    mask_signals = _signal.pthread_sigmask
else:
    # _signal, not signal: signal's wrapper turns every number of the mask it
    # returns into a Signals member, which costs 40 µs a call, more than the
    # file operation it guards, and importing signal (with enum) costs a small
    # conversion's start 2 ms (absent where signal lacks it too: HELD_SIGNALS is then empty).
    import _signal

    mask_signals = getattr(_signal, "pthread_sigmask", None)


# Permissions asked for a new file; the umask takes its part as for open().
NEW_FILE_MODE = 0o666
# The temporary file is the caller's alone until it is complete.
TEMPORARY_MODE = 0o600
# Links followed from one output name at most (the kernel's own limit).
MAX_LINKS = 40
# The rename that refuses to replace (Linux renameat2).
RENAME_NOREPLACE = 1
# What a file system says of what it cannot store: hard links, owners or
# permission bits (FAT, which SD cards for printers use, some shares).
NOT_STORED = frozenset({errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS})

O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
O_NOCTTY = getattr(os, "O_NOCTTY", 0)
O_PATH = getattr(os, "O_PATH", 0)

# The signals a handler may take between any two steps of the main thread
# (Ctrl-C's KeyboardInterrupt); faults of the thread's own doing stay unblocked.
_FAULTS = ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS", "SIGABRT")
_SYNCHRONOUS = frozenset(getattr(_signal, name) for name in _FAULTS if hasattr(_signal, name))
HELD_SIGNALS: frozenset[int] = (
    frozenset(_signal.valid_signals()) - _SYNCHRONOUS if hasattr(_signal, "pthread_sigmask") else frozenset()
)


class signals_held:  # noqa: N801  (used as a function: ``with signals_held():``)
    """Holds the asynchronous signals back from the calling thread while the
    block runs; their handlers run as it ends, and what they raise comes from
    there. A step that creates or renames a file and the recording of it run
    under this, so that no KeyboardInterrupt falls between them (a temporary
    file made but not yet known, or renamed but still known, would then be
    left behind, or a name removed that is no longer ours). In another thread
    than the main one it only defers the signals to a thread that takes them."""

    __slots__ = ("previous",)

    def __enter__(self) -> None:
        self.previous = mask_signals(_signal.SIG_BLOCK, HELD_SIGNALS) if HELD_SIGNALS else None

    def __exit__(self, *raised: object) -> None:
        if self.previous is not None:
            mask_signals(_signal.SIG_SETMASK, self.previous)


def os_error(kind: type[OSError], code: int, path: str) -> OSError:
    return kind(code, os.strerror(code), path)


def named(error: OSError, path: str) -> OSError:
    """`error` as the same kind of OSError, naming `path` instead of what it named."""
    return type(error)(error.errno, error.strerror, path)


class open_input:  # noqa: N801 (used as the function it replaces: `with open_input(path) as ...`)
    """The file at `path` opened unbuffered for reading, with its status, or the
    OSError naming it (FileNotFoundError, IsADirectoryError, PermissionError);
    the file is closed when the block is left."""

    __slots__ = ("path", "stream")

    def __init__(self, path: str) -> None:
        self.path = path

    def __enter__(self) -> tuple[BinaryIO, os.stat_result]:
        path = self.path
        try:
            stream = open(path, "rb", buffering=0)  # noqa: SIM115
        except PermissionError:
            if os.path.isdir(path):  # Windows refuses to open a folder with EACCES
                raise os_error(IsADirectoryError, errno.EISDIR, path) from None
            raise
        try:
            status = os.fstat(stream.fileno())
            if stat.S_ISDIR(status.st_mode):
                raise os_error(IsADirectoryError, errno.EISDIR, path)
        except BaseException:
            stream.close()
            raise
        self.stream = stream
        return stream, status

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.stream.close()


def descriptor_path(descriptor: int, name: str) -> str:
    """A name for the file open as `descriptor`, for code that takes names: the
    descriptor's own entry where the system has one (it always names the open
    file, whatever happened to `name` since), else `name`."""
    if os.path.isdir("/proc/self/fd"):
        return f"/proc/self/fd/{descriptor}"
    return name


def same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def open_folder(path: str) -> int:
    """A descriptor of the folder at `path`, to create, rename and remove in it
    by name relative to it: open for reading, or, for a folder one may write
    but not list (a drop box, 1733), as a path only (it then cannot be synced
    or searched for stale temporary files)."""
    flags = O_DIRECTORY | O_CLOEXEC
    try:
        return os.open(path, os.O_RDONLY | flags)
    except PermissionError:
        if not O_PATH:
            raise
        return os.open(path, O_PATH | flags)


def may_follow(link: os.stat_result, folder: os.stat_result) -> bool:
    """The kernel's protected_symlinks rule: a link in a sticky world-writable
    folder is followed only when the folder's owner or the caller owns it."""
    shared = folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH
    return not shared or link.st_uid in (folder.st_uid, os.geteuid())


def resolve_output(target: str) -> tuple[str, os.stat_result | None]:
    """The name an output at `target` is written to, and the status of what is
    there (None for nothing): links followed as ``may_follow`` allows, one that
    leads nowhere kept as the name (it is then replaced)."""
    path = target
    for _ in range(MAX_LINKS):
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            return path, None
        if not stat.S_ISLNK(status.st_mode):
            return path, status
        folder = os.path.dirname(os.path.abspath(path))
        if not may_follow(status, os.stat(folder)):
            raise PermissionError(
                errno.EACCES, "another user's link in a shared folder is not followed (protected_symlinks)", path
            )
        try:
            followed = os.stat(path)
        except FileNotFoundError:
            return path, None  # a dangling link: replaced by the output
        if not stat.S_ISREG(followed.st_mode) and not stat.S_ISDIR(followed.st_mode):
            # A device or pipe (/dev/stdout is a link to /proc/self/fd/1, whose
            # own "link" names no path): it is opened through the link.
            return path, followed
        path = os.path.join(folder, os.readlink(path))
    raise os_error(OSError, errno.ELOOP, target)


def new_file_mode() -> int:
    """The mode open() gives a new file: NEW_FILE_MODE less the umask."""
    return NEW_FILE_MODE & ~current_umask()


_umask_lock = _thread.allocate_lock()


def current_umask() -> int:
    """The process's umask, read without changing it where the system tells it."""
    mask = _native.current_umask()
    if mask >= 0:
        return mask
    with _umask_lock:
        mask = os.umask(0o022)
        os.umask(mask)
    return mask


def remove_stale_temporaries(folder: int) -> None:
    """Removes, once per folder and process, the temporary files of our naming
    (".<name>.<8 hex digits>.tmp") in the folder open as `folder` that the
    caller owns and nobody touched for a day; the native path conversion
    sweeps through the same call, so a folder is swept once whichever comes first."""
    _native.remove_stale_temporaries(folder)


def rename_left(folder: int, temporary: str, target: str) -> None:
    """Commits the complete temporary file `temporary` in the folder open as
    `folder` (which this closes) to the name of `target` without replacing a
    file there: the native path conversion leaves that to this module where
    the file system has no renameat2(RENAME_NOREPLACE). On failure the
    temporary file is removed and the error names `target`."""
    try:
        with signals_held():
            rename_without_replacing(folder, temporary, os.path.basename(target))
            temporary = ""
    except OSError as error:
        raise named(error, target) from None
    finally:
        if temporary:
            try:
                os.unlink(temporary, dir_fd=folder)
            except FileNotFoundError:
                pass
        os.close(folder)


def rename_without_replacing(folder: int, old: str, new: str) -> None:
    """Renames `old` to `new` in the folder open as `folder`, or FileExistsError
    when `new` exists: renameat2(RENAME_NOREPLACE), else link + unlink, else
    (no hard links either) a look before the rename."""
    rename = _renameat2()
    if rename is not None:
        code = rename(folder, os.fsencode(old), folder, os.fsencode(new), RENAME_NOREPLACE)
        if code == 0:
            return
        if code not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
            raise OSError(code, os.strerror(code))
    # The file system has no such rename: a hard link refuses an existing name as well.
    try:
        os.link(old, new, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
    except OSError as error:
        if error.errno not in NOT_STORED:
            raise
        # Nor hard links (FAT through FUSE, some network shares): the best left
        # is to look and then rename, which a writer in between can still lose to.
        try:
            os.stat(new, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            os.rename(old, new, src_dir_fd=folder, dst_dir_fd=folder)
            return
        raise os_error(FileExistsError, errno.EEXIST, new) from None
    os.unlink(old, dir_fd=folder)


def _renameat2() -> Callable[[int, bytes, int, bytes, int], int] | None:
    """The system's renameat2 (``_native.renameat2``: 0, or the errno), or None
    where there is none (not Linux)."""
    return getattr(_native, "renameat2", None)


class AtomicOutput:
    """Where to write an output: a descriptor, committed by rename.

    Use as a context manager: ``descriptor`` is open for writing; leaving the block
    normally gives the file its mode and its name, leaving it by an
    exception removes it. ``direct`` outputs (devices, pipes) are the object
    itself: nothing is renamed or removed.
    """

    # Until __init__ sets them (so that __del__ finds them on any object).
    descriptor = -1
    folder_descriptor = -1
    temporary = ""

    def __init__(
        self,
        target: str,
        *,
        overwrite: bool = True,
        source: os.stat_result | None = None,
        in_place: bool = False,
    ) -> None:
        self.shown = target
        self.in_place = in_place
        self.overwrite = overwrite
        self.target, existing = resolve_output(target)
        self.existing = existing
        self.folder = os.path.dirname(os.path.abspath(self.target))
        self.name = os.path.basename(self.target)
        self.direct = False
        # True when a regular file is replaced: the output is then synced.
        self.replaces = False
        self.descriptor = -1
        self.folder_descriptor = -1
        self.temporary = ""
        if existing is None:
            if not os.path.isdir(self.folder):
                missing = not os.path.exists(self.folder)
                raise os_error(
                    FileNotFoundError if missing else NotADirectoryError,
                    errno.ENOENT if missing else errno.ENOTDIR,
                    self.folder,
                )
        elif stat.S_ISDIR(existing.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, target)
        elif source is not None and same_file(existing, source) and not in_place:
            raise SameFileError(errno.EEXIST, "the output is the input file itself", target)
        elif not stat.S_ISREG(existing.st_mode):
            if not overwrite:
                raise FileExistsError(
                    errno.EEXIST, "the output is a device or pipe, written into only when forced (-f)", target
                )
            self.direct = True
        elif not overwrite and not in_place:
            raise os_error(FileExistsError, errno.EEXIST, target)
        else:
            self.replaces = True

    def __enter__(self) -> AtomicOutput:
        self._or_discard(self._open_direct if self.direct else self._create_temporary)
        return self

    def _or_discard(self, step: Callable[[], None]) -> None:
        """Runs `step` of making or committing the output; on any failure the
        output is discarded, and a file-system fault names the output the caller
        asked for, not the temporary file."""
        try:
            step()
        except OSError as error:
            self.discard()
            raise named(error, self.shown) from None
        except BaseException:
            # A signal's exception midway: no block of the caller's is left to clean up.
            self.discard()
            raise

    def _open_direct(self) -> None:
        descriptor = os.open(self.target, os.O_WRONLY | O_CLOEXEC | O_NOCTTY)
        assert self.existing is not None
        if not same_file(os.fstat(descriptor), self.existing):
            os.close(descriptor)
            raise os_error(PermissionError, errno.EACCES, self.shown)  # swapped since it was looked at
        self.descriptor = descriptor

    def _create_temporary(self) -> None:
        self.folder_descriptor = open_folder(self.folder)
        remove_stale_temporaries(self.folder_descriptor)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_NOFOLLOW | O_CLOEXEC
        while True:
            candidate = f".{self.name}.{os.urandom(4).hex()}.tmp"
            with signals_held():
                try:
                    self.descriptor = os.open(candidate, flags, TEMPORARY_MODE, dir_fd=self.folder_descriptor)
                except FileExistsError:
                    continue
                self.temporary = candidate
            return

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if kind is not None or self.direct:
            self.discard()
            return
        self._or_discard(self._commit)
        self._close()

    def _commit(self) -> None:
        self._settle_mode()
        self._check_still_ours()
        if self.replaces:
            os.fsync(self.descriptor)
        with signals_held():
            if self.overwrite or self.in_place:
                os.rename(
                    self.temporary, self.name, src_dir_fd=self.folder_descriptor, dst_dir_fd=self.folder_descriptor
                )
            else:
                rename_without_replacing(self.folder_descriptor, self.temporary, self.name)
            self.temporary = ""
        if self.replaces:
            try:
                os.fsync(self.folder_descriptor)
            except OSError:
                pass

    def _check_still_ours(self) -> None:
        """Refuses to rename a temporary name that no longer names the file written:
        in a folder others may write, it could have been swapped for a link."""
        try:
            current = os.stat(self.temporary, dir_fd=self.folder_descriptor, follow_symlinks=False)
        except FileNotFoundError:
            self.temporary = ""
            raise os_error(FileNotFoundError, errno.ENOENT, self.shown) from None
        if not same_file(current, os.fstat(self.descriptor)):
            self.temporary = ""  # not ours: whatever is there now stays
            raise PermissionError(errno.EACCES, "the temporary file was replaced by another user", self.shown)

    def _settle_mode(self) -> None:
        """The final mode: a new file's, or for an in-place conversion the input's
        with its owner and group where permitted (else without setuid/setgid).
        A file system that stores no owners or modes keeps its own: the file
        was made 0600, so it never holds a setuid or setgid bit then."""
        if not (self.in_place and self.existing is not None):
            set_mode(self.descriptor, new_file_mode())
            return
        mode = stat.S_IMODE(self.existing.st_mode)
        if not set_owner(self.descriptor, self.existing.st_uid, self.existing.st_gid):
            mode &= ~stat.S_ISUID
            if not set_owner(self.descriptor, -1, self.existing.st_gid):
                mode &= ~stat.S_ISGID
        # After the chown, which clears the setuid and setgid bits.
        set_mode(self.descriptor, mode)

    def discard(self) -> None:
        """Removes the temporary file (never a direct output: that is the device itself)."""
        if self.temporary:
            try:
                os.unlink(self.temporary, dir_fd=self.folder_descriptor)
            except FileNotFoundError:
                pass
            self.temporary = ""
        self._close()

    def __del__(self) -> None:
        # The last resort for a signal's exception that struck __enter__ or
        # __exit__ between two of their own steps, where neither cleans up:
        # the temporary file goes once the exception has been dealt with.
        self.discard()

    def _close(self) -> None:
        for name in ("descriptor", "folder_descriptor"):
            descriptor = getattr(self, name)
            if descriptor >= 0:
                setattr(self, name, -1)
                try:
                    os.close(descriptor)
                except OSError:
                    pass


def set_owner(descriptor: int, uid: int, gid: int) -> bool:
    """Whether the file open as `descriptor` now has owner `uid` and group `gid`
    (-1 keeps one); False where that is not permitted or not stored."""
    try:
        os.fchown(descriptor, uid, gid)
    except OSError as error:
        if error.errno not in NOT_STORED:
            raise
        return False
    return True


def set_mode(descriptor: int, mode: int) -> None:
    """Gives the file open as `descriptor` `mode`, where its file system stores modes."""
    try:
        os.fchmod(descriptor, mode)
    except OSError as error:
        if error.errno not in NOT_STORED:
            raise


def write_all(descriptor: int, data: bytes) -> None:
    """Writes all of `data` to `descriptor` (os.write may take less)."""
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
