"""Checked inputs and outputs that are never half-written.

An input path is checked before anything is created: it must exist, be a
file and be readable, and the error names it (FileNotFoundError,
IsADirectoryError, PermissionError).

An output path is written through a temporary file in the same folder
(".<name>.<random>.tmp", made with the permissions a new file gets), which
the native code flushes and closes, reporting any failure; only then is it
renamed over the final name. When the output replaces an existing file (an
in-place conversion, an overwrite) the temporary file is also synced to disk
before the rename and the folder after it, so that a crash leaves the old file
or the new one, never neither; a new name is not synced, which keeps
conversions as fast as writing the file (a crash then loses only the new
file, which had no older version to lose). On any failure or
cancellation the temporary file is removed, so nothing is ever left under the
output name. The output is refused when it is the input itself (same file,
also through a link) unless in-place conversion was asked for, and when it
exists unless overwriting was allowed. An output that exists and is not a
regular file (a device such as /dev/null or /dev/full, a pipe) is written
directly: renaming over it would replace the device.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterator
from types import TracebackType
from typing import BinaryIO

from .errors import SameFileError

# Permissions asked for a new file; the umask takes its part as for open().
NEW_FILE_MODE = 0o666


def os_error(kind: type[OSError], code: int, path: str) -> OSError:
    return kind(code, os.strerror(code), path)


@contextlib.contextmanager
def open_input(path: str) -> Iterator[tuple[BinaryIO, os.stat_result]]:
    """The file at `path` opened unbuffered for reading, with its status, or the
    OSError naming it (FileNotFoundError, IsADirectoryError, PermissionError)."""
    try:
        stream = open(path, "rb", buffering=0)  # noqa: SIM115
    except PermissionError:
        if os.path.isdir(path):  # Windows refuses to open a folder with EACCES
            raise os_error(IsADirectoryError, errno.EISDIR, path) from None
        raise
    with stream:
        status = os.fstat(stream.fileno())
        if stat.S_ISDIR(status.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, path)
        yield stream, status


def same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


class AtomicOutput:
    """The temporary path to write an output through, committed by rename.

    Use as a context manager: ``path`` is where to write; leaving the block
    normally renames it into place, leaving it by an exception removes it.
    """

    def __init__(
        self,
        target: str,
        *,
        overwrite: bool = True,
        source: os.stat_result | None = None,
        in_place: bool = False,
    ) -> None:
        self.target = target
        self.shown = target
        self.in_place = in_place
        self.direct = False
        # True when a regular file is replaced: the output is then synced.
        self.replaces = False
        self.path = ""
        try:
            existing: os.stat_result | None = os.stat(target)
        except FileNotFoundError:
            existing = None
        if existing is not None and stat.S_ISREG(existing.st_mode) and os.path.islink(target):
            # A symbolic link to a file stays a link: the file it points to is
            # replaced. (Links to devices or pipes, such as /dev/stdout, are
            # written directly below.)
            self.target = os.path.realpath(target)
        folder = os.path.dirname(os.path.abspath(self.target))
        self.folder = folder
        if existing is None:
            if not os.path.isdir(folder):
                raise os_error(
                    FileNotFoundError if not os.path.exists(folder) else NotADirectoryError,
                    errno.ENOENT if not os.path.exists(folder) else errno.ENOTDIR,
                    folder,
                )
        elif stat.S_ISDIR(existing.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, target)
        elif source is not None and same_file(existing, source) and not in_place:
            raise SameFileError(errno.EEXIST, "the output is the input file itself", target)
        elif not stat.S_ISREG(existing.st_mode):
            self.direct = True
        elif not overwrite and not in_place:
            raise os_error(FileExistsError, errno.EEXIST, target)
        else:
            self.replaces = True
        self.mode = stat.S_IMODE(existing.st_mode) if in_place and existing is not None else None

    def __enter__(self) -> AtomicOutput:
        if self.direct:
            self.path = self.target
            return self
        name = os.path.basename(self.target)
        while True:
            candidate = os.path.join(self.folder, f".{name}.{secrets.token_hex(4)}.tmp")
            try:
                descriptor = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, NEW_FILE_MODE)
            except FileExistsError:
                continue
            except OSError as error:
                # Name the output the caller asked for, not the temporary file.
                raise type(error)(error.errno, error.strerror, self.shown) from None
            os.close(descriptor)
            self.path = candidate
            break
        if self.mode is not None:
            os.chmod(self.path, self.mode)
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if self.direct:
            return
        if kind is not None:
            self.discard()
            return
        try:
            os.replace(self.path, self.target)
        except OSError as error:
            self.discard()
            raise type(error)(error.errno, error.strerror, self.shown) from None
        if self.replaces:
            sync_folder(self.folder)

    def discard(self) -> None:
        """Removes the temporary file (never a direct output: that is the device itself)."""
        if self.direct or not self.path:
            return
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def sync_folder(folder: str) -> None:
    """Makes a rename in `folder` durable where the platform allows it."""
    if os.name != "posix":
        return
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)
