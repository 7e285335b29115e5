"""Exceptions of the zantic package.

Problems of the file system are the standard ``OSError`` subclasses
(``FileNotFoundError``, ``IsADirectoryError``, ``PermissionError``,
``FileExistsError``, ``OSError`` with ``errno.ENOSPC`` ...), always naming the
path they concern in ``filename``. Problems of the file format are
``FormatError`` or one of its subclasses: each carries the library's
``EResult``, its message, and where known the file, the index of the block and
the byte offset at which the fault was found.
"""

from __future__ import annotations

# _zantic is imported where a message is looked up, not here: `import zantic`
# (which imports this module) does not load the compiled library.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import _zantic

__all__ = [
    "AlreadyBinaryError",
    "CancelledError",
    "EmptyFileError",
    "FormatError",
    "NotBinaryError",
    "SameFileError",
    "UnknownVersionError",
    "ZanticError",
]


class ZanticError(Exception):
    """Base class of the exceptions zantic raises besides ``OSError``."""


class FormatError(ZanticError, ValueError):
    """The content of a file breaks the format (or cannot be converted).

    ``result`` is the library's ``EResult`` member, ``reason`` a sentence in
    plain words; ``filename``, ``block_index`` (0 for the first block after
    the file header) and ``offset`` (bytes from the start of the file) are
    ``None`` where not known.
    """

    def __init__(
        self,
        result: _zantic.EResult,
        reason: str | None = None,
        *,
        filename: str | None = None,
        block_index: int | None = None,
        offset: int | None = None,
    ) -> None:
        self.result = result
        if reason is None:
            import _zantic

            reason = _zantic.translate_result(result)
        self.reason = reason
        self.filename = filename
        self.block_index = block_index
        self.offset = offset
        super().__init__(str(self))

    def __str__(self) -> str:
        where = []
        if self.filename is not None:
            where.append(self.filename)
        if self.block_index is not None:
            where.append(f"block {self.block_index}")
        if self.offset is not None:
            where.append(f"offset {self.offset}")
        prefix = ": ".join([", ".join(where)] if where else [])
        text = f"{self.reason} ({self.result.name})"
        return f"{prefix}: {text}" if prefix else text

    def located(self, *, filename: str | None = None) -> FormatError:
        """This error with `filename` filled in where it was not known."""
        if self.filename is None and filename is not None:
            self.filename = filename
            self.args = (str(self),)
        return self


class NotBinaryError(FormatError):
    """A text (ASCII G-code) file, or another kind of file, where a binary G-code file is expected."""


class EmptyFileError(FormatError):
    """The file holds no bytes at all."""


class AlreadyBinaryError(FormatError):
    """A binary G-code file given where ASCII G-code is expected."""


class UnknownVersionError(FormatError):
    """The file declares a format version this library does not know."""


class CancelledError(ZanticError):
    """A progress callback asked to stop; no output was left behind."""


class SameFileError(OSError):
    """The output named is the input itself (allowed only for in-place conversion)."""
