"""Where the bytes of an input come from, and how text in the format is decoded.

Inputs are paths (``str`` or ``os.PathLike``) or binary file objects. A path is
opened unbuffered, so that reading a small piece (a block header) reads just
that piece; a file object that cannot seek (a pipe, an upload stream) is first
copied whole into a spooled temporary file, so it is never read halfway.

Text in the format (metadata keys and values, G-code) is bytes without a
declared character set. It is decoded as UTF-8 with ``surrogateescape``: bytes
that are not UTF-8 become lone surrogates (U+DC80..U+DCFF), and encoding the
text back the same way gives the original bytes, so nothing is lost and no
file becomes unreadable.
"""

from __future__ import annotations

import io
import os

# typing is not imported at run time: it would cost a conversion's start more
# than the conversion of a small file.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import TracebackType
    from typing import IO, BinaryIO, Protocol, TypeIs, runtime_checkable

TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"

# Non-seekable input is kept in memory up to this size, then on disk.
SPOOL_MEMORY_LIMIT = 8 << 20
COPY_CHUNK = 1 << 20


if TYPE_CHECKING:

    @runtime_checkable
    class Readable(Protocol):
        def read(self, size: int = -1, /) -> bytes: ...

    @runtime_checkable
    class Writable(Protocol):
        def write(self, data: bytes, /) -> int | None: ...

else:

    class _HasMethod(type):
        """``isinstance(x, Readable)`` asks whether x has a ``read`` attribute
        (found without running a ``__getattr__``), as a runtime-checkable
        protocol does, without importing typing."""

        def __instancecheck__(cls, instance: object) -> bool:
            name = cls.method
            return any(name in vars(kind) for kind in type(instance).__mro__) or name in getattr(
                instance, "__dict__", ()
            )

    class Readable(metaclass=_HasMethod):
        method = "read"

    class Writable(metaclass=_HasMethod):
        method = "write"


# Paths as str, or as bytes for names that are not text in any encoding
# ("bad\xffname.gcode"): both reach the system as the same bytes.
type PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def decode_text(data: bytes) -> str:
    return data.decode(TEXT_ENCODING, TEXT_ERRORS)


def encode_text(text: str | bytes) -> bytes:
    return text if isinstance(text, bytes) else text.encode(TEXT_ENCODING, TEXT_ERRORS)


def require_binary(stream: object) -> None:
    """Refuses a text-mode file object: the format is bytes."""
    if isinstance(stream, io.TextIOBase):
        raise TypeError("a text-mode file object was given; open the file in binary mode ('rb' or 'wb')")


def is_path(source: object) -> TypeIs[PathLike]:
    """Whether `source` names a file (str, bytes or os.PathLike) rather than
    being a file object; type checkers narrow `source` by the answer."""
    return isinstance(source, (str, bytes, os.PathLike))


def path_text(path: PathLike) -> str:
    """`path` as str; bytes that are not UTF-8 become lone surrogates, which
    os functions turn back into the same bytes (``os.fsencode``)."""
    return os.fsdecode(os.fspath(path))


def stream_name(stream: object) -> str | None:
    """The name of a file object when it has a usable one (for messages)."""
    name = getattr(stream, "name", None)
    return name if isinstance(name, str) else None


class InputStream:
    """A seekable binary stream over a path or a file object, closed on exit
    when this object opened it (a caller's file object is left open)."""

    def __init__(self, source: PathLike | IO[bytes], filename: str | None = None) -> None:
        self.owned = True
        if is_path(source):
            path = path_text(source)
            self.filename: str | None = filename or path
            self.stream: BinaryIO = open(path, "rb", buffering=0)  # noqa: SIM115
        elif isinstance(source, Readable):
            require_binary(source)
            self.filename = filename or stream_name(source)
            if _seekable(source):
                self.stream = source  # type: ignore[assignment]
                self.owned = False
            else:
                self.stream = spool(source)
        else:
            raise TypeError(f"expected a path or a binary file object, not {type(source).__name__}")

    def close(self) -> None:
        if self.owned:
            self.stream.close()

    def __enter__(self) -> InputStream:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()


def _seekable(stream: object) -> bool:
    seekable = getattr(stream, "seekable", None)
    try:
        return bool(seekable()) if callable(seekable) else False
    except (OSError, ValueError):
        return False


def spool(stream: Readable) -> BinaryIO:
    """A seekable copy of everything `stream` still holds, positioned at its start."""
    import shutil  # here, not at the top: the start of a conversion does not need them
    import tempfile

    copy = tempfile.SpooledTemporaryFile(max_size=SPOOL_MEMORY_LIMIT)  # noqa: SIM115
    try:
        shutil.copyfileobj(stream, copy, COPY_CHUNK)
        copy.seek(0)
    except BaseException:
        copy.close()
        raise
    return copy  # type: ignore[return-value]


def copy_to_path(stream: Readable, path: str) -> int:
    """Writes what `stream` still holds into a new file at `path`; the byte count."""
    with open(path, "wb") as out:
        import shutil

        shutil.copyfileobj(stream, out, COPY_CHUNK)
        return out.tell()
